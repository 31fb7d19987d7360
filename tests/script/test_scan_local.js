// test_scan_local.js: the local scan of ScanManager (scripts/managers/scan_manager.js) over the
// script USB replayer with the real node manager: an XCP UPS on USB becomes an ups_xcp node
// named by its identifier, a HID UPS of the identity table or of the setting scan.usbDevices an
// ups_pdc node, a HID device that is no UPS is given back to its kernel driver and left alone,
// devices outside the table are never opened, a device that disappears is kept on the first
// scan and closed on the second, the USB watch, the per-mode lock, and the serial port list.
include("tests/script/lib/usb_replay.js");
include("tests/script/lib/nodes.js");
include("scripts/managers/scan_manager.js");
include("tests/script/lib/xcp_ups.js");

var dir = tempDir() + "/scan";
File.createDir(dir);
var settingValues = {};
var mainCfg = {get: function (path, fallback) { return settingValues.hasOwnProperty(path) ? settingValues[path] : fallback; }};

// A bus with one XCP UPS (answering its configuration block `answers` times) and a HID device.
function bus(name, answers, present) {
  var m = XcpUps.model({serial: name}), lines = [];
  lines.push("device 1 9 0x0463 0xffff", "hid 0x0010");
  if (present !== false) {
    lines.push("device 1 5 0x06DA 0x0002 class=255", "control 0x42 0x0D 0 0 ok");
    for (var i = 0; i < answers; i++) lines.push("interrupt 0x81 report " + XcpUps.hex(XcpUps.answerBlocks(0x36, XcpUps.configBlock(m), 32)));
  }
  var path = dir + "/" + name + (present === false ? "-gone" : "") + ".txt";
  File.put(path, lines.join("\n") + "\n");
  UsbReplay.load(path);
}

test("an XCP UPS on USB becomes an ups_xcp node; a HID device that gives no identity makes no node", function () {
  freshDB("scan");
  resetNodeManager();
  ScanManager.init();
  NodeManager.usbLink = undefined;
  bus("UPSUSB1", 1);
  assertTrue(ScanManager.scanSerial({mode: "USB"}));
  var node = NodeManager.nodeList.UPSUSB1;
  assertTrue(node && node.nodeClass == "ups_xcp", "node made");
  var list = NodeManager.usbLink.deviceList, keys = Object.keys(list);
  assertEqual(keys, ["001/005"]);
  assertEqual(list["001/005"].mode, "XCP_USB");
  assertTrue(list["001/005"].connected);
  assertTrue(NodeManager.xcpUsbLink instanceof XCPUSB);
  // A second scan: the device has a live node and is not opened again (no report left to read).
  assertTrue(ScanManager.scanSerial({mode: "USB"}));
  assertEqual(Object.keys(NodeManager.usbLink.deviceList), ["001/005"]);
  // Gone: kept and marked on the first scan, closed on the second, forgotten on the third.
  var rec = list["001/005"];
  bus("UPSUSB1", 0, false);
  ScanManager.scanSerial({mode: "USB"});
  assertTrue(rec.missing && rec.connected, "first miss: kept");
  ScanManager.scanSerial({mode: "USB"});
  assertFalse(rec.connected, "second miss: closed");
  ScanManager.scanSerial({mode: "USB"});
  assertEqual(Object.keys(NodeManager.usbLink.deviceList), [], "then forgotten");
});

// The report descriptor of a fixture file (hexadecimal, # comment lines).
function fixtureHex(name) {
  var text = File.get(envp.RK2_SOURCE_DIR + "/tests/fixtures/hid/" + name) || "";
  return text.split("\n").filter(function (l) { return l.charAt(0) != "#"; }).join("").replace(/\s+/g, "");
}

// A boot keyboard's report descriptor (Generic Desktop page, Keyboard application).
var KEYBOARD = "05010906a101050719e029e71500250175019508810295017508810195057501050819012905910295017503" +
               "91019506750815002565050719002965" + "8100c0";

// Model lines of one HID device on bus 1 at `address` with the report descriptor `hex`.
function hidDevice(address, vendor, product, hex, serial) {
  return ["device 1 " + address + " " + vendor + " " + product, "hid " + hex.length / 2, "report-descriptor " + hex,
          "string 1 Maker" + address, "string 2 Product" + address, "string 3 " + serial, "kernel-driver"];
}

function loadBus(name, lines) {
  var path = dir + "/" + name + ".txt";
  File.put(path, lines.join("\n") + "\n");
  UsbReplay.load(path);
}

function freshScan() {
  freshDB("scanhid");
  resetNodeManager();
  ScanManager.init();
  NodeManager.usbLink = undefined;
}

