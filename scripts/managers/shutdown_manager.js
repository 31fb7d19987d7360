// shutdown_manager.js: ShutdownManager, the protection of the computer the agent runs on. Owns
// the choice of the power source (the node tagged PWS) and of its load segment, the copy of
// the shutdownSettings subtree (config), the shutdown state of the power source, the periodic
// task "Check Shutdown Criteria" (every 5 s on the node manager's list), the launch (shut-off
// order to the power source as a node task, then the operating-system request 5 s later) and
// the aggregated shutdown configuration handed to shutdown-capable devices. Power links
// (powerlink_manager.js) and user scripts reuse computeShutdownState with records of their
// own. Command lines go through CommandPath (scripts/libs/command_path.js); the operating
// system is reached through System.shutdown (scripts/libs/core/system.js, bin/shutdown.sh).
//
// Terms. A *date* is whole seconds since 1970 (floor of Clock.now() / 1000). The *launch
// condition* holds in a check when one of the configured rules fired. A *sequence* is in
// progress while the state's shutdownInProgress is true. The *power source's data are valid*
// while node.state.dataValid is true (a full acquisition completed since the last reset).
// Invariants:
//  1. No rule is evaluated, and nothing is launched, while the power source's data are not
//     valid.
//  2. The shutdown is never launched while the power source reports AC present (or nothing at
//     all about AC), no device or agent countdown runs, no imminent shutdown is reported and no
//     fault rule of the configured list fires: the timing rule fires only inside a sequence.
//  3. A value that is missing, empty, not a number or negative is unknown, and so is a capacity
//     outside 0-100 %: it never counts as a power loss and never gives a criterion a date. A
//     device writes -1 for "no countdown" and a negative run time, delay or timer can mean
//     nothing else; a scaled sentinel (-10, -60) is such a value too.
//  4. While the power source's communication is lost, the timing inputs and dates stay frozen:
//     an idle state stays idle (unless the rule "#CommunicationLost" fires) and a running
//     countdown ends at its last computed date. A communication error alone (one session of the
//     device failing while another still reports) freezes nothing: the values that still come
//     are the device's.
//  5. The launch happens once per rising edge of the launch condition: shutoffControl first,
//     shutdownNow 5 s later. A request the platform refused is logged as a failure, never as
//     executed, and is tried once more 60 s later while the launch condition still holds.
//  6. Shut-off orders run as node tasks under the power source's lock; their outcome is logged,
//     and an order that could not be queued or sent is a "/Log/Shutoff/Failure" entry.
//  7. computeShutdownState never changes its previous state; shutdownState is replaced in one
//     assignment, so readers on other threads always see a complete record.
//  8. Exactly one criteria task exists while the module is enabled with a power source.
//  9. A shutdown script is stored only when the command path rule accepts it, and runs only
//     when the rule accepts it again at that moment.
// 10. The operating system's shutdown is never skipped at a launch: a shutdown type that is not
//     one of TYPES runs the standard shutdown (a level-3 entry), and so does the type "script"
//     when its script could not run after this launch ordered the power source to cut the
//     output.
// 11. The agent never stays silently unprotected: a configured power source that has given no
//     valid data (or has no node) for TIMING.unprotectedAfterS while another local UPS is
//     supervised is a level-3 entry; when the local scan chose it and its device is gone while
//     exactly one supervised UPS is on the port it was found on, that UPS replaces it.
// The decision polls by choice: the criteria task reads the power source's status every 5 s and
// depends on no event delivery, so a lost or late event can never lose a shutdown (the event
// hook is for actions and logs, not for this decision).
// Transitions: idle -> counting down (checkShutdownCriteria, a sequence with a date) ->
// launched (launch) -> idle again when the condition clears (checkShutdownCriteria); any state
// -> empty after a gap of more than 30 s between checks following a launch (hibernation).
include("scripts/libs/utils.js");
include("scripts/libs/db.js");
include("scripts/libs/command_path.js");

