// run.js: the agent. Loads the main settings, then the parts of the agent from one table
// (RUN_PARTS: each part's file, object, the service it provides, the services it needs and the
// NodeManager hooks it listens to), checked before anything starts; defines Service (console
// and daemon modes, the process-id file) and the web server configuration, and provides run() (start
// everything, then collect garbage every 30 s until a stop request) and stop() (the ordered
// shutdown of the agent). Included by scripts/autorun.js.
//
// Stopping. Terms: a *stop request* is System.control called with one of STOP_MESSAGES (a
// signal delivered by the host, or the service control).
// Invariants:
//  1. Every stop request, in console and in daemon mode, runs stop() before the process ends:
//     nodes, servers and services are stopped, changed settings are saved, and the database is
//     flushed and closed.
//  2. stop() runs at most once; a second request while it runs is ignored.
//  3. The process-id file is removed on every exit that goes through System.exit (Service.cleanup),
//     and only when it still holds this process's id.
//  4. The exit status after a stop is 0 only when every stop step succeeded.

var mainCfg = new Settings("configs/config.js", "scripts/configs/default_cfg.js");
Config.use(mainCfg);  // every script part reads its settings through Config
var Servers = {};
Debug.getConfig();

//#TRC:Start:Run {System.product.fullName} v{System.product.vMajor}.{System.product.vMinor} {System.product.vRelease} {System.product.vBuild}
//#TRC:Start:Operating System: {System.os}

// The parts of the agent, the one place where each is given what it may use, in load order: a
// later file may use everything an earlier one defines at its own load time. A row is
// [file, global, provides, needs, hooks, flags]:
//  - global: what the file defines (null for a library of several);
//  - provides: the service other rows name it by (null: none);
//  - needs: the services the file uses; each must be provided by a row of the table;
//  - hooks: NodeManager hook -> the listening method, a dotted path from the object, or
//    [global, function] for a NodeManager step called with the object and the hook's
//    arguments; "init" on the hook "start" is called as init(services) with exactly the
//    services the row needs ({name: object}); a part whose object has use() is given the same
//    record once every part is loaded, before anything starts;
//  - flags: "optional" (a part not written yet: skipped while its file is absent), "late" (its
//    object appears after the start: looked up at each call).
// runParts checks every row before it wires any: an absent file on a row that is not optional,
// a global its file does not define, a need that no row provides, a hook NodeManager does not
// have or a method the object lacks stops the start, every problem named in one message.
// Listeners of one hook run in table order ("start": event, shutdown and log managers, then
// discovery).
var RUN_PARTS = [
  ["scripts/libs/utils.js", "Config", "config", []],
  ["scripts/libs/codecs.js", null, null, ["config"]],
  ["scripts/libs/json.js", null, null, []],
  ["scripts/libs/labels.js", null, null, ["config"]],
  ["scripts/libs/core/thread.js", "ThreadPool", null, []],
  ["scripts/libs/core/socket.js", null, null, []],
  ["scripts/libs/core/snmp.js", null, null, []],
  ["scripts/libs/core/shut.js", "SHUT", null, ["config"]],
  ["scripts/libs/core/xcp_serial.js", "XCPSerial", null, ["config"]],
  ["scripts/libs/core/xcp_usb.js", "XCPUSB", null, []],
  ["scripts/libs/core/usb.js", null, null, []],
  ["scripts/libs/core/mqtt.js", null, null, [], null, "optional"],
  ["scripts/libs/core/sqlite.js", null, null, []],
  ["scripts/libs/task_scheduler.js", "TaskScheduler", null, []],
  ["scripts/libs/callback.js", null, null, []],
  ["scripts/libs/db.js", "DB", null, ["config"]],
  ["scripts/libs/dictionnary.js", "Dictionnary", null, []],
  ["scripts/libs/http_server.js", "HTTPServer", null, ["config"], null, "optional"],
  ["scripts/libs/http_client.js", null, null, [], null, "optional"],
  ["scripts/libs/smtp_client.js", null, null, [], null, "optional"],
  ["scripts/libs/udp_layer.js", null, null, [], null, "optional"],
  ["scripts/libs/hid_layer.js", "HIDLayer", null, []],
  ["scripts/libs/xcp_layer.js", "XCP", null, ["config"]],
  ["scripts/libs/nut_client.js", null, null, [], null, "optional"],
  ["scripts/managers/node_manager.js", "NodeManager", "nodes", ["config"]],
  ["scripts/managers/service_manager.js", "ServiceManager", "services", ["config", "nodes"], null, "optional"],
  ["scripts/managers/event_manager.js", "EventManager", "events", ["config", "nodes"], {event: "fireEvent", start: "init"},
   "optional"],
  ["scripts/managers/shutdown_manager.js", "ShutdownManager", "power", ["config", "nodes", "powerlinks"],
   {start: "init", powerSourceRemoved: "unsetPowerSource"}],
  ["scripts/managers/log_manager.js", "LogManager", "log", ["config", "nodes"], {log: "insertLog", start: "init", stop: "stop"}],
  ["scripts/managers/scan_manager.js", "ScanManager", "discovery", ["config", "nodes", "power"],
   {start: "init", scan: "setScan", stopped: ["NodeManager", "releaseSerialLocks"]}],
  ["scripts/managers/view_manager.js", "ViewManager", "views", ["config", "nodes"], null, "optional"],
  ["scripts/managers/config_manager.js", "ConfigManager", null, ["config"], null, "optional"],
  ["scripts/managers/update_manager.js", "UpdateManager", null, ["config"], null, "optional"],
  ["scripts/managers/powerlink_manager.js", "PowerLinkManager", "powerlinks", ["nodes", "power"],
   {powerLinks: "computePowerLinks", nodeRemoved: "deletePowerLinks"}],
  ["scripts/libs/xml_proxy.js", "XMLProxy", null, ["nodes"], {nodeRemoved: ["NodeManager", "dropProxyClient"]},
   "optional late"],
  ["scripts/configs/user_script_cfg.js", "UserScriptTask", null, ["nodes"],
   {loop: "taskList.runTaskList", stop: ["NodeManager", "runUserScriptStops"]}, "optional late"]
];

