// serial.js: makes the class Serial available and adds the probe of serial ports. Loads the
// native module bin/mserial (extracted from the package when the installation does not hold it
// yet) unless Serial is already defined: tests plant a simulated class that way, and it is
// kept. Serial.com remembers the device found on each port; Serial.prototype.enumerate probes
// a list of ports with the SHUT and XCP serial links that the node manager offers (the device
// communication layers add them; a link that does not exist yet answers nothing). Included by
// discovery and the serial transports.
include("scripts/libs/core/system.js");
if (typeof Serial == "undefined") System.loadPackagedModule("serial");
if (typeof Serial == "undefined")
  throw new Error("Serial module unavailable: bin/mserial" + System.dll + " could not be loaded");

// Port path -> serial device record found on it; shared by all Serial objects. A port listed
// here is not probed again.
if (!Serial.com) Serial.com = {};

(function () {
  // The probe's line setup: the port's driver buffer sizes (no effect on Linux), 2400 baud, 8
  // bits. The transport later reopens the port with the same setup object.
  var PROBE_SETUP = {bufInSize: 32, bufOutSize: 16, baudRate: 2400, byteSize: 8};

  // The protocols tried on each port, in order: [word of scan.serialProtocols, link on the node
  // manager, class that makes the link, mode recorded].
  var PROTOCOLS = [
    ["SHUT", "shutLink", "SHUT", "SHUT"],
    ["XCP", "xcpSerialLink", "XCPSerial", "XCP_SERIAL"]
  ];

  function configuredProtocols() {
    return Config.text("scan.serialProtocols", "SHUT,XCP");
  }

  // The node manager's link for a protocol, made on first use when its class exists; null when
  // there is none (no node manager, or the protocol layer is not there).
  function linkFor(row) {
    if (typeof NodeManager != "object" || !NodeManager) return null;
    if (!NodeManager[row[1]] && typeof global[row[2]] == "function") NodeManager[row[1]] = new global[row[2]]();
    var link = NodeManager[row[1]];
    return link && typeof link.scan == "function" ? link : null;
  }

  // Probes one open port with each configured protocol in order; true when one answered (its
  // scan filled the record).
  function probe(path, record) {
    var wanted = configuredProtocols();
    for (var i = 0; i < PROTOCOLS.length; i++) {
      var row = PROTOCOLS[i];
      if (wanted.indexOf(row[0]) < 0) continue;
      var link = linkFor(row);
      if (!link) continue;
      try {
        if (link.scan(record)) {
          if (!record.mode) record.mode = row[3];
          return true;
        }
      } catch (e) {
        error("Scan", "{0}: {1} probe failed: {2}", path, row[0], describeError(e));
      }
    }
    return false;
  }

  // Probes each port of portList in order (see Serial.com); returns the records of the devices
  // found: {serialLink, serialSetup, idVendor, idProduct, fileName, mode}. Every port opened is
  // closed again.
  Serial.prototype.enumerate = function (portList) {
    var found = [];
    for (var i = 0; portList && i < portList.length; i++) {
      var path = String(portList[i]);
      if (Object.prototype.hasOwnProperty.call(Serial.com, path)) {
        found.push(Serial.com[path]);
        continue;
      }
      var link = new Serial();
      var setup = {port: path};
      for (var key in PROBE_SETUP) setup[key] = PROBE_SETUP[key];
      debug("Scan", "Open serial port {0}", path);
      if (!link.open(setup)) {
        debug("Scan", "Unable to open {0} ({1})", path, link.lastError || "no reason given");
        continue;
      }
      var record = {serialLink: link, serialSetup: setup};
      try {
        if (probe(path, record)) {
          found.push(record);
          Serial.com[path] = record;
          debug("Scan", "Device found on port {0}: {1}", path, record.mode);
        } else {
          debug("Scan", "{0}: No response", path);
        }
      } finally {
        link.close();
      }
    }
    return found;
  };
})();
