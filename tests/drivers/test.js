// test.js: the test driver (class "test"), one example of the driver contract written in
// scripts/drivers/README.md (the contract is there, not here). Tests copy it into an
// installation directory as scripts/drivers/test.js, where it overrides nothing of the package
// (which has no such driver). What each node's sessions do is scripted by the test through
// files of the installation directory, read at every session:
//
//   test_driver/script.json  {defaults: <behaviour>, nodes: {<nodeID>: <behaviour>},
//                             controlInterval: ms}
//     <behaviour>: {product: <session>, data: <session>, initThrows: bool, closeThrows: bool,
//                   eventList: [extra rows]}
//     <session>:  {mode: "ok" | "fail" | "throw" | "escape" | "hang", delay: ms before the
//                  outcome, values: {object: value}, flag: the reported flag(s), tags: text}
//       "fail" reports failure; "throw" raises inside the session, which records
//       data.lastError and reports failure (as drivers do); "escape" lets the exception reach
//       the task scheduler; "hang" sleeps for `delay` (default for ever) and reports nothing.
//   test_driver/commands.json  [{op: "create", nodeID, nodeClass, status} | {op: "delete",
//                  nodeID or nodeIDs} | {op: "reset", nodeID} | {op: "checkAccess", nodeID}]:
//       run once by the control task, then removed; results land in the state file.
//
// The control task (a node manager task added by initDriver) also writes
// test_driver/state.json: every node (class, status objects, event records, acquisition state,
// communication record), the session counters per node, the recent-event feed, the status
// counts and the results of the commands run so far.
NodeManager.driverList["test"] = (function () {
  var DIR = "test_driver/";
  var has = Object.prototype.hasOwnProperty;

  function readJSON(name, fallback) {
    var text = File.get(DIR + name);
    if (!text) return fallback;
    try {
      return JSON.parse(text);
    } catch (e) {
      error("TestDriver", "{0}: {1}", name, e);
      return fallback;
    }
  }

  // Whole or not at all (readers poll the file).
  function writeJSON(name, value) {
    var failure = File.writeAtomic(DIR + name, JSON.stringify(value));
    if (failure) error("TestDriver", "{0}", failure);
  }

  var driver = {
    id: "test",
    eventList: NodeManager.commonEventList().concat([
      {obj: "Test.Match", op: "match", val: 7, level: 2},
      {obj: "Test.Gt", op: "gt", val: 10, level: 3},
      {obj: "Test.Lt", op: "lt", val: 0, level: 2},
      {obj: "Test.Dynamic", op: "eq", val: 1, level: function (node) {
        var v = NodeManager.getNodeStatus(node, "Test.DynamicLevel");
        return v === null ? 2 : v;
      }}
    ]),
    adapterList: {
      "Test.Renamed": "Test.Target",
      "Test.Hidden": null,
      "Test.Split": function (node, value) {
        NodeManager.set(node, "Test.SplitHigh", Math.floor(value / 100));
        return ["Test.SplitLow", value % 100];
      }
    },
    taskList: [
      {actionName: "getProductInfo", delay: 0, polling: 1},
      {actionName: "getData", delay: 0, polling: 1}
    ],
    counters: {},
    commandResults: [],

    behaviour: function (nodeID) {
      var script = readJSON("script.json", {});
      var nodes = script.nodes || {};
      return has.call(nodes, nodeID) ? nodes[nodeID] : script.defaults || {};
    },

    count: function (node, what) {
      var c = driver.counters[node.nodeID] || (driver.counters[node.nodeID] = {});
      c[what] = (c[what] || 0) + 1;
    },

    checker: function (task) {
      var node = task.args[0];
      if (!node.state) return true;
      if (task.actionName == "getProductInfo") return node.state.reset === true;
      return node.state.reset === false && node.state.managed === true;
    },

    initDriver: function () {
      File.createPath(DIR);
      var interval = Number(readJSON("script.json", {}).controlInterval) || 200;
      NodeManager.addTask({name: "Test Driver Control", delay: 0, interval: interval, action: driver.control});
    },

    init: function (node) {
      driver.count(node, "init");
      var b = driver.behaviour(node.nodeID);
      if (b.initThrows) throw new Error("init failed on purpose for " + node.nodeID);
      node.data = {pollingRate: NodeManager.getPollingRate(), lastError: false};
      node.state = {reset: true, managed: true, dataValid: false};
      if (b.eventList) node.eventList = b.eventList;
      NodeManager.addDriverTasks(node, driver);
      if (NodeManager.getNodeStatus(node, "System.Status") === null) node.status["System.Status"] = 1;
    },

    // Runs one scripted session; true when it succeeded. Values are stored first.
    session: function (node, name, defaultFlag) {
      driver.count(node, name);
      var s = driver.behaviour(node.nodeID)[name] || {};
      var mode = s.mode || "ok", flag = s.flag || defaultFlag;
      if (mode == "hang") {
        System.sleep(s.delay === undefined ? 1e9 : s.delay);
        return undefined;
      }
      if (s.delay) System.sleep(s.delay);
      if (mode == "escape") throw new Error("session escaped on purpose");
      try {
        if (mode == "throw") throw new Error("session failed on purpose");
        var values = s.values || {};
        for (var object in values)
          if (has.call(values, object)) NodeManager.set(node, object, values[object]);
        if (s.tags) NodeManager.addTags(node, "System.Tag", s.tags);
      } catch (e) {
        node.data.lastError = {error: e, action: name};
        mode = "fail";
      }
      return {flag: flag, ok: mode == "ok"};
    },

    getProductInfo: function (node) {
      var r = driver.session(node, "product", "BASE");
      if (!r) return;
      node.state.reset = !r.ok;
      NodeManager.setManagedState(node);
      NodeManager.checkCommunicationState(node, r.flag, r.ok);
    },

    getData: function (node) {
      var r = driver.session(node, "data", "DATA");
      if (r) NodeManager.checkCommunicationState(node, r.flag, r.ok);
    },

    resetCommunication: function (node) {
      driver.count(node, "reset");
    },

    checkAccess: function (node) {
      driver.count(node, "checkAccess");
      return true;
    },

    close: function (node) {
      driver.count(node, "close");
      var c = driver.counters[node.nodeID];
      c.closeListed = NodeManager.nodeList[node.nodeID] === node;
      if (driver.behaviour(node.nodeID).closeThrows) throw new Error("close failed on purpose");
    },

    runCommand: function (c) {
      var ids = c.nodeIDs || [c.nodeID];
      switch (c.op) {
        case "create":
          var node = NodeManager.createNode(c.nodeID, c.nodeClass || "test", c.status);
          return {op: c.op, nodeID: c.nodeID, created: !!node, found: node ? node.nodeID : null};
        case "delete":
          NodeManager.deleteNode(c.nodeIDs || c.nodeID);
          return {op: c.op, nodeIDs: ids};
        case "reset":
          NodeManager.resetCommunication(NodeManager.find(c.nodeID));
          return {op: c.op, nodeID: c.nodeID};
        case "checkAccess":
          NodeManager.checkAccess(ids);
          return {op: c.op, nodeIDs: ids};
        default:
          return {op: c.op, error: "unknown command"};
      }
    },

    control: function () {
      var commands = readJSON("commands.json", null);
      if (commands) {
        File.remove(DIR + "commands.json");
        for (var i = 0; i < commands.length; i++) {
          try {
            driver.commandResults.push(driver.runCommand(commands[i]));
          } catch (e) {
            driver.commandResults.push({op: commands[i].op, error: String(e)});
          }
        }
      }
      writeJSON("state.json", driver.snapshot());
    },

    snapshot: function () {
      var nodes = {};
      NodeManager.forEachNode(function (node) {
        var state = node.state ? {reset: node.state.reset, managed: node.state.managed, dataValid: node.state.dataValid,
                                  markForDeletion: node.state.markForDeletion} : null;
        nodes[node.nodeID] = {nodeClass: node.nodeClass, driver: node.driver ? node.driver.id : null, status: node.status,
                              event: node.event, state: state, comState: node.data ? node.data.comState || null : null,
                              lastError: node.data && node.data.lastError ? String(node.data.lastError.error) : null};
      });
      return {time: Date.now(), nodes: nodes, counters: driver.counters, eventList: NodeManager.eventList,
              statusCount: NodeManager.getNodeStatusCount(), commands: driver.commandResults,
              index: {name: Object.keys(NodeManager.index.name), hn: Object.keys(NodeManager.index.hn),
                      ip: Object.keys(NodeManager.index.ip)}};
    }
  };
  return driver;
})();