test("HID devices: the identity table and the setting decide what is opened, the descriptor what is kept", function () {
  var ups = fixtureHex("sim_desktop.hex");
  // [case, device lines, settings, node expected, record kept, kernel driver bound after the scan]
  var cases = [
    ["vendor row of the table (any product)", hidDevice(4, "0x051D", "0x0002", ups, "AS1234"), {}, "AS1234", "ok", false],
    ["product row of the table", hidDevice(4, "0x03F0", "0x1FE6", ups, "HP42"), {}, "HP42", "ok", false],
    ["product of a table vendor not in its row", hidDevice(4, "0x03F0", "0x0024", ups, "HPX"), {}, null, null, true],
    ["outside the table", hidDevice(4, "0x0665", "0x5161", ups, "BX1"), {}, null, null, true],
    ["outside the table, in the setting", hidDevice(4, "0x0665", "0x5161", ups, "BX1"),
     {"scan.usbDevices": ["0665:5161"]}, "BX1", "ok", false],
    ["setting as text, other pair", hidDevice(4, "0x0665", "0x5161", ups, "BX1"),
     {"scan.usbDevices": "1234:0001, bad"}, null, null, true],
    ["a keyboard of a table vendor", hidDevice(4, "0x047C", "0x2110", KEYBOARD, "KB1"), {}, null, "rejected", true],
    // A HID power device with an XCP identity goes to the HID path first.
    ["XCP identity declaring HID, in the setting", hidDevice(4, "0x06DA", "0x0002", ups, "XH1"),
     {"scan.usbDevices": ["06DA:0002"]}, "XH1", "ok", false],
    ["not declaring HID", hidDevice(4, "0x051D", "0x0002", ups, "AS1").map(function (l) {
      return l.indexOf("device ") === 0 ? l + " class=255" : l;
    }), {}, null, null, true]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    freshScan();
    settingValues = c[2];
    loadBus("hid" + i, c[1]);
    assertTrue(ScanManager.scanSerial({mode: "USB"}), c[0]);
    var ids = Object.keys(NodeManager.nodeList), rec = NodeManager.usbLink.deviceList["001/004"];
    assertEqual(ids, c[3] ? [c[3]] : [], c[0] + ": nodes");
    assertEqual(rec ? (rec.rejected ? "rejected" : "ok") : null, c[4], c[0] + ": record");
    assertEqual(UsbReplay.driverBound(1, 4), c[5], c[0] + ": kernel driver");
    if (c[3]) {
      var node = NodeManager.nodeList[c[3]];
      assertEqual(node.nodeClass, "ups_pdc", c[0]);
      assertEqual(NodeManager.getNodeStatus(node, "System.SerialNumber"), c[3], c[0]);
      assertEqual(NodeManager.getNodeStatus(node, "System.iManufacturer"), "Maker4", c[0]);
      assertEqual(rec.mode, "HID_USB", c[0]);
      assertEqual(rec.port, "USB", c[0] + ": the port kept for the power source choice");
      assertTrue(rec.connected && rec.objectCount > 20, c[0] + ": open with its objects");
    }
    // A second scan opens nothing again: a live node's device and a rejected device are left.
    assertTrue(ScanManager.scanSerial({mode: "USB"}));
    assertEqual(UsbReplay.driverBound(1, 4), c[5], c[0] + ": kernel driver after a second scan");
  }
  settingValues = {};
});

