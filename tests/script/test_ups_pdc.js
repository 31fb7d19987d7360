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

function outletNode(reportHex) {
  var fake = new HidFake({descriptor: hidBytes(OUTLET), strings: {3: "Q2"}, reports: {6: hidBytes(reportHex)}});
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
  NM.set(node, "UPS.OutletSystem.Outlet[2].StartupTimer", rec.hidLayer.get("UPS.OutletSystem.Outlet[2].StartupTimer"));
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

test("a missing record asks discovery; a reset closes the layer and drops the record", function () {
  withSeams(function () {
    var u = setup(), asked = [];
    global.ScanManager = {scanSerial: function (req) { asked.push(req.mode); }};
    try {
      assertTrue(DRV.getProductInfo(u.node));
      DRV.resetCommunication(u.node);
      assertEqual([u.record.connected, Object.keys(NM.usbLink.deviceList), u.node.data.device], [false, [], undefined]);
      u.node.state.reset = true;
      assertFalse(DRV.getProductInfo(u.node));
      assertEqual(asked, ["USB", "SERIAL"]);
      NM.usbLink.deviceList.back = u.record;
      assertTrue(DRV.getProductInfo(u.node), "found again, opened again");
      assertTrue(u.record.connected);
      DRV.close(u.node);
      assertFalse(u.record.connected);
    } finally {
      delete global.ScanManager;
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
