"""snmp_scale_bench.py: the agent supervising N network UPSs of class rfc1628 at the default
polling period (60 s), against snmpsim on 127.0.0.1 serving N copies of the on-line UPS MIB
recording (one community per UPS: ups0 ... ups<N-1>; tests/sim/ups_mib.py). After every node
completed its first summary, the agent's CPU (utime + stime, all threads, percent of one core)
and resident memory are sampled over the window, and the share of summaries completed within
their period: per node, summaries completed in the window against the whole periods in it.
snmpsim itself (Python) is measured too: when it saturates a core, late summaries are its own.

usage: snmp_scale_bench.py <packaged rk2> [--nodes 100,500,2000] [--seconds 120] [--work DIR]
Goal: 2,000 UPSs with at most 50 % of one core and 100 MB resident, every summary on time."""
import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import node_bench_agent as nba  # noqa: E402
from sim.ups_mib import SCENARIOS, SnmpSim  # noqa: E402

PERIOD = 60.0


def proc_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def summaries(inst):
    snap = inst.snapshot() or {"nodes": {}}
    return {k: (v.get("state") or {}).get("summaries", 0) for k, v in snap["nodes"].items()}


WARM_JS = r"""
include("scripts/libs/core/snmp.js");
var ok = 0;
for (var i = 0; i < %(n)d; i++) {
  var s = new Snmp();
  s.open({ipAddress: "%(address)s", name: "ups" + i, timeout: 30000, retries: 0});
  if (s.getOIDValue("1.3.6.1.2.1.1.3.0") !== undefined) ok++;
  s.close();
}
System.print("warm " + ok);
"""


def warm_up(exe, work, address, n):
    """Asks snmpsim once for every community, so that it has built its index of every recording
    (slow, on first use) before the agent starts: the agent is measured, not the simulator's
    start."""
    host = os.path.join(os.path.dirname(os.path.abspath(exe)), "..", "test")
    js = os.path.join(work, "warm.js")
    with open(js, "w") as f:
        f.write(WARM_JS % {"n": n, "address": address})
    import subprocess
    r = subprocess.run([os.path.join(host, "rk2"), js], cwd=host, capture_output=True, text=True, timeout=1800)
    if ("warm %d" % n) not in r.stdout:
        raise SystemExit("snmp_scale_bench: snmpsim did not answer every community: " + r.stdout[-500:])


def run_case(exe, work, n, seconds):
    root = os.path.join(work, "agent%d" % n)
    sim_dir = os.path.join(work, "sim%d" % n)
    os.makedirs(sim_dir, exist_ok=True)
    sim = SnmpSim(sim_dir, {"ups0": SCENARIOS["online"]()})
    sim.write("ups0", SCENARIOS["online"]())
    sim.recordings = {"ups0": sim.recordings["ups0"]}
    os.makedirs(sim.data, exist_ok=True)
    sim.start()
    for i in range(1, n):  # one file per community: links to the same recording
        os.symlink("ups0.snmprec", os.path.join(sim.data, "ups%d.snmprec" % i))
    sim.stop()
    sim._launch()
    warm_up(exe, work, sim.address, n)
    inst = nba.harness.Installation(root, exe=exe)
    inst.config({"scan": {"firstScan": False, "autoScan": False}, "acquisition": {"initDispatch": 20},
                 "snmp": {"requestPort": sim.port}})
    inst.probe(interval=5000)
    inst.seed([("127.0.0.1/ups%d" % i, "rfc1628",
                {"System.Protocol.Enabled": "SNMPv1", "System.Network.SNMP.CommunityName": "ups%d" % i})
               for i in range(n)])
    agent = nba.Agent(inst, ["-start"])
    try:
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            done = summaries(inst)
            if len(done) == n and all(v >= 1 for v in done.values()):
                break
            time.sleep(2)
        settled = time.monotonic() - agent.started
        time.sleep(6)
        s0, c0, sc0, w0 = summaries(inst), agent.cpu_seconds(), proc_cpu(sim.proc.pid), time.monotonic()
        rss_max = 0
        while time.monotonic() - w0 < seconds:
            time.sleep(2)
            rss_max = max(rss_max, int(agent.status()["VmRSS"]))
        time.sleep(6)  # the probe's next snapshot
        s1, c1, sc1, w1 = summaries(inst), agent.cpu_seconds(), proc_cpu(sim.proc.pid), time.monotonic()
        window = w1 - w0 - 6
        expected = int(seconds // PERIOD)
        got = [min(expected, s1.get(k, 0) - s0.get(k, 0)) for k in s0]
        share = 100.0 * sum(got) / max(1, expected * len(s0))
        return {"nodes": n, "settled": settled, "cpu": 100 * (c1 - c0) / (w1 - w0), "rss": rss_max,
                "share": share, "sim": 100 * (sc1 - sc0) / (w1 - w0), "window": window}
    finally:
        agent.stop()
        sim.stop()
        shutil.rmtree(sim.dir, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("exe")
    p.add_argument("--nodes", default="100,500,2000")
    p.add_argument("--seconds", type=float, default=120)
    p.add_argument("--work", default=None)
    a = p.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="rk2_snmp_scale.")
    print("snmp_scale_bench: rfc1628 nodes over SNMPv1 against snmpsim on loopback, polling 60 s, window %.0f s"
          % a.seconds)
    print("%-6s %9s %10s %11s %16s %12s" % ("nodes", "settled", "agent CPU", "agent RSS", "summaries on time",
                                          "snmpsim CPU"))
    for n in [int(x) for x in a.nodes.split(",")]:
        r = run_case(a.exe, work, n, a.seconds)
        print("%-6d %8.0fs %9.1f%% %8.1f MB %15.1f%% %11.1f%%" % (r["nodes"], r["settled"], r["cpu"], r["rss"] / 1024.0,
                                                              r["share"], r["sim"]), flush=True)
    print("goal (2,000 UPSs): agent CPU <= 50 % of one core, RSS <= 100 MB, 100 % of summaries on time")
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
