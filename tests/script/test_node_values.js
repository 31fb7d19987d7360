// test_node_values.js: the value side of NodeManager (scripts/managers/node_manager.js): how
// set() normalises, adapts and compares a value, the event rows of every operator with their
// level functions and the first-non-null-result rule, the node status, which events a managed
// or unmanaged node logs and fires (through stand-ins for the log and event managers), the
// recent-event feed and the status rows queued for the database.
include("tests/script/lib/nodes.js");

var VT = {nodes: 0};

// A node created through createNode whose class is a fresh driver object with the given event
// rows and adapters. The node has data, System.Status 1 and a managed state, as after its
// driver's init, unless `state` is given (null: no state at all).
function newNode(eventList, adapterList, state) {
  var id = "values-node-" + (++VT.nodes), cls = "values_" + VT.nodes;
  NM.driverList[cls] = {id: cls, eventList: eventList || [], adapterList: adapterList, taskList: [],
                        init: function () {}};
  var node = NM.createNode(id, cls);
  assertTrue(node && node.driver === NM.driverList[cls], "node " + id + " built");
  node.data = {};
  node.status["System.Status"] = NM.STATUS.OK;  // as a driver's init writes it
  if (state !== null) node.state = state || {reset: false, managed: true};
  return node;
}

// The entries of a feed or log record list that concern `object`.
function entriesFor(list, object) {
  var out = [];
  for (var i = 0; i < list.length; i++)
    if (list[i] && (list[i].object === object || (list[i].event && list[i].event.object === object))) out.push(list[i]);
  return out;
}

// The status rows in the database, by object in name order, for one node.
function storedRows(nodeID) {
  var rows = DB.query("SELECT object, value FROM status WHERE nodeID = '{0}' ORDER BY object;", nodeID), out = {};
  assertTrue(rows !== false, "status rows readable");
  for (var i = 0; i < rows.length; i++) out[rows[i].object] = rows[i].value;
  return out;
}

// [value, level] of the object's event record, or null when it holds no event.
function eventRecord(node, object) {
  var r = node.event[object];
  return r && r.level !== undefined ? [r.value, r.level] : null;
}

// Sets each step's value on `object` and checks the outcome. A step is [value, event, status]:
// event null means no event (the object's event record keeps what it held and nothing is
// logged), otherwise [event value, level], logged once with the value as given and type 1 for
// a measure, 0 for a power event; status, when present, is the expected System.Status.
function runSteps(node, rec, object, steps, label) {
  for (var i = 0; i < steps.length; i++) {
    var step = steps[i], what = label + " step " + i + " (" + Assert.show(step[0]) + ")";
    var before = rec.logs.length, old = eventRecord(node, object);
    NM.set(node, object, step[0]);
    assertEqual(node.status[object], step[0], what + ": stored");
    var logged = entriesFor(rec.logs.slice(before), object), record = eventRecord(node, object);
    if (step[1] === null) {
      assertEqual(logged.length, 0, what + ": nothing logged");
      assertEqual(record, old, what + ": event record kept");
    } else {
      assertEqual(record, step[1], what + ": event record");
      assertEqual(logged.length, 1, what + ": logged once");
      assertEqual([logged[0].type, logged[0].level, logged[0].event.value], [step[1][1] == 0 ? 1 : 0, step[1][1], step[0]],
                  what + ": log type, level, logged value");
    }
    if (step.length > 2) assertEqual(node.status["System.Status"], step[2], what + ": System.Status");
  }
}

freshDB("values");

