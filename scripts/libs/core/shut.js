// shut.js: SHUT, the serial link that carries the HID class protocol of a UPS over an RS-232
// line (class Serial, core/serial.js). The host emulates USB control transfers: the 8-byte setup
// packet and any data stage travel in checksummed frames of at most 8 data bytes, the device
// answers in frames of the same kind, and every frame is acknowledged by a one-byte token. It
// offers the USB class's open / close / send, so the HID layer runs unchanged over either. One
// object serves every serial SHUT device (NodeManager.shutLink, made by the port probe); the
// per-device state lives in the serial device record: serialLink, serialSetup (its baudRate
// follows the negotiated speed), fileName, idVendor, idProduct, mode "SHUT", handle, connected,
// lock (the device's Mutex) and linkError (the cause of the last failure, "" after a success).
//
// Notifications. Synchronising with SYNC turns the device's notifications on: when its state
// changes, an idle device sends a frame of type NOTIFY carrying one HID Input report (report ID
// first) and repeats it until the host acknowledges it. The host reads such frames wherever it
// waits for a token or an answer frame, and in listen(record) between requests, acknowledges
// each with OK and hands the report on:
//   record.onInputReport(report, record)  called when set (a byte string); it runs on the thread
//                                         that holds the device's lock, so it must be quick and
//                                         must not send on the same device;
//   record.inputReports                   otherwise the reports are queued here (oldest first,
//                                         at most INPUT_QUEUE_LIMIT; older ones are dropped).
//
// Invariants.
//  1. Every read has a bound (the Serial module's), and so has every loop over device bytes:
//     a host chunk is sent at most CHUNK_ATTEMPTS times, an answer takes at most BAD_FRAME_LIMIT
//     bad frames and at most the requested length (plus one frame), a wait for one token reads
//     at most NOTIFY_LIMIT notifications, a notification holds at most NOTIFY_BYTES bytes: a
//     device that refuses for ever, streams garbage or announces more than it sends fails the
//     request in bounded time and memory, with the cause in record.linkError and the trace.
//  2. From the first frame of a request to its last frame no other thread uses the device's
//     line (the record's lock, taken with a bounded wait).
//  3. The line speed is never negotiated above what the serial module can set (19200 baud).
//  4. Failures are results (false / null), never exceptions.
//  5. The probe and open speak 2400 baud first, then the speed last negotiated on that port
//     (only that one, and only when one is remembered, also by an earlier run), so a device
//     that kept its speed while its cable was out or the agent was down is found again and
//     ports without a device cost no more.
//
// Negotiated speeds are remembered per port path (SHUT.negotiated) and kept in SHUT.speedFile,
// so that a device left at a higher speed by an agent that ended without close() (a crash, a
// kill) is found again by the next start instead of only once the UPS restarts at 2400 baud.
include("scripts/libs/core/serial.js");
include("scripts/libs/core/file.js");

function SHUT() {}

