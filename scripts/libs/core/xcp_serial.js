// xcp_serial.js: XCPSerial, the XCP transport over a serial port (class Serial, core/serial.js).
// Builds command frames, reads answers block by block with every receive check, retries, wakes
// the UPS and sends the authorisation code, and probes a port for an XCP UPS at each line speed
// (scan). One object serves every serial XCP device (NodeManager.xcpSerialLink); the port and
// its speed live in the device record (serialLink, serialSetup). Frame and block formats are
// the XCP layer's (xcp_layer.js).
//
// Invariants.
//  1. Every read has a bound (the Serial module's), and so has every loop over device bytes:
//     at most NOISE_LIMIT bytes are skipped looking for start bytes in one answer, an answer
//     holds at most ANSWER_LIMIT data bytes, and a flush discards at most FLUSH_LIMIT bytes; a
//     device streaming bytes for ever fails the answer instead of holding the line.
//  2. A block's data is appended only after its length, sequence and checksum were checked.
//  3. Failures are results (false / null), never exceptions.
include("scripts/libs/core/serial.js");
include("scripts/libs/xcp_layer.js");

function XCPSerial() {}

(function () {
  var MODULE = "XCPSerial";
  var START = 0xAB;
  var WAKE_UP = "\x1D";
  var NOISE_LIMIT = 128;     // bytes skipped before start bytes in one answer
  var ANSWER_LIMIT = 4096;   // data bytes of one answer
  var FLUSH_LIMIT = 4096;    // bytes one flush discards
  var ATTEMPTS = 3;

  // Line speeds of the probe, in the order tried.
  XCPSerial.speeds = [19200, 9600, 1200, 4800, 2400];
  XCPSerial.WAKE_UP_BYTE = 0x1D;
  XCPSerial.pause = function (ms) { System.sleep(ms); };

  function bytesText(list) {
    var s = "";
    for (var i = 0; i < list.length; i++) s += String.fromCharCode(list[i] & 0xFF);
    return s;
  }

  function portOf(record) { return record.serialSetup ? record.serialSetup.port : record.fileName; }

  function readByte(link) {
    var b = link.read({count: 1});
    return typeof b == "string" && b.length == 1 ? b.charCodeAt(0) & 0xFF : -1;
  }

  // Reads single bytes until a read returns nothing (at most FLUSH_LIMIT); the number discarded.
  XCPSerial.flush_serial = function (record, ignoreSet) {
    var n = 0;
    while (n < FLUSH_LIMIT && readByte(record.serialLink) >= 0) n++;
    if (n) debug(MODULE, "{0}: {1} bytes discarded", portOf(record), n);
    return n;
  };

  function fail(text) {
    debug(MODULE, text);
    return false;
  }

  // The data of the answer to commandCode, block after block until the last; false on any
  // receive error (logged).
  XCPSerial.get_answer = function (record, commandCode) {
    var link = record.serialLink, data = "", skipped = 0, previous = 0;
    for (;;) {
      // 1. Start byte.
      var b;
      for (;;) {
        b = readByte(link);
        if (b < 0) return fail("Receive error (PW_COMMAND_START_BYTE)");
        if (b == START) break;
        if (++skipped >= NOISE_LIMIT) return fail(S("Receive error (PW_COMMAND_START_BYTE): packet not on start {0}", b));
      }
      // 2. Block number.
      var number = readByte(link);
      if (number < 0) return fail("Receive error (Block number)");
      var wrong = XCP.blockNumberError(commandCode, number, false);
      if (wrong) return fail(wrong);
      // 3. Length.
      var length = readByte(link);
      if (length < 0) return fail("Receive error (length)");
      if (length < 1) return fail(S("Receive error (length): packet length {0}", length));
      // 4. Sequence.
      var sequence = readByte(link);
      if (sequence < 0) return fail("Receive error (sequence)");
      var badSequence = XCP.sequenceError(previous, sequence);
      if (badSequence) return fail(badSequence);
      // 5. Data and checksum.
      var body = link.read({count: length});
      if (typeof body != "string" || body.length != length)
        return fail(S("Receive error (data): got {0} bytes instead of {1}", body ? body.length : 0, length));
      var sum = readByte(link);
      if (sum < 0) return fail("Receive error (checksum)");
      // 6. Check and append.
      if (!XCP.checksum_test(bytesText([START, number, length, sequence]) + body + String.fromCharCode(sum)))
        return fail("Checksum error");
      if (data.length + length > ANSWER_LIMIT) return fail(S("Receive error (data): answer longer than {0} bytes", ANSWER_LIMIT));
      data += body;
      previous = sequence;
      if (sequence & 0x80) return data;
    }
  };

  var P = XCPSerial.prototype;

  P.send_command = function (record, commandBytes) {
    var frame = XCP.buildFrame(commandBytes), link = record.serialLink;
    for (var attempt = 1; attempt <= ATTEMPTS; attempt++) {
      if (attempt == 2) link.write({content: WAKE_UP});
      if (link.write({content: frame}) == frame.length) return true;
    }
    debug(MODULE, "{0}: unable to send {1}", portOf(record), uneval(commandBytes));
    return false;
  };

  P.command_sequence = function (record, commandBytes) {
    for (var attempt = 1; attempt <= ATTEMPTS; attempt++) {
      try {
        if (attempt == 2) XCPSerial.flush_serial(record);
        if (!this.send_command(record, commandBytes)) continue;
        var answer = XCPSerial.get_answer(record, commandBytes[0]);
        if (typeof answer == "string" && answer.length > 0) return answer;
      } catch (e) {
        error(MODULE, "command_sequence error: {0}", describeError(e));
      }
    }
    return null;
  };

  // Wake-up byte, 90 ms, authorisation code, 500 ms, request-only mode: whether it answered.
  P.wake = function (record) {
    var link = record.serialLink;
    if (link.write({content: WAKE_UP}) != 1) return false;
    XCPSerial.pause(90);
    var code = bytesText(XCP.authorizationCode());
    if (link.write({content: code}) != code.length) return false;
    XCPSerial.pause(500);
    var answer = this.command_sequence(record, [XCP.Command_list.PW_SET_REQ_ONLY_MODE]);
    return typeof answer == "string" && answer.length > 0;
  };

  P.scan = function (record) {
    var setup = record.serialSetup, port = setup.port;
    for (var i = 0; i < XCPSerial.speeds.length; i++) {
      var speed = XCPSerial.speeds[i];
      debug(MODULE, "{0}: Try with {1} iSpeed={2}", port, speed, i);
      setup.baudRate = speed;
      if (record.serialLink.set(setup)) debug("Scan", "XCP scan on {0}: Set speed to {1} bauds", port, speed);
      if (this.wake(record)) {
        record.fileName = port;
        record.mode = "XCP_SERIAL";
        debug("Scan", "XCP scan on {0}: Found device: {1}", port, speed);
        return true;
      }
      debug("Scan", "XCP scan on {0}: No response", port);
    }
    return false;
  };

  P.open = function (record) {
    if (!record.serialLink) record.serialLink = new Serial();
    if (!record.serialLink.open(record.serialSetup)) {
      error(MODULE, "ERROR! Unable to open serialLink for {0}: {1}", portOf(record), record.serialLink.lastError);
      return false;
    }
    for (var attempt = 0; attempt < ATTEMPTS; attempt++) if (this.wake(record)) return true;
    error(MODULE, "ERROR! Unable to open serialLink for {0}", portOf(record));
    record.serialLink.close();  // not left open behind a failed open
    return false;
  };

  P.close = function (record) {
    if (record.serialLink) record.serialLink.close();
    var port = portOf(record);
    if (port && Serial.com) delete Serial.com[port];
  };
})();
