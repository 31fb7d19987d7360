"""test_snmp_snmpd.py: SNMPv3 user-based security against Net-SNMP's own agent (Debian snmpd),
which checks digests and decrypts as real network cards do (snmpsim answers a wrong digest
with a report Net-SNMP cannot even parse). Each test starts a private snmpd on 127.0.0.1 on a
free port, with its own configuration, v3 users and persistent directory in a temporary
directory (never the system service), serving upsIdentModel and upsOutputSource. Checked: the
module at security levels 1 and 2 with MD5/SHA and DES/AES (right pass phrases answer, a wrong
authentication pass phrase or user gives the library's cause, a wrong privacy pass phrase times
out because the agent drops what it cannot decrypt) and with the spellings of the methods users
type; and the rfc1628 driver through the real agent: wrong credentials give the cause in the
node's last error and one system-log entry (and no raw line of the library on the agent's
output), right ones make the node, and a running node whose stored pass phrase changes from
right to wrong fails with that cause and communication lost, and recovers when it changes back,
without a restart. setOID through a read-write and a read-only community: true only when the
agent took the value."""
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

from harness import PROBE_PATH, wait_for
from sim.ups_mib import free_udp_port

MODEL_OID = ".1.3.6.1.2.1.33.1.1.2.0"
AUTH_FAILURE = "Authentication failure (incorrect password, community or key)"
USERS = [  # name, auth, auth pass phrase, priv, priv pass phrase, security level
    ("shaauth", "SHA", "sha-secret-1", None, None, 1),
    ("md5auth", "MD5", "md5-secret-1", None, None, 1),
    ("shaaes", "SHA", "sha-secret-1", "AES", "aes-secret-1", 2),
    ("md5des", "MD5", "md5-secret-1", "DES", "des-secret-1", 2),
]