test("normalize: trimmed text, numbers from decimal, exponent and hex text; other types refused", function () {
  var cases = [
    [" 42 ", 42], ["\t-1.5e2\r\n", -150], ["\v+7\f", 7], [".5", 0.5], ["5.", 5], ["0x1F", 31], ["0X1f", 31],
    ["1E3", 1000], ["007", 7], ["", ""], [" \t ", ""], ["  UPS 5  ", "UPS 5"], ["1,5", "1,5"], ["12abc", "12abc"],
    ["0x", "0x"], ["1e", "1e"], ["-0x10", "-0x10"], ["Infinity", "Infinity"], ["NaN", "NaN"], ["1 2", "1 2"],
    [3.25, 3.25], [-0.5, -0.5], [0, 0],
    [NaN, undefined], [Infinity, undefined], [-Infinity, undefined], [true, undefined], [false, undefined],
    [null, undefined], [undefined, undefined], [{}, undefined], [[1], undefined], [new String("5"), undefined],
    [function () {}, undefined]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(NM.normalize(cases[i][0]), cases[i][1], "normalize " + Assert.show(cases[i][0]));
});

test("a text beyond the range of numbers is not stored as a non-finite number", function () {
  // set refuses non-finite numbers, and the status table could not give one back (it would
  // come back as the text "Infinity").
  var node = newNode(), texts = ["1e999", "-1e999", " 0x" + new Array(300).join("f") + " "];
  for (var i = 0; i < texts.length; i++) {
    var object = "Test.Big" + i;
    NM.set(node, object, texts[i]);
    var v = node.status[object];
    assertTrue(v === undefined || typeof v == "string", Assert.show(texts[i]) + " stored as " + Assert.show(v));
  }
});

test("set stores normalised values; refused types and nodes that cannot hold values store nothing", function () {
  var node = newNode();
  var stored = [[" 42 ", 42], ["0x10", 16], ["  text  ", "text"], [-3.5, -3.5]];
  for (var i = 0; i < stored.length; i++) {
    NM.set(node, "Test.V" + i, stored[i][0]);
    assertEqual(node.status["Test.V" + i], stored[i][1], "set " + Assert.show(stored[i][0]));
  }
  var refused = [true, null, undefined, {}, [1], NaN, Infinity];
  for (var j = 0; j < refused.length; j++) {
    var feed = NM.eventList.length, queued = DB.cache.length;
    NM.set(node, "Test.Refused", refused[j]);
    assertFalse(node.status.hasOwnProperty("Test.Refused"), "set " + Assert.show(refused[j]));
    assertEqual([NM.eventList.length, DB.cache.length], [feed, queued], "no feed entry, no row for " + Assert.show(refused[j]));
  }
  var noStatus = {nodeID: "bare", event: {}};
  NM.set(noStatus, "Test.X", 1);
  NM.set(null, "Test.X", 1);
  NM.set(node.nodeID, "Test.X", 1);  // an identifier is not a node
  assertEqual(noStatus, {nodeID: "bare", event: {}});
  assertFalse(node.status.hasOwnProperty("Test.X"));
});

test("change test: loosely equal values end the call (no event, no feed entry, no row)", function () {
  // [stored, set, changed]
  var cases = [
    [1, "1", false], [0, "", false], ["", 0, false], [0, " 0 ", false], [12, "0xC", false], [1.5, "1.50", false],
    ["abc", "abc", false], ["abc", "ABC", true], [1, 2, true], ["", "x", true], [0, "0x1", true], ["a", " a ", false]
  ];
  for (var i = 0; i < cases.length; i++) {
    var node = newNode(), c = cases[i], what = "case " + i + ": " + Assert.show(c[0]) + " then " + Assert.show(c[1]);
    NM.set(node, "Test.C", c[0]);
    var feed = NM.eventList.length, queued = DB.cache.length;
    NM.set(node, "Test.C", c[1]);
    assertEqual([NM.eventList.length - feed, DB.cache.length - queued], c[2] ? [1, 1] : [0, 0], what + ": feed entry, row");
    assertEqual(node.status["Test.C"], c[2] ? NM.normalize(c[1]) : c[0], what + ": stored value");
  }
});

test("adapt: function, string and null adapters; an object without an adapter is kept", function () {
  var calls = [];
  var adapters = {
    "Raw.Double": function (node, value) {
      calls.push([node.nodeID, value]);
      return ["Test.Doubled", value * 2];
    },
    "Raw.Spread": function (node, value) {
      NM.set(node, "Test.SpreadA", value + 1);  // an adapter may store other objects itself
      NM.set(node, "Test.SpreadB", value + 2);
      return false;
    },
    "Raw.Text": function (node, value) {
      return ["Test.Text", " " + value + " "];  // the adapted value is not normalised again
    },
    "Raw.Renamed": "Test.Target",
    "Raw.Hidden": null
  };
  var node = newNode([], adapters);
  var empties = [false, null, undefined, [], ["Test.Only"], "Test.String", 0];
  for (var i = 0; i < empties.length; i++) {
    adapters["Raw.Empty" + i] = (function (result) {
      return function () { return result; };
    })(empties[i]);
  }
  assertEqual(NM.adapt(node, "Raw.Double", 4), ["Test.Doubled", 8]);
  assertEqual(NM.adapt(node, "Raw.Renamed", "x"), ["Test.Target", "x"]);
  assertEqual(NM.adapt(node, "Raw.Hidden", 1), null);
  assertEqual(NM.adapt(node, "Test.Plain", 3), ["Test.Plain", 3]);
  assertEqual(NM.adapt(node, "toString", 3), ["toString", 3], "inherited names are not adapters");
  for (var j = 0; j < empties.length; j++)
    assertEqual(NM.adapt(node, "Raw.Empty" + j, 1), null, "adapter result " + Assert.show(empties[j]));

  NM.set(node, "Raw.Double", " 21 ");
  NM.set(node, "Raw.Spread", 10);
  NM.set(node, "Raw.Text", 5);
  NM.set(node, "Raw.Renamed", "v");
  NM.set(node, "Raw.Hidden", 1);
  for (var k = 0; k < empties.length; k++) NM.set(node, "Raw.Empty" + k, 1);
  assertEqual(calls[calls.length - 1], [node.nodeID, 21], "the adapter gets the normalised value");
  var expected = {"System.Name": node.nodeID, "System.Status": 1, "Test.Doubled": 42, "Test.SpreadA": 11, "Test.SpreadB": 12,
                  "Test.Text": " 5 ", "Test.Target": "v"};
  assertEqual(node.status, expected);
  assertEqual(storedRows(node.nodeID), {"System.Name": node.nodeID, "Test.Doubled": "42", "Test.SpreadA": "11",
                                         "Test.SpreadB": "12", "Test.Target": "v", "Test.Text": " 5 "});
});

test("event rows of every operator: results, end of alarm, bounds, the logged value", function () {
  var cases = [
    {label: "eq level 2 (the AC present row)", row: {op: "eq", val: 0, level: 2},
     steps: [[1, null, 1], [0, [0, 2], 2], [1, [1, 1], 1], [2, [2, 1], 1], [0, [0, 2], 2]]},
    {label: "eq level 1 has no end of alarm", row: {op: "eq", val: 1, level: 1},
     steps: [[1, [1, 1], 1], [0, null, 1], [1, [1, 1], 1]]},
    {label: "eq compares loosely", row: {op: "eq", val: "1", level: 3}, steps: [[1, [1, 3], 3], [0, [0, 1], 1]]},
    {label: "eq level 0: a notification", row: {op: "eq", val: 5, level: 0},
     steps: [[4, null, 1], [5, [5, 0], 1], [6, null, 1]]},
    {label: "match level 2", row: {op: "match", val: 7, level: 2},
     steps: [[8, null, 1], [7, [7, 2], 2], [8, null, 2], [7, [7, 2], 2]]},
    {label: "match level 1 needs a previous event", row: {op: "match", val: 7, level: 1},
     steps: [[7, null], [8, null], [7, null]]},
    {label: "gt", row: {op: "gt", val: 10, level: 3}, steps: [[10, null, 1], [11, [11, 3], 3], [5, null, 3], [12, [12, 3], 3]]},
    {label: "lt", row: {op: "lt", val: 0, level: 2}, steps: [[0, null], [-1, [-1, 2], 2], [3, null, 2]]},
    {label: "var with bounds (the percent load row)", row: {op: "var", val: 5, min: 0, max: 100, level: 0},
     steps: [[10, [10, 0], 1], [12, null], [15, [15, 0]], [97, [97, 0]], [100, [100, 0]], [99, null], [4, [4, 0]],
             [2, null], [-0.5, [0, 0]], [1, [1, 0]], [3, null], [0, [0, 0]], [1, [1, 0]]]},
    {label: "var clamps to the bound, logs the value", row: {op: "var", val: 5, min: 0, max: 100, level: 0},
     steps: [[98, [98, 0]], [101, [100, 0]], [103, [100, 0]], [99, null], [106, [106, 0]], [2, [2, 0]], [-2, [0, 0]]]},
    {label: "var without bounds", row: {op: "var", val: 2, level: 0},
     steps: [[10, [10, 0]], [11, null], [12, [12, 0]], [-1000, [-1000, 0]], [-1001, null]]},
    {label: "var after an empty text", row: {op: "var", val: 50, level: 0}, steps: [["", ["", 0]], [1, [1, 0]], [2, null]]},
    {label: "var with a level", row: {op: "var", val: 1, level: 2}, steps: [[5, [5, 2], 2], [5.5, null, 2], [7, [7, 2], 2]]},
    {label: "an unknown operator", row: {op: "ne", val: 1, level: 3}, steps: [[0, null], [1, null], [2, null]]},
    {label: "no operator", row: {val: 1, level: 3}, steps: [[1, null], [2, null]]}
  ];
  withSeams(function (rec) {
    for (var i = 0; i < cases.length; i++) {
      var row = cases[i].row;
      row.obj = "Test.Row";
      runSteps(newNode([row]), rec, "Test.Row", cases[i].steps, cases[i].label);
    }
  });
});

test("a 'var' row sees a change of exactly its step in decimal measures", function () {
  // [step, previous, next]: each change equals the step in decimal terms.
  var cases = [[0.1, 1.1, 1.2], [0.1, 2.2, 2.3], [0.1, 0.7, 0.8], [0.1, 4.9, 5.0], [2, 229.9, 231.9], [0.1, 0.3, 0.2]];
  withSeams(function (rec) {
    for (var i = 0; i < cases.length; i++) {
      var c = cases[i];
      runSteps(newNode([{obj: "Test.Current", op: "var", val: c[0], level: 0}]), rec, "Test.Current",
               [[c[1], [c[1], 0]], [c[2], [c[2], 0]]], "step " + c[0] + " from " + c[1] + " to " + c[2]);
    }
  });
});

test("level functions: called with the node as receiver and argument, at every evaluation", function () {
  var seen = [];
  var node = newNode([{obj: "Test.Dyn", op: "eq", val: 1, level: function (n) {
    seen.push([this === n, n.nodeID]);
    var v = NM.getNodeStatus(n, "Test.DynLevel");
    return v === null ? 2 : v;
  }}]);
  withSeams(function (rec) {
    runSteps(node, rec, "Test.Dyn", [[1, [1, 2], 2], [0, [0, 1], 1]], "default level");
    NM.set(node, "Test.DynLevel", 3);
    runSteps(node, rec, "Test.Dyn", [[1, [1, 3], 3]], "level from a status object");
  });
  assertEqual(seen, [[true, node.nodeID], [true, node.nodeID], [true, node.nodeID]]);
});

test("the common rows' level functions: energy-saving outlets, contact inputs", function () {
  var OUT = "UPS.OutletSystem.Outlet[", IN = "Environment.Input[";
  // [options, status objects, object, value, level]
  var cases = [
    [{hid: true}, {}, OUT + "2].PresentStatus.SwitchOnOff", 0, 3],
    [{hid: true}, {"UPS.OutletSystem.Outlet[2].FlowID": "1"}, OUT + "2].PresentStatus.SwitchOnOff", 0, 1],
    [{hid: true}, {"UPS.OutletSystem.Outlet[2].FlowID": 1}, OUT + "2].PresentStatus.SwitchOnOff", 0, 1],
    [{hid: true}, {"UPS.OutletSystem.Outlet[2].FlowID": "2"}, OUT + "2].PresentStatus.SwitchOnOff", 0, 3],
    [{}, {"UPS.OutletSystem.Outlet[2].FlowID": "1"}, OUT + "2].PresentStatus.SwitchOnOff", 0, 3],
    [{hid: true}, {"UPS.OutletSystem.Outlet[3].FlowID": "1"}, OUT + "3].PresentStatus.SwitchOnOff", 0, 1],
    [{hid: true}, {"UPS.OutletSystem.Outlet[2].FlowID": "1"}, OUT + "3].PresentStatus.SwitchOnOff", 0, 3],
    [{}, {}, IN + "1].PresentStatus.State", 0, 1],
    [{}, {"Environment.Input[1].State[0].Level": 3}, IN + "1].PresentStatus.State", 0, 3],
    [{}, {"Environment.Input[1].State[0].Level": "2"}, IN + "1].PresentStatus.State", 0, 2],
    [{}, {"Environment.Input[1].State[0].Level": ""}, IN + "1].PresentStatus.State", 0, 1],
    [{}, {"Environment.Input[1].State[0].Level": "high"}, IN + "1].PresentStatus.State", 0, 1],
    [{}, {"Environment.Input[1].State[0].Level": 3}, IN + "1].PresentStatus.State", 1, 1],
    [{}, {"Environment.Input[1].State[1].Level": 2}, IN + "1].PresentStatus.State", 1, 2],
    [{}, {"Environment.Input[1].State[1].Level": 2}, IN + "2].PresentStatus.State", 1, 1],
    [{}, {"Environment.Input[2].State[1].Level": 3}, IN + "2].PresentStatus.State", 1, 3],
    [{}, {"Environment.Input[2].State[0].Level": 0}, IN + "2].PresentStatus.State", 0, 0]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i], node = newNode(NM.commonEventList(c[0]));
    for (var k in c[1]) node.status[k] = c[1][k];
    assertEqual(NM.checkEvent(node, c[2], c[3]), {value: c[3], level: c[4]}, "case " + i + ": " + c[2] + " = " + c[3]);
  }
});

