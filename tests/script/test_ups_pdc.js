// test_ups_pdc.js: the HID UPS driver (scripts/drivers/ups_pdc.js) with the real node manager,
// over the script USB replayer playing the static model tests/fixtures/hid/small_ups.model:
// product information from the device's strings, the summary and the whole object list,
// shut-off written first and stored as read back, a refused write, a write while another
// exchange holds the device, the delay-pair adapters and the outlet event levels; and over the
// fake connection of tests/script/lib/hid_fake.js a device that ignores a countdown, shut-off of
// a load segment with its restart check, and the restart of outlets that stayed off.
include("tests/script/lib/nodes.js");
include("tests/script/lib/usb_replay.js");
include("scripts/libs/core/usb.js");
include("scripts/libs/hid_layer.js");
include("scripts/drivers/ups_pdc.js");
include("scripts/managers/scan_manager.js");  // ScanManager.scanForNode, its scanSerial replaced
include("tests/script/lib/hid_fake.js");

var DRV = NM.driverList.ups_pdc, PS = "UPS.PowerSummary.";

function quiet(layer) {
  layer.pause = function () {};
  return layer;
}

// A node of the driver with its USB record on the small UPS model: {node, record}.
function setup() {
  freshDB("pdc");
  resetNodeManager();
  UsbReplay.load(envp.RK2_SOURCE_DIR + "/tests/fixtures/hid/small_ups.model");
  NM.usbLink = {deviceList: {}};
  NM.serialLink = {deviceList: {}};
  var usb = new USB(), d = usb.enumerate()[0];
  var rec = {dirName: d.dirName, fileName: d.fileName, idVendor: d.idVendor, idProduct: d.idProduct, mode: "HID_USB",
             connection: usb};
  quiet(new HIDLayer(rec));
  assertTrue(rec.hidLayer.open(), "discovery opened the device");
  NM.usbLink.deviceList[rec.dirName + "/" + rec.fileName] = rec;
  var node = NM.createNode(rec.id, "ups_pdc");
  DRV.init(node);
  return {node: node, record: rec};
}

function withLog(fn) {
  var entries = [];
  log.setSink(function (date, module, level, event) { entries.push([module, level, event.log, event.msg]); });
  try {
    return fn(entries);
  } finally {
    log.setSink(null);
  }
}

test("product information, summary and object list of a small UPS over USB", function () {
  withSeams(function () {
    var u = setup(), s = u.node.status;
    assertTrue(DRV.getProductInfo(u.node));
    assertEqual([s["System.Mode"], s["System.CommunicationDescription"], s["System.Description"], s["System.Name"],
                 s["System.iManufacturer"], s["System.Switchable"]],
                ["HID_USB", "USB device", "Ellipse ECO", "Ellipse ECO", "EATON", 1]);
    assertEqual(u.node.state.reset, false, "the BASE report ended the reset state");
    var caps = u.node.data.shutdownCapabilities;
    assertEqual([caps.shutoffAllowed, caps.loadSegmentList, caps.loadSegmentEditable, caps.upsConfigAllowed],
                [true, [1], true, true]);
    assertTrue(DRV.getSummary(u.node));
    assertEqual([s[PS + "PresentStatus.ACPresent"], s[PS + "PresentStatus.Charging"], s[PS + "PresentStatus.Good"],
                 s["System.PercentLoad"], s[PS + "PercentLoad"], s[PS + "RemainingCapacity"], s[PS + "RunTimeToEmpty"],
                 s[PS + "DelayBeforeShutdown"]], [1, 1, 1, 35, undefined, 100, 1800, -1]);
    assertTrue(u.node.state.dataValid, "the DATA report made the data valid");
    assertTrue(DRV.getObjectList(u.node));
    assertEqual([s["UPS.Input.Voltage"], s["UPS.Input.Frequency"], s["UPS.Battery.Voltage"], s[PS + "AudibleAlarmControl"],
                 s[PS + "iProduct"], s["System.SerialNumber"]], [232, 50.02, 13.65, 2, "Ellipse ECO", "G355E01017"]);
  });
});

