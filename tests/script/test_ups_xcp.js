// test_ups_xcp.js: the XCP UPS driver (scripts/drivers/ups_xcp.js) with the real node manager
// against a scripted UPS (tests/script/lib/xcp_ups.js): product information and the device
// record found by identifier, alarms and measures through the rule tables, single- and
// three-phase objects, the overload hysteresis, shut-off bytes and result codes, shut-off
// while another exchange holds the device, a missing record asking discovery for a scan, and
// the communication reset: an identified record is kept (closed, opened again by the next
// session, identification not read again, alarms polled while product information is
// pending); a record not identified, one that cannot be opened again or one that answers as
// another UPS is not used.
include("tests/script/lib/nodes.js");
include("scripts/libs/xcp_layer.js");
include("scripts/drivers/ups_xcp.js");
include("tests/script/lib/xcp_ups.js");
include("scripts/managers/scan_manager.js");  // ScanManager.scanForNode, its scanSerial replaced
XCP.pause = function () {};

var DRV = NM.driverList.ups_xcp, UT = {n: 0};

// A node of the driver with a device record on a scripted UPS: {node, record, model, transport}.
function setup(overrides) {
  freshDB("xcp");
  resetNodeManager();
  var id = "SIM" + (++UT.n), m = XcpUps.model(overrides || {});
  m.serial = id;
  var t = XcpUps.transport(m);
  var rec = {connection: t, connected: false, mode: "XCP_SERIAL", fileName: "/dev/ttyX" + UT.n};
  new XCP(rec);
  rec.id = id;
  NM.serialLink = {deviceList: {}};
  NM.serialLink.deviceList[rec.fileName] = rec;
  NM.usbLink = {deviceList: {}};
  var node = NM.createNode(id, "ups_xcp");
  DRV.init(node);
  return {node: node, record: rec, model: m, transport: t};
}

function poll(u) {
  assertTrue(DRV.getProductInfo(u.node), "product info");
  assertTrue(DRV.getAlarms(u.node), "alarms");
  assertTrue(DRV.getMeasures(u.node), "measures");
}

test("product information finds the record by identifier; alarms and measures fill the node", function () {
  withSeams(function () {
    var u = setup({});
    poll(u);
    var s = u.node.status;
    assertEqual(u.node.data.device, u.record);
    assertEqual(s["System.Mode"], "XCP_SERIAL");
    assertEqual(s["System.Switchable"], 1);
    assertEqual(u.node.state.reset, false, "the BASE report ended the reset state");
    assertEqual(u.node.state.managed, true, "a managed device");
    assertEqual(NM.getTags(u.node, "System.Tag", ["DEV", "UPS", "SDN", "MNG"]), ["DEV", "UPS", "SDN", "MNG"]);
    assertEqual(s["UPS.PowerSummary.PresentStatus.ACPresent"], 1);
    assertEqual(s["System.PercentLoad"], 33);
    assertEqual(s["UPS.PowerSummary.RemainingCapacity"], 100);
    assertEqual(s["UPS.PowerSummary.RunTimeToEmpty"], 1800);
    assertEqual(s["UPS.PowerConverter.Output.Voltage"], 230.25, "single phase: the output voltage");
    assertEqual(s["UPS.PowerConverter.Output.Phase[1].Voltage"], undefined, "no per-phase objects");
    assertEqual(s["System.ActivePower"], 450, "adapter");
    assertEqual(s["UPS.PowerConverter.Output.ActivePower"], undefined);
    assertEqual(u.node.data.shutdownCapabilities.shutoffAllowed, true);
    // Mains failure and back.
    u.model.topology = 0x10;
    u.model.alarms.AID_UTILITY_FAIL = true;
    u.model.alarms.AID_UPS_ON_BATTERY = true;
    assertTrue(DRV.getAlarms(u.node));
    assertEqual(s["UPS.PowerSummary.PresentStatus.ACPresent"], 0);
    assertEqual(s["System.PresentStatus.Discharging"], 1);
    u.model.topology = 0xD2;
    u.model.alarms.AID_UTILITY_FAIL = false;
    u.model.alarms.AID_UPS_ON_BATTERY = false;
    assertTrue(DRV.getAlarms(u.node));
    assertEqual(s["UPS.PowerSummary.PresentStatus.ACPresent"], 1);
  });
});