test("commonEventList: the application rows, omitted objects, a fresh copy each time", function () {
  var all = NM.commonEventList(), app = NM.commonEventList({application: true});
  assertEqual(all.length, 49);
  assertEqual(app, [{obj: "System.CommunicationLost", op: "eq", val: 1, level: 4},
                    {obj: "System.PresentStatus.CommunicationError", op: "eq", val: 1, level: 2}]);
  assertEqual(all[32], {obj: "System.PercentLoad", op: "var", val: 5, level: 0, min: 0, max: 100});
  var omitted = NM.commonEventList({omit: ["Local.RunTimeToShutdown", "System.PercentLoad"]});
  assertEqual(omitted.length, 45);
  for (var i = 0; i < omitted.length; i++)
    assertTrue(omitted[i].obj != "Local.RunTimeToShutdown" && omitted[i].obj != "System.PercentLoad", omitted[i].obj);
  all[0].level = 0;
  all.push({obj: "X", op: "eq", val: 1, level: 1});
  assertEqual(NM.commonEventList()[0].level, 4, "a driver's edits stay in its own copy");
  assertEqual(NM.commonEventList().length, 49);
});

test("the first non-null result wins: node rows before driver rows, list order, alarms answer later values", function () {
  var X = "Test.Order";
  var cases = [
    {label: "the shutdown countdown rows", node: undefined, driver: NM.commonEventList(), object: "Local.RunTimeToShutdown",
     steps: [[-1, [-1, 0], 1], [120, [120, 2], 2], [0, [0, 3], 3], [60, [60, 2], 2], [-1, [-1, 0], 1]]},
    {label: "a node row before the driver's", node: [{obj: X, op: "eq", val: 1, level: 3}],
     driver: [{obj: X, op: "eq", val: 1, level: 2}, {obj: X, op: "gt", val: 5, level: 2}], object: X,
     steps: [[1, [1, 3], 3], [7, [7, 1], 1]]},
    {label: "the driver's row when the node's gives nothing", node: [{obj: X, op: "gt", val: 100, level: 3}],
     driver: [{obj: X, op: "gt", val: 5, level: 2}], object: X,
     steps: [[7, [7, 2], 2], [101, [101, 3], 3], [50, [50, 2], 2]]},
    {label: "a fired eq alarm hides a later row", node: undefined,
     driver: [{obj: X, op: "eq", val: 0, level: 2}, {obj: X, op: "gt", val: 10, level: 3}], object: X,
     steps: [[20, [20, 3], 3], [0, [0, 2], 2], [30, [30, 1], 1]]},
    {label: "a match row once another row gave the object an event", node: undefined,
     driver: [{obj: X, op: "eq", val: 5, level: 1}, {obj: X, op: "match", val: 7, level: 1}], object: X,
     steps: [[7, null, 1], [5, [5, 1], 1], [7, [7, 1], 1], [8, null, 1]]},
    {label: "rows of other objects are not candidates", node: [{obj: "Other", op: "gt", val: 0, level: 3}],
     driver: [{obj: "Other.Too", op: "gt", val: 0, level: 3}], object: X, steps: [[5, null, 1]]}
  ];
  withSeams(function (rec) {
    for (var i = 0; i < cases.length; i++) {
      var node = newNode(cases[i].driver);
      if (cases[i].node) node.eventList = cases[i].node;
      runSteps(node, rec, cases[i].object, cases[i].steps, cases[i].label);
    }
  });
  var bare = newNode();
  assertEqual(NM.checkEvent(bare, X, 1), null, "no rows at all");
});

