"""test_module_snmp.py: the SNMP module (bin/msnmp, class Snmp, with getOIDValue of
scripts/libs/core/snmp.js) in the script-test executable against snmpsim on 127.0.0.1 serving UPS
MIB recordings (tests/sim/ups_mib.py): SNMPv1, v2c and v3 at each security level with MD5/SHA1 and
DES/AES, the value text of every type, walks (bounds, end of the MIB view), usage and parameter
errors, a silent agent, and a misbehaving agent (tests/sim/bad_snmp_agent.py) whose walk never
advances, whose strings are huge and whose replies carry another request id. The library's own
log lines come with the error of the failed request, never raw on the output; Snmp.resolve gives
a name's IPv4 address (a name that cannot be resolved is tried in a network namespace of the
test's own, so no query leaves the machine)."""
import json
import time

import pytest

from harness import run
from sim.ups_mib import (COUNTER, COUNTER64, GAUGE, INT, IP, OID, SCENARIOS, STR, TICKS, SnmpSim,
                         free_udp_port)
from sim.bad_snmp_agent import BadAgent

UPS = ".1.3.6.1.2.1.33.1"
USERS = [  # name, auth, auth key, priv, priv key (as snmpsim spells the protocols)
    ("noauth", None, None, None, None),
    ("md5user", "MD5", "md5-secret", None, None),
    ("shauser", "SHA", "sha-secret", None, None),
    ("md5des", "MD5", "md5-secret", "DES", "des-secret"),
    ("md5aes", "MD5", "md5-secret", "AES", "aes-secret"),
    ("shades", "SHA", "sha-secret", "DES", "des-secret"),
    ("shaaes", "SHA", "sha-secret", "AES", "aes-secret"),
]
TYPES = {  # a recording with every value type
    "1.3.6.1.2.1.33.1.1.2.0": (STR, "SIM 1500 RT"),
    "1.3.6.1.4.1.99999.1.1.0": (INT, -5),
    "1.3.6.1.4.1.99999.1.2.0": (COUNTER, 4294967295),
    "1.3.6.1.4.1.99999.1.3.0": (GAUGE, 3000000000),
    "1.3.6.1.4.1.99999.1.4.0": (TICKS, 12345),
    "1.3.6.1.4.1.99999.1.5.0": (COUNTER64, 18446744073709551615),
    "1.3.6.1.4.1.99999.1.6.0": (IP, "192.0.2.7"),
    "1.3.6.1.4.1.99999.1.7.0": (OID, "1.3.6.1.2.1.33.1.6.3.8"),
    "1.3.6.1.4.1.99999.1.8.0": (STR, b"ab\x00cd"),
    "1.3.6.1.4.1.99999.1.9.0": (STR, "x" * 600),
    "1.3.6.1.4.1.99999.1.10.0": (STR, b"\xe9\xff"),
}

PRELUDE = r"""
include("scripts/libs/core/snmp.js");
function out(v) { System.print("R " + JSON.stringify(v)); }
function err(f) { try { return {ok: f()}; } catch (e) { return {error: String(e.message)}; } }
"""


@pytest.fixture(scope="module")
def agent(tmp_path_factory):
    recordings = {k: f() for k, f in SCENARIOS.items()}
    recordings["types"] = TYPES
    with SnmpSim(tmp_path_factory.mktemp("snmpsim"), recordings, users=USERS) as sim:
        yield sim


def run_script(host, body, timeout=120):
    (host / "t.js").write_text(PRELUDE + body, encoding="latin-1")
    r = run(["./rk2", "t.js"], cwd=host, timeout=timeout)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out + r.stderr.decode("latin-1")
    return [json.loads(line[2:]) for line in out.splitlines() if line.startswith("R ")]


