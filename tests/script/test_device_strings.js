// test_device_strings.js: text that devices give, turned into the agent's UTF-8 byte strings
// and into node identifiers: HIDLayer.getString over a fake USB device (UTF-16 string
// descriptors, surrogates, units cut in half), HIDLayer.identifier and the identifier XCP's
// open makes from an 8-bit serial number or description. No identifier holds a control
// character or a byte sequence that is not UTF-8.
include("scripts/libs/hid_layer.js");
include("scripts/libs/xcp_layer.js");
include("tests/script/lib/hid_fake.js");
include("tests/script/lib/xcp_ups.js");

XCP.pause = function () {};

// The bytes of a byte string as hexadecimal pairs, for readable failures.
function dsHex(s) {
  var out = [];
  for (var i = 0; i < s.length; i++) out.push(hex(s.charCodeAt(i), s.charCodeAt(i) > 0xFF ? 4 : 2));
  return out.join(" ");
}

function dsSame(got, expected, what) {
  if (got !== expected) Assert.fail(what + ": expected " + dsHex(expected) + ", got " + dsHex(got));
}

// True when `bytes` (a byte string) is well-formed UTF-8: no character above 0xFF, no stray
// continuation byte, no cut, overlong or surrogate sequence.
function dsIsUTF8(bytes) {
  if (/[^\x00-\xff]/.test(bytes)) return false;
  try {
    return utf8Encode(decodeURIComponent(escape(bytes))) === bytes;
  } catch (e) {
    return false;
  }
}

// No C0 control, DEL or C1 control (as UTF-8).
function dsNoControl(bytes) {
  return !/[\x00-\x1f\x7f]|\xc2[\x80-\x9f]/.test(bytes);
}

function dsLayer(strings) {
  var fake = new HidFake({strings: strings}), rec = fake.record({});
  rec.connected = true;
  return new HIDLayer(rec);
}

test("getString gives the UTF-8 bytes of the descriptor's UTF-16 text", function () {
  var cases = [
    // [descriptor text (UTF-16 units), expected bytes, what]
    ["SD650A0001", "SD650A0001", "ASCII"],
    ["Caf\u00e9", "Caf\xc3\xa9", "U+00E9"],
    ["\u20ac1", "\xe2\x82\xac1", "U+20AC: not the byte of U+00AC"],
    ["\u00ac1", "\xc2\xac1", "U+00AC"],
    ["\u010a", "\xc4\x8a", "U+010A: not a line feed"],
    ["A\ud83d\ude00B", "A\xf0\x9f\x98\x80B", "a surrogate pair is one character"],
    ["A\ud83dB", "A\xef\xbf\xbdB", "a lone high surrogate is U+FFFD"],
    ["A\ude00B", "A\xef\xbf\xbdB", "a lone low surrogate is U+FFFD"],
    ["AB\u0000CD", "AB", "the text ends at the first zero unit"],
    ["S\nN\u0085", "S\nN\xc2\x85", "controls are kept (the identifier rule deals with them)"]
  ];
  for (var i = 0; i < cases.length; i++) {
    var got = dsLayer({3: cases[i][0]}).getString(3, 255);
    dsSame(got, cases[i][1], cases[i][2]);
    assertTrue(dsIsUTF8(got), cases[i][2] + ": well-formed UTF-8");
  }
});

test("getString: odd lengths, a unit cut by the length, missing strings", function () {
  var layer = dsLayer({});
  var answers = [
    // [descriptor bytes, expected text]
    ["\x06\x03A\x00\xe9\x00", "A\xc3\xa9"],
    ["\x05\x03A\x00\xac", "A"],                    // the last unit is cut by the length byte
    ["\x08\x03A\x00", "A"],                        // the length says more than came
    ["\x04\x03\x3d\xd8", "\xef\xbf\xbd"],          // a high surrogate at the end
    ["\x01", ""],
    ["", ""]
  ];
  for (var i = 0; i < answers.length; i++) {
    layer.getDescriptor = (function (bytes) {
      return function () { return bytes; };
    })(answers[i][0]);
    dsSame(layer.getString(1, 255), answers[i][1], "answer " + i);
  }
  assertEqual(dsLayer({}).getString(2, 255), "", "a string the device refuses");
  assertEqual(dsLayer({}).getString(0, 255), "", "index 0 (the language list)");
});