test("event rows added to a list, or a list replaced by another, are the ones evaluated", function () {
  var node = newNode([{obj: "Test.A", op: "gt", val: 0, level: 2}]);
  assertEqual(NM.checkEvent(node, "Test.A", 1), {value: 1, level: 2});
  node.driver.eventList.push({obj: "Test.B", op: "gt", val: 0, level: 3});
  assertEqual(NM.checkEvent(node, "Test.B", 1), {value: 1, level: 3}, "a row pushed later");
  node.driver.eventList = [{obj: "Test.C", op: "gt", val: 0, level: 3}, node.driver.eventList[1]];
  assertEqual(NM.checkEvent(node, "Test.C", 1), {value: 1, level: 3}, "a row of the new list");
  assertEqual(NM.checkEvent(node, "Test.A", 5), null, "the rows of the old list are gone");
});

test("setNodeStatus: the base level raised to every event level, written directly", function () {
  // [data.status, event levels, previous System.Status, expected]
  var cases = [
    [undefined, [], undefined, 1], [undefined, [0, 1, 0], 1, 1], [undefined, [2, 0, 3, 1], 1, 3], [1, [4, 2], 3, 4],
    [5, [3, 4], 1, 5], [5, [], 1, 5], [2, [1], 1, 2], [undefined, [undefined], 2, 1]
  ];
  withSeams(function (rec) {
    for (var i = 0; i < cases.length; i++) {
      var c = cases[i], node = newNode();
      node.data = c[0] === undefined ? {} : {status: c[0]};
      node.event = {};
      for (var j = 0; j < c[1].length; j++) node.event["Test.E" + j] = c[1][j] === undefined ? {} : {value: 1, level: c[1][j]};
      if (c[2] === undefined) delete node.status["System.Status"];
      else node.status["System.Status"] = c[2];
      DB.flush();
      NM.launchNodeStatusCount = false;
      var feed = NM.eventList.length, logs = rec.logs.length + rec.fired.length;
      NM.setNodeStatus(node);
      var what = "case " + i;
      assertEqual(node.status["System.Status"], c[3], what);
      assertEqual(rec.logs.length + rec.fired.length, logs, what + ": nothing logged or fired");
      var added = NM.eventList.slice(feed);
      if (c[2] === c[3]) {
        assertEqual([added.length, NM.launchNodeStatusCount], [0, false], what + ": no change, nothing recorded");
        continue;
      }
      assertEqual(added.length, 1, what + ": one feed entry");
      delete added[0].date;
      assertEqual(added[0], {nodeID: node.nodeID, object: "System.Status", value: c[3], type: 0, level: 0}, what);
      assertTrue(NM.launchNodeStatusCount, what + ": status count to recompute");
      assertEqual(storedRows(node.nodeID)["System.Status"], String(c[3]), what + ": status row");
    }
  });
});

