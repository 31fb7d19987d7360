// comstate.js: ComState, the communication state machine of NodeManager's nodes, with the
// protocol capabilities and access checks of a node. node_manager.js includes it and installs
// its functions as NodeManager methods of the same names (install); they reach NodeManager only
// through it (NM.set, NM.addTags, ...), so a test that replaces a member is seen here too.
//
// The communication state machine turns session reports into the alarms
// System.CommunicationLost (level 4) and System.PresentStatus.CommunicationError (level 2),
// which feed shutdown decisions.
//
// Terms: a *report* is a driver's call checkCommunicationState(node, flags, success) at the
// end of a session, flags naming what the session exercised (BASE: the link itself; DATA,
// MAIN, AUTH, TOUT, PRXY: errors a proxy reports, ...). The *watchdog* is the same call
// without flags, every watchdogInterval ms for every node (checkAllCommunication); it counts
// as a failed report of HANG when no report came for hangTimeout seconds. The *error state*
// is System.CommunicationErrorState, the comma list of the flags failing now. The record
// node.data.comState holds, in seconds of Clock.now(): lastAcquisition (the last report),
// lastReset (the last reset requested), errorDate (the start of the running grace period,
// or false) and gracePeriod (comLostGracePeriod when the record was made), plus comLostAlarm
// and comErrorAlarm (the alarms raised and not yet ended).
//
// States and transitions (nodes without state or data, and retired nodes, are left alone):
//   CLEAR (error state empty, errorDate false)
//     -> FAILING   a failed report or the watchdog adds flags (checkCommunicationState);
//                  the grace period starts at the same check (updateComAlarms)
//   FAILING (error state not empty, errorDate set)
//     -> ALARMED   gracePeriod seconds after errorDate (updateComAlarms): the lost alarm
//                  when the error state holds BASE, the error alarm otherwise; errorDate
//                  false, so the next check that still finds an error starts a new grace
//                  period, which can raise only what is not raised yet
//     -> CLEAR     successful reports remove every flag (checkCommunicationState,
//                  updateComAlarms)
//   ALARMED (an alarm raised, error state not empty)
//     -> CLEAR     successful reports remove every flag: every raised alarm ends
//                  (updateComAlarms)
//   every failed report may also request a reset (checkCommunicationState ->
//   resetCommunication -> the driver's resetCommunication).
//
// Invariants:
//  C1. An alarm is raised only by updateComAlarms, and only once the error state has been
//      found non-empty for gracePeriod seconds (now - errorDate >= gracePeriod).
//  C2. The alarm raised is CommunicationLost when the error state holds BASE, and
//      CommunicationError otherwise (HANG alone included).
//  C3. A reset is requested only for a failed report, at most once per resetInterval
//      seconds, and never for a report whose flags include PRXY; the driver's reset never
//      runs twice at once for a node.
//  C4. The check that finds the error state empty ends every raised alarm, each through a
//      set() to 0 (a logged level-1 event), and clears errorDate.
//  C5. The watchdog adds HANG only after hangTimeout seconds without a report, and any
//      report removes HANG.
include("scripts/libs/utils.js");

