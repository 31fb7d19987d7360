// test_hid_layer.js: the HID layer (scripts/libs/hid_layer.js) over a fake connection
// (tests/script/lib/hid_fake.js): the report descriptor parser (naming, indices, arrays,
// padding, units and exponents, report keys, the descriptor fixtures of tests/fixtures/hid),
// malformed descriptors, field decoding and encoding (sign, exponent, physical range),
// identification, descriptor reading, report reads with the session cache, getAll, and writes
// of whole reports.
include("scripts/libs/hid_layer.js");
include("tests/script/lib/hid_fake.js");

var H = hidBytes;

// The head of most descriptors here: Usage Page 0x84, UPS application, PowerSummary physical.
var HEAD = "05 84 09 04 a1 01 09 24 a1 00 ";
var TAIL = " c0 c0";

function parsed(hex) {
  var layer = new HIDLayer({});
  layer.parseReportDescriptor(H(hex));
  return layer;
}

function fields(o) {
  return [o.path, o.reportID, o.offset, o.size, o.count, o.unit, o.exponent, o.min, o.max];
}

function layerOn(model, extra) {
  var fake = new HidFake(model), rec = fake.record(extra || {});
  var layer = new HIDLayer(rec);
  layer.pauses = [];
  layer.pause = function (ms) { layer.pauses.push(ms); };
  return {fake: fake, rec: rec, layer: layer};
}

test("the parser names fields by their collection paths", function () {
  var cases = [
    // [descriptor items, path, [reportID, offset, size, count]]
    ["05 84 09 04 a1 01 09 24 a1 00 09 02 a1 02 05 85 09 d0 85 01 75 01 95 01 b1 02 c0 c0 c0",
     "UPS.PowerSummary.PresentStatus.ACPresent", ["F001", 0, 1, 1]],
    [HEAD + "09 1a a1 81 09 30 85 02 75 10 95 01 b1 82 c0 09 1a a1 82 09 30 b1 82 c0" + TAIL,
     "UPS.PowerSummary.Input[2].Voltage", ["F002", 16, 16, 1]],
    [HEAD + "09 1a a1 81 09 30 85 02 75 10 95 01 b1 82 c0" + TAIL, "UPS.PowerSummary.Input[1].Voltage", ["F002", 0, 16, 1]],
    // indices above 100 are letters: 102 gives "a"
    [HEAD + "09 1e a1 e6 09 30 85 03 75 08 95 01 b1 82 c0" + TAIL, "UPS.PowerSummary.Flow[a].Voltage", ["F003", 0, 8, 1]],
    // Report Count 3 with one pending usage: one array object
    [HEAD + "09 30 85 04 75 08 95 03 b1 82" + TAIL, "UPS.PowerSummary.Voltage", ["F004", 0, 8, 3]],
    // two usages, count 3: the first is one field, the second the array of the rest
    [HEAD + "09 31 09 30 85 04 75 08 95 03 b1 82" + TAIL, "UPS.PowerSummary.Voltage", ["F004", 8, 8, 2]],
    // a 4-byte usage carries its own page
    [HEAD + "0b d0 00 85 00 85 05 75 01 95 01 b1 82" + TAIL, "UPS.PowerSummary.ACPresent", ["F005", 0, 1, 1]],
    // unnamed vendor usage and usage 0 ("Undefined")
    [HEAD + "06 ff ff 09 3b 85 06 75 08 95 01 b1 82" + TAIL, "UPS.PowerSummary.(0xffff/0x3b)", ["F006", 0, 8, 1]],
    [HEAD + "09 00 85 06 75 08 95 01 b1 82" + TAIL, "UPS.PowerSummary.(0x0084/0x00)", ["F006", 0, 8, 1]],
    [HEAD + "06 ff ff 09 00 a1 83 09 e2 85 06 75 08 95 01 b1 82 c0" + TAIL, "UPS.PowerSummary.(0xffff/0x00)[3].Value",
     ["F006", 0, 8, 1]],
    // the vendor page's own lower-case "undefined" is a name
    [HEAD + "06 ff ff 09 a4 85 06 75 08 95 01 b1 82" + TAIL, "UPS.PowerSummary.undefined", ["F006", 0, 8, 1]],
    // a collection without usage adds no path element
    [HEAD + "a1 02 09 30 85 07 75 08 95 01 b1 82 c0" + TAIL, "UPS.PowerSummary.Voltage", ["F007", 0, 8, 1]],
    // padding before the field moves its offset; a long item is skipped
    [HEAD + "85 08 75 03 95 01 b1 03 fe 02 10 aa bb 09 30 75 08 b1 82" + TAIL, "UPS.PowerSummary.Voltage", ["F008", 3, 8, 1]],
    // pending usages are not discarded at the end of a main item
    [HEAD + "09 31 09 30 85 09 75 08 95 01 b1 82 b1 82" + TAIL, "UPS.PowerSummary.Voltage", ["F009", 8, 8, 1]]
  ];
  for (var i = 0; i < cases.length; i++) {
    var layer = parsed(cases[i][0]), o = layer.objectList[cases[i][1]];
    assertTrue(o, "case " + i + ": " + cases[i][1] + " in " + Assert.show(Object.keys(layer.objectList)));
    assertEqual([o.reportID, o.offset, o.size, o.count], cases[i][2], "case " + i);
  }
});

