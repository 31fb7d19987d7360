"""snmp_bench.py: the SNMP module's cost and one summary session of the rfc1628 driver.

1. getOID round trips per second through the script API (Snmp.getOID in the script-test
   executable) against Net-SNMP's own synchronous API driven from C++ (snmp_get_c.cpp), in the
   same run, both against Net-SNMP's snmpd on 127.0.0.1 (a fast agent, so the figure is the
   module's and the engine's cost, not the agent's).
2. One summary session (the driver's getSummary on a scripted node manager) against snmpsim
   serving the on-line UPS MIB recording: requests sent (counted in snmpsim's log) and wall
   time, over SNMPv1 and SNMPv3 authPriv (SHA1/AES).

usage: snmp_bench.py [build dir] [--count 20000] [--rounds 3]"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from sim.ups_mib import SCENARIOS, SnmpSim, free_udp_port  # noqa: E402

GET_JS = r"""
include("scripts/libs/core/snmp.js");
var s = new Snmp(), count = %(count)d, best = 0;
s.open({ipAddress: "%(address)s", name: "public", timeout: 2000});
for (var r = 0; r < %(rounds)d; r++) {
  var t0 = Date.now();
  for (var i = 0; i < count; i++) s.getOID("1.3.6.1.2.1.1.3.0");
  var rate = count * 1000 / Math.max(1, Date.now() - t0);
  if (rate > best) best = rate;
}
System.print("script " + Math.round(best));
"""

SUMMARY_JS = r"""
include("tests/script/lib/assert.js");
include("tests/script/lib/nodes.js");
include("scripts/drivers/rfc1628.js");
mainCfg = {get: function (p, d) { return p == "snmp.requestPort" ? %(port)d : d; }};
var D = NM.driverList["rfc1628"];
freshDB("bench");
var cases = %(cases)s;
for (var i = 0; i < cases.length; i++) {
  var node = NM.createNode("127.0.0.1/" + i, "rfc1628", cases[i].status);
  D.init(node);
  NM.checkCommunicationState = function () {};
  D.getProductInfo(node);
  System.print("mark " + cases[i].name);
  var t0 = Date.now();
  D.getSummary(node);
  System.print("summary " + cases[i].name + " " + (Date.now() - t0) + " " + node.state.summaries);
}
"""
USER = ("benchuser", "SHA", "bench-auth-1", "AES", "bench-priv-1")
CASES = [
    {"name": "v1", "status": {"System.Protocol.Enabled": "SNMPv1", "System.Network.SNMP.CommunityName": "online"}},
    {"name": "v3-authPriv", "status": {
        "System.Protocol.Enabled": "SNMPv3", "System.Network.SNMP.UserName": USER[0],
        "System.Network.SNMP.SecurityLevel": 2, "System.Network.SNMP.AuthenticationMethod": "SHA1",
        "System.Network.SNMP.AuthenticationPassword": USER[2], "System.Network.SNMP.PrivacyMethod": "AES",
        "System.Network.SNMP.PrivacyPassword": USER[4]}},
]


def module_ratio(build, tmp, count, rounds):
    port = free_udp_port()
    conf = os.path.join(tmp, "snmpd.conf")
    with open(conf, "w") as f:
        f.write("agentaddress udp:127.0.0.1:%d\nrocommunity public 127.0.0.1\n" % port)
    snmpd = subprocess.Popen(["snmpd", "-f", "-Ln", "-C", "-c", conf, "--persistentDir=" + tmp],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        exe = os.path.join(tmp, "snmp_get_c")
        subprocess.run(["c++", "-O2", "-std=c++17", "-o", exe, os.path.join(HERE, "snmp_get_c.cpp"), "-lnetsnmp"],
                       check=True)
        address = "127.0.0.1:%d" % port
        c = subprocess.run([exe, address, str(count), str(rounds)], capture_output=True, text=True, check=True)
        c_rate = float(c.stdout.split()[1])
        js = os.path.join(tmp, "get.js")
        with open(js, "w") as f:
            f.write(GET_JS % {"count": count, "rounds": rounds, "address": address})
        s = subprocess.run([os.path.join(build, "test", "rk2"), js], capture_output=True, text=True,
                           cwd=os.path.join(build, "test"))
        s_rate = float(re.search(r"^script (\d+)", s.stdout, re.M).group(1))
        print("getOID round trips against snmpd on loopback, %d per round, best of %d" % (count, rounds))
        print("  C++ through Net-SNMP : %9.0f requests/s" % c_rate)
        print("  Snmp.getOID (script) : %9.0f requests/s" % s_rate)
        print("  ratio script / C++   : %.3f; script cost per request %.1f us" %
              (s_rate / c_rate, (1 / s_rate - 1 / c_rate) * 1e6))
    finally:
        snmpd.terminate()
        snmpd.wait()


def summary_sessions(build, tmp):
    with SnmpSim(tmp, {"online": SCENARIOS["online"]()}, users=[USER]) as sim:
        js = os.path.join(tmp, "summary.js")
        import json
        with open(js, "w") as f:
            f.write(SUMMARY_JS % {"port": sim.port, "cases": json.dumps(CASES)})
        log = os.path.join(sim.dir, "snmpsim.log")
        out = subprocess.run([os.path.join(build, "test", "rk2"), js], capture_output=True, text=True,
                             cwd=os.path.join(build, "test"))
        time.sleep(0.5)
        text = open(log).read()
        print("one summary session against snmpsim (on-line UPS recording)")
        for case in CASES:
            m = re.search(r"^summary %s (\d+) (\d+)" % re.escape(case["name"]), out.stdout, re.M)
            if not m:
                print("  %s: no result\n%s" % (case["name"], out.stdout[-2000:] + out.stderr[-2000:]))
                continue
            print("  %-12s wall %5d ms, summaries completed %s" % (case["name"], int(m.group(1)), m.group(2)))
        # requests: snmpsim logs one "Request var-binds" line per request; the product session
        # and the summary of each case follow each other: count per context.
        reqs = text.count("Request var-binds")
        print("  requests logged by snmpsim for both cases (product + summary each): %d" % reqs)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--count", type=int, default=20000)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="rk2_snmp_bench.")
    os.chmod(tmp, 0o755)
    try:
        module_ratio(os.path.abspath(a.build), tmp, a.count, a.rounds)
        summary_sessions(os.path.abspath(a.build), tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
