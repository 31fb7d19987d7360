// ups_pdc.js: the driver of UPSs speaking the HID Power Device class over USB or the SHUT serial
// link (class "ups_pdc"). Has no mapping table of its own: every Feature object of the device's
// report descriptor is stored under its HID path (the HID layer, scripts/libs/hid_layer.js, on
// the device record discovery made). Reads a summary often and the whole object list at the
// polling rate, writes settings, switches the whole UPS or one load segment off with a delay and
// switches outlets back on. Recovery: a failed session may reset the communication (the record
// is closed and dropped, and product information finds the device again through discovery);
// discovery's USB watch hands a device that came back under a new address to its node at once
// (deviceFound).
//
// Invariants (1 and 3 are kept by the driver frame, scripts/libs/driver_base.js: Driver.exchange and
// Driver.session).
//  1. Every exchange with one device (a session, a write) is serialised on the device record's
//     `exchangeMutex`: sessions wait EXCHANGE_WAIT_MS at most, writes WRITE_WAIT_MS, and a wait
//     that runs out is a reported failure, never a transfer inside another exchange.
//  2. A write stores nothing before the device has it: the value stored is the one read back
//     after the write; a refused or unreadable write stores nothing, logs "/Log/Shutoff/Failure"
//     with the object's name and gives false. shutoff and setObject give true only when every
//     write they made was accepted.
//  3. A session reports exactly once (checkCommunicationState), at its end, after releasing the
//     exchange lock.
//  4. Immediate notification: a device the node has open has at most one reader (record.reader),
//     a pool thread that waits READ_MS at most at a time for an Input report (the USB interrupt
//     endpoint, or the SHUT line between requests) and feeds the report's fields through
//     NodeManager.set. On USB it holds no lock while it waits (the module gives the engine away
//     during the read) and makes no control transfer, so it never enters an exchange; on SHUT
//     it listens on the line only between exchanges, under the exchange lock taken without
//     waiting, SHUT_LISTEN_MS at a time (a running exchange reads notifications itself); stopping it
//     (close, reset, agent stop) waits at most STOP_WAIT_MS, and a device gone (unplugged)
//     ends it by itself.
//  5. The scan that product information asks for when the device record is missing runs on a
//     task of the node manager, never inside the node's session: the node's lock is not held
//     while ports are probed. At most one such scan per node is asked for or running, and the
//     session reports nothing until it has ended.
//  6. Capacities are stored in percent (CAPACITY_OBJECTS): a device counting them in mAh or mWh
//     (its CapacityMode) has them rescaled by its FullChargeCapacity, both ways; one that cannot
//     be rescaled is unknown: not stored, and not written.
include("scripts/libs/hid_layer.js");
include("scripts/libs/core/thread.js");
include("scripts/libs/driver_base.js");

