// test_xcp_layer.js: the XCP protocol layer (scripts/libs/xcp_layer.js) and its identifier
// tables: frames and checksums, block numbers and sequences, every meter format, the
// identification block against truncation, the meter and alarm maps, opening and
// initialisation, the rule engine for meters and alarms, outlets and delays, derived values and
// mains presence, against a scripted UPS (tests/script/lib/xcp_ups.js).
include("scripts/libs/xcp_layer.js");
include("tests/script/lib/xcp_ups.js");

// Values land in node.status as given (the node manager's own behaviour is tested elsewhere).
var NodeManager = {set: function (node, object, value) { node.status[object] = value; }};
XCP.pause = function () {};

var B = XcpUps.bytes;

function newNode() { return {status: {}, data: {shutdownDate: -1, shutdownCapabilities: {loadSegmentList: [1]}}}; }

// A connected layer on a scripted UPS: [layer, transport, model].
function layerOn(overrides, mode) {
  var m = XcpUps.model(overrides || {}), t = XcpUps.transport(m);
  var rec = {connection: t, connected: true, mode: mode || "XCP_SERIAL", fileName: "/dev/ttyX"};
  return [new XCP(rec), t, m];
}

function initialised(overrides) {
  var l = layerOn(overrides), node = newNode();
  assertTrue(l[0].init(node), "init");
  return [l[0], node, l[2], l[1]];
}

test("identifier tables: sizes, telling rows, no duplicates, reverse lookup", function () {
  assertEqual(XCP.Meter_names.length, 141);
  assertEqual(XCP.Alarm_names.length, 329);
  var meters = [["MID_AB_OUTPUTVOLTS", 0], ["MID_AB_INPUTVOLTS", 3], ["MID_OUTPUTWATTS", 21], ["MID_OUTPUTVA", 23],
                ["MID_OUTPUTFREQUENCY", 27], ["MID_INPUTFREQUENCY", 28], ["MID_BYPASSFREQUENCY", 30],
                ["MID_BATTERYCURRENT", 32], ["MID_BATTERYVOLTAGE", 33], ["MID_PERCENTBATTERYLEFT", 34],
                ["MID_BATTERYTIMEREMAINING", 35], ["MID_PHASEA_PERCENTLOAD", 47], ["MID_PHASEA_INPUTVOLTS", 56],
                ["MID_AMBIENTTEMPERATURE", 62], ["MID_PHASEA_LOADCURRENT", 65], ["MID_DATE", 72], ["MID_TIME", 73],
                ["MID_BATTERYTEMPERATURE", 77], ["MID_PHASEA_OUTPUTVOLTS", 78], ["MID_PHASEA_OUTPUTWATTS", 82],
                ["MID_PHASEA_BYPASSCURRENT", 129], ["MID_TIME_MINIMUM_HEADROOM_WATTS", 140]];
  for (var i = 0; i < meters.length; i++) assertEqual(XCP.Meter_ID[meters[i][0]], meters[i][1], meters[i][0]);
  var alarms = [["AID_REMOTE_EMERGENCYPOWEROFF", 12], ["AID_OUTPUT_OVERLOAD", 25], ["AID_CHECK_RECTIFIER", 30],
                ["AID_INVERTER_FAULT", 31], ["AID_CHARGER_FAILURE", 34], ["AID_SHUTDOWN_IMMINENT", 55],
                ["AID_BATTERY_LOW", 56], ["AID_UTILITY_FAIL", 57], ["AID_INTERNAL_COMM_FAILURE", 63],
                ["AID_HEATSINK_OVERTEMPERATURE", 73], ["AID_BYPASS_SOURCE_OUTOF_TOLERANCE", 105],
                ["AID_INVERTER_VOLTAGEBIASERROR", 117], ["AID_INVERTER_VOLTAGEBIASERROR_DUP117", 128],
                ["AID_LOSS_OF_REDUNDANCY", 132], ["AID_UPS_ON_BATTERY", 168], ["AID_UPS_ON_BYPASS", 169],
                ["AID_BATTERY_TEST_FAILED", 191], ["AID_CHECK_FAN", 193], ["AID_ON_BUCK_VOLTAGE_REDUCER", 196],
                ["AID_ON_BOOST_VOLTAGE_STEPUP", 197], ["AID_BATTERIES_DISCONNECTED", 199],
                ["AID_MANUAL_BYPASS_SWITCH_ON", 312], ["AID_BYPASS_THERMALOVERLOAD", 328]];
  for (var j = 0; j < alarms.length; j++) assertEqual(XCP.Alarm_ID[alarms[j][0]], alarms[j][1], alarms[j][0]);
  assertEqual(Object.keys(XCP.Meter_ID).length, 141, "meter names unique");
  assertEqual(Object.keys(XCP.Alarm_ID).length, 329, "alarm names unique");
  assertEqual(XCP.get_xcp_name(XCP.Alarm_names, 168), "AID_UPS_ON_BATTERY");
  assertEqual(XCP.get_xcp_name(XCP.Meter_names, 141), "UNKNOWN(141)");
  assertEqual(XCP.get_xcp_name(XCP.Command_list, 0x8A), "PW_LOAD_OFF_RESTART");
});

