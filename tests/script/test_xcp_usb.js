// test_xcp_usb.js: the XCP USB transport (scripts/libs/core/xcp_usb.js) over the script USB
// replayer (tests/script/lib/usb_replay.js) with model files written here: answer extraction
// from one interrupt read holding several blocks (and every failed check), the vendor's
// control request, retries, string descriptors, and the XCP layer identifying and initialising
// a UPS over USB.
include("tests/script/lib/usb_replay.js");
include("scripts/libs/core/xcp_usb.js");
include("tests/script/lib/xcp_ups.js");

var NodeManager = {set: function (node, object, value) { node.status[object] = value; }};
var B = XcpUps.bytes, A = XcpUps.answerBlocks;
var usbDir = tempDir() + "/xcpusb";
File.createDir(usbDir);
var logged = [];
Debug.hooks.XCPUSB = function (m, text) { logged.push(text); };

function block(number, seq, data) {
  var body = B([0xAB, number, data.length, seq]) + data;
  return body + String.fromCharCode(XCP.checksum_calc(body));
}

// Loads a model of one XCP device (vendor, product) with the given extra lines.
function model(vendor, product, lines) {
  var path = usbDir + "/model" + (++model.n) + ".txt";
  File.put(path, ["device 1 7 " + vendor + " " + product + " class=255", "string 2 Sim UPS", "string 3 SIM123"]
           .concat(lines).join("\n") + "\n");
  UsbReplay.load(path);
  NodeManager.usbLink = new USB();
  var list = NodeManager.usbLink.enumerate();
  assertEqual(list.length, 1);
  var rec = {dirName: list[0].dirName, fileName: list[0].fileName, idVendor: vendor, idProduct: product, mode: "XCP_USB"};
  return rec;
}
model.n = 0;

test("extract_data: several blocks in one read, and every failed check", function () {
  var two = block(3, 0x01, "\x50") + block(3, 0x82, "\x80");
  var cases = [
    // [command, bytes of one read, data or false, logged text]
    [0x33, two, "\x50\x80"],
    [0x33, block(3, 0x01, "\x50") + block(3, 0x02, "\x80"), "\x50\x80", "complete blocks without the last flag"],
    [0x33, two + "\x00\x00", "\x50\x80", "bytes after the last block are not read"],
    [0x33, block(3, 0x01, "\x50") + block(3, 0x83, "\x80"), false, "Not the right sequence received 131"],
    [0x33, block(4, 0x81, "\x50"), false, "Receive error (Request command): 4"],
    [0xA0, block(9, 0x81, "\x31"), false, "Receive error (Requested only mode command): 9"],
    [0xA0, block(1, 0x81, "\x31"), "\x31"],
    [0x8A, block(9, 0x81, "\x31"), "\x31"],
    [0x33, B([0xAB, 3, 0, 0x81, 0xCF]), false, "Receive error (length): packet length 0"],
    [0x33, block(3, 0x81, "\x50\x80").substring(0, 6), false, "Receive error (data): got 6 bytes instead of 7"],
    [0x33, block(3, 0x81, "\x50\x80").substring(0, 6) + "\x00", false, "Checksum error"],
    [0x33, B([0xAB, 3]), false, "Receive error (data): got 2 bytes instead of 5"]
  ];
  for (var i = 0; i < cases.length; i++) {
    logged = [];
    assertEqual(XCPUSB.extract_data(cases[i][0], cases[i][1]), cases[i][2], "case " + i);
    if (cases[i][2] === false) assertEqual(logged[logged.length - 1], cases[i][3], "text of case " + i);
  }
});

test("commands go out as the vendor's control request; answers come from the interrupt endpoint", function () {
  var frame = XcpUps.hex(XCP.buildFrame([0x33]));
  var answer = XcpUps.hex(A(0x33, "\x50\x80\x00\x00\x00", 2));
  var cases = [
    // [vendor, control line]
    [0x06DA, "control 0x42 0x0D 0 0 ok"],
    [0x0592, "control 0x00 0x07 0x0304 0 ok"]
  ];
  for (var i = 0; i < cases.length; i++) {
    var rec = model(cases[i][0], 0x0002, [cases[i][1], "interrupt 0x81 report " + answer]);
    var link = new XCPUSB();
    assertTrue(link.open(rec), "open " + i);
    logged = [];
    assertEqual(link.command_sequence(rec, [0x33]), "\x50\x80\x00\x00\x00", "answer " + i);
    assertEqual(logged[0], "send_command: " + frame.replace(/(..)(?!$)/g, "$1 "), "frame sent " + i);
    link.close(rec);
  }
});

