// test_serial_enumerate.js: the probe of serial ports (Serial.prototype.enumerate) on a planted
// Serial class, the way tests plant simulated devices: the loader keeps a class that is already
// defined. Checks the probe order (SHUT, then XCP), scan.serialProtocols, Serial.com (a port
// found is not probed again), the log lines, and that every port opened is closed again.
// The same probe on real pseudo-terminals: tests/integration/test_module_serial.py.

// A planted Serial: ports listed in plantedPorts open; every call is recorded.
var plantedCalls = [];
var plantedPorts = {};
function Serial() {
  this.opened = null;
}
Serial.prototype.open = function (setup) {
  plantedCalls.push("open " + setup.port + " " + setup.baudRate + "/" + setup.byteSize + " " + setup.bufInSize + "/" +
                    setup.bufOutSize);
  if (!plantedPorts[setup.port]) {
    this.lastError = "no such port";
    return false;
  }
  this.opened = setup.port;
  return true;
};
Serial.prototype.close = function () {
  plantedCalls.push("close " + this.opened);
  this.opened = null;
  return true;
};
var Planted = Serial;

include("scripts/libs/core/serial.js");

// The device on each port: the protocol it answers ("SHUT", "XCP", "THROW") or none.
var devices = {};
// A probe link of one protocol: answers when the device on the record's port speaks it.
function stubLink(protocol, vendor) {
  return {
    scan: function (record) {
      var port = record.serialSetup.port;
      plantedCalls.push(protocol + " " + port + " " + (record.serialLink.opened == port ? "open" : "closed"));
      if (devices[port] == "THROW") throw new Error("link broke");
      if (devices[port] != protocol) return false;
      record.idVendor = vendor;
      record.idProduct = 0x1234;
      record.fileName = port;
      return true;
    }
  };
}

// Runs enumerate(ports) with the node manager's links and the Scan debug lines captured.
function probe(ports, links, protocols) {
  var lines = [];
  plantedCalls = [];
  var hadNM = global.hasOwnProperty("NodeManager");
  global.NodeManager = links;
  Debug.hooks.Scan = function (module, text) { lines.push(text); };
  var errors, found;
  try {
    errors = capturedErrors(function () {
      withMainCfg(protocols === undefined ? {} : {"scan.serialProtocols": protocols}, function () {
        found = new Serial().enumerate(ports);
      });
    });
  } finally {
    delete Debug.hooks.Scan;
    if (!hadNM) delete global.NodeManager;
  }
  return {found: found, lines: lines, calls: plantedCalls, errors: errors};
}

function links() {
  return {shutLink: stubLink("SHUT", 0x0463), xcpSerialLink: stubLink("XCP", 0x0592)};
}

function reset() {
  Serial.com = {};
  plantedPorts = {"/dev/a": true, "/dev/b": true, "/dev/c": true, "/dev/d": true};
  devices = {"/dev/a": "SHUT", "/dev/b": "XCP", "/dev/c": null, "/dev/d": "THROW"};
}

test("a planted class is kept and gets enumerate and Serial.com", function () {
  assertTrue(Serial === Planted);
  assertEqual(typeof Serial.prototype.enumerate, "function");
  assertEqual(typeof Serial.com, "object");
});

