"""test_snmp_usm.py: SNMPv3 sessions of one process each sign, check and decrypt with the keys of
their own pass phrases, against Net-SNMP's own agent (the private snmpd of test_snmp_snmpd.py):
sequences of sessions of the same user and engine whose pass phrases, protocols or objects
change (right after wrong, wrong after right, another privacy pass phrase, two open objects used
in turn), and sessions of the same user on several script threads while another thread keeps
changing the pass phrase and clearing the user list: every request with the right pass phrases
is answered, every other one refused, and nothing crashes."""
import json

import pytest

from harness import run
from test_snmp_snmpd import AUTH_FAILURE, MODEL_OID, USERS, Snmpd, params

SHAAUTH, MD5AUTH, SHAAES, MD5DES = USERS
WRONG = "wrong-secret"
RIGHT = {"ok": "SNMPD 3000"}
REFUSED = {"error": AUTH_FAILURE}
UNDECRYPTED = {"error": "Timeout - "}  # the agent drops what it cannot decrypt


@pytest.fixture
def snmpd():
    d = Snmpd()
    yield d
    d.stop()


def step(user, obj=None, **change):
    """One request: the user's right parameters with `change`, on a fresh object (obj None, closed
    after) or on the named object kept open across steps."""
    p = dict(params(user), timeout=5000, retries=1)
    p.update(change)
    if p.get("privPasswd") == WRONG:
        p.update(timeout=1000, retries=0)  # only a time-out tells
    return {"obj": obj, "params": p}


SEQUENCES = [  # (what, [(step, expected)]): all in one process, in this order
    ("a wrong pass phrase after a right one", [
        (step(SHAAUTH), RIGHT), (step(SHAAUTH, authPasswd=WRONG), REFUSED)]),
    ("the right pass phrase after a wrong one", [
        (step(MD5AUTH, authPasswd=WRONG), REFUSED), (step(MD5AUTH), RIGHT), (step(MD5AUTH), RIGHT)]),
    ("another privacy pass phrase", [
        (step(SHAAES), RIGHT), (step(SHAAES, privPasswd=WRONG), UNDECRYPTED), (step(SHAAES), RIGHT)]),
    ("another authentication protocol", [
        (step(SHAAUTH), RIGHT), (step(SHAAUTH, authMethod="MD5"), REFUSED), (step(SHAAUTH), RIGHT)]),
    ("two open objects of one user used in turn", [
        (step(MD5DES, obj="right"), RIGHT), (step(MD5DES, obj="wrong", authPasswd=WRONG), REFUSED),
        (step(MD5DES, obj="right"), RIGHT), (step(MD5DES, obj="wrong", authPasswd=WRONG), REFUSED),
        (step(MD5DES, obj="right"), RIGHT)]),
]


def run_script(host, body, timeout=240):
    (host / "t.js").write_text('include("scripts/libs/core/snmp.js");\n' + body)
    r = run(["./rk2", "t.js"], cwd=host, timeout=timeout)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out + r.stderr.decode("latin-1")
    return [json.loads(line[2:]) for line in out.splitlines() if line.startswith("R ")]


def matches(result, expected):
    if "ok" in expected:
        return result == expected
    return expected["error"] in result.get("error", "")


def test_each_session_uses_the_keys_of_its_own_pass_phrases(script_host, snmpd):
    steps = [s for _, seq in SEQUENCES for s, _ in seq]
    results = run_script(script_host, r"""
var steps = %s, objects = {};
for (var i = 0; i < steps.length; i++) {
  var p = steps[i].params, s = steps[i].obj ? objects[steps[i].obj] : null, r;
  p.ipAddress = "%s";
  if (!s) {
    s = new Snmp();
    s.open(p);
    if (steps[i].obj) objects[steps[i].obj] = s;
  }
  try { r = {ok: s.getOID("%s").value}; } catch (e) { r = {error: String(e.message)}; }
  if (!steps[i].obj) s.close();
  System.print("R " + JSON.stringify(r));
}
""" % (json.dumps(steps), snmpd.address, MODEL_OID))
    assert len(results) == len(steps)
    i = 0
    for what, seq in SEQUENCES:
        for (s, expected) in seq:
            assert matches(results[i], expected), (what, s["params"], results[i])
            i += 1


def test_threads_of_one_user_while_another_changes_its_pass_phrase(script_host, snmpd):
    """Two threads read with the right pass phrases on objects of their own while a third opens
    sessions of the same user with the wrong and the right one in turn and clears the user list
    now and then: each right request is answered, each wrong one refused."""
    right = dict(params(SHAAES), ipAddress=snmpd.address, timeout=10000, retries=1)
    results = run_script(script_host, r"""
global.right = %s;
global.model = "%s";
global.tally = {answered: 0, refused: 0, bad: []};
global.done = 0;
global.withPass = function (pass) {
  var p = {};
  for (var k in right) p[k] = right[k];
  p.authPasswd = pass;
  return p;
};
var reader = "(function () { var s = new Snmp(); s.open(right);" +
  "for (var i = 0; i < 60; i++) { try { var v = s.getOIDs([model, model]);" +
  " if (v[0].value == 'SNMPD 3000' && v[1].value == 'SNMPD 3000') tally.answered++; else tally.bad.push(JSON.stringify(v)); }" +
  " catch (e) { tally.bad.push('right: ' + e.message); } }" +
  "s.close(); done++; })();";
var changer = "(function () { for (var i = 0; i < 60; i++) { var wrong = i %% 2 == 1, s = new Snmp();" +
  " s.open(withPass(wrong ? 'wrong-secret' : right.authPasswd));" +
  " try { var v = s.getOID(model).value; if (wrong) tally.bad.push('wrong answered'); else if (v == 'SNMPD 3000') tally.answered++; else tally.bad.push(v); }" +
  " catch (e) { if (wrong && e.message.indexOf('%s') >= 0) tally.refused++; else tally.bad.push((wrong ? 'wrong: ' : 'right: ') + e.message); }" +
  " s.close(); if (i %% 10 == 9) Snmp.clearUSMUserList(); } done++; })();";
System.createThread(reader);
System.createThread(reader);
System.createThread(changer);
for (var i = 0; i < 4000 && done < 3; i++) System.sleep(50);
System.print("R " + JSON.stringify({done: done, tally: tally}));
""" % (json.dumps(right), MODEL_OID, AUTH_FAILURE))
    assert results == [{"done": 3, "tally": {"answered": 2 * 60 + 30, "refused": 30, "bad": []}}]
