// test_driver_rfc1628.js: the UPS MIB driver (scripts/drivers/rfc1628.js) on a scripted Snmp
// class (defined before the driver, so the loader keeps it): the object map's conversions, the
// computed entries and their fallbacks, the alarm table, the SNMP parameters from the node's
// status objects, and sessions that fail part-way. The driver against a real agent is tested
// by tests/integration/test_driver_rfc1628.py.
include("tests/script/lib/nodes.js");

// The scripted agent: FakeAgent.values (OID -> value text), FakeAgent.fail (OID -> error text
// thrown), FakeAgent.reads (OID -> number of GETs), FakeAgent.opened (parameters of each open).
var FakeAgent = {values: {}, fail: {}, reads: {}, opened: []};
function Snmp() {}
Snmp.prototype.open = function (p) {
  FakeAgent.opened.push(p);
  this.ipAddress = p.ipAddress;
  return true;
};
Snmp.prototype.close = function () { return true; };
Snmp.prototype.getOID = function (oid) {
  FakeAgent.reads[oid] = (FakeAgent.reads[oid] || 0) + 1;
  if (FakeAgent.fail[oid]) throw new Error(FakeAgent.fail[oid]);
  if (!Object.prototype.hasOwnProperty.call(FakeAgent.values, oid))
    throw new Error("(noSuchName) There is no such variable name in this MIB.");
  return {oid: oid, value: FakeAgent.values[oid]};
};
Snmp.prototype.walk = function (root, max) {
  var out = [], keys = Object.keys(FakeAgent.values).sort();
  for (var i = 0; i < keys.length && out.length < (max || 1e9); i++)
    if (keys[i].indexOf(root + ".") == 0) out.push({oid: keys[i], value: FakeAgent.values[keys[i]]});
  if (FakeAgent.fail[root]) throw new Error(FakeAgent.fail[root]);
  return out;
};

// The scripted resolver: FakeAgent.hosts (name -> address); a dotted address gives itself, any
// other name fails as the system's resolver does.
FakeAgent.hosts = {};
Snmp.resolve = function (host) {
  if (/^\d+\.\d+\.\d+\.\d+$/.test(host)) return host;
  if (Object.prototype.hasOwnProperty.call(FakeAgent.hosts, host)) return FakeAgent.hosts[host];
  throw new Error("Snmp.resolve: cannot resolve '" + host + "': Name or service not known");
};

// The scripted web servers (defined before the driver too): FakeWeb.answers (host -> the bytes
// it answers, a function(call number) giving each read, or absent: connection refused);
// FakeWeb.connected lists "host:port timeout" of each connection, FakeWeb.sent the requests.
var FakeWeb = {answers: {}, connected: [], sent: []};
function Socket(type) { this.type = type; }
Socket.prototype.setTimeout = function (s) { this.timeout = s; return true; };
Socket.prototype.connect = function (host, port) {
  FakeWeb.connected.push(host + ":" + port + " " + this.timeout);
  if (!Object.prototype.hasOwnProperty.call(FakeWeb.answers, host)) throw new Error("Socket.connect: connect error on '" + host + "'");
  this.answer = FakeWeb.answers[host];
  this.reads = 0;
  return true;
};
Socket.prototype.send = function (data) { FakeWeb.sent.push(data); return data.length; };
Socket.prototype.recv = function (size) {
  var a = this.answer;
  if (typeof a == "function") return a(this.reads++);
  var out = a.substring(this.reads, this.reads + Math.min(size, 7));  // answers come in pieces
  this.reads += out.length;
  return out;
};
Socket.prototype.close = function () { return true; };

include("scripts/drivers/rfc1628.js");
var D = NM.driverList["rfc1628"];
var U = ".1.3.6.1.2.1.33.1";
var ONLINE = {};
ONLINE[U + ".1.2.0"] = "SIM 1500";
ONLINE[U + ".2.1.0"] = "2";
ONLINE[U + ".2.3.0"] = "42";
ONLINE[U + ".2.4.0"] = "100";
ONLINE[U + ".4.1.0"] = "3";
ONLINE[U + ".4.4.1.2.1"] = "230";
ONLINE[U + ".4.4.1.3.1"] = "37";
ONLINE[U + ".4.4.1.5.1"] = "35";

