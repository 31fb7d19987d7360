// test_node_structure.js: the node list of NodeManager (scripts/managers/node_manager.js): tags,
// the lookup index and find, createNode and deleteNode (retired nodes, the driver's close after
// the node left the list), identifiers that must survive the database, filters, the status
// count, the managed state, power providers, protocol capabilities, driver loading from a
// temporary drivers directory, and loadNodeList rebuilding nodes from a database file.
include("tests/script/lib/nodes.js");

var ST = {classes: 0, dbs: 0};

// Registers a driver object under a new class name; returns the class name.
function driverClass(members) {
  var cls = "structure_" + (++ST.classes), driver = {id: cls, eventList: [], taskList: [], init: function () {}};
  for (var k in members) driver[k] = members[k];
  NM.driverList[cls] = driver;
  return cls;
}

// createNode of a new node, checked to exist.
function made(id, cls, status) {
  var node = NM.createNode(id, cls, status);
  assertTrue(node && NM.nodeList[id] === node, "node " + Assert.show(id) + " created");
  return node;
}

// Runs fn with the given globals (name -> value) in place, then puts back what was there.
function withGlobals(values, fn) {
  var saved = {};
  for (var name in values) {
    saved[name] = {had: global.hasOwnProperty(name), value: global[name]};
    global[name] = values[name];
  }
  try {
    return fn();
  } finally {
    for (var n in saved) {
      if (saved[n].had) global[n] = saved[n].value;
      else delete global[n];
    }
  }
}

function nodeChanges(from) {
  var out = [], list = NM.eventList.slice(from);
  for (var i = 0; i < list.length; i++)
    if (list[i].id == "nodeChange") out.push(list[i].hasOwnProperty("nodeID") ? list[i].nodeID : null);
  return out;
}

function dbRows(sql) {
  var rows = DB.query(sql);
  assertTrue(rows !== false, sql);
  return rows;
}

// Waits (generously) until check() is true; false when it never became true.
function waitFor(check, ms) {
  for (var waited = 0; waited < ms; waited += 20) {
    if (check()) return true;
    System.sleep(20);
  }
  return check();
}

freshDB("structure");

test("addTags: new tags appended then sorted, one nodeChange; tags already present change nothing", function () {
  var cls = driverClass();
  // [initial value (undefined: absent), tags, expected value, nodeChange entries]
  var cases = [
    [undefined, "UPS,DEV", "DEV,UPS", 1], ["", "UPS,DEV", "DEV,UPS", 1], ["DEV,UPS", "UPS", "DEV,UPS", 0],
    ["DEV,UPS", "SDN,,MNG", "DEV,UPS,SDN,MNG", 1], ["DEV", "SIM,APP", "DEV,SIM,APP", 1],
    ["UPS", "LINUX,DEV", "DEV,UPS,LINUX", 1], [undefined, "", "", 0], ["DEV,UPS", "UPS,DEV", "DEV,UPS", 0],
    ["MNG,DEV", "PDU", "DEV,PDU,MNG", 1]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i], node = made("tags-" + i, cls), what = "case " + i + ": " + Assert.show(c[0]) + " + " + c[1];
    if (c[0] !== undefined) node.status["System.Tag"] = c[0];
    var feed = NM.eventList.length;
    NM.addTags(node, "System.Tag", c[1]);
    assertEqual(node.status["System.Tag"], c[2], what);
    assertEqual(nodeChanges(feed), c[3] ? [node.nodeID] : [], what + ": nodeChange");
  }
  var byID = made("tags-by-id", cls);
  NM.addTags("tags-by-id", "System.CommunicationErrorState", "MAIN,BASE");
  assertEqual(byID.status["System.CommunicationErrorState"], "MAIN,BASE", "by identifier, ungrouped tags keep their order");
  NM.addTags("no-such-node", "System.Tag", "DEV");
  NM.removeTags("no-such-node", "System.Tag", "DEV");
  DB.flush();
  assertEqual(dbRows("SELECT value FROM status WHERE nodeID = 'tags-0' AND object = 'System.Tag';"), [{value: "DEV,UPS"}]);
});

test("removeTags: first occurrence of each listed tag, no re-sort, nothing for an absent or empty list", function () {
  var cls = driverClass();
  // [initial value, tags, expected value, nodeChange entries]
  var cases = [
    ["DEV,UPS,MNG", "MNG", "DEV,UPS", 1], ["BASE,MAIN", "MAIN,BASE", "", 1], ["DEV,UPS", "PDU", "DEV,UPS", 0],
    [undefined, "DEV", undefined, 0], ["", "DEV", "", 0], ["MNG,DEV,UPS", "UPS", "MNG,DEV", 1], ["A,B,A", "A", "B,A", 1],
    ["DEV,UPS", "", "DEV,UPS", 0], ["DEV,UPS", "UP", "DEV,UPS", 0]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i], node = made("untag-" + i, cls), what = "case " + i + ": " + Assert.show(c[0]) + " - " + c[1];
    if (c[0] !== undefined) node.status["System.Tag"] = c[0];
    var feed = NM.eventList.length;
    NM.removeTags(node, "System.Tag", c[1]);
    assertEqual(node.status["System.Tag"], c[2], what);
    assertEqual(nodeChanges(feed), c[3] ? [node.nodeID] : [], what + ": nodeChange");
  }
});