def test_value_texts_of_every_type(script_host, agent):
    results = run_script(script_host, """
var s = new Snmp();
out(s.open({ipAddress: "%s", name: "types", version: 2}));  // v2c: Counter64 is not SNMPv1
var oids = %s;
for (var i = 0; i < oids.length; i++) out(err(function () { return s.getOID(oids[i]); }));
""" % (agent.address, json.dumps(sorted(TYPES, key=lambda o: [int(p) for p in o.split(".")]))))
    assert results[0] is True
    assert [r for r in results[1:] if "ok" not in r] == []
    got = {r["ok"]["oid"]: r["ok"]["value"] for r in results[1:]}
    assert got == {
        UPS + ".1.2.0": "SIM 1500 RT",
        ".1.3.6.1.4.1.99999.1.1.0": "-5",
        ".1.3.6.1.4.1.99999.1.2.0": "4294967295",  # Counter32 unsigned
        ".1.3.6.1.4.1.99999.1.3.0": "3000000000",  # Gauge32 unsigned
        ".1.3.6.1.4.1.99999.1.4.0": "123",  # TimeTicks in whole seconds
        ".1.3.6.1.4.1.99999.1.5.0": "18446744073709551615",
        ".1.3.6.1.4.1.99999.1.6.0": "192.0.2.7",
        ".1.3.6.1.4.1.99999.1.7.0": ".1.3.6.1.2.1.33.1.6.3.8",  # numeric, whatever MIBs exist
        ".1.3.6.1.4.1.99999.1.8.0": "ab",  # ends at the first zero byte
        ".1.3.6.1.4.1.99999.1.9.0": "x" * 499,
        ".1.3.6.1.4.1.99999.1.10.0": "\xe9\xff",  # bytes, one per character
    }


@pytest.mark.parametrize("params", [
    {"name": "online"},
    {"name": "online", "version": 2},
    {"name": "noauth", "secLevel": 0, "version": 3},
    {"name": "md5user", "secLevel": 1, "authPasswd": "md5-secret"},
    {"name": "shauser", "secLevel": 1, "authMethod": "SHA1", "authPasswd": "sha-secret"},
    {"name": "shauser", "secLevel": 1, "authMethod": "sha-1", "authPasswd": "sha-secret"},
    {"name": "md5des", "secLevel": 2, "authPasswd": "md5-secret", "privPasswd": "des-secret"},
    {"name": "md5aes", "secLevel": 2, "authPasswd": "md5-secret", "privMethod": "AES", "privPasswd": "aes-secret"},
    {"name": "shades", "secLevel": 2, "authMethod": "SHA", "authPasswd": "sha-secret", "privMethod": "des",
     "privPasswd": "des-secret"},
    {"name": "shaaes", "secLevel": 2, "authMethod": "SHA1", "authPasswd": "sha-secret", "privMethod": "AES-128",
     "privPasswd": "aes-secret"},
])
def test_versions_and_security_levels(script_host, agent, params):
    """Each reads the on-line recording: identity, a table walk ending at its subtree, a missing
    object as undefined through getOIDValue, and the properties open stored."""
    p = dict(params, ipAddress=agent.address, timeout=3000)
    results = run_script(script_host, """
Snmp.clearUSMUserList();
var s = new Snmp();
out(s.open(%s));
out(s.getOIDValue("%s.1.2.0"));
out(s.walk("%s.4.4.1.2"));
out(s.getOIDValue("%s.9.9.0") === undefined);
out({version: s.version, secLevel: s.secLevel, authMethod: s.authMethod, privMethod: s.privMethod, name: s.name});
out(s.close());
""" % (json.dumps(p), UPS, UPS, UPS))
    assert results[0] is True
    assert results[1] == "SIM 1500 RT"
    assert results[2] == [{"oid": UPS + ".4.4.1.2.1", "value": "230"}]
    assert results[3] is True
    props = results[4]
    assert props["version"] == params.get("version", 3 if "secLevel" in params else 1)
    assert props["secLevel"] == params.get("secLevel", 0)
    level = params.get("secLevel", 0)
    assert props.get("authMethod") == ({"MD5": "MD5"}.get(params.get("authMethod", "MD5").upper(), "SHA1")
                                       if level >= 1 else None)
    assert props.get("privMethod") == (("AES" if "AES" in params.get("privMethod", "DES").upper() else "DES")
                                       if level == 2 else None)
    assert results[5] is True


