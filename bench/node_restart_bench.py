"""node_restart_bench.py: how long the agent takes to restore its nodes from the database at
start, and the engine heap that takes. Runs by bench/node_restart_bench.sh:

1. seeds a database with N nodes of class "test" and M status objects each (UPS-like names,
   numbers stored as text, one password object in its stored form);
2. loadNodeList alone: a copy of the script-test executable runs bench/node_restart_bench.js
   on a copy of that database (whole load and its steps, heap-lock holds);
3. the packaged agent (rk2 -start -debug) in a fresh installation directory with the test
   driver and a copy of the database, timed from process creation to the trace line
   "Node manager started with N nodes" (also from its own "Application started" line), with
   VmHWM and, with gdb, the engine heap in use at that line;
4. the smallest engine heap limit (RK2_HEAP_LIMIT_MB, whole MiB) with which the agent still
   reaches that line: the peak heap the restore needs, against the 32 MiB default.

usage: node_restart_bench.py <packaged rk2> <script-test rk2> <test driver> <work dir>
                             [--nodes N] [--objects M] [--runs R] [--no-bisect]"""
import argparse
import os
import re
import shutil
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import node_bench_agent as nba  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SETTINGS = {"scan": {"firstScan": False, "autoScan": False}}
SCRIPT = {"controlInterval": 3600000}  # the test driver's snapshot of every node: once an hour
DEFAULT_LIMIT_MB = 32
# Lines that say the restore went wrong: the engine out of heap (an allocation failure thrown
# in script code, the engine's fatal handler), or an error of the parts that restore the nodes
# (a failed status query ends the paged read early, so some nodes would lack objects).
OUT_OF_HEAP = re.compile(r"alloc failed|out of memory|fatal engine error", re.I)
RESTORE_ERROR = re.compile(r"\| (?:DB|NodeManager|Thread run|TaskScheduler) +\| !!!!  ERROR")
MESSAGE = re.compile(r'"message": (".*")')


STEP_NAMES = {"query": "DB.query (nodes, then status pages)"}


def script_host(work, test_exe, driver):
    """An installation directory (harness) holding the script-test executable and the test
    driver."""
    return nba.make_install(os.path.join(work, "script"), test_exe, driver, {}, {"controlInterval": 3600000})


def run_script(host, *args):
    r = host.run(os.path.join(HERE, "node_restart_bench.js"), *args, timeout=600)
    out = r.stdout.decode("latin-1")
    if r.returncode != 0:
        raise SystemExit("node_restart_bench: node_restart_bench.js %s failed:\n%s%s" %
                         (" ".join(args), out, r.stderr.decode("latin-1")))
    return out


def load_alone(host, seed, runs):
    """loadNodeList in the script-test executable, `runs` times: the lines of the fastest."""
    best = None
    for r in range(runs):
        db = os.path.join(host.root, "load.db")
        shutil.copy(seed, db)
        out = run_script(host, "load", db)
        ms = int(re.search(r"^load (\d+)", out, re.M).group(1))
        if best is None or ms < best[0]:
            best = (ms, out)
        os.remove(db)
    return best


def failure_text(agent, line):
    """The failing line shortened, with the message of the error dumped after it."""
    text = re.sub(r"^.*?\| ", "", line.strip(), count=1)
    if OUT_OF_HEAP.search(line):
        return text
    agent.find_line(MESSAGE.pattern, 2)
    with agent.changed:
        lines = list(agent.lines)
    at = next((i for i, l in enumerate(lines) if l == line), None)
    for follow in lines[at + 1:at + 12] if at is not None else []:
        m = MESSAGE.search(follow)
        if m:
            return text.replace("!!!!  ERROR : ", "").strip() + " " + m.group(1)
    return text