test("shut-off writes first and stores what the device read back; a refused write stores nothing", function () {
  withSeams(function () {
    withLog(function (entries) {
      var u = setup(), s = u.node.status;
      assertTrue(DRV.getProductInfo(u.node));
      assertTrue(DRV.getSummary(u.node));
      assertTrue(DRV.shutoff(u.node, {shutdownDuration: 120, loadSegment: 1}));
      assertEqual([s[PS + "DelayBeforeShutdown"], s[PS + "DelayBeforeStartup"]], [120, 130]);
      assertEqual(entries, []);
      assertFalse(DRV.setObject(u.node, PS + "AudibleAlarmControl", 3), "the device stalls the write");
      assertEqual(s[PS + "AudibleAlarmControl"], undefined, "nothing stored");
      assertEqual(entries.length, 1);
      assertEqual(entries[0].slice(0, 3), ["ups_pdc/shutoff", 2, "/Log/Shutoff/Failure"]);
      assertTrue(entries[0][3].indexOf(PS + "AudibleAlarmControl") >= 0, entries[0][3]);
    });
  });
});

test("a write waits for a running exchange a bounded time, then fails", function () {
  withSeams(function () {
    withLog(function (entries) {
      var u = setup(), saved = DRV.writeWaitMs;
      assertTrue(DRV.getProductInfo(u.node));
      DRV.writeWaitMs = 50;
      try {
        assertTrue(u.record.exchangeMutex.lock(), "a session holds the device");
        assertFalse(DRV.shutoff(u.node, {shutdownDuration: 60, loadSegment: 1}));
        u.record.exchangeMutex.unlock();
      } finally {
        DRV.writeWaitMs = saved;
      }
      assertEqual(u.node.status[PS + "DelayBeforeShutdown"], undefined);
      assertEqual(entries.map(function (e) { return e[3]; }),
                  ["Unable to write " + PS + "DelayBeforeShutdown: the device is busy with another exchange"]);
      assertFalse(DRV.shutoff({data: {}}, {shutdownDuration: 60, loadSegment: 1}));
      assertEqual(entries[1][3], "Unable to shutoff UPS, node.data.device.hidLayer isn't defined");
    });
  });
});

test("a countdown the device does not start is a failure", function () {
  withSeams(function () {
    withLog(function (entries) {
      var desc = "05 84 09 04 a1 01 09 24 a1 00 85 05 15 ff 26 ff 7f 75 10 95 02 09 57 09 56 b1 82 c0 c0";
      var fake = new HidFake({descriptor: hidBytes(desc), strings: {3: "Q1"}, reports: {5: hidBytes("05 ff ff ff ff")},
                              readOnly: true});
      freshDB("pdc");
      resetNodeManager();
      var rec = fake.record({});
      quiet(new HIDLayer(rec));
      rec.hidLayer.open();
      NM.usbLink = {deviceList: {one: rec}};
      var node = NM.createNode("Q1", "ups_pdc");
      DRV.init(node);
      node.data.device = rec;
      assertFalse(DRV.shutoff(node, {shutdownDuration: 30, loadSegment: 1}));
      assertEqual(fake.writes.length, 1, "written once, read back idle");
      assertEqual(node.status[PS + "DelayBeforeShutdown"], undefined);
      assertEqual(entries[0][3], "Unable to write " + PS + "DelayBeforeShutdown = 30: the device did not accept it");
    });
  });
});

test("delay pairs and outlet levels", function () {
  withSeams(function () {
    var u = setup(), n = u.node, s = n.status;
    NM.set(n, PS + "DelayBeforeShutdown", 30);
    NM.set(n, PS + "DelayBeforeReboot", 45);
    assertEqual(s[PS + "DelayBeforeReboot"], 30, "the reboot countdown shows the shutdown that ends first");
    NM.set(n, "UPS.OutletSystem.Outlet[2].FlowID", 1);
    NM.set(n, "UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff", 0);
    NM.set(n, "UPS.OutletSystem.Outlet[3].PresentStatus.SwitchOnOff", 0);
    var rows = DRV.eventList.filter(function (r) { return /Outlet\[[23]\]\.PresentStatus\.SwitchOnOff/.test(r.obj); });
    assertEqual(rows.map(function (r) { return r.level.call(n, n); }), [1, 3]);
    NM.set(n, "UPS.PowerSummary.PresentStatus.CommunicationLost", 1);
    assertEqual([n.state.comLostRemote, s["UPS.PowerSummary.PresentStatus.CommunicationLost"]], [true, undefined]);
  });
});

// A UPS with load segment 2 (Outlet[2]: shutdown and startup delays, startup timer) on the fake
// connection, its node on the test clock.
var OUTLET = "05 84 09 04 a1 01 09 18 a1 00 09 20 a1 82 85 06 15 ff 26 ff 7f 75 10 95 02 09 57 09 56 b1 82 " +
    "06 ff ff 09 5e 95 01 b1 82 c0 c0 c0";

