// scan_manager.js: ScanManager, discovery. This edition holds the local scan: USB devices and
// serial ports are enumerated; UPSs speaking XCP are opened with the XCP layer and become
// `ups_xcp` nodes, UPSs of the HID Power Device class (USB, or the SHUT serial link) are opened
// with the HID layer and become `ups_pdc` nodes, both named by their identifier. Owns the
// per-mode locks (serialLock), the shared links (NodeManager.serialLink, usbLink, shutLink,
// xcpSerialLink, xcpUsbLink) and their device maps (deviceList, keyed by directory and file
// name), and the USB watch that finds devices plugged in (or back) while the agent runs.
// Network discovery is not part of this file yet: its requests are logged and ignored.
//
// Invariants.
//  1. At most one local scan per mode runs at a time: the mode's lock is tried without waiting
//     and a scan that does not get it ends at once.
//  2. A device with a live node is never probed again by a scan; an opened device that
//     disappears is kept (marked) on the first scan that misses it and closed on the second,
//     so that one missed enumeration does not drop a working UPS.
//  3. Nothing here writes to a port that the scan did not find in the configured lists
//     (scan.serialPorts, then scan.serialRange), and no USB device is opened unless its
//     identity is in HID_USB_IDS, XCP_USB_IDS or the setting scan.usbDevices.
//  4. A USB HID device is kept only when its report descriptor's top-level application
//     collection is a Power Device UPS or power supply; any other is closed at once (the USB
//     module gives it back to its kernel driver) and not opened again while it stays plugged.
//  5. One node per device: a device whose identity (serial number, or the product name that
//     replaces a blank one) is already that of an open, working device on another port gets a
//     node of its own, named by the identity, "@" and its port (distinctIdentity), and a
//     level-2 entry names both ports; its record keeps that name across reopenings (idSuffix).
include("scripts/libs/core/serial.js");
include("scripts/libs/core/usb.js");
include("scripts/libs/core/xcp_serial.js");
include("scripts/libs/core/xcp_usb.js");
include("scripts/libs/core/shut.js");
include("scripts/libs/hid_layer.js");
include("scripts/libs/xcp_layer.js");
include("scripts/libs/driver_base.js");

