// nodes.js: what the node manager's script tests share: the libraries NodeManager needs, a
// fresh database file per call, and emptied node manager tables between tests (the manager
// itself is loaded once per file).
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/core/thread.js");
include("scripts/libs/codecs.js");
include("scripts/managers/node_manager.js");

var NM = NodeManager;
var NodeTests = {dbs: 0};

// Closes the database and opens a new one of its own under tempDir(); `prefix` names it.
function freshDB(prefix) {
  DB.close();
  DB.cache = [];
  DB.file = tempDir() + "/" + (prefix || "nodes") + (++NodeTests.dbs) + "/db/rk2.db";
  assertTrue(DB.init(), "DB.init");
}

function resetNodeManager() {
  NM.nodeList = Object.create(null);
  NM.nodeOrder = [];
  NM.index = {name: Object.create(null), hn: Object.create(null), ip: Object.create(null)};
  NM.eventList = [];
  NM.taskList = new TaskScheduler();
  NM.nodeCount = 0;
  NM.launchNodeStatusCount = true;
}