test("a three-phase UPS stores the per-phase objects and no single-phase ones", function () {
  withSeams(function () {
    var meters = {MID_PHASEA_OUTPUTVOLTS: [0x01, 230], MID_PHASEB_OUTPUTVOLTS: [0x01, 231], MID_PHASEC_OUTPUTVOLTS: [0x01, 229],
                  MID_PHASEA_LOADCURRENT: [0xF0, 10], MID_PHASEB_LOADCURRENT: [0xF0, 11], MID_PHASEC_LOADCURRENT: [0xF0, 12],
                  MID_PHASEA_INPUTVOLTS: [0x01, 230], MID_PHASEB_INPUTVOLTS: [0x01, 230], MID_PHASEC_INPUTVOLTS: [0x01, 230]};
    var u = setup({phases: 3, topologyCode: 0x004E, meters: meters, rating: 10});
    poll(u);
    var s = u.node.status;
    assertEqual(s["UPS.PowerConverter.Output.Phase[2].Voltage"], 231);
    assertEqual(s["UPS.PowerConverter.Output.Phase[3].Current"], 12);
    assertEqual(s["UPS.PowerConverter.Output.Phase[1].ApparentPower"], 2300);
    assertEqual(s["UPS.PowerConverter.Input[1].Phase[2].Voltage"], 230);
    assertEqual(s["UPS.PowerConverter.Output.Voltage"], undefined);
    assertEqual(s["UPS.PowerConverter.Input[1].Voltage"], undefined);
  });
});

test("overload flag: 81 sets it over 80, 78 keeps it, 76 clears it", function () {
  withSeams(function () {
    var u = setup({});
    poll(u);
    NM.set(u.node, "System.Overload[1].Threshold", 80);
    var cases = [[81, 1], [78, 1], [76, 0], [79, 0], [81, 1]];
    for (var i = 0; i < cases.length; i++) {
      u.model.meters.MID_PHASEA_PERCENTLOAD = [0xF0, cases[i][0]];
      assertTrue(DRV.getMeasures(u.node));
      assertEqual(u.node.status["System.Overload[1].PresentStatus.OverThreshold"], cases[i][1], "load " + cases[i][0]);
    }
  });
});

test("a UPS that lost its internal communication sets state.comLostRemote and stores nothing", function () {
  withSeams(function () {
    var alarms = {AID_INTERNAL_COMM_FAILURE: false, AID_UTILITY_FAIL: false, AID_UPS_ON_BATTERY: false};
    var u = setup({alarms: alarms});
    poll(u);
    // [alarm active, state.comLostRemote]
    var cases = [[true, true], [false, false], [true, true], [true, true], [false, false]];
    for (var i = 0; i < cases.length; i++) {
      u.model.alarms.AID_INTERNAL_COMM_FAILURE = cases[i][0];
      assertTrue(DRV.getAlarms(u.node));
      assertEqual(u.node.state.comLostRemote, cases[i][1], "case " + i);
      assertEqual(u.node.status["UPS.PowerSummary.PresentStatus.CommunicationLost"], undefined, "not stored, case " + i);
    }
    assertEqual(u.node.status["System.CommunicationLost"], 0, "not the agent's own communication state");
  });
});

