"""snmp_scale_bench.py: the agent supervising N network UPSs of class rfc1628 at the default
polling period (60 s), against snmpsim serving N copies of the on-line UPS MIB recording (one
community per UPS: ups0 ... ups<N-1>; tests/sim/ups_mib.py). snmpsim is one single-threaded
Python process, so the UPSs are spread over several of them, --per-sim UPSs each: simulator g
listens on 127.0.1.<g+1> (loopback), on the one port every node uses (the setting
snmp.requestPort), and its nodes are 127.0.1.<g+1>/upsK. After every node completed its first
summary, the agent's CPU (utime + stime, all threads, percent of one core), resident memory and
thread count are sampled over the window with the engine heap's largest use and its limit,
and the share of summaries completed within their
period: per node, summaries completed in the window against the whole periods in it. The
simulators' CPU is printed too (the busiest one): a saturated simulator makes summaries late.
The agent's view is written by bench/snmp_scale_probe.js (summary counts and the heap figures
only) every 5 s.

usage: snmp_scale_bench.py <packaged rk2> [--nodes 100,500,2000] [--seconds 120] [--per-sim 250]
                           [--work DIR]
Goal: 2,000 UPSs with at most 50 % of one core and 100 MB resident, every summary on time."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import node_bench_agent as nba  # noqa: E402
from sim.ups_mib import SCENARIOS, SnmpSim, free_udp_port  # noqa: E402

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
var names = %(names)s, ok = 0;
for (var i = 0; i < names.length; i++) {
  var s = new Snmp();
  s.open({ipAddress: "%(address)s", name: names[i], timeout: 30000, retries: 0});
  if (s.getOIDValue("1.3.6.1.2.1.1.3.0") !== undefined) ok++;
  s.close();
}
System.print("warm " + ok);
"""


class GroupSim(SnmpSim):
    """snmpsimd on host:port (a loopback address of its own) serving the communities `names`,
    every one a link to the one on-line recording."""

    def __init__(self, directory, host, port, names):
        super().__init__(directory, {names[0]: SCENARIOS["online"]()})
        self.host, self.port, self.names = host, port, names

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def start(self):
        self.write(self.names[0], self.recordings[self.names[0]])
        for name in self.names[1:]:
            os.symlink(self.names[0] + ".snmprec", os.path.join(self.data, name + ".snmprec"))
        self._launch()
        return self


def common_port(hosts):
    """A UDP port free on every address of hosts."""
    for _ in range(50):
        port = free_udp_port()
        try:
            for h in hosts:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.bind((h, port))
            return port
        except OSError:
            continue
    raise SystemExit("snmp_scale_bench: no UDP port free on every simulator address")


def warm_up(exe, work, sims):
    """Asks every simulator once for each of its communities, all simulators at once, so that
    each has built its index of every recording (slow, on first use) before the agent starts:
    the agent is measured, not the simulators' start."""
    host = os.path.join(os.path.dirname(os.path.abspath(exe)), "..", "test")
    runs = []
    for k, sim in enumerate(sims):
        js = os.path.join(work, "warm%d.js" % k)
        with open(js, "w") as f:
            f.write(WARM_JS % {"names": json.dumps(sim.names), "address": sim.address})
        runs.append((sim, subprocess.Popen([os.path.join(host, "rk2"), js], cwd=host, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, text=True)))
    for sim, proc in runs:
        out = proc.communicate(timeout=1800)[0]
        if ("warm %d" % len(sim.names)) not in out:
            raise SystemExit("snmp_scale_bench: %s did not answer every community: %s" % (sim.address, out[-500:]))


