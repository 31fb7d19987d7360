"""node_loop_bench.py: the acquisition loop's standing cost in the real agent. Runs by
bench/node_loop_bench.sh: the packaged agent (rk2 -start) in a fresh installation directory
with the scripted test driver and a database seeded with N nodes of class "test", first with N
nodes, then with none. Once every node delivered data (its System.CommunicationLost row is in
the status table) and its product task is past its first polling period, the process's CPU
time (utime + stime, every thread) is sampled each second over the measuring window, with
VmRSS, the thread count, the context switches and (with gdb) the engine heap in use.

usage: node_loop_bench.py <packaged rk2> <test driver> [--nodes N] [--objects M] [--seconds S]
                          [--init-dispatch MS] [--steady S] [--debug] [--keep] [--work DIR]"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import node_bench_agent as nba  # noqa: E402

# What the test driver's sessions do: a product session that tags the node as a managed UPS,
# a data session that succeeds; the driver's control task (a snapshot of every node, every
# 200 ms by default) is pushed to once an hour so that it does not measure itself.
SCRIPT = {"defaults": {"product": {"tags": "DEV,UPS"}, "data": {}}, "controlInterval": 3600000}


def settings(init_dispatch):
    # No discovery; the polling rate stays at its default (60 s): one data session per node
    # and minute. Initialisation is spread over nodes x init_dispatch ms.
    return {"scan": {"firstScan": False, "autoScan": False}, "acquisition": {"initDispatch": init_dispatch}}


def wait_for(cond, timeout, agent, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not agent.alive():
            raise SystemExit("node_loop_bench: the agent ended while waiting for %s:\n%s"
                             % (what, agent.output()[-4000:]))
        value = cond()
        if value:
            return value
        time.sleep(0.5)
    raise SystemExit("node_loop_bench: timed out waiting for %s:\n%s" % (what, agent.output()[-4000:]))


def run_case(args, work, nodes):
    """Starts the agent with `nodes` nodes, lets it settle, measures; returns the figures."""
    root = os.path.join(work, "agent%d" % nodes)
    inst = nba.make_install(root, args.exe, args.driver, settings(args.init_dispatch), SCRIPT)
    db = os.path.join(root, "db/rk2.db")
    nba.seed_db(db, args.exe, work, nodes, args.objects)
    agent = nba.Agent(inst, ["-start"] + (["-debug"] if args.debug else []))
    try:
        t0 = agent.started
        if nodes:
            # Every node had its product and data sessions, and the rows are flushed (10 s).
            wait_for(lambda: (nba.db_count(db, "SELECT count(*) FROM status WHERE object = "
                                              "'System.CommunicationLost' AND value = '0'") or 0) >= nodes,
                     args.settle_timeout, agent, "%d nodes to deliver data" % nodes)
        else:
            wait_for(lambda: nba.db_count(db, "SELECT count(*) FROM nodes") is not None, 60, agent, "the database")
        settled = time.monotonic() - t0
        # Steady state: the first data sessions done and, with nodes, every node's product task
        # past its first polling period (from then on its checker refuses it every 5 s).
        start_at = max(time.monotonic() + args.quiet, t0 + (args.steady if nodes else 10))
        time.sleep(max(0.0, start_at - time.monotonic()))
        samples, cpu0, w0, cs0 = [], agent.cpu_seconds(), time.monotonic(), agent.context_switches()
        prev_cpu, prev_w = cpu0, w0
        while time.monotonic() - w0 < args.seconds:
            time.sleep(1)
            c, w = agent.cpu_seconds(), time.monotonic()
            samples.append(100 * (c - prev_cpu) / (w - prev_w))
            prev_cpu, prev_w = c, w
        switches = max(0, agent.context_switches() - cs0) / (prev_w - w0)
        st = agent.status()
        heap = agent.heap_in_use()
        result = {
            "nodes": nodes, "settled": settled, "cpu": 100 * (prev_cpu - cpu0) / (prev_w - w0),
            "median": statistics.median(samples), "max": max(samples),
            "quiet": statistics.median(sorted(samples)[:max(1, len(samples) // 2)]),
            "rss": int(st["VmRSS"]), "hwm": int(st["VmHWM"]), "threads": int(st["Threads"]), "heap": heap,
            "switches": switches,
            "seconds": prev_w - w0,
        }
    finally:
        rc = agent.stop()
    if rc != 0:
        raise SystemExit("node_loop_bench: the agent with %d nodes exited %s on SIGTERM:\n%s"
                         % (nodes, rc, agent.output()[-4000:]))
    if args.keep:
        print("  kept %s" % root)
    else:
        shutil.rmtree(root, ignore_errors=True)
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("exe")
    p.add_argument("driver")
    p.add_argument("--nodes", type=int, default=1000)
    p.add_argument("--objects", type=int, default=0, help="status objects seeded per node")
    p.add_argument("--seconds", type=float, default=60, help="measuring window (one polling period)")
    p.add_argument("--quiet", type=float, default=2, help="pause between settling and measuring")
    p.add_argument("--steady", type=float, default=70, help="earliest start of the window, s after the start")
    p.add_argument("--init-dispatch", type=int, default=5)
    p.add_argument("--settle-timeout", type=float, default=300)
    p.add_argument("--debug", action="store_true")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--work", default=None)
    args = p.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="rk2_node_loop_bench.")
    print("node_loop_bench: rk2 -start%s, test driver, polling rate 60 s, initDispatch %d ms, %d status "
          "objects seeded per node; CPU sampled every second over %.0f s" %
          (" -debug" if args.debug else "", args.init_dispatch, args.objects, args.seconds))
    results = [run_case(args, work, n) for n in (args.nodes, 0)]
    print("%-6s %8s %8s %10s %8s %8s %9s %8s %10s %11s" % ("nodes", "settled", "CPU avg", "quiet half", "median",
                                                          "worst 1s", "VmRSS", "threads", "switches/s", "heap in use"))
    for r in results:
        heap = "%.1f MiB" % (r["heap"] / 1048576.0) if r["heap"] is not None else "n/a"
        print("%-6d %7.1fs %7.2f%% %9.2f%% %7.2f%% %7.1f%% %6d kB %8d %10.0f %11s" %
              (r["nodes"], r["settled"], r["cpu"], r["quiet"], r["median"], r["max"], r["rss"], r["threads"],
               r["switches"], heap))
    full, empty = results
    n = max(full["nodes"], 1)
    print("per node: CPU %.4f%% of one core, VmRSS %.1f kB%s" %
          ((full["cpu"] - empty["cpu"]) / n, (full["rss"] - empty["rss"]) / float(n),
           ", engine heap %.1f kB" % ((full["heap"] - empty["heap"]) / 1024.0 / n)
           if full["heap"] is not None and empty["heap"] is not None else ""))
    print("threads: %d with %d nodes, %d with none (the rest are pool threads)" %
          (full["threads"], full["nodes"], empty["threads"]))
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
