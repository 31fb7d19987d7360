// node_manager.js: NodeManager, the single owner of everything the agent supervises. Each
// supervised device or application is a node held in nodeList under its identifier, with its
// status objects, driver (scripts/drivers/<class>.js), task list, lock and last event per
// object. Every value enters through set(), which normalises and adapts it, evaluates the
// driver's event rows, recomputes the node's System.Status, records the event (log entry,
// recent-event feed) and queues the value for the status table, then delivers the event to the
// listeners of the hook "event". run() is the acquisition side: start sequence, the loop that
// dispatches the due tasks of the node manager, of every node and of the "loop" listeners to
// pool threads (waiting in between for the next due list or a ring of its bell), node
// initialisation, the background tasks and the communication state machine
// (checkCommunicationState: scripts/managers/comstate.js, with its own design block, installed
// as NodeManager methods).
//
// Other managers are reached only through hooks (HOOKS below), which scripts/run.js wires from
// one table (wire); NodeManager names no other manager. Time is Clock.now() (utils.js), so
// tests can move it.
//
// Terms: a node is *retired* once deleteNode removed it or createNode replaced it; a retired
// node is never dispatched again and set() or checkCommunicationState() on it do nothing, so a
// session still running against it cannot write anything back (no status row of a deleted
// node reappears). An event is *recorded* when set() gave it its log identifier and feed entry
// under nodeSetMutex, and *delivered* when the listeners of the hook "event" have been called
// with it.
// Invariants:
//  1. nodeOrder lists exactly the identifiers of nodeList, in insertion order; both change
//     together, in script code that never blocks, so every thread sees them consistent.
//  2. A key of index.name/hn/ip belongs to the first node that registered it and is recorded in
//     that node's own node.index; a node's registrations are removed when it is retired.
//  3. The store step of set (index, event record, status level, log entry, recent event,
//     status row) runs under nodeSetMutex, so concurrent sets never interleave their records.
//  4. eventList only grows at its end and is only trimmed at its head, and neither happens in a
//     blocking call: script code runs one thread at a time, so appends from many threads and
//     the purge never lose an entry and the list stays in time order. Other managers append
//     through addRecentEvent only.
//  5. A driver file is evaluated at most once per class (under initNodeMutex); a class that is
//     not a plain driver identifier is never turned into a path.
//  6. Nothing called under nodeSetMutex blocks or calls back into NodeManager: the only foreign
//     code there is the "log" hook, which numbers and queues an entry. Events are delivered
//     after the lock is released, by one thread at a time, exactly in the order they were
//     recorded; a set() made by a listener is recorded at once and delivered after the
//     listener returns, and a listener that blocks delays only the delivery of later events,
//     never a set() on another thread.
//  7. The loop's lists are those of NM.agenda (a TaskAgenda, task_scheduler.js): NM.taskList and
//     the task list of every stored node that is not retired, filed when the node is stored
//     (storeNode; initNode for a node stored before its list was made) and removed when it is
//     retired; a list found otherwise when due is dropped. A list whose nextDate is d is
//     scanned by a pass that starts no later than d + LOOP.granularity, and the loop scans no
//     list before its nextDate; a list that is not due is not even visited. A pass scans the
//     due lists only: the loop waits for the earliest date of the agenda, at least
//     LOOP.granularity after the previous pass started (lists falling due close together share
//     a pass) and at most LOOP.longestWait; a list whose nextDate falls outside a scan (addTask,
//     the end of a run, wake()) before the loop's planned wake rings NM.wake, and the loop
//     passes at once. While the hook "loop" has listeners there is a pass at least every
//     LOOP.granularity (they are called at every pass and expect that cadence).
//  8. A value that the driver's confirmList marks active is stored only when the previous read
//     of the object was active too, or the stored value is active already
//     (heldForConfirmation).
include("scripts/libs/utils.js");
include("scripts/libs/codecs.js");
include("scripts/libs/task_scheduler.js");
include("scripts/libs/db.js");
include("scripts/managers/comstate.js");