test("command frames and block checksums", function () {
  var cases = [
    // [command bytes, frame]
    [[0x31], [0xAB, 0x01, 0x31, 0x23]],
    [[0x33], [0xAB, 0x01, 0x33, 0x21]],
    [[0x33, 0x01], [0xAB, 0x02, 0x33, 0x01, 0x1F]],
    [[0x8A, 0x78, 0x00, 0x01], [0xAB, 0x04, 0x8A, 0x78, 0x00, 0x01, 0x4E]],
    [[0xA0], [0xAB, 0x01, 0xA0, 0xB4]]
  ];
  for (var i = 0; i < cases.length; i++) {
    var frame = XCP.buildFrame(cases[i][0]);
    assertEqual(frame, B(cases[i][1]), "frame " + i);
    assertTrue(XCP.checksum_test(frame), "frame sums to 0: " + i);
    assertEqual(XCP.checksum_calc(frame.substring(0, frame.length - 1)), cases[i][1][cases[i][1].length - 1]);
  }
  assertFalse(XCP.checksum_test(B([0xAB, 0x01, 0x31, 0x24])), "bad checksum");
  assertFalse(XCP.checksum_test(""), "empty block");
  assertTrue(XCP.checksum_test([0xAB, 0x03, 0x02, 0x81, 0x00, 0xCF]), "array form");
});

