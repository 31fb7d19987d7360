// nodes.js: what the node manager's script tests share: the libraries NodeManager needs, a
// fresh database file per call, emptied node manager tables between tests (the manager itself
// is loaded once per file), the drivers' frame given that node manager, listeners in place of the
// other managers, stand-in settings, and a test clock.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/core/thread.js");
include("scripts/libs/codecs.js");
include("scripts/managers/node_manager.js");
include("scripts/libs/driver_base.js");

var NM = NodeManager;
Driver.use({nodes: NM});  // the drivers' frame reports to this node manager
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
  NM.agenda = new TaskAgenda(NM.wake);
  NM.agenda.add(NM.taskList, null);
  NM.lastPass = -Infinity;
  NM.nodeCount = 0;
  NM.launchNodeStatusCount = true;
}

// Runs fn with only the given listeners on NodeManager's hooks (name -> function or array of
// functions), then puts back the hooks there were.
function withHooks(listeners, fn) {
  var saved = NM.hooks;
  NM.hooks = {};
  try {
    for (var name in listeners) {
      var list = Object.prototype.toString.call(listeners[name]) == "[object Array]" ? listeners[name] : [listeners[name]];
      for (var i = 0; i < list.length; i++) NM.on(name, list[i]);
    }
    return fn();
  } finally {
    NM.hooks = saved;
  }
}

// Runs fn with the log and event managers replaced by recorders: fn(rec) with rec.logs (node
// events given to the "log" hook: {date, nodeID, type, level, event, logID}), rec.systemLogs
// (the system-log entries, type 4) and rec.fired (the delivered events). A measure gets -1, an
// event the next identifier from 101.
function withSeams(fn) {
  var rec = {logs: [], systemLogs: [], fired: [], nextID: 100};
  return withHooks({
    log: function (date, nodeID, type, level, event) {
      var logID = type == NM.TYPE.ACKNOWLEDGED ? -1 : ++rec.nextID;
      (type == NM.TYPE.SYSTEM ? rec.systemLogs : rec.logs).push({date: date, nodeID: nodeID, type: type, level: level,
                                                                 event: event, logID: logID});
      return logID;
    },
    event: function (evt) {
      rec.fired.push(evt);
    }
  }, function () {
    return fn(rec);
  });
}

// Runs fn with NodeManager reading its settings from `values` (dotted path -> value), then
// with the defaults again.
function withNodeSettings(values, fn) {
  NM.useSettings({
    get: function (path, fallback) { return values.hasOwnProperty(path) ? values[path] : fallback; },
    set: function (path, value) { values[path] = value; },
    save: function () { return true; }
  });
  try {
    return fn();
  } finally {
    NM.useSettings();
  }
}

// Runs fn(clock) on the test clock, started at startMs (default: a fixed date), then on real
// time again. clock.advance(ms) moves it; clock.seconds(s) moves it by whole seconds.
function withTestClock(fn, startMs) {
  Clock.useTestTime(startMs === undefined ? 1700000000000 : startMs);
  try {
    return fn({
      advance: function (ms) { return Clock.advance(ms); },
      seconds: function (s) { return Clock.advance(s * 1000); }
    });
  } finally {
    Clock.useRealTime();
  }
}