test("measures: Kelvin from the integer part, runtime held at 60 while a segment shuts down, unknown values", function () {
  withSeams(function () {
    var u = setup({});
    poll(u);
    var RT = "UPS.PowerSummary.RunTimeToEmpty", OUT = "UPS.OutletSystem.Outlet[";
    // Temperatures, as the UPS sends them (a single float), and in Kelvin.
    var temperatures = [[24, 297], [26.5, 299], [26.99, 299], [0.4, 273], [-0.4, 273], [-5.5, 268], [-20, 253]];
    for (var i = 0; i < temperatures.length; i++) {
      u.model.meters.MID_BATTERYTEMPERATURE = [0x01, temperatures[i][0]];
      u.model.meters.MID_AMBIENTTEMPERATURE = [0xF1, temperatures[i][0] * 2];
      u.record.xcpLayer.init(u.node);  // the meter map now has both
      assertTrue(DRV.getMeasures(u.node));
      assertEqual(u.node.status["UPS.BatterySystem.Battery.Temperature"], temperatures[i][1], "battery " + temperatures[i][0]);
      assertEqual(u.node.status["UPS.PowerSummary.Temperature"], temperatures[i][1], "ambient " + temperatures[i][0]);
    }
    // Runtime: [segment 1 delay, segment 2 delay, runtime sent, runtime stored]; 1800 before.
    var runtimes = [
      [-1, -1, 60, 60],          // nothing pending: 60 s is the battery's
      [-1, -1, 1800, 1800],
      [120, -1, 60, 1800],       // segment 1 shutting down: 60 is its countdown, the last value stays
      [-1, 300, 60, 1800],
      [120, 300, 60, 1800],
      [120, -1, 59, 59],         // only exactly 60
      [120, -1, 61, 61],
      [undefined, undefined, 60, 60]
    ];
    for (var j = 0; j < runtimes.length; j++) {
      var c = runtimes[j];
      NM.set(u.node, RT, 1800);
      delete u.node.status[OUT + "2].DelayBeforeShutdown"];
      delete u.node.status[OUT + "3].DelayBeforeShutdown"];
      if (c[0] !== undefined) u.node.status[OUT + "2].DelayBeforeShutdown"] = c[0];
      if (c[1] !== undefined) u.node.status[OUT + "3].DelayBeforeShutdown"] = c[1];
      u.model.meters.MID_BATTERYTIMEREMAINING = [0xE2, c[2]];
      assertTrue(DRV.getMeasures(u.node));
      assertEqual(u.node.status[RT], c[3], "runtime case " + j);
    }
    delete u.node.status[OUT + "2].DelayBeforeShutdown"];
    // Values a UPS cannot mean: unknown, the last known value stays. [meter, format, raw, object, stored]
    var CAP = "UPS.PowerSummary.RemainingCapacity";
    var hostile = [
      ["MID_BATTERYTIMEREMAINING", 0xF0, -1, RT, 1800],           // a signed -1: not "shut down now"
      ["MID_BATTERYTIMEREMAINING", 0xE2, 0xFFFFFFFF, RT, 1800],   // the unsigned all-ones: not 136 years
      ["MID_BATTERYTIMEREMAINING", 0xE2, 0, RT, 0],
      ["MID_PERCENTBATTERYLEFT", 0xF0, -1, CAP, 90],
      ["MID_PERCENTBATTERYLEFT", 0xF0, 101, CAP, 90],
      ["MID_PERCENTBATTERYLEFT", 0xF0, 255, CAP, 90],
      ["MID_PERCENTBATTERYLEFT", 0xF0, 0, CAP, 0],
      ["MID_PERCENTBATTERYLEFT", 0x01, 99.6, CAP, 100]
    ];
    for (var k = 0; k < hostile.length; k++) {
      var h = hostile[k];
      NM.set(u.node, RT, 1800);
      NM.set(u.node, CAP, 90);
      u.model.meters[h[0]] = [h[1], h[2]];
      u.record.xcpLayer.init(u.node);
      assertTrue(DRV.getMeasures(u.node));
      assertEqual(u.node.status[h[3]], h[4], "hostile case " + k);
      u.model.meters.MID_BATTERYTIMEREMAINING = [0xE2, 1800];
      u.model.meters.MID_PERCENTBATTERYLEFT = [0xF0, 100];
    }
  });
});

test("shutoff sends exactly the bytes for the UPS and for a segment, and reads the result code", function () {
  withSeams(function (rec) {
    var entries = [];
    log.setSink(function (date, module, level, event) { entries.push([module, level, event.log, event.msg]); });
    try {
      var u = setup({});
      poll(u);
      u.transport.sent = [];
      assertTrue(DRV.shutoff(u.node, {shutdownDuration: 120, loadSegment: 1}));
      assertEqual(u.transport.sent, [[0xCF, 0x69, 0xE8, 0xD5], [0x8A, 0x78, 0x00]]);
      assertEqual(u.node.status["UPS.PowerSummary.DelayBeforeShutdown"], 120);
      assertTrue(Math.abs(u.node.data.shutdownDate - (Clock.now() / 1000 + 120)) < 2);
      var two = setup({outlets: [1, 1]});
      poll(two);
      two.transport.sent = [];
      assertTrue(DRV.shutoff(two.node, {shutdownDuration: 300, loadSegment: 2}));
      assertEqual(two.transport.sent[1], [0x8A, 0x2C, 0x01, 0x01]);
      assertEqual(two.node.status["UPS.OutletSystem.Outlet[2].DelayBeforeShutdown"], 300);
      var codes = [[0x37, true], [0x32, false], [0x33, false], [0x35, false]];
      for (var i = 0; i < codes.length; i++) {
        entries = [];
        two.model.override = {0x8A: XcpUps.bytes([codes[i][0]])};
        assertEqual(DRV.shutoff(two.node, {shutdownDuration: 10, loadSegment: 1}), codes[i][1], "code " + codes[i][0]);
        if (!codes[i][1])
          assertEqual(entries, [["ups_xcp/shutoff", 2, "/Log/Shutoff/Failure", "Unable to shutoff UPS, bad response from UPS"]]);
      }
      two.model.override = {0x8A: null};
      entries = [];
      assertFalse(DRV.shutoff(two.node, {shutdownDuration: 10, loadSegment: 1}), "no answer");
      assertEqual(entries, [["ups_xcp/shutoff", 2, "/Log/Shutoff/Failure", "Unable to shutoff UPS, no response from UPS"]]);
      entries = [];
      var bare = setup({});
      assertFalse(DRV.shutoff(bare.node, {shutdownDuration: 10, loadSegment: 1}));
      assertEqual(entries[0][3], "Unable to shutoff UPS, node.data.device.xcpLayer isn't defined");
    } finally {
      log.setSink(null);
    }
  });
});