test("sortTags: each group's first tag at its position, other tags left in place", function () {
  // [list, sorted, moved (undefined: not checked)]
  var cases = [
    [["UPS", "DEV"], ["DEV", "UPS"], true],
    [["DEV", "UPS", "SDN", "PWS", "LINUX"], ["DEV", "UPS", "SDN", "PWS", "LINUX"], false],
    [["SDN", "DEV", "UPS"], ["DEV", "UPS", "SDN"], true], [["SIM", "UPS", "APP"], ["APP", "UPS", "SIM"], true],
    [["DEV", "APP", "UPS"], ["DEV", "UPS", "APP"], true], [["PDU", "UPS", "DEV"], ["DEV", "UPS", "PDU"], true],
    [["X", "Y", "Z", "MNG"], ["X", "Y", "Z", "MNG"], false], [["MNG", "X", "Y", "Z"], ["X", "Y", "Z", "MNG"], true],
    [["WIN", "DEV"], ["DEV", "WIN"], undefined], [[], [], false], [["VMH", "COO"], ["VMH", "COO"], false]
  ];
  for (var i = 0; i < cases.length; i++) {
    var r = NM.sortTags(cases[i][0].slice());
    assertEqual(r[0], cases[i][1], "case " + i);
    if (cases[i][2] !== undefined) assertEqual(r[1], cases[i][2], "case " + i + ": moved");
  }
});

test("hasTag and getTags: the tag text anywhere in the value, by node or identifier", function () {
  var node = made("has-tags", driverClass(), {"System.Tag": "DEV,UPS,PWS"});
  // [node argument, object, tag, expected]
  var cases = [
    [node, "System.Tag", "UPS", true], [node, "System.Tag", "PS", true], [node, "System.Tag", "PDU", false],
    ["has-tags", "System.Tag", "PWS", true], ["no-such-node", "System.Tag", "DEV", false],
    [node, "System.Missing", "DEV", false], [undefined, "System.Tag", "DEV", false], [{}, "System.Tag", "DEV", false]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(NM.hasTag(cases[i][0], cases[i][1], cases[i][2]), cases[i][3], "case " + i);
  assertEqual(NM.getTags(node, "System.Tag", ["PWS", "PDU", "DEV"]), ["PWS", "DEV"]);
  assertEqual(NM.getTags("no-such-node", "System.Tag", ["DEV"]), []);
});

test("find: node list, ip index, host names and names case-insensitively, first registration wins", function () {
  resetNodeManager();
  var cls = driverClass();
  var a = made("node-a", cls, {"System.Name": "Alpha", "System.HostName": "Alpha.Example.COM", "System.IPAddress": "10.0.0.1"});
  var b = made("node-b", cls, {"System.Name": "ALPHA", "System.HostName": "beta.example.com", "System.IPAddress": "10.0.0.2"});
  var c = made("10.0.0.1", driverClass(), {"System.Name": 123});  // another class: not a's address
  var d = made("node-d", cls, {"System.HostName": "10.0.0.2", "System.Name": "beta.example.com"});
  // [argument, expected node]
  var cases = [
    ["node-a", a], ["NODE-A", undefined], ["10.0.0.1", c], ["10.0.0.2", b], ["alpha", a], ["ALPHA", a],
    ["alpha.example.com", a], ["BETA.example.COM", b], ["123", c], ["node-b", b], ["node-d", d], [5, undefined],
    [null, undefined],
    [undefined, undefined], ["", undefined], ["toString", undefined], ["__proto__", undefined], ["constructor", undefined]
  ];
  for (var i = 0; i < cases.length; i++)
    assertTrue(NM.find(cases[i][0]) === cases[i][1], "find " + Assert.show(cases[i][0]));
  assertEqual([a.index, b.index], [{name: "alpha", hn: "alpha.example.com", ip: "10.0.0.1"},
                                   {name: "node-b", hn: "beta.example.com", ip: "10.0.0.2"}], "keys recorded per node");
});

test("updateIndex: a new value moves the key, an empty value releases it, a held key stays with its holder", function () {
  resetNodeManager();
  var cls = driverClass();
  var a = made("idx-a", cls, {"System.Name": "Shared", "System.IPAddress": "10.9.0.1"});
  var b = made("idx-b", cls, {"System.Name": "Other"});
  // [node, object, value, expectations: [find argument, expected node or null]]
  var steps = [
    [b, "System.Name", "shared", [["shared", a], ["other", b]]],
    [a, "System.Name", "Renamed", [["renamed", a], ["shared", null], ["other", b]]],
    [b, "System.Name", "Shared", [["shared", b], ["other", null]]],
    [a, "System.IPAddress", "", [["10.9.0.1", null]]],
    [a, "System.IPAddress", "10.9.0.2", [["10.9.0.2", a]]],
    [a, "System.IPAddress", 0, [["10.9.0.2", null]]],
    [a, "System.HostName", "host-a", [["HOST-A", a]]],
    [b, "System.HostName", "HOST-A", [["host-a", a]]],
    [a, "System.Location", "renamed", [["renamed", a]]]
  ];
  for (var i = 0; i < steps.length; i++) {
    var s = steps[i];
    NM.set(s[0], s[1], s[2]);
    for (var j = 0; j < s[3].length; j++) {
      var found = NM.find(s[3][j][0]);
      assertTrue(found === (s[3][j][1] || undefined),
                 "step " + i + ": find " + s[3][j][0] + " gave " + (found && found.nodeID));
    }
  }
  assertEqual(a.index, {name: "renamed", hn: "host-a"}, "the keys a holds");
  assertEqual(b.index, {name: "shared"}, "the keys b holds");
});

test("an address with capital letters is found by its own text", function () {
  resetNodeManager();
  var node = made("v6-node", driverClass(), {"System.IPAddress": "FE80::1A2B"});
  assertTrue(NM.find("fe80::1a2b") === node, "lower-case text");
  assertTrue(NM.find(node.status["System.IPAddress"]) === node, "the stored address");
});

test("createNode: a new node with its driver, init task, row and nodeChange; the same class only takes values", function () {
  resetNodeManager();
  freshDB("structure");
  var cls = driverClass();
  var feed = NM.eventList.length;
  var node = NM.createNode("new-node", cls, {"System.Location": "Lab", "Test.N": "5"});
  assertTrue(NM.nodeList["new-node"] === node && NM.find("new-node") === node);
  assertEqual(NM.nodeOrder, ["new-node"]);
  assertTrue(node.driver === NM.driverList[cls], "driver attached");
  assertEqual([node.nodeID, node.nodeClass, node.status],
              ["new-node", cls, {"System.Name": "new-node", "System.Location": "Lab", "Test.N": 5}]);
  assertEqual([node.taskList.taskList.length, node.taskList.taskList[0].name], [1, "[new-node] -> init"],
              "the driver's init scheduled");
  assertTrue(node.lock && typeof node.lock.lock == "function", "a lock");
  assertEqual(nodeChanges(feed), ["new-node"]);
  assertEqual(dbRows("SELECT nodeID, nodeClass FROM nodes;"), [{nodeID: "new-node", nodeClass: cls}]);

  feed = NM.eventList.length;
  var again = NM.createNode("new-node", cls, {"Test.N": 6, "Test.M": "x"});
  assertTrue(again === node, "the same node");
  assertEqual([node.status["Test.N"], node.status["Test.M"], node.taskList.taskList.length], [6, "x", 1]);
  assertEqual(nodeChanges(feed), [], "nothing created");
  assertTrue(NM.createNode("new-node", cls) === node, "without values");
  assertEqual(NM.nodeOrder, ["new-node"]);
});

test("createNode with another class: the node is rebuilt in place, keeps PWS, the old one is retired", function () {
  resetNodeManager();
  freshDB("structure");
  var oldClass = driverClass(), newClass = driverClass();
  made("first", oldClass);
  var old = made("swap", oldClass, {"System.Tag": "DEV,UPS,PWS", "System.IPAddress": "10.3.0.1", "Test.Old": 1});
  made("last", oldClass);
  var ran = [];
  var newNode = NM.createNode("swap", newClass, {"Test.New": 2});
  assertTrue(newNode !== old && NM.nodeList.swap === newNode, "a new node");
  assertEqual(NM.nodeOrder, ["first", "swap", "last"], "in the place of the old one");
  assertEqual(newNode.status, {"System.Tag": "PWS", "System.Name": "swap", "Test.New": 2}, "PWS kept, nothing else");
  assertTrue(old.retired === true && NM.find("10.3.0.1") === undefined, "the old node retired, its keys released");
  assertTrue(NM.find("SWAP") === newNode && newNode.index.name === "swap", "the new node holds the name");
  assertEqual(dbRows("SELECT nodeClass FROM nodes WHERE nodeID = 'swap';"), [{nodeClass: newClass}]);

  // The retired node takes no more values, and its tasks are never run again.
  NM.set(old, "Test.Old", 9);
  assertEqual(old.status["Test.Old"], 1);
  old.taskList.addTask({name: "late", noThread: true, action: function () { ran.push("old"); }});
  newNode.taskList.addTask({name: "fresh", noThread: true, action: function () { ran.push("new"); }});
  NM.loopPass(Date.now());
  assertEqual(ran, ["new"]);
  // Without PWS on the node it replaces, a new node gets no tags.
  var plain = NM.createNode("first", newClass);
  assertEqual(plain.status, {"System.Name": "first"});
});

test("createNode with an identifier known only through the index: values go to that node", function () {
  resetNodeManager();
  freshDB("structure");
  var cls = driverClass(), other = driverClass();
  var byIP = made("dev-ip", cls, {"System.IPAddress": "10.4.0.1", "System.Tag": "DEV,PWS"});
  var byName = made("dev-name", cls, {"System.Name": "Rack UPS"});
  var feed = NM.eventList.length;
  // [identifier, class, status, the node the values reach]
  var cases = [["10.4.0.1", cls, {"Test.A": 1}, byIP], ["rack ups", cls, {"Test.B": 2}, byName]];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    assertEqual(NM.createNode(c[0], c[1], c[2]), undefined, "case " + i + ": nothing stored under " + c[0]);
    for (var k in c[2]) assertEqual(c[3].status[k], c[2][k], "case " + i);
  }
  assertEqual(NM.nodeOrder, ["dev-ip", "dev-name"]);
  assertEqual(nodeChanges(feed), []);
  // Under another class a node is created under the identifier; the power source stays one.
  var created = NM.createNode("10.4.0.1", other, {"Test.C": 3});
  assertTrue(NM.nodeList["10.4.0.1"] === created && created.nodeClass == other);
  assertEqual([created.status["System.Tag"], created.status["Test.C"], byIP.retired], ["PWS", 3, undefined]);
  assertEqual(dbRows("SELECT nodeID FROM nodes ORDER BY nodeID;"),
              [{nodeID: "10.4.0.1"}, {nodeID: "dev-ip"}, {nodeID: "dev-name"}]);
});