def test_walks(script_host, agent):
    results = run_script(script_host, """
var s = new Snmp();
s.open({ipAddress: "%(a)s", name: "threephase"});
out(s.walk("%(u)s.3.3.1.3").map(function (r) { return r.oid + "=" + r.value; }));
out(s.walk("%(u)s.3.3.1.3", 1).length);
out(s.walk("%(u)s.3.3.1.3", 0).length);
out(s.walk("%(u)s.7").length);
out(s.walk("%(u)s.5").length);
out(s.getNextOID("%(u)s.4.4.1.5.3"));
out(err(function () { return s.getNextOID("1.3.6.1.4.1.99999"); }));
var v2 = new Snmp();
v2.open({ipAddress: "%(a)s", name: "threephase", version: 2});
out(v2.walk("%(u)s.6").length);
out(v2.walk("1.3.6.1.2.1.33.1.6.1"));
out(err(function () { return v2.getOID("%(u)s.9.9.0"); }));
out(err(function () { return s.walk("1.3.x"); }));
""" % {"a": agent.address, "u": UPS})
    assert results[0] == [UPS + ".3.3.1.3.1=229", UPS + ".3.3.1.3.2=230", UPS + ".3.3.1.3.3=231"]
    assert results[1:5] == [1, 0, 0, 14]
    assert results[5] == {"oid": UPS + ".5.1.0", "value": "500"}
    assert results[6] == {"error": "No more OID"}
    # v2c: the last subtree of the recording ends in endOfMibView, an ordinary end
    assert results[7] == 1 and results[8] == [{"oid": UPS + ".6.1.0", "value": "0"}]
    assert results[9] == {"error": "getAnswer error"}
    assert results[10] == {"error": "Error bad input oid 1.3.x"}


def test_usage_and_parameter_errors(script_host, agent):
    results = run_script(script_host, """
var s = new Snmp();
var cases = [
  function () { return s.open(); },
  function () { return s.getOID(); },
  function () { return s.getNextOID(); },
  function () { return s.walk(); },
  function () { return s.setOID("1.3", "i"); },
  function () { return s.getOID("1.3.6.1.2.1.1.3.0"); },
  function () { return s.close(); },
  function () { return s.open({name: "x"}); },
  function () { return s.open({ipAddress: "%(a)s"}); },
  function () { return s.open({ipAddress: "%(a)s", name: "u", secLevel: 1}); },
  function () { return s.open({ipAddress: "%(a)s", name: "u", secLevel: 2, authPasswd: "long-enough"}); },
  function () { return s.open({ipAddress: "%(a)s", name: "u", secLevel: 1, authPasswd: "short"}); },
  function () { return s.open({ipAddress: "%(a)s", name: "u", secLevel: 1, authPasswd: "long-enough", authMethod: "SHA256"}); },
  function () { return s.open({ipAddress: "%(a)s", name: "u", secLevel: 2, authPasswd: "long-enough", privPasswd: "long-enough", privMethod: "3DES"}); },
  function () { var o = new Snmp(); o.open({ipAddress: "%(a)s", name: "online"}); return o.setOID("1.3.6.1.2.1.1.5.0", "s", "x"); },
  function () { var o = new Snmp(); o.open({ipAddress: "%(a)s", name: "online"}); return o.setOID("1.3.6.1.2.1.1.5.0", "i", "notanumber"); },
];
for (var i = 0; i < cases.length; i++) out(err(cases[i]));
""" % {"a": agent.address})
    assert results == [
        {"error": "Native function format error: Snmp.open(<params>)"},
        {"error": "Native function format error: Snmp.getOID(<requestOid>)"},
        {"error": "Native function format error: Snmp.getNextOID(<requestOid>)"},
        {"error": "Native function format error: Snmp.walk(<requestOid>, [maxRequest]>)"},
        {"error": "Native function format error: Snmp.setOID(<requestOid>, <type>, <value>)"},
        {"error": "SNMP Layer not initialized"},
        {"ok": False},
        {"error": "Snmp.open: 'ipAddress' parameter is mandatory."},
        {"error": "Snmp.open: 'name' parameter is mandatory."},
        {"error": "Snmp.open: authentication key must be provided"},
        {"error": "Snmp.open: encryption key must be provided"},
        {"error": "Snmp.open: failed to set authentication key"},
        {"error": "Snmp.open: unknown authentication method 'SHA256' (MD5 or SHA1)"},
        {"error": "Snmp.open: unknown privacy method '3DES' (DES or AES)"},
        {"ok": False},  # snmpsim refuses writes
        {"ok": False},  # a value that does not parse
    ]