test("HIDLayer.identifier: controls escaped, distinct serials stay distinct, valid UTF-8", function () {
  var cases = [
    // [serial (bytes), product (bytes), identifier]
    ["SD650A0001", "Sim", "SD650A0001"],
    [" SN 12  ", "Sim", "SN12"],
    ["SN1\n2", "Sim", "SN1\\n2"],
    ["SN1\r\n", "Sim", "SN1\\r\\n"],
    ["SN\x001\x00\x00", "Sim", "SN\\x001"],
    ["SN\t1\x7f", "Sim", "SN\\t1\\x7F"],
    ["SN\x1b[2J", "Sim", "SN\\x1B[2J"],
    ["SN\xc2\x851", "Sim", "SN\\x851"],
    ["SN\xe2\x82\xac", "Sim", "SN\xe2\x82\xac"],
    ["SN\xc2\xac", "Sim", "SN\xc2\xac"],
    ["000", "Sim Desk\n650", "SimDesk\\n650"],
    ["Blank", "Sim", "Sim"],
    ["\xc3\xa9SN", "Sim \xc3\xa9", "Sim\xc3\xa9"]
  ];
  var seen = {};
  for (var i = 0; i < cases.length; i++) {
    var id = HIDLayer.identifier(cases[i][0], cases[i][1]);
    dsSame(id, cases[i][2], "case " + i);
    assertTrue(dsIsUTF8(id) && dsNoControl(id), "case " + i + ": UTF-8 without control");
  }
  // Serials differing only by a control character, or by U+20AC against U+00AC, stay apart.
  var pairs = [["SN\n1", "SN1"], ["SN\x001", "SN1"], ["SN\u20ac", "SN\u00ac"]];
  for (var j = 0; j < pairs.length; j++) {
    var a = HIDLayer.identifier(dsLayer({3: pairs[j][0]}).getString(3, 255), "P");
    var b = HIDLayer.identifier(dsLayer({3: pairs[j][1]}).getString(3, 255), "P");
    assertTrue(a !== b, "pair " + j + ": " + dsHex(a) + " / " + dsHex(b));
  }
});

test("a HID device's identifier made by open holds no control and is UTF-8", function () {
  var fake = new HidFake({strings: {1: "Simtek\u00ae", 2: "Sim UPS", 3: "SN-\u00e9\u20ac\n| Forged\u007f\u0000more"}});
  var rec = fake.record({});
  var layer = new HIDLayer(rec);
  assertTrue(layer.open(), "opened");
  dsSame(rec.id, "SN-\xc3\xa9\xe2\x82\xac\\n|Forged\\x7F", "id");
  dsSame(rec.manufacturer, "Simtek\xc2\xae", "manufacturer");
});

test("XCP: the identifier from an 8-bit description is its Latin-1 text in UTF-8, controls escaped", function () {
  var cases = [
    // [serial block, description block, identifier]
    ["AB123CD456", "Model 1500", "AB123CD456"],
    ["AB\xe9\n12", "Model 1500", "AB12"],                         // the serial keeps [A-Za-z0-9_] only
    ["", "Mod\xe8le 1500", "Mod\xc3\xa8le1500"],
    ["", "UPS\xac", "UPS\xc2\xac"],
    ["", "UPS\x85\n\x7f", "UPS\\x85\\n\\x7F"],
    ["", "A\x00B", "A\\x00B"]
  ];
  for (var i = 0; i < cases.length; i++) {
    var m = XcpUps.model({serial: cases[i][0], description: cases[i][1]}), t = XcpUps.transport(m);
    var rec = {connection: t, connected: false, mode: "XCP_SERIAL", fileName: "/dev/ttyX"};
    var layer = new XCP(rec);
    assertTrue(layer.open(), "open " + i);
    dsSame(rec.id, cases[i][2], "case " + i);
    assertTrue(dsIsUTF8(rec.id) && dsNoControl(rec.id), "case " + i + ": UTF-8 without control");
  }
});