var V1 = {"System.Protocol.Enabled": "SNMPv1", "System.Network.SNMP.CommunityName": "public"};
var NodeNo = 0;

// A fresh rfc1628 node (after init and a product-information step) served by `values`
// (ONLINE with these changes; a value null removes the OID).
function upsNode(changes, status) {
  resetNodeManager();
  FakeAgent.values = {};
  for (var k in ONLINE) FakeAgent.values[k] = ONLINE[k];
  for (var c in changes || {}) {
    if (changes[c] === null) delete FakeAgent.values[c];
    else FakeAgent.values[c] = changes[c];
  }
  FakeAgent.fail = {};
  FakeAgent.reads = {};
  FakeAgent.opened = [];
  var node = NM.createNode("10.0.0." + (++NodeNo), "rfc1628", status || V1);
  D.init(node);
  node.state.reset = false;
  return node;
}

// Runs the summary; the success it reported.
function summary(node) {
  var reported = [], saved = NM.checkCommunicationState;
  NM.checkCommunicationState = function (n, flags, ok) { reported.push([flags, ok]); };
  try {
    D.getSummary(node);
  } finally {
    NM.checkCommunicationState = saved;
  }
  assertEqual(reported.length, 1, "one report per session");
  return reported[0][1];
}

function st(node, o) { return NM.getNodeStatus(node, o); }
var AC = "UPS.PowerSummary.PresentStatus.ACPresent";

freshDB("rfc1628");

test("the object map is the UPS-MIB table, in order, with computed entries last", function () {
  var names = Object.keys(D.objectMap);
  assertEqual(names.length, 21);
  assertEqual(names[0], "System.Contact");
  assertEqual(names[14], "System.ApparentPower");
  assertEqual(names[20], "UPS.PowerConverter.Input[2].PresentStatus.Used");
  assertEqual(D.objectMap["UPS.PowerSummary.RunTimeToEmpty"].oid, "{0}.2.3.0");
});

test("conversions: a table of cases (missing values never give NaN)", function () {
  var cases = [
    ["UPS.PowerSummary.RunTimeToEmpty", "12", 720],
    ["UPS.PowerSummary.RunTimeToEmpty", undefined, undefined],
    ["UPS.PowerSummary.RunTimeToEmpty", "", undefined],
    ["UPS.PowerSummary.RunTimeToEmpty", "abc", undefined],
    ["UPS.PowerConverter.Input[1].Frequency", "499", 49.9],
    ["UPS.PowerSummary.PresentStatus.Overload", "1", "1"],
    ["System.Location", "Room 2", "Room 2"],
    ["Other.Object", "x", "x"]
  ];
  for (var i = 0; i < cases.length; i++) {
    var r = D.mapObject(null, cases[i][0], cases[i][1]);
    assertEqual(r[0], cases[i][0], "name " + i);
    assertEqual(r[1], cases[i][2], "case " + i + " " + cases[i][0]);
  }
  var map = {A: {op: "list", operande: {1: 1}, defaultValue: 0, objectName: "B"}};
  assertEqual(D.mapObject(null, "A", undefined, map), ["B", 0]);
  assertEqual(D.mapObject(null, "A", "1", map), ["B", 1]);
});