test("report keys, lists with padding entries, report lengths and object flags", function () {
  var layer = parsed(HEAD + "85 02 75 01 95 02 05 85 09 d0 09 44 b1 82 95 06 b1 03 " +
                     "09 d0 09 44 95 02 81 02 95 06 81 03 85 0c 75 08 95 01 05 84 09 5a 91 02 09 35 b1 00" + TAIL);
  assertEqual(Object.keys(layer.reportList), ["F002", "I002", "O012", "F012"]);
  assertEqual(layer.reportList.F002[2], {offset: 2, size: 1, count: 6});
  assertEqual(layer.reportList.I002.length, 3);
  var ac = layer.objectList["UPS.PowerSummary.ACPresent"];
  assertEqual([ac.writable, ac.constant, ac.notifiable], [true, false, false]);
  var input = layer.reportList.I002[0];
  assertEqual([input.path, input.notifiable, input.reportID], ["UPS.PowerSummary.ACPresent", true, "I002"]);
  assertEqual(layer.objectList["UPS.PowerSummary.AudibleAlarmControl"], undefined, "output objects are not in the object list");
  var load = layer.objectList["UPS.PowerSummary.PercentLoad"];
  assertEqual([load.writable, load.constant, load.offset], [true, true, 0]);
  assertEqual(layer.objectCount, 6);
  assertEqual(layer.maxReportLength, 2);
  assertEqual(layer.reportLengths, {F002: 2, I002: 2, O012: 2, F012: 2});
});

test("units and exponents", function () {
  var cases = [
    // [unit and exponent items, unit, exponent]
    ["67 21 d1 f0 00 55 05", "V", -2],
    ["67 21 d1 f0 00 55 07", "V", 0],
    ["55 0e", "", -2],
    ["65 00 55 0e", "", -2],
    ["66 01 f0 55 0e", "Hz", -2],
    ["66 01 10", "s", 0],
    ["67 01 00 01 00 55 0f", "°K", -1],
    ["67 01 00 10 00 55 fe", "A", -2],          // a signed byte rather than a nibble
    ["66 21 d1 55 07", "VA", 0],
    ["66 21 e1", "J", 0],
    ["67 01 10 10 00", "As", 0],
    ["66 01 e1 55 03", "??", 0]                 // unknown unit: no exponent
  ];
  for (var i = 0; i < cases.length; i++) {
    var o = parsed(HEAD + cases[i][0] + " 09 30 85 01 75 10 95 01 b1 82" + TAIL).objectList["UPS.PowerSummary.Voltage"];
    assertEqual([o.unit, o.exponent], [cases[i][1], cases[i][2]], "case " + i);
  }
});

test("logical and physical bounds", function () {
  var cases = [
    // [bound items, min, max, phyMin, phyMax]
    ["15 ff 26 ff 7f", -1, 32767],
    ["15 00 25 ff", 0, 255],                    // 255 written in one byte
    ["16 00 80 26 ff 7f", -32768, 32767],
    ["15 00 27 ff ff ff 7f", 0, 2147483647],
    ["15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00", -1, 32767, -60, 1966020],
    ["15 00 25 64 35 00 45 64", 0, 100],        // the same range: no scaling
    ["15 00 25 64 35 00 45 00", 0, 100]         // no physical range
  ];
  for (var i = 0; i < cases.length; i++) {
    var o = parsed(HEAD + cases[i][0] + " 09 57 85 01 75 10 95 01 b1 82" + TAIL).objectList["UPS.PowerSummary.DelayBeforeShutdown"];
    assertEqual([o.min, o.max, o.phyMin, o.phyMax], [cases[i][1], cases[i][2], cases[i][3], cases[i][4]], "case " + i);
  }
});