test("shutoff waits a bounded time for a running exchange and reports failure without sending", function () {
  withSeams(function () {
    var entries = [];
    log.setSink(function (date, module, level, event) { entries.push([event.log, event.msg]); });
    var saved = DRV.shutoffWaitMs;
    try {
      var u = setup({});
      poll(u);
      DRV.shutoffWaitMs = 200;
      assertTrue(u.record.exchangeMutex.lock(), "a session holds the device");
      u.transport.sent = [];
      var t0 = Date.now();
      assertFalse(DRV.shutoff(u.node, {shutdownDuration: 120, loadSegment: 1}));
      assertTrue(Date.now() - t0 < 2000, "bounded wait");
      assertEqual(u.transport.sent, [], "nothing sent into the running exchange");
      assertEqual(entries, [["/Log/Shutoff/Failure", "Unable to shutoff UPS, the device is busy with another exchange"]]);
      u.record.exchangeMutex.unlock();
      assertTrue(DRV.shutoff(u.node, {shutdownDuration: 120, loadSegment: 1}), "free again");
    } finally {
      DRV.shutoffWaitMs = saved;
      log.setSink(null);
    }
  });
});

test("a missing record asks discovery for scans; a reset drops a record not identified and closes it", function () {
  withSeams(function () {
    var u = setup({}), asked = [];
    var rescan = false;
    var savedScan = ScanManager.scanSerial;
    ScanManager.scanSerial = function (req) {
      asked.push(req.mode);
      if (rescan && req.mode == "SERIAL") NM.serialLink.deviceList[u.record.fileName] = u.record;
    };
    try {
      u.record.connected = true;  // as discovery leaves it
      u.node.data.device = u.record;
      DRV.resetCommunication(u.node);
      assertFalse(u.record.connected, "layer closed");
      assertEqual(Object.keys(NM.serialLink.deviceList), [], "record dropped from discovery");
      u.node.state.reset = true;
      var reports = [], check = NM.checkCommunicationState;
      NM.checkCommunicationState = function (n, flag, ok) { reports.push([flag, ok]); };
      try {
        assertFalse(DRV.getProductInfo(u.node));
        assertEqual(asked, [], "the session does not scan itself");
        var scans = scanTasks(u);
        assertEqual(scans.length, 1, "it asks the node manager for one scan task");
        assertFalse(DRV.getProductInfo(u.node));
        assertEqual(scanTasks(u).length, 1, "no second scan while one is asked for");
        assertEqual(reports, [], "no failure report before the scan has ended");
        scans[0].action();
        assertEqual(asked, ["USB", "SERIAL"]);
        // The scan found nothing: the next session reports the failure, the one after asks again.
        assertFalse(DRV.getProductInfo(u.node));
        assertEqual(reports, [["BASE", false]]);
        assertFalse(DRV.getProductInfo(u.node));
        scans = scanTasks(u);
        assertEqual(scans.length, 2);
        // This scan finds the device again: the next session takes it (no failure report that
        // would reset the node and drop the record once more).
        rescan = true;
        scans[1].action();
      } finally {
        NM.checkCommunicationState = check;
      }
      assertEqual(reports, [["BASE", false]]);
      assertTrue(DRV.getProductInfo(u.node), "found again by the scan it asked for");
      assertEqual(u.node.data.device, u.record);
    } finally {
      ScanManager.scanSerial = savedScan;
    }
  });
});