var NodeManager = (function () {
  var has = Object.prototype.hasOwnProperty;

  // Status levels; also event levels (NONE: a measure, OK: information or the end of an alarm),
  // log levels and the values of System.Status.
  var STATUS = {NONE: 0, OK: 1, WARNING: 2, CRITICAL: 3, COMMLOST: 4, UNMANAGED: 5};

  // Types of log entries and recent events: the one table of them (the log manager uses it
  // too). EVENT is a power event not acknowledged yet, ACKNOWLEDGED one that was; a measure is
  // logged as ACKNOWLEDGED with level NONE (logType), since there is nothing to acknowledge.
  // STATISTICS and DELAYED_ACTION entries are written by the log and event managers.
  var TYPE = {EVENT: 0, ACKNOWLEDGED: 1, STATISTICS: 2, DELAYED_ACTION: 3, SYSTEM: 4};

  // Status objects the lookup index follows, and the index each feeds.
  var INDEXED_OBJECTS = {"System.Name": "name", "System.HostName": "hn", "System.IPAddress": "ip"};

  // Tag groups: the position a group's tag takes in a sorted list, and its tags in order.
  var TAGS_DEFINED = {
    category: {position: 0, set: ["DEV", "APP"]},
    type: {position: 1, set: ["UPS", "PDU", "VPS", "POL", "NET", "STO", "DCC", "AMR", "PMR", "GEN", "SRV", "UFO",
                              "RHM", "PKM", "PKA", "PKX", "PXC"]},
    capability: {position: 2, set: ["SDN", "CFG", "UPG"]},
    state: {position: 3, set: ["PWS", "PSC", "MNG"]},
    osTypes: {position: 4, set: ["OSX", "WIN", "LINUX"]}
  };
  var TAG_GROUP_ORDER = ["category", "type", "capability", "state", "osTypes"];

  // Tags that make a node managed (setManagedState).
  var MANAGED_TAGS = ["APP", "MNG", "PWS", "PSC", "SIM"];

  var RECENT_EVENT_LIFE = 30000;  // ms a recent event stays in eventList

  // The engine heap's limit grows with the node count and never shrinks (fitHeap): a polled
  // node holds about 11 KB of heap (status, event records, tasks, driver data; measured with
  // 500 to 2,000 SNMP UPSs), and a room whose nodes all get their first values at once needs
  // as much again for a while (recent events, queued rows). With the base limit alone, 2,000
  // nodes filled the heap and the engine spent its time collecting.
  // A heap of `most` bytes (40,000 nodes) is more than such a room should ever need. Once the
  // heap holds more than `collectAt` of its limit, the loop collects between two passes, at
  // most every `collectEveryMs` (collectEarly): the garbage of a large room is freed when the
  // loop chooses, not by whichever allocation finds the heap full in the middle of a session.
  var HEAP = {base: 32 * 1024 * 1024, perNode: 12 * 1024, most: 512 * 1024 * 1024,
              collectAt: 0.6, collectEveryMs: 5000};

  // The acquisition loop's timing, ms (invariant 7): the least time between two timed passes
  // (the longest a due list may wait for its pass), and the longest wait without a pass.
  var LOOP = {granularity: 100, longestWait: 1000};

  // A driver identifier: what may follow scripts/drivers/ in a driver's file name.
  var DRIVER_ID = /^[A-Za-z0-9_]+$/;

  // Text that set() turns into a number: decimal with optional sign and exponent, or 0x hex.
  var NUMERIC_TEXT = /^(?:[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|0[xX][0-9a-fA-F]+)$/;
  var BLANKS = /^[ \t\r\n\v\f]+|[ \t\r\n\v\f]+$/g;

  // Settings of the acquisition: key, default. The timings below pollingRate keep the agent's
  // standard behaviour by default; tests shorten them.
  var SETTINGS = {
    pollingRate: ["acquisition.pollingRate", 60000],           // ms
    initDispatch: ["acquisition.initDispatch", 100],           // ms per node
    gracePeriod: ["acquisition.comLostGracePeriod", 180],      // s
    hangTimeout: ["acquisition.hangTimeout", 180],             // s without any report -> HANG
    resetInterval: ["acquisition.resetInterval", 20],          // s between automatic resets
    watchdogInterval: ["acquisition.watchdogInterval", 30000], // ms between watchdog passes
    flushInterval: ["acquisition.flushInterval", 10000],       // ms between writes of the queued rows
    restoreRetry: ["database.retryInterval", 10000]            // ms between tries to read the node list
  };

  // The settings NodeManager reads: those given by useSettings (a test's), else the main
  // settings (Config), else the defaults.
  var DEFAULT_SETTINGS = {get: function (path, fallback) { return fallback; }, set: function () {}, save: function () {}};
  var given = null;

  function settingsNow() {
    return given || Config.settings() || DEFAULT_SETTINGS;
  }

  function setting(name) {
    var row = SETTINGS[name], v;
    try {
      v = settingsNow().get(row[0], row[1]);
    } catch (e) {
      v = row[1];
    }
    v = Number(v);
    return isFinite(v) && v >= 0 ? v : row[1];
  }

  function isArrayValue(v) {
    return Object.prototype.toString.call(v) == "[object Array]";
  }

  // A failure for the system log (module NodeManager, level 2), which also traces it.
  function logFailure(label, msg, exception) {
    log({module: "NodeManager", level: 2, log: label, msg: msg, exception: exception});
  }

  // Index keys are lower-cased in ASCII only: text is held as bytes (UTF-8 from outside), and
  // lower-casing the bytes of a multi-byte character as Latin-1 letters would break it.
  var ASCII_UPPER = /[A-Z]+/g;
  function lowerKey(text) {
    return text.replace(ASCII_UPPER, function (m) { return m.toLowerCase(); });
  }

  function splitList(text) {
    if (text === undefined || text === null || text === "") return [];
    var parts = String(text).split(","), out = [];
    for (var i = 0; i < parts.length; i++)
      if (parts[i] !== "") out.push(parts[i]);
    return out;
  }

  // The value as stored in the status table and read back from it.
  function storedValue(object, value) {
    if (!PWD_OBJECT(object)) return value;
    // A password is encoded as text, whatever it looks like (a numeric password is a number
    // in memory after normalisation, and PWD leaves non-text as it is).
    return PWD.encode(String(value));
  }

  // Whether an object holds a password, remembered per name (a regular expression on every
  // set and every loaded row is a large part of their cost); bounded.
  var passwordObjects = Object.create(null), passwordObjectCount = 0;
  function PWD_OBJECT(object) {
    var known = passwordObjects[object];
    if (known !== undefined) return known;
    if (passwordObjectCount >= 10000) {
      passwordObjects = Object.create(null);
      passwordObjectCount = 0;
    }
    passwordObjectCount++;
    return (passwordObjects[object] = !!PWD.isPasswordObject(object));
  }

  // A loaded text value: numeric text becomes a number, anything else stays text.
  function loadedValue(text) {
    if (typeof text == "number") return text;
    if (text === undefined || text === null) return "";
    text = String(text);
    var n = text !== "" && NUMERIC_TEXT.test(text) ? Number(text) : NaN;
    return isFinite(n) ? n : text;
  }

  // The event rows common to drivers of UPS-type devices, in their order: obj, op, val, level
  // (a STATUS level, or the name of a level function below), then min and max for "var" rows.
  // Applications carry only the first two rows.
  var PS = "UPS.PowerSummary.PresentStatus.", PC = "UPS.PowerConverter.", ENV = "Environment.PresentStatus.";
  var COMMON_EVENT_ROWS = [
    ["System.CommunicationLost", "eq", 1, STATUS.COMMLOST],
    ["System.PresentStatus.CommunicationError", "eq", 1, STATUS.WARNING],
    ["Local.RunTimeToShutdown", "lt", 0, STATUS.NONE],
    ["Local.RunTimeToShutdown", "gt", 0, STATUS.WARNING],
    ["Local.RunTimeToShutdown", "eq", 0, STATUS.CRITICAL],
    [PS + "ShutdownImminent", "eq", 1, STATUS.CRITICAL],
    [PS + "BelowRemainingCapacityLimit", "eq", 1, STATUS.CRITICAL],
    [PS + "InternalFailure", "eq", 1, STATUS.CRITICAL],
    [PS + "Overload", "eq", 1, STATUS.CRITICAL],
    [PS + "NeedReplacement", "eq", 1, STATUS.CRITICAL],
    [PS + "Good", "eq", 0, STATUS.CRITICAL],
    ["UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff", "eq", 0, "outlet2"],
    ["UPS.OutletSystem.Outlet[3].PresentStatus.SwitchOnOff", "eq", 0, "outlet3"],
    [PS + "ACPresent", "eq", 0, STATUS.WARNING],
    ["UPS.PowerModule.PresentStatus.RedundancyLost", "eq", 1, STATUS.WARNING],
    ["UPS.PowerModule.PresentStatus.ProtectionLost", "eq", 1, STATUS.WARNING],
    [PC + "Input[2].PresentStatus.Used", "eq", 1, STATUS.WARNING],
    [PC + "Input[2].PresentStatus.Good", "eq", 0, STATUS.WARNING],
    [PC + "Input[4].PresentStatus.Used", "eq", 1, STATUS.WARNING],
    [ENV + "LowHumidity", "eq", 1, STATUS.WARNING],
    [ENV + "HighHumidity", "eq", 1, STATUS.WARNING],
    [ENV + "LowTemperature", "eq", 1, STATUS.WARNING],
    [ENV + "HighTemperature", "eq", 1, STATUS.WARNING],
    ["System.Overload[1].PresentStatus.OverThreshold", "eq", 1, STATUS.WARNING],
    [PC + "Input[5].PresentStatus.Used", "eq", 1, STATUS.OK],
    [PC + "Input[5].PresentStatus.Used", "eq", 0, STATUS.OK],
    [ENV + "CommunicationLost", "eq", 0, STATUS.OK],
    [ENV + "CommunicationLost", "eq", 1, STATUS.OK],
    ["Environment.Input[1].PresentStatus.State", "eq", 0, "input1state0"],
    ["Environment.Input[1].PresentStatus.State", "eq", 1, "input1state1"],
    ["Environment.Input[2].PresentStatus.State", "eq", 0, "input2state0"],
    ["Environment.Input[2].PresentStatus.State", "eq", 1, "input2state1"],
    ["System.PercentLoad", "var", 5, STATUS.NONE, 0, 100],
    ["UPS.PowerSummary.RemainingCapacity", "var", 2, STATUS.NONE, 0, 100],
    ["UPS.PowerSummary.RunTimeToEmpty", "var", 60, STATUS.NONE],
    ["UPS.PowerSummary.Voltage", "var", 2, STATUS.NONE],
    [PC + "Input[1].Voltage", "var", 2, STATUS.NONE],
    [PC + "Input[2].Voltage", "var", 2, STATUS.NONE],
    [PC + "Output.Voltage", "var", 2, STATUS.NONE],
    [PC + "Input[1].Current", "var", 0.1, STATUS.NONE],
    [PC + "Input[2].Current", "var", 0.1, STATUS.NONE],
    [PC + "Output.Current", "var", 0.1, STATUS.NONE],
    [PC + "Input[1].Frequency", "var", 1, STATUS.NONE],
    [PC + "Input[2].Frequency", "var", 1, STATUS.NONE],
    [PC + "Output.Frequency", "var", 1, STATUS.NONE],
    ["System.ActivePower", "var", 5, STATUS.NONE],
    [PC + "Output.PowerFactor", "var", 0.1, STATUS.NONE],
    ["Environment.Temperature", "var", 1, STATUS.NONE],
    ["Environment.Humidity", "var", 1, STATUS.NONE]
  ];

  // A switched-off load segment: 1 for an energy-saving outlet (FlowID "1") with HID drivers.
  function outletLevel(n, hid) {
    return function (node) {
      return hid && String(NM.getNodeStatus(node, "UPS.OutletSystem.Outlet[" + n + "].FlowID")) === "1" ? STATUS.OK : STATUS.CRITICAL;
    };
  }

  // An environment contact input takes the level its configuration object holds (1 without).
  function inputLevel(input, state) {
    var object = "Environment.Input[" + input + "].State[" + state + "].Level";
    return function (node) {
      var v = NM.getNodeStatus(node, object);
      return v === null || v === "" || !isFinite(Number(v)) ? STATUS.OK : Number(v);
    };
  }

  // The level functions named in COMMON_EVENT_ROWS; hid selects the HID outlet rule.
  function levelFunctions(hid) {
    return {
      outlet2: outletLevel(2, hid), outlet3: outletLevel(3, hid),
      input1state0: inputLevel(1, 0), input1state1: inputLevel(1, 1),
      input2state0: inputLevel(2, 0), input2state1: inputLevel(2, 1)
    };
  }

  // The do-nothing driver of a class without a driver file: no adapters, no event rows.
  function nullDriver(id) {
    return {id: id, eventList: [], taskList: [], init: function () {}};
  }

  // Rows of an event list by object name, built once per list and again whenever its length
  // changes: a driver that replaces rows gives itself a new array (a row swapped in place, or
  // edited in place, is not seen here).
  function rowsFor(list, object) {
    if (!isArrayValue(list) || list.length == 0) return undefined;
    var cache = list.__rowIndex;
    if (!cache || cache.length !== list.length) {
      var byObject = Object.create(null);
      for (var i = 0; i < list.length; i++) {
        var row = list[i];
        if (!row || typeof row.obj != "string") continue;
        (byObject[row.obj] || (byObject[row.obj] = [])).push(row);
      }
      cache = {length: list.length, byObject: byObject};
      Object.defineProperty(list, "__rowIndex", {value: cache, writable: true, configurable: true, enumerable: false});
    }
    return cache.byObject[object];
  }

  // ---- hooks ----------------------------------------------------------------------------------
  // What other managers attach to (on, or wire from run.js's table), and how each is called.
  // A single hook takes one listener. Listeners are called in registration order; one that
  // throws is reported and the others still run.
  var HOOKS = {
    log: {single: true},          // (date, module, type, level, event) -> log identifier; under nodeSetMutex, must not block (invariant 6)
    event: {},                    // (event): every logged event, after the lock, in recorded order (invariant 6)
    start: {},                    // (): run's start, after the node list is loaded
    scan: {single: true},         // (request): the scans of the first start
    powerLinks: {},               // (): the task "Compute Power Links", added only with a listener
    nodeRemoved: {},              // (nodeID): a node was deleted
    powerSourceRemoved: {},       // (): a deleted node was tagged PWS or PSC
    loop: {},                     // (now): every loop pass, after the node tasks
    stop: {},                     // (): stop, before the drivers are closed
    stopped: {}                   // (): stop, after the drivers are closed
  };

  function listenersOf(name) {
    return has.call(NM.hooks, name) ? NM.hooks[name] : [];
  }

  // Calls every listener of a hook with args; the result of the last one (undefined without).
  function callHook(name, args) {
    var list = listenersOf(name), result;
    for (var i = 0; i < list.length; i++) {
      try {
        result = list[i].apply(null, args);
      } catch (e) {
        error("NodeManager", "A listener of '{0}' failed: {1}", name, describeError(e));
      }
    }
    return result;
  }

  // Events recorded under nodeSetMutex and not yet delivered, oldest first (invariant 6).
  var undelivered = [], delivering = false;

  // Delivers the recorded events in order. Only one thread delivers at a time: a thread that
  // finds delivery going on leaves its events to it. The flag is tested and set with no
  // blocking call between, so no other thread runs meanwhile.
  function deliverEvents() {
    if (delivering) return;
    delivering = true;
    try {
      while (undelivered.length > 0) callHook("event", [undelivered.shift()]);
    } finally {
      delivering = false;
    }
  }

  // A listener for one row of a wiring table, or an error text. A `late` row's object is looked
  // up at each call (a service loaded after the start): absent, nothing is done.
  function wiringListener(row) {
    var file = row[0], name = row[1], member = row[2], late = row[4] === "late";
    function target() {
      var o = global[name];
      return (typeof o == "object" && o !== null) || typeof o == "function" ? o : undefined;
    }
    // [receiver, method] of a dotted member path, or undefined.
    function method(o) {
      var path = String(member).split("."), receiver = o;
      for (var i = 0; i < path.length - 1 && receiver; i++) receiver = receiver[path[i]];
      var fn = receiver ? receiver[path[path.length - 1]] : undefined;
      return typeof fn == "function" ? [receiver, fn] : undefined;
    }
    function call(o, args) {
      if (typeof member == "function") return member.apply(null, [o].concat(args));
      var m = method(o);
      if (!m) throw new Error(S("{0} has no method '{1}'", name, member));
      return m[1].apply(m[0], args);
    }
    if (!late) {
      var o = target();
      if (!o) return S("{0}: no object '{1}'", file, name);
      if (typeof member != "function" && !method(o)) return S("{0}: '{1}' has no method '{2}'", file, name, member);
    }
    return function () {
      var current = target(), args = Array.prototype.slice.call(arguments);
      if (current) return call(current, args);
    };
  }

  var NM = {
    STATUS: STATUS,
    TYPE: TYPE,
    HOOKS: HOOKS,
    LOOP: LOOP,
    hooks: {},
    tagsDefined: TAGS_DEFINED,
    nodeList: Object.create(null),
    nodeOrder: [],
    index: {name: Object.create(null), hn: Object.create(null), ip: Object.create(null)},
    driverList: Object.create(null),
    // Extension files loaded right after a driver file, when present (scripts/drivers/<name>).
    driverExtensions: {wattline: ["unmp"], nmc: ["nmc_config"], pka: ["pka_config"], ups_pdc_tq: ["tq_ups_models"]},
    driverPath: "scripts/drivers/",
    eventList: [],
    nodeStatusCount: {0: 0, 1: 0, 2: 0, 3: 0, 4: 0, 5: 0},
    launchNodeStatusCount: true,
    nodeCount: 0,
    lastCollect: -Infinity,  // when collectEarly last collected (HEAP)
    initDispatch: 100,
    taskList: new TaskScheduler(),
    nodeSetMutex: new Mutex(),
    initNodeMutex: new Mutex(),
    nodeListMutex: new Mutex(),
    // Held while the node list is restored; stop() takes it, so that it ends no restore half-way.
    restoreMutex: new Mutex(),
    restored: false,              // the node list has been read from the database
    // The acquisition loop (invariant 7): its bell, the lists it scans, its last pass.
    wake: new Queue(1),
    agenda: null,
    lastPass: -Infinity,
    running: false,
    stopped: false,
    // A System.Tag changed since the last MNG pass (markDevicesManaged).
    tagsChanged: true,
    // Status rows per page of loadStatusRows (bench/node_restart_bench.sh).
    statusPageSize: 2000
  };

  NM.agenda = new TaskAgenda(NM.wake);
  NM.agenda.add(NM.taskList, null);

  // Fresh copies of the common event rows. options: {application: only the first two rows,
  // hid: the HID outlet rule, omit: object names whose rows are left out}.
  function commonEventList(options) {
    options = options || {};
    var levels = levelFunctions(!!options.hid), omit = options.omit || [], out = [];
    var rows = options.application ? COMMON_EVENT_ROWS.slice(0, 2) : COMMON_EVENT_ROWS;
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      if (omit.indexOf(r[0]) >= 0) continue;
      var row = {obj: r[0], op: r[1], val: r[2], level: typeof r[3] == "string" ? levels[r[3]] : r[3]};
      if (r.length > 4) row.min = r[4];
      if (r.length > 5) row.max = r[5];
      out.push(row);
    }
    return out;
  }

  // ---- hooks, wiring, settings ----------------------------------------------------------------

  // Adds a listener to a hook; an unknown hook, a listener that is not a function, or a second
  // listener of a single hook is an error.
  function on(name, fn) {
    if (!has.call(HOOKS, name)) throw new Error(S("NodeManager has no hook '{0}'", name));
    if (typeof fn != "function") throw new Error(S("A listener of '{0}' must be a function", name));
    var list = has.call(NM.hooks, name) ? NM.hooks[name] : (NM.hooks[name] = []);
    if (HOOKS[name].single && list.length > 0) throw new Error(S("The hook '{0}' has a listener already", name));
    list.push(fn);
  }

  // Wires the rows of a table [file, object, method, hook, "late"?] whose file exists
  // (fileExists(file)): method is a dotted path from the object, or a function called with the
  // object and the hook's arguments. Every row is checked before any is wired (the hook of
  // every row, the object and method of a present file's row); the problems found are thrown
  // together, so a misspelled hook, manager or method stops the start.
  function wire(rows, fileExists) {
    var listeners = [], problems = [];
    for (var i = 0; i < rows.length; i++) {
      if (!has.call(HOOKS, rows[i][3])) {
        problems.push(S("{0}: NodeManager has no hook '{1}'", rows[i][0], rows[i][3]));
        continue;
      }
      if (!fileExists(rows[i][0])) continue;
      var l = wiringListener(rows[i]);
      if (typeof l == "function") listeners.push([rows[i][3], l]);
      else problems.push(l);
    }
    if (problems.length > 0) throw new Error("Managers wired wrongly: " + problems.join("; "));
    for (var j = 0; j < listeners.length; j++) NM.on(listeners[j][0], listeners[j][1]);
  }

  // The settings NodeManager reads from now on (get, set, save); without an argument, the main
  // settings again (Config).
  function useSettings(source) {
    given = source || null;
  }

  // The sink of log() (utils.js): a system-log entry through the "log" hook, with its recent
  // event. Without a log recorder nothing is recorded.
  function systemLog(date, module, level, event) {
    if (listenersOf("log").length == 0) return;
    var logID = callHook("log", [date, module, TYPE.SYSTEM, level, event]);
    NM.eventList.push({logID: logID, date: date, type: TYPE.SYSTEM, level: level});
  }

  // ---- values ---------------------------------------------------------------------------------

  // The normalised value, or undefined when the value is of no accepted type.
  function normalize(value) {
    if (typeof value == "number") return isFinite(value) ? value : undefined;
    if (typeof value != "string") return undefined;
    var text = value.replace(BLANKS, "");
    if (text === "" || !NUMERIC_TEXT.test(text)) return text;
    var n = Number(text);
    return isFinite(n) ? n : text;  // "1e999" stays text
  }

  // Stores a value: normalise, adapt, compare, evaluate, then record and persist.
  function set(node, object, value) {
    if (typeof node != "object" || node === null || node.retired || !node.status) return;
    // A password is kept as given: "0012" is not the number 12.
    if (typeof value != "string" || !PWD_OBJECT(object)) value = NM.normalize(value);
    if (value === undefined) return;
    var pair = NM.adapt(node, object, value);
    if (!pair) return;
    object = pair[0];
    value = pair[1];
    if (typeof object != "string" || object === "") return;
    var previous = node.status[object];
    if (NM.heldForConfirmation(node, object, value, previous)) return;
    if (previous == value && previous !== undefined) return;
    var result = NM.checkEvent(node, object, value);
    var recorded = withLock(NM.nodeSetMutex, ["NodeManager", "Unable to lock nodeSetMutex to set '{0}' of '{1}'",
                                              object, node.nodeID], function () {
      return NM.record(node, object, value, previous, result);
    }, false);
    if (recorded) deliverEvents();
  }

  // Status objects whose value can launch a shutdown while mains is present (shutdown
  // imminent, a device countdown, the fault rules), with the test of an active value; a
  // driver's confirmList is built from it (confirmList).
  function isOne(v) { return v === 1; }
  function counting(v) { return typeof v == "number" && v >= 0; }
  var LAUNCH_OBJECTS = [
    ["UPS.PowerSummary.PresentStatus.ShutdownImminent", isOne], ["System.PresentStatus.ShutdownImminent", isOne],
    ["UPS.PowerSummary.DelayBeforeShutdown", counting], ["UPS.OutletSystem.Outlet[2].DelayBeforeShutdown", counting],
    ["UPS.OutletSystem.Outlet[3].DelayBeforeShutdown", counting],
    ["UPS.PowerSummary.PresentStatus.InternalFailure", isOne], ["UPS.PowerSummary.PresentStatus.NeedReplacement", isOne],
    ["UPS.PowerSummary.PresentStatus.Overload", isOne], ["UPS.PowerConverter.Input[2].PresentStatus.Used", isOne],
    ["UPS.PowerModule.PresentStatus.RedundancyLost", isOne], ["System.PresentStatus.RedundancyLost", isOne],
    ["UPS.PowerModule.PresentStatus.ProtectionLost", isOne], ["System.PresentStatus.ProtectionLost", isOne]
  ];

  // A driver's confirmList (invariant 8): every launch object, active only on the nodes for
  // which applies(node) holds (all when omitted).
  function confirmList(applies) {
    var list = {};
    LAUNCH_OBJECTS.forEach(function (row) {
      var active = row[1];
      list[row[0]] = applies ? function (v, node) { return applies(node) && active(v); } : active;
    });
    return list;
  }

  // Invariant 8. A value that the driver's confirmList marks active (one that could launch a
  // shutdown while mains is present: shutdown imminent, a device countdown, a fault) is stored
  // only once two consecutive reads of the object gave active values, unless the stored value
  // is active already. Drivers list it for links whose frames are checked by a short sum only
  // (one corrupted frame in 256 passes an 8-bit sum): the first active read is held in
  // node.data.unconfirmed, the next read confirms it or, inactive, drops it. True when `value`
  // is held (not stored now).
  function heldForConfirmation(node, object, value, previous) {
    var list = node.driver && node.driver.confirmList;
    if (!list || !has.call(list, object)) return false;
    var active = list[object], data = node.data || (node.data = {});
    var held = data.unconfirmed || (data.unconfirmed = {});
    if (!active(value, node)) {
      delete held[object];
      return false;
    }
    if (previous !== undefined && active(previous, node)) return false;
    if (has.call(held, object)) {
      delete held[object];
      return false;
    }
    held[object] = true;
    //#DBG:NodeManager:'{node.nodeID}' {object} = {value}: held until a second read confirms it
    return true;
  }

  // set() of a value the driver knows without reading it from the device (the delay of a
  // shut-off order the device accepted): no second read is waited for (invariant 8).
  function setOwn(node, object, value) {
    if (node && node.data && node.driver && node.driver.confirmList) {
      var held = node.data.unconfirmed || (node.data.unconfirmed = {});
      held[object] = true;
    }
    NM.set(node, object, value);
  }

  // The store step of set, under nodeSetMutex (invariants 3 and 6): index, event record, node
  // status, log entry, recent event and status row; a logged event is queued for delivery.
  // False when the node was retired meanwhile.
  function record(node, object, value, previous, result) {
    if (node.retired) return false;
    NM.updateIndex(node, object, value);
    var date = Clock.now();
    if (result) {
      var level = result.level;
      node.event[object] = {value: result.value, level: level, date: date};
      if (object != "System.Status") NM.setNodeStatus(node);
      var managed = !node.state || node.state.managed;
      if (managed || (previous === undefined && level == STATUS.NONE)) {
        var logID = NM.insertLog(date, node.nodeID, logType(level), level, {object: object, value: value});
        NM.eventList.push({logID: logID, date: date, nodeID: node.nodeID, object: object, value: value,
                           type: TYPE.EVENT, level: level});
        undelivered.push({date: date, nodeID: node.nodeID, object: object, value: value, type: TYPE.EVENT, level: level});
      }
    } else {
      NM.eventList.push({date: date, nodeID: node.nodeID, object: object, value: value, type: TYPE.EVENT,
                         level: STATUS.NONE});
    }
    node.status[object] = value;
    if (object == "System.Tag") NM.tagsChanged = true;
    NM.saveStatus(node, object, value);
    return true;
  }

  // The log type of an event of `level`: a measure (level NONE) is logged as ACKNOWLEDGED, any
  // other event as EVENT (to be acknowledged).
  function logType(level) {
    return level == STATUS.NONE ? TYPE.ACKNOWLEDGED : TYPE.EVENT;
  }

  // Queues the status row of one object (a password object encoded).
  function saveStatus(node, object, value) {
    DB.insert("status", {nodeID: node.nodeID, object: object, value: storedValue(object, value)});
  }

  function getNodeStatus(node, object) {
    if (typeof node != "object" || node === null || !node.status) return null;
    var v = node.status[object];
    return v === undefined ? null : v;
  }

  // [name, value] to store, or null when nothing is to be stored.
  function adapt(node, objectName, value) {
    var driver = node.driver, list = driver && driver.adapterList;
    if (!list || typeof list != "object" || !has.call(list, objectName)) return [objectName, value];
    var adapter = list[objectName];
    if (adapter === null) return null;
    if (typeof adapter == "string") return [adapter, value];
    if (typeof adapter == "function") {
      var r = adapter(node, value);
      return isArrayValue(r) && r.length >= 2 ? [r[0], r[1]] : null;
    }
    return [objectName, value];
  }

  // ---- events ---------------------------------------------------------------------------------

  // The first non-null result of the node's own rows, then the driver's, for the object.
  function checkEvent(node, object, value) {
    var lists = [node.eventList, node.driver ? node.driver.eventList : undefined];
    for (var l = 0; l < lists.length; l++) {
      var rows = rowsFor(lists[l], object);
      if (!rows) continue;
      for (var i = 0; i < rows.length; i++) {
        var r = NM.processEvent(node, rows[i], value);
        if (r) return r;
      }
    }
    return null;
  }

  // One event row: {value, level} or null.
  function processEvent(node, evt, value) {
    var level = typeof evt.level == "function" ? evt.level.call(node, node) : evt.level;
    // No record is made for an object that never produced an event: empty records would cost
    // memory on every node and time in every status computation.
    var record = node.event[evt.obj], prev = record ? record.value : undefined;
    switch (evt.op) {
      case "eq":
        if (value == evt.val) return {value: value, level: level};
        if (prev !== undefined && level > STATUS.OK) return {value: value, level: STATUS.OK};
        return null;
      case "match":
        return value == evt.val && (level > STATUS.OK || prev !== undefined) ? {value: value, level: level} : null;
      case "gt":
        return value > evt.val ? {value: value, level: level} : null;
      case "lt":
        return value < evt.val ? {value: value, level: level} : null;
      case "var":
        // A change of exactly the step counts, also where the decimal step is not exact in
        // binary (1.2 - 1.1 < 0.1).
        if (prev === undefined || prev === 0 || prev === "" ||
            Math.abs(value - prev) >= evt.val - 1e-9 * Math.max(1, Math.abs(value), Math.abs(prev)))
          return {value: value, level: level};
        if (evt.min !== undefined && value <= evt.min) return {value: evt.min, level: level};
        if (evt.max !== undefined && value >= evt.max) return {value: evt.max, level: level};
        return null;
      default:
        return null;
    }
  }

  // The log entry of an event through the "log" hook; its identifier (-1 for a measure). Events
  // are traced; measures only when no log recorder takes them.
  function insertLog(date, nodeID, type, level, event) {
    var recorded = listenersOf("log").length > 0, measure = type == TYPE.ACKNOWLEDGED && level == STATUS.NONE;
    if (!measure || !recorded)
      debug("NodeManager", "Event '{0}' {1} = {2} (level {3}, type {4})", nodeID, event.object, event.value, level, type);
    if (recorded) return callHook("log", [date, nodeID, type, level, event]);
    return measure ? -1 : undefined;
  }

  // Recomputes System.Status: the base level raised to every event record's level.
  function setNodeStatus(node) {
    var level = node.data && node.data.status !== undefined ? node.data.status : STATUS.OK;
    for (var object in node.event) {
      var l = node.event[object].level;
      if (l > level) level = l;
    }
    if (node.status["System.Status"] === level) return;
    node.status["System.Status"] = level;
    NM.eventList.push({date: Clock.now(), nodeID: node.nodeID, object: "System.Status", value: level, type: TYPE.EVENT,
                       level: STATUS.NONE});
    NM.saveStatus(node, "System.Status", level);
    NM.launchNodeStatusCount = true;
  }

  function getNodeStatusCount() {
    if (NM.launchNodeStatusCount) {
      NM.launchNodeStatusCount = false;
      var count = {0: 0, 1: 0, 2: 0, 3: 0, 4: 0, 5: 0};
      NM.forEachNode(function (node) {
        var s = node.status["System.Status"];
        if (has.call(count, s)) count[s]++;
      });
      NM.nodeStatusCount = count;
    }
    return NM.nodeStatusCount;
  }

  // Gives every DEV node MNG, then recomputes the node's managed state.
  function setManagedState(node) {
    NM.markDevicesManaged();
    if (!node) return false;
    var managed = false;
    for (var i = 0; i < MANAGED_TAGS.length && !managed; i++) managed = NM.hasTag(node, "System.Tag", MANAGED_TAGS[i]);
    var current = node.state ? !!node.state.managed : false;
    if (managed != current) {
      if (node.state) node.state.managed = managed;
      if (node.data) node.data.status = managed ? STATUS.OK : STATUS.UNMANAGED;
      NM.setNodeStatus(node);
    }
    return node.state ? node.state.managed : managed;
  }

  // Gives every DEV node MNG. Only a change of some System.Tag can leave a DEV node without
  // MNG, so the pass over the node list runs only after one (tagsChanged is set by set() and by
  // loading).
  function markDevicesManaged() {
    if (!NM.tagsChanged) return;
    NM.tagsChanged = false;
    NM.forEachNode(function (n) {
      if (NM.hasTag(n, "System.Tag", "DEV") && !NM.hasTag(n, "System.Tag", "MNG")) NM.addTags(n, "System.Tag", "MNG");
    });
  }

  function isNodePowerProvider(node) {
    if (!node) return false;
    return !!((node.data && node.data.clientCount > 0) || NM.getNodeStatus(node, "System.ClientCount") > 0);
  }

  // ---- recent events -------------------------------------------------------------------------

  function getEventList(date) {
    var out = [], list = NM.eventList;
    for (var i = 0; i < list.length; i++) {
      var e = list[i];
      if (e && e.date > date) out.push(e);
    }
    return out;
  }

  // Drops the expired head (invariant 4).
  function purgeEventList() {
    var limit = Clock.now() - RECENT_EVENT_LIFE, list = NM.eventList, n = 0;
    while (n < list.length && (!list[n] || list[n].date < limit)) n++;
    if (n > 0) list.splice(0, n);
  }

  // Appends another manager's recent event (the log manager's statistics changes) to the feed
  // (invariant 4).
  function addRecentEvent(record) {
    NM.eventList.push(record);
  }

  function addNodeChange(nodeID) {
    var e = {date: Clock.now(), id: "nodeChange", type: TYPE.SYSTEM, level: STATUS.NONE};
    if (nodeID !== undefined) e.nodeID = nodeID;
    NM.eventList.push(e);
  }

  // ---- nodes, index, lookup ------------------------------------------------------------------

  function forEachNode(func) {
    var order = NM.nodeOrder.slice();
    for (var i = 0; i < order.length; i++) {
      var node = NM.nodeList[order[i]];
      if (node && func(node) === true) return;
    }
  }

  function find(id) {
    if (typeof id != "string") return undefined;
    if (has.call(NM.nodeList, id)) return NM.nodeList[id];
    var lower = lowerKey(id), idx = NM.index;
    if (has.call(idx.ip, lower)) return idx.ip[lower];  // keys are lower-cased ("FE80::1")
    if (has.call(idx.hn, lower)) return idx.hn[lower];
    if (has.call(idx.name, lower)) return idx.name[lower];
    return undefined;
  }

  function updateIndex(node, object, value) {
    var which = INDEXED_OBJECTS[object];
    if (!which || !has.call(INDEXED_OBJECTS, object)) return;
    var map = NM.index[which], own = node.index || (node.index = {});
    if (value === "" || value === 0 || value === undefined || value === null) {
      NM.unregister(node, which);
      return;
    }
    var key = typeof value == "string" ? lowerKey(value) : String(value);
    if (has.call(map, key)) return;
    NM.unregister(node, which);
    map[key] = node;
    own[which] = key;
  }

  // Removes the node's own key from one index.
  function unregister(node, which) {
    var own = node.index;
    if (!own || !has.call(own, which)) return;
    var map = NM.index[which];
    if (map[own[which]] === node) delete map[own[which]];
    delete own[which];
  }

  // Puts a node under its identifier, in place of any node stored there (which createNode
  // retired first).
  function storeNode(node) {
    if (!has.call(NM.nodeList, node.nodeID)) {
      NM.nodeOrder.push(node.nodeID);
      NM.fitHeap(NM.nodeOrder.length);
    }
    NM.nodeList[node.nodeID] = node;
    NM.fileNodeTasks(node);
  }

  // Raises the engine heap's limit to what `count` nodes need (see HEAP); never lowers it.
  function fitHeap(count) {
    var want = Math.min(HEAP.most, HEAP.base + count * HEAP.perNode);
    if (System.heapInfo().limit < want) System.setHeapLimit(want);
  }

  // Gives the loop a stored node's task list (invariant 7).
  function fileNodeTasks(node) {
    if (node.taskList instanceof TaskScheduler && !node.retired && NM.nodeList[node.nodeID] === node)
      NM.agenda.add(node.taskList, node);
  }

  // Takes a node out of service: never dispatched again, no further writes (see the terms).
  function retire(node) {
    node.retired = true;
    for (var which in NM.index) NM.unregister(node, which);
    if (node.taskList) NM.agenda.remove(node.taskList);
    if (node.taskList && typeof node.taskList.clear == "function") node.taskList.clear();
  }

  function createNode(nodeID, nodeClass, nodeStatus) {
    var found = NM.find(nodeID);
    if (!found || found.nodeClass != nodeClass) {
      // A node stored under this identifier is replaced: retired first, so that the new
      // node can claim its index keys.
      if (has.call(NM.nodeList, nodeID)) NM.retire(NM.nodeList[nodeID]);
      DB.insert("nodes", {nodeID: nodeID, nodeClass: nodeClass});
      var node = {nodeID: nodeID, nodeClass: nodeClass, status: {}, event: {}, data: {}, index: {}};
      if (found && NM.hasTag(found, "System.Tag", "PWS")) NM.addTags(node, "System.Tag", "PWS");
      NM.set(node, "System.Name", nodeID);
      NM.initNode(node);
      NM.storeNode(node);
      NM.addNodeChange(nodeID);
      debug("NodeManager", "Node '{0}' of class '{1}' created", nodeID, nodeClass);
    }
    if (nodeStatus && typeof nodeStatus == "object") {
      var target = NM.find(nodeID);
      if (target)
        for (var object in nodeStatus)
          if (has.call(nodeStatus, object)) NM.set(target, object, nodeStatus[object]);
    }
    return has.call(NM.nodeList, nodeID) ? NM.nodeList[nodeID] : undefined;
  }

  function deleteNode(nodeList) {
    var ids = isArrayValue(nodeList) ? nodeList : [nodeList], rowIDs = [];
    for (var i = 0; i < ids.length; i++) {
      if (typeof ids[i] != "string") continue;
      rowIDs.push(ids[i]);
      var n = NM.find(ids[i]);
      // The rows of a node found through the index go too: it would come back at restart.
      if (n && rowIDs.indexOf(n.nodeID) < 0) rowIDs.push(n.nodeID);
    }
    if (rowIDs.length) {
      DB.insert("DELETE FROM nodes WHERE nodeID IN ({0});", rowIDs);
      DB.insert("DELETE FROM status WHERE nodeID IN ({0});", rowIDs);
    }
    for (var j = 0; j < ids.length; j++) {
      var node = typeof ids[j] == "string" ? NM.find(ids[j]) : undefined;
      if (node) NM.removeNode(node);
    }
    NM.addNodeChange();
    NM.markDevicesManaged();
    NM.launchNodeStatusCount = true;
  }

  // Algorithm of one deletion (deleteNode).
  function removeNode(node) {
    var id = node.nodeID, driver = node.driver;
    if (driver && typeof driver.close == "function") {
      if (node.state) node.state.markForDeletion = true;
      NM.addTask({name: S("Close '{0}'", id), delay: 0, action: function () { driver.close(node); }});
    }
    NM.retire(node);
    if (NM.nodeList[id] === node) {
      delete NM.nodeList[id];
      var at = NM.nodeOrder.indexOf(id);
      if (at >= 0) NM.nodeOrder.splice(at, 1);
    }
    callHook("nodeRemoved", [id]);
    if (NM.hasTag(node, "System.Tag", "PWS") || NM.hasTag(node, "System.Tag", "PSC")) callHook("powerSourceRemoved", []);
  }

  // The "nodeRemoved" step of the XML peer interface (wired by run.js): a deleted node leaves
  // its client list, and the client count follows (not below 0).
  function dropProxyClient(proxy, nodeID) {
    if (!proxy.clientList || !has.call(proxy.clientList, nodeID)) return;
    delete proxy.clientList[nodeID];
    proxy.clientCount = Math.max(0, (Number(proxy.clientCount) || 0) - 1);
  }

  // ---- tags -----------------------------------------------------------------------------------

  function resolve(node) {
    return typeof node == "string" ? NM.find(node) : node;
  }

  function hasTag(node, object, tag) {
    node = NM.resolve(node);
    var v = node && node.status ? node.status[object] : undefined;
    return v !== undefined && v !== null && String(v).indexOf(tag) >= 0;
  }

  function getTags(node, object, tags) {
    var out = [];
    for (var i = 0; i < tags.length; i++)
      if (NM.hasTag(node, object, tags[i])) out.push(tags[i]);
    return out;
  }

  function addTags(node, object, tags) {
    node = NM.resolve(node);
    if (!node) return;
    if (node.status[object] === undefined) node.status[object] = "";
    var list = splitList(node.status[object]), add = splitList(tags), changed = false;
    for (var i = 0; i < add.length; i++) {
      if (list.indexOf(add[i]) < 0) {
        list.push(add[i]);
        changed = true;
      }
    }
    if (!changed) return;
    NM.set(node, object, NM.sortTags(list)[0].join(","));
    NM.addNodeChange(node.nodeID);
  }

  function removeTags(node, object, tags) {
    node = NM.resolve(node);
    if (!node) return;
    var value = node.status[object];
    if (value === undefined || value === "") return;
    var list = splitList(value), remove = splitList(tags), changed = false;
    for (var i = 0; i < remove.length; i++) {
      var at = list.indexOf(remove[i]);
      if (at >= 0) {
        list.splice(at, 1);
        changed = true;
      }
    }
    if (!changed) return;
    NM.set(node, object, list.join(","));
    NM.addNodeChange(node.nodeID);
  }

  function sortTags(list) {
    var changed = false;
    for (var g = 0; g < TAG_GROUP_ORDER.length; g++) {
      var group = TAGS_DEFINED[TAG_GROUP_ORDER[g]];
      for (var t = 0; t < group.set.length; t++) {
        var at = list.indexOf(group.set[t]);
        if (at < 0) continue;
        if (at != group.position) {
          list.splice(at, 1);
          if (group.position >= list.length) list.push(group.set[t]);
          else list.splice(group.position, 0, group.set[t]);
          changed = true;
        }
        break;
      }
    }
    return [list, changed];
  }

  // ---- filters --------------------------------------------------------------------------------

  function filterNode(filterList, node) {
    node = NM.resolve(node);
    if (!filterList) return true;
    if (!node) return false;
    for (var i = 0; i < filterList.length; i++) {
      var f = filterList[i];
      if (!f) continue;
      var object = f.object;
      if (object == "Log.Status") return true;
      var pass;
      if (object == "System.Tag" || object == "nodeType" || object == "nodeCategory") {
        var tags = splitList(node.status["System.Tag"]);
        pass = false;
        for (var t = 0; t < tags.length && !pass; t++) pass = NM.compare(tags[t], f.value, f.op);
      } else if (object == "nodeID") {
        pass = NM.compare(node.nodeID, f.value, f.op);
      } else {
        pass = NM.compare(node.status[object], f.value, f.op);
      }
      if (!pass) return false;
    }
    return true;
  }

  // Filter comparison: numeric operands as numbers (blank text is 0), others lower-cased.
  function compare(a, b, op) {
    a = NM.filterOperand(a);
    b = NM.filterOperand(b);
    switch (op) {
      case "==": return a == b;
      case "!=": return a != b;
      case ">": return a > b;
      case ">=": return a >= b;
      case "<": return a < b;
      case "<=": return a <= b;
      case "contains": return String(a).indexOf(String(b)) >= 0;
      default: return true;
    }
  }

  function filterOperand(v) {
    if (v === undefined || v === null) v = "";
    var n = Number(v);
    if (v == n) return n;
    return String(v).toLowerCase();
  }

  function getFilteredNodeList(filterList) {
    var out = [];
    NM.forEachNode(function (node) {
      if (NM.filterNode(filterList, node)) out.push(node.nodeID);
    });
    return out;
  }

  // ---- tasks ----------------------------------------------------------------------------------

  function addTask(task) {
    return NM.taskList.addTask(task);
  }

  // A node task: named "[node] -> name", run with (node, args) and the description as
  // receiver, under the node's lock unless noLock.
  function addNodeTask(d) {
    var node = d.node;
    if (!node || !node.taskList) {
      error("NodeManager", "addNodeTask: no node or task list for '{0}'", d.name || d.actionName);
      return false;
    }
    var action = d.action;
    if (typeof action != "function" && node.driver) action = node.driver[d.actionName];
    var name = S("[{0}] -> {1}", node.nodeID, d.name || d.actionName);
    if (typeof action != "function") {
      error("NodeManager", "Unable to add task '{0}': the driver has no '{1}'", name, d.actionName);
      return false;
    }
    return node.taskList.addTask({
      taskID: d.taskID,
      name: name,
      scope: d,
      delay: d.delay,
      interval: d.interval,
      action: action,
      actionName: d.actionName,
      args: [node, d.args],
      checker: d.checker,
      lock: d.noLock ? undefined : node.lock
    });
  }

  // The node tasks of a driver's task templates: a template with `polling` runs every
  // polling x data.pollingRate ms, one with `interval` every interval ms; each is checked by
  // the driver's checker.
  function addDriverTasks(node, driver) {
    var templates = driver.taskList || [], rate = node.data && node.data.pollingRate;
    if (rate === undefined) rate = NM.getPollingRate();
    for (var i = 0; i < templates.length; i++) {
      var t = templates[i];
      NM.addNodeTask({node: node, delay: t.delay, actionName: t.actionName, checker: driver.checker,
                      interval: t.polling !== undefined ? t.polling * rate : t.interval});
    }
  }

  function getPollingRate() {
    return setting("pollingRate");
  }

  // ---- drivers --------------------------------------------------------------------------------

  // Evaluates one script file of the drivers directory; true when it ran.
  function evaluateDriverFile(name) {
    var path = NM.driverPath + name + ".js";
    System.evaluate(path, load(path).content);
    if (include.list) include.list[path] = true;
  }

  // The driver of a class, loading its file (and extensions) the first time. Under
  // initNodeMutex (invariant 5).
  function getDriver(nodeClass) {
    var list = NM.driverList;
    if (has.call(list, nodeClass)) return list[nodeClass];
    var loaded = false;
    if (nodeClass !== undefined && nodeClass !== null && nodeClass !== "") {
      var file = NM.driverPath + nodeClass + ".js";
      try {
        if (!DRIVER_ID.test(String(nodeClass))) throw new Error("not a driver identifier");
        NM.evaluateDriverFile(nodeClass);
        loaded = true;
      } catch (e) {
        logFailure("/Log/Driver", S("Unable to load driver: '{0}'", file), e);
      }
    }
    if (!has.call(list, nodeClass) || typeof list[nodeClass] != "object" || list[nodeClass] === null) {
      list[nodeClass] = nullDriver(nodeClass);
      return list[nodeClass];
    }
    if (loaded) {
      NM.loadDriverExtensions(nodeClass);
      if (typeof list[nodeClass].initDriver == "function") {
        try {
          list[nodeClass].initDriver();
        } catch (e2) {
          logFailure("/Log/Driver", S("Driver '{0}': initDriver failed", nodeClass), e2);
        }
      }
    }
    return list[nodeClass];
  }

  function loadDriverExtensions(nodeClass) {
    var ext = has.call(NM.driverExtensions, nodeClass) ? NM.driverExtensions[nodeClass] : [];
    for (var i = 0; i < ext.length; i++) {
      if (!File.exist(NM.driverPath + ext[i] + ".js")) continue;
      try {
        NM.evaluateDriverFile(ext[i]);
      } catch (e) {
        logFailure("/Log/Driver", S("Unable to load driver: '{0}'", NM.driverPath + ext[i] + ".js"), e);
      }
    }
  }

  // Driver, task list, lock, restored alarms, and the driver's delayed init.
  function initNode(node) {
    var driver = withLock(NM.initNodeMutex, ["NodeManager", "Unable to lock initNodeMutex for '{0}'", node.nodeID],
                          function () { return NM.getDriver(node.nodeClass); }, null);
    node.driver = driver || nullDriver(node.nodeClass);
    node.taskList = new TaskScheduler();
    NM.fileNodeTasks(node);  // loadNodeList stores its nodes first
    node.lock = new Mutex();
    if (!node.event) node.event = {};
    var date = Clock.now();
    for (var object in node.status) {
      var r = NM.checkEvent(node, object, node.status[object]);
      if (r && r.level > STATUS.OK) node.event[object] = {value: r.value, level: r.level, date: date};
    }
    var delay = Math.round(Math.random() * NM.nodeCount * NM.initDispatch);
    NM.addNodeTask({node: node, name: "init", delay: delay, actionName: "init"});
    NM.launchNodeStatusCount = true;
  }

  // ---- start-up and loop ----------------------------------------------------------------------

  // Rebuilds the node list from the nodes and status tables. False (logged) when either table
  // could not be read whole: a failed read is not an empty table, and no node is added with
  // part of its status (the whole restore is tried again). A stop ends it between two nodes.
  function loadNodeList() {
    var rows = DB.query("SELECT nodeID, nodeClass FROM nodes;");
    if (rows === false) {
      error("NodeManager", "Unable to read the node list: nodes are restored once the database can be read");
      return false;
    }
    // The nodes to add, by identifier; not visible to anyone before their status is read.
    var pending = Object.create(null), loaded = [], rowCount = rows.length;
    for (var i = 0; i < rows.length; i++) {
      var id = rows[i].nodeID;
      if (typeof id != "string" || has.call(NM.nodeList, id) || id in pending) continue;
      var node = {nodeID: id, nodeClass: rows[i].nodeClass, data: {}, status: {}, event: {}, index: {}};
      pending[id] = node;
      loaded.push(node);
    }
    rows = null;
    NM.fitHeap(NM.nodeOrder.length + loaded.length);  // before their status rows are read
    if (!NM.loadStatusRows(pending)) {
      if (!NM.stopped)
        logFailure("/Log/Data/RestoreNodes", "Status rows could not be read: nodes are restored once the database can be read");
      return false;
    }
    NM.nodeCount = rowCount;
    var done = withLock(NM.nodeListMutex, ["NodeManager", "Unable to lock nodeListMutex to load the node list"], function () {
      for (var k = 0; k < loaded.length; k++) {
        var n = loaded[k];
        NM.nodeList[n.nodeID] = n;
        NM.nodeOrder.push(n.nodeID);
        for (var object in n.status) {
          NM.updateIndex(n, object, n.status[object]);
          if (object == "System.Tag") NM.tagsChanged = true;
        }
      }
      NM.initDispatch = setting("initDispatch");
      for (var j = 0; j < loaded.length && !NM.stopped; j++) {
        NM.initNode(loaded[j]);
        if (j % 100 == 99) System.sleep(0);  // let other threads have the engine now and then
      }
      return true;
    }, false);
    if (done) NM.markDevicesManaged();
    return done;
  }

  var RESTORE_TASK = "Restore Nodes";

  // Restores the node list unless it was restored already or the manager stopped: at the start,
  // then by the task RESTORE_TASK (every restoreRetry ms) and by whoever learns that the
  // database became readable. True once the node list has been restored.
  function restoreNodes() {
    return withLock(NM.restoreMutex, ["NodeManager", "Unable to lock restoreMutex to restore the nodes"], function () {
      if (NM.restored) return true;
      if (NM.stopped || !NM.loadNodeList()) return false;
      NM.restored = true;
      NM.taskList.removeTask(RESTORE_TASK);
      return true;
    }, false);
  }

  // Reads the status table a page at a time into the status of the nodes of `nodes` (by
  // identifier; rows of other nodes are skipped). A native call keeps every row it returns
  // until it ends, so one huge result could exhaust the heap. A page that cannot be read is
  // tried again smaller after a collection, at most three times. True when every row was read.
  function loadStatusRows(nodes) {
    var last = -1, size = NM.statusPageSize, failures = 0;
    for (;;) {
      if (NM.stopped) return false;
      var rows = DB.query("SELECT rowid AS r, nodeID, object, value FROM status WHERE rowid > {0} ORDER BY rowid LIMIT {1};",
                          last, size);
      if (rows === false) {
        if (++failures > 3) return false;
        System.gc();
        size = Math.max(100, Math.floor(size / 4));
        continue;
      }
      failures = 0;
      if (!rows || rows.length == 0) return true;
      for (var i = 0; i < rows.length; i++) {
        var row = rows[i];
        last = row.r;
        if (typeof row.nodeID != "string" || !(row.nodeID in nodes) || typeof row.object != "string") continue;
        var value = loadedValue(row.value);
        if (PWD_OBJECT(row.object)) value = PWD.decode(String(value));
        nodes[row.nodeID].status[row.object] = value;
      }
      if (rows.length < size) return true;
      System.sleep(0);
    }
  }

  // The start sequence, then the loop. Never returns.
  function run() {
    NM.start();
    if (NM.restored && !NM.stopped) {
      //#TRC:NodeManager:Node manager started with {NodeManager.nodeCount} nodes
    }
    NM.loop();
  }

  // The start sequence: node list, the "start" listeners (in wiring order: event, shutdown and
  // log managers, discovery), the background tasks, the services, the startup scans, the
  // recent event "start".
  function start() {
    NM.running = true;
    if (!NM.restoreNodes()) {
      var retry = setting("restoreRetry");
      NM.addTask({name: RESTORE_TASK, delay: retry, interval: retry, action: function () { NM.restoreNodes(); }});
    }
    // A stop that came during the restore has already stopped the listeners: none starts now.
    if (NM.stopped) return;
    callHook("start", []);

    NM.addTask({name: "Purge Event List", delay: 30000, interval: 30000, maxTime: 120000, action: NM.purgeEventList});
    var flush = setting("flushInterval");
    NM.addTask({name: "Flush DB", delay: 0, interval: flush, action: function () { DB.flush(); }});
    var watchdog = setting("watchdogInterval");
    NM.addTask({name: "Check Communication", delay: watchdog, interval: watchdog, action: NM.checkAllCommunication});

    // The notification services (the UDP listeners of the network cards' and peers' alarms)
    // come with the service manager, which gives launchServices; without it none listens, and
    // the trace says so rather than starting nothing silently.
    if (typeof NM.launchServices == "function") {
      try {
        NM.launchServices();
      } catch (e) {
        error("NodeManager", "Unable to launch the notification services: {0}", describeError(e));
      }
    } else {
      debug("NodeManager", "No notification service in this edition: network alarms are read by polling only");
    }
    NM.startupScan();
    if (listenersOf("powerLinks").length > 0)
      NM.addTask({name: "Compute Power Links", delay: 5000, interval: 20000, action: function () { callHook("powerLinks", []); }});
    NM.eventList.push({date: Clock.now(), type: TYPE.SYSTEM, level: STATUS.OK, id: "start"});
  }

  // The scans of the first (or every) start, through the "scan" hook.
  function startupScan() {
    var first = settingsNow().get("scan.firstScan", true), auto = settingsNow().get("scan.autoScan", false);
    // Without discovery the first scan is kept for a start that has it.
    if ((!first && !auto) || listenersOf("scan").length == 0) return;
    if (first) {
      settingsNow().set("scan.firstScan", false);
      settingsNow().save();
    }
    var scan = function (type) {
      return function () { callHook("scan", [{type: type}]); };
    };
    if (settingsNow().get("scan.udpScan", true)) NM.addTask({name: "Startup Scan Network", delay: 10000, action: scan("BROADCAST")});
    NM.addTask({name: "Startup Serial Scan", delay: 0, action: scan("SERIAL")});
    NM.addTask({name: "Startup USB Scan", delay: 0, action: scan("USB")});
  }

  // The due tasks of the node manager, of every node, of the "loop" listeners (user scripts),
  // pass after pass, waiting in between (invariant 7). Nothing is dispatched any more once
  // stop() ran. Its standing cost is the figure of bench/node_loop_bench.sh (1,000 idle nodes).
  function loop() {
    for (;;) {
      if (!NM.stopped) {
        try {
          NM.loopPass(Clock.now());
        } catch (e) {
          error("NodeManager", "Error in the acquisition loop: {0}", describeError(e));
        }
      }
      NM.loopWait();
    }
  }

  // One pass at `now`: every due list of the agenda, earliest first, each filed back after its
  // scan; then the "loop" listeners. A list of a node that is no longer stored, or retired, or
  // that is no longer NM.taskList, leaves the agenda instead.
  function loopPass(now) {
    var agenda = NM.agenda;
    NM.wake.pop(0);  // a ring from before this pass: the pass answers it
    NM.lastPass = now;
    agenda.planned = now + LOOP.granularity;  // a change before the next timed pass rings
    if (!agenda.holds(NM.taskList)) agenda.add(NM.taskList, null);
    var due = agenda.takeDue(now);
    for (var i = 0; i < due.length; i++) {
      var list = due[i];
      if (!NM.dispatches(list, agenda.ownerOf(list))) {
        agenda.remove(list);
        continue;
      }
      try {
        if (!NM.stopped) list.runTaskList(now);
      } catch (e) {
        error("NodeManager", "Error in the acquisition loop: {0}", describeError(e));
      }
      agenda.file(list);
    }
    if (!NM.stopped) callHook("loop", [now]);
    NM.collectEarly(now);
  }

  // See HEAP.
  function collectEarly(now) {
    if (now - NM.lastCollect < HEAP.collectEveryMs) return;
    var heap = System.heapInfo();
    if (heap.inUse < heap.limit * HEAP.collectAt) return;
    NM.lastCollect = now;
    System.gc();
  }

  // True when the loop still runs `list`, filed for `node` (null: the node manager's list).
  function dispatches(list, node) {
    if (!node) return list === NM.taskList;
    return !node.retired && NM.nodeList[node.nodeID] === node && node.taskList === list;
  }

  // When the next pass is due, seen at `now` (invariant 7).
  function nextPassDate(now) {
    if (NM.stopped) return now + LOOP.longestWait;
    var spaced = Math.min(NM.lastPass, now) + LOOP.granularity;  // a clock set back restarts the spacing
    var at = listenersOf("loop").length > 0 ? spaced : Math.max(NM.agenda.nextDate(), spaced);
    return Math.min(at, now + LOOP.longestWait);
  }

  // Plans the wait at `now` for the next pass: sets the date before which a change rings
  // NM.wake, and returns the ms to wait.
  function planWait(now) {
    var until = NM.nextPassDate(now);
    NM.agenda.planned = NM.stopped ? -Infinity : until;
    return Math.max(0, Math.ceil(until - now));
  }

  // Waits for the next pass: its date, or a ring of NM.wake.
  function loopWait() {
    NM.wake.pop(NM.planWait(Clock.now()));
  }

  // ---- stop -----------------------------------------------------------------------------------

  // Stops dispatching, then: the "stop" listeners (user scripts' onStop), every driver's close,
  // the "stopped" listeners (discovery's serial locks).
  function stop() {
    NM.stopped = true;
    // A restore under way ends at its next node; the drivers are closed after it.
    withLock(NM.restoreMutex, ["NodeManager", "Unable to lock restoreMutex to stop"], function () {});
    callHook("stop", []);
    NM.forEachNode(function (node) {
      if (!node.driver || typeof node.driver.close != "function") return;
      try {
        node.driver.close(node);
      } catch (e) {
        error("NodeManager", "Unable to close driver properly for '{0}': '{1}'", node.nodeID, describeError(e));
      }
    });
    callHook("stopped", []);
  }

  // The "stop" step of user scripts (wired by run.js): each onStop of the loader's stopList in
  // load order; one that throws is reported and the others still run.
  function runUserScriptStops(loader) {
    var list = isArrayValue(loader.stopList) ? loader.stopList : [];
    for (var i = 0; i < list.length; i++) {
      try {
        list[i]();
      } catch (e) {
        error("NodeManager", "User script onStop failed: {0}", describeError(e));
      }
    }
  }

  // The "stopped" step of discovery (wired by run.js): waits up to 500 ms for each serial
  // lock a scan holds, then forgets them.
  function releaseSerialLocks(scan) {
    var locks = scan.serialLock;
    if (!locks || typeof locks != "object") return;
    for (var k in locks) {
      if (locks[k] && typeof locks[k].lock == "function" && locks[k].lock(500)) locks[k].unlock();
    }
    scan.serialLock = {};
  }

  // The methods, collected into NM (each is a function declaration of its own above). They call
  // one another through NM, so a test or benchmark that replaces a member is seen everywhere.
  var methods = {
    commonEventList: commonEventList,
    on: on,
    wire: wire,
    useSettings: useSettings,
    systemLog: systemLog,
    normalize: normalize,
    set: set,
    heldForConfirmation: heldForConfirmation,
    confirmList: confirmList,
    setOwn: setOwn,
    record: record,
    saveStatus: saveStatus,
    getNodeStatus: getNodeStatus,
    adapt: adapt,
    checkEvent: checkEvent,
    processEvent: processEvent,
    insertLog: insertLog,
    setNodeStatus: setNodeStatus,
    getNodeStatusCount: getNodeStatusCount,
    setManagedState: setManagedState,
    markDevicesManaged: markDevicesManaged,
    isNodePowerProvider: isNodePowerProvider,
    getEventList: getEventList,
    purgeEventList: purgeEventList,
    addRecentEvent: addRecentEvent,
    addNodeChange: addNodeChange,
    forEachNode: forEachNode,
    find: find,
    updateIndex: updateIndex,
    unregister: unregister,
    storeNode: storeNode,
    fitHeap: fitHeap,
    collectEarly: collectEarly,
    fileNodeTasks: fileNodeTasks,
    retire: retire,
    createNode: createNode,
    deleteNode: deleteNode,
    removeNode: removeNode,
    dropProxyClient: dropProxyClient,
    resolve: resolve,
    hasTag: hasTag,
    getTags: getTags,
    addTags: addTags,
    removeTags: removeTags,
    sortTags: sortTags,
    filterNode: filterNode,
    compare: compare,
    filterOperand: filterOperand,
    getFilteredNodeList: getFilteredNodeList,
    addTask: addTask,
    addNodeTask: addNodeTask,
    addDriverTasks: addDriverTasks,
    getPollingRate: getPollingRate,
    evaluateDriverFile: evaluateDriverFile,
    getDriver: getDriver,
    loadDriverExtensions: loadDriverExtensions,
    initNode: initNode,
    loadNodeList: loadNodeList,
    restoreNodes: restoreNodes,
    loadStatusRows: loadStatusRows,
    run: run,
    start: start,
    startupScan: startupScan,
    loop: loop,
    loopPass: loopPass,
    dispatches: dispatches,
    nextPassDate: nextPassDate,
    planWait: planWait,
    loopWait: loopWait,
    stop: stop,
    runUserScriptStops: runUserScriptStops,
    releaseSerialLocks: releaseSerialLocks
  };
  for (var name in methods) NM[name] = methods[name];

  // The communication state machine's methods (comstate.js): checkAllCommunication,
  // checkCommunicationState, updateComAlarms, resetCommunication, initNodeProtocolCapabilities,
  // checkAccess.
  ComState.install(NM, {setting: setting, settingsNow: settingsNow, splitList: splitList, isArrayValue: isArrayValue});

  // The foundation's log() hands its system-log entries to NodeManager (systemLog).
  log.setSink(NM.systemLog);

  return NM;
})();
