// test_node_comstate.js: the communication state machine of NodeManager
// (scripts/managers/comstate.js, installed on NodeManager by node_manager.js): session reports and the watchdog turning into the
// error-state flags, resets at most every resetInterval (never for PRXY), the grace period and
// the lost/error alarms with their logged events, recovery, a node restored from the database
// with its lost alarm, data validity, and resetCommunication. Cases name the invariant of the
// state machine's design block (C1-C5) they check. Time passes on the test clock (Clock);
// nothing sleeps.
include("tests/script/lib/nodes.js");

var CS = {nodes: 0};
var LOST = "System.CommunicationLost", COMERR = "System.PresentStatus.CommunicationError";
var ERRSTATE = "System.CommunicationErrorState";

// The driver of the communication tests: the application rows of the common event list, and
// a resetCommunication that counts its calls and then runs node.data.onReset when present.
var comDriver = {
  id: "comstate", eventList: NM.commonEventList({application: true}), taskList: [], init: function () {},
  resetCommunication: function (node) {
    node.data.resets = (node.data.resets || 0) + 1;
    if (node.data.onReset) node.data.onReset(node);
  }
};
NM.driverList.comstate = comDriver;

// A started node (data, state, System.Status 1), as after its driver's init.
function startedNode() {
  var node = NM.createNode("com-" + (++CS.nodes), "comstate");
  node.data = {resets: 0};
  node.state = {reset: true, managed: true};
  node.status["System.Status"] = 1;
  return node;
}

function nowSeconds() {
  return Math.round(Clock.now() / 1000);
}

// Moves the test clock `seconds` forward.
function later(seconds) {
  Clock.advance(seconds * 1000);
}

// Runs fn(rec) with recorders in place of the log and event managers. rec.logs: [object,
// value, level, type] of node events; rec.fired: [object, value, level] of delivered events.
function withComSeams(fn) {
  var rec = {logs: [], fired: []};
  withHooks({
    log: function (date, nodeID, type, level, event) {
      if (type != NM.TYPE.SYSTEM) rec.logs.push([event.object, event.value, level, type]);
      return type == NM.TYPE.ACKNOWLEDGED ? -1 : rec.logs.length;
    },
    event: function (evt) {
      rec.fired.push([evt.object, evt.value, evt.level]);
    }
  }, function () {
    fn(rec);
  });
}

// test() on the test clock.
function clockTest(name, fn) {
  test(name, function () {
    withTestClock(fn);
  });
}

// [error state, lost, error, System.Status] of a node.
function comView(node) {
  return [NM.getNodeStatus(node, ERRSTATE), NM.getNodeStatus(node, LOST), NM.getNodeStatus(node, COMERR),
          node.status["System.Status"]];
}

freshDB("comstate");

test("nodes not started by their driver, retired nodes and missing nodes are skipped", function () {
  var noState = startedNode(), noData = startedNode(), retired = startedNode();
  delete noState.state;
  delete noData.data;
  NM.deleteNode(retired.nodeID);
  var cases = [noState, noData, retired];
  for (var i = 0; i < cases.length; i++) {
    NM.checkCommunicationState(cases[i], "BASE", false);
    NM.checkCommunicationState(cases[i]);
    assertEqual(NM.getNodeStatus(cases[i], ERRSTATE), null, "case " + i + ": no flag");
    assertTrue(!cases[i].data || cases[i].data.comState === undefined, "case " + i + ": no record");
  }
  NM.checkCommunicationState(undefined, "BASE", false);
  NM.checkCommunicationState(null);
});

clockTest("the record: created at the first check with the grace period setting and the stored alarms", function () {
  var plain = startedNode(), alarmed = startedNode();
  alarmed.status[LOST] = 1;
  alarmed.status[COMERR] = 1;
  withNodeSettings({"acquisition.comLostGracePeriod": 42}, function () {
    NM.checkCommunicationState(plain, "DATA", true);
    NM.checkCommunicationState(alarmed, "DATA", false);
  });
  var now = nowSeconds(), cs = plain.data.comState;
  assertEqual([cs.comLostAlarm, cs.comErrorAlarm, cs.gracePeriod, cs.errorDate], [false, false, 42, false]);
  assertEqual([cs.lastAcquisition, cs.lastReset], [now, now], "times in whole seconds of the clock");
  var ca = alarmed.data.comState;
  assertEqual([ca.comLostAlarm, ca.comErrorAlarm, ca.gracePeriod, ca.errorDate], [true, true, 42, now],
              "the grace period starts at the first failure");
  NM.checkCommunicationState(plain, "MAIN", false);
  assertEqual(plain.data.comState.gracePeriod, 42, "kept from the record's creation");
});

