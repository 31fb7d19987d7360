// scan_manager.js: ScanManager, discovery. This edition holds the local scan: USB devices and
// serial ports are enumerated, UPSs speaking XCP are opened with the XCP layer and become
// `ups_xcp` nodes named by their identifier. Owns the per-mode locks (serialLock), the shared
// links (NodeManager.serialLink, usbLink, xcpSerialLink, xcpUsbLink) and their device maps
// (deviceList, keyed by directory and file name). Network discovery and the HID branch of the
// local scan are not part of this file yet: their requests are logged and ignored.
//
// Invariants.
//  1. At most one local scan per mode runs at a time: the mode's lock is tried without waiting
//     and a scan that does not get it ends at once.
//  2. A device with a live node is never probed again by a scan; an opened device that
//     disappears is kept (marked) on the first scan that misses it and closed on the second,
//     so that one missed enumeration does not drop a working UPS.
//  3. Nothing here writes to a port that the scan did not find in the configured lists
//     (scan.serialPorts, then scan.serialRange).
include("scripts/libs/core/serial.js");
include("scripts/libs/core/usb.js");
include("scripts/libs/core/xcp_serial.js");
include("scripts/libs/core/xcp_usb.js");

var ScanManager = (function () {
  var MODULE = "Scan";

  // USB identities of XCP UPSs: vendor -> products.
  var XCP_USB_IDS = {0x0592: [0x0000, 0x0002, 0x0004], 0x06DA: [0x0002]};

  var SM = {
    serialLock: {},
    // Offers a found UPS to the shutdown manager (the first local UPS becomes the power source).
    offerPowerSource: function (id) {
      if (typeof ShutdownManager == "object" && ShutdownManager && typeof ShutdownManager.setPowerSource == "function")
        ShutdownManager.setPowerSource({powerSource: id, keepExisting: true});
    }
  };

  function setting(path, fallback) {
    try {
      if (typeof mainCfg == "object" && mainCfg && typeof mainCfg.get == "function") return mainCfg.get(path, fallback);
    } catch (e) {
      // the default below
    }
    return fallback;
  }

  function isOn(path, fallback) {
    var v = setting(path, fallback);
    return v === true || String(v) == "true";
  }

  SM.init = function () {
    SM.serialLock = {USB: new Mutex(), SERIAL: new Mutex()};
  };

  // Requests through the node manager's "scan" hook; only the local scans exist here.
  SM.setScan = function (scanCfg) {
    var type = scanCfg && scanCfg.type;
    if (type == "SERIAL") {
      if (!isOn("scan.serialScan", true)) return;
      NodeManager.addTask({name: "Scan SERIAL Nodes", delay: 0,
                           action: function () { SM.scanSerial({mode: "SERIAL", force: scanCfg.force, verbose: scanCfg.verbose}); }});
    } else if (type == "USB") {
      if (!isOn("scan.usbScan", true) || !USB) return;
      if (typeof USB.install == "function") USB.install();
      NodeManager.addTask({name: "Scan USB Nodes", delay: 5000,
                           action: function () { SM.scanSerial({mode: "USB", force: scanCfg.force, verbose: scanCfg.verbose}); }});
    } else {
      debug(MODULE, "Scan request {0} not handled by this edition", type);
    }
  };

  // The ports of the serial scan: scan.serialPorts (explicit paths, a list or comma-separated
  // text), then for each n of scan.serialRange "a-b": /dev/ttyS(n-1), /dev/ttyUSB(n-1),
  // /dev/tty(n-1)p0.
  SM.serialPortList = function () {
    var ports = [], explicit = setting("scan.serialPorts", []);
    if (typeof explicit == "string") explicit = explicit.split(",");
    for (var i = 0; explicit && i < explicit.length; i++) {
      var p = String(explicit[i]).replace(/^\s+|\s+$/g, "");
      if (p && ports.indexOf(p) < 0) ports.push(p);
    }
    var m = /^\s*(\d+)\s*-\s*(\d+)\s*$/.exec(String(setting("scan.serialRange", "1-8")));
    if (m) {
      for (var n = Number(m[1]); n <= Number(m[2]) && n - m[1] < 256; n++) {
        var list = ["/dev/ttyS" + (n - 1), "/dev/ttyUSB" + (n - 1), "/dev/tty" + (n - 1) + "p0"];
        for (var j = 0; j < list.length; j++) if (ports.indexOf(list[j]) < 0) ports.push(list[j]);
      }
    }
    return ports;
  };

  function keyOf(device) { return String(device.dirName || "") + "/" + String(device.fileName); }

  function isXcpUsb(device) {
    var products = XCP_USB_IDS[device.idVendor];
    return !!products && products.indexOf(device.idProduct) >= 0;
  }

  // The link of a mode, made once: {deviceList, ...}.
  function linkOf(mode) {
    if (mode == "USB") {
      if (!NodeManager.usbLink) NodeManager.usbLink = new USB();
      if (!NodeManager.usbLink.deviceList) NodeManager.usbLink.deviceList = {};
      return NodeManager.usbLink;
    }
    if (!NodeManager.serialLink) NodeManager.serialLink = new Serial();
    if (!NodeManager.serialLink.deviceList) NodeManager.serialLink.deviceList = {};
    return NodeManager.serialLink;
  }

  function enumerate(mode, link) {
    if (mode == "USB") return link.enumerate();
    if (!NodeManager.xcpSerialLink) NodeManager.xcpSerialLink = new XCPSerial();
    if (!link.portList) link.portList = SM.serialPortList();
    return link.enumerate(link.portList);
  }

  // Opens an XCP device with the layer; the node identifier or null.
  function openXcp(mode, device) {
    if (mode == "USB") {
      if (!NodeManager.xcpUsbLink) NodeManager.xcpUsbLink = new XCPUSB();
      device.connection = NodeManager.xcpUsbLink;
      device.mode = "XCP_USB";
    } else {
      if (!NodeManager.xcpSerialLink) NodeManager.xcpSerialLink = new XCPSerial();
      device.connection = NodeManager.xcpSerialLink;
    }
    var layer = device.xcpLayer || new XCP(device);
    if (layer.open() && device.id) return device.id;
    layer.close();
    return null;
  }

  function nodeAlive(id) { return !!(id && NodeManager.nodeList && NodeManager.nodeList[id]); }

  // One pass over the enumerated devices of a mode; the identifiers of the nodes made.
  function scanPass(mode, report) {
    var link = linkOf(mode), known = link.deviceList, seen = {}, created = [];
    var devices = enumerate(mode, link) || [];
    for (var i = 0; i < devices.length; i++) {
      var found = devices[i], key = keyOf(found);
      seen[key] = true;
      var record = known[key];
      if (record) record.missing = false;
      if (record && nodeAlive(record.id) && record.xcpLayer) continue;
      var xcp = mode == "USB" ? isXcpUsb(found) : found.mode == "XCP_SERIAL";
      if (!xcp) continue;  // HID devices come with the HID layer
      record = record || found;
      if (mode == "USB" && record !== found)
        for (var k in found) if (Object.prototype.hasOwnProperty.call(found, k)) record[k] = found[k];
      var id = openXcp(mode, record);
      report.push(S("{0}: {1}", key, id ? "XCP device " + id : "no answer"));
      if (!id) continue;
      known[key] = record;
      NodeManager.createNode(id, "ups_xcp");
      created.push(id);
    }
    // Removal in two passes (invariant 2).
    for (var old in known) {
      if (seen[old]) continue;
      var r = known[old];
      if (!r.connected) {
        delete known[old];
      } else if (!r.missing) {
        r.missing = true;
      } else if (r.xcpLayer) {
        r.xcpLayer.close();
      }
    }
    return created;
  }

  // The local scan of one mode ("USB" or "SERIAL"); false when another scan of the mode runs.
  SM.scanSerial = function (cfg) {
    var mode = cfg && cfg.mode == "USB" ? "USB" : "SERIAL";
    if (mode == "USB" && !USB) return false;
    var lock = SM.serialLock[mode];
    if (!lock) lock = SM.serialLock[mode] = new Mutex();
    if (!lock.lock(1)) {
      debug(MODULE, "A {0} scan is already running", mode);
      return false;
    }
    var report = [], created = [];
    try {
      created = scanPass(mode, report);
    } catch (e) {
      error(MODULE, "{0} scan failed: {1}", mode, describeError(e));
    } finally {
      lock.unlock();
    }
    for (var i = 0; i < created.length; i++) {
      (function (id) {
        NodeManager.addTask({name: "Set powerSource", delay: 10000, action: function () { SM.offerPowerSource(id); }});
      })(created[i]);
    }
    if (cfg && cfg.verbose)
      log({module: "serialScan", level: 1, log: "/Log/Discovery/SerialScan", msg: report.join("\n")});
    return true;
  };

  return SM;
})();