test("the small and large descriptor fixtures", function () {
  var small = parsed(hidHex(hidFixture("small_ups")));
  assertEqual(Object.keys(small.objectList).length, 21);
  assertEqual(small.objectCount, 28);
  var expect = [
    ["UPS.PowerSummary.iProduct", "F001", 0, 8, 1, "", 0, 0, 255],
    ["UPS.PowerSummary.PresentStatus.ACPresent", "F002", 0, 1, 1, "", 0, 0, 1],
    ["UPS.PowerSummary.PresentStatus.Good", "F002", 6, 1, 1, "", 0, 0, 1],
    ["UPS.PowerSummary.RunTimeToEmpty", "F003", 8, 16, 1, "s", 0, 0, 65535],
    ["UPS.PowerSummary.DelayBeforeStartup", "F005", 16, 16, 1, "s", 0, -1, 32767],
    ["UPS.PowerSummary.ConfigVoltage", "F006", 0, 16, 1, "V", 0, 0, 500],
    ["UPS.Input.Frequency", "F008", 16, 16, 1, "Hz", -2, 0, 7000],
    ["UPS.Battery.Voltage", "F010", 0, 16, 1, "V", -2, 0, 65535]
  ];
  for (var i = 0; i < expect.length; i++) assertEqual(fields(small.objectList[expect[i][0]]), expect[i]);
  assertEqual(small.reportList.F002[7], {offset: 7, size: 1, count: 1});
  assertEqual(small.reportList.I002.length, 8);

  var bytes = hidFixture("large_ups"), large = parsed(hidHex(bytes));
  assertTrue(bytes.length > 4096, "large fixture size " + bytes.length);
  assertEqual(Object.keys(large.objectList).length, 480);
  var paths = [
    ["UPS.PowerSummary.iModel", "F001", 24, 8, 1, "", 0, 0, 255],
    ["UPS.PowerSummary.PresentStatus.FanFailure", "F002", 13, 1, 1, "", 0, 0, 1],
    ["UPS.PowerSummary.RunTimeToEmpty", "F003", 24, 32, 1, "s", 0, 0, 2147483647],
    ["UPS.BatterySystem.Battery[2].Current", "F007", 32, 16, 1, "A", -2, -32768, 32767],
    ["UPS.PowerConverter.Input[5].Phase[3].ApparentPower", "F028", 56, 24, 1, "", 0, 0, 16777215],
    ["UPS.OutletSystem.Outlet[3].DelayBeforeReboot", "F043", 32, 16, 1, "s", 0, -1, 32767],
    ["UPS.Environment.Sensor[8].Temperature", "F056", 0, 16, 1, "°K", -1, -400, 1500],
    ["UPS.HistorySystem.(0xffff/0x3b)", "F057", 16, 16, 31, "", 0, 0, 65535],
    ["UPS.HistorySystem.Event[c].State", "F061", 64, 8, 6, "", 0, 0, 255],
    ["UPS.Phase[1].Register", "F255", 0, 8, 1, "", 0, 0, 255]
  ];
  for (var j = 0; j < paths.length; j++) assertEqual(fields(large.objectList[paths[j][0]]), paths[j]);
  assertEqual(large.objectList["UPS.OutletSystem.Outlet[2].DelayBeforeShutdown"].phyMax, 1966020);
});

test("malformed descriptors fail cleanly with their cause", function () {
  var big = "";
  for (var i = 0; i < 1100; i++) big += "09 30 ";
  var cases = [
    // [descriptor, cause]
    [HEAD + "09 30 85 01 75 08 95 01 b1 82 c0", "1 collection(s) not closed"],
    ["09 30 a1 00 c0 c0", "end of collection without collection at byte 5"],
    [HEAD + "09 30 85 01 75 00 95 01 b1 82" + TAIL, "report size 0"],
    [HEAD + "09 30 85 01 77 40 42 0f 00 95 01 b1 82" + TAIL, "report F001 of 125001 bytes"],
    [HEAD + "09 30 85 01 75 01 96 ff ff b1 82" + TAIL, "report F001 of 8193 bytes"],
    [HEAD + "09 30 85 01 75 28 95 01 b1 82" + TAIL, "field of 40 bits in report F001"],
    [HEAD + big + TAIL, "more than 1024 pending usages"],
    [HEAD + "09 30 85 01 75 08 96 ff", "item 0x96 at byte 16 runs past the end"],
    [HEAD + "fe 05 00 01", "long item at byte 10 runs past the end"],
    [HEAD + "86 00 01" + TAIL, "report ID 256"],
    [HEAD + "55 7f 09 30 85 01 75 08 95 01 b1 82" + TAIL, "unit exponent 127"],
    [HEAD + "57 00 00 00 80 09 30 85 01 75 08 95 01 b1 82" + TAIL, "unit exponent -2147483648"]
  ];
  // Mutants the fuzz run (bench/hid_fuzz_bench.sh) found decoding to NaN or Infinity.
  var found = ["fuzz_exponent_nan", "fuzz_exponent_huge", "fuzz_exponent_infinity"];
  for (var f = 0; f < found.length; f++) cases.push([hidHex(hidFixture(found[f])), "unit exponent "]);
  var deep = "";
  for (var d = 0; d < 40; d++) deep += "09 04 a1 00 ";
  cases.push([deep, "collections nested deeper than 32"]);
  for (var k = 0; k < cases.length; k++) {
    var layer = new HIDLayer({});
    assertThrows(function () { layer.parseReportDescriptor(H(cases[k][0])); }, "bad descriptor: " + cases[k][1], "case " + k);
    assertEqual([layer.objectCount, Object.keys(layer.objectList).length], [0, 0], "nothing left of case " + k);
  }
});