def test_wrong_credentials_and_silent_agent_fail_in_bounded_time(script_host, agent):
    silent = "127.0.0.1:%d" % free_udp_port()
    started = time.time()
    results = run_script(script_host, """
function tryGet(p) {
  var s = new Snmp();
  return err(function () { s.open(p); return s.getOID("%(u)s.1.2.0").value; });
}
out(tryGet({ipAddress: "%(a)s", name: "md5user", secLevel: 1, authPasswd: "wrong-secret", timeout: 1000, retries: 0}));
out(tryGet({ipAddress: "%(a)s", name: "nobody", secLevel: 1, authPasswd: "md5-secret", timeout: 1000, retries: 0}));
out(tryGet({ipAddress: "%(s)s", name: "public", timeout: 300, retries: 1}));
out(tryGet({ipAddress: "%(a)s", name: "nosuchcommunity", timeout: 300, retries: 0}));
""" % {"a": agent.address, "s": silent, "u": UPS})
    assert time.time() - started < 30
    # snmpsim answers a wrong digest with a report Net-SNMP cannot parse ("Bad parse of ASN.1
    # type", as snmpget shows too); a real agent gives "Authentication failure". Either is an error.
    assert "error" in results[0] and "error" in results[1], results
    assert results[2]["error"].startswith("Timeout - "), results
    assert results[3]["error"].startswith("Timeout - "), results


def run_raw(host, body, prefix=(), timeout=120):
    """Runs the script; (results, every other line of standard output and error)."""
    (host / "t.js").write_text(PRELUDE + body, encoding="latin-1")
    r = run(list(prefix) + ["./rk2", "t.js"], cwd=host, timeout=timeout)
    lines = (r.stdout.decode("latin-1") + r.stderr.decode("latin-1")).splitlines()
    assert r.returncode == 0, "\n".join(lines)
    return [json.loads(line[2:]) for line in lines if line.startswith("R ")], \
        [line for line in lines if not line.startswith("R ") and line != "0 passed, 0 failed"]


def test_library_messages_come_with_the_failed_request_never_raw(script_host, agent):
    # snmpsim answers a wrong digest with a message Net-SNMP rejects; the library says why only
    # in its log ("Authentication failed for <user>"), which used to go raw to standard error.
    results, raw = run_raw(script_host, """
function tryGet(p) {
  var s = new Snmp();
  return err(function () { s.open(p); return s.getOID("%(u)s.1.2.0").value; });
}
function tryMany(p) {
  var s = new Snmp();
  return err(function () { s.open(p); return s.getOIDs(["%(u)s.1.2.0", "%(u)s.2.4.0"]).length; });
}
var wrong = {ipAddress: "%(a)s", name: "md5user", secLevel: 1, authPasswd: "wrong-secret", timeout: 1000, retries: 0};
out(tryGet(wrong));
out(tryMany(wrong));
out(tryGet({ipAddress: "%(a)s", name: "md5user", secLevel: 1, authPasswd: "md5-secret", timeout: 1000, retries: 0}));
out(tryGet(wrong));
""" % {"a": agent.address, "u": UPS})
    assert raw == [], raw
    cause = "(Net-SNMP: Authentication failed for md5user)"
    assert results[0]["error"].endswith(cause), results[0]
    assert results[1]["error"].endswith(cause), results[1]
    assert results[2] == {"ok": "SIM 1500 RT"}, "a request that succeeds carries nothing"
    assert results[3]["error"].endswith(cause) and results[3]["error"].count("Net-SNMP") == 1, \
        "each failure carries its own request's messages"


