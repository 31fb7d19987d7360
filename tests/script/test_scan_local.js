// test_scan_local.js: the local scan of ScanManager (scripts/managers/scan_manager.js) over the
// script USB replayer with the real node manager: an XCP UPS on USB becomes an ups_xcp node
// named by its identifier, other devices are left alone, a device that disappears is kept on
// the first scan and closed on the second, the per-mode lock, and the serial port list.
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

test("an XCP UPS on USB becomes an ups_xcp node; HID devices are left to their layer", function () {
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