function outletNode(reportHex, descriptor) {
  var fake = new HidFake({descriptor: hidBytes(descriptor || OUTLET), strings: {3: "Q2"}, reports: {6: hidBytes(reportHex)}});
  freshDB("pdc");
  resetNodeManager();
  var rec = fake.record({});
  quiet(new HIDLayer(rec));
  rec.hidLayer.open();
  var node = NM.createNode("Q2", "ups_pdc");
  DRV.init(node);
  node.data.device = rec;
  rec.hidLayer.startSession();
  rec.hidLayer.getAll();
  var timer = rec.hidLayer.get("UPS.OutletSystem.Outlet[2].StartupTimer");
  if (timer !== null) NM.set(node, "UPS.OutletSystem.Outlet[2].StartupTimer", timer);
  return {node: node, fake: fake, record: rec};
}

function restartTask(node) {
  return node.taskList.taskList.filter(function (t) { return t.taskID == "RESTART_OUTLET_#2" && !t.removed; })[0];
}

test("shut-off of load segment 2 schedules the restart check, which waits for mains and the countdown's end", function () {
  withSeams(function () {
    withTestClock(function () {
      var u = outletNode("06 ff ff ff ff 0a 00"), n = u.node, O2 = "UPS.OutletSystem.Outlet[2].";
      assertTrue(DRV.shutoff(n, {shutdownDuration: 120, loadSegment: 2}));
      assertEqual(n.status[O2 + "DelayBeforeShutdown"], 120);
      assertEqual(hidHex(u.fake.writes[0].bytes), "067800ffff0a00", "the whole report, the other fields kept");
      var task = restartTask(n);
      assertEqual([task.date - Clock.now(), task.interval, task.args[1].restartDelay], [130000, 5000, 10]);
      var cases = [
        // [state: dataValid, whole-UPS DelayBeforeShutdown, ACPresent, outlet DelayBeforeShutdown; writes after]
        [[true, -1, 0, -1], 1],      // mains still absent
        [[true, -1, 1, 25], 1],      // the outlet's countdown still runs
        [[true, 40, 1, -1], 1],      // a whole-UPS shutdown runs
        [[false, -1, 1, -1], 1],     // data not valid
        [[true, -1, 1, -1], 2]       // now: DelayBeforeStartup = the startup timer
      ];
      for (var i = 0; i < cases.length; i++) {
        var c = cases[i][0];
        n.state.dataValid = c[0];
        NM.set(n, PS + "DelayBeforeShutdown", c[1]);
        NM.set(n, PS + "PresentStatus.ACPresent", c[2]);
        n.status[O2 + "DelayBeforeShutdown"] = c[3];
        DRV.restartOutlet(n, task.args[1]);
        assertEqual(u.fake.writes.length, cases[i][1], "case " + i);
      }
      assertEqual(hidHex(u.fake.writes[1].bytes), "0678000a000a00");
      assertEqual([n.status[O2 + "DelayBeforeStartup"], restartTask(n)], [10, undefined], "stored, and the check removed");
    });
  });
});

// Outlet[2] delays in whole minutes (Physical Minimum -60) or in tens of seconds (unit exponent
// +1), with the vendor startup timer in seconds; and in seconds without a startup timer.
var OUTLET_MINUTES = "05 84 09 04 a1 01 09 18 a1 00 09 20 a1 82 85 06 15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10 " +
    "75 10 95 02 09 57 09 56 b1 82 35 00 45 00 06 ff ff 09 5e 95 01 b1 82 c0 c0 c0";
var OUTLET_TENS = "05 84 09 04 a1 01 09 18 a1 00 09 20 a1 82 85 06 15 ff 26 ff 7f 66 01 10 55 01 " +
    "75 10 95 02 09 57 09 56 b1 82 55 00 06 ff ff 09 5e 95 01 b1 82 c0 c0 c0";
var OUTLET_NO_TIMER = "05 84 09 04 a1 01 09 18 a1 00 09 20 a1 82 85 06 15 ff 26 ff 7f 75 10 95 02 09 57 09 56 b1 82 c0 c0 c0";