NodeManager.driverList["ups_pdc"] = (function () {
  var PS = "UPS.PowerSummary.", PC = "UPS.PowerConverter.", OUT = "UPS.OutletSystem.Outlet[";
  var STATUS = NodeManager.STATUS;
  var EXCHANGE_WAIT_MS = 30000;
  var WRITE_WAIT_MS = 10000;
  var SUMMARY_MAX_ERRORS = 3;
  var RESTART_CHECK_MS = 5000;
  var READ_MS = 500;            // one wait of the reader for an Input report
  var STOP_WAIT_MS = 3000;      // how long stopping a reader waits for it to end
  var READER_ERRORS = 5;        // failed reads in a row that end a reader
  var READ_PAUSE_MS = 100;      // pause after a failed or busy read
  var INTERRUPT_IN = 0x81;
  var SHUT_LISTEN_MS = 200;     // one wait for notifications on a SHUT line between exchanges
  var SHUT_GAP_MS = 20;         // the device left free after it
  var USB_RC = {TIMEOUT: -7, NO_DEVICE: -4};

  // ---- tables ---------------------------------------------------------------------------------

  // Measure rows: [object, variation, min, max].
  var MEASURE_ROWS = [
    ["System.PercentLoad", 5, 0, 100], [PS + "RemainingCapacity", 2, 0, 100], [PS + "RunTimeToEmpty", 60],
    [PS + "Voltage", 2], [PS + "DelayBeforeShutdown", 1], [OUT + "2].DelayBeforeShutdown", 1],
    [OUT + "3].DelayBeforeShutdown", 1], [PC + "Input[1].Voltage", 2], [PC + "Input[1].Current", 0.1],
    [PC + "Input[1].Frequency", 1], [PC + "Input[2].Voltage", 2], [PC + "Input[2].Current", 0.1],
    [PC + "Input[2].Frequency", 1], [PC + "Output.Voltage", 2], [PC + "Output.Current", 0.1],
    [PC + "Output.Frequency", 1], ["System.ActivePower", 5], [PC + "Output.PowerFactor", 0.1],
    [OUT + "1].ActivePower", 5], [OUT + "2].ActivePower", 5], [OUT + "3].ActivePower", 5],
    ["Environment.Temperature", 1], ["Environment.Humidity", 1]
  ];

  // The state rows common to UPS drivers (with the HID outlet rule: an energy-saving outlet,
  // FlowID "1", switched off is level 1), discharging notified without level, then the measures.
  function eventRows() {
    var common = NodeManager.commonEventList({hid: true}), rows = [];
    for (var i = 0; i < common.length; i++) if (common[i].op != "var") rows.push(common[i]);
    rows.push({obj: PS + "PresentStatus.Discharging", op: "eq", val: 1, level: STATUS.NONE});
    for (var j = 0; j < MEASURE_ROWS.length; j++) {
      var m = MEASURE_ROWS[j], row = {obj: m[0], op: "var", val: m[1], level: STATUS.NONE};
      if (m.length > 2) {
        row.min = m[2];
        row.max = m[3];
      }
      rows.push(row);
    }
    return rows;
  }

  var SUMMARY = [
    "PresentStatus.ACPresent", "PresentStatus.BelowRemainingCapacityLimit", "PresentStatus.Charging",
    "PresentStatus.Discharging", "PresentStatus.EmergencyStop", "PresentStatus.FanFailure", "PresentStatus.InternalFailure",
    "PresentStatus.Overload", "PresentStatus.Good", "PresentStatus.NeedReplacement", "PercentLoad", "RemainingCapacity",
    "RunTimeToEmpty", "DelayBeforeShutdown", "DelayBeforeReboot"
  ].map(function (p) { return PS + p; }).concat([
    "UPS.PowerModule.PresentStatus.RedundancyLost", "UPS.PowerModule.PresentStatus.ProtectionLost",
    OUT + "2].DelayBeforeShutdown", OUT + "2].DelayBeforeReboot", OUT + "2].PresentStatus.SwitchOnOff",
    OUT + "3].DelayBeforeShutdown", OUT + "3].DelayBeforeReboot", OUT + "3].PresentStatus.SwitchOnOff",
    PC + "Input[1].Voltage", PC + "Input[2].PresentStatus.Used", PC + "Input[2].PresentStatus.Good",
    PC + "Input[4].PresentStatus.Used", PC + "Input[5].PresentStatus.Used", PC + "Output.Voltage"
  ]);

  function status(node, object) {
    return NodeManager.getNodeStatus(node, object);
  }

  // A countdown shown as whichever of the pair ends first: `other` counts when above -1 (and,
  // for a shutdown delay, non-zero).
  function delayPair(name, other, nonZero) {
    return function (node, value) {
      var o = status(node, other);
      if (o !== null && o !== "" && Number(o) > -1 && (!nonZero || Number(o) !== 0)) value = Math.min(value, Number(o));
      return [name, value];
    };
  }

  var ADAPTERS = {};
  ADAPTERS[PS + "PresentStatus.CommunicationLost"] = function (node, value) {
    node.state.comLostRemote = value == 1;
    return null;
  };
  ADAPTERS[PS + "iSerialNumber"] = "System.SerialNumber";
  ADAPTERS[PS + "PercentLoad"] = function (node, value) {
    var t = status(node, "System.Overload[1].Threshold");
    if (t !== null && t !== "" && isFinite(Number(t))) {
      if (value > Number(t)) NodeManager.set(node, "System.Overload[1].PresentStatus.OverThreshold", 1);
      else if (value < Number(t) - 3) NodeManager.set(node, "System.Overload[1].PresentStatus.OverThreshold", 0);
    }
    return ["System.PercentLoad", value];
  };
  ADAPTERS[PS + "RemainingCapacityLimit"] = "System.RemainingCapacityLimit";
  ADAPTERS[PC + "Output.ActivePower"] = "System.ActivePower";
  ADAPTERS[PC + "Output.ApparentPower"] = "System.ApparentPower";
  ADAPTERS["UPS.Flow[2].ConfigFrequency"] = function (node, value) {
    NodeManager.set(node, PC + "Input[2].FlowID", 2);   // a separate bypass input exists
    return ["UPS.Flow[2].ConfigFrequency", value];
  };
  ADAPTERS[PS + "DelayBeforeReboot"] = delayPair(PS + "DelayBeforeReboot", PS + "DelayBeforeShutdown", false);
  ADAPTERS[PS + "DelayBeforeShutdown"] = delayPair(PS + "DelayBeforeShutdown", PS + "DelayBeforeReboot", true);
  [2, 3].forEach(function (n) {
    var o = OUT + n + "].";
    ADAPTERS[o + "DelayBeforeReboot"] = delayPair(o + "DelayBeforeReboot", o + "DelayBeforeShutdown", false);
    ADAPTERS[o + "DelayBeforeShutdown"] = delayPair(o + "DelayBeforeShutdown", o + "DelayBeforeReboot", true);
  });
  ADAPTERS["UPS.PowerModule.PresentStatus.RedundancyLost"] = function (node, value) {
    if (node.data && node.data.shutdownCapabilities) node.data.shutdownCapabilities.redundancyCriteria = true;
    return ["System.PresentStatus.RedundancyLost", value];
  };
  ADAPTERS["UPS.PowerModule.PresentStatus.ProtectionLost"] = "System.PresentStatus.ProtectionLost";

  // The discovery maps to look in, in order: [link name on the node manager, mode].
  var LINKS = [["usbLink", "HID_USB"], ["serialLink", "SHUT"]];

  // Capacity objects, by the last element of their path: the system reads them in percent (the
  // charge and the limits it is compared with). Their unit is the CapacityMode of their own
  // collection, percent when it has none (as most UPSs give them).
  var CAPACITY_OBJECTS = {RemainingCapacity: true, RemainingCapacityLimit: true, WarningCapacityLimit: true};
  // CapacityMode of the HID Battery System page -> how such a capacity becomes percent: "full",
  // its share of the collection's FullChargeCapacity (given in the same unit); "percent", as it
  // is; "none", no quantity at all. Other codes are unknown.
  var CAPACITY_MODES = {
    0: "full",      // mAh
    1: "full",      // mWh
    2: "percent",
    3: "none"       // the battery is only said good or failed
  };

  // ---- device records and exchanges -----------------------------------------------------------

  function nodeSerial(node) {
    var s = status(node, "System.SerialNumber");
    return s === null || s === "" ? node.nodeID : String(s);
  }

  // The records discovery holds for the node's device among those of `links` (all when
  // omitted): those named by the node's identifier first, then those of its serial number
  // that no other node is named by (two units sharing a serial number each have their node,
  // and neither takes the other's record).
  function candidates(node, links) {
    var serial = nodeSerial(node), own = [], bySerial = [];
    links = links || LINKS;
    for (var i = 0; i < links.length; i++) {
      var link = NodeManager[links[i][0]], list = link && link.deviceList;
      if (!list) continue;
      for (var k in list) {
        var r = list[k];
        if (!r || !r.hidLayer) continue;
        if (r.id == node.nodeID) own.push(r);
        else if (r.id == serial && !NodeManager.nodeList[r.id]) bySerial.push(r);
      }
    }
    return own.concat(bySerial);
  }

  // The record of the node's device among the records of `links`, opened, or null.
  function findRecord(node, links) {
    var list = candidates(node, links);
    for (var i = 0; i < list.length; i++) {
      var r = list[i];
      if (!r.connected) r.hidLayer.open();
      if (r.connected) return r;
    }
    return null;
  }

  function failure(msg) {
    Driver.shutoffFailure(driver, msg);
  }

  function usable(v) {
    return v !== null && v !== undefined && v !== false && v !== "" && !(typeof v == "number" && isNaN(v));
  }

  // A delay field may count in a coarser unit than the second (whole minutes on some devices):
  // a positive delay rounds up to the field's step, never down to an earlier cut (20 s written
  // to a minutes field must not become 0, "off now").
  function delayInSteps(layer, object, value) {
    var o = layer.objectList && layer.objectList.hasOwnProperty(object) ? layer.objectList[object] : null;
    var v = Number(value), step = 1;
    if (!o || !(v > 0) || !/Delay/.test(object)) return value;
    if (o.phyMin !== undefined && o.max != o.min) step = (o.phyMax - o.phyMin) / (o.max - o.min);
    if (o.exponent) step *= Math.pow(10, o.exponent);
    return step > 1 ? Math.ceil(v / step - 1e-9) * step : value;
  }

  // Writes `value` to `object` and stores what the device reads back (invariant 2); true when
  // the device accepted it. A delay read back negative after a positive one was written is a
  // countdown the device did not start.
  function write(node, object, value) {
    var record = node.data && node.data.device, layer = record && record.hidLayer;
    if (!layer) {
      failure(S("Unable to write {0}: node.data.device.hidLayer isn't defined", object));
      return false;
    }
    var back, busy = {}, noPercent = {};
    try {
      back = Driver.exchange(record, driver.writeWaitMs, function () {
        if (!layer.objectCount) layer.initObjectList();
        // A capacity is given in percent and written in the device's unit (invariant 6).
        var k = percentPerUnit(layer, object, true);
        if (k === null) return noPercent;
        var got = layer.set(object, delayInSteps(layer, object, k === 1 ? value : Number(value) / k));
        return k === 1 || !usable(got) ? got : Math.round(got * k);
      }, busy);
    } catch (e) {
      failure(S("Unable to write {0}: {1}", object, describeError(e)));
      return false;
    }
    if (back === busy) {
      failure(S("Unable to write {0}: the device is busy with another exchange", object));
      return false;
    }
    if (back === noPercent) {
      failure(S("Unable to write {0}: its capacity unit cannot be given in percent", object));
      return false;
    }
    var refused = !usable(back) || (/Delay/.test(object) && Number(value) > 0 && Number(back) < 0);
    if (refused) {
      failure(S("Unable to write {0} = {1}: the device did not accept it", object, value));
      return false;
    }
    // The value the device accepted for the agent's own write: stored at once (NodeManager
    // invariant 8 waits for a second read only for what the device reports by itself).
    NodeManager.setOwn(node, object, back);
    return true;
  }

  // One session (Driver.session): fn(layer, record) under the exchange lock, the layer's session
  // started first; `flag` reported unless it is null; `after` as the frame takes it.
  function session(node, action, flag, fn, after) {
    return Driver.session(node, {action: action, flag: flag, lockWaitMs: EXCHANGE_WAIT_MS, layer: "hidLayer", after: after},
                          function (layer, record) {
                            layer.startSession();
                            return fn(layer, record);
                          });
  }

  function setCapabilities(node) {
    var caps = node.data.shutdownCapabilities || (node.data.shutdownCapabilities = {});
    caps.shutoffAllowed = true;
    caps.authenticationRequired = false;
    caps.loadSegmentEditable = false;
    caps.upsConfigAllowed = true;
    caps.faultCriteria = true;
    if (caps.redundancyCriteria === undefined) caps.redundancyCriteria = false;
    if (!caps.loadSegmentList) caps.loadSegmentList = [1];
    NodeManager.addTags(node, "System.Tag", "DEV,UPS,SDN");
    NodeManager.set(node, "System.Switchable", 1);
    return caps;
  }

  // Product information under the exchange lock: names, capabilities, load segments.
  function readProduct(node, layer, caps) {
    layer.startSession();
    var info = layer.productInfo();
    if (!info.product) return false;
    var model = layer.get(PS + "iModel");
    if (!usable(model)) model = layer.get("UPS.Flow[4].ConfigApparentPower");
    var name = info.product + (usable(model) ? " " + model : "");
    NodeManager.set(node, "System.Description", name);
    NodeManager.set(node, "System.Name", name);
    if (info.manufacturer) NodeManager.set(node, "System.iManufacturer", info.manufacturer);
    node.data.endpoint = true;
    caps.loadSegmentEditable = !usable(layer.get(OUT + "1].PresentStatus.Switchable")) ||
        usable(layer.get(OUT + "2].DelayBeforeReboot")) || usable(layer.get(OUT + "2].AutomaticRestart"));
    var segments = [1];
    for (var n = 2; n <= 3; n++) {
      if (!usable(layer.get(OUT + n + "].PresentStatus.Switchable"))) continue;
      var flow = layer.get(OUT + n + "].FlowID"), eco = layer.get(OUT + n + "].ECOControl");
      if ((!usable(flow) || flow == 4) && (!usable(eco) || eco == 0)) segments.push(n);
    }
    caps.loadSegmentList = segments;
    // Firmware-upload objects of some devices disturb polling.
    for (var path in layer.objectList) if (path.indexOf("UPS.Phase[1]") >= 0) delete layer.objectList[path];
    return true;
  }

  // Invariant 5. The scan for the node's missing device, on a task of discovery's
  // (Driver.scanForNode): true while one is asked for or runs; the serial pass only when the
  // USB pass did not bring the device back.
  function askForScan(node) {
    return Driver.scanForNode(node, function () { return candidates(node, [LINKS[0]]).length > 0; });
  }

  // ---- capacities (invariant 6) ---------------------------------------------------------------

  // The value of the layer's object `path`: read in the running session, or, without `read`,
  // as last read (the reader, which sends no request).
  function layerValue(layer, path, read) {
    if (read) return layer.get(path);
    var o = layer.objectList.hasOwnProperty(path) ? layer.objectList[path] : null;
    return o && o.value ? o.value[0] : null;
  }

  // Percent per device unit of object `path`: 1 for an object that is no capacity or one given
  // in percent; null when its unit cannot be turned into percent.
  function percentPerUnit(layer, path, read) {
    var dot = path.lastIndexOf("."), collection = path.substring(0, dot + 1);
    if (!CAPACITY_OBJECTS.hasOwnProperty(path.substring(dot + 1))) return 1;
    if (!layer.objectList.hasOwnProperty(collection + "CapacityMode")) return 1;
    var mode = layerValue(layer, collection + "CapacityMode", read);
    var rule = typeof mode == "number" && CAPACITY_MODES.hasOwnProperty(mode) ? CAPACITY_MODES[mode] : null;
    if (rule == "percent") return 1;
    if (rule != "full") return null;
    var full = layerValue(layer, collection + "FullChargeCapacity", read);
    return typeof full == "number" && isFinite(full) && full > 0 ? 100 / full : null;
  }

  // Stores `value` of the layer's object `path` on the node, a capacity in percent; a capacity
  // that cannot be given in percent is not stored (logged once per node and object).
  function store(node, layer, path, value, read) {
    var k = percentPerUnit(layer, path, read);
    if (k !== 1) {
      if (k === null || typeof value != "number" || !(value >= 0) || !isFinite(value)) {
        unknownCapacity(node, layer, path, value);
        return;
      }
      value = Math.round(value * k);
    }
    NodeManager.set(node, path, value);
  }

  function unknownCapacity(node, layer, path, value) {
    var seen = node.data.unknownCapacity || (node.data.unknownCapacity = {});
    if (seen[path]) return;
    seen[path] = true;
    var collection = path.substring(0, path.lastIndexOf(".") + 1);
    error(driver.id, "{0} = {1} of '{2}' cannot be given in percent (CapacityMode {3}, FullChargeCapacity {4}): not stored",
          path, value, node.nodeID, layerValue(layer, collection + "CapacityMode", false),
          layerValue(layer, collection + "FullChargeCapacity", false));
  }


  // ---- immediate notification -----------------------------------------------------------------

  // Feeds the fields of one Input report to the node; how many there were.
  function applyInput(node, layer, report) {
    var fields = layer.decodeInput(report);
    for (var i = 0; i < fields.length; i++) store(node, layer, fields[i].path, fields[i].value, false);
    return fields.length;
  }

  // The libusb code at the end of a USB module error ("...\n-7 Operation timed out"), or null.
  function usbCode(e) {
    var m = /\n(-?\d+) [^\n]*$/.exec(String(e && e.message !== undefined ? e.message : e));
    return m ? Number(m[1]) : null;
  }

  // One wait for Input reports: the number delivered (a report read here is applied at once),
  // or -1 for a failed read, -2 for a device gone.
  var WAITS = {
    HID_USB: function (reader) {
      var record = reader.record, report;
      try {
        report = record.connection.getAnswer(record, {endPoint: INTERRUPT_IN, length: reader.length, timeout: READ_MS});
      } catch (e) {
        var code = usbCode(e);
        if (code == USB_RC.TIMEOUT) return 0;
        reader.lastError = describeError(e);
        return code == USB_RC.NO_DEVICE ? -2 : -1;
      }
      if (!reader.stopped) applyInput(reader.node, record.hidLayer, report);
      return 1;
    },
    // The link reads and acknowledges notifications wherever it waits and hands them to
    // record.onInputReport (set by startReader). While no exchange runs, listen() waits for
    // them on the line, holding the exchange lock for SHUT_LISTEN_MS at most and then leaving
    // the device free a moment; while one runs, its requests read them.
    SHUT: function (reader) {
      var record = reader.record;
      var busy = {};
      var n = Driver.exchange(record, 0, function () { return record.connection.listen(record, SHUT_LISTEN_MS); }, busy);
      if (n === busy) return 0;
      System.sleep(SHUT_GAP_MS);
      return n > 0 ? n : 0;
    }
  };

  function readerLoop(reader) {
    var wait = WAITS[reader.mode], errors = 0;
    try {
      while (!reader.stopped && !NodeManager.stopped) {
        var started = Clock.now(), got = wait(reader);
        if (got == -2) break;
        errors = got == -1 ? errors + 1 : 0;
        if (errors >= READER_ERRORS) break;
        // A wait that ended early without a report (a read refused, the line busy with a request)
        // is not repeated at once.
        if (got <= 0 && !reader.stopped && Clock.now() - started < READ_PAUSE_MS) System.sleep(READ_PAUSE_MS);
      }
      if (!reader.stopped) {
        // A device that keeps refusing its interrupt endpoint is not asked again by every
        // summary; product information (a new start of the node's device) asks again.
        if (errors >= READER_ERRORS) reader.record.readerRefused = true;
        error(driver.id, "Input report reader of '{0}' ended: {1}", reader.node.nodeID, reader.lastError || "device gone");
      }
    } catch (e) {
      error(driver.id, "Input report reader of '{0}' failed: {1}", reader.node.nodeID, describeError(e));
    } finally {
      reader.running = false;
      if (reader.record.reader === reader) reader.record.reader = null;
      if (reader.record.onInputReport === reader.onInput) delete reader.record.onInputReport;
      reader.done.push(true, 0);
    }
  }

  // Starts the reader of the node's device unless one runs for this node (invariant 4); true
  // when one runs. `again`: a restart by a summary, not made for a device that refused its
  // endpoint.
  function startReader(node, record, again) {
    if (!record || !record.hidLayer || !record.connected || !WAITS.hasOwnProperty(record.mode)) return false;
    if (again && record.readerRefused) return false;
    record.readerRefused = false;
    var running = record.reader;
    if (running && running.node === node && running.running) return true;
    if (running) stopReader(record);
    var hasWait = record.mode == "SHUT" ? typeof record.connection.listen == "function"
                                        : typeof record.connection.getAnswer == "function";
    if (!hasWait || !record.hidLayer.objectCount) return false;
    var reader = {node: node, record: record, mode: record.mode, running: true, stopped: false, done: new Queue(1),
                  length: Math.max(8, record.hidLayer.maxReportLength)};
    reader.onInput = function (report) {
      if (!reader.stopped) applyInput(node, record.hidLayer, report);
    };
    if (record.mode == "SHUT") record.onInputReport = reader.onInput;
    record.reader = reader;
    if (!ThreadPool.run(readerLoop, reader)) {
      record.reader = null;
      if (record.onInputReport === reader.onInput) delete record.onInputReport;
      return false;
    }
    return true;
  }

  // Stops the reader of `record` (if any) and waits for it to end, STOP_WAIT_MS at most; false
  // when it did not end in time.
  function stopReader(record) {
    var reader = record && record.reader;
    if (!reader) return true;
    reader.stopped = true;
    record.reader = null;
    if (record.onInputReport === reader.onInput) delete record.onInputReport;
    if (!reader.running || reader.done.pop(STOP_WAIT_MS) !== undefined) return true;
    error(driver.id, "Input report reader of '{0}' did not end within {1} ms", reader.node.nodeID, STOP_WAIT_MS);
    return false;
  }

  // ---- the driver -----------------------------------------------------------------------------

  var driver = {
    id: "ups_pdc",
    eventList: eventRows(),
    summaryObjectList: SUMMARY,
    adapterList: ADAPTERS,
    // The SHUT link checks its frames with an 8-bit sum (USB transfers carry a CRC): over SHUT,
    // a value that could launch a shutdown on mains is stored once two consecutive reads agree
    // (NodeManager, invariant 8).
    confirmList: NodeManager.confirmList(function (node) {
      return !!(node.data && node.data.device && node.data.device.mode == "SHUT");
    }),
    // How long a write waits for a running exchange with the device (ms).
    writeWaitMs: WRITE_WAIT_MS,
    // The reader of Input reports (immediate notification), for tests and benchmarks.
    startReader: startReader,
    stopReader: stopReader,
    taskList: [
      {actionName: "getProductInfo", delay: 1000, interval: 10000},
      {actionName: "getSummary", delay: 2000, interval: 6000},
      {actionName: "getObjectList", delay: 3000, polling: 1},
      {actionName: "restartOutlets", delay: 10000, polling: 1}
    ],

    // The frame's checker; the outlets that stayed off are switched on again once, after the
    // first data of a start.
    checker: function (task) {
      var allowed = Driver.checker(task), data = task.args[0].data || {};
      if (task.actionName == "restartOutlets") return allowed && data.firstRun === true;
      return allowed;
    },

    init: function (node) {
      Driver.init(node, driver, {data: {comLostTimeOut: 60, nbResetUSB: 3, firstRun: true}, tags: "DEV,UPS,SDN"});
    },

    getProductInfo: function (node) {
      var previous = node.data.device, record = null;
      node.data.device = undefined;
      var caps = setCapabilities(node);
      return Driver.session(node, {action: "getProductInfo", flag: "BASE", failure: "Cannot retrieve product info: {0}",
                                   after: function (ok) {
                                     if (!ok && record && record.mode == "HID_USB") driver.resetCommunication(node);
                                     if (ok) startReader(node, record);
                                     NodeManager.setManagedState(node);
                                   }}, function () {
        record = findRecord(node);
        if (previous && previous !== record) stopReader(previous);
        // Discovery looks for a missing device on a task of its own (invariant 5); this session
        // reports nothing until that scan has ended, so that a scan that finds the device is
        // followed by the session that takes it, not by a failure report that resets the node.
        if (!record && askForScan(node)) return Driver.WAITING;
        delete node.data.rescan;
        if (!record) return false;
        node.data.unknownCapacity = {};
        node.data.device = record;
        NodeManager.set(node, "System.Mode", record.mode);
        node.data.nbResetUSB = 3;
        NodeManager.set(node, "System.CommunicationDescription", record.mode == "SHUT" ? "RS-232 device" : "USB device");
        return Driver.exchange(record, EXCHANGE_WAIT_MS, function () {
          return readProduct(node, record.hidLayer, caps);
        }, false);
      });
    },

    getSummary: function (node) {
      var got = 0;
      return session(node, "getSummary", "DATA", function (layer) {
        var errors = 0;
        for (var i = 0; i < SUMMARY.length; i++) {
          var path = SUMMARY[i];
          if (!layer.objectList.hasOwnProperty(path)) continue;
          var v = null;
          try {
            v = layer.get(path);
          } catch (e) {
            node.data.lastError = {error: describeError(e), action: "getSummary"};
            v = null;
          }
          if (usable(v)) {
            store(node, layer, path, v, true);
            errors = 0;
            got++;
            continue;
          }
          errors++;
          error(driver.id, "Get Summary error #{0} with '{1}'", errors, path);
          if (errors >= SUMMARY_MAX_ERRORS) {
            error(driver.id, "Get Summary: Too much errors");
            return false;
          }
        }
        return true;
      }, function (ok) {
        NodeManager.set(node, "System.Contact", Config.text("sysInfo.contact", ""));
        NodeManager.set(node, "System.Location", Config.text("sysInfo.location", ""));
        ok = ok && got > 0;
        // A reader that ended (its device failed for a while) starts again once the device answers.
        if (ok) startReader(node, node.data.device, true);
        return ok;
      });
    },

    getObjectList: function (node) {
      return session(node, "getObjectList", null, function (layer) {
        layer.getAll();
        for (var path in layer.objectList) {
          var o = layer.objectList[path], v = o.value ? o.value[0] : null;
          if (usable(v)) store(node, layer, path, v, true);
          else error(driver.id, "getObjectList: value not defined for {0}", path);
        }
        return true;
      });
    },

    restartOutlets: function (node) {
      if (!node.data.firstRun || !node.state.dataValid) return false;
      node.data.firstRun = false;
      for (var n = 2; n <= 3; n++) {
        var o = OUT + n + "].";
        if (status(node, o + "PresentStatus.SwitchOnOff") !== 0) continue;
        var timer = status(node, o + "StartupTimer");
        if (timer !== null) write(node, o + "DelayBeforeStartup", timer);
      }
      return true;
    },

    // config: {shutdownDuration: seconds, loadSegment: 1 (whole UPS), 2 or 3}. True when every
    // write was accepted.
    shutoff: function (node, config) {
      var layer = node.data && node.data.device && node.data.device.hidLayer;
      if (!layer) {
        failure("Unable to shutoff UPS, node.data.device.hidLayer isn't defined");
        return false;
      }
      var d = Math.max(0, Math.floor(Number(config.shutdownDuration) || 0)), s = Number(config.loadSegment) || 1;
      if (s == 1) {
        if (status(node, PS + "DelayBeforeReboot") !== null) return write(node, PS + "DelayBeforeReboot", d);
        if (status(node, OUT + "2].DelayBeforeReboot") !== null && status(node, OUT + "3].DelayBeforeReboot") !== null)
          return write(node, OUT + "2].DelayBeforeReboot", d) && write(node, OUT + "3].DelayBeforeReboot", d);
        return write(node, PS + "DelayBeforeShutdown", d) && write(node, PS + "DelayBeforeStartup", d + 10);
      }
      var o = OUT + s + "].", restartDelay = status(node, o + "StartupTimer");
      var ok = status(node, o + "DelayBeforeReboot") !== null ? write(node, o + "DelayBeforeReboot", d)
                                                             : write(node, o + "DelayBeforeShutdown", d);
      if (!ok) return false;
      var taskID = "RESTART_OUTLET_#" + s;
      if (node.taskList) node.taskList.removeTask(taskID);
      NodeManager.addNodeTask({node: node, taskID: taskID, name: taskID, delay: (d + 10) * 1000, interval: RESTART_CHECK_MS,
                               actionName: "restartOutlet", args: {segment: s, restartDelay: restartDelay, taskID: taskID}});
      return true;
    },

    // The restart check of a switched-off load segment: once the data are valid, no whole-UPS
    // shutdown runs, mains is present and the segment's countdown has ended (-1: the layer reads
    // "no countdown" as exactly -1 whatever the field's scale), switch it on after its startup
    // timer, at once when it has none.
    restartOutlet: function (node, args) {
      var o = OUT + args.segment + "].", whole = status(node, PS + "DelayBeforeShutdown");
      // A UPS without a whole-output delay has no whole-UPS shutdown running.
      if (!node.state.dataValid || (whole !== null && whole != -1) ||
          status(node, PS + "PresentStatus.ACPresent") != 1 || status(node, o + "DelayBeforeShutdown") != -1) return false;
      if (!write(node, o + "DelayBeforeStartup", usable(args.restartDelay) ? args.restartDelay : 0)) return false;
      if (node.taskList) node.taskList.removeTask(args.taskID);
      return true;
    },

    setObject: function (node, object, value) {
      return write(node, object, value);
    },

    // Discovery found the node's device on a record the node does not use (the device came back
    // under a new address after an unplug or a reset of the bus, or was found again after a
    // communication reset): unless the node still works with its record, it leaves that record
    // and identifies the device again at once, instead of at its next product information task.
    deviceFound: function (node, record) {
      if (!node.data || !node.state || !record || node.data.device === record) return false;
      var old = node.data.device;
      if (old && old.connected && !old.missing && node.state.reset !== true) return false;
      stopReader(old);
      if (old && old.hidLayer) Driver.exchange(old, WRITE_WAIT_MS, function () { old.hidLayer.close(); });
      node.data.device = undefined;
      node.state.reset = true;
      return driver.getProductInfo(node);
    },

    resetCommunication: function (node) {
      var record = node.data && node.data.device;
      stopReader(record);
      if (record && record.hidLayer) Driver.exchange(record, WRITE_WAIT_MS, function () { record.hidLayer.close(); });
      var usbMode = record ? record.mode == "HID_USB" : true;
      var link = NodeManager[usbMode ? "usbLink" : "serialLink"], list = link && link.deviceList;
      if (list) for (var k in list) if (list[k] && list[k].id == node.nodeID) delete list[k];
      if (node.data) node.data.device = undefined;
    },

    close: function (node) {
      var record = node.data && node.data.device;
      stopReader(record);
      if (record && record.hidLayer) Driver.exchange(record, WRITE_WAIT_MS, function () { record.hidLayer.close(); });
    }
  };
  return driver;
})();