test("deleteNode: out of the list at once, the driver's close runs afterwards as a node manager task", function () {
  resetNodeManager();
  freshDB("structure");
  var closes = [];
  var closing = driverClass({close: function (node) {
    closes.push({id: node.nodeID, inList: NM.nodeList[node.nodeID] === node, found: NM.find(node.nodeID) !== undefined,
                 marked: node.state.markForDeletion === true, retired: node.retired === true});
  }});
  var node = made("to-close", closing, {"System.HostName": "closer", "Test.V": 1});
  node.state = {reset: false, managed: true};
  node.data = {};
  var keep = made("kept", closing);
  var feed = NM.eventList.length;
  NM.deleteNode("to-close");
  assertTrue(NM.nodeList["to-close"] === undefined && NM.find("closer") === undefined && node.retired === true);
  assertEqual(NM.nodeOrder, ["kept"]);
  assertEqual(closes, [], "close is not called inside deleteNode");
  assertEqual(NM.taskList.taskList.length, 1);
  assertEqual(NM.taskList.taskList[0].name, "Close 'to-close'");
  assertEqual(nodeChanges(feed), [null], "one nodeChange without identifier");
  assertEqual(dbRows("SELECT nodeID FROM nodes;"), [{nodeID: "kept"}]);
  assertEqual(dbRows("SELECT count(*) AS n FROM status WHERE nodeID = 'to-close';"), [{n: "0"}]);

  NM.loopPass(Date.now());
  assertTrue(waitFor(function () { return closes.length > 0; }, 5000), "close ran on a pool thread");
  assertEqual(closes, [{id: "to-close", inList: false, found: false, marked: true, retired: true}]);

  // A retired node takes nothing more: no value, no row, no communication check.
  NM.set(node, "Test.V", 2);
  NM.set(node, "Test.New", 1);
  NM.checkCommunicationState(node, "BASE", false);
  assertEqual([node.status["Test.V"], node.status.hasOwnProperty("Test.New"), node.data.comState], [1, false, undefined]);
  assertEqual(dbRows("SELECT count(*) AS n FROM status WHERE nodeID = 'to-close';"), [{n: "0"}], "no row reappears");
  assertTrue(NM.nodeList.kept === keep);
});