test("extract and inject: bits, sign, exponent and physical range", function () {
  var cases = [
    // [object fields, report hex, element, value]
    [{offset: 0, size: 16, min: 0, max: 32767, exponent: 0}, "01 f6 ff", 0, -10],
    [{offset: 0, size: 16, min: 0, max: 32767, exponent: -2}, "01 f6 ff", 0, -0.1],
    [{offset: 0, size: 16, min: 0, max: 65535, exponent: 0}, "01 f6 ff", 0, 65526],
    [{offset: 0, size: 16, min: -1, max: 32767, exponent: 0}, "01 ff ff", 0, -1],
    [{offset: 0, size: 16, min: 0, max: 500, exponent: -2}, "01 fa 59", 0, 230.34],
    [{offset: 0, size: 8, min: 0, max: 255, exponent: 2}, "01 0c", 0, 1200],
    [{offset: 3, size: 1, min: 0, max: 1, exponent: 0}, "01 08", 0, 1],
    [{offset: 3, size: 1, min: 0, max: 1, exponent: 0}, "01 f7", 0, 0],
    [{offset: 4, size: 12, min: -2048, max: 2047, exponent: 0}, "01 f0 ff", 0, -1],
    [{offset: 6, size: 4, min: 0, max: 15, exponent: 0}, "01 c0 03", 0, 15],
    [{offset: 8, size: 24, min: 0, max: 16777215, exponent: 0}, "01 00 01 02 03", 0, 0x030201],
    [{offset: 0, size: 32, min: 0, max: 2147483647, exponent: 0}, "01 ff ff ff 7f", 0, 2147483647],
    [{offset: 0, size: 32, min: -2147483648, max: 2147483647, exponent: 0}, "01 fe ff ff ff", 0, -2],
    [{offset: 8, size: 8, min: 0, max: 255, exponent: 0}, "01 00 05 06 07", 2, 7],
    // minutes on the wire: logical -1..32767, physical -60..1966020 s
    [{offset: 0, size: 16, min: -1, max: 32767, phyMin: -60, phyMax: 1966020, exponent: 0}, "01 02 00", 0, 120],
    [{offset: 0, size: 16, min: -1, max: 32767, phyMin: -60, phyMax: 1966020, exponent: 0}, "01 ff ff", 0, -60],
    [{offset: 0, size: 8, min: 0, max: 100, phyMin: 0, phyMax: 1000, exponent: -1}, "01 32", 0, 50]
  ];
  var layer = new HIDLayer({});
  for (var i = 0; i < cases.length; i++) {
    var o = cases[i][0], report = H(cases[i][1]);
    assertEqual(layer.extract(report, o, cases[i][2]), cases[i][3], "extract case " + i);
    var blank = H("01"), back = layer.inject(blank, o, cases[i][3], cases[i][2]);
    assertEqual(layer.extract(back, o, cases[i][2]), cases[i][3], "inject case " + i);
    var same = layer.inject(report, o, cases[i][3], cases[i][2]);
    assertEqual(hidHex(same), hidHex(report), "inject keeps the other bits, case " + i);
  }
  assertEqual(layer.extract(H("01 05"), {offset: 4, size: 8, min: 0, max: 255, exponent: 0}, 0), null, "short report");
  assertEqual(layer.extract(H("01"), {offset: 0, size: 8, min: 0, max: 255, exponent: 0}, 0), null, "no data");
  assertThrows(function () { layer.inject(H("01 00"), {offset: 0, size: 8, min: 0, max: 255, exponent: 0}, 256, 0); },
               "does not fit 8 bits");
  assertThrows(function () { layer.inject(H("01 00"), {offset: 0, size: 8, min: 0, max: 255, exponent: 0}, "x", 0); },
               "is not a number");
  assertEqual([HIDLayer.formatValue(0xFF, 1), HIDLayer.formatValue(0x7F, 1), HIDLayer.formatValue(0xFFF6, 2),
               HIDLayer.formatValue(0x800000, 3)], [-1, 127, -10, -8388608]);
});

