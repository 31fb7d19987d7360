// rfc1628.js: the driver of UPSs whose network agent implements the standard UPS MIB (IETF RFC
// 1628, subtree 1.3.6.1.2.1.33) over SNMPv1, v2c or SNMPv3, through the Snmp class
// (scripts/libs/core/snmp.js). Two sessions: product information (upsIdentModel, and a probe
// of the device's web server through the Socket class, scripts/libs/core/socket.js) until it
// succeeds, then the summary every polling period, which evaluates OBJECT_ROWS in order.
// Read only: no commands, no shut-off, alarms are seen at the next poll. A UPS read this way can
// be the computer's power source (tag "SDN"): its shutdown capabilities say that it accepts no
// shut-off order and has one load segment, the whole UPS (CAPABILITIES).
//
// Terms. A *session reader* (newReader) wraps one open Snmp object for one session: it caches
// every value it read, reads upsOutputSource once, and walks upsAlarmTable once.
//
// Invariants.
//  1. A session that fails (time-out, no answer, no upsIdentModel) stores nothing after the
//     failure and reports failure: a silent agent never turns into "no alarm". Each session
//     reports once, at its end (the driver frame, scripts/libs/driver_base.js: Driver.session).
//  2. A value the agent does not have (an SNMP error answer) is not stored by a plain entry and
//     takes its row's default in a list entry; a conversion of a missing value gives undefined,
//     never NaN.
//  3. A well-known alarm (RFC 1628 upsWellKnownAlarms N) is active when its scalar read
//     ({0}.6.3.N.0) answers 1 or when a row of upsAlarmTable has it as upsAlarmDescr.
//  4. Mains presence, output good and bypass in use derive from one reading of upsOutputSource.
//  5. At most MAX_SESSIONS sessions of this class are started or running at once: the checker
//     takes a seat for the node when it lets a session start (the scanner hands hundreds of
//     due tasks to pool threads in one pass, before any of them runs) and postpones the task
//     when every seat is taken; the session gives its seat back when it ends. A seat not given
//     back within SEAT_MAX_MS (a task removed after its start was allowed) is taken back. So a
//     room of slow or silent agents holds a bounded number of pool threads (each costs memory)
//     instead of one per node. A task postponed for want of a seat waits in line (one place
//     per node, in the order refused); a seat given back goes to the first in line, whose task
//     is made due at once, so the bound costs no polling period (the scheduler alone would
//     try again only after its checker delay of seconds).
//  6. The web-server probe of product information ends within WEB_PROBE.limitMs whatever the
//     device does (silent, slow, endless or garbled answer), and only an HTTP status line with
//     status 200 stores System.URL; its failures change nothing else.
//  7. A measure is checked against the range RFC 1628 gives its variable on the value the agent
//     sent, before any scaling: a value outside it (the sentinel -1 of a card that does not
//     know, a negative number where the MIB has none, a -1 sent as an unsigned 4294967295, a
//     charge above 100 %, text) is unknown and not stored, never scaled into a plausible one.
//  8. System.IPAddress only ever holds an address: the host name resolved by the system's resolver
//     (Snmp.resolve) at each product information. A name that does not resolve stores nothing,
//     is logged once per failing streak with the resolver's cause, and the session goes on with
//     the name (the SNMP library tries it again at open and fails with its own cause).
include("scripts/libs/core/snmp.js");
include("scripts/libs/core/socket.js");
include("scripts/libs/task_scheduler.js");
include("scripts/libs/driver_base.js");