test("a segment switched off is switched on again once its countdown reads none, whatever the delays' scale", function () {
  var rows = [
    // [descriptor, report 6 while idle, shut-off written, restart written]
    [OUTLET_MINUTES, "06 ff ff ff ff 0a 00", "060200ffff0a00", "06ffff01000a00"],   // 120 s: 2 min; 10 s: 1 min
    [OUTLET_TENS, "06 ff ff ff ff 0a 00", "060c00ffff0a00", "06ffff01000a00"],
    [OUTLET_NO_TIMER, "06 ff ff ff ff", "067800ffff", "06ffff0000"],                 // no startup timer: at once
    // A UPS whose whole output has no delay of its own: no whole-UPS shutdown can be running.
    [OUTLET_NO_TIMER, "06 ff ff ff ff", "067800ffff", "06ffff0000", "no whole-UPS delay"]
  ];
  withSeams(function () {
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i], u = outletNode(r[1], r[0]), n = u.node, O2 = "UPS.OutletSystem.Outlet[2].";
      n.state.dataValid = true;
      if (!r[4]) NM.set(n, PS + "DelayBeforeShutdown", -1);
      NM.set(n, PS + "PresentStatus.ACPresent", 1);
      assertTrue(DRV.shutoff(n, {shutdownDuration: 120, loadSegment: 2}), "row " + i);
      assertEqual([hidHex(u.fake.writes[0].bytes), n.status[O2 + "DelayBeforeShutdown"]], [r[2], 120], "row " + i);
      var task = restartTask(n);
      DRV.restartOutlet(n, task.args[1]);
      assertEqual(u.fake.writes.length, 1, "row " + i + ": the countdown still runs");
      u.fake.model.reports[6] = hidBytes(r[1]);   // the segment is off: no countdown
      assertTrue(DRV.getSummary(n), "row " + i);
      assertEqual(n.status[O2 + "DelayBeforeShutdown"], -1, "row " + i + ": none, exactly -1");
      DRV.restartOutlet(n, task.args[1]);
      assertEqual(u.fake.writes.length, 2, "row " + i + ": switched on");
      assertEqual([hidHex(u.fake.writes[1].bytes), restartTask(n)], [r[3], undefined], "row " + i);
    }
  });
});

test("restartOutlets switches on, once, the segments that stayed off", function () {
  withSeams(function () {
    var u = outletNode("06 ff ff ff ff 0a 00"), n = u.node;
    NM.set(n, "UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff", 0);
    assertFalse(DRV.restartOutlets(n), "data not valid yet");
    n.state.dataValid = true;
    assertTrue(DRV.restartOutlets(n));
    assertEqual([u.fake.writes.length, n.status["UPS.OutletSystem.Outlet[2].DelayBeforeStartup"], n.data.firstRun], [1, 10, false]);
    assertFalse(DRV.restartOutlets(n), "only once");
  });
});

test("a summary whose first three objects give no value stops and reports failure", function () {
  withSeams(function () {
    var fake = new HidFake({descriptor: hidFixture("small_ups"), strings: {2: "Ellipse", 3: "S3"},
                            reports: {1: hidBytes("01 02 03 00"), 3: hidBytes("03 64 08 07")}});
    freshDB("pdc");
    resetNodeManager();
    var rec = fake.record({});
    quiet(new HIDLayer(rec));
    rec.hidLayer.open();
    NM.usbLink = {deviceList: {one: rec}};
    var node = NM.createNode("S3", "ups_pdc");
    DRV.init(node);
    assertTrue(DRV.getProductInfo(node));
    var lines = capturedErrors(function () { assertFalse(DRV.getSummary(node)); });
    assertEqual(lines.filter(function (l) { return l.indexOf("ups_pdc:") === 0; }),
                ["ups_pdc: Get Summary error #1 with 'UPS.PowerSummary.PresentStatus.ACPresent'",
                 "ups_pdc: Get Summary error #2 with 'UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit'",
                 "ups_pdc: Get Summary error #3 with 'UPS.PowerSummary.PresentStatus.Charging'",
                 "ups_pdc: Get Summary: Too much errors"]);
    assertEqual(node.status[PS + "RemainingCapacity"], undefined, "the pass ended there");
    assertTrue(node.state.dataValid !== true);
  });
});

function scanTasks(node) {
  return NM.taskList.taskList.filter(function (t) { return t.name == "Scan for '" + node.nodeID + "'" && !t.removed; });
}