test("countdowns: no countdown is the raw -1 whatever the field's exponent or physical range", function () {
  var cases = [
    // [global items of the field, usage, raw report data, value read, value written, raw data written]
    ["66 01 10 55 0f 15 ff 26 ff 7f", "57", "ff ff", -1, -1, "ff ff"],      // tenths of a second: not -0.1
    ["66 01 10 55 0f 15 ff 26 ff 7f", "57", "2c 01", 30, 30, "2c 01"],
    ["66 01 10 55 01 15 ff 26 ff 7f", "57", "ff ff", -1, -1, "ff ff"],      // tens of seconds: not -10
    ["66 01 10 55 01 15 ff 26 ff 7f", "57", "03 00", 30, 30, "03 00"],
    // minutes on the wire (Physical Minimum -60, as a consumer UPS's descriptor has it): not -60;
    // and writing -1 must not send the raw 0, "at once"
    ["15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10", "57", "ff ff", -1, -1, "ff ff"],
    ["15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10", "57", "02 00", 120, 120, "02 00"],
    ["15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10", "57", "00 00", 0, 0, "00 00"],
    ["15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10", "56", "ff ff", -1, -1, "ff ff"],   // DelayBeforeStartup
    ["15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10", "55", "ff ff", -1, -1, "ff ff"],   // DelayBeforeReboot
    ["15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10", "57", "fe ff", -1],    // below -1: none the class knows
    ["15 00 26 ff 7f 66 01 10", "57", "ff ff", -1, -1, "ff ff"],            // Logical Minimum 0: above the maximum
    ["15 00 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10", "57", "00 00", -1],    // a range that scales raw 0 below 0
    // not a countdown: the physical value of the same raw value
    ["15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10", "30", "ff ff", -60, -60, "ff ff"],
    ["06 ff ff 15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10", "5d", "ff ff", -60, -60, "ff ff"]  // vendor ShutdownTimer
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i], layer = parsed(HEAD + c[0] + " 09 " + c[1] + " 85 01 75 10 95 01 b1 82" + TAIL);
    var path = Object.keys(layer.objectList)[0], o = layer.objectList[path];
    assertEqual(layer.extract(H("01 " + c[2]), o, 0), c[3], "read, case " + i);
    if (c.length > 4) assertEqual(hidHex(layer.inject(H("01 55 55"), o, c[4], 0)), hidHex(H("01 " + c[5])), "write, case " + i);
    assertEqual(o.countdown === true, c[1] != "30" && c[1] != "5d", "case " + i + " " + path);
  }
  var minutes = parsed(HEAD + cases[4][0] + " 09 57 85 01 75 10 95 01 b1 82 09 57 81 82" + TAIL);
  var o5 = minutes.objectList["UPS.PowerSummary.DelayBeforeShutdown"];
  assertThrows(function () { minutes.inject(H("01 00 00"), o5, -60, 0); }, "is no countdown");
  assertThrows(function () { minutes.inject(H("01 00 00"), o5, -2, 0); }, "is no countdown");
  assertEqual(minutes.decodeInput(H("01 ff ff")), [{path: "UPS.PowerSummary.DelayBeforeShutdown", value: -1}],
              "an Input countdown as well");
  for (var r = 0; r < HIDLayer.COUNTDOWNS.length; r++) {
    var row = HIDLayer.COUNTDOWNS[r];
    assertEqual(HIDLayer.usageName(row[0], row[1]), row[2], "row " + r + " names its usage");
  }
});

test("identification: serial number, product name, manufacturer, descriptor index", function () {
  var cases = [
    // [strings, release, id, reportDescriptorIndex]
    [{1: "EATON", 2: "Ellipse ECO", 3: "G355E01017"}, 0x0100, "G355E01017", 0],
    [{1: "EATON", 2: "Ellipse ECO", 3: "000"}, 0x0200, "EllipseECO", 1],
    [{1: "EATON", 2: "Protection Station", 3: " AB12  \x00"}, 0x0202, "AB12", 1],
    [{2: "Back UPS", 3: "Blank"}, 0x0106, "BackUPS", 0],
    [{2: "Back UPS", 3: "\u00e9t\u00e9"}, 0x0106, "BackUPS", 0],
    [{2: "Back UPS"}, 0x0106, "BackUPS", 0]
  ];
  for (var i = 0; i < cases.length; i++) {
    var t = layerOn({descriptor: "", strings: cases[i][0], release: cases[i][1]});
    assertTrue(t.layer.open(), "case " + i);
    assertEqual([t.rec.connected, t.rec.id, t.rec.reportDescriptorIndex, t.rec.manufacturer || ""],
                [true, cases[i][2], cases[i][3], cases[i][0][1] || ""], "case " + i);
  }
  var none = layerOn({descriptor: "", strings: {}});
  assertFalse(none.layer.open(), "neither serial number nor product");
  var closed = layerOn({descriptor: "", openFails: true});
  assertFalse(closed.layer.open());
  assertThrows(function () { closed.layer.request({requestType: 0x80, request: 6, value: 0x100, index: 0, length: 18}); },
               "is not connected");
  var t2 = layerOn({descriptor: "", strings: {2: "UPS"}});
  t2.layer.open();
  t2.layer.close();
  assertEqual([t2.rec.connected, t2.fake.closed], [false, 1]);
});