def test_resolve_gives_the_ipv4_address_of_a_name_and_open_fails_on_one_that_does_not(script_host, netns):
    results, raw = run_raw(script_host, """
var hosts = ["localhost", "127.0.0.1", "192.0.2.7", "no-such-host.invalid", ""];
for (var i = 0; i < hosts.length; i++) out(err(function () { return Snmp.resolve(hosts[i]); }));
out(err(function () { return Snmp.resolve(); }));
out(err(function () { return new Snmp().open({ipAddress: "host.invalid.:161", name: "public"}); }));
""", prefix=["ip", "netns", "exec", netns])
    assert raw == [], raw
    assert results[0] == {"ok": "127.0.0.1"}
    assert results[1] == {"ok": "127.0.0.1"}
    assert results[2] == {"ok": "192.0.2.7"}, "a dotted address gives itself"
    assert results[3]["error"].startswith("Snmp.resolve: cannot resolve 'no-such-host.invalid': "), results[3]
    assert results[4] == {"error": "Snmp.resolve: no host name"}
    assert "Snmp.resolve(<hostName>)" in results[5]["error"]
    # A session on a name that does not resolve (here, as every lookup of a name that is not in
    # /etc/hosts, inside the test's namespace: no query leaves the machine).
    assert results[6]["error"].startswith("Snmp.open: Open failed on host.invalid.:161"), results[6]


def test_script_threads_run_while_a_request_waits(script_host):
    """A request to a silent agent suspends the engine request: another script thread keeps
    counting meanwhile."""
    silent = "127.0.0.1:%d" % free_udp_port()
    results = run_script(script_host, """
global.count = 0; global.done = false;
System.createThread("while (!done) { count++; System.sleep(10); }");
System.sleep(200);
var s = new Snmp();
s.open({ipAddress: "%s", name: "public", timeout: 1000, retries: 0});
var before = count;
err(function () { return s.getOID("1.3.6.1.2.1.1.3.0"); });
done = true;
out(count - before > 20);
""" % silent)
    assert results == [True]


@pytest.fixture
def bad_agent():
    with BadAgent() as a:
        yield a


@pytest.mark.parametrize("mode,call,expected", [
    ("same_oid", "walk", "the agent returned .1.3.6.1.2.1.33.1.2.1.0, not after .1.3.6.1.2.1.33.1.2.1.0"),
    ("smaller_oid", "walk", "not after"),
    ("huge_string", "get", {"len": 499}),
    ("long_oid", "get", {"len": 128 * 2}),
    ("other_request_id", "get", "Timeout - "),
    ("other_address", "get", "Timeout - "),
    ("wrong_type", "walk", "getAnswer error when reading"),
])
def test_untrusted_answers(script_host, bad_agent, mode, call, expected):
    bad_agent.mode = mode
    started = time.time()
    results = run_script(script_host, """
var s = new Snmp();
s.open({ipAddress: "%s", name: "public", timeout: 500, retries: 0});
var r = err(function () { return "%s" == "walk" ? s.walk("1.3.6.1.2.1.33.1.2") : s.getOID("1.3.6.1.2.1.33.1.2.1.0"); });
if (r.ok && !r.ok.length) r = {len: r.ok.value.length, oidlen: r.ok.oid.split(".").length};
out(r);
""" % (bad_agent.address, call))
    assert time.time() - started < 20
    r = results[0]
    if isinstance(expected, dict):
        if mode == "long_oid":
            assert r.get("oidlen") == 129, r
        else:
            assert r.get("len") == expected["len"], r
    else:
        assert expected in r.get("error", ""), r