test("a missing record asks discovery for a scan on a task of its own; a reset closes the layer and drops the record", function () {
  withSeams(function () {
    var u = setup(), asked = [], back = null;
    var savedScan = ScanManager.scanSerial;
    ScanManager.scanSerial = function (req) {
      asked.push(req.mode);
      if (back && req.mode == back) NM[back == "USB" ? "usbLink" : "serialLink"].deviceList.back = u.record;
    };
    var reports = [], check = NM.checkCommunicationState;
    try {
      assertTrue(DRV.getProductInfo(u.node));
      DRV.resetCommunication(u.node);
      assertEqual([u.record.connected, Object.keys(NM.usbLink.deviceList), u.node.data.device], [false, [], undefined]);
      u.node.state.reset = true;
      NM.checkCommunicationState = function (n, flag, ok) { reports.push([flag, ok]); };
      assertFalse(DRV.getProductInfo(u.node));
      assertEqual(asked, [], "the session does not scan itself");
      var scans = scanTasks(u.node);
      assertEqual(scans.length, 1, "it asks the node manager for one scan task");
      assertFalse(DRV.getProductInfo(u.node));
      assertEqual([scanTasks(u.node).length, reports], [1, []], "no second scan, no report while one is asked for");
      scans[0].action();
      assertEqual(asked, ["USB", "SERIAL"], "nothing found on USB: the serial ports too");
      // The scan found nothing: the next session reports the failure, the one after asks again.
      assertFalse(DRV.getProductInfo(u.node));
      assertEqual(reports, [["BASE", false]]);
      var rows = [
        // [where the scan finds the device, passes it runs]
        ["USB", ["USB"]],            // found on USB: no serial pass
        ["SERIAL", ["USB", "SERIAL"]]
      ];
      for (var i = 0; i < rows.length; i++) {
        DRV.resetCommunication(u.node);
        delete NM.serialLink.deviceList.back;
        u.node.state.reset = true;
        delete u.node.data.rescan;
        assertFalse(DRV.getProductInfo(u.node), "row " + i);
        asked = [];
        back = rows[i][0];
        scanTasks(u.node)[0].action();
        assertEqual(asked, rows[i][1], "row " + i);
        reports = [];
        assertTrue(DRV.getProductInfo(u.node), "row " + i + ": the next session takes the device the scan found");
        assertEqual([u.node.data.device, u.record.connected, u.node.data.rescan, reports],
                    [u.record, true, undefined, [["BASE", true]]], "row " + i);
      }
      DRV.close(u.node);
      assertFalse(u.record.connected);
    } finally {
      NM.checkCommunicationState = check;
      ScanManager.scanSerial = savedScan;
    }
  });
});

test("the scan asked for runs on a task of its own: the node's lock and sessions stay free meanwhile", function () {
  withSeams(function () {
    var u = setup(), started = new Queue(4), release = new Queue(4), asked = [];
    var savedScan = ScanManager.scanSerial;
    ScanManager.scanSerial = function (req) {
      asked.push(req.mode);
      started.push(req.mode, 0);
      release.pop(10000);  // probing every port: many seconds
      if (req.mode == "SERIAL") NM.serialLink.deviceList.back = u.record;
    };
    try {
      assertTrue(DRV.getProductInfo(u.node));
      DRV.resetCommunication(u.node);
      u.node.state.reset = true;
      assertTrue(u.node.lock.lock(0));
      var t0 = Date.now();
      try {
        assertFalse(DRV.getProductInfo(u.node), "the session ends");  // as its task: under the node lock
      } finally {
        u.node.lock.unlock();
      }
      assertTrue(Date.now() - t0 < 1000, "at once, without probing");
      NM.taskList.runTaskList(Clock.now());  // the scan task goes to a pool thread
      assertEqual(started.pop(5000), "USB", "the scan is running");
      t0 = Date.now();
      assertTrue(u.node.lock.lock(1000), "the node's lock is free during the scan");
      try {
        assertFalse(DRV.getProductInfo(u.node), "another session of the node runs meanwhile");
      } finally {
        u.node.lock.unlock();
      }
      assertTrue(Date.now() - t0 < 1000, "without waiting for the scan");
      assertEqual(asked, ["USB"]);
      release.push(true, 0);
      assertEqual(started.pop(5000), "SERIAL");
      release.push(true, 0);
      var deadline = Date.now() + 5000;
      while (u.node.data.rescan && u.node.data.rescan.running && Date.now() < deadline) System.sleep(10);
      assertTrue(DRV.getProductInfo(u.node), "the next session takes the device the scan found");
      assertEqual(u.node.data.rescan, undefined);
    } finally {
      ScanManager.scanSerial = savedScan;
    }
  });
});