clockTest("C1, C2: a failing session: the alarm after the grace period, lost with BASE in the error state, error otherwise", function () {
  // [failing sessions in order, alarm raised, System.Status]
  var cases = [
    [["BASE"], LOST, 4], [["MAIN"], COMERR, 2], [["DATA"], COMERR, 2], [["BASE,MAIN"], LOST, 4], [["PRXY"], COMERR, 2],
    [["AUTH", "TOUT"], COMERR, 2], [["BASE", "MAIN"], LOST, 4], [["MAIN", "BASE"], LOST, 4]
  ];
  withComSeams(function (rec) {
    for (var i = 0; i < cases.length; i++) {
      var c = cases[i], node = startedNode(), what = "case " + i + " " + c[0].join("+"), other = c[1] == LOST ? COMERR : LOST;
      for (var j = 0; j < c[0].length; j++) NM.checkCommunicationState(node, c[0][j], false);
      var cs = node.data.comState;
      assertEqual(cs.errorDate, nowSeconds(), what + ": grace period running");
      later(179);
      NM.checkCommunicationState(node, c[0][c[0].length - 1], false);
      assertEqual([NM.getNodeStatus(node, LOST), NM.getNodeStatus(node, COMERR)], [null, null],
                  what + ": no alarm within the grace period");
      var logs = rec.logs.length;
      later(1);
      NM.checkCommunicationState(node, c[0][c[0].length - 1], false);
      assertEqual([NM.getNodeStatus(node, c[1]), NM.getNodeStatus(node, other), node.status["System.Status"]], [1, null, c[2]],
                  what + ": alarm");
      assertEqual(rec.logs.slice(logs), [[c[1], 1, c[1] == LOST ? 4 : 2, 0]], what + ": logged once");
      assertEqual(rec.fired[rec.fired.length - 1], [c[1], 1, c[1] == LOST ? 4 : 2], what + ": fired");
      assertEqual([cs.comLostAlarm, cs.comErrorAlarm, cs.errorDate], [c[1] == LOST, c[1] == COMERR, false], what + ": record");
      // Still failing: a new grace period starts, and its end raises nothing new.
      NM.checkCommunicationState(node, c[0][0], false);
      assertEqual(cs.errorDate, nowSeconds(), what + ": next grace period");
      later(400);
      logs = rec.logs.length;
      NM.checkCommunicationState(node, c[0][0], false);
      assertEqual([rec.logs.length, NM.getNodeStatus(node, other), node.status["System.Status"]], [logs, null, c[2]],
                  what + ": no second event, never the other alarm");
    }
  });
});

clockTest("C2: an error alarm becomes the lost alarm when BASE fails later", function () {
  withComSeams(function (rec) {
    var node = startedNode();
    NM.checkCommunicationState(node, "MAIN", false);
    later(200);
    NM.checkCommunicationState(node, "MAIN", false);
    assertEqual(comView(node), ["MAIN", null, 1, 2]);
    NM.checkCommunicationState(node, "BASE", false);
    later(200);
    NM.checkCommunicationState(node, "MAIN", false);  // the flags of the call that ends the grace period do not matter
    assertEqual(comView(node), ["MAIN,BASE", 1, 1, 4]);
    assertEqual([node.data.comState.comLostAlarm, node.data.comState.comErrorAlarm], [true, true]);
  });
});

clockTest("C1: a shortened grace period from the settings", function () {
  withNodeSettings({"acquisition.comLostGracePeriod": 5}, function () {
    var node = startedNode();
    NM.checkCommunicationState(node, "BASE", false);
    later(4);
    NM.checkCommunicationState(node, "BASE", false);
    assertEqual(NM.getNodeStatus(node, LOST), null, "4 s of 5");
    later(1);
    NM.checkCommunicationState(node, "BASE", false);
    assertEqual(comView(node), ["BASE", 1, null, 4]);
  });
});