test("report descriptors are read whole, with a fallback to descriptor index 0", function () {
  var large = hidFixture("large_ups");
  var cases = [
    // [model, objects expected, requests for the report descriptor]
    [{descriptor: large}, 480, 1],
    [{descriptor: large, block: 4096, offsets: true}, 480, 2],        // a link that answers in blocks
    [{descriptor: large, block: 4096, offsets: false}, 0, 2],         // blocks without offsets: truncated
    [{descriptor: large, release: 0x0200}, 480, 1],                  // HID descriptor 1 absent: index 0
    [{descriptor: large, release: 0x0200}, 480, 2, {reportDescriptorSize: large.length}],  // report descriptor 1 absent
    [{descriptor: large, release: 0x0200, hidIndex: [0, 1]}, 480, 1],
    [{descriptor: large, noHid: true}, 480, 1, {reportDescriptorSize: large.length}],
    [{descriptor: large, noHid: true}, 0, 0]
  ];
  for (var i = 0; i < cases.length; i++) {
    var t = layerOn(cases[i][0], cases[i][3]), lines = [];
    t.rec.connected = true;
    if (cases[i][0].release) {
      t.rec.id = undefined;
      t.fake.model.strings = {2: "UPS"};
      t.layer.open();
    }
    lines = capturedErrors(function () { t.layer.initObjectList(); });
    assertEqual(Object.keys(t.layer.objectList).length, cases[i][1], "case " + i + " " + Assert.show(lines));
    var reads = t.fake.requests.filter(function (r) { return r.value >> 8 == 0x22; });
    assertEqual(reads.length, cases[i][2], "report descriptor requests of case " + i);
    if (reads.length) assertEqual(reads[0].length, large.length, "one request for the whole descriptor");
  }
  var none = layerOn({descriptor: large, noHid: true});
  none.rec.connected = true;
  assertEqual(capturedErrors(function () { none.layer.initObjectList(); }),
              ["HIDLayer: Error when reading HID report descriptor", "HIDLayer: Unable to get the report descriptor size"]);
  var bad = layerOn({descriptor: H(HEAD + "09 30")});
  bad.rec.connected = true;
  assertEqual(capturedErrors(function () { bad.layer.initObjectList(); }),
              ["HIDLayer: Unable to get and parse report descriptor: bad descriptor: 2 collection(s) not closed"]);
  assertEqual(bad.layer.get("UPS.PowerSummary.Voltage"), null);
});

// A small device: report 1 strings (constant), 2 status bits, 3 a 16-bit signed volatile value
// and a 2-element array, 5 minutes-counted delay, 254 firmware.
var DEVICE = HEAD + "85 01 15 00 26 ff 00 75 08 95 02 09 fe 09 ff b1 03 " +
    "85 02 25 01 75 01 95 02 05 85 09 d0 09 44 b1 82 95 06 b1 03 05 84 " +
    "85 03 16 00 80 26 ff 7f 75 10 95 01 09 31 b1 82 09 30 95 02 b1 82 " +
    "85 05 15 ff 26 ff 7f 35 c4 47 c4 ff 1d 00 66 01 10 09 57 95 01 b1 82 65 00 35 00 45 00 " +
    "85 fe 15 00 26 ff 00 75 08 09 e2 b1 82" + TAIL;

function device(reports, extra) {
  var t = layerOn({descriptor: H(DEVICE), strings: {2: "Ellipse", 3: "SN1", 4: "Ellipse PRO", 5: "XYZ"},
                   reports: reports || {1: H("01 04 05"), 2: H("02 01"), 3: H("03 f6 ff e6 00 e7 00"), 5: H("05 ff ff")}},
                  extra);
  t.layer.open();
  t.layer.startSession();
  return t;
}

function reportReads(t) {
  return t.fake.requests.filter(function (r) { return r.requestType == 0xA1; }).map(function (r) { return r.value & 0xFF; });
}

test("get: decodes the whole report, caches it for the session, reads strings", function () {
  var t = device();
  assertEqual(t.layer.get("UPS.PowerSummary.Current"), -10);
  assertEqual([t.layer.get("UPS.PowerSummary.Voltage"), t.layer.get("UPS.PowerSummary.Voltage", 1),
               t.layer.get("UPS.PowerSummary.Voltage", 2)], [230, 231, undefined]);
  assertEqual(reportReads(t), [3], "one read for the report");
  assertEqual(t.layer.get("UPS.PowerSummary.iProduct"), "Ellipse PRO");
  assertEqual(t.layer.objectList["UPS.PowerSummary.iSerialNumber"].iValue, [5]);
  assertEqual(t.layer.get("UPS.PowerSummary.DelayBeforeShutdown"), -1, "no countdown, not -60 (raw -1 in minutes)");
  assertEqual(t.layer.get("UPS.PowerSummary.Nothing"), null);
  t.fake.model.reports[3] = H("03 0a 00 e6 00 e7 00");
  t.layer.startSession();
  assertEqual([t.layer.get("UPS.PowerSummary.Current"), t.layer.get("UPS.PowerSummary.iProduct")], [10, "Ellipse PRO"]);
  assertEqual(reportReads(t), [3, 1, 5, 3], "a new session reads again; constant objects never");
  assertEqual(t.layer.maxReportLength, 7);
  assertTrue(t.fake.requests.filter(function (r) { return r.requestType == 0xA1; })
             .every(function (r) { return r.length == 7 && r.timeout == 700 && r.index === 0; }));
});