// Developer mode only: the file named by the setting developer.preload is included before the
// libraries, so that a test can define a class the loaders then keep (a replayed USB device).
(function () {
  var preload = Debug.developer ? mainCfg.get("developer.preload") : undefined;
  if (!preload) return;
  try {
    include(String(preload));
  } catch (e) {
    error("Start", "Unable to include developer preload '{0}': {1}", preload, e && e.message !== undefined ? e.message : e);
  }
})();

// The services a row needs, {name: object}, looked up now (a late part may appear later).
function runServicesOf(row, providers) {
  var out = {};
  for (var i = 0; i < row[3].length; i++) out[row[3][i]] = runGetDefined(providers[row[3][i]]);
  return out;
}

// Includes the parts whose file is present, checks the table and wires the hooks (see
// RUN_PARTS); throws with every problem found.
function runParts(rows) {
  var providers = {}, present = [], problems = [], wiring = [], i, row;
  for (i = 0; i < rows.length; i++)
    if (rows[i][2]) providers[rows[i][2]] = rows[i][1];
  for (i = 0; i < rows.length; i++) {
    row = rows[i];
    var flags = String(row[5] || ""), optional = flags.indexOf("optional") >= 0, late = flags.indexOf("late") >= 0;
    var here = !!File.exist(row[0]);
    //#DBG:Start:Part '{row[0]}': present {here}
    for (var n = 0; n < row[3].length; n++)
      if (!providers.hasOwnProperty(row[3][n])) problems.push(S("{0}: no part provides the service '{1}'", row[0], row[3][n]));
    if (!here) {
      if (!optional) problems.push(S("{0}: no such file", row[0]));
      continue;
    }
    include(row[0]);
    if (row[1] && !late && !runGetDefined(row[1])) problems.push(S("{0}: no object '{1}'", row[0], row[1]));
    present.push(row);
  }
  for (i = 0; i < present.length; i++) {
    row = present[i];
    var hooks = row[4] || {};
    for (var hook in hooks) {
      if (!hooks.hasOwnProperty(hook)) continue;
      var member = hooks[hook];
      if (hook == "start" && member == "init") member = runInitWith(row, providers);
      else if (runIsArray(member)) member = runStep(member, problems, row);
      wiring.push([row[0], row[1], member, hook, String(row[5] || "").indexOf("late") >= 0 ? "late" : undefined]);
      if (typeof member == "function" && hooks[hook] == "init" && runGetDefined(row[1]) && typeof runGetDefined(row[1]).init != "function")
        problems.push(S("{0}: '{1}' has no method 'init'", row[0], row[1]));
    }
  }
  if (problems.length > 0) throw new Error("Parts of the agent wrongly declared: " + problems.join("; "));
  NodeManager.wire(wiring, function () { return true; });
  for (i = 0; i < present.length; i++) {
    var part = runGetDefined(present[i][1]);
    if (part && typeof part.use == "function") part.use(runServicesOf(present[i], providers));
  }
  return providers;
}