var ScanManager = (function () {
  var MODULE = "Scan";

  // USB identities of XCP UPSs: vendor -> products.
  var XCP_USB_IDS = {0x0592: [0x0000, 0x0002, 0x0004], 0x06DA: [0x0002]};

  // USB identities of HID Power Device UPSs: [key, vendor, products]; null products: any
  // product of the vendor (makers of UPSs whose products are not listed one by one; their other
  // HID devices are sorted out by the report descriptor, invariant 4).
  var HID_USB_IDS = [
    ["TRV", 0x0463, [0x0001, 0xFFFF]],
    ["TQ_TQ", 0x03F0, [0x0001, 0x1FE0, 0x1FE1, 0x1FE2, 0x1FE3, 0x1FE5]],
    ["TQ_TRV", 0x03F0, [0x1FE6, 0x1FE7, 0x1FE8]],
    ["APC", 0x051D, null],
    ["CYBERPOWER", 0x0764, null],
    ["TRIPPLITE", 0x09AE, null],
    ["BELKIN", 0x050D, null],
    ["LIEBERT", 0x10AF, null],
    ["POWERCOM", 0x0D9F, null],
    ["DELTA", 0x05DD, null],
    ["DELL", 0x047C, null],
    ["LEGRAND", 0x1CB0, null],
    ["POWERVAR", 0x4234, null]
  ];

  // Top-level application collections accepted (page 0x84, Power Device): usage -> name.
  var POWER_DEVICE_PAGE = 0x84, POWER_DEVICE_USAGES = {0x04: "UPS", 0x05: "PowerSupply"};
  var APPLICATION = 0x01;

  // Default period of the USB watch (ms): one enumeration, compared with the last one.
  var USB_WATCH_MS = 2000;
  // A USB UPS that did not open (busy, not answering) is tried again by the watch after this.
  var USB_RETRY_MS = 30000;

  var SM = {
    serialLock: {},
    // The services given at init (run.js's table): power (the shutdown manager).
    services: {},
    // Offers a found UPS to the power service (the first local UPS becomes the power source),
    // with the port it was found on: a power source chosen this way is replaced by the UPS found
    // later on the same port when its own device is gone (a replaced unit).
    offerPowerSource: function (id, port) {
      var power = SM.services.power;
      if (power) power.setPowerSource({powerSource: id, keepExisting: true, port: port});
    }
  };

  SM.init = function (services) {
    SM.services = services || {};
    SM.serialLock = {USB: new Mutex(), SERIAL: new Mutex()};
    SM.usbSeen = null;
    SM.usbRetryAt = 0;
    var period = Number(Config.get("scan.usbWatchInterval", USB_WATCH_MS));
    if (period > 0 && USB)
      NodeManager.addTask({name: "Watch USB", delay: period, interval: period, action: function () { SM.watchUsb(); }});
  };

  // Requests through the node manager's "scan" hook; only the local scans exist here.
  SM.setScan = function (scanCfg) {
    var type = scanCfg && scanCfg.type;
    if (type == "SERIAL") {
      if (!Config.flag("scan.serialScan", true)) return;
      NodeManager.addTask({name: "Scan SERIAL Nodes", delay: 0,
                           action: function () { SM.scanSerial({mode: "SERIAL", force: scanCfg.force, verbose: scanCfg.verbose}); }});
    } else if (type == "USB") {
      if (!Config.flag("scan.usbScan", true) || !USB) return;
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
    var ports = [], explicit = Config.get("scan.serialPorts", []);
    if (typeof explicit == "string") explicit = explicit.split(",");
    for (var i = 0; explicit && i < explicit.length; i++) {
      var p = String(explicit[i]).replace(/^\s+|\s+$/g, "");
      if (p && ports.indexOf(p) < 0) ports.push(p);
    }
    var m = /^\s*(\d+)\s*-\s*(\d+)\s*$/.exec(String(Config.get("scan.serialRange", "1-8")));
    if (m) {
      for (var n = Number(m[1]); n <= Number(m[2]) && n - m[1] < 256; n++) {
        var list = ["/dev/ttyS" + (n - 1), "/dev/ttyUSB" + (n - 1), "/dev/tty" + (n - 1) + "p0"];
        for (var j = 0; j < list.length; j++) if (ports.indexOf(list[j]) < 0) ports.push(list[j]);
      }
    }
    return ports;
  };

  function keyOf(device) { return String(device.dirName || "") + "/" + String(device.fileName); }

  // The port a device record was found on, kept in the record as `port`: the serial port's
  // path, or "USB" for every USB device (a USB address changes each time a device is plugged).
  function portOf(mode, record) { return mode == "USB" ? "USB" : String(record.fileName); }

  function isXcpUsb(device) {
    var products = XCP_USB_IDS[device.idVendor];
    return !!products && products.indexOf(device.idProduct) >= 0;
  }

  // The pairs of the setting scan.usbDevices: a list (or comma-separated text) of "VVVV:PPPP"
  // in hexadecimal, as lsusb shows them; entries that are not such a pair are logged and left.
  SM.usbDeviceSetting = function () {
    var list = Config.get("scan.usbDevices", []), pairs = [];
    if (typeof list == "string") list = list.split(",");
    for (var i = 0; list && i < list.length; i++) {
      var text = String(list[i]).replace(/^\s+|\s+$/g, "");
      var m = /^(?:0x)?([0-9a-f]{1,4}):(?:0x)?([0-9a-f]{1,4})$/i.exec(text);
      if (m) pairs.push([parseInt(m[1], 16), parseInt(m[2], 16)]);
      else if (text) error(MODULE, "scan.usbDevices: '{0}' is not a vendor:product pair in hexadecimal", text);
    }
    return pairs;
  };

  // True when a USB device declares HID and its identity is in the table or the setting.
  SM.isHidUsb = function (device, extra) {
    if (!device || !device.hid) return false;
    for (var i = 0; i < HID_USB_IDS.length; i++) {
      var row = HID_USB_IDS[i];
      if (row[1] == device.idVendor && (!row[2] || row[2].indexOf(device.idProduct) >= 0)) return true;
    }
    extra = extra || SM.usbDeviceSetting();
    for (var j = 0; j < extra.length; j++)
      if (extra[j][0] == device.idVendor && extra[j][1] == device.idProduct) return true;
    return false;
  };

  // The name of the first top-level application collection that is a Power Device UPS or power
  // supply, or null (layer.applications, filled by the parser).
  SM.powerDevice = function (applications) {
    for (var i = 0; applications && i < applications.length; i++) {
      var a = applications[i];
      if (a.type == APPLICATION && a.page == POWER_DEVICE_PAGE && POWER_DEVICE_USAGES.hasOwnProperty(a.usage))
        return POWER_DEVICE_USAGES[a.usage];
    }
    return null;
  };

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

  // Opens a HID device (USB mode "HID_USB", or serial "SHUT") with the HID layer and reads its
  // report descriptor: {id} for a Power Device, {rejected: cause} for another device (closed,
  // invariant 4), or null when it does not answer (closed; tried again at the next scan).
  function openHid(mode, device) {
    if (mode == "USB") {
      device.connection = NodeManager.usbLink;
      device.mode = "HID_USB";
    } else {
      if (!NodeManager.shutLink) NodeManager.shutLink = new SHUT();
      device.connection = NodeManager.shutLink;
      device.mode = "SHUT";
    }
    var layer = device.hidLayer || new HIDLayer(device);
    layer.mode = device.mode;
    var cause = null;
    try {
      if (!layer.open()) cause = "no answer";
      else if (!layer.objectCount && !layer.initObjectList() && !layer.applications.length) cause = "no report descriptor";
    } catch (e) {
      cause = describeError(e);
    }
    if (!cause && SM.powerDevice(layer.applications)) return {id: device.id};
    layer.close();
    if (cause) return null;
    var a = layer.applications[0];
    return {rejected: a ? S("not a power device (application collection 0x{0}/0x{1})",
                            a.page.toString(16), a.usage.toString(16)) : "not a power device"};
  }

  function nodeAlive(id) { return !!(id && NodeManager.nodeList && NodeManager.nodeList[id]); }

  // A HID UPS found: its node created or updated; a live node that was using another record
  // (the device came back under a new address, or was found again after a reset) is handed the
  // new one by its driver, under the node's lock. True when the node was created.
  function hidNode(id, serial, record) {
    var existed = nodeAlive(id), status = {"System.SerialNumber": serial};
    if (record.manufacturer) status["System.iManufacturer"] = record.manufacturer;
    var node = NodeManager.createNode(id, "ups_pdc", status);
    if (existed && node && node.driver && typeof node.driver.deviceFound == "function" &&
        !(node.data && node.data.device === record)) {
      NodeManager.addNodeTask({node: node, name: "Device found", delay: 0,
                               action: function (n, args) { n.driver.deviceFound(n, args.record); }, args: {record: record}});
    }
    return !existed;
  }

  // The kind of an enumerated device: "XCP", "HID" or null (left alone). A USB device that
  // declares HID and is a known HID identity goes to the HID path first, even with an XCP
  // identity; the HID path hands it to XCP when its descriptor is not a power device's.
  function kindOf(mode, device, extra) {
    if (mode == "USB") return SM.isHidUsb(device, extra) ? "HID" : isXcpUsb(device) ? "XCP" : null;
    return device.mode == "XCP_SERIAL" ? "XCP" : device.mode == "SHUT" ? "HID" : null;
  }

  // Where a device record is, for people: a serial port's path, or "USB bus/address".
  function where(record) {
    return record.port == "USB" ? "USB " + keyOf(record) : String(record.fileName);
  }

  // The port part of a node name made for a second device of one identity.
  function portName(mode, record) {
    if (mode == "USB") return "usb" + String(record.dirName || "") + "-" + String(record.fileName || "");
    return String(record.fileName || "").replace(/^.*\//, "");
  }

  // An open, working record other than `record` whose identifier is `id`: on the other link, or
  // on the link of `mode` when its key is in `enumerated` (a device moved to another port is not
  // there).
  function liveRecordOf(mode, id, record, enumerated) {
    var lists = [[linkOf("USB").deviceList, mode == "USB"], [linkOf("SERIAL").deviceList, mode != "USB"]];
    for (var i = 0; i < lists.length; i++) {
      var list = lists[i][0];
      for (var k in list) {
        var r = list[k];
        if (r === record || !r || r.id !== id || !r.connected || r.missing) continue;
        if (!lists[i][1] || enumerated[k]) return r;
      }
    }
    return null;
  }

  // Invariant 5: the node identifier of the device of `record` that reported `id`.
  function distinctIdentity(mode, record, id, enumerated) {
    if (record.idSuffix) return id;  // named already (the layer appended the suffix)
    var other = nodeAlive(id) ? liveRecordOf(mode, id, record, enumerated) : null;
    if (!other) return id;
    record.idSuffix = "@" + portName(mode, record);
    record.id = id + record.idSuffix;
    log({module: MODULE, level: 2, log: "/Log/Discovery/SerialScan",
         msg: S("Two devices report the identity '{0}': on {1} and on {2}; the one on {2} is supervised as '{3}'", id,
                where(other), where(record), record.id)});
    return record.id;
  }

  // Opens one enumerated device of `kind` on `record` and makes or updates its node: {id,
  // created}, {rejected: cause} for a HID device that is no power device, or null when it does
  // not answer.
  function probe(mode, kind, record, enumerated) {
    if (kind == "XCP") {
      var id = openXcp(mode, record);
      if (!id) return null;
      id = distinctIdentity(mode, record, id, enumerated);
      NodeManager.createNode(id, "ups_xcp");
      return {id: id, created: true};
    }
    var hid = openHid(mode, record);
    if (!hid || hid.rejected) return hid;
    var nodeID = distinctIdentity(mode, record, hid.id, enumerated), suffix = record.idSuffix || "";
    var serial = suffix && nodeID.slice(-suffix.length) == suffix ? nodeID.slice(0, -suffix.length) : nodeID;
    return {id: nodeID, created: hidNode(nodeID, serial, record)};
  }

  // One pass over the enumerated devices of a mode: [{id, port}] of the nodes made.
  function scanPass(mode, report) {
    var link = linkOf(mode), known = link.deviceList, seen = {}, created = [];
    var devices = enumerate(mode, link) || [], extra = mode == "USB" ? SM.usbDeviceSetting() : [], enumerated = {};
    for (var e = 0; e < devices.length; e++) enumerated[keyOf(devices[e])] = true;
    for (var i = 0; i < devices.length; i++) {
      var found = devices[i], key = keyOf(found);
      seen[key] = true;
      var record = known[key];
      if (record) record.missing = false;
      if (record && record.rejected) continue;  // invariant 4
      if (record && nodeAlive(record.id) && (record.xcpLayer || record.hidLayer)) continue;
      var kind = kindOf(mode, found, extra);
      if (!kind) continue;
      record = record || found;
      if (mode == "USB" && record !== found)
        for (var k in found) if (Object.prototype.hasOwnProperty.call(found, k)) record[k] = found[k];
      record.port = portOf(mode, record);
      var got = probe(mode, kind, record, enumerated);
      if (got && got.rejected && mode == "USB" && isXcpUsb(found)) {
        // A HID interface that is no power device on an XCP identity: the XCP path's.
        debug(MODULE, "{0}: {1}; tried as XCP", key, got.rejected);
        delete record.hidLayer;
        delete record.id;
        kind = "XCP";
        got = probe(mode, kind, record, enumerated);
      }
      if (got && got.rejected) {
        report.push(S("{0}: {1}", key, got.rejected));
        debug(MODULE, "{0}: HID device {1}:{2} released: {3}", key, hex4(found.idVendor), hex4(found.idProduct), got.rejected);
        known[key] = {dirName: found.dirName, fileName: found.fileName, rejected: true, connected: false};
        continue;
      }
      report.push(S("{0}: {1}", key, got ? kind + " device " + got.id : "no answer"));
      if (!got) {
        retryLater(mode);
        continue;
      }
      known[key] = record;
      if (got.created) created.push({id: got.id, port: record.port});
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
      } else if (r.hidLayer) {
        r.hidLayer.close();
      }
    }
    return created;
  }

  function retryLater(mode) {
    if (mode == "USB") SM.usbRetryAt = Clock.now() + USB_RETRY_MS;
  }

  function hex4(n) { return ("000" + Number(n || 0).toString(16).toUpperCase()).slice(-4); }

  // The USB watch: one enumeration; a USB scan when the candidate devices (XCP, HID of the
  // table or the setting) differ from those of the last look, while a known device is marked
  // missing (its second pass, invariant 2), or USB_RETRY_MS after a candidate did not open.
  // Costs one enumeration per period.
  SM.watchUsb = function () {
    if (!USB || !Config.flag("scan.usbScan", true)) return false;
    var link = linkOf("USB"), devices, keys = [], extra = SM.usbDeviceSetting();
    try {
      devices = link.enumerate() || [];
    } catch (e) {
      debug(MODULE, "USB watch: enumeration failed: {0}", describeError(e));
      return false;
    }
    for (var i = 0; i < devices.length; i++)
      if (kindOf("USB", devices[i], extra)) keys.push(keyOf(devices[i]) + "=" + hex4(devices[i].idVendor) + hex4(devices[i].idProduct));
    keys.sort();
    var seen = keys.join(","), missing = false;
    for (var k in link.deviceList) if (link.deviceList[k] && link.deviceList[k].missing) missing = true;
    var retry = SM.usbRetryAt > 0 && Clock.now() >= SM.usbRetryAt;
    if (seen === SM.usbSeen && !missing && !retry) return false;
    SM.usbSeen = seen;
    SM.usbRetryAt = 0;
    return SM.scanSerial({mode: "USB"});
  };

  // The scan a driver asks for when its node's device record is missing: false when no scan is
  // asked for or running and the last one (if any) has ended (the session that sees it reports
  // its failure, the next one asks again); true while one runs or when one was just asked for.
  // It runs on a task of the node manager, never under the node's lock (probing every port takes
  // seconds), at most one per node (node.data.rescan): a USB pass, then a serial pass unless
  // found() says the USB pass brought the device back. None is asked when both scans are off.
  SM.scanForNode = function (node, found) {
    var scan = node.data.rescan;
    if (scan && scan.running) return true;
    if (scan) {
      delete node.data.rescan;  // ended: the session that sees it reports, the next one asks again
      return false;
    }
    var usb = Config.flag("scan.usbScan", true), serial = Config.flag("scan.serialScan", true);
    if (!usb && !serial) return false;
    scan = node.data.rescan = {running: true};
    var added = NodeManager.addTask({name: S("Scan for '{0}'", node.nodeID), delay: 0, action: function () {
      try {
        if (usb) SM.scanSerial({mode: "USB"});
        if (serial && !(usb && found && found())) SM.scanSerial({mode: "SERIAL"});
      } finally {
        scan.running = false;
      }
    }});
    if (!added) delete node.data.rescan;
    return !!added;
  };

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
      (function (made) {
        NodeManager.addTask({name: "Set powerSource", delay: 10000,
                             action: function () { SM.offerPowerSource(made.id, made.port); }});
      })(created[i]);
    }
    if (cfg && cfg.verbose)
      log({module: "serialScan", level: 1, log: "/Log/Discovery/SerialScan", msg: report.join("\n")});
    return true;
  };

  return SM;
})();

// Until run.js's table gives the driver frame its services (Driver.use with "nodes" and
// "discovery"), discovery hands them over when it is loaded.
Driver.use({nodes: NodeManager, discovery: ScanManager});