var ComState = (function () {
  // NodeManager and its helpers, given by install.
  var NM = null, STATUS = null, setting, settingsNow, splitList, isArrayValue;

  var ERROR_STATE = "System.CommunicationErrorState";

  // The communication state machine counts in whole seconds.
  function nowSeconds() {
    return Math.round(Clock.now() / 1000);
  }

  function listHas(text, item) {
    return splitList(text).indexOf(item) >= 0;
  }

  // The watchdog: the check without flags, for every node.
  function checkAllCommunication() {
    NM.forEachNode(function (node) {
      try {
        NM.checkCommunicationState(node);
      } catch (e) {
        error("NodeManager", "Check Communication of '{0}' failed: {1}", node.nodeID, describeError(e));
      }
    });
  }

  // What the trace of a node whose data became valid shows: [label, status object].
  var STATUS_LINE = [
    ["model", "System.Description"], ["serial", "System.SerialNumber"], ["mains", "UPS.PowerSummary.PresentStatus.ACPresent"],
    ["charge %", "UPS.PowerSummary.RemainingCapacity"], ["runtime s", "UPS.PowerSummary.RunTimeToEmpty"],
    ["load %", "System.PercentLoad"], ["status", "System.Status"]
  ];

  function statusLine(node) {
    var parts = [];
    for (var i = 0; i < STATUS_LINE.length; i++) {
      var v = node.status[STATUS_LINE[i][1]];
      if (v !== undefined && v !== null && v !== "") parts.push(STATUS_LINE[i][0] + " " + v);
    }
    return parts.join(", ");
  }

  function checkCommunicationState(node, flags, success) {
    if (!node || node.retired || !node.state || !node.data) return;
    var now = nowSeconds(), cs = node.data.comState;
    if (!cs) {
      cs = node.data.comState = {
        comLostAlarm: NM.getNodeStatus(node, "System.CommunicationLost") == 1,
        comErrorAlarm: NM.getNodeStatus(node, "System.PresentStatus.CommunicationError") == 1,
        lastAcquisition: now,
        lastReset: now,
        gracePeriod: setting("gracePeriod")
      };
    }
    if (flags === undefined || flags === null || flags === "") {
      flags = "HANG";
      success = now - cs.lastAcquisition < setting("hangTimeout");
    } else {
      cs.lastAcquisition = now;
      NM.removeTags(node, ERROR_STATE, "HANG");
    }
    var list = splitList(flags);
    if (success) {
      NM.removeTags(node, ERROR_STATE, flags);
      if (list.indexOf("BASE") >= 0) node.state.reset = false;
      if (list.indexOf("DATA") >= 0 && node.state.dataValid !== true) {
        node.state.dataValid = true;
        if (node.status["System.Status"] === STATUS.NONE) {
          node.status["System.Status"] = STATUS.OK;
          NM.saveStatus(node, "System.Status", STATUS.OK);
        }
        NM.set(node, "System.CommunicationLost", 0);
        NM.set(node, "System.PresentStatus.CommunicationError", 0);
        debug("NodeManager", "Node '{0}' ({1}) supervised: {2}", node.nodeID, node.nodeClass, statusLine(node));
      }
    } else {
      NM.addTags(node, ERROR_STATE, flags);
      if (now - cs.lastReset >= setting("resetInterval") && list.indexOf("PRXY") < 0) {
        cs.lastReset = now;
        NM.resetCommunication(node);
      }
    }
    NM.updateComAlarms(node, cs, now);
  }

  // The grace period and the alarms from the resulting error state (C1, C2, C4).
  function updateComAlarms(node, cs, now) {
    var errorState = node.status[ERROR_STATE];
    if (errorState !== undefined && errorState !== "") {
      if (!cs.errorDate) {
        cs.errorDate = now;
      } else if (now - cs.errorDate >= cs.gracePeriod) {
        if (listHas(errorState, "BASE")) {
          NM.set(node, "System.CommunicationLost", 1);
          cs.comLostAlarm = true;
        } else {
          NM.set(node, "System.PresentStatus.CommunicationError", 1);
          cs.comErrorAlarm = true;
        }
        cs.errorDate = false;
      }
      return;
    }
    cs.errorDate = false;
    if (cs.comLostAlarm) {
      NM.set(node, "System.CommunicationLost", 0);
      cs.comLostAlarm = false;
    }
    if (cs.comErrorAlarm) {
      NM.set(node, "System.PresentStatus.CommunicationError", 0);
      cs.comErrorAlarm = false;
    }
  }

  function resetCommunication(node) {
    if (!node || !node.state) return;
    node.state.reset = true;
    if (node.state.resetInProgress) return;
    node.state.resetInProgress = true;
    try {
      if (node.driver && typeof node.driver.resetCommunication == "function") node.driver.resetCommunication(node);
    } catch (e) {
      error("NodeManager", "Driver reset of '{0}' failed: {1}", node.nodeID, describeError(e));
    } finally {
      node.state.resetInProgress = false;
    }
  }

  function initNodeProtocolCapabilities(node, available, used) {
    var avail = splitList(available), enabledText = node.status["System.Protocol.Enabled"];
    if (enabledText === undefined) {
      var enabled = [];
      if (avail.indexOf("XMLPDC") >= 0) enabled.push("XMLPDC");
      if (avail.indexOf("SNMPv1") >= 0) {
        enabled.push("SNMPv1");
        var community = node.status["System.Password"];
        if (community === undefined || community === "")
          community = settingsNow().get("snmp.defaultCommunityName");
        if (community !== undefined) NM.set(node, "System.Network.SNMP.CommunityName", String(community));
      }
      if (avail.indexOf("MQTT") >= 0) enabled.push("MQTT");
      enabledText = enabled.join(",");
    }
    var current = splitList(enabledText), kept = [], usedList = splitList(used), inUse = [];
    for (var i = 0; i < avail.length; i++)
      if (current.indexOf(avail[i]) >= 0) kept.push(avail[i]);
    for (var j = 0; j < kept.length; j++)
      if (usedList.indexOf(kept[j]) >= 0) inUse.push(kept[j]);
    NM.set(node, "System.Protocol.Available", avail.join(","));
    NM.set(node, "System.Protocol.Enabled", kept.join(","));
    NM.set(node, "System.Protocol.Used", inUse.join(","));
  }

  function checkAccess(nodes) {
    var ids = isArrayValue(nodes) ? nodes : [nodes];
    for (var i = 0; i < ids.length; i++) {
      var node = NM.find(ids[i]);
      if (node && node.driver && typeof node.driver.checkAccess == "function")
        NM.addNodeTask({node: node, name: "checkAccess", actionName: "checkAccess"});
    }
  }

  // Installs the functions on NodeManager `nodeManager` under their names. `shared` holds its
  // helpers: setting(name) (a number of its SETTINGS table: gracePeriod, hangTimeout,
  // resetInterval), settingsNow() (the settings it reads), splitList(text) and
  // isArrayValue(v).
  function install(nodeManager, shared) {
    NM = nodeManager;
    STATUS = NM.STATUS;
    setting = shared.setting;
    settingsNow = shared.settingsNow;
    splitList = shared.splitList;
    isArrayValue = shared.isArrayValue;
    NM.checkAllCommunication = checkAllCommunication;
    NM.checkCommunicationState = checkCommunicationState;
    NM.updateComAlarms = updateComAlarms;
    NM.resetCommunication = resetCommunication;
    NM.initNodeProtocolCapabilities = initNodeProtocolCapabilities;
    NM.checkAccess = checkAccess;
    return NM;
  }

  return {install: install};
})();