function runIsArray(v) {
  return Object.prototype.toString.call(v) == "[object Array]";
}

// The "start" listener of a row: init(services) with the services the row needs.
function runInitWith(row, providers) {
  return function (o) { return o.init(runServicesOf(row, providers)); };
}

// The listener [global, function]: that part's function called with the object and the hook's
// arguments.
function runStep(member, problems, row) {
  var owner = runGetDefined(member[0]), fn = owner ? owner[member[1]] : undefined;
  if (typeof fn != "function") {
    problems.push(S("{0}: '{1}' has no function '{2}'", row[0], member[0], member[1]));
    return function () {};
  }
  return fn;
}

var RUN_PROVIDERS = runParts(RUN_PARTS);

// The global object named `name` when it is an object or a function, else undefined.
function runGetDefined(name) {
  var v = global[name];
  return (typeof v == "object" && v !== null) || typeof v == "function" ? v : undefined;
}

// Calls object `name`'s method `method` when both exist; true when it was called.
function runCallIfDefined(name, method) {
  var o = runGetDefined(name);
  if (!o || typeof o[method] != "function") return false;
  o[method]();
  return true;
}

// Starts fn on a pool thread; a failed hand-off is logged under `what`.
function runOnPool(what, fn) {
  if (!ThreadPool.run(fn, null)) error("Start", "Unable to start {0} on a pool thread", what);
}

var Service = {
  serviceName: System.getProductInfo("{fullName}"),
  serviceCode: System.getProductInfo("{manufacturer}-{code}"),
  serviceFilePath: "",
  runAsService: false,
  stopping: false,

  // Where daemon mode writes its process id ({0}: serviceCode). A constant on purpose: the
  // path must not come from an editable setting.
  PID_FILE: "/var/run/{0}.pid",

  // Daemon mode: detaches from the terminal, writes the process-id file, runs the agent. The
  // installation's lock (taken before) passes to the daemon, which writes its own id into it.
  // The process-id file is never written through a symbolic link nor over the id of another
  // live process.
  run: function () {
    Service.runAsService = true;
    System.daemonize();
    if (typeof Autorun == "object" && Autorun.INSTANCE_LOCK) System.lockInstance(Autorun.INSTANCE_LOCK);
    var path = S(Service.PID_FILE, Service.serviceCode);
    var failure = System.writePidFile(path);
    if (!failure) {
      Service.serviceFilePath = path;
      //#TRC:Start:Service pid file written: {path}
    } else {
      error("Start", "Unable to write the service pid file '{0}': {1}", path, failure);
    }
    run();
  },

  // The service control's events (platforms with a service manager calling back into the agent).
  onCtrlEvent: function (msg) {
    if (msg == "CONTROL_START") {
      Service.report("CONTROL_START");
      run();
    } else if (msg == "CONTROL_STOP") {
      stop();
      Service.report("CONTROL_STOP");
    }
  },

  report: function (state) {
    if (typeof System.controlService == "function") System.controlService(state, Service.serviceName);
  },

  // Runs at every System.exit: removes the process-id file when it is still this process's.
  cleanup: function () {
    var path = Service.serviceFilePath;
    if (!Service.runAsService || !path) return;
    //#TRC:Stop:Removing service pid file : {path}
    if (String(File.get(path)).replace(/\s+$/, "") == String(System.getPID())) File.remove(path);
    Service.serviceFilePath = "";
  }
};