@pytest.mark.parametrize("params", [
    {"name": "threephase"},
    {"name": "threephase", "version": 2},
    {"name": "shaaes", "secLevel": 2, "authMethod": "SHA1", "authPasswd": "sha-secret", "privMethod": "AES",
     "privPasswd": "aes-secret"},
])
def test_get_many(script_host, agent, params):
    """getOIDs: values in the order asked, null for what the agent lacks (v1: dropped from the
    request and the rest asked again), more OIDs than one request carries, usage errors."""
    p = dict(params, ipAddress=agent.address, timeout=3000)
    # v3 reads the empty context: the on-line recording (single phase)
    lines = 3 if "secLevel" not in params else 1
    oids = ["%s.3.3.1.%d.%d" % (UPS, col, line) for col in (2, 3, 4, 5) for line in (1, 2, 3)] * 4  # 48
    results = run_script(script_host, """
var s = new Snmp();
s.open(%s);
out(s.getOIDs(["%s.1.2.0", "%s.9.9.0", "%s.4.1.0", "1.3.6.1.4.1.99999.7.0"]));
var many = s.getOIDs(%s);
out(many.map(function (r) { return r ? r.value : null; }));
out(s.getOIDs([]));
out(err(function () { return s.getOIDs(); }));
out(err(function () { return s.getOIDs(["1.3.x"]); }));
""" % (json.dumps(p), UPS, UPS, UPS, json.dumps(oids)))
    model = "SIM 40K 3:3" if lines == 3 else "SIM 1500 RT"
    assert results[0] == [{"oid": UPS + ".1.2.0", "value": model}, None, {"oid": UPS + ".4.1.0", "value": "3"}, None]
    assert len(results[1]) == 48
    if lines == 3:
        assert results[1][:12] == ["500", "501", "502", "229", "230", "231", "201", "202", "203", "4501", "4502", "4503"]
    else:
        assert results[1][:12] == ["500", None, None, "230", None, None, "43", None, None, "900", None, None]
    assert results[1][12:24] == results[1][:12]
    assert results[2] == []
    assert results[3] == {"error": "Native function format error: Snmp.getOIDs(<requestOids>)"}
    assert results[4] == {"error": "read_objid failed (1.3.x)"}


def test_get_many_of_a_silent_agent_times_out(script_host):
    silent = "127.0.0.1:%d" % free_udp_port()
    results = run_script(script_host, """
var s = new Snmp();
s.open({ipAddress: "%s", name: "public", timeout: 300, retries: 0});
out(err(function () { return s.getOIDs(["1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.5.0"]); }));
""" % silent)
    assert results[0]["error"].startswith("Timeout - "), results


def test_open_again_replaces_the_session_and_its_properties(script_host, agent):
    results = run_script(script_host, """
var s = new Snmp();
s.open({ipAddress: "%(a)s", name: "md5user", secLevel: 1, authPasswd: "md5-secret", authMethod: "SHA1", timeout: 3000});
s.open({ipAddress: "%(a)s", name: "onbattery", timeout: 3000});
s.name = "changed";
out([s.name, s.version, s.authMethod === undefined, s.getOIDValue("%(u)s.4.1.0")]);
""" % {"a": agent.address, "u": UPS})
    assert results == [["onbattery", 1, True, "5"]]


@pytest.mark.parametrize("shared,together", [(False, 2), (True, None)])
def test_sessions_of_two_script_threads_wait_at_the_same_time(script_host, bad_agent, shared, together):
    """Sessions of two objects: each thread's request is in the agent at once (the engine
    request is released and sessions share no lock). One object opened and used by two threads
    at once (the second open replaces the session the first call still holds): both answered."""
    bad_agent.mode = "slow"
    make = "shared" if shared else "new Snmp()"
    results = run_script(script_host, """
global.done = 0;
global.shared = new Snmp();
var code = "(function () { var s = %s; s.open({ipAddress: '%s', name: 'public', timeout: 5000, retries: 0});" +
           "try { s.getOID('1.3.6.1.2.1.33.1.2.1.0'); } finally { done++; } })();";
System.createThread(code);
System.createThread(code);
for (var i = 0; i < 200 && done < 2; i++) System.sleep(50);
out(done);
""" % (make, bad_agent.address))
    assert results == [2]
    if together is not None:
        assert bad_agent.most_waiting == together