test("deleteNode: rows of listed and index-found nodes, other managers told, MNG pass, status count flagged", function () {
  resetNodeManager();
  freshDB("structure");
  var plain = driverClass(), calls = [];
  var pws = made("ups-pws", plain, {"System.Tag": "DEV,UPS,PWS", "System.IPAddress": "10.5.0.1"});
  var psc = made("ups-psc", plain, {"System.Tag": "PSC"});
  var other = made("other", plain, {"Test.V": 1});
  var dev = made("dev-only", plain, {"System.Tag": "DEV"});  // a DEV node without MNG until the next pass
  DB.insert("nodes", {nodeID: "db-only", nodeClass: "x"});
  DB.insert("status", {nodeID: "db-only", object: "System.Name", value: "db-only"});
  var proxy = {clientList: {"ups-pws": {}, "ups-psc": {}}, clientCount: 1};
  withHooks({
    nodeRemoved: [function (id) { calls.push("deletePowerLinks " + id); }, function (id) { NM.dropProxyClient(proxy, id); }],
    powerSourceRemoved: function () { calls.push("unsetPowerSource"); }
  }, function () {
    NM.launchNodeStatusCount = false;
    NM.deleteNode(["10.5.0.1", 42, "ups-psc", "db-only", "unknown"]);
  });
  assertEqual(NM.nodeOrder, ["other", "dev-only"]);
  assertEqual(calls, ["deletePowerLinks ups-pws", "unsetPowerSource", "deletePowerLinks ups-psc", "unsetPowerSource"]);
  assertEqual([proxy.clientList, proxy.clientCount], [{}, 0], "client list emptied, count not below 0");
  assertEqual(NM.taskList.taskList.length, 0, "a driver without close is simply dropped");
  assertEqual(dbRows("SELECT nodeID FROM nodes ORDER BY nodeID;"), [{nodeID: "dev-only"}, {nodeID: "other"}]);
  assertEqual(dbRows("SELECT DISTINCT nodeID FROM status ORDER BY nodeID;"), [{nodeID: "dev-only"}, {nodeID: "other"}]);
  assertEqual(dev.status["System.Tag"], "DEV,MNG", "the MNG pass ran");
  assertTrue(NM.launchNodeStatusCount, "status count to recompute");
  assertTrue(pws.retired && psc.retired && !other.retired);
  NM.deleteNode("other");
  assertEqual(NM.nodeOrder, ["dev-only"], "a single identifier");
});

test("identifiers with quotes, slashes and non-ASCII text survive the database round trip", function () {
  resetNodeManager();
  freshDB("structure");
  var cls = driverClass();
  var ids = ["it's", "say \"hi\"", "nmc/0123456789ABCDEF", "ups/#001", "caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5", "back\\slash",
             "{0} and {1}", "semi; DROP TABLE nodes; --", "%_wild*", "line\nbreak", "\xe9t\xe9"];
  for (var i = 0; i < ids.length; i++) made(ids[i], cls, {"System.Location": "at " + ids[i], "Test.N": i});
  DB.flush();
  resetNodeManager();
  NM.loadNodeList();
  assertEqual(NM.nodeOrder.slice().sort(), ids.slice().sort(), "the same identifiers");
  for (var j = 0; j < ids.length; j++) {
    var node = NM.nodeList[ids[j]];
    assertEqual(node.status, {"System.Name": ids[j], "System.Location": "at " + ids[j], "Test.N": j},
                "node " + Assert.show(ids[j]));
    assertTrue(NM.find(ids[j]) === node);
  }
  NM.deleteNode(ids);
  assertEqual(NM.nodeOrder, []);
  assertEqual(dbRows("SELECT (SELECT count(*) FROM nodes) AS n, (SELECT count(*) FROM status) AS s;"), [{n: "0", s: "0"}]);
});

test("a node list or status table that cannot be read adds no node; the restore is whole once they can", function () {
  resetNodeManager();
  freshDB("structure");
  var cls = driverClass();
  made("ups-a", cls, {"System.Location": "room 1"});
  made("ups-b", cls, {"System.Location": "room 2"});
  DB.flush();
  resetNodeManager();
  var realQuery = DB.query, failing = "";
  DB.query = function (sql) {
    return failing && String(sql).indexOf(failing) >= 0 ? false : realQuery.apply(DB, arguments);
  };
  try {
    var tables = ["FROM nodes", "FROM status"];
    for (var i = 0; i < tables.length; i++) {
      failing = tables[i];
      var result;
      capturedErrors(function () {
        result = NM.loadNodeList();
      });
      assertFalse(result, tables[i]);
      assertEqual(NM.nodeOrder, [], tables[i] + ": no node, not even one without its status");
      assertEqual(NM.find("room 1"), undefined);
    }
    failing = "";
    assertTrue(NM.loadNodeList());
  } finally {
    DB.query = realQuery;
  }
  assertEqual(NM.nodeOrder.slice().sort(), ["ups-a", "ups-b"]);
  assertEqual(NM.nodeList["ups-b"].status["System.Location"], "room 2");
});