test("values outside the MIB's range are unknown, checked before scaling: a table of cases", function () {
  var RT = "UPS.PowerSummary.RunTimeToEmpty", CAP = "UPS.PowerSummary.RemainingCapacity";
  var LOAD = "UPS.PowerSummary.PercentLoad", IN = "UPS.PowerConverter.Input[1].", OUT = "UPS.PowerConverter.Output.";
  // [object, value the agent sent, value to store (undefined: not stored)]
  var cases = [
    [RT, "-1", undefined],            // a card that does not know: not -60 s
    [RT, "-30", undefined],
    [RT, "4294967295", undefined],    // -1 sent as an unsigned number
    [RT, "0", 0],                     // an empty battery
    [RT, "1", 60],
    [CAP, "-1", undefined],
    [CAP, "101", undefined],
    [CAP, "255", undefined],
    [CAP, "0", "0"],
    [CAP, "100", "100"],
    [CAP, "abc", undefined],
    [LOAD, "-1", undefined],
    [LOAD, "150", "150"],             // overload up to 200 %
    [LOAD, "201", undefined],
    [IN + "Voltage", "-1", undefined],
    [IN + "Voltage", "0", "0"],       // mains gone
    [IN + "Current", "-10", undefined],
    [IN + "Current", "15", 1.5],
    [IN + "Frequency", "-500", undefined],
    [IN + "Frequency", "2147483648", undefined],
    [OUT + "Voltage", "-230", undefined],
    [OUT + "Current", "-1", undefined],
    [OUT + "Frequency", "500", 50],
    ["System.ActivePower", "-1", undefined],
    ["System.ActivePower", "2147483647", "2147483647"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(D.mapObject(null, cases[i][0], cases[i][1])[1], cases[i][2], "case " + i + " " + cases[i][0] + " = " + cases[i][1]);
  // Through a summary: the unknown runtime and charge are not stored; the last known ones stay.
  var changes = {};
  changes[U + ".2.3.0"] = "-1";
  changes[U + ".2.4.0"] = "-1";
  var node = upsNode(changes);
  assertTrue(summary(node));
  assertEqual(st(node, RT), null, "no runtime from -1 minutes");
  assertEqual(st(node, CAP), null);
  FakeAgent.values[U + ".2.3.0"] = "42";
  FakeAgent.values[U + ".2.4.0"] = "80";
  assertTrue(summary(node));
  FakeAgent.values[U + ".2.3.0"] = "-1";
  FakeAgent.values[U + ".2.4.0"] = "120";
  assertTrue(summary(node));
  assertEqual(st(node, RT), 2520, "the last known runtime stays");
  assertEqual(st(node, CAP), 80);
});

test("on line: measures, conversions and computed flags", function () {
  var node = upsNode();
  assertTrue(summary(node));
  assertEqual(st(node, "UPS.PowerSummary.RunTimeToEmpty"), 2520);
  assertEqual(st(node, "UPS.PowerConverter.Output.Current"), 3.7);
  assertEqual(st(node, "System.PercentLoad"), 35);
  assertEqual(st(node, "UPS.PowerSummary.PercentLoad"), null, "only System.PercentLoad is stored");
  assertEqual(st(node, "System.ApparentPower"), 3.7 * 230);
  assertEqual(st(node, AC), 1);
  assertEqual(st(node, "UPS.PowerSummary.PresentStatus.Good"), 1);
  assertEqual(st(node, "UPS.PowerSummary.PresentStatus.Charging"), 1);
  assertEqual(st(node, "UPS.PowerSummary.PresentStatus.Discharging"), 0);
  assertEqual(st(node, "UPS.PowerSummary.PresentStatus.Overload"), 0);
  assertEqual(st(node, "UPS.PowerConverter.Input[1].Voltage"), null, "an unanswered plain entry is not stored");
  assertEqual(FakeAgent.reads[U + ".4.1.0"], 1, "upsOutputSource is read once per session");
});

test("computed entries: a table of agent states (the fallbacks and the alarm table)", function () {
  var LOW = "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", GOOD = "UPS.PowerSummary.PresentStatus.Good";
  var BYP = "UPS.PowerConverter.Input[2].PresentStatus.Used", OVL = "UPS.PowerSummary.PresentStatus.Overload";
  var REP = "UPS.PowerSummary.PresentStatus.NeedReplacement", DIS = "UPS.PowerSummary.PresentStatus.Discharging";
  var CHG = "UPS.PowerSummary.PresentStatus.Charging";
  function on(oid, v) { var o = {}; o[U + oid] = v; return o; }
  function merge(a, b) { for (var k in b) a[k] = b[k]; return a; }
  function obj() {  // obj(name, value, name, value...)
    var o = {};
    for (var j = 0; j < arguments.length; j += 2) o[arguments[j]] = arguments[j + 1];
    return o;
  }
  var cases = [
    // [agent changes, expected {object: value}, node level]
    [on(".4.1.0", "5"), obj(AC, 0, DIS, 1, CHG, 0), 2],  // on battery, upsAlarmOnBattery unanswered
    [on(".2.1.0", "3"), obj(LOW, 1), 3],  // battery low, upsAlarmLowBattery unanswered
    [on(".2.1.0", "4"), obj(LOW, 1), 3],
    [merge(on(".6.3.3.0", "1"), on(".2.1.0", "2")), obj(LOW, 1), 3],
    [on(".4.1.0", "2"), obj(GOOD, 0, AC, 1), 3],
    [on(".4.1.0", "4"), obj(BYP, 1, GOOD, 1), 2],
    // an agent answering the well-known alarm scalars: they decide over upsOutputSource
    [merge(on(".4.1.0", "5"), on(".6.3.2.0", "0")), obj(AC, 1), 1],
    // the alarm table: a row naming outputOverload (8); a MIB-named value is no numeric OID
    [merge(on(".6.2.1.2.1", U + ".6.3.8"), on(".6.2.1.2.2", "SNMPv2-SMI::mib-2.33.1.6.3.1")), obj(OVL, 1, REP, 0), 3],
    [on(".6.2.1.2.1", U + ".6.3.2"), obj(AC, 0), 2],
    [on(".6.2.1.2.1", U + ".6.3.1"), obj(REP, 1), 3]
  ];
  for (var i = 0; i < cases.length; i++) {
    var node = upsNode(cases[i][0]);
    assertTrue(summary(node), "case " + i + " succeeds");
    for (var k in cases[i][1]) assertEqual(st(node, k), cases[i][1][k], "case " + i + ": " + k);
    assertEqual(st(node, "System.Status"), cases[i][2], "case " + i + ": level");
  }
});

test("load threshold: 85 sets OverThreshold, 79 keeps it, 76 clears it", function () {
  var node = upsNode();
  NM.set(node, "System.Overload[1].Threshold", 80);
  var OT = "System.Overload[1].PresentStatus.OverThreshold";
  var steps = [["85", 1], ["79", 1], ["76", 0], ["79", 0], ["81", 1]];
  for (var i = 0; i < steps.length; i++) {
    FakeAgent.values[U + ".4.4.1.5.1"] = steps[i][0];
    assertTrue(summary(node));
    assertEqual(st(node, OT), steps[i][1], "load " + steps[i][0]);
  }
});

test("a time-out ends the session as a failure: nothing further is stored, alarms stay", function () {
  var node = upsNode(function () { var o = {}; o[U + ".4.1.0"] = "5"; return o; }());
  assertTrue(summary(node));
  assertEqual(st(node, AC), 0);
  FakeAgent.values[U + ".4.1.0"] = "3";
  FakeAgent.values[U + ".2.3.0"] = "50";
  FakeAgent.fail[U + ".4.4.1.3.1"] = "Timeout - -24 0 Timeout";
  assertFalse(summary(node), "the session failed");
  assertEqual(st(node, "UPS.PowerSummary.RunTimeToEmpty"), 3000, "values before the time-out are kept");
  assertEqual(st(node, AC), 0, "the on-battery state is not cleared by a silent agent");
  assertTrue(/Timeout/.test(node.data.lastError.error) && node.data.lastError.action == "getSummary");
  // a time-out of the alarm table walk fails the session too
  delete FakeAgent.fail[U + ".4.4.1.3.1"];
  FakeAgent.fail[U + ".6.2.1.2"] = "Timeout - -24 0 Timeout";
  assertFalse(summary(node));
  assertEqual(st(node, AC), 0);
  delete FakeAgent.fail[U + ".6.2.1.2"];
  assertTrue(summary(node));
  assertEqual(st(node, AC), 1);
});

test("no upsIdentModel: the summary fails", function () {
  var node = upsNode(function () { var o = {}; o[U + ".1.2.0"] = null; return o; }());
  assertFalse(summary(node));
  assertEqual(st(node, AC), null);
});

test("SNMP parameters from the node's status objects", function () {
  var cases = [
    [V1, {version: 1, name: "public"}, "SNMPv1"],
    [{"System.Protocol.Enabled": "SNMPv1,SNMPv3", "System.Network.SNMP.UserName": "admin",
      "System.Network.SNMP.SecurityLevel": 2, "System.Network.SNMP.AuthenticationMethod": "SHA",
      "System.Network.SNMP.AuthenticationPassword": "a-secret-1", "System.Network.SNMP.PrivacyMethod": "AES",
      "System.Network.SNMP.PrivacyPassword": "p-secret-1", "System.Network.SNMP.CommunityName": "public"},
     {version: 3, name: "admin", secLevel: 2, authMethod: "SHA", authPasswd: "a-secret-1", privMethod: "AES",
      privPasswd: "p-secret-1"}, "SNMPv3"],
    [{"System.Protocol.Enabled": "SNMPv3", "System.Network.SNMP.UserName": "ro", "System.Network.SNMP.SecurityLevel": 1,
      "System.Network.SNMP.AuthenticationPassword": "a-secret-1"},
     {version: 3, name: "ro", secLevel: 1, authPasswd: "a-secret-1"}, "SNMPv3"],
    [{"System.Protocol.Enabled": "SNMPv3", "System.Network.SNMP.UserName": "admin"}, null, ""],
    [{"System.Protocol.Enabled": "SNMPv1"}, null, ""]
  ];
  for (var i = 0; i < cases.length; i++) {
    var node = upsNode({}, cases[i][0]);
    if (i == 4) delete node.status["System.Network.SNMP.CommunityName"];  // init's default community
    var p = D.getSNMPAuthentication(node);
    if (cases[i][1] === null) {
      assertEqual(p, null, "case " + i);
      assertFalse(summary(node));
      assertEqual(node.data.lastError.error, "Authentication parameter not set.");
      continue;
    }
    for (var k in cases[i][1]) assertEqual(p[k], cases[i][1][k], "case " + i + ": " + k);
    assertEqual(st(node, "System.Protocol.Used"), cases[i][2]);
    assertTrue(D.getSNMPAuthentication(node) === p, "cached");
    D.resetCommunication(node);
    assertEqual(st(node, "System.Protocol.Used"), "");
    assertTrue(D.getSNMPAuthentication(node) !== p, "rebuilt after a reset");
  }
});

test("init: tags, protocols, tasks and checker", function () {
  var node = upsNode();
  assertTrue(NM.hasTag(node, "System.Tag", "DEV") && NM.hasTag(node, "System.Tag", "UPS"));
  assertEqual(st(node, "System.Protocol.Available"), "SNMPv1,SNMPv3");
  assertEqual(node.data.sysoid, U);
  assertEqual(node.data.hostName, node.nodeID);
  var c = D.checker;
  node.state.reset = true;
  assertTrue(c({args: [node], actionName: "getProductInfo"}) && !c({args: [node], actionName: "getSummary"}));
  node.state.reset = false;
  assertTrue(!c({args: [node], actionName: "getProductInfo"}) && c({args: [node], actionName: "getSummary"}));
  node.state.managed = false;
  assertFalse(c({args: [node], actionName: "getSummary"}));
  node.state.managed = true;
  assertTrue(summary(node));
  assertEqual(D.sessionsRunning(), 0, "the session gives back the seat its start took");
});

test("with getOIDs the summary reads its OIDs in one call; a time-out there fails the session", function () {
  var calls = [];
  Snmp.prototype.getOIDs = function (oids) {
    calls.push(oids.length);
    var out = [];
    for (var i = 0; i < oids.length; i++) {
      if (FakeAgent.fail[oids[i]]) throw new Error(FakeAgent.fail[oids[i]]);
      out.push(Object.prototype.hasOwnProperty.call(FakeAgent.values, oids[i]) ? {oid: oids[i], value: FakeAgent.values[oids[i]]} : null);
    }
    return out;
  };
  try {
    var node = upsNode(function () { var o = {}; o[U + ".4.1.0"] = "5"; return o; }());
    assertTrue(summary(node));
    assertEqual(calls, [21]);  // model, source, battery status, 12 plain entries, 6 alarm scalars
    assertEqual(Object.keys(FakeAgent.reads).length, 0, "no single GET after the prefetch");
    assertEqual(st(node, AC), 0);
    assertEqual(st(node, "UPS.PowerSummary.RunTimeToEmpty"), 2520);
    FakeAgent.fail[U + ".2.3.0"] = "Timeout - -24 0 Timeout";
    FakeAgent.values[U + ".4.1.0"] = "3";
    assertFalse(summary(node));
    assertEqual(st(node, AC), 0, "nothing stored from a session that timed out");
  } finally {
    delete Snmp.prototype.getOIDs;
  }
});

test("a session with HMAC-MD5 or DES is noted once in the system log, at information level", function () {
  withSeams(function (rec) {
    var weak = {"System.Protocol.Enabled": "SNMPv3", "System.Network.SNMP.UserName": "old",
                "System.Network.SNMP.SecurityLevel": 2, "System.Network.SNMP.AuthenticationPassword": "a-secret-1",
                "System.Network.SNMP.PrivacyPassword": "p-secret-1"};
    var node = upsNode({}, weak);
    assertTrue(summary(node));
    assertTrue(summary(node));
    var notes = rec.systemLogs.filter(function (l) { return l.event.log == "/Log/Snmp/WeakSecurity"; });
    assertEqual(notes.length, 1, "once");
    assertEqual(notes[0].level, 1);
    assertTrue(/HMAC-MD5 and DES/.test(notes[0].event.msg), notes[0].event.msg);
    var strong = upsNode({}, {"System.Protocol.Enabled": "SNMPv3", "System.Network.SNMP.UserName": "new",
                              "System.Network.SNMP.SecurityLevel": 2, "System.Network.SNMP.AuthenticationMethod": "SHA1",
                              "System.Network.SNMP.AuthenticationPassword": "a-secret-1",
                              "System.Network.SNMP.PrivacyMethod": "AES", "System.Network.SNMP.PrivacyPassword": "p-secret-1"});
    assertTrue(summary(strong));
    assertEqual(rec.systemLogs.filter(function (l) { return l.event.log == "/Log/Snmp/WeakSecurity"; }).length, 1);
  });
});

test("sessions beyond the bound are postponed by the checker, and the count comes back", function () {
  var node = upsNode();
  var task = {args: [node], actionName: "getSummary"};
  var inside = [];
  var saved = Snmp.prototype.getOID;
  Snmp.prototype.getOID = function (oid) {
    inside.push([D.sessionsRunning(), D.checker(task)]);
    return saved.call(this, oid);
  };
  try {
    assertTrue(summary(node));
  } finally {
    Snmp.prototype.getOID = saved;
  }
  assertEqual(inside[0], [1, true], "one session running, the bound not reached");
  assertEqual(D.sessionsRunning(), 0);
  // 64 sessions waiting on agents: a 65th node's session is postponed
  var depth = 0, seen;
  var other = {args: [upsNode()], actionName: "getSummary"};
  Snmp.prototype.getOID = function (oid) {
    if (depth < 63) {
      depth++;
      D.getSummary(upsNode());
    } else if (seen === undefined) {
      seen = [D.sessionsRunning(), D.checker(other), D.checker({args: [other.args[0]], actionName: "other"})];
    }
    return saved.call(this, oid);
  };
  var check = NM.checkCommunicationState;
  NM.checkCommunicationState = function () {};
  try {
    D.getSummary(node);
  } finally {
    Snmp.prototype.getOID = saved;
    NM.checkCommunicationState = check;
  }
  assertEqual(seen, [64, false, true]);
  assertEqual(D.sessionsRunning(), 1, "every session gave its seat back, the first to the postponed node");
  assertTrue(D.checker(other));
  D.getSummary(other.args[0]);
  assertEqual(D.sessionsRunning(), 0);
});

test("the checker's leave holds a seat until the session ends; a seat given back goes to the first in line at once", function () {
  var nodes = [], i;
  for (i = 0; i < 66; i++) nodes.push(upsNode());
  function due(n) {  // the node's own task record, as the scheduler hands it to the checker
    return n.taskList.taskList.filter(function (t) { return t.actionName == "getSummary"; })[0];
  }
  var allowed = [];
  for (i = 0; i < 66; i++) allowed.push(D.checker(due(nodes[i])));
  assertEqual(allowed.filter(function (a) { return a; }).length, 64, "64 starts allowed before any runs");
  assertEqual(allowed.slice(64), [false, false]);
  assertEqual(D.sessionsRunning(), 64);
  assertTrue(D.checker(due(nodes[3])), "a start allowed again (its hand-off failed) keeps its seat");
  assertEqual(D.sessionsRunning(), 64);
  var postponed = due(nodes[64]), woken = 0, list = nodes[64].taskList, wake = list.wake;
  postponed.date = Clock.now() + 5000;  // as the scheduler postpones a refused task
  list.wake = function () { woken++; return wake.apply(this, arguments); };
  assertTrue(summary(nodes[0]), "the session of a seated node runs");
  assertEqual(D.sessionsRunning(), 64, "its seat went to the first in line");
  assertTrue(postponed.date <= Clock.now() && woken == 1, "whose task is due at once, its list scanned");
  assertTrue(D.checker(postponed));
  assertFalse(D.checker(due(nodes[65])));
  // seats whose task never ran (removed after its start was allowed) are taken back in time
  Clock.useTestTime();
  try {
    Clock.advance(600001);
    assertTrue(D.checker(due(nodes[65])));
    assertEqual(D.sessionsRunning(), 1);
  } finally {
    Clock.useRealTime();
  }
  D.getSummary(nodes[65]);
  assertEqual(D.sessionsRunning(), 0);
});

test("product information probes the web server: only a status 200 stores System.URL, in bounded time", function () {
  var CASES = [  // [what the device's port 80 does, System.URL expected]
    ["HTTP/1.1 200 OK\r\nServer: card\r\n\r\n<html>", "http://HOST"],
    ["HTTP/1.0 200\r\n\r\n", "http://HOST"],
    ["HTTP/1.1 401 Unauthorized\r\n\r\n", undefined],
    ["HTTP/1.1 2000 OK\r\n", undefined],
    ["\u0000\u00ff garbage 200 OK\r\n", undefined],
    ["", undefined],  // accepts, then closes without a word
    [undefined, undefined],  // nothing listens
    [function () { return "x"; }, undefined],  // an endless line: bounded by its length
    [function (n) { Clock.advance(1000); return n == 0 ? "HTTP/1.1 20" : n > 20 ? "0 OK\r\n" : " "; }, undefined]  // too slow
  ];
  Clock.useTestTime();
  try {
    for (var i = 0; i < CASES.length; i++) {
      var node = upsNode();
      node.state.reset = true;
      FakeWeb.answers = {};
      FakeWeb.connected = [];
      FakeWeb.sent = [];
      if (CASES[i][0] !== undefined) FakeWeb.answers[node.nodeID] = CASES[i][0];
      var started = Clock.now(), reported = [], check = NM.checkCommunicationState;
      NM.checkCommunicationState = function (n, flags, ok) { reported.push([flags, ok]); };
      try {
        D.getProductInfo(node);
      } finally {
        NM.checkCommunicationState = check;
      }
      var expected = CASES[i][1] && CASES[i][1].replace("HOST", node.nodeID);
      assertEqual(node.status["System.URL"], expected, "case " + i);
      assertEqual(reported, [["BASE", true]], "case " + i + ": the session succeeds whatever the web server does");
      assertEqual(FakeWeb.connected, [node.nodeID + ":80 2"], "case " + i + ": port 80, a time-out before connecting");
      if (CASES[i][0] !== undefined)
        assertEqual(FakeWeb.sent, ["GET / HTTP/1.0\r\nHost: " + node.nodeID + "\r\nConnection: close\r\n\r\n"]);
      assertTrue(Clock.now() - started <= 6000, "case " + i + ": within the probe's limit");
    }
  } finally {
    Clock.useRealTime();
  }
});

// Runs product information on node; the success it reported.
function productInfo(node) {
  var reported = [], saved = NM.checkCommunicationState;
  NM.checkCommunicationState = function (n, flags, ok) { reported.push([flags, ok]); };
  try {
    D.getProductInfo(node);
  } finally {
    NM.checkCommunicationState = saved;
  }
  assertEqual(reported.length, 1, "one report per session");
  return reported[0][1];
}

test("System.IPAddress is the resolved address; a name that does not resolve is logged once and the node works on", function () {
  withSeams(function (rec) {
    resetNodeManager();
    FakeAgent.values = {};
    for (var k in ONLINE) FakeAgent.values[k] = ONLINE[k];
    FakeAgent.fail = {};
    FakeAgent.hosts = {"ups-room2.example": "192.0.2.10"};
    // [node identifier, System.IPAddress, address the session opened]
    var cases = [
      ["ups-room2.example", "192.0.2.10", "192.0.2.10:161"],
      ["ups-room2.example/2", "192.0.2.10", "192.0.2.10:161"],
      ["192.0.2.77", "192.0.2.77", "192.0.2.77:161"],
      ["nowhere.example", undefined, "nowhere.example:161"]
    ];
    for (var i = 0; i < cases.length; i++) {
      var node = NM.createNode(cases[i][0], "rfc1628", V1);
      D.init(node);
      FakeAgent.opened = [];
      assertTrue(productInfo(node), "case " + i + ": the session succeeds");
      assertEqual(node.status["System.IPAddress"], cases[i][1], "case " + i);
      assertEqual(FakeAgent.opened[0].ipAddress, cases[i][2], "case " + i);
    }
    var unresolved = function () {
      return rec.systemLogs.filter(function (l) { return l.event.log == "/Log/Snmp/HostNotResolved"; });
    };
    assertEqual(unresolved().length, 1, "one system-log entry");
    assertEqual(unresolved()[0].level, 2);
    assertTrue(/'nowhere\.example'.*Name or service not known/.test(unresolved()[0].event.msg), unresolved()[0].event.msg);
    var nowhere = NM.find("nowhere.example");
    assertTrue(productInfo(nowhere));
    assertEqual(unresolved().length, 1, "not again while it keeps failing");
    FakeAgent.hosts["nowhere.example"] = "192.0.2.99";
    assertTrue(productInfo(nowhere));
    assertEqual(nowhere.status["System.IPAddress"], "192.0.2.99", "resolved once the name is known");
    delete FakeAgent.hosts["nowhere.example"];
    assertTrue(productInfo(nowhere));
    assertEqual(unresolved().length, 2, "a new failing streak is logged again");
    assertEqual(nowhere.status["System.IPAddress"], "192.0.2.99", "a failure stores no name as the address");
  });
});

test("a UPS read over SNMP can be the power source: tag SDN, no shut-off, one load segment", function () {
  var node = upsNode();
  assertTrue(NM.hasTag(node, "System.Tag", "SDN"), "shutdown-capable");
  var expected = {shutoffAllowed: false, authenticationRequired: false, loadSegmentEditable: false, loadSegmentList: [1],
                  upsConfigAllowed: false, faultCriteria: true, redundancyCriteria: false};
  assertEqual(node.data.shutdownCapabilities, expected, "from init");
  assertEqual(st(node, "System.Switchable"), 0);
  assertEqual(typeof D.shutoff, "undefined", "no shut-off order");
  assertEqual(typeof D.setShutdownConfig, "undefined");
  node.data.shutdownCapabilities.shutoffAllowed = true;
  node.data.shutdownCapabilities.loadSegmentList.push(2);
  node.state.reset = true;
  assertTrue(productInfo(node));
  assertEqual(node.data.shutdownCapabilities, expected, "each product information sets them again");
  assertEqual(D.eventList.filter(function (r) { return r.obj == "UPS.PowerSummary.PresentStatus.ACPresent"; }).length, 1);
});
