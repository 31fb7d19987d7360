// test_module_serial.js: the serial module (bin/mserial) through the real host, without a
// device: the loader, usage errors, objects without native state, paths that are no serial
// port (refused before anything is opened), counts read refuses, and the results of a closed
// port. The line itself is tested on pseudo-terminals by tests/integration/test_module_serial.py.

include("scripts/libs/core/serial.js");

var serialDir = tempDir() + "/serial";
File.createDir(serialDir);
File.put(serialDir + "/regular", "not a port");

// Open file descriptors of this process.
function openFds() {
  return File.openDir("/proc/self/fd/*").filter(function (e) { return e.name != "." && e.name != ".."; }).length;
}

test("the loader defines Serial with its methods once, and Serial.com", function () {
  assertEqual(typeof Serial, "function");
  var names = ["open", "set", "close", "read", "write", "enumerate"];
  for (var i = 0; i < names.length; i++) assertEqual(typeof Serial.prototype[names[i]], "function", names[i]);
  assertEqual(typeof Serial.com, "object");
  Serial.com["/dev/kept"] = {mode: "XCP_SERIAL"};
  var before = Serial;
  include("scripts/libs/core/serial.js");  // included once: nothing happens
  assertTrue(Serial === before && Serial.com["/dev/kept"].mode == "XCP_SERIAL", "class and map kept");
  delete Serial.com["/dev/kept"];
  assertTrue(new Serial() instanceof Serial);
});

test("missing or malformed arguments and objects without native state are reported", function () {
  var s = new Serial();
  var cases = [
    [function () { s.open(); }, "Native function format error: Serial.open(<params>)"],
    [function () { s.set(); }, "Native function format error: Serial.set(<params>)"],
    [function () { s.read(); }, "Native function format error: Serial.read(<params>)"],
    [function () { s.write(); }, "Native function format error: Serial.write(<params>)"],
    [function () { s.open("/dev/ttyS0"); }, "Native function format error: Serial.open(<params>)"],
    [function () { s.write(null); }, "Native function format error: Serial.write(<params>)"],
    [function () { s.read(2); }, "Native function format error: Serial.read(<params>)"],
    [function () { Serial(); }, "Serial: call it with new"],
    [function () { Serial.prototype.open.call({}, {port: "/dev/null"}); }, "Serial.open: Serial not initialized"],
    [function () { Serial.prototype.set.call({}, {}); }, "Serial.set: Serial not initialized"],
    [function () { Serial.prototype.read.call({}, {}); }, "Serial.read: Serial not initialized"],
    [function () { Serial.prototype.write.call({}, {content: "x"}); }, "Serial.write: Serial not initialized"],
    [function () { Serial.prototype.close.call({}); }, "Serial.close: Not initialized"],
    [function () { Object.create(s).read({}); }, "Serial.read: Serial not initialized"]
  ];
  for (var i = 0; i < cases.length; i++) assertThrows(cases[i][0], cases[i][1], "case " + i);
});

test("read refuses counts it could never meet, before touching the port", function () {
  var s = new Serial();
  var cases = [-1, 1e9, 4096, 2.5, "abc", NaN, Infinity, -0.5];
  for (var i = 0; i < cases.length; i++)
    assertThrows(function () { s.read({count: cases[i]}); },
                 "Serial.read: count must be a whole number from 0 to 4095, got " + String(cases[i]), "count " + cases[i]);
  // Accepted counts on a closed port: nothing to read, at once.
  var accepted = [0, 1, "3", 4095, undefined];
  for (var j = 0; j < accepted.length; j++) assertEqual(s.read({count: accepted[j]}), "", "count " + accepted[j]);
});

test("paths that are no serial port are refused with their reason, and leave the object closed", function () {
  var cases = [
    // [port, start of lastError]
    [serialDir + "/missing", "cannot open " + serialDir + "/missing: No such file or directory"],
    [serialDir, serialDir + " is not a terminal device (a directory)"],
    [serialDir + "/regular", serialDir + "/regular is not a terminal device (a regular file)"],
    ["/dev/null", "/dev/null is not a serial port (character device 1:3 of no terminal driver)"],
    ["/dev/tty", "/dev/tty is not a serial port (character device 5:0, terminal type system"],
    ["/dev/ptmx", "/dev/ptmx is not a serial port (character device 5:2, terminal type system"],
    [serialDir + "/regular\x00/dev/ttyS0", "the port path holds a NUL byte"],
    ["", "cannot open : No such file or directory"]
  ];
  var fds = openFds();
  for (var i = 0; i < cases.length; i++) {
    var s = new Serial(), setup = {port: cases[i][0], baudRate: 2400};
    assertEqual(s.open(setup), false, cases[i][0]);
    assertEqual(setup.handle, -1, "handle of " + cases[i][0]);
    assertEqual(String(s.lastError).substring(0, cases[i][1].length), cases[i][1], "reason for " + cases[i][0]);
    assertEqual(s.write({content: "x"}), 0, "write after " + cases[i][0]);
    assertEqual(s.read({count: 1}), "", "read after " + cases[i][0]);
    assertEqual(s.lastError, "the port is not open");
    assertEqual(s.set({baudRate: 2400}), false, "set after " + cases[i][0]);
    assertTrue(s.close());
  }
  assertEqual(File.get(serialDir + "/regular"), "not a port", "the regular file is untouched");
  assertEqual(openFds(), fds, "no descriptor left open");
});

test("handle is read-only and enumerable; lastError is read-only", function () {
  var s = new Serial(), setup = {port: serialDir + "/missing"};
  s.open(setup);
  setup.handle = 7;
  assertEqual(setup.handle, -1);
  assertTrue(Object.keys(setup).indexOf("handle") >= 0, "enumerable");
  s.lastError = "changed";
  assertTrue(s.lastError.indexOf("cannot open") == 0);
  assertEqual(Object.keys(s).indexOf("lastError"), -1, "not enumerable");
});