function scanTasks(u) {
  return NM.taskList.taskList.filter(function (t) { return t.name == "Scan for '" + u.node.nodeID + "'"; });
}

test("the scan asked for runs on a task of its own: the node's lock and sessions stay free meanwhile", function () {
  withSeams(function () {
    var u = setup({}), started = new Queue(4), release = new Queue(4), asked = [];
    var savedScan = ScanManager.scanSerial;
    ScanManager.scanSerial = function (req) {
      asked.push(req.mode);
      started.push(req.mode, 0);
      release.pop(10000);  // probing every port: many seconds
      if (req.mode == "SERIAL") NM.serialLink.deviceList[u.record.fileName] = u.record;
    };
    try {
      DRV.resetCommunication(u.node);  // no identified record: dropped
      u.node.state.reset = true;
      assertTrue(u.node.lock.lock(0));
      try {
        assertFalse(DRV.getProductInfo(u.node), "the session ends at once");  // as its task: under the node lock
      } finally {
        u.node.lock.unlock();
      }
      NM.taskList.runTaskList(Clock.now());  // the scan task goes to a pool thread
      assertEqual(started.pop(5000), "USB", "the scan is running");
      var t0 = Date.now();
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

test("tasks: product information while in reset, data sessions when managed; the alarm period is short", function () {
  var byName = {};
  for (var i = 0; i < DRV.taskList.length; i++) byName[DRV.taskList[i].actionName] = DRV.taskList[i];
  assertEqual(byName.getProductInfo.interval, 10000);
  assertTrue(byName.getAlarms.interval <= 500, "mains failure reaches the node within a second");
  assertEqual(byName.getMeasures.polling, 1);
  var kept = {id: "K1", xcpLayer: {identified: true}}, fresh = {id: "K1", xcpLayer: {identified: false}};
  var other = {id: "OTHER", xcpLayer: {identified: true}};
  // [reset, managed, device record, product information, alarms and measures]
  var cases = [
    [true, true, undefined, true, false],
    [true, true, fresh, true, false],
    [true, true, kept, true, true],       // identification is read once: polls go on during a reset
    [true, true, other, true, false],     // the record answers as another UPS
    [false, true, undefined, false, true],
    [false, true, kept, false, true],
    [false, false, kept, false, false],
    [true, false, kept, true, false]
  ];
  for (var j = 0; j < cases.length; j++) {
    var c = cases[j], node = {nodeID: "K1", state: {reset: c[0], managed: c[1]}, data: {device: c[2]}};
    assertEqual(DRV.checker({args: [node], actionName: "getProductInfo"}), c[3], "product information, case " + j);
    assertEqual(DRV.checker({args: [node], actionName: "getAlarms"}), c[4], "alarms, case " + j);
    assertEqual(DRV.checker({args: [node], actionName: "getMeasures"}), c[4], "measures, case " + j);
  }
});

// The commands of the identification (command list, identification, topology, limits).
var IDENTIFICATION = [0x40, 0x31, 0x43, 0x3C];

function codesSent(u) {
  return u.transport.sent.map(function (c) { return c[0]; });
}

function identificationSent(u) {
  return codesSent(u).filter(function (c) { return IDENTIFICATION.indexOf(c) >= 0; });
}

test("a reset keeps an identified record: the next alarm poll opens the port again, no identification is read", function () {
  withSeams(function () {
    var u = setup({});
    poll(u);
    assertTrue(u.record.xcpLayer.identified);
    NM.resetCommunication(u.node);  // what a failed report does
    assertEqual(u.node.state.reset, true);
    assertFalse(u.record.connected, "the port is closed");
    assertEqual(NM.serialLink.deviceList[u.record.fileName], u.record, "the record stays in discovery's map");
    assertEqual(u.node.data.device, u.record, "and with the node");
    assertTrue(DRV.checker({args: [u.node], actionName: "getAlarms"}), "alarms are polled while product information is pending");
    u.transport.sent = [];
    u.model.topology = 0x10;
    u.model.alarms.AID_UTILITY_FAIL = u.model.alarms.AID_UPS_ON_BATTERY = true;
    assertTrue(DRV.getAlarms(u.node), "the alarm poll opens the port itself");
    assertTrue(u.record.connected);
    assertEqual(u.node.status["UPS.PowerSummary.PresentStatus.ACPresent"], 0, "mains failure seen during the reset");
    assertEqual(codesSent(u)[0], 0x36, "the identity is checked first (configuration block)");
    assertTrue(DRV.getMeasures(u.node));
    assertTrue(DRV.getProductInfo(u.node));
    assertEqual(u.node.state.reset, false, "product information ended the reset");
    assertEqual(identificationSent(u), [], "no identification block read again");
    assertTrue(u.record.xcpLayer.identified);
    // A reset with the port still open: product information opens it itself.
    NM.resetCommunication(u.node);
    u.transport.sent = [];
    assertTrue(DRV.getProductInfo(u.node));
    assertTrue(u.record.connected);
    assertEqual(identificationSent(u), []);
  });
});

test("a kept record that answers as another UPS is not used; one that cannot be opened is forgotten", function () {
  withSeams(function () {
    var u = setup({});
    poll(u);
    NM.resetCommunication(u.node);
    var before = u.node.status["UPS.PowerSummary.PresentStatus.ACPresent"];
    u.model.serial = "ANOTHERUPS";
    u.model.topology = 0x10;
    u.model.alarms.AID_UTILITY_FAIL = u.model.alarms.AID_UPS_ON_BATTERY = true;
    assertFalse(DRV.getAlarms(u.node), "another UPS on the port: its blocks are not read with our maps");
    assertEqual(u.node.status["UPS.PowerSummary.PresentStatus.ACPresent"], before, "nothing stored");
    assertFalse(u.record.connected, "closed again");
    assertFalse(u.record.xcpLayer.identified, "the maps are not ours any more");
    assertFalse(DRV.checker({args: [u.node], actionName: "getAlarms"}));
    // The same UPS, but its port does not open any more: product information forgets the record.
    var v = setup({});
    poll(v);
    NM.resetCommunication(v.node);
    v.transport.open = function () { return false; };
    var savedScan = ScanManager.scanSerial;
    ScanManager.scanSerial = function () {};
    try {
      assertFalse(DRV.getAlarms(v.node));
      assertEqual(v.node.data.device, v.record, "an alarm poll does not forget it");
      assertFalse(DRV.getProductInfo(v.node));
      assertEqual(v.node.data.device, undefined, "product information does");
      assertEqual(Object.keys(NM.serialLink.deviceList), [], "dropped from discovery's map: a scan finds it again");
      assertFalse(DRV.checker({args: [v.node], actionName: "getAlarms"}));
    } finally {
      ScanManager.scanSerial = savedScan;
    }
  });
});

test("after a reset shut-off opens the port again; a failed opening is tried again by product information only", function () {
  withSeams(function () {
    var entries = [];
    log.setSink(function (date, module, level, event) { entries.push([module, event.msg]); });
    try {
      var u = setup({}), opened = 0, opens = true;
      u.transport.open = function () { opened++; return opens; };
      poll(u);
      NM.resetCommunication(u.node);
      u.transport.sent = [];
      assertTrue(DRV.shutoff(u.node, {shutdownDuration: 120, loadSegment: 1}), "a reset just before does not defeat it");
      assertEqual(codesSent(u)[0], 0x36, "the identity checked on the port opened again");
      assertEqual(codesSent(u).slice(-1), [0x8A]);
      // The UPS stops answering the opening: one attempt, then only product information tries.
      NM.resetCommunication(u.node);
      opens = false;
      opened = 0;
      assertFalse(DRV.getAlarms(u.node));
      assertEqual(opened, 1);
      assertFalse(DRV.getAlarms(u.node));
      assertFalse(DRV.getMeasures(u.node));
      entries = [];
      assertFalse(DRV.shutoff(u.node, {shutdownDuration: 120, loadSegment: 1}));
      assertEqual(entries, [["ups_xcp/shutoff", "Unable to shutoff UPS, the device cannot be opened"]]);
      assertEqual(opened, 1, "no opening tried meanwhile");
      opens = true;
      assertTrue(DRV.getProductInfo(u.node), "product information tries again, and it opens");
      assertEqual(opened, 2);
      assertTrue(DRV.getAlarms(u.node), "the polls go on");
    } finally {
      log.setSink(null);
    }
  });
});