class Snmpd:
    """snmpd in the foreground on 127.0.0.1:<free port>, configured from `USERS` and the lines
    `extra`."""

    def __init__(self, extra=()):
        self.dir = tempfile.mkdtemp(prefix="snmpd-")
        self.port = free_udp_port()
        conf = os.path.join(self.dir, "snmpd.conf")
        with open(conf, "w") as f:
            f.write("agentaddress udp:127.0.0.1:%d\n" % self.port)
            for name, auth, akey, priv, pkey, level in USERS:
                f.write('createUser %s %s "%s"%s\n' % (name, auth, akey, ' %s "%s"' % (priv, pkey) if priv else ""))
                f.write("rouser %s %s\n" % (name, "priv" if level == 2 else "auth"))
            f.write('override %s octet_str "SNMPD 3000"\n' % MODEL_OID)
            f.write("override .1.3.6.1.2.1.33.1.4.1.0 integer 3\n")
            for line in extra:
                f.write(line + "\n")
        # -C: no other configuration file; persistent data (the users' keys) stay in self.dir.
        self.proc = subprocess.Popen(["snmpd", "-f", "-Lf", os.path.join(self.dir, "snmpd.log"), "-C", "-c", conf,
                                      "--persistentDir=" + self.dir, "-p", os.path.join(self.dir, "snmpd.pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        name, auth, akey = USERS[0][:3]
        deadline = time.time() + 30
        while time.time() < deadline:
            r = subprocess.run(["snmpget", "-v3", "-l", "authNoPriv", "-u", name, "-a", auth, "-A", akey, "-t", "0.5",
                                "-r", "0", "-On", self.address, MODEL_OID], capture_output=True)
            if r.returncode == 0:
                return
            assert self.proc.poll() is None, "snmpd ended"
            time.sleep(0.2)
        raise RuntimeError("snmpd not ready")

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def snmpd():
    d = Snmpd()
    yield d
    d.stop()


def params(user, auth_pass=None, priv_pass=None, name=None):
    n, auth, akey, priv, pkey, level = user
    p = {"name": name or n, "secLevel": level, "authMethod": auth, "authPasswd": auth_pass or akey,
         "timeout": 1000, "retries": 0}
    if priv:
        p.update(privMethod=priv, privPasswd=priv_pass or pkey)
    return p


def test_module_levels_1_and_2_right_and_wrong_credentials(script_host, snmpd):
    cases = []  # (params, expected value or error prefix)
    for user in USERS:
        cases.append((params(user), {"ok": "SNMPD 3000"}))
        cases.append((params(user, auth_pass="wrong-secret"), {"error": AUTH_FAILURE}))
        if user[3]:
            cases.append((params(user, priv_pass="wrong-secret"), {"error": "Timeout - "}))
    cases.append((params(USERS[0], name="nosuchuser"), {"error": "Unknown user name"}))
    body = r"""
include("scripts/libs/core/snmp.js");
var cases = %s;
for (var i = 0; i < cases.length; i++) {
  // Each case starts from an empty user list, as a fresh agent would (test_snmp_usm.py checks
  // sessions that follow each other without it).
  Snmp.clearUSMUserList();
  var s = new Snmp(), r;
  cases[i].ipAddress = "%s";
  try { s.open(cases[i]); r = {ok: s.getOID("%s").value}; } catch (e) { r = {error: String(e.message)}; }
  s.close();
  System.print("R " + JSON.stringify(r));
}
""" % (json.dumps([c[0] for c in cases]), snmpd.address, MODEL_OID)
    (script_host / "t.js").write_text(body)
    r = subprocess.run(["./rk2", "t.js"], cwd=script_host, capture_output=True, timeout=120)
    got = [json.loads(line[2:]) for line in r.stdout.decode().splitlines() if line.startswith("R ")]
    assert len(got) == len(cases), r.stdout + r.stderr
    for (p, expected), result in zip(cases, got):
        if "ok" in expected:
            assert result == expected, (p, result)
        elif expected["error"] == AUTH_FAILURE:
            # the module's "Status error - <library error> <system error> <text>"
            assert result.get("error", "").startswith("Status error - ") and AUTH_FAILURE in result["error"], \
                (p, result)
        else:
            assert expected["error"] in result.get("error", ""), (p, result)


SPELLINGS = [  # (user, parameter, spellings users type, the name the object shows)
    (USERS[1], "authMethod", ["md5", "HMAC-MD5", "hmacmd5"], "MD5"),
    (USERS[0], "authMethod", ["sha", "SHA1", "Sha-1", "hmac-sha"], "SHA1"),
    (USERS[2], "privMethod", ["aes", "AES128", "aes-128", "AES-CFB"], "AES"),
    (USERS[3], "privMethod", ["des", "DES-CBC", "cbc-des"], "DES"),
]


def test_module_method_spellings(script_host, snmpd):
    cases = [(dict(params(user), **{key: spelling}), key, name)
             for user, key, spellings, name in SPELLINGS for spelling in spellings]
    body = r"""
include("scripts/libs/core/snmp.js");
var cases = %s;
for (var i = 0; i < cases.length; i++) {
  var s = new Snmp(), p = cases[i][0], r;
  p.ipAddress = "%s";
  p.timeout = 5000;
  p.retries = 1;
  try { s.open(p); r = [s[cases[i][1]], s.getOID("%s").value]; } catch (e) { r = String(e.message); }
  s.close();
  System.print("R " + JSON.stringify(r));
}
""" % (json.dumps(cases), snmpd.address, MODEL_OID)
    (script_host / "t.js").write_text(body)
    r = subprocess.run(["./rk2", "t.js"], cwd=script_host, capture_output=True, timeout=120)
    got = [json.loads(line[2:]) for line in r.stdout.decode().splitlines() if line.startswith("R ")]
    assert got == [[name, "SNMPD 3000"] for _, _, name in cases], [(c[0][c[1]], g) for c, g in zip(cases, got)]


def auth_failures(inst):
    try:
        return inst.rows("SELECT module, level, event FROM logs WHERE instr(event, '/Log/Snmp/AuthenticationFailure') > 0")
    except Exception:  # the database is not there yet
        return []


def driver_installation(installation, snmpd, timeout):
    """Fast acquisition, no discovery, snmpd's port and `timeout` ms for SNMP, the probe on."""
    installation.config({
        "acquisition": {"pollingRate": 1000, "initDispatch": 10, "comLostGracePeriod": 2, "resetInterval": 1,
                        "watchdogInterval": 500, "flushInterval": 500},
        "scan": {"firstScan": False, "autoScan": False},
        "snmp": {"requestPort": snmpd.port, "timeout": timeout}})
    installation.probe(interval=100)


def node_view(installation):
    """The probe's view of the node 127.0.0.1, or None."""
    snap = installation.snapshot()
    return snap["nodes"].get("127.0.0.1") if snap else None


@pytest.mark.parametrize("user", [USERS[0], USERS[2], USERS[3]], ids=lambda u: u[0])
def test_driver_wrong_password_logged_once_then_right_one_works(installation, snmpd, user):
    n, auth, akey, priv, pkey, level = user
    node = {"System.Protocol.Enabled": "SNMPv3", "System.Network.SNMP.UserName": n,
            "System.Network.SNMP.SecurityLevel": level, "System.Network.SNMP.AuthenticationMethod": auth,
            "System.Network.SNMP.AuthenticationPassword": "wrong-secret"}
    if priv:
        node.update({"System.Network.SNMP.PrivacyMethod": priv, "System.Network.SNMP.PrivacyPassword": pkey})
    driver_installation(installation, snmpd, timeout=500)
    installation.seed([("127.0.0.1", "rfc1628", node)])

    def view():
        return node_view(installation)

    installation.start()
    wait_for(lambda: view() and view()["lastError"], "a failed session", timeout=30)
    assert AUTH_FAILURE in view()["lastError"], view()["lastError"]
    wait_for(lambda: len(auth_failures(installation)) == 1, "the system-log entry", timeout=30)
    time.sleep(3)  # several more failed sessions (one every few seconds): still one entry
    rows = auth_failures(installation)
    assert len(rows) == 1, rows
    module, lvl, event = rows[0]
    assert module == "Snmp" and lvl == 2
    assert AUTH_FAILURE in event and "'%s'" % n in event and "wrong-secret" not in event, event
    out = installation.stop()
    assert not [line for line in out.splitlines() if line.startswith("Authentication failed")], \
        "no raw line of the SNMP library"

    installation.seed([("127.0.0.1", "rfc1628", dict(node, **{"System.Network.SNMP.AuthenticationPassword": akey}))])
    installation.start()
    wait_for(lambda: view() and view()["status"].get("System.Description") == "SNMPD 3000", "identity", timeout=30)
    wait_for(lambda: view()["status"].get("UPS.PowerSummary.PresentStatus.ACPresent") == 1, "a summary", timeout=30)
    assert view()["status"]["System.Protocol.Used"] == "SNMPv3"
    installation.stop()


# Appended to the installed probe: applies probe/order.json ({node, status}) to the running
# agent as a user's change of a node's settings would (the status objects, then a reset of the
# node's communication), and removes it.
ORDERS = r"""
var ProbeOrders = {
  file: "probe/order.json",
  loop: function () {
    for (;;) {
      if (File.exist(ProbeOrders.file)) {
        var order = JSON.parse(String(File.get(ProbeOrders.file)));
        File.remove(ProbeOrders.file);
        NodeManager.forEachNode(function (node) {
          if (node.nodeID != order.node) return;
          for (var k in order.status) NodeManager.set(node, k, order.status[k]);
          NodeManager.resetCommunication(node);
        });
      }
      System.sleep(50);
    }
  }
};
if (System.createThread("ProbeOrders.loop();") < 0) error("ProbeOrders", "Unable to start");
"""


def test_driver_pass_phrase_changed_while_running(installation, snmpd):
    n, auth, akey = USERS[0][:3]
    node = {"System.Protocol.Enabled": "SNMPv3", "System.Network.SNMP.UserName": n,
            "System.Network.SNMP.SecurityLevel": 1, "System.Network.SNMP.AuthenticationMethod": auth,
            "System.Network.SNMP.AuthenticationPassword": akey}
    driver_installation(installation, snmpd, timeout=2000)
    with open(installation.path(PROBE_PATH), "a") as f:
        f.write(ORDERS)
    installation.seed([("127.0.0.1", "rfc1628", node)])

    def view():
        return node_view(installation)

    def order(password):
        installation.write("probe/order.tmp", json.dumps(
            {"node": "127.0.0.1", "status": {"System.Network.SNMP.AuthenticationPassword": password}}))
        os.rename(installation.path("probe/order.tmp"), installation.path("probe/order.json"))
        wait_for(lambda: not os.path.exists(installation.path("probe/order.json")), "the order taken", timeout=30)

    def summaries():
        return (view()["state"] or {}).get("summaries") or 0

    comerr, lost = "System.PresentStatus.CommunicationError", "System.CommunicationLost"
    installation.start()
    wait_for(lambda: view() and view()["status"].get("System.Description") == "SNMPD 3000", "identity", timeout=30)
    wait_for(lambda: summaries() >= 1, "a summary", timeout=30)
    assert auth_failures(installation) == []

    order("wrong-secret")
    wait_for(lambda: len(auth_failures(installation)) == 1, "the system-log entry", timeout=30)
    # the order resets the node's communication: its next session is the product one (BASE)
    wait_for(lambda: view()["status"].get(lost) == 1, "communication lost", timeout=30)
    assert AUTH_FAILURE in view()["lastError"], view()["lastError"]

    order(akey)
    wait_for(lambda: view()["status"].get(lost) == 0, "recovery", timeout=30)
    assert view()["status"].get(comerr) in (0, None)
    done = summaries()
    wait_for(lambda: summaries() > done, "a summary with the right pass phrase again", timeout=30)
    assert len(auth_failures(installation)) == 1
    installation.stop()


SYS_LOCATION = ".1.3.6.1.2.1.1.6.0"
SYS_UPTIME = ".1.3.6.1.2.1.1.3.0"


def test_module_set_true_only_when_the_agent_takes_the_value(script_host):
    d = Snmpd(extra=["rwcommunity private 127.0.0.1", "rocommunity public 127.0.0.1"])
    try:
        cases = [  # (community, OID, type, value, result of setOID)
            ("private", SYS_LOCATION, "s", "Room 7", True),
            ("public", SYS_LOCATION, "s", "Room 8", False),      # a read-only community
            ("private", SYS_UPTIME, "t", "5", False),            # not writable
            ("private", SYS_LOCATION, "i", "not a number", False),  # a value that does not parse
            ("private", "1.3.6.not.an.oid", "s", "x", False),
        ]
        body = r"""
include("scripts/libs/core/snmp.js");
var cases = %s;
for (var i = 0; i < cases.length; i++) {
  var s = new Snmp(), c = cases[i], r;
  try {
    s.open({ipAddress: "%s", name: c[0], version: 1, timeout: 1000, retries: 0});
    r = s.setOID(c[1], c[2], c[3]);
  } catch (e) { r = "threw " + e.message; }
  s.close();
  System.print("R " + JSON.stringify(r));
}
var s = new Snmp();
s.open({ipAddress: "%s", name: "public", version: 1, timeout: 1000, retries: 0});
System.print("R " + JSON.stringify(s.getOIDValue("%s")));
""" % (json.dumps(cases), d.address, d.address, SYS_LOCATION)
        (script_host / "t.js").write_text(body)
        r = subprocess.run(["./rk2", "t.js"], cwd=script_host, capture_output=True, timeout=120)
        got = [json.loads(line[2:]) for line in r.stdout.decode().splitlines() if line.startswith("R ")]
        assert got[:-1] == [c[4] for c in cases], (got, r.stdout + r.stderr)
        assert got[-1] == "Room 7", "the accepted value reads back"
    finally:
        d.stop()
