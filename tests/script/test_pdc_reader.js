// test_pdc_reader.js: immediate notification in the HID UPS driver (scripts/drivers/ups_pdc.js):
// the reader of Input reports started with the node's device, over the script USB replayer
// (interrupt endpoint) and over a fake SHUT connection (notifications handed to
// record.onInputReport), on the low-cost model's descriptor (fixture sim_budget): reports reach
// the node's status, the reader holds no exchange lock while it waits, ends by itself when the
// device is gone, and close or a communication reset stop it.
include("tests/script/lib/nodes.js");
include("tests/script/lib/usb_replay.js");
include("scripts/libs/core/usb.js");
include("scripts/libs/hid_layer.js");
include("scripts/drivers/ups_pdc.js");
include("tests/script/lib/hid_fake.js");

var DRV = NM.driverList.ups_pdc, PS = "UPS.PowerSummary.", H = hidBytes;
var REPORTS = {1: "01 02 01 03 01", 2: "02 64 64 32 0a", 3: "03 03", 4: "04 64 08 07", 5: "05 ff ff", 6: "06 ff ff",
               7: "07 28 05", 8: "08 e6 00 f4 01", 9: "09 e6 00 23"};
var modelDir = tempDir() + "/pdcreader";
File.createDir(modelDir);

function quiet(layer) {
  layer.pause = function () {};
  return layer;
}

// Waits until ready() (the reader runs on its own thread meanwhile); ready()'s last answer.
function waitFor(ready, ms) {
  for (var waited = 0; !ready() && waited < (ms || 5000); waited += 10) System.sleep(10);
  return ready();
}

// A node of the driver on a budget UPS over the USB replayer whose interrupt endpoint plays
// `interrupts` (model-file actions): {node, record}.
function usbNode(interrupts) {
  var lines = ["device 1 4 0x0d9f 0x0004", "hid " + hidFixture("sim_budget").length,
               "report-descriptor " + hidHex(hidFixture("sim_budget")), "string 1 Budget Power", "string 2 BP 800",
               "string 3 000000000000", "kernel-driver"];
  for (var id in REPORTS) lines.push("control 0xA1 0x01 0x030" + id + " 0 data " + REPORTS[id]);
  var path = modelDir + "/m" + (++usbNode.n) + ".txt";
  File.put(path, lines.concat(interrupts.map(function (a) { return "interrupt 0x81 " + a; })).join("\n") + "\n");
  UsbReplay.load(path);
  freshDB("reader");
  resetNodeManager();
  var usb = new USB(), d = usb.enumerate()[0];
  var rec = {dirName: d.dirName, fileName: d.fileName, idVendor: d.idVendor, idProduct: d.idProduct, mode: "HID_USB",
             connection: usb};
  quiet(new HIDLayer(rec));
  assertTrue(rec.hidLayer.open());
  NM.usbLink = {deviceList: {one: rec}};
  NM.serialLink = {deviceList: {}};
  var node = NM.createNode(rec.id, "ups_pdc");
  DRV.init(node);
  assertTrue(DRV.getProductInfo(node));
  return {node: node, record: rec};
}
usbNode.n = 0;

test("USB: Input reports from the interrupt endpoint reach the node; a device gone ends the reader", function () {
  withSeams(function () {
    var u = usbNode(["after 100 report 03 04", "after 50 report 04 32 10 0e", "unplug 60000"]), s = u.node.status;
    var reader = u.record.reader;
    assertTrue(reader && reader.running, "started with the node's device");
    assertTrue(u.record.exchangeMutex.lock(0), "no exchange lock held while it waits");
    u.record.exchangeMutex.unlock();
    assertTrue(waitFor(function () { return s[PS + "RunTimeToEmpty"] === 3600; }), Assert.show(s));
    assertEqual([s[PS + "PresentStatus.ACPresent"], s[PS + "PresentStatus.Discharging"], s[PS + "RemainingCapacity"]],
                [0, 1, 50]);
    assertTrue(waitFor(function () { return !reader.running; }), "the unplugged device ended it");
    assertEqual(u.record.reader, null);
  });
});

test("a device that keeps refusing its interrupt endpoint: the reader ends, a summary does not start it again", function () {
  withSeams(function () {
    var u = usbNode(["io", "io", "io", "io", "io"]), reader = u.record.reader;
    assertTrue(waitFor(function () { return !reader.running; }), "five failed reads in a row end it");
    assertTrue(DRV.getSummary(u.node));
    assertEqual(u.record.reader, null, "not asked again by every summary");
    assertTrue(DRV.getProductInfo(u.node));
    assertTrue(u.record.reader && u.record.reader.running, "product information asks again");
    DRV.close(u.node);
  });
});

test("close and a communication reset stop a waiting reader", function () {
  withSeams(function () {
    var stops = [["close", function (n) { DRV.close(n); }], ["resetCommunication", function (n) { DRV.resetCommunication(n); }]];
    for (var i = 0; i < stops.length; i++) {
      var u = usbNode([]), reader = u.record.reader;
      assertTrue(reader && reader.running, stops[i][0]);
      assertTrue(DRV.startReader(u.node, u.record), "one reader per device: " + stops[i][0]);
      assertTrue(u.record.reader === reader, stops[i][0]);
      System.sleep(50);
      stops[i][1](u.node);
      assertEqual([reader.running, reader.stopped, u.record.reader, u.record.connected], [false, true, null, false],
                  stops[i][0]);
    }
  });
});

// A SHUT device of the budget model: the link hands notifications to record.onInputReport,
// during requests or in listen() between them.
function shutNode(pending) {
  freshDB("reader");
  resetNodeManager();
  var fake = new HidFake({descriptor: hidFixture("sim_budget"), strings: {1: "Budget Power", 2: "BP 800", 3: "SB1"},
                          reports: {}});
  for (var id in REPORTS) fake.model.reports[id] = H(REPORTS[id]);
  fake.listens = 0;
  fake.listen = function (record, ms) {
    fake.listens++;
    System.sleep(Math.min(ms, 20));
    var report = pending.shift();
    if (report === undefined || typeof record.onInputReport != "function") return 0;
    record.onInputReport(H(report), record);
    return 1;
  };
  var rec = fake.record({mode: "SHUT", fileName: "/dev/ttyS0"});
  quiet(new HIDLayer(rec));
  assertTrue(rec.hidLayer.open());
  NM.usbLink = {deviceList: {}};
  NM.serialLink = {deviceList: {one: rec}};
  var node = NM.createNode(rec.id, "ups_pdc");
  DRV.init(node);
  assertTrue(DRV.getProductInfo(node));
  return {node: node, record: rec, fake: fake};
}

test("SHUT: notifications read between requests and during them reach the node", function () {
  withSeams(function () {
    var pending = [], u = shutNode(pending), s = u.node.status, reader = u.record.reader;
    assertTrue(reader && reader.running && typeof u.record.onInputReport == "function");
    pending.push("03 04");
    assertTrue(waitFor(function () { return s[PS + "PresentStatus.ACPresent"] === 0; }), Assert.show(s));
    u.record.onInputReport(H("04 32 10 0e"), u.record);   // as the link does inside a request
    assertEqual([s[PS + "PresentStatus.Discharging"], s[PS + "RemainingCapacity"], s[PS + "RunTimeToEmpty"]], [1, 50, 3600]);
    DRV.close(u.node);
    assertEqual([reader.running, u.record.onInputReport, u.record.reader], [false, undefined, null]);
    var listens = u.fake.listens;
    System.sleep(100);
    assertEqual(u.fake.listens, listens, "nothing listens after close");
  });
});