test("a descriptor without iProduct is identified by the device's USB product string", function () {
  withSeams(function () {
    var fake = new HidFake({descriptor: hidBytes(OUTLET), strings: {1: "ACME", 2: "Box UPS", 3: "Q4"},
                            reports: {6: hidBytes("06 ff ff ff ff 0a 00")}});
    freshDB("pdc");
    resetNodeManager();
    var rec = fake.record({});
    quiet(new HIDLayer(rec));
    rec.hidLayer.open();
    NM.usbLink = {deviceList: {one: rec}};
    var node = NM.createNode("Q4", "ups_pdc");
    DRV.init(node);
    assertTrue(DRV.getProductInfo(node));
    assertEqual([node.state.reset, node.status["System.Description"], node.status["System.iManufacturer"]],
                [false, "Box UPS", "ACME"]);
    fake.model.strings = {3: "Q4"};
    rec.product = undefined;
    node.state.reset = true;
    assertFalse(DRV.getProductInfo(node), "neither iProduct nor a product string");
  });
});

// ---- capacities -----------------------------------------------------------------------------

function hex16(v) {
  return hidHex(String.fromCharCode(v & 0xFF, (v >> 8) & 0xFF));
}

// A UPS whose PowerSummary gives CapacityMode (report 2, absent when undefined), FullChargeCapacity
// (report 2, absent when undefined), RemainingCapacity (report 3, also an Input report) and the
// two capacity limits (report 4), 16-bit capacities: {node, fake, record}.
function capacityNode(mode, full, remaining, limit, warning, mode2) {
  var d = "05 84 09 04 a1 01 09 24 a1 00 85 01 15 00 26 ff 00 75 08 95 01 09 fe b1 03 05 85 85 02 ", r2 = "02";
  if (mode !== undefined) {
    d += "09 2c b1 03 ";
    r2 += " " + hidHex(String.fromCharCode(mode));
  }
  d += "75 10 27 ff ff 00 00 ";
  if (full !== undefined) {
    d += "09 67 b1 03 ";
    r2 += " " + hex16(full);
  }
  d += "85 03 09 66 b1 82 09 66 81 02 85 04 09 29 09 8c 95 02 b1 82 c0 c0";
  var fake = new HidFake({descriptor: hidBytes(d), strings: {2: "Cap UPS", 3: "C1"},
                          reports: {1: hidBytes("01 02"), 2: hidBytes(r2), 3: hidBytes("03 " + hex16(remaining)),
                                    4: hidBytes("04 " + hex16(limit) + " " + hex16(warning))}});
  freshDB("pdc");
  resetNodeManager();
  var rec = fake.record({mode: mode2 || "HID_USB"});
  quiet(new HIDLayer(rec));
  rec.hidLayer.open();
  NM.usbLink = {deviceList: {one: rec}};
  NM.serialLink = {deviceList: {}};
  var node = NM.createNode("C1", "ups_pdc");
  DRV.init(node);
  assertTrue(DRV.getProductInfo(node));
  return {node: node, fake: fake, record: rec};
}

var CAPACITY_CASES = [
  // [CapacityMode, FullChargeCapacity, RemainingCapacity, RemainingCapacityLimit, WarningCapacityLimit,
  //  stored: [RemainingCapacity, System.RemainingCapacityLimit, WarningCapacityLimit]]
  [0, 1000, 400, 200, 350, [40, 20, 35]],                              // mAh
  [1, 2500, 2000, 250, 500, [80, 10, 20]],                             // mWh
  [0, 1500, 1000, 300, 500, [67, 20, 33]],                             // whole percents
  [0, undefined, 400, 200, 350, [undefined, undefined, undefined]],    // no FullChargeCapacity
  [0, 0, 400, 200, 350, [undefined, undefined, undefined]],            // a full charge of nothing
  [3, 1000, 1, 0, 0, [undefined, undefined, undefined]],               // good or failed only
  [9, 1000, 400, 200, 350, [undefined, undefined, undefined]],         // no mode of the class
  [2, 1000, 40, 10, 30, [40, 10, 30]],                                 // percent: as it is
  [undefined, 1000, 40, 10, 30, [40, 10, 30]]                          // no CapacityMode: percent
];

