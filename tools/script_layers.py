#!/usr/bin/env python3
"""script_layers.py: the floors of the scripts, checked. The host's layers are CMake libraries
that the compiler keeps apart; the scripts have this check instead, run by the test command
(CTest entry lint.script_layers). It reads scripts/ as text and fails with the file, line and
rule of every break:

  core      a file of scripts/libs/core/ includes or uses only scripts/libs/core/ files and the
            base helpers of scripts/libs/utils.js;
  libs      a file of scripts/libs/ names no manager (a global defined in scripts/managers/);
  probe     no `typeof <Manager>` or `typeof mainCfg` probe anywhere: a part is given what it
            uses (an include, or a service of run.js's table RUN_PARTS);
  declared  a file that uses a global another file defines includes that file, or its row of
            RUN_PARTS needs the service that file's row provides. Drivers
            (scripts/drivers/) run inside the node manager and may use NodeManager.

A global is a name defined at the top level of a file (`var X`, `function X`); utils.js's names
are the base helpers every file may use. Uses are words outside comments and string literals
that are not a property (`.X`). usage: tools/script_layers.py [scripts dir]"""
import os
import re
import sys

BASE = "scripts/libs/utils.js"
# The foundation autorun.js loads before anything else: its names may be used everywhere (the
# preprocessor's P by every traced file, settings.js's Settings and loadUserFile, File, System);
# a file of libs/core/ may use utils.js and the preprocessor only.
FOUNDATION = {BASE, "scripts/libs/preproc.js", "scripts/libs/settings.js", "scripts/libs/core/system.js",
              "scripts/libs/core/file.js"}
CORE_FOUNDATION = {BASE, "scripts/libs/preproc.js"}
# Data files, evaluated apart from the application's globals.
DATA = "scripts/configs/"
PROBE = re.compile(r"\btypeof\s+(mainCfg|[A-Z]\w*Manager)\b")
TOP_DEFINITION = re.compile(r"^(?:var|function)\s+([A-Za-z_$][\w$]*)", re.M)
INCLUDE = re.compile(r"""\binclude\(\s*["']([^"']+)["']\s*\)""")
WORD = re.compile(r"(?<![\w$.])([A-Za-z_$][\w$]*)")
# Names a file declares itself, anywhere: functions, variables, parameters.
LOCAL = re.compile(r"\b(?:function|var)\s+([A-Za-z_$][\w$]*)|,\s*([A-Za-z_$][\w$]*)\s*=(?!=)")
PARAMS = re.compile(r"\bfunction\s*[\w$]*\s*\(([^)]*)\)")


def strip(text):
    """The text with comments and string literals blanked (line breaks kept), and regular
    expression literals left as they are (they hold no names that matter here)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parts_table(run_js):
    """{file: (provides, [needs])} of RUN_PARTS in run.js, and {service: global}."""
    rows, providers = {}, {}
    text = open(run_js, encoding="latin-1").read()
    start = text.find("var RUN_PARTS = [")
    if start < 0:
        return rows, providers
    body = text[start:text.find("\n];", start)]
    for m in re.finditer(r'\[\s*"([^"]+)",\s*("[^"]*"|null),\s*("[^"]*"|null),\s*\[([^\]]*)\]', body):
        needs = re.findall(r'"([^"]+)"', m.group(4))
        glob, provides = m.group(2).strip('"'), m.group(3).strip('"')
        rows[m.group(1)] = (provides if m.group(3) != "null" else None, needs)
        if m.group(3) != "null" and m.group(2) != "null":
            providers[provides] = glob
    return rows, providers


def check(root):
    """[(file, line, rule, message)] for the scripts under root (the repository's top)."""
    files = {}
    for d, _, names in os.walk(os.path.join(root, "scripts")):
        for name in names:
            if name.endswith(".js"):
                path = os.path.relpath(os.path.join(d, name), root)
                files[path] = open(os.path.join(root, path), encoding="latin-1").read()
    stripped = {p: strip(t) for p, t in files.items()}
    defined = {}  # global -> file
    for p, t in stripped.items():
        if p == BASE or p.startswith(DATA):
            continue
        for m in TOP_DEFINITION.finditer(t):
            defined.setdefault(m.group(1), p)
    managers = {g for g, p in defined.items() if p.startswith("scripts/managers/")}
    rows, providers = parts_table(os.path.join(root, "scripts/run.js"))
    problems = []
    table_globals = {g for g in providers.values()} | {g for g, f in defined.items() if f in rows}
    for p in sorted(files):
        if p.startswith(DATA):
            continue
        text, plain = files[p], stripped[p]
        lines = plain.split("\n")
        includes = {m.group(1) for m in INCLUDE.finditer(text)}
        needs = rows.get(p, (None, []))[1]
        given = {providers[n] for n in needs if n in providers}
        own = set()
        for m in LOCAL.finditer(plain):
            own.add(m.group(1) or m.group(2))
        for m in PARAMS.finditer(plain):
            own.update(x.strip() for x in m.group(1).split(",") if x.strip())
        if p.startswith("scripts/drivers/"):
            given.add("NodeManager")
        if p == "scripts/run.js":  # the table's owner includes every part, and is autorun's
            given |= table_globals | {g for g, f in defined.items() if f == "scripts/autorun.js"}
        foundation = CORE_FOUNDATION if p.startswith("scripts/libs/core/") else FOUNDATION
        for number, line in enumerate(text.split("\n"), 1):
            if PROBE.search(strip(line)):
                problems.append((p, number, "probe", "a global probed with typeof: give it (include or service)"))
        if p.startswith("scripts/libs/core/"):
            for inc in sorted(includes):
                if not inc.startswith("scripts/libs/core/") and inc not in CORE_FOUNDATION:
                    problems.append((p, _line(text, inc), "core", "includes %s" % inc))
        reported = set()
        for number, line in enumerate(lines, 1):
            for m in WORD.finditer(line):
                name = m.group(1)
                owner = defined.get(name)
                if not owner or owner == p or name in reported or name in own or owner in foundation:
                    continue
                if _is_key(line, m):
                    continue
                if p.startswith("scripts/libs/core/") and not owner.startswith("scripts/libs/core/"):
                    problems.append((p, number, "core", "uses %s of %s" % (name, owner)))
                    reported.add(name)
                elif p.startswith("scripts/libs/") and name in managers:
                    problems.append((p, number, "libs", "names the manager %s" % name))
                    reported.add(name)
                elif owner not in includes and name not in given:
                    problems.append((p, number, "declared", "uses %s of %s without including it or needing its service"
                                     % (name, owner)))
                    reported.add(name)
    return problems


def _is_key(line, m):
    """A name written as an object literal's key ({name: ..., name: ...})."""
    before, after = line[:m.start()].rstrip(), line[m.end():].lstrip()
    return after.startswith(":") and (before == "" or before[-1] in "{,")


def _line(text, needle):
    at = text.find(needle)
    return text.count("\n", 0, at) + 1 if at >= 0 else 1


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root)
    for p, line, rule, msg in problems:
        print("%s:%d: %s: %s" % (p, line, rule, msg))
    if problems:
        print("script_layers: %d problem(s)" % len(problems))
        return 1
    print("script_layers: the scripts keep their floors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