NodeManager.driverList["rfc1628"] = (function () {
  var STATUS = NodeManager.STATUS;
  var SYSOID = ".1.3.6.1.2.1.33.1";
  var MODEL = "{0}.1.2.0";  // upsIdentModel: the communication test of every session
  var OUTPUT_SOURCE = "{0}.4.1.0";  // upsOutputSource: 2 none, 3 normal, 4 bypass, 5 battery
  var BATTERY_STATUS = "{0}.2.1.0";  // upsBatteryStatus: 3 low, 4 depleted
  var ALARM_DESCR = "{0}.6.2.1.2";  // upsAlarmDescr column of upsAlarmTable
  var ALARM_ROWS_MAX = 64;  // more simultaneous alarms than RFC 1628 defines kinds of
  var COMMUNICATION_DESCRIPTION = "IETF 1628 Mib 2 - SNMP Device";
  // Invariant 5. A summary takes a few ms on a healthy network (bench/snmp_scale_bench.py);
  // 64 at once serve thousands of UPSs per polling period while a few dozen agents time out.
  var MAX_SESSIONS = 64;
  // Seats (invariant 5): nodeID -> the time its seat was taken. Script code runs one thread at
  // a time and nothing here blocks: no lock.
  var seats = {}, seated = 0;
  var line = [], inLine = {};  // {id, task} postponed for want of a seat, first refused first
  var SEAT_MAX_MS = 600000;  // longer than any session: 2 x 40 requests x timeOut (10 s) is 800 s

  // The failures of a request that end a session (invariant 1), as the Snmp class words them;
  // any other failure is an answer that the value is absent.
  var SESSION_FAILURE = /^(Timeout|No response|Status error|Bad status|SNMP Layer not initialized)/;

  // What the UPS MIB lets the driver do for the shutdown of the computer it feeds: read its
  // state, but order no shut-off (the MIB's upsShutdown objects are not used), no choice of load
  // segment (the MIB has none), no login to subscribe; the fault rules apply.
  var CAPABILITIES = {shutoffAllowed: false, authenticationRequired: false, loadSegmentEditable: false,
                      loadSegmentList: [1], upsConfigAllowed: false, faultCriteria: true, redundancyCriteria: false};

  // Well-known alarms used below (RFC 1628 upsWellKnownAlarms, {0}.6.3.N).
  var ALARM = {batteryBad: 1, onBattery: 2, lowBattery: 3, outputOverload: 8, onBypass: 9, upsOutputOff: 14};

  function list(table, def) {
    return {op: "list", operande: table, defaultValue: def};
  }
  var ALARM_FLAG = list({1: 1}, 0);

  // Invariant 7: [least, greatest] values of the MIB's types, checked before conversion.
  // NonNegativeInteger (volts, 0.1 A, 0.1 Hz, watts, seconds) is 0..2147483647;
  // upsEstimatedMinutesRemaining is a PositiveInteger, but a card that reads 0 minutes left has
  // an empty battery: 0 is kept. Signed measures (upsBatteryTemperature, Integer32) would take no
  // range.
  var NON_NEGATIVE = [0, 2147483647], PERCENT = [0, 100], LOAD_PERCENT = [0, 200];
  function ranged(range, conversion) {
    var entry = {range: range};
    for (var k in conversion || {}) entry[k] = conversion[k];
    return entry;
  }

  // The object map: [status object, OID ({0} = sysoid) or computed function, conversion].
  // Evaluated in this order by every summary.
  var OBJECT_ROWS = [
    ["System.Contact", "1.3.6.1.2.1.1.4.0"],
    ["System.Location", "1.3.6.1.2.1.1.6.0"],
    ["UPS.PowerSummary.PresentStatus.Overload", alarmEntry(ALARM.outputOverload)],
    ["UPS.PowerSummary.PresentStatus.NeedReplacement", alarmEntry(ALARM.batteryBad)],
    ["UPS.PowerSummary.RunTimeToEmpty", "{0}.2.3.0", ranged(NON_NEGATIVE, {op: "mult", operande: 60})],  // minutes to s
    ["UPS.PowerSummary.RemainingCapacity", "{0}.2.4.0", ranged(PERCENT)],
    ["UPS.PowerSummary.PercentLoad", "{0}.4.4.1.5.1", ranged(LOAD_PERCENT)],  // then the adapter
    ["UPS.PowerConverter.Input[1].Voltage", "{0}.3.3.1.3.1", ranged(NON_NEGATIVE)],
    ["UPS.PowerConverter.Input[1].Current", "{0}.3.3.1.4.1", ranged(NON_NEGATIVE, {op: "div", operande: 10})],
    ["UPS.PowerConverter.Input[1].Frequency", "{0}.3.3.1.2.1", ranged(NON_NEGATIVE, {op: "div", operande: 10})],
    ["UPS.PowerConverter.Output.Voltage", "{0}.4.4.1.2.1", ranged(NON_NEGATIVE)],
    ["UPS.PowerConverter.Output.Current", "{0}.4.4.1.3.1", ranged(NON_NEGATIVE, {op: "div", operande: 10})],
    ["UPS.PowerConverter.Output.Frequency", "{0}.4.2.0", ranged(NON_NEGATIVE, {op: "div", operande: 10})],
    ["System.ActivePower", "{0}.4.4.1.4.1", ranged(NON_NEGATIVE)],
    ["System.ApparentPower", apparentPower],
    ["UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", belowCapacityLimit],
    ["UPS.PowerSummary.PresentStatus.ACPresent", acPresent],
    ["UPS.PowerSummary.PresentStatus.Discharging", discharging],
    ["UPS.PowerSummary.PresentStatus.Charging", charging],
    ["UPS.PowerSummary.PresentStatus.Good", outputGood],
    ["UPS.PowerConverter.Input[2].PresentStatus.Used", bypassUsed]
  ];

  // Conversions of plain entries: value text (never undefined here) -> value to store.
  var CONVERSIONS = {
    mult: function (v, k) { return numeric(v) * k; },
    div: function (v, k) { return numeric(v) / k; },
    list: function (v, table, def) { return Object.prototype.hasOwnProperty.call(table, v) ? table[v] : def; }
  };

  function numeric(v) {
    var n = typeof v == "number" ? v : (/^\s*-?\d+(\.\d+)?\s*$/.test(String(v)) ? Number(v) : NaN);
    return n;
  }

  function empty(v) {
    return v === undefined || v === "";
  }

  function inRange(v, range) {
    var n = numeric(v);
    return isFinite(n) && n >= range[0] && n <= range[1];
  }

  // ---- computed entries (node, reader) -> value or undefined -----------------------------------

  // A well-known alarm as 1 or 0 (invariant 3): the standard scalar read with list {1: 1, default
  // 0}, or a row of the alarm table.
  function alarmEntry(n) {
    return function (node, r) {
      return mapValue(r.read("{0}.6.3." + n + ".0"), ALARM_FLAG) == 1 || r.alarmListed(n) ? 1 : 0;
    };
  }

  function apparentPower(node) {
    var i = numeric(NodeManager.getNodeStatus(node, "UPS.PowerConverter.Output.Current"));
    var u = numeric(NodeManager.getNodeStatus(node, "UPS.PowerConverter.Output.Voltage"));
    return isFinite(i) && isFinite(u) ? i * u : undefined;
  }

  function belowCapacityLimit(node, r) {
    var a = alarmEntry(ALARM.lowBattery)(node, r);
    return mapValue(r.read(BATTERY_STATUS), list({3: 1, 4: 1}, a));
  }

  // An alarm scalar, or when empty the reading of upsOutputSource (value -> 1), or the table.
  function sourceAlarm(r, n, sourceValue) {
    var v = r.read("{0}.6.3." + n + ".0");
    if (empty(v)) {
      var table = {};
      table[sourceValue] = 1;
      v = mapValue(r.outputSource(), list(table, 0));
    }
    return v == 1 || r.alarmListed(n) ? 1 : 0;
  }

  function acPresent(node, r) {
    return sourceAlarm(r, ALARM.onBattery, 5) == 1 ? 0 : 1;
  }

  function discharging(node) {
    var ac = NodeManager.getNodeStatus(node, "UPS.PowerSummary.PresentStatus.ACPresent");
    return ac === null || ac == 0 ? 1 : 0;
  }

  function charging(node) {
    var ac = NodeManager.getNodeStatus(node, "UPS.PowerSummary.PresentStatus.ACPresent");
    return ac === null ? undefined : Number(ac);
  }

  function outputGood(node, r) {
    return sourceAlarm(r, ALARM.upsOutputOff, 2) == 1 ? 0 : 1;
  }

  function bypassUsed(node, r) {
    return sourceAlarm(r, ALARM.onBypass, 4);
  }

  // Every OID a summary reads besides the alarm table, fetched in one go (the model first):
  // the plain entries, then what the computed entries read.
  var SUMMARY_OIDS = [MODEL, OUTPUT_SOURCE, BATTERY_STATUS];
  for (var r = 0; r < OBJECT_ROWS.length; r++)
    if (typeof OBJECT_ROWS[r][1] == "string") SUMMARY_OIDS.push(OBJECT_ROWS[r][1]);
  for (var a in ALARM) SUMMARY_OIDS.push("{0}.6.3." + ALARM[a] + ".0");

  // ---- the object map -------------------------------------------------------------------------

  // objectMap (status object -> {oid, op, operande, defaultValue} or {fct}), in OBJECT_ROWS order.
  var objectMap = {};
  for (var i = 0; i < OBJECT_ROWS.length; i++) {
    var row = OBJECT_ROWS[i], entry = {};
    if (typeof row[1] == "function") {
      entry.fct = row[1];
    } else {
      entry.oid = row[1];
      for (var k in row[2] || {}) entry[k] = row[2][k];
    }
    objectMap[row[0]] = entry;
  }

  // A value through a conversion entry; undefined stays undefined except for a list entry
  // (its default), and a conversion never gives NaN (invariant 2); a value outside the entry's
  // range gives undefined (invariant 7).
  function mapValue(value, entry) {
    if (!entry) return value;
    if (entry.op == "list") return CONVERSIONS.list(empty(value) ? undefined : String(value), entry.operande, entry.defaultValue);
    if (entry.range && !inRange(value, entry.range)) return undefined;
    if (!entry.op) return value;
    if (empty(value)) return undefined;
    var out = CONVERSIONS[entry.op] ? CONVERSIONS[entry.op](value, entry.operande) : value;
    return typeof out == "number" && !isFinite(out) ? undefined : out;
  }

  // ---- the session reader ---------------------------------------------------------------------

  function oidOf(node, oid) {
    return oid.replace("{0}", node.data.sysoid);
  }

  function SessionFailure(message) {
    this.name = "SessionFailure";
    this.message = message;
  }
  SessionFailure.prototype = new Error();

  function newReader(node, snmp) {
    var cache = {}, alarms = null, source;
    var reader = {
      // The value text of an OID, undefined when the agent has none; throws SessionFailure
      // when the agent did not answer (invariant 1).
      read: function (oid) {
        var full = oidOf(node, oid);
        if (Object.prototype.hasOwnProperty.call(cache, full)) return cache[full];
        var value;
        try {
          value = snmp.getOID(full).value;
        } catch (e) {
          var text = String(e && e.message !== undefined ? e.message : e);
          if (SESSION_FAILURE.test(text)) throw new SessionFailure(S("{0}: {1}", full, text));
          debug("Snmp", "ERROR: [{0}] getOIDValue({1}) -> '{2}'", snmp.ipAddress, full, text);
          value = undefined;
        }
        return (cache[full] = value);
      },
      // Reads every OID of `oids` in few requests (Snmp.getOIDs) into the cache; an agent or a
      // class without it is read one OID at a time later.
      prefetch: function (oids) {
        if (typeof snmp.getOIDs != "function") return;
        var full = [], rows;
        for (var i = 0; i < oids.length; i++) full.push(oidOf(node, oids[i]));
        try {
          rows = snmp.getOIDs(full);
        } catch (e) {
          var text = String(e && e.message !== undefined ? e.message : e);
          if (SESSION_FAILURE.test(text)) throw new SessionFailure(S("{0}: {1}", full[0], text));
          return;
        }
        for (var j = 0; j < full.length; j++) cache[full[j]] = rows[j] ? rows[j].value : undefined;
      },
      outputSource: function () {  // invariant 4
        if (source === undefined) source = {value: reader.read(OUTPUT_SOURCE)};
        return source.value;
      },
      // Whether upsAlarmTable lists the well-known alarm n (walked once per session).
      alarmListed: function (n) {
        if (alarms === null) alarms = walkAlarms(node, snmp);
        return alarms[n] === true;
      }
    };
    return reader;
  }

  function walkAlarms(node, snmp) {
    var active = {}, rows, prefix = oidOf(node, "{0}.6.3.");
    try {
      rows = snmp.walk(oidOf(node, ALARM_DESCR), ALARM_ROWS_MAX);
    } catch (e) {
      var text = String(e && e.message !== undefined ? e.message : e);
      if (SESSION_FAILURE.test(text)) throw new SessionFailure(S("upsAlarmTable: {0}", text));
      return active;  // no table: the scalars decide
    }
    for (var i = 0; i < rows.length; i++) {
      var m = /(\.?[0-9]+(\.[0-9]+)+)/.exec(rows[i].value);
      var descr = m ? (m[1].charAt(0) == "." ? m[1] : "." + m[1]) : "";
      if (descr.indexOf(prefix) == 0 && /^[0-9]+$/.test(descr.substring(prefix.length)))
        active[Number(descr.substring(prefix.length))] = true;
    }
    return active;
  }

  // ---- the web-server probe (invariant 6) -----------------------------------------------------

  // A device answers on its own network; these bounds keep a silent or slow card from holding
  // the session: connect and each read wait at most timeoutS, the whole probe limitMs.
  var WEB_PROBE = {port: 80, timeoutS: 2, limitMs: 5000, headMax: 1024};

  // True when an HTTP GET of "/" on host's port 80 answers status 200.
  function webServerAnswers(host) {
    var sock = null, head = "", started = Clock.now();
    try {
      sock = new Socket("tcp");
      sock.setTimeout(WEB_PROBE.timeoutS);  // before connect: it bounds the connection too
      sock.connect(host, WEB_PROBE.port);
      var request = "GET / HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
      if (sock.send(request) != request.length) return false;
      while (head.indexOf("\n") < 0 && head.length < WEB_PROBE.headMax && Clock.now() - started < WEB_PROBE.limitMs) {
        var chunk = sock.recv(WEB_PROBE.headMax);
        if (chunk === "") break;
        head += chunk;
      }
      return /^HTTP\/\d\.\d 200( |\r?\n)/.test(head);
    } catch (e) {
      debug("Snmp", "Web server probe of {0}: {1}", host, errorText(e));
      return false;
    } finally {
      if (sock) sock.close();
    }
  }

  // ---- settings and parameters ----------------------------------------------------------------

  function status(node, object) {
    var v = NodeManager.getNodeStatus(node, object);
    return v === null || v === "" ? null : v;
  }

  // Weak SNMPv3 methods are kept (many cards speak nothing else) but noticed once per address.
  var weakNoticed = {};
  function noticeWeakMethods(node, p) {
    if (p.version != 3 || p.secLevel < 1) return;
    var weak = [];
    if (!p.authMethod || /^(hmac-?)?md5$/i.test(p.authMethod)) weak.push("HMAC-MD5");
    if (p.secLevel == 2 && (!p.privMethod || /^des/i.test(p.privMethod))) weak.push("DES");
    if (weak.length == 0 || weakNoticed[node.nodeID]) return;
    weakNoticed[node.nodeID] = true;
    log({module: "Snmp", level: 1, log: "/Log/Snmp/WeakSecurity",
         msg: S("SNMPv3 session to {0} uses {1}", node.data.hostName, weak.join(" and "))});
  }

  // An agent that refuses the SNMPv3 credentials (wrong pass phrase, unknown user) is logged
  // once per failing streak with the library's cause; a successful session ends the streak.
  var AUTH_FAILURE = /Authentication failure|Authentication failed|Unknown user name|Unknown security name/i;
  function noticeSession(node, text) {
    if (text === null) {
      node.data.authFailureLogged = false;
      return;
    }
    if (!AUTH_FAILURE.test(text) || node.data.authFailureLogged) return;
    node.data.authFailureLogged = true;
    var p = node.data.snmpAuthent || {};
    log({module: "Snmp", level: 2, log: "/Log/Snmp/AuthenticationFailure",
         msg: S("SNMP authentication failure with {0} (user '{1}'): {2}", node.data.hostName, p.name, text)});
  }

  function errorText(e) {
    return String(e && e.message !== undefined ? e.message : e);
  }

  // A fresh copy of CAPABILITIES in node.data, and System.Switchable 0 (no shut-off).
  function setCapabilities(node) {
    var caps = {};
    for (var k in CAPABILITIES) caps[k] = k == "loadSegmentList" ? CAPABILITIES[k].slice(0) : CAPABILITIES[k];
    node.data.shutdownCapabilities = caps;
    NodeManager.set(node, "System.Switchable", 0);
  }

  // Invariant 8: the IPv4 address of the node's host, or null (logged once per failing streak).
  function resolveHost(node) {
    var host = node.data.hostName;
    if (typeof Snmp.resolve != "function") return host;  // a class without a resolver
    try {
      var address = Snmp.resolve(host);
      node.data.hostNotResolved = false;
      return address;
    } catch (e) {
      if (!node.data.hostNotResolved) {
        node.data.hostNotResolved = true;
        log({module: "Snmp", level: 2, log: "/Log/Snmp/HostNotResolved",
             msg: S("The address of '{0}' cannot be resolved: {1}", host, errorText(e))});
      }
      return null;
    }
  }

  // ---- seats (invariant 5) --------------------------------------------------------------------

  // Takes (or keeps) the seat of node id; false when every seat is taken. `always`: a session
  // that runs without the checker's leave (called directly) is seated even beyond the bound.
  function takeSeat(id, always) {
    if (seats.hasOwnProperty(id)) return true;
    if (seated >= MAX_SESSIONS && !always) {
      var now = Clock.now();
      for (var k in seats) {
        if (now - seats[k] > SEAT_MAX_MS) leaveSeat(k);
      }
      if (seats.hasOwnProperty(id)) return true;  // handed over by a seat taken back
      if (seated >= MAX_SESSIONS) return false;
    }
    seats[id] = Clock.now();
    seated++;
    return true;
  }

  function leaveSeat(id) {
    if (!seats.hasOwnProperty(id)) return;
    delete seats[id];
    seated--;
    while (seated < MAX_SESSIONS && line.length) {
      var next = line.shift();
      delete inLine[next.id];
      var node = next.task.args && next.task.args[0];
      if (seats.hasOwnProperty(next.id) || !node || node.retired) continue;
      seats[next.id] = Clock.now();  // the seat is handed over: its checker finds it taken
      seated++;
      makeDue(next.task);
    }
  }

  function waitInLine(id, task) {
    if (inLine.hasOwnProperty(id)) {
      inLine[id].task = task;
      return;
    }
    inLine[id] = {id: id, task: task};
    line.push(inLine[id]);
  }

  // The postponed task is due now, and its list is scanned at once. A record whose lock cannot
  // be had at once (its scanner is busy with it) keeps its date: the seat waits for it.
  function makeDue(task) {
    var list = task.args && task.args[0] && task.args[0].taskList;
    if (!list || !task.stateMutex || !task.stateMutex.lock(0)) return;
    try {
      if (task.state == TaskScheduler.READY && task.date > Clock.now()) task.date = Clock.now();
    } finally {
      task.stateMutex.unlock();
    }
    list.wake();
  }

  // ---- the driver -----------------------------------------------------------------------------

  var driver = {
    id: "rfc1628",
    objectMap: objectMap,
    eventList: NodeManager.commonEventList({application: true}).concat([
      {obj: "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", op: "eq", val: 1, level: STATUS.CRITICAL},
      {obj: "UPS.PowerSummary.PresentStatus.Overload", op: "eq", val: 1, level: STATUS.CRITICAL},
      {obj: "UPS.PowerSummary.PresentStatus.NeedReplacement", op: "eq", val: 1, level: STATUS.CRITICAL},
      {obj: "UPS.PowerSummary.PresentStatus.Good", op: "eq", val: 0, level: STATUS.CRITICAL},
      {obj: "UPS.PowerSummary.PresentStatus.ACPresent", op: "eq", val: 0, level: STATUS.WARNING},
      {obj: "UPS.PowerConverter.Input[2].PresentStatus.Used", op: "eq", val: 1, level: STATUS.WARNING},
      {obj: "System.Overload[1].PresentStatus.OverThreshold", op: "eq", val: 1, level: STATUS.WARNING},
      {obj: "System.PercentLoad", op: "var", val: 5, level: STATUS.NONE, min: 0, max: 100},
      {obj: "UPS.PowerSummary.RemainingCapacity", op: "var", val: 2, level: STATUS.NONE, min: 0, max: 100},
      {obj: "UPS.PowerSummary.RunTimeToEmpty", op: "var", val: 60, level: STATUS.NONE},
      {obj: "UPS.PowerConverter.Input[1].Voltage", op: "var", val: 2, level: STATUS.NONE},
      {obj: "UPS.PowerConverter.Input[1].Current", op: "var", val: 0.1, level: STATUS.NONE},
      {obj: "UPS.PowerConverter.Input[1].Frequency", op: "var", val: 1, level: STATUS.NONE},
      {obj: "UPS.PowerConverter.Output.Voltage", op: "var", val: 2, level: STATUS.NONE},
      {obj: "UPS.PowerConverter.Output.Current", op: "var", val: 0.1, level: STATUS.NONE},
      {obj: "UPS.PowerConverter.Output.Frequency", op: "var", val: 1, level: STATUS.NONE},
      {obj: "System.ActivePower", op: "var", val: 4, level: STATUS.NONE}
    ]),
    adapterList: {
      "UPS.PowerSummary.PercentLoad": function (node, value) {
        NodeManager.set(node, "System.PercentLoad", value);
        var t = numeric(NodeManager.getNodeStatus(node, "System.Overload[1].Threshold")), load = numeric(value);
        if (isFinite(t) && isFinite(load)) {
          if (load > t) NodeManager.set(node, "System.Overload[1].PresentStatus.OverThreshold", "1");
          else if (load < t - 3) NodeManager.set(node, "System.Overload[1].PresentStatus.OverThreshold", "0");
        }
        return null;  // not stored itself
      }
    },
    taskList: [
      {actionName: "getProductInfo", delay: 1000, interval: 10000},
      {actionName: "getSummary", delay: 2000, polling: 1}
    ],

    // The frame's checker for the two sessions, then a seat (invariant 5).
    checker: function (task) {
      var node = task.args[0], session = task.actionName == "getProductInfo" || task.actionName == "getSummary";
      var allowed = !session || !node || !node.state || Driver.checker(task);
      if (!allowed || !session || !node) return allowed;
      if (takeSeat(node.nodeID)) return true;
      waitInLine(node.nodeID, task);
      return false;
    },

    init: function (node) {
      debug(node.nodeID, "Init IETF RFC1628 driver for node '{0}'", node.nodeID);
      var data = {sysoid: SYSOID, timeOut: Number(Config.get("snmp.timeout", 10000)) || 10000, lastError: 0,
                  hostName: String(node.nodeID).split("/")[0]};
      Driver.init(node, driver, {data: data, state: {busy: false}, prepare: setCapabilities, tags: "DEV,UPS,SDN"});
      NodeManager.initNodeProtocolCapabilities(node, "SNMPv1,SNMPv3", "");
    },

    resetCommunication: function (node) {
      if (node.data) delete node.data.snmpAuthent;
      NodeManager.set(node, "System.Protocol.Used", "");
    },

    getSNMPAuthentication: function (node) {
      if (node.data.snmpAuthent) return node.data.snmpAuthent;
      var p = {ipAddress: node.data.ipPort || node.data.hostName, timeout: node.data.timeOut};
      var enabled = String(status(node, "System.Protocol.Enabled") || "").split(",");
      var user = status(node, "System.Network.SNMP.UserName");
      var level = status(node, "System.Network.SNMP.SecurityLevel");
      var community = status(node, "System.Network.SNMP.CommunityName");
      var used;
      if (enabled.indexOf("SNMPv3") >= 0 && user !== null && level !== null) {
        p.version = 3;
        p.name = String(user);
        p.secLevel = Number(level);
        if (p.secLevel > 0) {
          if (status(node, "System.Network.SNMP.AuthenticationMethod") !== null)
            p.authMethod = String(status(node, "System.Network.SNMP.AuthenticationMethod"));
          p.authPasswd = String(status(node, "System.Network.SNMP.AuthenticationPassword") || "");
        }
        if (p.secLevel == 2) {
          if (status(node, "System.Network.SNMP.PrivacyMethod") !== null)
            p.privMethod = String(status(node, "System.Network.SNMP.PrivacyMethod"));
          p.privPasswd = String(status(node, "System.Network.SNMP.PrivacyPassword") || "");
        }
        used = "SNMPv3";
      } else if (enabled.indexOf("SNMPv1") >= 0 && community !== null) {
        p.version = 1;
        p.name = String(community);
        used = "SNMPv1";
      } else {
        return null;
      }
      NodeManager.set(node, "System.Protocol.Used", used);
      node.data.snmpAuthent = p;
      return p;
    },

    // Opens a new Snmp object with the node's parameters; throws with the cause.
    openSession: function (node) {
      var p = driver.getSNMPAuthentication(node);
      if (!p) throw new Error("Authentication parameter not set.");
      var snmp = new Snmp();
      if (!snmp.open(p)) throw new Error("Error during SNMP connection");
      noticeWeakMethods(node, p);
      return snmp;
    },

    getProductInfo: function (node) {
      takeSeat(node.nodeID, true);
      try {
        driver.productSession(node);
      } finally {
        leaveSeat(node.nodeID);
      }
    },

    getSummary: function (node) {
      takeSeat(node.nodeID, true);
      try {
        driver.summarySession(node);
      } finally {
        leaveSeat(node.nodeID);
      }
    },

    // The number of sessions started or running (invariant 5).
    sessionsRunning: function () {
      return seated;
    },

    productSession: function (node) {
      NodeManager.set(node, "System.CommunicationDescription", COMMUNICATION_DESCRIPTION);
      setCapabilities(node);
      // Invariant 8: the session talks to the address stored, or to the name when it has none.
      var address = resolveHost(node);
      node.data.ipAddress = address || node.data.hostName;
      node.data.port = Number(Config.get("snmp.requestPort", 161)) || 161;
      node.data.ipPort = node.data.ipAddress + ":" + node.data.port;
      if (node.data.snmpAuthent) node.data.snmpAuthent.ipAddress = node.data.ipPort;
      if (address) NodeManager.set(node, "System.IPAddress", address);
      Driver.session(node, {action: "getProductInfo", flag: "BASE", describe: errorText, onError: function (e, text) {
        debug(node.nodeID, "Cannot retrieve product info. Dump: {0}", e && e.message);
        noticeSession(node, text);
      }, after: function (success) {
        if (webServerAnswers(node.data.hostName)) NodeManager.set(node, "System.URL", "http://" + node.data.ipAddress);
        node.state.reset = !success;
        NodeManager.setManagedState(node);
      }}, function () {
        var snmp = driver.openSession(node);
        try {
          var model = newReader(node, snmp).read(MODEL);
          if (empty(model)) {
            debug(node.nodeID, "Error reading device model");
            return false;
          }
          NodeManager.set(node, "System.Description", model);
          noticeSession(node, null);
          return true;
        } finally {
          snmp.close();
        }
      });
    },

    summarySession: function (node) {
      Driver.session(node, {action: "getSummary", flag: "DATA", describe: errorText, onError: function (e, text) {
        debug(node.nodeID, "Cannot retrieve summary. Dump: {0}", e && e.message);
        noticeSession(node, text);
      }}, function () {
        var snmp = driver.openSession(node);
        try {
          var reader = newReader(node, snmp);
          reader.prefetch(SUMMARY_OIDS);
          if (empty(reader.read(MODEL))) throw new Error("No answer to upsIdentModel");
          for (var name in objectMap) {
            var entry = objectMap[name];
            var value = entry.fct ? entry.fct(node, reader) : mapValue(reader.read(entry.oid), entry);
            if (value !== undefined) NodeManager.set(node, name, value);
          }
          noticeSession(node, null);
          node.state.summaries = (node.state.summaries || 0) + 1;  // completed summaries (benchmarks)
          return true;
        } finally {
          snmp.close();
        }
      });
    },

    // [name, value] of objectName through its entry of map (objectMap by default).
    mapObject: function (node, objectName, value, map) {
      var entry = (map || objectMap)[objectName];
      if (!entry) return [objectName, value];
      return [entry.objectName || objectName, mapValue(value, entry)];
    }
  };
  return driver;
})();
