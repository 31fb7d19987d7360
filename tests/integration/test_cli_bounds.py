"""test_cli_bounds.py: nothing a script does keeps the agent from ending. Configuration files
that are plain data are read without running anything; one that needs evaluating and never
ends (an endless loop, a getter or a proxy that loops) ends the process within the host's
bound (RK2_STOP_BOUND_S), named with its file and line, for every command that reads it; and a
stop signal that cannot reach the scripts within the bound, because a script keeps the engine,
ends the process the same way."""
import re
import signal
import time

import pytest

BOUND_S = 1
CLEAN_STOP = "Application has been successfully stopped"
HELD = r"rk2: (.+): not done within 1 s, the engine held by script (\S+):(\d+) for \d+ ms; ending the process"

LOOPING = {
    "loop": "{\n  enabled: (function () { for (;;) {} })()\n}",
    "getter": "{get enabled() {\n  for (;;) {}\n}}",
    "proxy": "new Proxy({}, {ownKeys: function () {\n  for (;;) {}\n}})",
}

# (file, its variable, command line): every command that reads the file before it could be
# stopped.
READERS = [
    ("configs/debug.js", "debug", ["-version"]),
    ("configs/debug.js", "debug", ["-help"]),
    ("configs/debug.js", "debug", ["-start"]),
    ("configs/config.js", "cfg", ["-start"]),
    ("configs/config.js", "cfg", ["-service"]),
]


def _bounded(installation):
    installation.env["RK2_STOP_BOUND_S"] = str(BOUND_S)


@pytest.mark.parametrize("kind", sorted(LOOPING))
@pytest.mark.parametrize("path,name,args", READERS)
def test_a_configuration_file_that_never_ends_ends_the_process_naming_its_line(installation, kind, path, name, args):
    _bounded(installation)
    installation.write(path, "%s = %s;\n" % (name, LOOPING[kind]))
    begun = time.monotonic()
    r = installation.run(*args, timeout=30)
    out = (r.stdout + r.stderr).decode("latin-1")
    assert r.returncode == 3, out
    m = re.search(HELD, out)
    assert m, out
    assert m.group(1) == "evaluating '%s'" % path and m.group(2) == path, out
    assert m.group(3) == "2", out
    assert time.monotonic() - begun < 15, "ended within the bound"


def test_a_stop_signal_that_cannot_reach_the_scripts_ends_the_process_naming_the_holder(installation):
    _bounded(installation)
    installation.config({"developer": {"hook": "hook.js"}})
    installation.developer()
    installation.write("hook.js", "var spins = 0;\nwhile (true) {\n  spins++;\n}\n")
    agent = installation.start(ready=r"Including developer hook 'hook\.js'")
    time.sleep(0.3)
    begun = time.monotonic()
    rc = agent.stop(signal.SIGTERM, timeout=30)
    out = agent.output()
    assert rc == 3, out
    m = re.search(HELD, out)
    assert m and m.group(1) == "stop signal SIGTERM" and m.group(2) == "hook.js", out
    assert CLEAN_STOP not in out
    assert time.monotonic() - begun < 10, "ended within the bound"