test("a stored text beyond the range of numbers is loaded as that text", function () {
  resetNodeManager();
  freshDB("structure");
  var cls = driverClass(), texts = ["1e999", "-1e999", "1e308"];
  DB.insert("nodes", {nodeID: "big", nodeClass: cls});
  for (var i = 0; i < texts.length; i++) DB.insert("status", {nodeID: "big", object: "Test.Big" + i, value: texts[i]});
  NM.loadNodeList();
  var status = NM.find("big").status;
  assertEqual([status["Test.Big0"], status["Test.Big1"], status["Test.Big2"]], ["1e999", "-1e999", 1e308]);
});

test("filters: tags, status objects, identifiers, Log.Status, missing and unknown operators", function () {
  resetNodeManager();
  var cls = driverClass();
  made("ups-1", cls, {"System.Tag": "DEV,UPS,MNG", "System.Status": 2, "System.Location": "Server Room",
                      "UPS.PowerSummary.RemainingCapacity": 80});
  made("app-1", cls, {"System.Tag": "APP,SRV", "System.Status": 1, "System.Location": ""});
  made("pdu-1", cls, {"System.Tag": "DEV,PDU", "System.Status": 4});
  var ALL = ["ups-1", "app-1", "pdu-1"];
  function f(object, op, value) {
    return {object: object, op: op, value: value};
  }
  // [filter list, passing identifiers]
  var cases = [
    [undefined, ALL], [null, ALL], [[], ALL],
    [[f("System.Tag", "==", "ups")], ["ups-1"]], [[f("System.Tag", "==", "DEV")], ["ups-1", "pdu-1"]],
    [[f("nodeType", "==", "srv")], ["app-1"]], [[f("nodeCategory", "!=", "DEV")], ALL],
    [[f("System.Tag", "contains", "P")], ALL], [[f("System.Tag", "contains", "pd")], ["pdu-1"]],
    [[f("System.Status", ">=", 2)], ["ups-1", "pdu-1"]], [[f("System.Status", "==", "2")], ["ups-1"]],
    [[f("System.Status", "<", "2")], ["app-1"]], [[f("System.Status", "<=", 1)], ["app-1"]],
    [[f("System.Location", "contains", "ROOM")], ["ups-1"]], [[f("System.Location", "==", "")], ["app-1", "pdu-1"]],
    [[f("System.Location", "==", " ")], ["app-1", "pdu-1"]],
    [[f("UPS.PowerSummary.RemainingCapacity", ">", 50)], ["ups-1"]],
    [[f("UPS.PowerSummary.RemainingCapacity", "<", "100")], ALL],
    [[f("nodeID", "==", "UPS-1")], ["ups-1"]], [[f("nodeID", "contains", "-1")], ALL],
    [[f("nodeID", ">", "b")], ["ups-1", "pdu-1"]],
    [[f("System.Tag", "==", "UPS"), f("System.Status", "==", 1)], []],
    [[f("Log.Status", "==", 3), f("System.Tag", "==", "none")], ALL],
    [[f("System.Tag", "==", "none"), f("Log.Status", "==", 3)], []],
    [[f("System.Tag", "==", "DEV"), f("Log.Status", "==", 3), f("System.Tag", "==", "none")], ["ups-1", "pdu-1"]],
    [[f("System.Tag", "~", "none")], ALL], [[{object: "System.Tag", value: "none"}], ALL],
    [[null, f("System.Tag", "==", "PDU")], ["pdu-1"]]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(NM.getFilteredNodeList(cases[i][0]), cases[i][1], "case " + i + ": " + Assert.show(cases[i][0]));
  assertEqual([NM.filterNode([f("System.Tag", "==", "pdu")], "pdu-1"), NM.filterNode([f("System.Tag", "==", "pdu")], "ups-1"),
               NM.filterNode([f("System.Tag", "==", "pdu")], "no-such-node"), NM.filterNode(undefined, "no-such-node")],
              [true, false, false, true], "filterNode by identifier");
});

test("filter comparison: numbers when the operand equals its number, lower-cased text otherwise", function () {
  // [a, b, op, expected]
  var cases = [
    ["", 0, "==", true], [" ", 0, "==", true], [undefined, "", "==", true], [null, 0, "==", true], ["ABC", "abc", "==", true],
    ["10", 9, ">", true], ["10", "9", ">", true], ["b", "A", ">", true], ["0x10", 16, "==", true], ["abc", "abd", "!=", true],
    ["Abc", "B", "contains", true], ["abc", "d", "contains", false], [5, 5, ">=", true], [5, 6, "<=", true], [5, 6, "<", true],
    ["x", "y", undefined, true], ["x", "y", "===", true]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(NM.compare(cases[i][0], cases[i][1], cases[i][2]), cases[i][3], "case " + i + ": " + Assert.show(cases[i]));
});

test("getNodeStatusCount: counts per System.Status, recomputed only when flagged", function () {
  resetNodeManager();
  var cls = driverClass({eventList: [{obj: "Test.Alarm", op: "eq", val: 1, level: 3}]});
  var statuses = [1, 1, 2, 4, 5, undefined, 7, 0];
  var nodes = [];
  for (var i = 0; i < statuses.length; i++) {
    var node = made("count-" + i, cls);
    if (statuses[i] !== undefined) node.status["System.Status"] = statuses[i];
    node.data = {};
    nodes.push(node);
  }
  NM.launchNodeStatusCount = true;
  assertEqual(NM.getNodeStatusCount(), {0: 1, 1: 2, 2: 1, 3: 0, 4: 1, 5: 1});
  assertFalse(NM.launchNodeStatusCount);
  nodes[0].status["System.Status"] = 3;
  assertEqual(NM.getNodeStatusCount()[3], 0, "not recounted without the flag");
  NM.set(nodes[1], "Test.Alarm", 1);
  assertEqual(NM.getNodeStatusCount(), {0: 1, 1: 0, 2: 1, 3: 2, 4: 1, 5: 1}, "an alarm sets the flag");
  NM.deleteNode("count-3");
  assertEqual(NM.getNodeStatusCount()[4], 0, "a deletion sets the flag");
});

test("setManagedState: the MNG pass, then managed from APP, MNG, PWS, PSC or SIM", function () {
  resetNodeManager();
  var cls = driverClass();
  var bystander = made("bystander", cls, {"System.Tag": "DEV,UPS"});
  // [tags, state, data, result, state afterwards, data afterwards, System.Status afterwards]
  var U = undefined;
  var cases = [
    ["DEV,UPS", {managed: false}, {}, true, {managed: true}, {status: 1}, 1],
    ["APP,SRV", {managed: false}, {}, true, {managed: true}, {status: 1}, 1],
    ["UPS", {managed: true}, {}, false, {managed: false}, {status: 5}, 5],
    [U, {managed: true}, {}, false, {managed: false}, {status: 5}, 5],
    ["SIM", U, {}, true, U, {status: 1}, 1],
    ["UFO", U, U, false, U, U, 1],
    ["PSC", {}, {}, true, {managed: true}, {status: 1}, 1],
    ["UPS,PWS", {managed: false}, U, true, {managed: true}, U, 1],
    ["UPS", {managed: false}, {status: 5}, false, {managed: false}, {status: 5}, 1]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i], node = made("managed-" + i, cls), what = "case " + i + ": " + Assert.show(c[0]);
    if (c[0] !== U) NM.set(node, "System.Tag", c[0]);
    node.status["System.Status"] = 1;
    if (c[1] !== U) node.state = c[1];
    if (c[2] !== U) node.data = c[2];
    else delete node.data;
    assertEqual(NM.setManagedState(node), c[3], what + ": result");
    assertEqual([node.state, node.data, node.status["System.Status"]], [c[4], c[5], c[6]], what);
  }
  assertEqual(bystander.status["System.Tag"], "DEV,UPS,MNG", "every DEV node gets MNG");
  assertFalse(NM.setManagedState(undefined));
});

test("isNodePowerProvider: a client count above 0 in data or in System.ClientCount", function () {
  var cls = driverClass();
  // [data, System.ClientCount, expected]
  var cases = [
    [{clientCount: 2}, undefined, true], [{clientCount: 0}, undefined, false], [{}, 3, true], [{}, 0, false],
    [undefined, 1, true], [{clientCount: -1}, -2, false], [{clientCount: 0}, 1, true], [undefined, undefined, false]
  ];
  for (var i = 0; i < cases.length; i++) {
    var node = made("provider-" + i, cls);
    if (cases[i][0] === undefined) delete node.data;
    else node.data = cases[i][0];
    if (cases[i][1] !== undefined) NM.set(node, "System.ClientCount", cases[i][1]);
    assertEqual(NM.isNodePowerProvider(node), cases[i][2], "case " + i);
  }
  assertFalse(NM.isNodePowerProvider(undefined));
});

test("initNodeProtocolCapabilities: first enabled set, kept to what is available, used among enabled", function () {
  var cls = driverClass();
  var P = "System.Protocol.", C = "System.Network.SNMP.CommunityName";
  // [status before, [available, used, expected {Available, Enabled, Used, community}]...]
  var cases = [
    [{}, [["SNMPv1,SNMPv3", undefined, ["SNMPv1,SNMPv3", "SNMPv1", "", "dflt"]],
          ["XMLPDC", undefined, ["XMLPDC", "", "", "dflt"]],
          ["XMLPDC,SNMPv1", "SNMPv1", ["XMLPDC,SNMPv1", "", "", "dflt"]]]],
    [{"System.Password": "secret"},
     [["XMLPDC,SNMPv1,MQTT,NUT", "SNMPv1,NUT", ["XMLPDC,SNMPv1,MQTT,NUT", "XMLPDC,SNMPv1,MQTT", "SNMPv1", "secret"]]]],
    [{"System.Password": ""}, [["SNMPv1", "SNMPv1", ["SNMPv1", "SNMPv1", "SNMPv1", "dflt"]]]],
    [{"System.Protocol.Enabled": "MQTT,XMLPDC"},
     [["XMLPDC,SNMPv3,MQTT", "MQTT,XMLPDC", ["XMLPDC,SNMPv3,MQTT", "XMLPDC,MQTT", "XMLPDC,MQTT", null]]]],
    [{"System.Protocol.Enabled": ""}, [["XMLPDC,SNMPv1", "XMLPDC", ["XMLPDC,SNMPv1", "", "", null]]]],
    [{}, [["", undefined, ["", "", "", null]], [undefined, undefined, ["", "", "", null]]]],
    [{}, [["NUT,SNMPv3", "NUT", ["NUT,SNMPv3", "", "", null]]]],
    [{}, [["XMLPDC,,SNMPv1", "XMLPDC,SNMPv1", ["XMLPDC,SNMPv1", "XMLPDC,SNMPv1", "XMLPDC,SNMPv1", "dflt"]]]]
  ];
  withNodeSettings({"snmp.defaultCommunityName": "dflt"}, function () {
    for (var i = 0; i < cases.length; i++) {
      var node = made("proto-" + i, cls);
      for (var k in cases[i][0]) node.status[k] = cases[i][0][k];
      var calls = cases[i][1];
      for (var j = 0; j < calls.length; j++) {
        NM.initNodeProtocolCapabilities(node, calls[j][0], calls[j][1]);
        var e = calls[j][2];
        assertEqual([NM.getNodeStatus(node, P + "Available"), NM.getNodeStatus(node, P + "Enabled"),
                     NM.getNodeStatus(node, P + "Used"), NM.getNodeStatus(node, C)], e, "case " + i + " call " + j);
      }
    }
  });
  withNodeSettings({}, function () {
    var node = made("proto-nocfg", cls);
    NM.initNodeProtocolCapabilities(node, "SNMPv1");
    assertEqual([node.status[P + "Enabled"], NM.getNodeStatus(node, C)], ["SNMPv1", null], "no default community: none stored");
  });
});

// ---- driver loading --------------------------------------------------------------------------

// Writes the driver files of the loading tests into a fresh directory; returns its path.
function writeDrivers() {
  var dir = tempDir() + "/drivers" + (++ST.dbs) + "/", sub = dir + "sub/";
  assertTrue(File.createPath(sub));
  var files = {
    "good.js": "LoadLog.push('good file');\n" +
        "NodeManager.driverList['good'] = {id: 'good', eventList: [{obj: 'Test.Alarm', op: 'eq', val: 1, level: 3}],\n" +
        "  taskList: [], init: function () {},\n" +
        "  initDriver: function () { LoadLog.push('initDriver ext=' + this.ext); }};\n",
    "good_ext.js": "LoadLog.push('extension');\nNodeManager.driverList['good'].ext = 'yes';\n",
    "throws.js": "LoadLog.push('throws file');\nthrow new Error('broken driver');\n",
    "silent.js": "LoadLog.push('silent file');\n",
    "initfail.js": "NodeManager.driverList['initfail'] = {id: 'initfail', eventList: [], taskList: [],\n" +
        "  init: function () {},\n" +
        "  initDriver: function () { LoadLog.push('initfail initDriver'); throw new Error('no init'); }};\n",
    "sub/evil.js": "LoadLog.push('evil file');\n",
    "evil.js": "LoadLog.push('evil file');\n"
  };
  for (var name in files) File.put(dir + name, files[name]);
  return dir;
}

test("drivers: loaded once per class from the drivers path, extensions, initDriver once, failures logged", function () {
  resetNodeManager();
  var dir = writeDrivers(), logged = [];
  var savedPath = NM.driverPath, savedExt = NM.driverExtensions;
  NM.driverPath = dir;
  NM.driverExtensions = {good: ["good_ext", "missing_ext"], throws: ["good_ext"]};
  try {
    withGlobals({LoadLog: [], log: function (config) { logged.push(config.msg); }}, function () {
      // [identifier, class, log lines expected from this creation, drivers logged as failing]
      var cases = [
        ["g1", "good", ["good file", "extension", "initDriver ext=yes"], []],
        ["g2", "good", [], []],
        ["t1", "throws", ["throws file"], ["throws"]],
        ["t2", "throws", [], []],
        ["m1", "missing", [], ["missing"]],
        ["s1", "silent", ["silent file"], []],
        ["i1", "initfail", ["initfail initDriver"], []],
        ["e1", "../drivers" + ST.dbs + "/evil", [], ["../drivers" + ST.dbs + "/evil"]],
        ["e2", "sub/evil", [], ["sub/evil"]],
        ["e3", "evil.js", [], ["evil.js"]],
        ["e4", "ev il", [], ["ev il"]]
      ];
      for (var i = 0; i < cases.length; i++) {
        var c = cases[i], before = LoadLog.length, logs = logged.length;
        var node = NM.createNode(c[0], c[1]), what = "case " + i + " (" + c[1] + ")";
        assertEqual(LoadLog.slice(before), c[2], what + ": files run");
        var expectedLogs = [];
        for (var j = 0; j < c[3].length; j++) expectedLogs.push("Unable to load driver: '" + dir + c[3][j] + ".js'");
        var newLogs = logged.slice(logs);
        if (c[1] == "initfail") assertEqual(newLogs, ["Driver 'initfail': initDriver failed"], what);
        else assertEqual(newLogs, expectedLogs, what + ": logged");
        assertTrue(node.driver === NM.driverList[c[1]], what + ": the registered driver");
      }
      var good = NM.nodeList.g1.driver;
      assertTrue(NM.nodeList.g2.driver === good && good.ext === "yes");
      // The do-nothing driver: no events, an init that does nothing, values stored as they come.
      var nothing = NM.nodeList.m1.driver;
      assertEqual([nothing.id, nothing.eventList, nothing.taskList, typeof nothing.init], ["missing", [], [], "function"]);
      assertTrue(NM.nodeList.t1.driver !== nothing && NM.nodeList.t1.driver.id === "throws");
      NM.set(NM.nodeList.m1, "Test.Alarm", 1);
      NM.set(NM.nodeList.g1, "Test.Alarm", 1);
      assertEqual([NM.nodeList.m1.event["Test.Alarm"], NM.nodeList.g1.event["Test.Alarm"].level], [undefined, 3]);
      // A class without a name loads nothing and logs nothing; no bad name reached a file.
      var count = logged.length, none = NM.getDriver("");
      assertEqual([none.id, logged.length, LoadLog.indexOf("evil file")], ["", count, -1]);
    });
  } finally {
    NM.driverPath = savedPath;
    NM.driverExtensions = savedExt;
  }
});

test("loadNodeList: nodes, numeric and text values, decoded passwords, paged status rows, restored alarms", function () {
  resetNodeManager();
  freshDB("structure");
  var cls = driverClass({eventList: NM.commonEventList()});
  var rows = {
    "ups-a": [["System.Name", "UPS A"], ["System.IPAddress", "10.6.0.1"], ["System.Tag", "DEV,UPS"], ["System.Status", "4"],
              ["System.CommunicationLost", "1"], ["UPS.PowerSummary.PresentStatus.ACPresent", "0"],
              ["System.PercentLoad", "50"], ["Test.Negative", "-1.5e1"], ["Test.Hex", "0x1A"], ["Test.Text", "abc"],
              ["Test.Empty", ""], ["Test.Padded", " 7 "],
              ["System.Password", PWD.encode("s3cret")], ["System.Network.SNMP.CommunityName", PWD.encode("0012")],
              ["Local.Key", "not encoded"]],
    "app-b": [["System.Name", "App B"], ["System.Tag", "APP"], ["System.Status", "1"], ["System.CommunicationLost", "0"]]
  };
  for (var id in rows) {
    DB.insert("nodes", {nodeID: id, nodeClass: cls});
    for (var i = 0; i < rows[id].length; i++) DB.insert("status", {nodeID: id, object: rows[id][i][0], value: rows[id][i][1]});
  }
  DB.insert("status", {nodeID: "orphan", object: "System.Name", value: "orphan"});
  var savedPage = NM.statusPageSize, queries = 0, savedQuery = DB.query, handed = [];
  NM.statusPageSize = 4;
  NM.launchNodeStatusCount = false;
  DB.query = function () {
    queries++;
    return savedQuery.apply(DB, arguments);
  };
  try {
    withHooks({log: function () { handed.push("logged"); }, event: function () { handed.push("fired"); }}, function () {
      withNodeSettings({"acquisition.initDispatch": 7}, function () {
        NM.loadNodeList();
      });
    });
  } finally {
    NM.statusPageSize = savedPage;
    DB.query = savedQuery;
  }
  assertEqual(queries, 1 + Math.ceil(20 / 4) + 1, "nodes, then pages of 4 status rows until a short one");
  assertEqual(handed, [], "nothing logged or fired at load");
  assertEqual(NM.nodeOrder.slice().sort(), ["app-b", "ups-a"]);
  assertEqual([NM.nodeCount, NM.initDispatch, NM.launchNodeStatusCount], [2, 7, true]);
  var a = NM.nodeList["ups-a"], b = NM.nodeList["app-b"];
  assertEqual(a.status, {"System.Name": "UPS A", "System.IPAddress": "10.6.0.1", "System.Tag": "DEV,UPS,MNG",
                         "System.Status": 4, "System.CommunicationLost": 1, "UPS.PowerSummary.PresentStatus.ACPresent": 0,
                         "System.PercentLoad": 50, "Test.Negative": -15, "Test.Hex": 26, "Test.Text": "abc", "Test.Empty": "",
                         "Test.Padded": " 7 ",
                         "System.Password": "s3cret", "System.Network.SNMP.CommunityName": "0012", "Local.Key": "not encoded"});
  assertTrue(NM.find("10.6.0.1") === a && NM.find("app b") === b, "index restored");
  var alarms = {};
  for (var object in a.event)
    if (a.event[object].level !== undefined) alarms[object] = [a.event[object].value, a.event[object].level];
  assertEqual(alarms, {"System.CommunicationLost": [1, 4], "UPS.PowerSummary.PresentStatus.ACPresent": [0, 2]},
              "alarms above level 1 restored, measures not");
  assertEqual([a.status["System.Status"], b.status["System.Status"], (b.event["System.CommunicationLost"] || {}).level],
              [4, 1, undefined], "the stored status kept");
  var now = Date.now();
  for (var k = 0; k < 2; k++) {
    var node = [a, b][k], tasks = node.taskList.taskList;
    assertTrue(node.driver === NM.driverList[cls] && node.lock, node.nodeID + ": driver and lock");
    assertEqual(tasks.length, 1, node.nodeID + ": the init task");
    assertTrue(tasks[0].name == "[" + node.nodeID + "] -> init" && tasks[0].date <= now + 2 * 7,
               node.nodeID + ": spread delay");
  }
  NM.loadNodeList();
  assertEqual(NM.nodeOrder.length, 2, "a second load adds no node twice");
});

test("loadNodeList: a status page that cannot be read is retried, not taken for the end of the table", function () {
  resetNodeManager();
  freshDB("restore");
  NM.driverList.restore_page = {id: "restore_page", eventList: [], taskList: [], init: function () {}};
  DB.insert("nodes", {nodeID: "ups-p", nodeClass: "restore_page"});
  for (var i = 0; i < 10; i++) DB.insert("status", {nodeID: "ups-p", object: "Test.Object" + i, value: String(i)});
  var savedPage = NM.statusPageSize, savedQuery = DB.query, statusQueries = 0;
  NM.statusPageSize = 4;
  DB.query = function (sql) {
    if (/FROM status/.test(sql) && ++statusQueries == 2) return false;
    return savedQuery.apply(DB, arguments);
  };
  try {
    NM.loadNodeList();
  } finally {
    NM.statusPageSize = savedPage;
    DB.query = savedQuery;
  }
  assertEqual(Object.keys(NM.nodeList["ups-p"].status).length, 10, "every stored object restored");
});

test("the heap limit grows with the node count before a restore reads status rows, and never shrinks", function () {
  var MiB = 1024 * 1024, start = System.heapInfo().limit;
  resetNodeManager();
  freshDB("heap");
  NM.driverList.heap_room = {id: "heap_room", eventList: [], taskList: [], init: function () {}};
  for (var i = 0; i < 3000; i++) DB.insert("nodes", {nodeID: "ups-h" + i, nodeClass: "heap_room"});
  var savedQuery = DB.query, limitAtStatus = null;
  DB.query = function (sql) {
    if (/FROM status/.test(sql) && limitAtStatus === null) limitAtStatus = System.heapInfo().limit;
    return savedQuery.apply(DB, arguments);
  };
  try {
    NM.loadNodeList();
  } finally {
    DB.query = savedQuery;
  }
  assertEqual(NM.nodeOrder.length, 3000, "restored");
  assertTrue(limitAtStatus >= 32 * MiB + 3000 * 12 * 1024, "raised before the status rows: " + limitAtStatus);
  resetNodeManager();
  NM.storeNode({nodeID: "one", nodeClass: "none", status: {}, event: {}, data: {}, index: {}});
  assertEqual(System.heapInfo().limit, limitAtStatus, "a smaller room lowers nothing");
  System.setHeapLimit(start);
});