test("the power device test reads the top-level application collection", function () {
  var cases = [
    [[{page: 0x84, usage: 0x04, type: 1}], "UPS"],
    [[{page: 0x84, usage: 0x05, type: 1}], "PowerSupply"],
    [[{page: 0xFFFF, usage: 0x01, type: 1}, {page: 0x84, usage: 0x04, type: 1}], "UPS"],
    [[{page: 0x84, usage: 0x04, type: 0}], null],   // a physical collection
    [[{page: 0x85, usage: 0x04, type: 1}], null],
    [[{page: 0x01, usage: 0x06, type: 1}], null],
    [[], null]
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(ScanManager.powerDevice(cases[i][0]), cases[i][1], "case " + i);
});

test("the USB watch scans when a candidate device comes or goes, and only then", function () {
  var ups = fixtureHex("sim_desktop.hex");
  freshScan();
  loadBus("watch-empty", ["device 1 2 0x1234 0x0001"]);
  assertTrue(ScanManager.watchUsb(), "the first look scans");
  assertEqual(Object.keys(NodeManager.nodeList), []);
  assertFalse(ScanManager.watchUsb(), "nothing changed: no scan");
  loadBus("watch-ups", ["device 1 2 0x1234 0x0001"].concat(hidDevice(7, "0x051D", "0x0002", ups, "PLUG1")));
  assertTrue(ScanManager.watchUsb(), "plugged in: a scan");
  assertEqual(Object.keys(NodeManager.nodeList), ["PLUG1"]);
  assertFalse(ScanManager.watchUsb(), "still there: no scan");
  var rec = NodeManager.usbLink.deviceList["001/007"];
  // Unplugged: marked on the first scan, closed on the second (the watch runs it), then forgotten.
  loadBus("watch-gone", ["device 1 2 0x1234 0x0001"]);
  assertTrue(ScanManager.watchUsb());
  assertTrue(rec.missing && rec.connected, "kept on the first miss");
  assertTrue(ScanManager.watchUsb(), "a marked device makes the next look scan");
  assertFalse(rec.connected, "closed on the second miss");
  ScanManager.watchUsb();
  assertEqual(Object.keys(NodeManager.usbLink.deviceList), []);
  assertFalse(ScanManager.watchUsb(), "settled");
  // A UPS that does not open (its kernel driver will not let go) is tried again later, not at
  // every look.
  var sticky = hidDevice(9, "0x051D", "0x0002", ups, "PLUG3");
  loadBus("watch-sticky", sticky.map(function (l) { return l == "kernel-driver" ? "kernel-driver sticky" : l; }));
  assertTrue(ScanManager.watchUsb(), "plugged in: a scan");
  assertEqual(Object.keys(NodeManager.nodeList), ["PLUG1"], "not opened");
  assertTrue(ScanManager.usbRetryAt > Clock.now() + 20000, "a retry planned");
  assertFalse(ScanManager.watchUsb(), "no retry before its time");
  loadBus("watch-released", sticky);
  ScanManager.usbRetryAt = Clock.now() - 1;
  assertTrue(ScanManager.watchUsb(), "the retry");
  assertEqual(Object.keys(NodeManager.nodeList).sort(), ["PLUG1", "PLUG3"]);
  assertEqual(ScanManager.usbRetryAt, 0);
  settingValues = {"scan.usbScan": false};
  loadBus("watch-ups2", hidDevice(8, "0x051D", "0x0002", ups, "PLUG2"));
  assertFalse(ScanManager.watchUsb(), "USB scan off: no look");
  settingValues = {};
});

test("one scan per mode: a held lock ends the second at once", function () {
  ScanManager.init();
  assertTrue(ScanManager.serialLock.USB.lock());
  try {
    assertFalse(ScanManager.scanSerial({mode: "USB"}));
  } finally {
    ScanManager.serialLock.USB.unlock();
  }
});

test("serial ports: explicit ports first, then the range", function () {
  var cases = [
    [{}, ["/dev/ttyS0", "/dev/ttyUSB0", "/dev/tty0p0", "/dev/ttyS1"], 24],
    [{"scan.serialPorts": ["/dev/ttyACM0", "/dev/serial/by-id/x"], "scan.serialRange": "2-2"},
     ["/dev/ttyACM0", "/dev/serial/by-id/x", "/dev/ttyS1", "/dev/ttyUSB1", "/dev/tty1p0"], 5],
    [{"scan.serialPorts": "/dev/ttyACM0, /dev/ttyACM1", "scan.serialRange": ""}, ["/dev/ttyACM0", "/dev/ttyACM1"], 2]
  ];
  for (var i = 0; i < cases.length; i++) {
    settingValues = cases[i][0];
    var ports = ScanManager.serialPortList();
    assertEqual(ports.slice(0, cases[i][1].length), cases[i][1], "case " + i);
    assertEqual(ports.length, cases[i][2], "count " + i);
  }
  settingValues = {};
});

test("scan requests add the named tasks when the mode is on", function () {
  resetNodeManager();
  settingValues = {"scan.serialScan": false};
  ScanManager.setScan({type: "SERIAL"});
  ScanManager.setScan({type: "USB"});
  var names = NM.taskList.taskList ? NM.taskList.taskList.map(function (t) { return t.name; }) : null;
  settingValues = {};
  assertTrue(names !== null, "task list readable");
  assertEqual(names, ["Scan USB Nodes"]);
});

test("two devices with one serial number each get a node; the second is named by its port (invariant 5)", function () {
  var ups = fixtureHex("sim_desktop.hex");
  withSeams(function (rec) {
    freshScan();
    loadBus("dup", hidDevice(4, "0x051D", "0x0002", ups, "CLONE1").concat(hidDevice(5, "0x051D", "0x0002", ups, "CLONE1")));
    assertTrue(ScanManager.scanSerial({mode: "USB"}));
    assertEqual(Object.keys(NodeManager.nodeList).sort(), ["CLONE1", "CLONE1@usb001-005"]);
    var list = NodeManager.usbLink.deviceList, second = NodeManager.nodeList["CLONE1@usb001-005"];
    assertEqual([list["001/004"].id, list["001/005"].id], ["CLONE1", "CLONE1@usb001-005"]);
    assertEqual(NodeManager.getNodeStatus(second, "System.SerialNumber"), "CLONE1", "the serial number as the device gives it");
    var entries = rec.systemLogs.filter(function (e) { return e.level == 2; });
    assertEqual(entries.length, 1);
    assertEqual(entries[0].event.msg, "Two devices report the identity 'CLONE1': on USB 001/004 and on USB 001/005; the one " +
                "on USB 001/005 is supervised as 'CLONE1@usb001-005'");
    // A second scan opens nothing again and makes no third node.
    assertTrue(ScanManager.scanSerial({mode: "USB"}));
    assertEqual(Object.keys(NodeManager.nodeList).length, 2);
    assertEqual(rec.systemLogs.filter(function (e) { return e.level == 2; }).length, 1, "told once");
    // Each node's driver takes its own device, though both share the serial number.
    var first = NodeManager.nodeList.CLONE1;
    first.driver.getProductInfo(first);
    second.driver.getProductInfo(second);
    assertTrue(first.data.device === list["001/004"] && second.data.device === list["001/005"], "own records");
  });
});