var ShutdownManager = (function () {
  var has = Object.prototype.hasOwnProperty;
  var MODULE = "ShutdownManager";
  var TASK = {
    check: "Check Shutdown Criteria", shutdown: "Shutdown task", reset: "Reset Power Source",
    retry: "Shutdown retry", set: "Set powerSource"
  };
  var TIMING = {
    checkFirstMs: 2000, checkPeriodMs: 5000, shutdownWaitMs: 5000, resetAfterMs: 60000,
    retryAfterMs: 60000, initDelayMs: 10000, initBudgetMs: 120000, hibernationGapS: 30,
    // Longer than a UPS takes to be identified and read at start (a SHUT unit at 2400 baud
    // needs about 10 s for its whole object list).
    unprotectedAfterS: 60
  };

  // Capabilities of a shutdown-capable device and the value assumed when the driver gives none.
  var CAPABILITY_DEFAULTS = [
    ["shutoffAllowed", false], ["authenticationRequired", true], ["loadSegmentEditable", true],
    ["loadSegmentList", undefined], ["upsConfigAllowed", false], ["faultCriteria", true],
    ["redundancyCriteria", false], ["shutdownDelayAllowed", false]
  ];

  // Rules other than "#ShutdownReached": each fires when one of its objects equals 1.
  var RULES = {
    "#RedundancyLost": ["UPS.PowerModule.PresentStatus.RedundancyLost", "System.PresentStatus.RedundancyLost"],
    "#ProtectionLost": ["UPS.PowerModule.PresentStatus.ProtectionLost", "System.PresentStatus.ProtectionLost"],
    "#UpsFault": ["UPS.PowerSummary.PresentStatus.InternalFailure", "UPS.PowerSummary.PresentStatus.NeedReplacement"],
    "#UpsOverload": ["UPS.PowerSummary.PresentStatus.Overload"],
    "#OutputOnBypass": ["UPS.PowerConverter.Input[2].PresentStatus.Used"],
    "#CommunicationLost": ["System.CommunicationLost", "System.PresentStatus.CommunicationError"]
  };

  // Any of these with a value other than 0 clears the protection flag.
  var PROTECTION_OBJECTS = [
    "UPS.PowerModule.PresentStatus.ProtectionLost", "System.PresentStatus.ProtectionLost", "System.CommunicationLost",
    "System.PresentStatus.CommunicationError", "UPS.PowerSummary.PresentStatus.CommunicationLost",
    "UPS.PowerConverter.Input[2].PresentStatus.Used", "UPS.PowerConverter.Input[4].PresentStatus.Used",
    "UPS.PowerSummary.PresentStatus.InternalFailure", "UPS.PowerSummary.PresentStatus.NeedReplacement",
    "UPS.PowerSummary.PresentStatus.Overload"
  ];

  // Inputs copied from the power source, in storing order: [field, object] ({n}: load segment).
  var INPUTS = [
    ["lowBat", "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit"],
    ["runTimeToEmpty", "UPS.PowerSummary.RunTimeToEmpty"],
    ["remainingCapacity", "UPS.PowerSummary.RemainingCapacity"],
    ["runTimeToShutdown", "System.RunTimeToShutdown"]
  ];
  var OUTLET_INPUTS = [
    ["outletRunTimeToShutdown", "System.Outlet[{0}].RunTimeToShutdown"],
    ["outletShutdownTimer", "UPS.OutletSystem.Outlet[{0}].ShutdownTimer"],
    ["outletRemainingCapacityLimit", "UPS.OutletSystem.Outlet[{0}].RemainingCapacityLimit"],
    ["outletDelayBeforeShutdown", "UPS.OutletSystem.Outlet[{0}].DelayBeforeShutdown"]
  ];

  function capacityDelay(rte, rc, limit) {
    if (rc == 0) return rte > 0 ? 0 : undefined;
    return rte * (rc - limit) / rc;
  }

  // The timing criteria in tie-break order: [name, power lost only, inputs, delay(s), reference].
  var CRITERIA = [
    ["lowBatDate", true, ["lowBat"], function (s) { return s.lowBat != 0 ? 0 : undefined; }, "date"],
    ["shutdownTimerDate", true, ["shutdownTimer", "powerLostDate"], function (s) { return s.shutdownTimer; }, "powerLostDate"],
    ["runTimeToEmptyLimitDate", true, ["runTimeToEmpty", "runTimeToEmptyLimit"],
     function (s) { return s.runTimeToEmpty - s.runTimeToEmptyLimit; }, "date"],
    ["shutdownDurationLimitDate", true, ["runTimeToEmpty", "shutdownDuration"],
     function (s) { return s.runTimeToEmpty - s.shutdownDuration; }, "date"],
    ["remainingCapacityLimitDate", true, ["remainingCapacity", "runTimeToEmpty", "remainingCapacityLimit"],
     function (s) { return capacityDelay(s.runTimeToEmpty, s.remainingCapacity, s.remainingCapacityLimit); }, "date"],
    ["runTimeToShutdownDate", true, ["runTimeToShutdown"], function (s) { return s.runTimeToShutdown; }, "date"],
    ["outletRunTimeToShutdownDate", true, ["outletRunTimeToShutdown"], function (s) { return s.outletRunTimeToShutdown; }, "date"],
    ["outletShutdownTimerDate", true, ["outletShutdownTimer", "shutdownDuration", "powerLostDate"],
     function (s) { return s.outletShutdownTimer - s.shutdownDuration; }, "powerLostDate"],
    ["outletRemainingCapacityLimitDate", true,
     ["remainingCapacity", "runTimeToEmpty", "outletRemainingCapacityLimit", "shutdownDuration"],
     function (s) {
       var d = capacityDelay(s.runTimeToEmpty, s.remainingCapacity, s.outletRemainingCapacityLimit);
       return d === undefined ? undefined : d - s.shutdownDuration;
     }, "date"],
    ["agentRunTimeToShutdownDate", false, ["agentRunTimeToShutdown"], function (s) { return s.agentRunTimeToShutdown; }, "date"],
    ["shutdownImminentDate", false, ["shutdownImminent"], function (s) { return s.shutdownImminent != 0 ? 0 : undefined; }, "date"],
    ["delayBeforeShutdownDate", false, ["delayBeforeShutdown"],
     function (s) { return s.delayBeforeShutdown - s.shutdownDuration; }, "date"],
    ["outletDelayBeforeShutdownDate", false, ["outletDelayBeforeShutdown"],
     function (s) { return s.outletDelayBeforeShutdown - s.shutdownDuration; }, "date"]
  ];
  var OUTLET_CRITERIA = ["outletRunTimeToShutdownDate", "outletShutdownTimerDate", "outletRemainingCapacityLimitDate",
                         "outletDelayBeforeShutdownDate"];

  // Shutdown types: the platform request and its fallback ("script": the configured command).
  var TYPES = {
    hibernate: {params: "-hibernate", fallback: "-shutdown -force"},
    shutdown: {params: "-shutdown -force"},
    shutoff: {params: "-shutoff -force"},
    script: {script: true}
  };

  // Storing rules of the configuration keys: key -> function(value) giving the stored value.
  var STORE = {
    loadSegment: function (v) { return Number(v); },
    shutdownTimer: function (v) { var n = Number(v); return typeof v != "boolean" && isFinite(n) && n > 0 ? n : -1; },
    shutdownDelay: function (v) { return Number(v); },
    shutdownDuration: function (v) { return Number(v); },
    shutoffControl: function (v) { return Number(v); },
    shutdownType: function (v) { return v; },
    shutdownScript: function (v) { return v; },
    shutdownCriteria: function (v) { return v; }
  };
  var STORE_ORDER = ["loadSegment", "shutdownTimer", "shutdownDelay", "shutdownDuration", "shutoffControl", "shutdownType",
                     "shutdownScript", "shutdownCriteria"];
  var NO_VIEW_REFRESH = ["shutdownType", "shutdownScript", "shutdownCriteria"];

  var SM = {
    name: MODULE,
    shutdownEnabled: false,
    powerSource: undefined,
    config: {},
    shutdownState: undefined,
    checkShutdownCriteriaTask: undefined,
    shutoffOrdered: false,   // this launch queued a shut-off order (invariant 10)
    unprotected: undefined,  // {since, logged}: the configured power source has no valid data
    reportedType: undefined, // the unknown stored shutdown type reported last
    reportedSource: undefined, // the stored power source reported last as unusable
    shutdownCriteria: CRITERIA,
    rules: RULES,
    types: TYPES,
    timing: TIMING,
    // Seams of later parts, each optional: relay {active(), sendClients(record), clientList,
    // computeLoadSegmentRunTimeToShutoff(node, segment)} (the alarm relay), views {userIDs(),
    // buildViews()} (web views bound to the shutdown settings), scan(record) (discovery of a
    // pre-configured power source), onLaunch(state) and onShutdownResult(type, ok) (event
    // manager and user scripts).
    seams: {},
    // The services given at init (run.js's table): powerlinks (refreshed before a relay's
    // shut-off computation).
    services: {},
    lastTrace: ""
  };

  // ---- helpers --------------------------------------------------------------------------------

  // Stores a setting only when it differs from what is read now, so that a call that changes
  // nothing writes no file.
  function put(path, value) {
    if (uneval(Config.get(path)) !== uneval(value)) Config.settings().set(path, value);
  }

  function nowDate() {
    return Math.floor(Clock.now() / 1000);
  }

  function copy(record) {
    var out = {};
    if (record) for (var k in record) if (has.call(record, k)) out[k] = record[k];
    return out;
  }

  // The number a status value stands for, or undefined when unknown (invariant 3).
  function toNumber(v) {
    if (v === true) return 1;
    if (v === false) return 0;
    if (typeof v == "number") return isFinite(v) ? v : undefined;
    if (typeof v != "string") return undefined;
    var t = v.replace(/^\s+|\s+$/g, "");
    if (t === "" || !/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t)) return undefined;
    var n = Number(t);
    return isFinite(n) ? n : undefined;
  }

  function status(node, object) {
    return node && node.status ? node.status[object] : undefined;
  }

  function isOne(node, object) {
    return toNumber(status(node, object)) === 1;
  }

  // The storing rule: unknown or negative removes the field (invariant 3); a field changes when
  // its number differs, and a missing value always counts as changed.
  function store(s, changed, field, value) {
    var n = toNumber(value);
    if (n === undefined || n < 0) {
      delete s[field];
      changed[field] = true;
      return;
    }
    if (s[field] !== n) changed[field] = true;
    s[field] = n;
  }

  function systemLog(module, level, label, msg, exception) {
    var entry = {module: module, level: level, log: label, msg: msg};
    if (exception !== undefined) entry.exception = exception;
    log(entry);
  }

  function seam(name) {
    var f = SM.seams[name];
    return typeof f == "function" ? f : null;
  }

  function relay() {
    var r = SM.seams.relay;
    return r && typeof r.active == "function" && r.active() ? r : null;
  }

  function hostName() {
    var text = File.get("/proc/sys/kernel/hostname");
    return typeof text == "string" && text ? text.replace(/\s+$/, "") : "localhost";
  }

  function segmentOf(config) {
    var n = Number(config && config.loadSegment);
    return n >= 1 && n <= 3 ? Math.floor(n) : 1;
  }

  // ---- capabilities and per-node configuration -----------------------------------------------

  // The node's shutdown capabilities with the assumed values for the absent fields.
  SM.getCapabilities = function (node) {
    var given = node && node.data && node.data.shutdownCapabilities, out = {};
    for (var i = 0; i < CAPABILITY_DEFAULTS.length; i++) {
      var name = CAPABILITY_DEFAULTS[i][0];
      var v = given && has.call(given, name) && given[name] !== undefined ? given[name] : CAPABILITY_DEFAULTS[i][1];
      if (v !== undefined) out[name] = v;
    }
    return out;
  };

  var NODE_CONFIG = [
    ["powerSource", "System.PowerSource"], ["loadSegment", "System.OutletGroup"],
    ["shutdownDuration", "System.ShutdownDuration"], ["shutdownTimer", "System.ShutdownTimer"],
    ["shutdownDelay", "System.ShutdownDelay"], ["runTimeToEmptyLimit", "System.RunTimeToEmptyLimit"],
    ["remainingCapacityLimit", "System.RemainingCapacityLimit"], ["shutoffControl", "System.ShutoffControl"]
  ];

  SM.getShutdownConfig = function (node) {
    var out = {};
    for (var i = 0; i < NODE_CONFIG.length; i++) {
      var v = status(node, NODE_CONFIG[i][1]);
      if (v !== undefined) out[NODE_CONFIG[i][0]] = v;
    }
    return out;
  };

  function addClient(record, id, cfg) {
    var duration = toNumber(cfg.shutdownDuration), timer = toNumber(cfg.shutdownTimer), segment = segmentOf(cfg);
    if (duration !== undefined && duration > record.shutdownDuration) record.shutdownDuration = duration;
    record.clientCount++;
    record.clientList[id] = segment;
    var entry = record.loadSegmentList[segment] || (record.loadSegmentList[segment] = {shutdownTimer: -1, shutdownDuration: 0});
    if (timer !== undefined && timer > entry.shutdownTimer) entry.shutdownTimer = timer;
    if (duration !== undefined && duration > entry.shutdownDuration) entry.shutdownDuration = duration;
  }

  // The aggregated configuration of a device: sdCfg with the defaults, and its clients.
  SM.aggregatedConfig = function (node, sdCfg) {
    var defaults = {shutdownTimer: -1, shutdownDelay: 0, shutdownDuration: 120, shutoffControl: 0,
                    shutdownType: "shutdown", shutdownScript: "", loadSegment: 1};
    var record = {};
    for (var k in defaults) record[k] = sdCfg && sdCfg[k] !== undefined ? sdCfg[k] : defaults[k];
    record.shutdownDuration = toNumber(record.shutdownDuration) === undefined ? 120 : toNumber(record.shutdownDuration);
    record.clientCount = 0;
    record.clientList = {};
    record.loadSegmentList = {};
    if (!NodeManager.hasTag(node, "System.Tag", "SDN")) return record;
    NodeManager.forEachNode(function (app) {
      if (!NodeManager.hasTag(app, "System.Tag", "APP")) return;
      var cfg = SM.getShutdownConfig(app);
      if (cfg.powerSource !== undefined && NodeManager.find(String(cfg.powerSource)) === node) addClient(record, app.nodeID, cfg);
    });
    if (SM.shutdownEnabled && SM.powerSource === node) addClient(record, hostName(), SM.config);
    return record;
  };

  // Pushes the aggregated configuration to a shutdown-capable device; true when its driver
  // reports a change.
  SM.setShutdownConfig = function (node, sdCfg) {
    if (!node) return false;
    var record = SM.aggregatedConfig(node, sdCfg), changed = false, driver = node.driver;
    if (NodeManager.hasTag(node, "System.Tag", "SDN") && driver && typeof driver.setShutdownConfig == "function") {
      var current = (node.data && node.data.shutdownConfig) || {};
      var differs = false;
      for (var k in record) if (uneval(record[k]) != uneval(current[k])) differs = true;
      if (differs) {
        try {
          changed = driver.setShutdownConfig(node, record) === true;
        } catch (e) {
          error(MODULE, "setShutdownConfig of '{0}' failed: {1}", node.nodeID, describeError(e));
        }
      }
    }
    NodeManager.set(node, "System.ClientCount", record.clientCount);
    return changed;
  };

  // ---- state computation ----------------------------------------------------------------------

  // Capacities are percentages: a value outside 0-100 (a device reporting its low-battery
  // warning time under a capacity name) is unknown, never an immediate shutdown.
  var PERCENT_FIELDS = ["remainingCapacity", "remainingCapacityLimit", "outletRemainingCapacityLimit"];

  function storePercent(s, changed, field, value) {
    var n = toNumber(value);
    store(s, changed, field, n !== undefined && n >= 0 && n <= 100 ? n : undefined);
  }

  function storeInputs(s, changed, node, config, segment) {
    var runLimit = toNumber(config.runTimeToEmptyLimit), capLimit = toNumber(config.remainingCapacityLimit);
    store(s, changed, "shutdownTimer", config.shutdownTimer);
    store(s, changed, "shutdownDuration", config.shutdownDuration);
    store(s, changed, "runTimeToEmptyLimit", runLimit ? runLimit : status(node, "System.RunTimeToEmptyLimit"));
    storePercent(s, changed, "remainingCapacityLimit", capLimit ? capLimit : status(node, "System.RemainingCapacityLimit"));
    for (var i = 0; i < INPUTS.length; i++) {
      var storeInput = PERCENT_FIELDS.indexOf(INPUTS[i][0]) >= 0 ? storePercent : store;
      storeInput(s, changed, INPUTS[i][0], status(node, INPUTS[i][1]));
    }
    var imminent = toNumber(status(node, "System.PresentStatus.ShutdownImminent"));
    store(s, changed, "shutdownImminent",
          imminent ? imminent : status(node, "UPS.PowerSummary.PresentStatus.ShutdownImminent"));
    store(s, changed, "agentRunTimeToShutdown", status(node, "System.Agent[" + segment + "].RunTimeToShutdown"));
    if (config.disableDelayBeforeShutdown === true || String(config.disableDelayBeforeShutdown) == "true") {
      delete s.delayBeforeShutdown;
      changed.delayBeforeShutdown = true;
    } else {
      store(s, changed, "delayBeforeShutdown", status(node, "UPS.PowerSummary.DelayBeforeShutdown"));
    }
  }

  function protectionState(node) {
    for (var i = 0; i < PROTECTION_OBJECTS.length; i++) {
      var v = status(node, PROTECTION_OBJECTS[i]);
      if (v !== undefined && v !== null && toNumber(v) !== 0) return 0;
    }
    return 1;
  }

  // Dates of the timing criteria: a criterion whose inputs are all known gets the reference date
  // plus its delay when one of its inputs changed in this evaluation (or, for a power-lost-only
  // criterion, while power is present), else keeps its date; one with an unknown input, or a
  // delay that is not a number, loses it.
  function computeCriteria(s, changed) {
    for (var i = 0; i < CRITERIA.length; i++) {
      var c = CRITERIA[i], name = c[0], inputs = c[2], valid = true, moved = c[1] && s.powerLost != 1;
      for (var j = 0; j < inputs.length; j++) {
        if (!has.call(s, inputs[j])) valid = false;
        if (changed[inputs[j]]) moved = true;
      }
      if (!valid) {
        delete s[name];
        continue;
      }
      if (!moved && has.call(s, name)) continue;
      var delay;
      try {
        delay = c[3](s);
      } catch (e) {
        error(MODULE, "shutdownCriterion {0}: {1}", name, describeError(e));
        delay = undefined;
      }
      if (typeof delay != "number" || !isFinite(delay)) delete s[name];
      else s[name] = s[c[4]] + Math.floor(delay);
    }
  }

  // The earliest criterion date, power-lost-only criteria left out while a sequence runs
  // without a power loss (a device countdown on mains); ties go to the earlier row.
  function chooseDate(s) {
    var skipPowerLost = s.shutdownInProgress && s.powerLost != 1, best;
    for (var i = 0; i < CRITERIA.length; i++) {
      var c = CRITERIA[i];
      if (!has.call(s, c[0]) || (c[1] && skipPowerLost)) continue;
      if (best === undefined || s[c[0]] < s[best]) best = c[0];
    }
    if (best === undefined) {
      delete s.shutdownDate;
      delete s.shutdownCriterion;
    } else {
      s.shutdownDate = s[best];
      s.shutdownCriterion = best;
    }
  }

  // A new state record of `node` under `config` from `previous` (left unchanged, invariant 7);
  // undefined when the node has no status objects.
  SM.computeShutdownState = function (node, config, previous) {
    if (!node || !node.status) return undefined;
    config = config || {};
    var s = previous ? copy(previous) : {date: 0}, changed = {}, segment = segmentOf(config);
    if (s.date === undefined) s.date = 0;
    store(s, changed, "comLost", status(node, "System.CommunicationLost"));
    var frozen = s.comLost == 1;  // invariant 4
    if (!frozen) {
      store(s, changed, "powerLost", toNumber(status(node, "UPS.PowerSummary.PresentStatus.ACPresent")) === 0 ? 1 : 0);
      store(s, changed, "bypass", isOne(node, "UPS.PowerConverter.Input[2].PresentStatus.Used") ||
                                  isOne(node, "UPS.PowerConverter.Input[4].PresentStatus.Used") ? 1 : 0);
      if (s.powerLost != 1 || changed.powerLost) store(s, changed, "powerLostDate", s.date);
      storeInputs(s, changed, node, config, segment);
      s.protectionState = protectionState(node);
      if (segment > 1) {
        for (var i = 0; i < OUTLET_INPUTS.length; i++) {
          var storeOutlet = PERCENT_FIELDS.indexOf(OUTLET_INPUTS[i][0]) >= 0 ? storePercent : store;
          storeOutlet(s, changed, OUTLET_INPUTS[i][0], status(node, S(OUTLET_INPUTS[i][1], segment)));
        }
      } else {
        for (var j = 0; j < OUTLET_INPUTS.length; j++) delete s[OUTLET_INPUTS[j][0]];
        for (var k = 0; k < OUTLET_CRITERIA.length; k++) delete s[OUTLET_CRITERIA[k]];
      }
      s.shutdownInProgress = (s.powerLost == 1 && s.bypass != 1) || s.delayBeforeShutdownDate > 0 ||
          s.outletDelayBeforeShutdownDate > 0 || s.agentRunTimeToShutdownDate > 0 || s.shutdownImminent == 1;
      computeCriteria(s, changed);
      chooseDate(s);
    } else {
      s.protectionState = 0;
    }
    s.shutdownInProgress = !!s.shutdownInProgress;
    s.onBatteryRunTime = s.shutdownInProgress && s.date > 0 && has.call(s, "powerLostDate") ? s.date - s.powerLostDate : -1;
    if (has.call(s, "shutdownDate") && s.shutdownDate !== -1) {
      s.shutdownDelay = Math.max(0, s.shutdownDate - s.date);
    } else {
      s.shutdownDate = -1;
      s.shutdownDelay = -1;
    }
    return s;
  };

  // ---- periodic check -------------------------------------------------------------------------

  function notificationInterval(delay) {
    return delay <= 60 ? 10 : delay <= 180 ? 30 : 60;
  }

  function invalidateData(node) {
    try {
      if (node.driver && typeof node.driver.invalidateData == "function") node.driver.invalidateData(node);
      else if (node.state) node.state.dataValid = false;
    } catch (e) {
      error(MODULE, "invalidateData of '{0}' failed: {1}", node.nodeID, describeError(e));
    }
  }

  // The rule "#ShutdownReached" on state s (already computed); true when it fires.
  function timingRule(node, s, wasLaunched) {
    NodeManager.set(node, "System.EstimatedRunTimeToShutdown", s.shutdownDelay);
    NodeManager.set(node, "System.PresentStatus.Protected", s.protectionState);
    var r = relay();
    if (!s.shutdownInProgress) {
      if (status(node, "Local.RunTimeToShutdown") !== -1) {
        NodeManager.set(node, "Local.RunTimeToShutdown", -1);
        if (r) r.sendClients({nodeID: node.nodeID, level: 1, object: "System.RunTimeToShutdown", value: -1});
      }
      delete s.notificationDate;
      return false;
    }
    if (!s.shutdownCriterion || !(s.shutdownDelay >= 0)) return false;
    var fires = s.shutdownDelay === 0;
    if (!wasLaunched) {
      var due = s.notificationDate === undefined || s.date >= s.notificationDate + notificationInterval(s.shutdownDelay);
      if (fires || due) {
        NodeManager.set(node, "Local.RunTimeToShutdown", Math.round(s.shutdownDelay / 10) * 10);
        s.notificationDate = s.date;
        if (r) r.sendClients({nodeID: node.nodeID, level: 2, object: "System.RunTimeToShutdown", value: s.shutdownDelay});
      }
    }
    return fires;
  }

  function traceCheck(node, s, fired) {
    var text = S("Check Shutdown Criteria: {0}/#{1} / shutdownInProgress -> {2} / '{3}' -> {4} s {5}", node.nodeID,
                 segmentOf(SM.config), !!s.shutdownInProgress, s.shutdownCriterion || "", s.shutdownDelay,
                 fired ? "(launch)" : "");
    if (text == SM.lastTrace) return;
    SM.lastTrace = text;
    debug(MODULE, "{0}", text);
  }

  // The node stored now under the power source's identifier when the power source node was
  // rebuilt (createNode with another class retires the old object): the manager follows it.
  function followRebuilt(node) {
    if (!node || !node.retired) return node;
    var fresh = NodeManager.find(node.nodeID);
    if (!fresh || fresh.retired || fresh.nodeID !== node.nodeID || !NodeManager.hasTag(fresh, "System.Tag", "SDN"))
      return node;
    NodeManager.addTags(fresh, "System.Tag", "PWS");
    NodeManager.setManagedState(fresh);
    SM.powerSource = fresh;
    debug(MODULE, "Power source '{0}' rebuilt as class '{1}': followed", fresh.nodeID, fresh.nodeClass);
    return fresh;
  }

  // The local UPSs other than `node` whose data are valid: nodes with a device record of the
  // local scan, able to shut down (SDN).
  function supervisedLocalUps(node) {
    var out = [];
    NodeManager.forEachNode(function (n) {
      if (n === node || n.retired || !n.state || n.state.dataValid !== true) return;
      if (!n.data || !n.data.device || typeof n.data.device != "object") return;
      if (NodeManager.hasTag(n, "System.Tag", "SDN")) out.push(n);
    });
    return out;
  }

  function portOf(node) {
    var record = node && node.data && node.data.device;
    return record && record.port ? String(record.port) : "";
  }

  // Invariant 11. A configured power source without valid data (or without a node) for
  // TIMING.unprotectedAfterS while another local UPS is supervised: a level-3 entry once per
  // episode; when the local scan chose the power source (shutdownSettings.powerSourcePort is
  // the port it was found on) and exactly one supervised UPS is on that port now (the unit was
  // replaced), that UPS becomes the power source.
  function checkUnprotected(node, now) {
    var configured = Config.text("shutdownSettings.powerSource", "");
    if (!configured || (node && !node.retired && node.state && node.state.dataValid === true)) {
      SM.unprotected = undefined;
      return;
    }
    var u = SM.unprotected || (SM.unprotected = {since: now, logged: false});
    if (now - u.since < TIMING.unprotectedAfterS) return;
    var others = supervisedLocalUps(node);
    if (!others.length) return;
    if (!u.logged) {
      u.logged = true;
      var names = others.map(function (n) { return n.nodeID; }).join("', '");
      systemLog(MODULE, 3, "/Log/Shutdown/Failure",
                S(node ? "Power source '{0}' gives no valid data while '{1}' is supervised: this computer is not protected"
                       : "Power source '{0}' does not exist while '{1}' is supervised: this computer is not protected",
                  configured, names));
    }
    var port = Config.text("shutdownSettings.powerSourcePort", "");
    var absent = !node || !node.data || !node.data.device;  // not merely slow to answer
    var same = port && absent ? others.filter(function (n) { return portOf(n) === port; }) : [];
    if (same.length != 1) return;
    systemLog(MODULE, 3, "/Log/Shutdown/Settings/Modify",
              S("Power source '{0}' replaced by '{1}', found on its port {2}", configured, same[0].nodeID, port));
    SM.unprotected = undefined;
    SM.setPowerSource({powerSource: same[0].nodeID, port: port});
  }

  // The periodic evaluation (the criteria task only).
  SM.checkShutdownCriteria = function () {
    if (!SM.shutdownEnabled) return;
    var node = followRebuilt(SM.powerSource), now = nowDate();
    checkUnprotected(node, now);
    node = SM.powerSource;
    if (!node || node.retired) return;
    var config = SM.config;
    var s = SM.shutdownState ? copy(SM.shutdownState) : {date: 0};
    if (s.shutdownLaunched && s.lastCheck && now - s.lastCheck > TIMING.hibernationGapS) {
      s = {date: 0};
      NodeManager.resetCommunication(node);
      invalidateData(node);
    }
    s.date = now;
    var wasLaunched = !!s.shutdownLaunched, fired = false;
    s.lastCheck = now;
    if (!node.state || node.state.dataValid !== true) {
      //#DBG:ShutdownManager:Check Shutdown Criteria: action is muted due to invalid powersource data set
    } else {
      var rules = Object.prototype.toString.call(config.shutdownCriteria) == "[object Array]" ?
          config.shutdownCriteria : ["#ShutdownReached"];
      for (var i = 0; i < rules.length && !fired; i++) {
        var rule = rules[i];
        if (rule == "#ShutdownReached") {
          var next = SM.computeShutdownState(node, config, s);
          if (!next) continue;
          s = next;
          fired = timingRule(node, s, wasLaunched);
        } else if (has.call(RULES, rule)) {
          for (var j = 0; j < RULES[rule].length && !fired; j++) fired = isOne(node, RULES[rule][j]);
          if (fired) s.shutdownCriterion = rule;
        }
      }
      traceCheck(node, s, fired);
    }
    s.shutdownLaunched = fired;
    SM.shutdownState = s;  // invariant 7
    if (fired && !wasLaunched) SM.launch(node, s);
  };

  // The launch on the rising edge (invariant 5).
  SM.launch = function (node, s) {
    debug(MODULE, "Shutdown launched: criterion '{0}', power source '{1}'", s.shutdownCriterion || "Unknown", node.nodeID);
    try {
      if (node.driver && typeof node.driver.onShutdown == "function") node.driver.onShutdown(node);
    } catch (e) {
      error(MODULE, "onShutdown of '{0}' failed: {1}", node.nodeID, describeError(e));
    }
    for (var n = 1; n <= 3; n++) NodeManager.set(node, "System.Agent[" + n + "].RunTimeToShutdown", -1);
    SM.shutoffOrdered = false;
    SM.shutoffControl();
    var config = copy(SM.config), hook = seam("onLaunch");
    if (hook) hook(s);
    NodeManager.addTask({name: TASK.shutdown, delay: TIMING.shutdownWaitMs, action: function () {
      if (!SM.shutdownNow(config)) SM.scheduleRetry(config);
    }});
    NodeManager.addTask({name: TASK.reset, delay: TIMING.resetAfterMs, action: function () {
      if (SM.powerSource === node) NodeManager.resetCommunication(node);
    }});
  };

  // One more try of a refused request after 60 s, while the launch condition still holds.
  SM.scheduleRetry = function (config) {
    NodeManager.addTask({name: TASK.retry, delay: TIMING.retryAfterMs, action: function () {
      var s = SM.shutdownState;
      if (!SM.shutdownEnabled || !s || !s.shutdownLaunched) {
        //#DBG:ShutdownManager:Shutdown retry dropped: the launch condition no longer holds
        return;
      }
      SM.shutdownNow(config);
    }});
  };

  // ---- shut-off -------------------------------------------------------------------------------

  // Queues the driver's shutoff as a node task under the node's lock (invariant 6).
  SM.queueShutoff = function (node, order) {
    var module = MODULE + "/shutoff";
    var queued = NodeManager.addNodeTask({node: node, name: "shutoff", actionName: "shutoff", args: order,
                                          action: function (n, args) { return SM.runShutoff(n, args); }});
    if (!queued) {
      systemLog(module, 2, "/Log/Shutoff/Failure",
                S("Unable to queue the shutoff order of '{0}' (load segment {1})", node.nodeID, order.loadSegment));
    }
    if (queued) SM.shutoffOrdered = true;
    return !!queued;
  };

  // The node task: the driver's shutoff and its logged outcome.
  SM.runShutoff = function (node, order) {
    var module = MODULE + "/shutoff", ok = false, failure;
    try {
      ok = node.driver.shutoff(node, order) === true;
    } catch (e) {
      failure = describeError(e);
    }
    if (ok) {
      systemLog(module, 1, "/Log/Shutoff/Executed",
                S("Shutoff order accepted by '{0}': load segment {1} off in {2} s", node.nodeID, order.loadSegment,
                  order.shutdownDuration));
    } else {
      systemLog(module, 2, "/Log/Shutoff/Failure",
                S("Shutoff order not accepted by '{0}' (load segment {1})", node.nodeID, order.loadSegment), failure);
    }
    return ok;
  };

  // Orders the power source to cut the computer's load segment after the shutdown (once per
  // launch, before the 5-second wait).
  SM.shutoffControl = function () {
    var node = SM.powerSource, config = SM.config || {};
    if (!node || !node.driver) return;
    if (typeof node.driver.shutoff != "function" || !SM.getCapabilities(node).shutoffAllowed) {
      // A power source that cannot cut its output (a UPS read over SNMP): the computer still
      // shuts down; the user who asked for the shut-off learns why it did not happen.
      if (toNumber(config.shutoffControl) === 1) {
        systemLog(MODULE + "/shutoff", 1, "/Log/Shutoff/Failure",
                  S("Power source '{0}' cannot switch its output off: no shutoff order sent", node.nodeID));
      }
      return;
    }
    var r = relay();
    if (!r) {
      if (toNumber(config.shutoffControl) === 1) {
        var order = copy(config);
        order.loadSegment = segmentOf(config);
        order.shutdownDuration = toNumber(config.shutdownDuration) || 0;
        SM.queueShutoff(node, order);
      }
      return;
    }
    var marked = {1: false, 2: false, 3: false};
    marked[segmentOf(config)] = toNumber(config.shutoffControl) === 1;
    var clients = r.clientList || {};
    for (var id in clients) {
      var c = clients[id];
      if (c && toNumber(c.shutoffControl) === 1) marked[segmentOf(c)] = true;
    }
    if (SM.services.powerlinks) SM.services.powerlinks.computePowerLinks();
    for (var seg = 1; seg <= 3; seg++) {
      if (!marked[seg]) continue;
      var time = r.computeLoadSegmentRunTimeToShutoff(node, seg);
      if (time === -1 || time === undefined) continue;
      r.sendClients({nodeID: node.nodeID, level: 3, value: time,
                     object: seg == 1 ? "UPS.PowerSummary.DelayBeforeShutdown" : "UPS.OutletSystem.Outlet[" + seg + "].DelayBeforeShutdown"});
      SM.queueShutoff(node, {loadSegment: seg, shutdownDuration: time});
    }
  };

  // ---- execution ------------------------------------------------------------------------------

  function flushDB() {
    try {
      DB.flush();
    } catch (e) {
      error(MODULE, "Unable to flush the database: {0}", describeError(e));
    }
  }

  function executed(kind, what, criterion, reason) {
    systemLog(MODULE + "/shutdown", 1, "/Log/Shutdown/Executed",
              S("Execute shutdown " + kind + ": '{0}'\nShutdown criterion: '{1}'\nReason: '{2}'", what, criterion, reason));
  }

  // The platform request; false when refused (System.shutdown logs the cause).
  function platform(params) {
    try {
      return System.shutdown(params) === true;
    } catch (e) {
      error(MODULE, "System.shutdown('{0}') failed: {1}", params, describeError(e));
      return false;
    }
  }

  function runScript(line, criterion, reason) {
    var module = MODULE + "/shutdown/script";
    var check = CommandPath.check(line);
    if (!check.ok) {
      systemLog(module, 2, "/Log/Shutdown/Failure", S("Cannot execute shutdown script: '{0}'", line),
                S("{0}. Command path has to be located in '{1}'.", check.reason, check.dir));
      return false;
    }
    executed("script", line, criterion, reason);
    flushDB();
    var r = CommandPath.run(line);
    if (!r.ok) {
      systemLog(module, 2, "/Log/Shutdown/Failure", S("Cannot execute shutdown script: '{0}'", line),
                r.output ? r.reason + ": " + r.output : r.reason);
    }
    return r.ok;
  }

  // The platform request of a type row with its fallback, each outcome logged; true when one
  // was accepted.
  function platformShutdown(type, criterion, reason) {
    var row = TYPES[type], m = MODULE + "/shutdown/" + type;
    flushDB();
    if (platform(row.params)) {
      executed("type", type, criterion, reason);
      return true;
    }
    if (!row.fallback) {
      systemLog(m, 2, "/Log/Shutdown/Failure", S("Unable to execute shutdown type '{0}'", type));
      return false;
    }
    systemLog(m, 2, "/Log/Shutdown/Failure", S("Unable to execute shutdown type '{0}', try standard shutdown", type));
    if (platform(row.fallback)) {
      executed("type", "shutdown", criterion, reason);
      return true;
    }
    systemLog(m, 2, "/Log/Shutdown/Failure", "Unable to execute shutdown after hibernate failure");
    return false;
  }

  // Shuts the computer down by the configured type (config defaults to SM.config); true when
  // the request was accepted. The database is flushed before the platform request and after
  // the outcome is logged. The operating system's shutdown is never skipped while the power
  // source is cutting the output (invariant 10): an unknown type, or a script that could not
  // run after this launch ordered the shut-off, falls back to the standard shutdown.
  SM.shutdownNow = function (config) {
    config = config || SM.config || {};
    var node = SM.powerSource, s = SM.shutdownState, type = config.shutdownType, ok;
    var criterion = (s && s.shutdownCriterion) || "Unknown";
    var reason = status(node, "System.Agent[" + segmentOf(config) + "].ShutdownReason");
    if (reason === undefined || reason === null || reason === "") reason = "Shutdown action launched";
    if (!isKnownType(type)) {
      systemLog(MODULE + "/shutdown", 3, "/Log/Shutdown/Failure",
                S("Unknown shutdown type '{0}': standard shutdown used instead", String(type)));
      type = "shutdown";
    }
    if (TYPES[type].script) {
      ok = runScript(String(config.shutdownScript || ""), criterion, reason);
      if (!ok && SM.shutoffOrdered) {
        systemLog(MODULE + "/shutdown/script", 3, "/Log/Shutdown/Failure",
                  "The shutdown script did not run while the power source cuts the output: standard shutdown used instead");
        ok = platformShutdown("shutdown", criterion, reason);
      }
    } else {
      ok = platformShutdown(type, criterion, reason);
    }
    var hook = seam("onShutdownResult");
    if (hook) hook(type, ok);
    flushDB();
    return ok;
  };

  // ---- power source ---------------------------------------------------------------------------

  function startCheckTask() {
    NodeManager.taskList.removeTask(TASK.check);  // invariant 8
    SM.checkShutdownCriteriaTask = NodeManager.addTask({name: TASK.check, delay: TIMING.checkFirstMs,
                                                        interval: TIMING.checkPeriodMs,
                                                        action: function () { SM.checkShutdownCriteria(); }});
  }

  function stopCheckTask() {
    NodeManager.taskList.removeTask(TASK.check);
    SM.checkShutdownCriteriaTask = undefined;
  }

  // Reloads SM.config from the settings. A stored shutdown type that is not one of TYPES (a
  // configuration file written by hand: "Shutdown", "poweroff", "") is reported once per value
  // at level 2; a launch then falls back to the standard shutdown (shutdownNow).
  function reloadConfig() {
    SM.config = Config.get("shutdownSettings", {}) || {};
    var type = SM.config.shutdownType;
    if (type === undefined || isKnownType(type) || SM.reportedType === String(type)) return;
    SM.reportedType = String(type);
    systemLog(MODULE, 2, "/Log/Shutdown/Settings/Modify",
              S("Unknown shutdown type '{0}' in the settings: the standard shutdown will be used", String(type)));
  }

  function isKnownType(type) {
    return typeof type == "string" && has.call(TYPES, type);
  }

  function isEnabled() {
    return Config.flag("modules.Shutdown.enabled", true);
  }

  function markPowerSources(configured) {
    var found;
    NodeManager.forEachNode(function (n) {
      if (configured && n.nodeID === configured && NodeManager.hasTag(n, "System.Tag", "SDN")) {
        NodeManager.addTags(n, "System.Tag", "PWS");
        found = n;
      } else {
        NodeManager.removeTags(n, "System.Tag", "PWS");
      }
    });
    return found;
  }

  // Drops the old power source (when one was configured).
  function dropPowerSource(oldID) {
    NodeManager.forEachNode(function (n) {
      if (!NodeManager.hasTag(n, "System.Tag", "PWS") && !NodeManager.hasTag(n, "System.Tag", "PSC")) return;
      NodeManager.removeTags(n, "System.Tag", "PWS,PSC");
      NodeManager.setManagedState(n);
      NodeManager.resetCommunication(n);
    });
    stopCheckTask();
    SM.powerSource = undefined;
    SM.shutdownState = undefined;
    var old = oldID ? NodeManager.find(String(oldID)) : undefined;
    if (old && !old.retired) {
      SM.setShutdownConfig(old, {});
      NodeManager.resetCommunication(old);
      if (old.data) delete old.data.shutdownState;
    }
  }

  function viewChange() {
    var views = SM.seams.views, users = [];
    if (views && typeof views.userIDs == "function") users = views.userIDs() || [];
    NodeManager.addRecentEvent({date: Clock.now(), type: NodeManager.TYPE.SYSTEM, id: "viewChange",
                                level: NodeManager.STATUS.NONE, userID: users});
  }

  // The command path rule for a given script (invariant 9): the refusal logged, or null.
  function refusedScript(newCfg) {
    if (!has.call(newCfg, "shutdownScript")) return null;
    var line = newCfg.shutdownScript;
    if (line === "" || line === null || line === undefined) return null;
    var check = CommandPath.check(String(line));
    if (check.ok) return null;
    systemLog(MODULE, 2, "/Log/Shutdown/Settings/Modify",
              S("Provided shutdown script '{0}' has been refused: {1}.\nCommand path has to be located in '{2}'.",
                String(line), check.reason, check.dir));
    return check;
  }

  // A requested power source that cannot be one: a level-3 entry (the module stays enabled
  // and idle).
  function refusedSource(id, node) {
    systemLog(MODULE, 3, "/Log/Shutdown/Settings/Modify",
              S(node ? "Node '{0}' cannot be the power source of this computer: it has no shutdown capability"
                     : "Node '{0}' cannot be the power source of this computer: no such node", id));
  }

  // A shutdown type that is not one of TYPES, logged at level 2; false when there is none or it
  // is known.
  function refusedType(newCfg) {
    if (newCfg.shutdownType === undefined || isKnownType(newCfg.shutdownType)) return false;
    systemLog(MODULE, 2, "/Log/Shutdown/Settings/Modify",
              S("Provided shutdown type '{0}' has been refused: it is none of {1}.", String(newCfg.shutdownType),
                Object.keys(TYPES).join(", ")));
    return true;
  }

  // Applies a partial shutdown configuration; true when the views bound to the shutdown
  // settings must be refreshed. A refused shutdown script or type refuses the whole record.
  SM.setPowerSource = function (newCfg) {
    newCfg = newCfg || {};
    var refresh = false;
    try {
      if (refusedScript(newCfg) || refusedType(newCfg)) return false;
      var enabled = isEnabled(), stored = Config.get("shutdownSettings", {}) || {};
      var configured = stored.powerSource ? String(stored.powerSource) : "";
      var found = markPowerSources(configured);
      if (found) SM.powerSource = found;
      if (configured && !found && SM.reportedSource !== configured) {
        SM.reportedSource = configured;  // once per value: every settings change comes here
        refusedSource(configured, NodeManager.find(configured));
      }
      if (newCfg.activateModule !== undefined && !!Number(newCfg.activateModule) != enabled) {
        enabled = !!Number(newCfg.activateModule);
        put("modules.Shutdown.enabled", enabled);
      }
      if (enabled) {
        if (!SM.shutdownEnabled) {
          SM.shutdownEnabled = true;
          SM.powerSource = found;
          reloadConfig();
          startCheckTask();
        }
        if (newCfg.powerSource !== undefined && String(newCfg.powerSource) !== configured &&
            !(newCfg.keepExisting && configured)) {
          if (configured) dropPowerSource(configured);
          var next = newCfg.powerSource ? NodeManager.find(String(newCfg.powerSource)) : undefined;
          var id = "";
          if (next && !next.retired && NodeManager.hasTag(next, "System.Tag", "SDN")) {
            NodeManager.addTags(next, "System.Tag", "PWS");
            refresh = true;
            startCheckTask();
            SM.powerSource = next;
            id = next.nodeID;
            var list = SM.getCapabilities(next).loadSegmentList;
            if (newCfg.loadSegment === undefined && list && list.length) {
              var current = Number(Config.get("shutdownSettings.loadSegment", 1));
              if (list.indexOf(current) < 0) newCfg.loadSegment = list[0];
            }
          } else {
            SM.powerSource = undefined;
            if (newCfg.powerSource) refusedSource(String(newCfg.powerSource), next);
          }
          put("shutdownSettings.powerSource", id);
          // The port a UPS chosen by the local scan was found on (invariant 11); a power source
          // chosen otherwise is never replaced by the agent.
          put("shutdownSettings.powerSourcePort", id && newCfg.port ? String(newCfg.port) : "");
          put("shutdownSettings.certificate", null);
        }
        for (var i = 0; i < STORE_ORDER.length; i++) {
          var key = STORE_ORDER[i];
          if (newCfg[key] === undefined) continue;
          put("shutdownSettings." + key, STORE[key](newCfg[key]));
          if (NO_VIEW_REFRESH.indexOf(key) < 0) refresh = true;
          if (key == "shutdownDelay" && Number(newCfg[key]) > 0) put("shutdownSettings.shutdownTimer", -1);
        }
        if (!(toNumber(Config.get("shutdownSettings.shutdownTimer", -1)) > 0)) put("shutdownSettings.shutdownTimer", -1);
        if (Config.get("shutdownSettings.shutoffControl") === undefined) put("shutdownSettings.shutoffControl", 1);
        if (SM.powerSource && (newCfg.login !== undefined || newCfg.password !== undefined)) {
          if (newCfg.login !== undefined) NodeManager.set(SM.powerSource, "System.Login", newCfg.login);
          if (newCfg.password !== undefined) NodeManager.set(SM.powerSource, "System.Password", newCfg.password);
          if (SM.powerSource.driver && typeof SM.powerSource.driver.checkAccess == "function")
            NodeManager.addNodeTask({node: SM.powerSource, actionName: "checkAccess"});
          refresh = true;
        }
        Config.settings().save();
        reloadConfig();
      } else {
        SM.shutdownEnabled = false;
      }
      if (SM.powerSource) {
        SM.setShutdownConfig(SM.powerSource, SM.config);
        NodeManager.setManagedState(SM.powerSource);
      }
      if (refresh) viewChange();
      return refresh;
    } catch (e) {
      log({module: MODULE, level: 2, log: "/Log/Shutdown/Settings/Modify", msg: S("Set powerSource exception: {0}", dump(e)),
           exception: describeError(e)});
      return false;
    }
  };

  SM.unsetPowerSource = function () {
    return SM.setPowerSource({powerSource: ""});
  };

  // ---- start ----------------------------------------------------------------------------------

  function schedulePreconfigured(record, budget) {
    NodeManager.addTask({name: TASK.set, delay: TIMING.initDelayMs, action: function () {
      if (NodeManager.find(String(record.powerSource))) {
        SM.setPowerSource(record);
        var views = SM.seams.views;
        if (views && typeof views.buildViews == "function") views.buildViews();
      } else if (budget - TIMING.initDelayMs > 0) {
        schedulePreconfigured(record, budget - TIMING.initDelayMs);
      } else {
        //#DBG:ShutdownManager:Pre-configured power source not found: dropped
      }
    }});
  }

  // Called once after the nodes are loaded: applies configs/powersource.cfg when present, else
  // (re)loads the stored configuration 10 s later.
  SM.init = function (services) {
    SM.services = services || {};
    var path = "configs/powersource.cfg", record = null;
    if (File.exist(path)) {
      try {
        record = loadUserFile(path);
      } catch (e) {
        error(MODULE, "Unable to read '{0}': {1}", path, describeError(e));
      }
    }
    if (record && typeof record == "object") {
      if (record.powerSource === "") delete record.powerSource;
      if (record.powerSource !== undefined && !NodeManager.find(String(record.powerSource))) {
        var scan = seam("scan");
        if (scan) scan({type: "NODE", ip: String(record.powerSource), password: record.password, verbose: true});
      }
      record.activateModule = 1;
      schedulePreconfigured(record, TIMING.initBudgetMs);
      File.remove(path);
      return;
    }
    NodeManager.addTask({name: TASK.set, delay: TIMING.initDelayMs, action: function () { SM.setPowerSource({}); }});
  };

  return SM;
})();