test("capacities in mAh or mWh are stored in percent of the full charge; those that cannot be are not stored", function () {
  withSeams(function () {
    for (var i = 0; i < CAPACITY_CASES.length; i++) {
      var c = CAPACITY_CASES[i], u = capacityNode(c[0], c[1], c[2], c[3], c[4]), s = u.node.status;
      var lines = capturedErrors(function () {
        assertTrue(DRV.getSummary(u.node), "case " + i);
        assertEqual(s[PS + "RemainingCapacity"], c[5][0], "case " + i + ": the charge of the summary");
        assertTrue(DRV.getObjectList(u.node), "case " + i);
      });
      assertEqual([s[PS + "RemainingCapacity"], s["System.RemainingCapacityLimit"], s[PS + "WarningCapacityLimit"]], c[5],
                  "case " + i);
      assertEqual([s[PS + "CapacityMode"], s[PS + "FullChargeCapacity"]], [c[0], c[1]], "case " + i + ": as the device gives them");
      var unknown = lines.filter(function (l) { return l.indexOf("cannot be given in percent") >= 0; });
      assertEqual(unknown.length, c[5][0] === undefined ? 3 : 0, "case " + i + ", logged once each: " + Assert.show(lines));
    }
  });
});

test("a capacity limit is written in the device's unit and stored in percent; one without a known unit is refused", function () {
  withSeams(function () {
    withLog(function (entries) {
      var u = capacityNode(0, 1000, 400, 200, 350);
      assertTrue(DRV.setObject(u.node, PS + "RemainingCapacityLimit", 30));
      assertEqual([hidHex(u.fake.writes[0].bytes), u.node.status["System.RemainingCapacityLimit"]], ["042c015e01", 30]);
      var none = capacityNode(0, undefined, 400, 200, 350);
      assertFalse(DRV.setObject(none.node, PS + "RemainingCapacityLimit", 30));
      assertEqual([none.fake.writes.length, none.node.status["System.RemainingCapacityLimit"]], [0, undefined]);
      assertEqual(entries.map(function (e) { return e[3]; }),
                  ["Unable to write " + PS + "RemainingCapacityLimit: its capacity unit cannot be given in percent"]);
    });
  });
});

test("a capacity of an Input report is stored in percent too", function () {
  withSeams(function () {
    var u = capacityNode(0, 1000, 400, 200, 350, "SHUT");
    u.fake.listen = function () { System.sleep(20); return 0; };
    try {
      assertTrue(DRV.startReader(u.node, u.record));
      assertTrue(DRV.getSummary(u.node));
      u.record.onInputReport(hidBytes("03 2c 01"));
      assertEqual(u.node.status[PS + "RemainingCapacity"], 30);
    } finally {
      DRV.close(u.node);
    }
  });
});

// ---- load segments and pruned objects -------------------------------------------------------

// A UPS with outlets 2 and 3 described by `outlets` ({n: {sw, flow, eco, stall}}: the values of
// Outlet[n].PresentStatus.Switchable, FlowID and ECOControl, each absent when undefined; stall:
// the outlet's report is refused): its node after product information.
function outletsNode(outlets) {
  var d = "05 84 09 04 a1 01 09 24 a1 00 85 01 15 00 26 ff 00 75 08 95 01 09 fe b1 03 c0 09 18 a1 00 ";
  var reports = {1: hidBytes("01 02")};
  for (var n = 2; n <= 3; n++) {
    var o = outlets[n];
    if (!o) continue;
    var id = hidHex(String.fromCharCode(0x10 + n)), r = id;
    d += "09 20 a1 8" + n + " 85 " + id + " ";
    if (o.sw !== undefined) {
      d += "09 02 a1 02 09 6c b1 03 c0 ";
      r += " " + hidHex(String.fromCharCode(o.sw));
    }
    if (o.flow !== undefined) {
      d += "09 1f b1 03 ";
      r += " " + hidHex(String.fromCharCode(o.flow));
    }
    if (o.eco !== undefined) {
      d += "0b 85 00 ff ff b1 03 ";
      r += " " + hidHex(String.fromCharCode(o.eco));
    }
    d += "c0 ";
    if (!o.stall) reports[0x10 + n] = hidBytes(r);
  }
  var fake = new HidFake({descriptor: hidBytes(d + "c0 c0"), strings: {2: "Seg UPS", 3: "G1"}, reports: reports});
  freshDB("pdc");
  resetNodeManager();
  var rec = fake.record({});
  quiet(new HIDLayer(rec));
  rec.hidLayer.open();
  NM.usbLink = {deviceList: {one: rec}};
  NM.serialLink = {deviceList: {}};
  var node = NM.createNode("G1", "ups_pdc");
  DRV.init(node);
  capturedErrors(function () { assertTrue(DRV.getProductInfo(node)); });
  return node;
}