System.atExit = Service.cleanup;  // invariant 3

// Request paths of the web servers and their handling flags. With checkForceSSL the home pages
// carry the redirection to the secure interface.
function getHttpServerAccessList(checkForceSSL) {
  var NONE = [], ON_SERVER = ["runOnServer"], ON_THREAD = ["runOnServer", "runThread"];
  var rows = [
    ["/", NONE], ["/default.html", NONE], ["/product.xml", ON_THREAD],
    ["/server/action_srv.js", ON_SERVER], ["/server/data_srv.js", ON_SERVER],
    ["/server/discovery_srv.js", ON_SERVER], ["/server/labels_srv.js", ON_SERVER],
    ["/server/maps_srv.js", ON_SERVER], ["/server/meta_driver_srv.js", ON_SERVER],
    ["/server/shutdown_srv.js", ON_SERVER], ["/server/system_init_srv.js", ON_SERVER],
    ["/server/user_srv.js", ON_SERVER], ["/server/views_srv.js", ON_SERVER],
    ["/server/events_srv.js", ON_THREAD], ["/server/system_srv.js", ON_THREAD], ["/tools/debug.js", ON_THREAD]
  ];
  var list = {};
  for (var i = 0; i < rows.length; i++) {
    var entry = {};
    for (var j = 0; j < rows[i][1].length; j++) entry[rows[i][1][j]] = true;
    list[rows[i][0]] = entry;
  }
  if (checkForceSSL) {
    var home = ["/", "/default.html"];
    for (var k = 0; k < home.length; k++) {
      list[home[k]].redirect = {
        enabled: mainCfg.get("security.forceSecureInterface", true),
        forceSecureInterfaceOption: true,
        mode: "ssl",
        port: mainCfg.get("httpServers.https.port")
      };
    }
  }
  return list;
}

// The configuration handed to each web server, by its key in Servers.
var HttpServersConfig = {
  http: {
    name: "HTTP-Server",
    alias: "html",
    defaultPage: "default.html",
    mode: "tcp",
    port: mainCfg.get("httpServers.http.port"),
    accessList: getHttpServerAccessList(true)
  },
  https: {
    name: "HTTPS-Server",
    alias: "html",
    defaultPage: "default.html",
    mode: "ssl",
    port: mainCfg.get("httpServers.https.port"),
    sslMethod: mainCfg.get("httpServers.https.sslMethod", "TLSv1.2/SERVER"),
    sslCiphers: mainCfg.get("httpServers.https.sslCiphers", "HIGH:!aNULL:!eNULL:!3DES:!SHA"),
    cert: "bin/cert.pem",
    key: "bin/key.pem",
    accessList: getHttpServerAccessList(false)
  }
};

var STOP_MESSAGES = ["CONTROL_STOP", "SIGINT", "SIGQUIT", "SIGTERM"];

// The stop handler of both modes (invariants 1, 2, 4); other messages are ignored.
function runStopHandler(msg) {
  if (STOP_MESSAGES.indexOf(msg) < 0 || Service.stopping) return;
  Service.stopping = true;
  //#TRC:Stop:Ending program with message: '{msg}'
  var ok = stop();
  System.exit(ok ? 0 : 1);
}