test("managed nodes log and fire their events; unmanaged ones only the first measure of an object", function () {
  var ROWS = [{obj: "Test.Alarm", op: "eq", val: 1, level: 3}, {obj: "Test.Measure", op: "var", val: 5, level: 0},
              {obj: "Test.Info", op: "eq", val: 1, level: 1}];
  // [state, steps: [object, value, level or null (no event), logged]]
  var cases = [
    [{managed: true}, [["Test.Alarm", 1, 3, true], ["Test.Alarm", 0, 1, true], ["Test.Measure", 10, 0, true],
                       ["Test.Measure", 20, 0, true], ["Test.Plain", 1, null, false]]],
    [null, [["Test.Alarm", 1, 3, true], ["Test.Measure", 10, 0, true]]],
    [{}, [["Test.Alarm", 1, 3, false], ["Test.Info", 1, 1, false], ["Test.Measure", 10, 0, true],
          ["Test.Measure", 20, 0, false], ["Test.Alarm", 0, 1, false]]],
    [{managed: false, reset: false},
     [["Test.Measure", 10, 0, true], ["Test.Alarm", 1, 3, false], ["Test.Measure", 3, 0, false]]]
  ];
  withSeams(function (rec) {
    for (var i = 0; i < cases.length; i++) {
      var node = newNode(ROWS, undefined, cases[i][0]), steps = cases[i][1];
      for (var j = 0; j < steps.length; j++) {
        var s = steps[j], what = "case " + i + " step " + j + " " + s[0] + " = " + s[1];
        var logs = rec.logs.length, fired = rec.fired.length, feed = NM.eventList.length;
        NM.set(node, s[0], s[1]);
        var newLogs = rec.logs.slice(logs), newFired = rec.fired.slice(fired);
        var newFeed = entriesFor(NM.eventList.slice(feed), s[0]);
        if (s[2] !== null) assertEqual(node.event[s[0]].level, s[2], what + ": event level recorded");
        if (!s[3]) {
          assertEqual([newLogs.length, newFired.length], [0, 0], what + ": not logged, not fired");
          assertEqual(newFeed.length, s[2] === null ? 1 : 0, what + ": feed entry only for a value without event");
          if (s[2] === null) assertEqual([newFeed[0].level, newFeed[0].hasOwnProperty("logID")], [0, false], what);
          continue;
        }
        var type = s[2] == 0 ? 1 : 0, log = newLogs[0];
        assertEqual(newLogs.length, 1, what + ": logged once");
        assertEqual([log.nodeID, log.type, log.level, log.event], [node.nodeID, type, s[2], {object: s[0], value: s[1]}], what);
        assertEqual(newFired, [{date: log.date, nodeID: node.nodeID, object: s[0], value: s[1], type: 0, level: s[2]}],
                    what + ": fired");
        assertEqual(newFeed, [{logID: log.logID, date: log.date, nodeID: node.nodeID, object: s[0], value: s[1], type: 0,
                               level: s[2]}], what + ": feed entry");
      }
    }
    // The unmanaged node's alarm still counts for its status.
    var unmanaged = newNode(ROWS, undefined, {managed: false});
    NM.set(unmanaged, "Test.Alarm", 1);
    assertEqual(unmanaged.status["System.Status"], 3);
  });
});