test("load segments: outlets 2 and 3 with a Switchable status, no energy-saving flow and no ECO control", function () {
  var rows = [
    // [outlets, loadSegmentList]
    [{}, [1]],
    [{2: {sw: 1}}, [1, 2]],
    [{2: {sw: 1, flow: 4, eco: 0}, 3: {sw: 1, flow: 4, eco: 0}}, [1, 2, 3]],
    [{3: {sw: 1, flow: 4}}, [1, 3]],
    [{2: {sw: 1, flow: 1}, 3: {sw: 1, flow: 4}}, [1, 3]],     // FlowID 1: an energy-saving outlet
    [{2: {sw: 1, flow: 3}}, [1]],                             // another flow than 4
    [{2: {sw: 1, eco: 1}, 3: {sw: 1, eco: 2}}, [1]],          // under ECO control
    [{2: {flow: 4, eco: 0}}, [1]],                            // no Switchable status
    [{2: {sw: 1, flow: 4, stall: true}}, [1]],                // Switchable without a value: its report refused
    [{2: {sw: 0}}, [1, 2]]                                    // a value, even 0, offers the outlet
  ];
  withSeams(function () {
    for (var i = 0; i < rows.length; i++)
      assertEqual(outletsNode(rows[i][0]).data.shutdownCapabilities.loadSegmentList, rows[i][1], "row " + i);
  });
});

test("objects under UPS.Phase[1] are dropped at product information and their reports never polled", function () {
  var desc = "05 84 09 04 a1 01 09 24 a1 00 85 01 15 00 26 ff 00 75 08 95 01 09 fe b1 03 c0 " +
      "06 ff ff 09 10 a1 81 85 20 0b 30 00 84 00 b1 82 85 21 09 e4 b1 82 85 22 09 e2 b1 82 c0 " +
      "09 10 a1 8a 85 23 0b 30 00 84 00 b1 82 c0 " +
      "05 84 09 16 a1 00 09 1a a1 81 06 ff ff 09 10 a1 81 85 30 0b 30 00 84 00 b1 82 c0 c0 c0 c0";
  var fake = new HidFake({descriptor: hidBytes(desc), strings: {2: "Phase UPS", 3: "P1"},
                          reports: {1: hidBytes("01 02"), 0x20: hidBytes("20 01"), 0x21: hidBytes("21 02"),
                                    0x22: hidBytes("22 03"), 0x23: hidBytes("23 e6"), 0x30: hidBytes("30 e7")}});
  var rows = [
    // [path, kept]
    ["UPS.Phase[1].Voltage", false], ["UPS.Phase[1].Register", false], ["UPS.Phase[1].Value", false],
    ["UPS.Phase[10].Voltage", true], ["UPS.PowerConverter.Input[1].Phase[1].Voltage", true], ["UPS.PowerSummary.iProduct", true]
  ];
  withSeams(function () {
    freshDB("pdc");
    resetNodeManager();
    var rec = fake.record({});
    quiet(new HIDLayer(rec));
    rec.hidLayer.open();
    NM.usbLink = {deviceList: {one: rec}};
    NM.serialLink = {deviceList: {}};
    var node = NM.createNode("P1", "ups_pdc");
    DRV.init(node);
    assertTrue(DRV.getProductInfo(node));
    var before = fake.requests.length;
    var lines = capturedErrors(function () { assertTrue(DRV.getObjectList(node)); });
    assertEqual(lines, [], "no report counted as failed");
    var read = fake.requests.slice(before).filter(function (r) { return r.requestType == 0xA1; })
        .map(function (r) { return r.value & 0xFF; });
    assertEqual(read, [0x23, 0x30], "only the reports of the objects kept");
    for (var i = 0; i < rows.length; i++) {
      assertEqual(rec.hidLayer.objectList.hasOwnProperty(rows[i][0]), rows[i][1], rows[i][0]);
      assertEqual(node.status[rows[i][0]] !== undefined, rows[i][1], rows[i][0] + " on the node");
    }
    assertEqual([node.status["UPS.Phase[10].Voltage"], node.status["UPS.PowerConverter.Input[1].Phase[1].Voltage"]], [230, 231]);
  });
});