test("get: wrong answers are asked once more after a pause, then give null with a logged cause", function () {
  var t = device();
  t.fake.model.answers = {3: [H("02 01"), H("03 f6 ff e6 00 e7 00")]};
  assertEqual(t.layer.get("UPS.PowerSummary.Current"), -10);
  assertEqual(t.layer.pauses, [1000]);
  t.layer.startSession();
  t.fake.model.answers = {3: ["", H("04 00")]};
  var lines = capturedErrors(function () { assertEqual(t.layer.get("UPS.PowerSummary.Current"), null); });
  assertEqual(lines, ["HIDLayer: get('UPS.PowerSummary.Current'): Unable to retrieve object in report 'F003': no valid answer"]);
  t.layer.startSession();
  t.fake.model.reports[3] = H("03 f6");
  assertEqual(t.layer.get("UPS.PowerSummary.Current"), null, "a short report decodes nothing");
  delete t.fake.model.reports[254];
  lines = capturedErrors(function () { assertEqual(t.layer.get("UPS.PowerSummary.Value"), null); });
  assertEqual(lines, [], "report 254 fails silently");
});

test("getAll: every feature report once; three failures in a row stop it", function () {
  var t = device();
  assertTrue(t.layer.getAll());
  assertEqual(reportReads(t), [1, 2, 3, 5]);
  var f = device({1: H("01 04 05")});
  var lines = capturedErrors(function () { assertFalse(f.layer.getAll()); });
  assertEqual(reportReads(f), [1, 2, 3, 5]);
  assertEqual(lines.slice(-1), ["HIDLayer: Cancel getAll() activity: errorCount=3"]);
  assertEqual(lines[1], "HIDLayer: getAll() / Error#1: Unable to retrieve 'UPS.PowerSummary.ACPresent' [#F002] on 'SN1'");
});

test("set: read, change the field, write the whole report to the interface, read back", function () {
  var cases = [
    // [path, value, index, report written (hex), read back]
    ["UPS.PowerSummary.ACPresent", 0, 0, "02 00", 0],
    ["UPS.PowerSummary.Charging", 1, 0, "02 03", 1],
    ["UPS.PowerSummary.Voltage", 240, 1, "03 f6 ff e6 00 f0 00", 240],
    ["UPS.PowerSummary.Voltage", [220, 221], 0, "03 f6 ff dc 00 dd 00", 220],
    ["UPS.PowerSummary.Current", -2, 0, "03 fe ff e6 00 e7 00", -2],
    ["UPS.PowerSummary.DelayBeforeShutdown", 7200, 0, "05 78 00", 7200],    // 120 minutes
    ["UPS.PowerSummary.DelayBeforeShutdown", -1, 0, "05 ff ff", -1]         // cancel: the raw -1, not 0 ("at once")
  ];
  for (var i = 0; i < cases.length; i++) {
    var t = device(undefined, {interfaceNumber: 1});
    t.layer.initObjectList();
    assertEqual(t.layer.set(cases[i][0], cases[i][1], cases[i][2]), cases[i][4], "case " + i);
    assertEqual(t.fake.writes.length, 1, "case " + i);
    var w = t.fake.writes[0];
    assertEqual([hidHex(w.bytes), w.length, w.index, w.id], [hidHex(H(cases[i][3])), H(cases[i][3]).length, 1, H(cases[i][3]).charCodeAt(0)],
                "case " + i);
  }
  var refused = device(undefined, {});
  refused.layer.initObjectList();
  refused.fake.model.refuse = true;
  var lines = capturedErrors(function () { assertEqual(refused.layer.set("UPS.PowerSummary.Current", 3), false); });
  assertTrue(/set\('UPS.PowerSummary.Current'\): Unable to write report 'F003'/.test(lines[0]), Assert.show(lines));
  var lost = device({2: H("02 01")});
  lost.layer.initObjectList();
  assertEqual(lost.layer.set("UPS.PowerSummary.Current", 3), false, "no report to start from");
  assertEqual(capturedErrors(function () { assertEqual(lost.layer.set("UPS.Nothing", 3), null); }),
              ["HIDLayer: Object UPS.Nothing not available"]);
  var full = device();
  full.layer.initObjectList();
  assertEqual(full.layer.set("UPS.PowerSummary.Current", 70000), false, "a value that does not fit");
  assertEqual(full.fake.writes.length + lost.fake.writes.length, 0);
  assertThrows(function () { new HIDLayer({}).set("UPS.PowerSummary.Current", 1); }, "HIDLayer not initialized");
});