clockTest("C3: resets at most every resetInterval after a failure, never for PRXY, success resets nothing", function () {
  // [settings, flags, success, seconds since the last reset, reset expected]
  var cases = [
    [{}, "MAIN", false, 25, true], [{}, "MAIN", false, 19, false], [{}, "MAIN", false, 20, true], [{}, "BASE", false, 1000, true],
    [{}, "AUTH", false, 21, true],
    [{}, "PRXY", false, 1000, false], [{}, "PRXY,MAIN", false, 1000, false], [{}, "MAIN,PRXY", false, 1000, false],
    [{}, "MAIN", true, 1000, false], [{"acquisition.resetInterval": 5}, "MAIN", false, 8, true],
    [{"acquisition.resetInterval": 5}, "MAIN", false, 2, false], [{"acquisition.resetInterval": 100}, "MAIN", false, 60, false],
    [{"acquisition.resetInterval": 100}, "MAIN", false, 120, true]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i], node = startedNode(), what = "case " + i + ": " + Assert.show(c);
    node.state.reset = false;
    NM.checkCommunicationState(node, "DATA", true);
    later(c[3]);
    var before = node.data.comState.lastReset;
    withNodeSettings(c[0], function () {
      NM.checkCommunicationState(node, c[1], c[2]);
    });
    var cs = node.data.comState;
    assertEqual([node.data.resets, node.state.reset], c[4] ? [1, true] : [0, false], what);
    if (c[4]) assertEqual(cs.lastReset, nowSeconds(), what + ": lastReset now");
    else assertEqual(cs.lastReset, before, what + ": lastReset kept");
  }
  // One failing session reported again and again: one reset per interval.
  var node = startedNode();
  NM.checkCommunicationState(node, "MAIN", false);
  later(30);
  for (var k = 0; k < 5; k++) {
    NM.checkCommunicationState(node, "MAIN", false);
    later(3);
  }
  assertEqual(node.data.resets, 1, "reports within the interval");
  later(5);
  NM.checkCommunicationState(node, "MAIN", false);
  assertEqual(node.data.resets, 2, "the next interval");
});

clockTest("C5, C2: the watchdog: no report for hangTimeout adds HANG, resets, and ends in the error alarm", function () {
  // [settings, seconds since the last report, hang expected]
  var cases = [[{}, 100, false], [{}, 179, false], [{}, 180, true], [{"acquisition.hangTimeout": 10}, 30, true],
               [{"acquisition.hangTimeout": 10}, 3, false], [{"acquisition.hangTimeout": 600}, 400, false]];
  resetNodeManager();
  withComSeams(function (rec) {
    for (var i = 0; i < cases.length; i++) {
      var c = cases[i], node = startedNode(), what = "case " + i + ": " + Assert.show(c);
      NM.checkCommunicationState(node, "DATA", true);
      later(c[1]);
      withNodeSettings(c[0], function () {
        NM.checkCommunicationState(node);
      });
      assertEqual([NM.getNodeStatus(node, ERRSTATE), node.data.resets], c[2] ? ["HANG", 1] : [null, 0], what);
      if (!c[2]) continue;
      later(200);
      withNodeSettings(c[0], function () {
        NM.checkAllCommunication();
      });
      assertEqual(comView(node), ["HANG", 0, 1, 2], what + ": the error alarm, not the lost one");
    }
  });
});

clockTest("C5: any report removes HANG", function () {
  // [flags, success, error state afterwards]
  var cases = [["DATA", true, ""], ["MAIN", false, "MAIN"], ["BASE", true, ""], ["ALRM", false, "ALRM"]];
  for (var i = 0; i < cases.length; i++) {
    var node = startedNode();
    NM.checkCommunicationState(node, "DATA", true);
    later(500);
    NM.checkCommunicationState(node);
    assertEqual(NM.getNodeStatus(node, ERRSTATE), "HANG", "case " + i + ": hanging");
    NM.checkCommunicationState(node, cases[i][0], cases[i][1]);
    assertEqual(NM.getNodeStatus(node, ERRSTATE), cases[i][2], "case " + i);
    assertEqual(node.data.comState.lastAcquisition, nowSeconds(), "case " + i + ": the report is the last acquisition");
    NM.checkCommunicationState(node);
    assertEqual(NM.getNodeStatus(node, ERRSTATE), cases[i][2], "case " + i + ": the watchdog is content");
  }
});

clockTest("C4: recovery: clearing the last flag ends both alarms in one call, each with a level-1 event", function () {
  withComSeams(function (rec) {
    var node = startedNode();
    NM.checkCommunicationState(node, "MAIN", false);
    later(200);
    NM.checkCommunicationState(node, "MAIN", false);
    NM.checkCommunicationState(node, "BASE", false);
    later(200);
    NM.checkCommunicationState(node, "BASE", false);
    assertEqual(comView(node), ["MAIN,BASE", 1, 1, 4]);
    var logs = rec.logs.length, fired = rec.fired.length;
    NM.checkCommunicationState(node, "MAIN", true);
    NM.checkCommunicationState(node, "PRXY", true);  // a flag that is not in error changes nothing
    assertEqual([comView(node), rec.logs.length], [["BASE", 1, 1, 4], logs], "a flag left: both alarms stay");
    NM.checkCommunicationState(node, "BASE", true);
    assertEqual(comView(node), ["", 0, 0, 1]);
    assertEqual(rec.logs.slice(logs), [[LOST, 0, 1, 0], [COMERR, 0, 1, 0]], "both ends logged in the same call");
    assertEqual(rec.fired.slice(fired), [[LOST, 0, 1], [COMERR, 0, 1]]);
    var cs = node.data.comState;
    assertEqual([cs.comLostAlarm, cs.comErrorAlarm, cs.errorDate, node.state.reset], [false, false, false, false]);
  });
});