// The agent: starts every part that exists, then collects garbage every 30 s. Never returns.
function run() {
  // In daemon mode too, so that a stop signal flushes and closes everything (invariant 1); a
  // platform service control installs Service.onCtrlEvent instead.
  if (System.control !== Service.onCtrlEvent) System.control = runStopHandler;

  var socket = runGetDefined("Socket");
  if (socket && typeof socket.getHostName == "function") {
    var hostName = socket.getHostName();
    var infos = socket.getHostInfos(hostName);
    var ipAddress = infos ? infos.ip : undefined;
    //#TRC:Start:Network configuration: '{hostName}' [{ipAddress}]
  }

  var modules = mainCfg.get("modules") || {};
  for (var name in modules) {
    if (!modules[name] || !modules[name].option) continue;
    var enabled = modules[name].enabled ? "enabled" : "disabled";
    //#TRC:Start:Module '{name}' is {enabled}
  }

  if (!runDatabaseSteps()) runOnPool("database start", runRetryDatabaseSteps);

  var sample = "configs/scripts/sample_user_script.js", sampleSource = "scripts/configs/sample_user_script.js";
  if (!File.status(sample) && File.exist(sampleSource)) {
    File.createPath("configs/scripts");
    File.put(sample, File.get(sampleSource));
  }

  if (runGetDefined("NodeManager")) runOnPool("NodeManager", function () { NodeManager.run(); });
  runCallIfDefined("ViewManager", "init");
  runCallIfDefined("UpdateManager", "init");
  if (runGetDefined("ServiceManager")) runOnPool("ServiceManager", function () { ServiceManager.init(); });

  if (runGetDefined("HTTPServer")) {
    for (var key in HttpServersConfig) {
      var server = Servers[key] = new HTTPServer(HttpServersConfig[key]);
      runOnPool("server " + key, (function (s) {
        return function () { s.run(); };
      })(server));
    }
  }

  runCallIfDefined("UpdateManager", "upgradeConfiguration");

  // Developer mode only: the file named by the setting developer.hook (a test probe) is
  // included once the managers have started.
  var hook = Debug.developer ? mainCfg.get("developer.hook") : undefined;
  if (hook) {
    //#TRC:Start:Including developer hook '{hook}'
    try {
      var hookStatus = File.status(String(hook));
      if (!hookStatus || hookStatus.type != "file") throw new Error(hookStatus ? "not a file" : "no such file");
      include(String(hook));
    } catch (e) {
      error("Start", "Unable to include developer hook '{0}': {1}", hook, e && e.message !== undefined ? e.message : e);
    }
  }
  var mode = Service.runAsService ? "service" : "console";
  //#TRC:Start:Application started ({mode} mode)

  for (;;) {
    System.gc();
    if (typeof Debug.traceLockHolds == "function") Debug.traceLockHolds();
    System.sleep(30000);
  }
}

// The start-up steps that need the database, in order: a global object and its method, which
// returns false while the database cannot be read (the cause is logged by the step). They run
// at the start; those left are tried again every database.retryInterval ms on a pool thread
// while the rest of the agent runs, and NodeManager restores the nodes as soon as they passed.
// The highest log identifier is read as soon as the database opens, so that entries written
// while the node list is restored get their identifiers at once (LogManager invariant 1a).
var RUN_DATABASE_STEPS = [["DB", "init"], ["Dictionnary", "init"], ["LogManager", "loadLastLogID"]];
var runDatabaseStepsDone = 0;

// Runs the steps left in order; true once every step has passed.
function runDatabaseSteps() {
  while (runDatabaseStepsDone < RUN_DATABASE_STEPS.length) {
    var step = RUN_DATABASE_STEPS[runDatabaseStepsDone], o = runGetDefined(step[0]);
    if (o && typeof o[step[1]] == "function" && o[step[1]]() === false) return false;
    runDatabaseStepsDone++;
  }
  return true;
}