def start_agent(work, args, seed, limit_mb=None):
    """One start of the agent on a copy of the seeded database. Returns (figures or None, why
    not, output)."""
    root = os.path.join(work, "agent")
    shutil.rmtree(root, ignore_errors=True)
    inst = nba.make_install(root, args.exe, args.driver, SETTINGS, SCRIPT)
    os.makedirs(inst.path("db"), exist_ok=True)
    shutil.copy(seed, inst.path("db/rk2.db"))
    env = dict(inst.env)
    if limit_mb:
        env["RK2_HEAP_LIMIT_MB"] = str(limit_mb)
    agent = nba.Agent(inst, ["-start", "-debug"], env=env)
    figures, why = None, ""
    try:
        hit = agent.find_line("|".join([r"Node manager started with (\d+) nodes", OUT_OF_HEAP.pattern,
                                         RESTORE_ERROR.pattern]), args.timeout)
        if hit is None:
            why = "no line within %d s" % args.timeout if agent.alive() else "the agent ended"
        elif not hit[1].group(1):
            why = re.sub(r" {2,}", " ", failure_text(agent, hit[1].string))
        elif int(hit[1].group(1)) != args.nodes:
            why = "restored %s nodes" % hit[1].group(1)
        else:
            app = agent.find_line(r"Application started", 1)
            st = agent.status()
            figures = {"exec": hit[0] - agent.started, "app": (hit[0] - app[0]) if app else None,
                       "hwm": int(st["VmHWM"]), "rss": int(st["VmRSS"])}
            if args.heap and limit_mb is None:
                figures["heap"] = agent.heap_in_use()
    finally:
        rc = agent.stop()
    if figures is not None and rc != 0:
        figures, why = None, "exit status %s on SIGTERM" % rc
    shutil.rmtree(root, ignore_errors=True)
    return figures, why, agent.output()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("exe")
    p.add_argument("test_exe")
    p.add_argument("driver")
    p.add_argument("work")
    p.add_argument("--nodes", type=int, default=1000)
    p.add_argument("--objects", type=int, default=100)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--timeout", type=int, default=120, help="seconds to wait for the line in one start")
    p.add_argument("--no-bisect", dest="bisect", action="store_false")
    p.add_argument("--no-heap", dest="heap", action="store_false", help="do not read the heap with gdb")
    args = p.parse_args()

    host = script_host(args.work, args.test_exe, args.driver)
    stored = re.search(r"^stored (\S+)", run_script(host, "encode", "public"), re.M).group(1)
    seed = os.path.join(args.work, "seed.db")
    nba.seed_db(seed, args.exe, args.work, args.nodes, args.objects, "test",
                {"System.Network.SNMP.CommunityName": stored})
    print("node_restart_bench: %d nodes of class \"test\" x %d status objects = %d status rows (%.1f MB database)"
          % (args.nodes, args.objects, args.nodes * args.objects, os.path.getsize(seed) / 1e6))

    ms, out = load_alone(host, seed, args.runs)
    print("loadNodeList alone (script-test executable, best of %d): %d ms" % (args.runs, ms))
    for m in re.finditer(r"^step (\S+) (\d+) (\d+)", out, re.M):
        print("  %-40s %6s ms  (%s calls)" % (STEP_NAMES.get(m.group(1), m.group(1).replace("_", " ")), m.group(2),
                                             m.group(3)))
    holds = re.findall(r"^hold (\S+) (\S+)", out, re.M)
    if holds:
        print("  longest heap-lock holds: " + ", ".join("%s ms (ended at %s)" % h for h in holds))
    counts = re.search(r"^nodes .*", out, re.M)
    if counts:
        print("  restored: " + counts.group(0))

    runs, failures = [], []
    for r in range(args.runs):
        figures, why, output = start_agent(args.work, args, seed)
        if figures is None:
            failures.append(why)
            print("agent start %d: FAILED (%s)" % (r + 1, why))
            if r == 0:
                print("\n".join(output.splitlines()[-30:]))
        else:
            runs.append(figures)
    if runs:
        ex = [f["exec"] * 1000 for f in runs]
        print("agent, process creation -> \"Node manager started with %d nodes\" (%d runs): "
              "best %.0f ms, median %.0f ms" % (args.nodes, len(runs), min(ex), statistics.median(ex)))
        app = [f["app"] * 1000 for f in runs if f["app"] is not None]
        if app:
            print("  of which \"Application started\" -> that line: best %.0f ms, median %.0f ms"
                  % (min(app), statistics.median(app)))
        print("  VmHWM %d kB, VmRSS %d kB at the line" % (max(f["hwm"] for f in runs), runs[-1]["rss"]))
        heap = [f["heap"] for f in runs if f.get("heap")]
        if heap:
            print("  engine heap in use at the line: %.2f MiB (garbage not yet collected included)"
                  % (max(heap) / 1048576.0))
    if not args.bisect:
        return
    if not runs:
        print("the default %d MiB heap was not enough: %s" % (DEFAULT_LIMIT_MB, "; ".join(failures)))

    # Smallest whole-MiB limit that works, between a known failure and a known success.
    def works(mb):
        figures, why, _ = start_agent(args.work, args, seed, mb)
        print("  RK2_HEAP_LIMIT_MB=%-4d %s" % (mb, "ok" if figures else "fails (%s)" % why))
        return figures is not None

    print("smallest heap limit that restores every node:")
    hi = DEFAULT_LIMIT_MB if runs else None
    if hi is None:
        hi = DEFAULT_LIMIT_MB * 2
        while not works(hi):
            if hi >= 1024:
                print("  not found up to 1024 MiB")
                return
            hi *= 2
    lo = 1
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if works(mid):
            hi = mid
        else:
            lo = mid
    print("  -> %d MiB (fails at %d MiB): the restore's peak live heap is between %d and %d MiB (at most %.0f bytes "
          "per status object, everything else included); default limit %d MiB"
          % (hi, lo, lo, hi, hi * 1048576.0 / (args.nodes * args.objects), DEFAULT_LIMIT_MB))


if __name__ == "__main__":
    main()