test("without a log recorder or event listener: a measure gets -1, nothing is delivered; hooks put back", function () {
  assertEqual([NM.hooks.log, NM.hooks.event], [undefined, undefined], "withSeams put the hooks back");
  var node = newNode([{obj: "Test.M", op: "var", val: 1, level: 0}, {obj: "Test.A", op: "eq", val: 1, level: 2}]);
  var feed = NM.eventList.length;
  NM.set(node, "Test.M", 5);
  NM.set(node, "Test.A", 1);
  var entries = NM.eventList.slice(feed);
  assertEqual(entries.length, 3, "measure, status change, alarm");
  assertEqual([entries[0].object, entries[0].logID, entries[1].object, entries[2].object, entries[2].logID, entries[2].level],
              ["Test.M", -1, "System.Status", "Test.A", undefined, 2]);
  assertEqual(node.status["System.Status"], 2);

  var outer = function () { return 7; };
  withHooks({log: outer}, function () {
    withSeams(function (rec) {
      NM.set(node, "Test.A", 0);
      assertEqual(rec.logs.length, 1, "the recorder in place of the outer one");
    });
    assertEqual(NM.hooks.log, [outer], "and the outer one put back");
  });
});

test("hooks: unknown names, non-functions and a second log recorder are refused", function () {
  withHooks({}, function () {
    // [hook, listener, expected error]
    var cases = [["evnt", function () {}, "no hook 'evnt'"], ["event", "fireEvent", "must be a function"],
                 ["log", function () {}, null], ["log", function () {}, "has a listener already"], ["event", function () {}, null]];
    for (var i = 0; i < cases.length; i++) {
      var c = cases[i];
      if (c[2] === null) NM.on(c[0], c[1]);
      else assertThrows(function () { NM.on(c[0], c[1]); }, c[2], "case " + i);
    }
    assertEqual([NM.hooks.log.length, NM.hooks.event.length], [1, 1]);
  });
});