test("block numbers and sequences", function () {
  var cases = [
    // [command, block number, USB strictness, expected error text ("" = accepted)]
    [0x31, 0x01, false, ""], [0x33, 0x03, false, ""], [0x33, 0x04, false, "Receive error (Request command): 4"],
    [0x43, 0x13, false, ""], [0x8A, 0x09, false, ""], [0x8A, 0x0A, false, "Receive error (Control command): 10"],
    [0xA0, 0x07, false, ""], [0xA0, 0x01, true, ""],
    [0xA0, 0x09, true, "Receive error (Requested only mode command): 9"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(XCP.blockNumberError(cases[i][0], cases[i][1], cases[i][2]), cases[i][3], "case " + i);
  var seq = [[0, 0x81, ""], [0, 0x01, ""], [1, 0x82, ""], [1, 0x83, "Not the right sequence received 131"],
             [0, 0x02, "Not the right sequence received 2"], [7, 0x80, ""]];
  for (var j = 0; j < seq.length; j++) assertEqual(XCP.sequenceError(seq[j][0], seq[j][1]), seq[j][2], "sequence " + j);
});

test("every meter format decodes as the table says", function () {
  var F = XcpUps.float32, L = XcpUps.le32, MAX = XCP.FLOAT_MAX;
  var cases = [
    // [bytes, format, value]
    [L(1234), 0xF0, 1234], [L(-5), 0xF0, -5], [L(1000), 0xF4, 62.5], [L(3), 0xF1, 1.5], [L(-3), 0xF1, -1.5],
    [L(1), 0xFF, 0], [L(7), 0xFF, 0.0002], [L(230 * 256 + 128), 0xF8, 230.5],
    [F(230.5), 0x01, 230.5], [F(0.1), 0x12, 0.1], [F(-12.34567), 0x97, -12.3457], [F(0), 0x50, 0],
    [B([0x00, 0x00, 0xC0, 0x7F]), 0x01, MAX],      // NaN
    [B([0x01, 0x00, 0x80, 0xFF]), 0x01, MAX],      // NaN with the sign bit
    [B([0x00, 0x00, 0x80, 0x7F]), 0x01, MAX],      // +infinity
    [B([0x00, 0x00, 0x80, 0xFF]), 0x01, -MAX],     // -infinity
    [B([0xFF, 0xFF, 0x7F, 0x7F]), 0x01, MAX],      // the largest finite value itself
    [B([0x01, 0x00, 0x00, 0x00]), 0x01, 0],        // smallest subnormal, rounded
    [L(3600), 0xE2, 3600], [B([0xFF, 0xFF, 0xFF, 0xFF]), 0xE2, 4294967295],
    [B([14, 12, 26, 20]), 0xE0, "14/12/2026"], [B([5, 30, 15, 9]), 0xE1, "09:15:30.05"],
    [L(1), 0x00, false], [L(1), 0x98, false], [L(1), 0xC0, false], [L(1), 0xE3, false],
    ["\x01\x02\x03", 0xF0, false], ["", 0x01, false]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(XCP.decode_meter_map_entry(cases[i][0], cases[i][1]), cases[i][2], "case " + i + " format " + cases[i][1]);
  // Every float format byte decodes the same bytes the same way.
  for (var f = 0x01; f <= 0x97; f++) assertEqual(XCP.decode_meter_map_entry(F(49.95), f), 49.95, "format " + f);
});

test("the identification block parses whole and fails on every truncation", function () {
  var m = XcpUps.model({rating: 0.75, description: "Model 750\x00  "});
  var id = XcpUps.idBlock(m), parsed = XCP.parseIdBlock(id);
  assertEqual(parsed.firmware, "2.5");
  assertEqual(parsed.apparentPower, 750, "R = 0: 2 bytes x 50 VA");
  assertEqual(parsed.outputPhases, 1);
  assertEqual(parsed.description, "Model 750", "trailing spaces and NULs removed");
  assertEqual(parsed.meterMap, B(XcpUps.meterMap(m)));
  assertEqual(parsed.alarmMap, B(XcpUps.alarmMap(m)));
  assertEqual(XCP.parseIdBlock(XcpUps.idBlock(XcpUps.model({rating: 3}))).apparentPower, 3000);
  for (var n = 0; n < id.length; n++) assertEqual(XCP.parseIdBlock(id.substring(0, n)), false, "cut at " + n);
  // A length byte pointing past the data.
  var bad = id.substring(0, id.length - 1) + "\x00";
  assertTrue(XCP.parseIdBlock(bad) !== false, "last byte changed only");
  assertEqual(XCP.parseIdBlock(B([200, 1, 2])), false, "processor count past the data");
});

test("meter map: a 60-byte map bounds the meters; alarm map: positions in identifier order", function () {
  var l = layerOn()[0];
  var map = [];
  for (var i = 0; i < 60; i++) map.push(i == 33 || i == 35 || i == 47 ? 0xF0 : 0);
  l.buildMeterMap(B(map));
  assertEqual(l.data.nb_meters_max, 60);
  assertEqual(l.data.nb_meters, 3);
  assertEqual(l.meterEntry("MID_PHASEA_PERCENTLOAD").meter_block_index, 8);
  assertEqual(l.meterEntry("MID_BATTERYTEMPERATURE"), null, "identifier 77 beyond the map");
  assertEqual(l.meterEntry("MID_NO_SUCH"), null);
  // Longer than the tables: 160 bytes of 0xF0, 50 bytes of 0xFF.
  var big = [], meters = [];
  for (var j = 0; j < 50; j++) big.push(0xFF);
  for (var k = 0; k < 160; k++) meters.push(0xF0);
  l.buildMeterMap(B(meters));
  assertEqual(l.data.nb_meters_max, 141);
  assertEqual(l.meterEntry("MID_TIME_MINIMUM_HEADROOM_WATTS").meter_block_index, 560);
  l.buildAlarmMap(B(big));
  assertEqual(l.data.nb_alarms_max, 329);
  assertEqual(l.alarmIndex("AID_BYPASS_THERMALOVERLOAD"), 328);
  assertEqual(l.alarmIndex("AID_NOT_A_NAME"), -1);
  l.buildAlarmMap(B([0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03]));  // 56 and 57
  assertEqual(l.data.nb_alarms, 2);
  assertEqual(l.alarmIndex("AID_BATTERY_LOW"), 0);
  assertEqual(l.alarmIndex("AID_UTILITY_FAIL"), 1);
  assertEqual(l.alarmIndex("AID_UPS_ON_BATTERY"), -1, "beyond the map");
});

test("open identifies by serial number, else by the description without spaces", function () {
  var cases = [
    // [serial, description, expected id]
    ["AB123CD456", "Model 1500", "AB123CD456"],
    ["  S/N-77 x ", "Model 1500", "SN77x"],
    ["                ", "Model 1500 RT", "Model1500RT"],
    ["", "   ", false]
  ];
  for (var i = 0; i < cases.length; i++) {
    var l = layerOn({serial: cases[i][0], description: cases[i][1]}), rec = l[0].device;
    rec.connected = false;
    assertEqual(l[0].open(), cases[i][2] !== false, "open " + i);
    if (cases[i][2] !== false) assertEqual(rec.id, cases[i][2], "id " + i);
    else assertFalse(rec.connected, "closed after failure");
  }
  var failing = layerOn({override: {0x36: null}});
  failing[0].device.connected = false;
  assertFalse(failing[0].open(), "no configuration block");
});

test("init sets the static objects, phases and limits; no command list means every command", function () {
  var r = initialised({rating: 3, phases: 1, topologyCode: 0x0048});
  var l = r[0], node = r[1];
  assertEqual(node.status["UPS.Flow[4].ConfigApparentPower"], 3000);
  assertEqual(node.status["UPS.Flow[4].ConfigVoltage"], 230);
  assertEqual(node.status["UPS.Flow[4].ConfigFrequency"], 50);
  assertEqual(node.status["UPS.Flow[4].ConfigActivePower"], 1350);
  assertEqual(node.status["System.Description"], "Model 1500");
  assertEqual(node.status["System.SerialNumber"], "AB123CD456");
  assertEqual(node.status["System.CommunicationDescription"], "RS-232 device");
  assertEqual(node.status["System.RemainingCapacityLimit"], 180);
  assertEqual(node.status["UPS.OutletSystem.Outlet[3].RemainingCapacityLimit"], 180);
  assertEqual(l.data.nb_input_phase, 2, "bits 2-3 of 0x48");
  assertEqual(node.status["UPS.PowerConverter.ConverterType"], 2);
  assertEqual(l.data.status_block_mask, 0xFF);
  assertFalse(l.isCommandAvailable(0x9A));
  assertTrue(l.isCommandAvailable(0x8A));
  assertFalse(l.isCommandAvailable(0x8), "an entry, not a substring");
  var topo = [[0x10, 1, 1], [0x21, 1, 1], [0x22, 2, 1], [0x40, 1, 2], [0x222, 2, 2]];
  for (var i = 0; i < topo.length; i++) {
    var t = initialised({topologyCode: topo[i][0]});
    assertEqual(t[1].status["UPS.PowerConverter.Input[2].FlowID"], topo[i][1], "FlowID of " + topo[i][0]);
    assertEqual(t[1].status["UPS.PowerConverter.ConverterType"], topo[i][2], "type of " + topo[i][0]);
  }
  var noList = initialised({commandList: false});
  assertTrue(noList[0].isCommandAvailable(0x9A) && noList[0].isCommandAvailable(0xB2), "all commands");
  // Without topology: phases from the input meters.
  var three = initialised({commands: [0x31, 0x33, 0x34, 0x35, 0x36, 0x40],
                           meters: {MID_PHASEA_INPUTVOLTS: [0xF0, 1], MID_PHASEB_INPUTVOLTS: [0xF0, 1],
                                    MID_BC_INPUTVOLTS: [0xF0, 1]}});
  assertEqual(three[0].data.nb_input_phase, 3);
  assertEqual(three[1].status["UPS.PowerConverter.Input[2].FlowID"], 2);
  var failing = layerOn({override: {0x43: null}});
  assertFalse(failing[0].init(newNode()), "a listed block that cannot be read fails init");
  var malformed = layerOn({override: {0x31: B([1, 2])}});
  assertFalse(malformed[0].init(newNode()), "a truncated identification block fails init");
});

test("meter rules: lists tried in order, cond, op, functions, rounding, short blocks", function () {
  var r = initialised({meters: {MID_PHASEB_INPUTCURRENT: [0xF4, 40], MID_BATTERYTEMPERATURE: [0x01, 25.7],
                                MID_OUTPUTVA: [0xF0, 500], MID_PHASEA_OUTPUTVOLTS: [0x01, 230.256]}});
  var l = r[0], node = r[1];
  var rules = {
    "UPS.PowerConverter.Input[1].Current": {xcp_id: "MID_PHASEA_INPUTCURRENT,MID_PHASEB_INPUTCURRENT"},
    "UPS.BatterySystem.Battery.Temperature": {xcp_id: "MID_BATTERYTEMPERATURE", op: function (n, v) { return Math.floor(v) + 273; }},
    "UPS.PowerConverter.Output.Voltage": {xcp_id: "MID_PHASEA_OUTPUTVOLTS"},
    "Skipped": {xcp_id: "MID_OUTPUTVA", cond: function () { return false; }},
    "Absent": {xcp_id: "MID_AMBIENTTEMPERATURE"},
    "Computed": {xcp_id: function (n) { return 1 / 3; }},
    "NotComputed": {xcp_id: function (n) { return false; }}
  };
  assertTrue(l.get_meters(node, rules));
  assertEqual(node.status["UPS.PowerConverter.Input[1].Current"], 2.5, "B meter taken");
  assertEqual(node.status["UPS.BatterySystem.Battery.Temperature"], 298);
  assertEqual(node.status["UPS.PowerConverter.Output.Voltage"], 230.26);
  assertEqual(node.status["Computed"], 0.33);
  assertFalse("Skipped" in node.status || "Absent" in node.status || "NotComputed" in node.status, "nothing else stored");
  assertEqual(l.get_meter_value("MID_OUTPUTVA"), 500);
  assertEqual(l.get_meter_value("MID_AMBIENTTEMPERATURE"), false);
  assertEqual(l.get_meter_value("NOT_A_METER"), false);
  r[2].override = {0x34: XcpUps.meterBlock(r[2]).substring(0, 12)};
  assertFalse(l.get_meters(newNode(), rules), "a meter block shorter than the map");
  r[2].override = {0x34: null};
  assertFalse(l.get_meters(newNode(), rules), "no meter block");
});

test("alarm rules: alarm lists, topology bits with the mask, overall codes, battery status, functions", function () {
  var r = initialised({alarms: {AID_BATTERY_LOW: false, AID_UTILITY_FAIL: true, AID_CHECK_FAN: false},
                       overall: 0x10, topology: 0x80 | 0x10, statusMask: 0x80 | 0x20, abm: 2});
  var l = r[0], node = r[1], called = [];
  var rules = {
    "Three": {xcp_block: "alarm_block", xcp_id: "AID_OUTPUT_OVERLOAD,AID_CHECK_FAN,AID_UPS_ON_BATTERY", alarm_value: "1"},
    "Active": {xcp_block: "alarm_block", xcp_id: "AID_BATTERY_LOW,AID_UTILITY_FAIL", alarm_value: "1"},
    "Inverted": {xcp_block: "alarm_block", xcp_id: "AID_UTILITY_FAIL", alarm_value: "0"},
    "None": {xcp_block: "alarm_block", xcp_id: "AID_OUTPUT_OVERLOAD,AID_UPS_ON_BATTERY", alarm_value: "1"},
    "Utility": {xcp_block: "status_block", type: "topology", mask: "TS_UTILITYPRESENT", alarm_value: "1"},
    "LowBattery": {xcp_block: "status_block", type: "topology", mask: "TS_LOWBATTERY", alarm_value: "1"},
    "Inverter": {xcp_block: "status_block", type: "topology", mask: "TS_INVERTERON", alarm_value: "1"},
    "Good": {xcp_block: "status_block", type: "overall", value: "OS_UPSOFF,OS_OUTLETSWITCHOPEN", alarm_value: "0"},
    "Good2": {xcp_block: "status_block", type: "overall", value: "OS_OUTPUTBREAKEROPEN", alarm_value: "0"},
    "UPS.PowerSummary.PresentStatus.Charging": {xcp_block: "battery_block", type: "abm_status", alarm_value: "1"},
    "UPS.PowerSummary.PresentStatus.Discharging": {xcp_block: "battery_block", type: "abm_status", alarm_value: "1"},
    "UPS.BatterySystem.Charger.PresentStatus.Floating": {xcp_block: "battery_block", type: "abm_status", alarm_value: "1"},
    "Function": {xcp_block: function (n) { called.push(this === l && n === node); }}
  };
  assertTrue(l.get_alarms(node, rules));
  var expected = {Three: "0", Active: "1", Inverted: "0", Utility: "1", LowBattery: "0", Good: "0", Good2: "1",
                  "UPS.PowerSummary.PresentStatus.Charging": "0", "UPS.PowerSummary.PresentStatus.Discharging": "1",
                  "UPS.BatterySystem.Charger.PresentStatus.Floating": "0"};
  for (var k in expected) assertEqual(node.status[k], expected[k], k);
  assertFalse("None" in node.status, "no listed alarm supported: unchanged");
  assertFalse("Inverter" in node.status, "bit outside the status block mask");
  assertEqual(called, [true]);
  // Without a usable battery status, the discharging object decides.
  var noAbm = initialised({abm: 5});
  noAbm[1].status["System.PresentStatus.Discharging"] = "1";
  assertTrue(noAbm[0].get_alarms(noAbm[1], {}));
  assertEqual(noAbm[1].status["UPS.PowerSummary.PresentStatus.Charging"], "0");
  assertEqual(noAbm[1].status["UPS.PowerSummary.PresentStatus.Discharging"], "1");
  assertEqual(noAbm[1].status["UPS.BatterySystem.Charger.PresentStatus.Floating"], "0");
  // Failed reads.
  var cases = [[0x35, null], [0x35, ""], [0x33, null], [0x3B, null]];
  for (var i = 0; i < cases.length; i++) {
    var f = initialised();
    f[2].override = {};
    f[2].override[cases[i][0]] = cases[i][1];
    assertFalse(f[0].get_alarms(newNode(), rules), "failed block " + cases[i][0]);
  }
});

test("mains presence: topology, else on-battery alarm, else utility alarms; never from nothing", function () {
  var rules = {
    "System.PresentStatus.ACPresent": {xcp_block: "status_block", type: "topology", mask: "TS_UTILITYPRESENT", alarm_value: "1"},
    "System.PresentStatus.ACPresent2": {xcp_block: "alarm_block", xcp_id: "AID_UPS_ON_BATTERY", alarm_value: "0"},
    "UPS.PowerSummary.PresentStatus.ACPresent": {xcp_block: function (n) { this.setUtilityState(n); }}
  };
  var cases = [
    // [model overrides, expected ACPresent (undefined: not stored)]
    [{topology: 0x80, statusMask: 0x80}, "1"],
    [{topology: 0x00, statusMask: 0x80}, "0"],
    [{statusMask: 0, alarms: {AID_UPS_ON_BATTERY: true}}, "0"],
    [{statusMask: 0, alarms: {AID_UPS_ON_BATTERY: false}}, "1"],
    [{statusMask: 0, alarms: {AID_UTILITY_FAIL: true}}, "0"],
    [{statusMask: 0, alarms: {AID_UTILITY_FAIL: false, AID_BATTERY_LOW: true}}, "1"],
    [{statusMask: 0, alarms: {AID_BATTERY_LOW: true}}, undefined]
  ];
  for (var i = 0; i < cases.length; i++) {
    var r = initialised(cases[i][0]);
    assertTrue(r[0].get_alarms(r[1], rules), "case " + i);
    assertEqual(r[1].status["UPS.PowerSummary.PresentStatus.ACPresent"], cases[i][1], "case " + i);
  }
});

test("outlets: monitor block, per-outlet status, delays, short status block", function () {
  var S20 = function (overall, delayBits, off, rst) {
    var s = B([overall, 0, 0, 0, delayBits, 0, 0, 0, 0, 0, 0]) + XcpUps.le16(off) + B([0, 0, 0, 0]) + XcpUps.le16(rst) + B([0]);
    return s;
  };
  var r = initialised({outlets: [1, 2], outletStatus: {1: S20(0x50, 0x23, 30, 0), 2: S20(0x21, 0x03, 30, 0)}});
  var node = r[1];
  assertTrue(r[0].getOutputState(node));
  assertEqual(r[0].data.nb_outlet, 2);
  assertEqual(node.status["UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff"], "1");
  assertEqual(node.status["UPS.OutletSystem.Outlet[3].PresentStatus.SwitchOnOff"], "0");
  assertEqual(node.status["UPS.OutletSystem.Outlet[2].DelayBeforeShutdown"], 30, "0x23: seconds");
  assertEqual(node.status["UPS.OutletSystem.Outlet[3].DelayBeforeShutdown"], 1800, "0x03: minutes");
  assertEqual(node.status["UPS.PowerSummary.DelayBeforeShutdown"], 1800);
  assertEqual(node.data.shutdownCapabilities.loadSegmentList, [1, 2, 3]);
  // A 12-byte main status block: no per-outlet request.
  var short = initialised({statusLength: 12, commands: [0x31, 0x33, 0x34, 0x35, 0x36, 0x40, 0x8A]});
  short[3].sent = [];
  assertTrue(short[0].getOutputState(short[1]));
  assertEqual(short[3].sent, [[0x33]], "only the main status");
  assertEqual(short[1].status["UPS.OutletSystem.Outlet[1].PresentStatus.Switchable"], "1");
  assertEqual(short[1].status["UPS.PowerSummary.DelayBeforeShutdown"], -1);
  assertEqual(short[1].data.shutdownCapabilities.loadSegmentList, [1]);
  var cases = [[0x03, 2, 120], [0x23, 7, 7], [0x10, 0, 0]];
  for (var i = 0; i < cases.length; i++) {
    var st = S20(0x50, cases[i][0], cases[i][1], cases[i][0] == 0x10 ? 45 : 0);
    assertEqual(XCP.statusDelays(st).off, cases[i][0] == 0x10 ? 45 : cases[i][2], "delay case " + i);
  }
});

test("outlets: the entries an outlet monitor block holds count, not the number it announces", function () {
  var entry = function (n) { return B([n, 1]) + XcpUps.le16(0xFFFF) + XcpUps.le16(0xFFFF) + B([0, 0]); };
  // [announced, entry size, entries present, outlets, load segments]
  var cases = [
    [2, 8, 2, 2, [1, 2, 3]],
    [200, 8, 2, 2, [1, 2, 3]],
    [255, 8, 0, 0, [1]],
    [2, 1, 2, 0, [1]],
    [3, 8, 1, 1, [1, 2]]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i], data = B([c[0], c[1]]);
    for (var k = 1; k <= c[2]; k++) data += c[1] == 8 ? entry(k) : B([k]);
    var r = initialised({outlets: [1, 1], override: {0x41: data}});
    assertTrue(r[0].getOutputState(r[1]), "case " + i);
    assertEqual(r[0].data.nb_outlet, c[3], "outlets, case " + i);
    assertEqual(r[1].data.shutdownCapabilities.loadSegmentList, c[4], "load segments, case " + i);
  }
});

test("getTimeDelay counts seconds to a local BCD date", function () {
  Clock.useTestTime(new Date(2026, 11, 14, 12, 0, 0, 0).getTime());
  try {
    var cases = [[[0, 0x26, 0x12, 0x14, 0x12, 0x05], 300], [[0, 0x26, 0x12, 0x14, 0x11, 0x59], 0],
                 [[0, 0x26, 0x12, 0x15, 0x12, 0x00], 86400]];
    for (var i = 0; i < cases.length; i++) assertEqual(XCP.getTimeDelay(B(cases[i][0])), cases[i][1], "case " + i);
    assertEqual(XCP.getTimeDelay("\x00"), 0);
  } finally {
    Clock.useRealTime();
  }
});

test("derived values: percent load from meters, apparent power, active power", function () {
  var r = initialised({meters: {MID_OUTPUTWATTS: [0xF0, 900], MID_PHASEA_LOADCURRENT: [0xF0, 4],
                                MID_PHASEA_OUTPUTVOLTS: [0xF0, 230]}, rating: 1, nominalWatts: 1000});
  var l = r[0], node = r[1];
  assertTrue(l.get_meters(node, {}));
  assertEqual(l.getOutputApparentPower(node), 920);
  assertEqual(l.getOutputActivePowerPhase(node, 0), 900);
  assertEqual(l.getPercentLoad(node), 92, "VA 920 of 1000 beats W 900 of 1000");
  assertEqual(l.getPercentLoadPhase(node, 2), false, "phase beyond the UPS");
  var direct = initialised();
  assertTrue(direct[0].get_meters(direct[1], {}));
  assertEqual(direct[0].getPercentLoad(direct[1]), 33);
  assertEqual(direct[0].getOutputVoltagePhase(direct[1], 1), 230.25);
});

test("requests: not connected, transport exceptions, energy saving with authorisation", function () {
  var l = layerOn();
  l[0].device.connected = false;
  assertEqual(l[0].command_request([0x31]), "");
  assertEqual(l[0].send_request([0x31]), false);
  l[0].device.connected = true;
  l[0].device.connection.command_sequence = function () { throw new Error("line gone"); };
  assertThrows(function () { l[0].command_request([0x33]); }, "Unable to send request [51] to device /dev/ttyX -> ");
  var r = initialised({overall: 0x60, commands: [0x31, 0x33, 0x34, 0x35, 0x36, 0x40, 0x9A],
                       override: {0x9A: B([0x31, 0, 0, 3])}});
  r[3].sent = [];
  r[0].xcp_status_value = XcpUps.statusBlock(r[2]);
  r[0].setEnergySavingMode(r[1]);
  assertEqual(r[1].status["UPS.PowerConverter.Input[5].PresentStatus.Used"], "1");
  assertEqual(r[3].sent, [[0xCF, 0x69, 0xE8, 0xD5], [0x9A, 0x00]], "authorisation code, then the strategy request");
});