test("each port is opened with the probe setup, tried SHUT then XCP, and closed", function () {
  reset();
  var r = probe(["/dev/a", "/dev/b", "/dev/c", "/dev/missing"], links());
  assertEqual(r.calls, [
    "open /dev/a 2400/8 32/16", "SHUT /dev/a open", "close /dev/a",
    "open /dev/b 2400/8 32/16", "SHUT /dev/b open", "XCP /dev/b open", "close /dev/b",
    "open /dev/c 2400/8 32/16", "SHUT /dev/c open", "XCP /dev/c open", "close /dev/c",
    "open /dev/missing 2400/8 32/16"
  ]);
  assertEqual(r.found.length, 2);
  var cases = [
    // [record, port, mode, vendor]
    [r.found[0], "/dev/a", "SHUT", 0x0463],
    [r.found[1], "/dev/b", "XCP_SERIAL", 0x0592]
  ];
  for (var i = 0; i < cases.length; i++) {
    var rec = cases[i][0];
    assertEqual([rec.serialSetup.port, rec.mode, rec.idVendor, rec.idProduct, rec.fileName],
                [cases[i][1], cases[i][2], cases[i][3], 0x1234, cases[i][1]], cases[i][1]);
    assertTrue(rec.serialLink instanceof Serial, "the record holds its Serial");
    assertTrue(Serial.com[cases[i][1]] === rec, "remembered in Serial.com");
  }
  assertEqual(r.lines, [
    "Open serial port /dev/a", "Device found on port /dev/a: SHUT",
    "Open serial port /dev/b", "Device found on port /dev/b: XCP_SERIAL",
    "Open serial port /dev/c", "/dev/c: No response",
    "Open serial port /dev/missing", "Unable to open /dev/missing (no such port)"
  ]);
  // Found ports are not probed again; their records come back in the order asked.
  var again = probe(["/dev/b", "/dev/c", "/dev/a"], links());
  assertEqual(again.calls, ["open /dev/c 2400/8 32/16", "SHUT /dev/c open", "XCP /dev/c open", "close /dev/c"]);
  assertTrue(again.found.length == 2 && again.found[0] === r.found[1] && again.found[1] === r.found[0]);
});

test("scan.serialProtocols chooses the protocols tried", function () {
  var cases = [
    // [setting, ports found, probes of /dev/a and /dev/b]
    ["SHUT,XCP", ["/dev/a", "/dev/b"], ["SHUT /dev/a", "SHUT /dev/b", "XCP /dev/b"]],
    ["XCP", ["/dev/b"], ["XCP /dev/a", "XCP /dev/b"]],
    ["SHUT", ["/dev/a"], ["SHUT /dev/a", "SHUT /dev/b"]],
    ["", [], []]
  ];
  for (var i = 0; i < cases.length; i++) {
    reset();
    var r = probe(["/dev/a", "/dev/b"], links(), cases[i][0]);
    assertEqual(r.found.map(function (rec) { return rec.serialSetup.port; }), cases[i][1], cases[i][0]);
    assertEqual(r.calls.filter(function (c) { return /^(SHUT|XCP) /.test(c); })
                 .map(function (c) { return c.replace(/ open$/, ""); }), cases[i][2], cases[i][0]);
  }
});

test("without links there is no response; a link that throws is logged and the probe goes on", function () {
  reset();
  var r = probe(["/dev/a", "/dev/b"], {});
  assertEqual(r.found, []);
  assertEqual(r.lines, ["Open serial port /dev/a", "/dev/a: No response", "Open serial port /dev/b", "/dev/b: No response"]);
  assertEqual(r.calls, ["open /dev/a 2400/8 32/16", "close /dev/a", "open /dev/b 2400/8 32/16", "close /dev/b"]);
  reset();
  var t = probe(["/dev/d", "/dev/b"], links());
  assertEqual(t.found.length, 1);
  assertEqual(t.calls.slice(0, 4), ["open /dev/d 2400/8 32/16", "SHUT /dev/d open", "XCP /dev/d open", "close /dev/d"]);
  assertEqual(t.errors.length, 2);
  assertTrue(/^Scan: \/dev\/d: SHUT probe failed: [\s\S]*link broke/.test(t.errors[0]), t.errors[0]);
});

test("links are made on first use from the protocol classes", function () {
  reset();
  var made = [];
  global.SHUT = function () { made.push("SHUT"); this.scan = stubLink("SHUT", 1).scan; };
  global.XCPSerial = function () { made.push("XCPSerial"); this.scan = stubLink("XCP", 2).scan; };
  try {
    var nm = {};
    var r = probe(["/dev/a", "/dev/b"], nm);
    assertEqual(made, ["SHUT", "XCPSerial"], "each made once");
    assertTrue(nm.shutLink instanceof SHUT && nm.xcpSerialLink instanceof XCPSerial);
    assertEqual(r.found.length, 2);
  } finally {
    delete global.SHUT;
    delete global.XCPSerial;
  }
});