test("recent-event feed: getEventList after a date, purgeEventList drops the expired head", function () {
  withTestClock(function (clock) {
    var now = Clock.now();
    NM.eventList = [{date: now - 40000, id: "a"}, null, {date: now - 30500, id: "b"}, {date: now - 1000, id: "c"},
                    undefined, {date: now - 500, id: "d"}, {date: now, id: "e"}];
    var ids = function (list) {
      var out = [];
      for (var i = 0; i < list.length; i++) out.push(list[i].id);
      return out;
    };
    // [date, expected identifiers]
    var cases = [[0, ["a", "b", "c", "d", "e"]], [now - 40000, ["b", "c", "d", "e"]], [now - 1000, ["d", "e"]],
                 [now - 999, ["d", "e"]], [now, []], [now + 1, []]];
    for (var i = 0; i < cases.length; i++) assertEqual(ids(NM.getEventList(cases[i][0])), cases[i][1], "after " + cases[i][0]);
    NM.purgeEventList();
    assertEqual(NM.eventList.length, 4, "the leading run of expired entries and empty slots is gone");
    assertEqual(ids(NM.getEventList(0)), ["c", "d", "e"]);
    NM.eventList.push({date: now - 60000, id: "late"});
    NM.purgeEventList();
    assertEqual(ids(NM.getEventList(0)), ["c", "d", "e", "late"], "the purge stops at the first entry not expired");
    NM.eventList = [];
    NM.purgeEventList();
    assertEqual(NM.eventList, []);

    var node = newNode([{obj: "Test.F", op: "gt", val: 5, level: 2}]);
    clock.advance(2);  // the node's creation entries are dated before `start`
    var start = Clock.now() - 1;
    NM.set(node, "Test.F", 1);
    NM.set(node, "Test.F", 9);
    var feed = NM.getEventList(start), shape = [];
    for (var j = 0; j < feed.length; j++) shape.push([feed[j].object, feed[j].value, feed[j].level]);
    assertEqual(shape, [["Test.F", 1, 0], ["System.Status", 2, 0], ["Test.F", 9, 2]], "set's entries in order");
    NM.purgeEventList();
    assertEqual(NM.getEventList(start).length, 3, "fresh entries survive a purge");
    clock.advance(30002);
    NM.purgeEventList();
    assertEqual(NM.getEventList(start).length, 0, "gone 30 s later");
  });
});

