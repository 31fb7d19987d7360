"""test_script_layers.py: the checker of the scripts' floors (tools/script_layers.py), on the
real tree (it keeps its floors) and on a small tree with one planted break per rule (each is
found, with its file, line and rule)."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tools"))
import script_layers  # noqa: E402

# A tree that keeps its floors: a core file, a library, two managers in run.js's table, one
# needing the other's service, a driver using NodeManager.
TREE = {
    "scripts/libs/utils.js": "(function (global) { global.S = function () {}; })(this);\n",
    "scripts/libs/preproc.js": "var P = {};\n",
    "scripts/libs/core/link.js": 'include("scripts/libs/utils.js");\nvar Link = {open: function () { return S(); }};\n',
    "scripts/libs/layer.js": 'include("scripts/libs/core/link.js");\nvar Layer = {go: function () { return Link.open(); }};\n',
    "scripts/managers/node_manager.js": "var NodeManager = {set: function () {}};\n",
    "scripts/managers/scan_manager.js": 'include("scripts/libs/layer.js");\n'
                                        "var ScanManager = {init: function () { NodeManager.set(); Layer.go(); }};\n",
    "scripts/drivers/d.js": "NodeManager.driverList = {run: function (node) { NodeManager.set(node); }};\n",
    "scripts/run.js": 'var RUN_PARTS = [\n  ["scripts/managers/node_manager.js", "NodeManager", "nodes", []],\n'
                      '  ["scripts/managers/scan_manager.js", "ScanManager", "discovery", ["nodes"]]\n];\n',
}

# [rule, file, text appended, line of the break]
PLANTED = [
    ("core", "scripts/libs/core/link.js", "Link.up = function () { return Layer.go(); };\n", 3),
    ("core", "scripts/libs/core/link.js", 'include("scripts/libs/layer.js");\n', 3),
    ("libs", "scripts/libs/layer.js", "Layer.up = function () { NodeManager.set(); };\n", 3),
    ("probe", "scripts/drivers/d.js", "if (typeof ScanManager == 'object') ScanManager.init();\n", 2),
    ("probe", "scripts/libs/layer.js", "var on = typeof mainCfg == 'object';\n", 3),
    ("declared", "scripts/managers/node_manager.js", "NodeManager.scan = function () { ScanManager.init(); };\n", 2),
]


def write_tree(root, planted=None):
    for path, text in TREE.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text + (planted[2] if planted and planted[1] == path else ""))


def test_the_scripts_keep_their_floors():
    r = subprocess.run([sys.executable, os.path.join(TOP, "tools", "script_layers.py"), TOP], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_a_small_tree_that_keeps_its_floors_passes(tmp_path):
    write_tree(str(tmp_path))
    assert script_layers.check(str(tmp_path)) == []


@pytest.mark.parametrize("planted", PLANTED, ids=["%s-%d" % (p[0], i) for i, p in enumerate(PLANTED)])
def test_a_planted_break_is_found_with_its_file_line_and_rule(tmp_path, planted):
    write_tree(str(tmp_path), planted)
    problems = script_layers.check(str(tmp_path))
    assert problems and {(f, line) for f, line, _, _ in problems} == {(planted[1], planted[3])}, problems
    assert planted[0] in [rule for _, _, rule, _ in problems], problems