// Ms between tries of the database steps (at least 100).
function runDatabaseRetryInterval() {
  var v = Number(mainCfg.get("database.retryInterval", 10000));
  return isFinite(v) && v >= 100 ? v : 10000;
}

// The retries of the database steps (a pool thread): until they pass or the agent stops.
function runRetryDatabaseSteps() {
  var interval = runDatabaseRetryInterval(), tries = 1;
  error("Start", "The database cannot be read yet: start-up step {0}.{1} is tried again every {2} ms",
        RUN_DATABASE_STEPS[runDatabaseStepsDone][0], RUN_DATABASE_STEPS[runDatabaseStepsDone][1], interval);
  for (;;) {
    System.sleep(interval);
    if (Service.stopping) return;
    tries++;
    if (runDatabaseSteps()) break;
  }
  //#TRC:Start:Database ready after {tries} tries
  var nm = runGetDefined("NodeManager");
  if (nm && nm.running && typeof nm.restoreNodes == "function") nm.restoreNodes();
}

// The cause of a failure on one line: an error's message, else the readable form of what was
// thrown.
function runErrorText(e) {
  if (e instanceof Error) return String(e.message);
  return String(describeError(e)).replace(/\s*[\r\n]+\s*/g, " ").replace(/^ +| +$/g, "");
}

// Runs one stop step; an exception is logged with its cause and makes the step (and the stop)
// a failure.
function runStopStep(what, fn) {
  try {
    fn();
    return true;
  } catch (e) {
    var cause = runErrorText(e);
    //#ERR:Stop:Error while stopping {what}: {cause}
    error("Stop", "Error while stopping {0}: {1}", what, cause);
    return false;
  }
}

// The ordered shutdown: nodes, web servers, services, settings, database. Each step runs when
// its part exists; every step's line is logged in order. True when no step failed.
function stop() {
  var ok = true;
  if (runStopStep("NodeManager", function () { runCallIfDefined("NodeManager", "stop"); })) {
    //#TRC:Stop:NodeManager has been stopped
  } else {
    ok = false;
  }

  // The configured servers and any other entry of Servers.
  var keys = [];
  for (var k in HttpServersConfig) keys.push(k);
  for (var s in Servers)
    if (keys.indexOf(s) < 0) keys.push(s);
  for (var i = 0; i < keys.length; i++) {
    var server = keys[i];
    if (runStopStep("server " + server, function () {
      var o = Servers[server];
      if (o && typeof o.stop == "function") o.stop();
    })) {
      //#TRC:Stop:Server '{server}' has been stopped
    } else {
      ok = false;
    }
  }

  if (runStopStep("ServiceManager", function () { runCallIfDefined("ServiceManager", "stopAll"); })) {
    //#TRC:Stop:Running services have been stopped
  } else {
    ok = false;
  }

  // Settings changed since their last save are not lost either (no line of its own: an error
  // is logged when the file cannot be written). The last save: one begun later by a thread
  // still running would be cut short by the exit.
  if (!runStopStep("settings", function () {
    if (mainCfg.close() === false) throw new Error("configs/config.js could not be saved");
  })) {
    ok = false;
  }

  // Closing flushes the queued writes: writes it could not keep make the stop a failure.
  if (runStopStep("DB", function () {
    var db = runGetDefined("DB");
    if (db && typeof db.close == "function" && db.close() === false)
      throw new Error(typeof db.closeFailure == "function" ? db.closeFailure() : "queued writes could not be written");
  })) {
    //#TRC:Stop:Database has been closed
  } else {
    ok = false;
  }

  if (ok) {
    //#TRC:Stop:===> Application has been successfully stopped !
  } else {
    //#TRC:Stop:===> Application has been stopped with errors !
  }
  return ok;
}