test("status rows: every stored value queued, passwords encoded, unchanged values not written again", function () {
  resetNodeManager();
  freshDB("values");
  var node = newNode([{obj: "Test.Alarm", op: "eq", val: 1, level: 3}]);
  var values = [["Test.Number", 230.5, "230.5"], ["Test.Text", "it's \"quoted\" \xc3\xa9", "it's \"quoted\" \xc3\xa9"],
                ["Test.Empty", "", ""], ["Test.Alarm", 1, "1"]];
  for (var i = 0; i < values.length; i++) NM.set(node, values[i][0], values[i][1]);
  var secrets = [["System.Password", "s3cret pass"], ["System.Network.SNMP.CommunityName", "public"],
                 ["System.Network.SNMP.CommunityName", 1234], ["System.Network.SNMP.V1.User[1].UserName", "admin"],
                 ["Local.SharedSecret", "x"], ["System.Login.Key", 99]];
  var rows, queued;
  for (var j = 0; j < secrets.length; j++) {
    NM.set(node, secrets[j][0], secrets[j][1]);
    rows = storedRows(node.nodeID);
    var stored = rows[secrets[j][0]], what = secrets[j][0] + " = " + secrets[j][1];
    assertEqual(typeof stored, "string", what);
    assertTrue(PWD.isStoredForm(stored), what + ": stored encoded, got " + stored);
    assertEqual(PWD.decode(stored), String(secrets[j][1]), what + ": decodes to the value");
  }
  for (var k = 0; k < values.length; k++) assertEqual(rows[values[k][0]], values[k][2], values[k][0]);
  assertEqual(rows["System.Status"], "3", "the status row of setNodeStatus");
  queued = DB.cache.length;
  NM.set(node, "Test.Number", "230.50");
  NM.set(node, "System.Password", "s3cret pass");
  assertEqual(DB.cache.length, queued, "no row for an unchanged value");
});

test("password objects keep their text exactly: a numeric-looking password is not a number", function () {
  resetNodeManager();
  freshDB("values");
  var node = newNode();
  // [object, first value, second value]
  var cases = [["System.Password", "0012", "0012"], ["System.Network.SNMP.CommunityName", "", "000000"],
               ["Local.Key", "1e3", "0x10"], ["Local.SharedSecret", "12", "12.0"]];
  for (var i = 0; i < cases.length; i++) {
    for (var j = 1; j <= 2; j++) {
      var c = cases[i], what = c[0] + " = " + Assert.show(c[j]);
      NM.set(node, c[0], c[j]);
      assertEqual(node.status[c[0]], c[j], what + " in memory");
      assertEqual(PWD.decode(storedRows(node.nodeID)[c[0]]), c[j], what + " in the status table");
    }
  }
});

test("invariant 8: a launch object's active value is stored once two consecutive reads agree", function () {
  var SI = "UPS.PowerSummary.PresentStatus.ShutdownImminent", DBS = "UPS.PowerSummary.DelayBeforeShutdown";
  // [case, object, reads, stored value after each read (undefined: none yet)]
  var rows = [
    ["one corrupted read is dropped", SI, [0, 1, 0, 0], [0, 0, 0, 0]],
    ["two glitches apart are not a pair", SI, [0, 1, 0, 1, 0], [0, 0, 0, 0, 0]],
    ["a true alarm: the second read stores it", SI, [0, 1, 1, 1, 0], [0, 0, 1, 1, 0]],
    ["the first value ever waits as well", SI, [1, 1], [undefined, 1]],
    ["an inactive value is stored at once", SI, [1, 0], [undefined, 0]],
    ["a countdown counts down between the reads", DBS, [-1, 180, 175, 170, -1], [-1, -1, 175, 170, -1]],
    ["a corrupted countdown is dropped", DBS, [-1, 20, -1, -1], [-1, -1, -1, -1]],
    ["a text is no countdown", DBS, [-1, "n/a"], [-1, "n/a"]]
  ];
  withSeams(function () {
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i], node = newNode([{obj: SI, op: "eq", val: 1, level: 3}]);
      node.driver.confirmList = NM.confirmList();
      for (var j = 0; j < row[2].length; j++) {
        NM.set(node, row[1], row[2][j]);
        assertEqual(node.status[row[1]], row[3][j], row[0] + ": after read " + j);
      }
    }
    // Without a confirmList, or where it does not apply, values are stored at once.
    var plain = newNode([]);
    NM.set(plain, SI, 1);
    assertEqual(plain.status[SI], 1, "no confirmList");
    var usb = newNode([]);
    usb.driver.confirmList = NM.confirmList(function (n) { return n.data.link == "SHUT"; });
    NM.set(usb, SI, 1);
    assertEqual(usb.status[SI], 1, "not on this node's link");
    usb.data.link = "SHUT";
    NM.set(usb, DBS, 30);
    assertEqual(usb.status[DBS], undefined, "on the link: held");
    // A value the driver knows itself is stored at once.
    NM.setOwn(usb, "UPS.OutletSystem.Outlet[2].DelayBeforeShutdown", 60);
    assertEqual(usb.status["UPS.OutletSystem.Outlet[2].DelayBeforeShutdown"], 60, "setOwn");
  });
});