test("a node loaded with the lost alarm: its first successful DATA session ends it", function () {
  resetNodeManager();
  freshDB("comstate");
  DB.insert("nodes", {nodeID: "restored", nodeClass: "comstate"});
  var rows = [[LOST, "1"], ["System.Status", "4"], [ERRSTATE, ""]];
  for (var i = 0; i < rows.length; i++) DB.insert("status", {nodeID: "restored", object: rows[i][0], value: rows[i][1]});
  NM.loadNodeList();
  var node = NM.find("restored");
  assertEqual([node.event[LOST].level, node.status["System.Status"]], [4, 4], "the alarm restored");
  node.data = {};
  node.state = {reset: true, managed: true};
  withComSeams(function (rec) {
    NM.checkCommunicationState(node, "DATA", true);
    assertEqual(comView(node), ["", 0, 0, 1]);
    assertEqual(rec.logs, [[LOST, 0, 1, 0]], "the end logged once");
    assertEqual([node.state.dataValid, node.data.comState.comLostAlarm], [true, false]);
    NM.checkCommunicationState(node, "DATA", true);
    assertEqual(rec.logs.length, 1, "nothing more");
  });
  assertEqual(DB.query("SELECT value FROM status WHERE nodeID = 'restored' AND object = '{0}';", LOST), [{value: "0"}]);
});

test("data validity: the first DATA success, System.Status 0 written as 1", function () {
  // [System.Status before, dataValid before, flags, success, System.Status after, dataValid after]
  var U = undefined;
  var cases = [
    [0, U, "DATA", true, 1, true], [0, false, "MAIN,DATA", true, 1, true], [2, U, "DATA", true, 2, true],
    [0, true, "DATA", true, 0, true], [0, U, "DATA", false, 0, U], [0, U, "MAIN", true, 0, U], [U, U, "DATA", true, U, true]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i], node = startedNode(), what = "case " + i + ": " + Assert.show(c);
    if (c[0] === U) delete node.status["System.Status"];
    else node.status["System.Status"] = c[0];
    if (c[1] !== U) node.state.dataValid = c[1];
    NM.checkCommunicationState(node, c[2], c[3]);
    assertEqual([node.status["System.Status"], node.state.dataValid], [c[4], c[5]], what);
    var row = DB.query("SELECT value FROM status WHERE nodeID = '{0}' AND object = 'System.Status';", node.nodeID);
    assertEqual(row, c[0] === 0 && c[4] === 1 ? [{value: "1"}] : [], what + ": status row");
    if (c[5] && !c[1]) assertEqual([node.status[LOST], node.status[COMERR]], [0, 0], what + ": both alarms stored as 0");
  }
});

clockTest("C3: resetCommunication: state.reset, the driver's reset once, no recursion, nothing without a state", function () {
  var node = startedNode(), depth = 0, maxDepth = 0;
  node.state.reset = false;
  node.data.onReset = function (n) {
    depth++;
    maxDepth = Math.max(maxDepth, depth);
    NM.resetCommunication(n);  // a driver reset that resets again
    NM.checkCommunicationState(n, "BASE", false);
    depth--;
  };
  NM.checkCommunicationState(node, "DATA", true);
  later(100);
  NM.checkCommunicationState(node, "BASE", false);
  assertEqual([node.data.resets, maxDepth, node.state.reset, node.state.resetInProgress], [1, 1, true, false]);
  NM.resetCommunication(node);
  assertEqual([node.data.resets, node.state.resetInProgress], [2, false], "a direct reset");

  var bare = startedNode();
  delete bare.state;
  NM.resetCommunication(bare);
  assertEqual([bare.data.resets, bare.state], [0, undefined], "no state: nothing");
  var noReset = startedNode();
  noReset.driver = {id: "plain", eventList: []};
  noReset.state.reset = false;
  NM.resetCommunication(noReset);
  assertEqual([noReset.state.reset, noReset.state.resetInProgress], [true, false], "a driver without resetCommunication");
  NM.resetCommunication(undefined);
});

clockTest("C1, C3: a driver reset that throws is contained: the state machine still raises its alarm", function () {
  var node = startedNode(), errors;
  node.data.onReset = function () {
    throw new Error("socket already closed");
  };
  NM.checkCommunicationState(node, "BASE", false);
  later(200);
  errors = capturedErrors(function () {
    NM.checkCommunicationState(node, "BASE", false);
  });
  assertEqual([node.data.resets, node.state.resetInProgress], [1, false]);
  assertEqual(comView(node), ["BASE", 1, null, 4], "the lost alarm at the end of the grace period");
  assertTrue(errors.length > 0 && /socket already closed/.test(errors.join("\n")),
             "the failure reported: " + errors.join(" | "));
});