test("productInfo falls back to the USB strings without descriptor strings", function () {
  var t = layerOn({descriptor: H(HEAD + "85 03 75 10 95 01 09 31 b1 82" + TAIL), strings: {1: "ACME", 2: "Power 1500", 3: "Q1"},
                   reports: {3: H("03 00 00")}});
  t.layer.open();
  assertEqual(t.layer.productInfo(), {product: "Power 1500", serialNumber: "Q1", manufacturer: "ACME"});
  var d = device();
  assertEqual(d.layer.productInfo(), {product: "Ellipse PRO", serialNumber: "XYZ", manufacturer: ""});
});

test("a device without report IDs: reports carry no ID byte either way", function () {
  var t = layerOn({descriptor: H("05 84 09 04 a1 01 09 30 15 00 26 ff 00 75 08 95 02 b1 82 c0"), strings: {3: "N1"},
                   reports: {0: H("e6 e7")}});
  t.layer.open();
  t.layer.startSession();
  assertEqual([t.layer.get("UPS.Voltage"), t.layer.get("UPS.Voltage", 1)], [230, 231]);
  assertEqual(t.layer.set("UPS.Voltage", 220, 1), 220);
  assertEqual([hidHex(t.fake.writes[0].bytes), t.fake.writes[0].length, t.fake.writes[0].id], ["e6dc", 2, 0]);
});

// The low-cost model flags every Feature field Non Volatile (fixture sim_budget): report 1 string
// indices and Rechargeable, 3 status bits, 4 charge and runtime (both also Input reports).
function budget(reports) {
  var t = layerOn({descriptor: hidFixture("sim_budget"), strings: {1: "Budget Power", 2: "BP 800", 3: "000000000000"},
                   reports: reports || {1: H("01 02 01 03 01"), 3: H("03 03"), 4: H("04 64 08 07")}});
  t.layer.open();
  t.layer.startSession();
  return t;
}

function stringReads(t) {
  return t.fake.requests.filter(function (r) { return r.requestType == 0x80 && (r.value >> 8) == 3; }).length;
}

test("a descriptor without any Volatile Feature field: every field is read in every session", function () {
  var t = budget(), PS = "UPS.PowerSummary.";
  assertEqual(Object.keys(t.layer.objectList).filter(function (p) { return t.layer.objectList[p].constant; }), []);
  var rows = [
    // [report 3 of the device, ACPresent, Discharging, report 4, RemainingCapacity]
    ["03 03", 1, 0, "04 64 08 07", 100],
    ["03 04", 0, 1, "04 5a 08 07", 90],
    ["03 01", 1, 0, "04 5b 08 07", 91]
  ];
  var strings = -1;
  for (var i = 0; i < rows.length; i++) {
    t.fake.model.reports[3] = H(rows[i][0]);
    t.fake.model.reports[4] = H(rows[i][3]);
    t.layer.startSession();
    assertEqual([t.layer.get(PS + "PresentStatus.ACPresent"), t.layer.get(PS + "PresentStatus.Discharging"),
                 t.layer.get(PS + "RemainingCapacity"), t.layer.get(PS + "iName")], [rows[i][1], rows[i][2], rows[i][4], "BP 800"],
                "session " + i);
    if (strings < 0) strings = stringReads(t);
  }
  assertEqual(reportReads(t).filter(function (id) { return id == 1; }).length, 3, "the string report is read again too");
  assertEqual(stringReads(t), strings, "but unchanged string indices are not asked again");
});

test("decodeInput: the named fields of an Input report, and their Feature twins follow", function () {
  var t = budget(), PS = "UPS.PowerSummary.";
  t.layer.getAll();
  var cases = [
    // [Input report, [[path, value] ...] expected (first ones)]
    ["03 05", [[PS + "PresentStatus.ACPresent", 1], [PS + "PresentStatus.Charging", 0], [PS + "PresentStatus.Discharging", 1]]],
    ["04 32 10 0e", [[PS + "RemainingCapacity", 50], [PS + "RunTimeToEmpty", 3600]]],
    ["04 32", [[PS + "RemainingCapacity", 50]]],   // short: only the whole fields
    ["09 01", []],                                 // a report the descriptor does not describe
    ["", []]
  ];
  for (var i = 0; i < cases.length; i++) {
    var got = t.layer.decodeInput(H(cases[i][0])).map(function (f) { return [f.path, f.value]; });
    assertEqual(got.slice(0, cases[i][1].length), cases[i][1], "case " + i);
  }
  assertEqual(t.layer.decodeInput(H("03 05")).length, 8);
  assertEqual([t.layer.get(PS + "PresentStatus.ACPresent"), t.layer.get(PS + "PresentStatus.Discharging"),
               t.layer.get(PS + "RemainingCapacity")], [1, 1, 50], "the cached Feature values follow");
  var bare = layerOn({descriptor: H("05 84 09 04 a1 01 09 30 15 00 26 ff 00 75 08 95 01 81 02 c0")});
  bare.layer.parseReportDescriptor(bare.fake.model.descriptor);
  assertEqual(bare.layer.decodeInput(H("e6")), [{path: "UPS.Voltage", value: 230}], "no report IDs: no ID byte");
});