def run_case(exe, work, n, seconds, per_sim):
    root = os.path.join(work, "agent%d" % n)
    groups = [list(range(g, min(n, g + per_sim))) for g in range(0, n, per_sim)]
    hosts = ["127.0.1.%d" % (k + 1) for k in range(len(groups))]
    port = common_port(hosts)
    sims, inst, agent = [], None, None
    try:
        for host, group in zip(hosts, groups):
            sim = GroupSim(work, host, port, ["ups%d" % i for i in group])
            sims.append(sim)
            sim.start()
        warm_up(exe, work, sims)
        inst = nba.harness.Installation(root, exe=exe)
        inst.config({"scan": {"firstScan": False, "autoScan": False}, "acquisition": {"initDispatch": 20},
                     "snmp": {"requestPort": port}})
        inst.probe(interval=5000)
        # The integration probe's whole node view (4 MB of JSON for 2,000 nodes) is not the
        # agent's own work: a probe that writes the summary counts alone takes its place.
        shutil.copy(os.path.join(HERE, "snmp_scale_probe.js"), inst.path(nba.harness.PROBE_PATH))
        inst.seed([("%s/ups%d" % (host, i), "rfc1628",
                    {"System.Protocol.Enabled": "SNMPv1", "System.Network.SNMP.CommunityName": "ups%d" % i})
                   for host, group in zip(hosts, groups) for i in group])
        agent = nba.Agent(inst, ["-start"])
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            done = summaries(inst)
            if len(done) == n and all(v >= 1 for v in done.values()):
                break
            time.sleep(2)
        settled = time.monotonic() - agent.started
        time.sleep(6)
        sim_cpu = lambda: [proc_cpu(sim.proc.pid) for sim in sims]  # noqa: E731
        s0, c0, sc0, w0 = summaries(inst), agent.cpu_seconds(), sim_cpu(), time.monotonic()
        rss_max, threads_max, heap_max, limit = 0, 0, 0, 0
        while time.monotonic() - w0 < seconds:
            time.sleep(2)
            st = agent.status()
            rss_max = max(rss_max, int(st["VmRSS"]))
            threads_max = max(threads_max, int(st["Threads"]))
            heap = (inst.snapshot() or {}).get("heap") or {}
            heap_max, limit = max(heap_max, heap.get("inUse", 0)), heap.get("limit", limit)
        time.sleep(6)  # the probe's next snapshot
        s1, c1, sc1, w1 = summaries(inst), agent.cpu_seconds(), sim_cpu(), time.monotonic()
        expected = int(seconds // PERIOD)
        got = [min(expected, s1.get(k, 0) - s0.get(k, 0)) for k in s0]
        share = 100.0 * sum(got) / max(1, expected * len(s0))
        busiest = max(b - a for a, b in zip(sc0, sc1))
        return {"nodes": n, "settled": settled, "cpu": 100 * (c1 - c0) / (w1 - w0), "rss": rss_max,
                "threads": threads_max, "heap": heap_max, "limit": limit, "share": share, "sim": 100 * busiest / (w1 - w0), "sims": len(sims)}
    finally:
        if agent:
            agent.stop()
        for sim in sims:
            sim.stop()
            shutil.rmtree(sim.dir, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("exe")
    p.add_argument("--nodes", default="100,500,2000")
    p.add_argument("--seconds", type=float, default=120)
    p.add_argument("--per-sim", type=int, default=250, help="UPSs per snmpsim process")
    p.add_argument("--work", default=None)
    a = p.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="rk2_snmp_scale.")
    print("snmp_scale_bench: rfc1628 nodes over SNMPv1 against snmpsim on loopback, polling 60 s, window %.0f s"
          % a.seconds)
    print("%-6s %9s %10s %11s %8s %16s %18s %22s" % ("nodes", "settled", "agent CPU", "agent RSS", "threads",
                                                     "engine heap/limit", "summaries on time",
                                                     "snmpsim CPU (busiest)"))
    for n in [int(x) for x in a.nodes.split(",")]:
        r = run_case(a.exe, work, n, a.seconds, a.per_sim)
        print("%-6d %8.0fs %9.1f%% %8.1f MB %8d %7.1f/%4.1f MB %17.1f%% %13.1f%% of %d" % (
            r["nodes"], r["settled"], r["cpu"], r["rss"] / 1024.0, r["threads"], r["heap"] / 1048576.0,
            r["limit"] / 1048576.0, r["share"], r["sim"], r["sims"]), flush=True)
    print("goal (2,000 UPSs): agent CPU <= 50 % of one core, RSS <= 100 MB, 100 % of summaries on time")
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