(function () {
  var MODULE = "SHUT";
  var T = {
    SEND: 0x01, SET_SPEED: 0x02, RESPONSE: 0x04, NOTIFY: 0x05, OK: 0x06, GET_SPEED_CAPS: 0x07,
    NOK: 0x15, SYNC: 0x16, SYNC_LIGHT: 0x17, SYNC_OFF: 0x18, ESC: 0x1B, SET_SPEED_OK: 0x2A,
    SET_SPEED_NOK: 0x21, LAST: 0x80
  };
  var TOKEN_NAMES = {};
  for (var name in T) TOKEN_NAMES[T[name]] = name;

  var FRAME_DATA = 8;           // data bytes of a host frame
  var SYNC_ATTEMPTS = 3;
  var CHUNK_ATTEMPTS = 5;       // sends of one host chunk
  var BAD_FRAME_LIMIT = 3;      // bad checksums accepted in one answer
  var NOTIFY_LIMIT = 4;         // notifications read while waiting for one token or frame
  var NOTIFY_BYTES = 64;        // bytes of one notification
  var INPUT_QUEUE_LIMIT = 32;
  var LOCK_WAIT_MS = 60000;     // wait for another thread's request on the same device
  var BASE_SPEED = 1;           // 2400 baud, the speed every device starts at

  SHUT.tokens = T;
  SHUT.sync = "SYNC";
  SHUT.speeds = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200];
  // The rates the serial module can set; the speed negotiated never goes above them.
  SHUT.lineRates = [1200, 2400, 4800, 9600, 19200];
  SHUT.pause = function (ms) { System.sleep(ms); };

  var creationLock = new Mutex();

  // Port path -> speed index the device on it last agreed to, when not 2400 baud; read from
  // SHUT.speedFile at first use, written back there at each change.
  SHUT.negotiated = {};
  SHUT.speedFile = "db/shut_speeds.json";
  var speedLock = new Mutex(), speedsRead = false;

  function usableIndex(index) {
    return index === Math.floor(index) && index != BASE_SPEED && SHUT.lineRates.indexOf(SHUT.speeds[index]) >= 0;
  }

  // Reads the kept speeds once (entries that are not a speed the line can take are dropped).
  function readSpeeds() {
    if (speedsRead) return;
    speedsRead = true;
    var text = File.status(SHUT.speedFile) ? File.get(SHUT.speedFile) : "";
    if (!text) return;
    try {
      var kept = JSON.parse(text);
      for (var port in kept)
        if (Object.prototype.hasOwnProperty.call(kept, port) && usableIndex(kept[port]) &&
            !Object.prototype.hasOwnProperty.call(SHUT.negotiated, port)) SHUT.negotiated[port] = kept[port];
    } catch (e) {
      error(MODULE, "{0}: unreadable, ignored: {1}", SHUT.speedFile, describeError(e));
    }
  }

  // The speed index remembered for `port`, or `otherwise` (the caller holds speedLock).
  function keptIndex(port, otherwise) {
    return Object.prototype.hasOwnProperty.call(SHUT.negotiated, port) ? SHUT.negotiated[port] : otherwise;
  }

  function remember(record, index) {
    var port = portOf(record);
    if (!port) return;
    withLock(speedLock, "SHUT negotiated speeds", function () {
      readSpeeds();
      if (keptIndex(port, BASE_SPEED) == index) return;
      if (index == BASE_SPEED) delete SHUT.negotiated[port];
      else SHUT.negotiated[port] = index;
      var failed = File.writeAtomic(SHUT.speedFile, JSON.stringify(SHUT.negotiated));
      if (failed) debug(MODULE, "Negotiated speeds not kept: {0}", failed);
    });
  }

  // The remembered speed index of the record's port, or -1.
  function rememberedSpeed(record) {
    var port = portOf(record);
    if (!port) return -1;
    return withLock(speedLock, "SHUT negotiated speeds", function () {
      readSpeeds();
      return keptIndex(port, -1);
    }, -1);
  }

  function hex2(v) { return (v < 16 ? "0" : "") + v.toString(16).toUpperCase(); }
  function portOf(record) { return record.serialSetup ? record.serialSetup.port : record.fileName; }

  // Records the cause of a failure and traces it; returns `result`.
  function fail(record, result, text, a0, a1, a2) {
    var cause = S(text, a0, a1, a2);
    record.linkError = cause;
    error(MODULE, "{0}: {1}", portOf(record), cause);
    debug(MODULE, "ERROR {0}", cause);
    return result;
  }

  function readBytes(record, count) {
    var b = record.serialLink.read({count: count});
    return typeof b == "string" && b.length == count ? b : null;
  }

  function readByte(record) {
    var b = readBytes(record, 1);
    return b === null ? -1 : b.charCodeAt(0) & 0xFF;
  }

  function writeBytes(record, bytes) {
    return record.serialLink.write({content: bytes}) == bytes.length;
  }

  function isNotify(type) { return (type & 0x7F) == T.NOTIFY; }

  // Whether frame traces are wanted (their hexadecimal text is only made then).
  function traced() {
    return (Debug.enabled && Debug.verbose[MODULE] > 0) || typeof Debug.hooks[MODULE] == "function";
  }

  // ---- tokens, frames, checksums -------------------------------------------------------------

  SHUT.getChecksum = function (data) {
    var sum = 0;
    for (var i = 0; i < data.length; i++) sum ^= data.charCodeAt(i) & 0xFF;
    return sum;
  };

  // The bytes of one frame: type, length byte (n in both nibbles), data, checksum.
  SHUT.buildFrame = function (type, data) {
    var n = data.length;
    return String.fromCharCode(type, (n << 4) | n) + data + String.fromCharCode(SHUT.getChecksum(data));
  };

  SHUT.sendToken = function (record, name) {
    var ok = writeBytes(record, String.fromCharCode(T[name]));
    debug(MODULE, "> {0} ({1})", name, hex2(T[name]));
    return ok;
  };

  // The next byte that is not part of a notification (notifications met are read, acknowledged
  // and handed on, at most NOTIFY_LIMIT of them); 0 when none arrived. With `name`: whether that
  // byte is the token.
  SHUT.getToken = function (record, name) {
    var b = readByte(record);
    for (var n = 0; b >= 0 && isNotify(b) && n < NOTIFY_LIMIT; n++) {
      readNotification(record, b);
      b = readByte(record);
    }
    if (b < 0) {
      debug(MODULE, "< nothing");
      b = 0;
    } else {
      debug(MODULE, TOKEN_NAMES[b] ? "< {0} ({1})" : "< {1}", TOKEN_NAMES[b], hex2(b));
    }
    return name === undefined ? b : b == T[name];
  };

  // One frame whose type byte was read: {type, data} with data null when its header or data are
  // malformed or missing, or the checksum wrong ({bad: true}).
  function readFrameAfterType(record, type) {
    var length = readByte(record);
    if (length < 0) return {type: type, data: null, cause: "frame header cut short"};
    if ((length >> 4) != (length & 0x0F))
      return {type: type, data: null, cause: S("malformed length byte 0x{0}", hex2(length))};
    var n = length & 0x0F, body = readBytes(record, n + 1);
    if (body === null) return {type: type, data: null, cause: S("{0} data bytes announced, fewer arrived", n)};
    var data = body.substring(0, n);
    if (traced()) debug(MODULE, "< {0}", dumpBin(String.fromCharCode(type, length) + body));
    if (SHUT.getChecksum(data) != (body.charCodeAt(n) & 0xFF)) return {type: type, data: null, bad: true};
    return {type: type, data: data};
  }

  // Hands one Input report to whoever registered for it (see the file header).
  function deliver(record, report) {
    if (typeof record.onInputReport == "function") {
      try {
        record.onInputReport(report, record);
      } catch (e) {
        error(MODULE, "{0}: input report handler failed: {1}", portOf(record), describeError(e));
      }
      return;
    }
    if (!record.inputReports) record.inputReports = [];
    record.inputReports.push(report);
    if (record.inputReports.length > INPUT_QUEUE_LIMIT) record.inputReports.shift();
  }

  // Reads the rest of a notification whose type byte was read (and its further frames until
  // LAST), acknowledging each good frame; delivers the report. Whether one was delivered.
  function readNotification(record, type) {
    var report = "", bad = 0;
    for (var frames = 0; frames < NOTIFY_BYTES; frames++) {
      var f = readFrameAfterType(record, type);
      if (f.bad) {
        SHUT.sendToken(record, "NOK");
        if (++bad >= BAD_FRAME_LIMIT) return fail(record, false, "notification: too many bad checksums");
      } else if (f.data === null) {
        return fail(record, false, "notification: {0}", f.cause);
      } else {
        SHUT.sendToken(record, "OK");
        report += f.data;
        if (report.length > NOTIFY_BYTES) return fail(record, false, "notification longer than {0} bytes", NOTIFY_BYTES);
        if (f.type & T.LAST) {
          if (traced()) debug(MODULE, "Notification {0}", dumpBin(report));
          deliver(record, report);
          return true;
        }
      }
      type = readByte(record);
      if (type < 0) return fail(record, false, "notification cut short");
    }
    return fail(record, false, "notification: too many frames");
  }

  // Sends `data` in frames of 8, each acknowledged; the last frame has the LAST flag when
  // `lastFrame`. Whether every byte was acknowledged.
  SHUT.sendFrame = function (record, data, lastFrame) {
    var remaining = data.length, position = 0, attempts = CHUNK_ATTEMPTS, refused = 0;
    while (remaining > 0 && attempts > 0) {
      var size = Math.min(FRAME_DATA, remaining), chunk = data.substr(position, size);
      var type = T.SEND | (remaining <= FRAME_DATA && lastFrame ? T.LAST : 0);
      var frame = SHUT.buildFrame(type, chunk);
      if (traced()) debug(MODULE, "> {0}", dumpBin(frame));
      if (!writeBytes(record, frame)) {
        SHUT.sendToken(record, "SYNC");
        readByte(record);
        return fail(record, false, "unable to write a frame");
      }
      var token = SHUT.getToken(record);
      if (token == T.OK) {
        position += size;
        remaining -= size;
        attempts = CHUNK_ATTEMPTS;
        continue;
      }
      if (token == T.NOK) {
        refused++;
        SHUT.sendToken(record, "OK");
      }
      attempts--;
      SHUT.pause(100);
    }
    if (remaining == 0) return true;
    return fail(record, false, "frame not acknowledged after {0} attempts ({1} refused)", CHUNK_ATTEMPTS, refused);
  };

  // The data of an answer: frames until the one with LAST, each acknowledged; null on a
  // malformed or missing frame, after BAD_FRAME_LIMIT bad checksums, or when the device sends
  // more than `limit` bytes (default: no more than 65535).
  SHUT.receiveFrame = function (record, limit) {
    if (limit === undefined) limit = 65535;
    var answer = "", bad = 0, notifications = 0;
    for (;;) {
      var type = readByte(record);
      if (type < 0) return fail(record, null, "no answer frame");
      if (isNotify(type)) {
        if (++notifications > NOTIFY_LIMIT) return fail(record, null, "notifications instead of the answer");
        readNotification(record, type);
        continue;
      }
      var f = readFrameAfterType(record, type);
      if (f.bad) {
        SHUT.sendToken(record, "NOK");
        if (++bad >= BAD_FRAME_LIMIT + 1) return fail(record, null, "{0} frames with a bad checksum", bad);
        continue;
      }
      if (f.data === null) return fail(record, null, f.cause);
      if (answer.length + f.data.length > limit + 15)
        return fail(record, null, "answer longer than the {0} bytes asked", limit);
      answer += f.data;
      SHUT.sendToken(record, "OK");
      if (f.type & T.LAST) return answer.length > limit ? answer.substring(0, limit) : answer;
    }
  };

  // ---- synchronisation and speed ---------------------------------------------------------------

  // Up to SYNC_ATTEMPTS exchanges of SYNC, ending at the first echo or at a failed write;
  // whether the device echoed one.
  function synchronise(record) {
    for (var i = 0; i < SYNC_ATTEMPTS; i++) {
      if (!SHUT.sendToken(record, "SYNC")) return false;
      if (SHUT.getToken(record, "SYNC")) return true;
    }
    return false;
  }

  function applySpeed(record, index) {
    record.serialSetup.baudRate = SHUT.speeds[index];
    return !!record.serialLink.set(record.serialSetup);
  }

  // The highest speed index the host allows: scan.serialSpeedMax (outside 0..7: 7), never above
  // the serial module's fastest rate.
  function hostMaxSpeed() {
    var m = Config.number("scan.serialSpeedMax", 7);
    if (!(m >= 0 && m <= 7) || m != Math.floor(m)) m = 7;
    return Math.min(m, SHUT.lineRates.length - 1);
  }

  SHUT.setSpeed = function (record) {
    SHUT.sendToken(record, "ESC");
    SHUT.pause(30);
    if (!SHUT.sendToken(record, "GET_SPEED_CAPS")) return false;
    var b = SHUT.getToken(record);
    if (b > 0x30) {
      var i = Math.min(b - 0x30, 7);
      debug(MODULE, "Device max speed: {0} -> {1} bauds", i, SHUT.speeds[i]);
      var m = hostMaxSpeed();
      debug(MODULE, "Host max speed: {0} -> {1} bauds", m, SHUT.speeds[m]);
      if (i > m) {
        i = m;
        debug(MODULE, "Speed limited to {0} -> {1} bauds", i, SHUT.speeds[i]);
      }
      SHUT.sendToken(record, "SET_SPEED");
      SHUT.pause(50);
      writeBytes(record, String.fromCharCode(0x30 + i));
      var answer = SHUT.getToken(record);
      if (answer == T.SET_SPEED_OK) {
        remember(record, i);
        if (applySpeed(record, i)) debug(MODULE, "Set serialLink speed to {0} bauds", SHUT.speeds[i]);
      } else if (answer == T.SET_SPEED_NOK) {
        debug(MODULE, "Unable to set serialLink speed to {0} bauds", SHUT.speeds[i]);
      } else {
        debug(MODULE, "Set serialLink speed receive answer 0x{0}", hex2(answer));
      }
    }
    if (!synchronise(record)) {
      debug(MODULE, "Set speed error: Roll back to 2400 bauds");
      applySpeed(record, BASE_SPEED);
      SHUT.sendToken(record, "SYNC");
      if (!SHUT.getToken(record, "SYNC")) return fail(record, false, "no synchronisation after the speed change nor at 2400 bauds");
      remember(record, BASE_SPEED);
    }
    debug(MODULE, "Exit setSpeed");
    return true;
  };

  // ---- the link ----------------------------------------------------------------------------------

  // The device's lock, made once (two first requests at the same time make one lock).
  function lockOf(record) {
    if (!record.lock) {
      creationLock.lock();
      try {
        if (!record.lock) record.lock = new Mutex();
      } finally {
        creationLock.unlock();
      }
    }
    return record.lock;
  }

  function setupPacket(request) {
    return String.fromCharCode(request.requestType & 0xFF, request.request & 0xFF) +
        numToBin(2, request.value || 0, true) + numToBin(2, request.index || 0, true) +
        numToBin(2, request.length || 0, true);
  }

  var P = SHUT.prototype;

  // Moves the host end to the speed remembered for the record's port when it is not there
  // already; whether it did (and the line took the speed).
  function toRememberedSpeed(record) {
    var index = rememberedSpeed(record);
    if (index < 0 || SHUT.speeds[index] == record.serialSetup.baudRate) return false;
    debug(MODULE, "Trying the speed last negotiated on {0}: {1} bauds", portOf(record), SHUT.speeds[index]);
    return applySpeed(record, index);
  }

  // Up to SYNC_ATTEMPTS synchronisations each followed by the device descriptor request;
  // whether one answered (the record is then filled).
  function identify(link, record) {
    for (var attempt = 0; attempt < SYNC_ATTEMPTS; attempt++) {
      if (!SHUT.sendToken(record, "SYNC")) return false;
      if (!SHUT.getToken(record, "SYNC")) continue;
      var d = link.send(record, {requestType: 0x80, request: 0x06, value: 0x0100, index: 0, length: 18});
      if (typeof d == "string" && d.length >= 12) {
        record.idVendor = binToNum(d, 8, 2, true);
        record.idProduct = binToNum(d, 10, 2, true);
        record.fileName = record.serialSetup.port;
        record.mode = "SHUT";
        return true;
      }
    }
    return false;
  }

  // Probes at the port's current speed, then at the speed last negotiated on it (see 5.).
  P.scan = function (record) {
    debug("Scan", "SHUT: Send <SYNC>");
    if (identify(this, record) || (toRememberedSpeed(record) && identify(this, record))) {
      debug("Scan", "SHUT: Device found: {0}", uneval({idVendor: record.idVendor, idProduct: record.idProduct}));
      return true;
    }
    debug("Scan", "SHUT: No device found");
    return false;
  };

  P.open = function (record) {
    if (!record.serialLink) record.serialLink = new Serial();
    record.serialSetup.baudRate = SHUT.speeds[BASE_SPEED];
    lockOf(record);
    var opened = record.serialLink.open(record.serialSetup);
    if (opened && synchronise(record)) remember(record, BASE_SPEED);
    else opened = opened && toRememberedSpeed(record) && synchronise(record);
    if (opened) {
      debug(MODULE, "Connection opened");
      if (Config.flag("scan.serialAutoSpeed", true) && !SHUT.setSpeed(record)) {
        // Neither the new speed nor 2400 baud answers: the link is not usable.
        error(MODULE, "SHUT.open() ERROR: Unable to open serialLink for {0}", portOf(record));
        record.serialLink.close();
        return false;
      }
      record.handle = record.serialSetup.handle;
      record.linkError = "";
      return true;
    }
    fail(record, false, "no answer to synchronisation");
    error(MODULE, "SHUT.open() ERROR: Unable to open serialLink for {0}", portOf(record));
    record.serialLink.close();
    return false;
  };

  // Closes the port; a device left at a negotiated speed is first asked back to 2400 baud, so
  // that the next probe or open (at 2400 baud) finds it.
  P.close = function (record) {
    var link = record.serialLink;
    if (link && record.serialSetup && record.serialSetup.baudRate != SHUT.speeds[BASE_SPEED] && record.handle != null) {
      var lock = lockOf(record);
      if (lock.lock(LOCK_WAIT_MS)) {
        try {
          SHUT.sendToken(record, "SET_SPEED");
          SHUT.pause(50);
          writeBytes(record, String.fromCharCode(0x30 + BASE_SPEED));
          if (SHUT.getToken(record) == T.SET_SPEED_OK) remember(record, BASE_SPEED);
        } finally {
          lock.unlock();
        }
      }
      record.serialSetup.baudRate = SHUT.speeds[BASE_SPEED];
    }
    if (link) link.close();
    var port = portOf(record);
    if (port && Serial.com) delete Serial.com[port];
    record.connected = false;
    record.handle = null;
  };

  // One control request: the answer's data (a request without `bytes`), or whether the data
  // stage was accepted (with `bytes`); null or false on failure (record.linkError).
  P.send = function (record, request) {
    var out = typeof request.bytes == "string";
    var failed = out ? false : null;
    var lock = lockOf(record);
    if (!lock.lock(LOCK_WAIT_MS)) return fail(record, failed, "device busy for {0} ms", LOCK_WAIT_MS);
    try {
      var setup = setupPacket(request);
      if (!out) {
        if (!SHUT.sendFrame(record, setup, true)) return null;
        var answer = SHUT.receiveFrame(record, request.length || 0);
        if (answer !== null) record.linkError = "";
        return answer;
      }
      // A host-to-device request without data is its setup packet alone.
      var ok = request.bytes.length == 0 ? SHUT.sendFrame(record, setup, true) :
          SHUT.sendFrame(record, setup, false) && SHUT.sendFrame(record, request.bytes, true);
      if (ok) record.linkError = "";
      return ok;
    } catch (e) {
      return fail(record, failed, "request failed: {0}", describeError(e));
    } finally {
      lock.unlock();
    }
  };

  // Reads the notifications the device sent since the last request (waiting about `ms`, default
  // one serial read bound, for the first); returns how many reports were delivered. A request
  // running on the device meanwhile reads them itself: listen then returns 0 at once.
  P.listen = function (record, ms) {
    var lock = lockOf(record), delivered = 0;
    if (!lock.lock(0)) return 0;
    try {
      var until = Clock.now() + (ms === undefined ? 0 : ms), skipped = 0;
      do {
        var b = readByte(record);
        if (b < 0) continue;
        if (isNotify(b)) {
          if (readNotification(record, b)) delivered++;
          until = Clock.now();  // the next read waits its own bound only
        } else if (++skipped >= NOTIFY_BYTES) {
          return fail(record, delivered, "{0} stray bytes between requests", skipped);
        }
      } while (Clock.now() < until);
      return delivered;
    } finally {
      lock.unlock();
    }
  };
})();
