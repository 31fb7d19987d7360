// xcp_usb.js: XCPUSB, the XCP transport over USB (class USB, core/usb.js). Sends command
// frames as vendor-specific control requests (by vendor), reads answers from interrupt endpoint
// 0x81 (one read may hold several answer blocks, one answer may take several reads) and
// extracts their data with every block check; reads string descriptors for the log. One object
// serves every USB XCP device (NodeManager.xcpUsbLink); the handle lives in the device record.
// Frame and block formats are the XCP layer's (xcp_layer.js).
//
// Invariants.
//  1. extract_data never reads past the bytes of the read: a block is taken only when its
//     whole length (header, data, checksum) is there, and only after its checks.
//  2. USB errors (exceptions of the USB class) are caught inside the retries; failures are
//     results (false), never exceptions.
//  3. One answer is read in as many interrupt reads as its blocks need (a device ends a
//     transfer at a short packet, often after each block), never beyond MAX_ANSWER bytes.
include("scripts/libs/core/usb.js");
include("scripts/libs/xcp_layer.js");

function XCPUSB() {}

(function () {
  var MODULE = "XCPUSB";
  var ATTEMPTS = 3;
  var TIMEOUT_MS = 5000;
  var MAX_ANSWER = 4096;  // bytes of one answer, every block included

  XCPUSB.langid = -1;
  XCPUSB.USB_ENDPOINT_IN = 0x80;
  XCPUSB.USB_ENDPOINT_OUT = 0x00;
  XCPUSB.USB_REQ_GET_DESCRIPTOR = 0x06;
  XCPUSB.USB_REQ_SET_DESCRIPTOR = 0x07;
  XCPUSB.USB_DT_DEVICE = 0x01;
  XCPUSB.USB_DT_STRING = 0x03;

  // The control request carrying a command frame, by vendor (any other vendor: the last row).
  XCPUSB.COMMAND_REQUESTS = [
    {idVendor: 0x0592, requestType: 0x00, request: 0x07, value: 0x0304, index: 0},  // set descriptor, string 4
    {idVendor: null, requestType: 0x42, request: 0x0D, value: 0, index: 0}
  ];

  // The USB object used for every device: the node manager's link when there is one.
  XCPUSB.usb = function () {
    if (typeof NodeManager == "object" && NodeManager) {
      if (!NodeManager.usbLink && USB) NodeManager.usbLink = new USB();
      return NodeManager.usbLink;
    }
    if (!XCPUSB.ownLink && USB) XCPUSB.ownLink = new USB();
    return XCPUSB.ownLink;
  };

  function requestFor(record) {
    var rows = XCPUSB.COMMAND_REQUESTS;
    for (var i = 0; i < rows.length; i++) if (rows[i].idVendor === null || rows[i].idVendor == record.idVendor) return rows[i];
    return rows[rows.length - 1];
  }

  function u8(s, i) { return s.charCodeAt(i) & 0xFF; }

  function hex(s) {
    var h = "";
    for (var i = 0; i < s.length; i++) h += (u8(s, i) < 16 ? "0" : "") + u8(s, i).toString(16) + " ";
    return h.replace(/ $/, "");
  }

  function fail(text) {
    debug(MODULE, text);
    return false;
  }

  // The data of the answer blocks to commandCode in the bytes of one interrupt read, or false.
  XCPUSB.extract_data = function (commandCode, answer) {
    var pos = 0, unread = answer.length, previous = 0, data = "";
    while (unread > 0) {
      if (unread < 4) return fail(S("Receive error (data): got {0} bytes instead of {1}", unread, 5));
      var wrong = XCP.blockNumberError(commandCode, u8(answer, pos + 1), true);
      if (wrong) return fail(wrong);
      var length = u8(answer, pos + 2);
      if (length < 1) return fail(S("Receive error (length): packet length {0}", length));
      var sequence = u8(answer, pos + 3);
      var badSequence = XCP.sequenceError(previous, sequence);
      if (badSequence) return fail(badSequence);
      if (unread < length + 5) return fail(S("Receive error (data): got {0} bytes instead of {1}", unread, length + 5));
      if (!XCP.checksum_test(answer.substr(pos, length + 5))) return fail("Checksum error");
      data += answer.substr(pos + 4, length);
      pos += length + 5;
      unread -= length + 5;
      previous = sequence;
      if (sequence & 0x80) break;
    }
    return data;
  };

  // A string descriptor's text ("" or the text read so far on errors).
  XCPUSB.get_string = function (record, index) {
    var usb = XCPUSB.usb(), text = "";
    try {
      if (XCPUSB.langid == -1) {
        var zero = null;
        try {
          zero = usb.send(record, {requestType: 0x81, request: 0x06, value: 0x0300, index: 0, length: 1000, timeout: TIMEOUT_MS});
        } catch (e) {
          zero = usb.send(record, {requestType: 0x80, request: 0x06, value: 0x0300, index: 0, length: 1000, timeout: TIMEOUT_MS});
        }
        if (zero.length >= 4) XCPUSB.langid = u8(zero, 2) | (u8(zero, 3) << 8);
      }
      var d = usb.send(record, {requestType: 0x80, request: 0x06, value: 0x0300 + index, index: Math.max(0, XCPUSB.langid),
                                length: 1000, timeout: TIMEOUT_MS});
      var end = Math.min(d.length, u8(d, 0) || d.length);
      for (var i = 2; i + 1 < end; i += 2) text += String.fromCharCode(u8(d, i) | (u8(d, i + 1) << 8));
    } catch (e) {
      trace(MODULE, S("get_string error: {0}", describeError(e)));
    }
    return utf8Encode(text);  // UTF-16 units of the descriptor: the agent's text is UTF-8
  };

  var P = XCPUSB.prototype;

  P.open = function (record) {
    var usb = XCPUSB.usb(), opened;
    try {
      opened = usb.open(record);
    } catch (e) {
      debug(MODULE, "open: Cannot open device: {0}", describeError(e));
      return false;
    }
    if (!opened) {
      debug(MODULE, "open: Cannot open device");
      return false;
    }
    try {
      var d = usb.send(record, {requestType: 0x80, request: 0x06, value: 0x0100, index: 0, length: 1000, timeout: TIMEOUT_MS});
      debug(MODULE, "Device descriptor: {0}", hex(d));
      if (d.length > 16 && u8(d, 15) && u8(d, 16)) {
        debug(MODULE, "iProduct={0}", XCPUSB.get_string(record, u8(d, 15)));
        debug(MODULE, "iSerialNumber={0}", XCPUSB.get_string(record, u8(d, 16)));
      }
    } catch (e) {
      debug(MODULE, "Device descriptor error !!!!!");
    }
    return true;
  };

  P.close = function (record) {
    try {
      XCPUSB.usb().close(record);
    } catch (e) {
      debug(MODULE, "close: {0}", describeError(e));
    }
  };

  // Sends the frame with the vendor's request; true in every case (whether the UPS took the
  // command shows in the answer).
  P.send_command = function (record, commandBytes) {
    var frame = XCP.buildFrame(commandBytes), row = requestFor(record), usb = XCPUSB.usb();
    for (var attempt = 1; attempt <= ATTEMPTS; attempt++) {
      try {
        var r = usb.send(record, {requestType: row.requestType, request: row.request, value: row.value, index: row.index,
                                  length: frame.length, bytes: frame, timeout: TIMEOUT_MS});
        if (r && r.length > 0) {
          debug(MODULE, "send_command: {0}", hex(r));
          break;
        }
        trace(MODULE, "send_command: Error during sending request");
      } catch (e) {
        trace(MODULE, S("send_command: Error during sending request: {0}", describeError(e)));
      }
    }
    return true;
  };

  // Bytes still missing before the blocks read so far end with a block carrying the last flag
  // (0 when they do, or when a header is beyond repair: extract_data judges the bytes then).
  XCPUSB.missing = function (answer) {
    var pos = 0;
    for (;;) {
      if (answer.length - pos < 4) return 4 - (answer.length - pos);
      var length = u8(answer, pos + 2), end = pos + length + 5;
      if (length < 1) return 0;
      if (end > answer.length) return end - answer.length;
      if (u8(answer, pos + 3) & 0x80) return 0;
      pos = end;
    }
  };

  // The bytes of one answer: a device ends a transfer at its first short packet, so the blocks
  // of one answer may come in several reads; they are gathered until the last block is whole,
  // within MAX_ANSWER bytes. The first read raises as any read does (a failed attempt); a later
  // one that brings nothing ends the gathering, and extract_data judges what came.
  function readAnswer(usb, record) {
    var answer = usb.getAnswer(record, {endPoint: 0x81, length: 1000, timeout: TIMEOUT_MS});
    while (typeof answer == "string" && answer.length && answer.length < MAX_ANSWER && XCPUSB.missing(answer) > 0) {
      var more = "";
      try {
        more = usb.getAnswer(record, {endPoint: 0x81, length: 1000, timeout: TIMEOUT_MS});
      } catch (e) {
        trace(MODULE, S("command_sequence: no more of the answer after {0} bytes: {1}", answer.length, describeError(e)));
      }
      if (typeof more != "string" || !more.length) break;
      answer += more;
    }
    return answer;
  }

  P.command_sequence = function (record, commandBytes) {
    var usb = XCPUSB.usb();
    for (var attempt = 1; attempt <= ATTEMPTS; attempt++) {
      try {
        this.send_command(record, commandBytes);
        var answer = readAnswer(usb, record);
        if (typeof answer == "string" && answer.length > 0) {
          var data = XCPUSB.extract_data(commandBytes[0], answer);
          if (typeof data == "string" && data.length > 0) return data;
        }
      } catch (e) {
        trace(MODULE, S("command_sequence error: {0}", describeError(e)));
      }
    }
    return false;
  };
})();