test("a control request that fails three times still leads to an answer read; silence gives false", function () {
  var rec = model(0x06DA, 0x0002, ["control 0x42 0x0D 0 0 stall",
                                   "interrupt 0x81 report " + XcpUps.hex(A(0x31, "\x01\x02\x03"))]);
  var link = new XCPUSB();
  assertTrue(link.open(rec));
  assertEqual(link.command_sequence(rec, [0x31]), "\x01\x02\x03");
  var quiet = model(0x06DA, 0x0002, ["control 0x42 0x0D 0 0 ok", "interrupt 0x81 after 100 io",
                                     "interrupt 0x81 report " + XcpUps.hex(block(4, 0x81, "\x00")),
                                     "interrupt 0x81 io"]);
  assertTrue(link.open(quiet));
  assertEqual(link.command_sequence(quiet, [0x33]), false, "three failed attempts");
});

test("an answer is gathered over as many reads as its blocks take", function () {
  var one = block(3, 0x01, "\x50"), last = block(3, 0x82, "\x80");
  var cases = [
    // [the interrupt reads, data or false]
    [[one + last], "\x50\x80"],
    [[one, last], "\x50\x80"],                                    // a transfer per block
    [[one.substring(0, 3), one.substring(3) + last.substring(0, 6), last.substring(6)], "\x50\x80"],
    [[one, "io"], "\x50"],                                         // no last flag, then nothing: as read
    [[one.substring(0, 5), "io", one + last], "\x50\x80"]          // a block cut short: the next attempt
  ];
  for (var i = 0; i < cases.length; i++) {
    var lines = ["control 0x42 0x0D 0 0 ok"], reads = cases[i][0];
    for (var j = 0; j < reads.length; j++)
      lines.push("interrupt 0x81 " + (reads[j] == "io" ? "io" : "report " + XcpUps.hex(reads[j])));
    lines.push("interrupt 0x81 io", "interrupt 0x81 io", "interrupt 0x81 io");
    var rec = model(0x06DA, 0x0002, lines), link = new XCPUSB();
    assertTrue(link.open(rec), "open " + i);
    assertEqual(link.command_sequence(rec, [0x33]), cases[i][1], "case " + i);
  }
  var missing = [["", 4], [one.substring(0, 2), 2], [one.substring(0, 4), 2], [one, 4], [one + last, 0],
                 [B([0xAB, 3, 0, 0x81]), 0], [one + last.substring(0, 1), 3]];
  for (var k = 0; k < missing.length; k++) assertEqual(XCPUSB.missing(missing[k][0]), missing[k][1], "missing " + k);
});

test("open reads the device descriptor and its strings; an unknown device does not open", function () {
  XCPUSB.langid = -1;
  var rec = model(0x0592, 0x0004, []);
  var link = new XCPUSB();
  logged = [];
  assertTrue(link.open(rec));
  assertTrue(logged.indexOf("iProduct=Sim UPS") >= 0, logged.join("\n"));
  assertTrue(logged.indexOf("iSerialNumber=SIM123") >= 0, logged.join("\n"));
  assertEqual(XCPUSB.langid, 0x0409);
  link.close(rec);
  assertFalse(link.open({dirName: "009", fileName: "099", idVendor: 0x0592}), "no such device");
});

test("the XCP layer identifies and initialises a UPS over USB, answers in several blocks", function () {
  var m = XcpUps.model({});
  var order = [[0x36], [0x40], [0x36], [0x31], [0x43], [0x3C], [0x34]];
  var lines = ["control 0x42 0x0D 0 0 ok"];
  for (var i = 0; i < order.length; i++)
    lines.push("interrupt 0x81 report " + XcpUps.hex(A(order[i][0], XcpUps.answer(m, order[i]), 16)));
  var rec = model(0x06DA, 0x0002, lines);
  rec.connection = new XCPUSB();
  var layer = new XCP(rec), node = {status: {}, data: {}};
  assertTrue(layer.open(), "open");
  assertEqual(rec.id, "AB123CD456");
  assertTrue(layer.init(node), "init");
  assertEqual(node.status["System.CommunicationDescription"], "USB device");
  assertEqual(node.status["System.Description"], "Model 1500");
  assertTrue(layer.get_meters(node, {"Charge": {xcp_id: "MID_PERCENTBATTERYLEFT"}}));
  assertEqual(node.status.Charge, 100);
  layer.close();
  assertFalse(rec.connected);
});
