// usb_replay.js: a script USB class for tests that replays the devices of a USB model file (the
// format of tests/sim/README.md, the same files the stand-in libusb plays), with the methods,
// results and error texts of the native module bin/musb. Included before
// scripts/libs/core/usb.js, it is kept by the loader (USB is already defined), so layers and
// drivers run against it through the whole agent. The model file is envp.RK2_USB_MODEL unless
// UsbReplay.load(path) is called first; a missing model is an empty bus.
//
// Like the stand-in it behaves as a device does: unknown requests stall, a claim fails while a
// kernel driver holds the interface, a silent endpoint waits the whole time-out (System.sleep),
// an unplugged device fails every call and comes back under a new device number.

var UsbReplay = (function () {
  // The texts of libusb for its result codes.
  var ERRORS = {
    "0": "Success", "-1": "Input/Output Error", "-2": "Invalid parameter",
    "-3": "Access denied (insufficient permissions)", "-4": "No such device (it may have been disconnected)",
    "-5": "Entity not found", "-6": "Resource busy", "-7": "Operation timed out", "-8": "Overflow",
    "-9": "Pipe error", "-99": "Other error"
  };
  var IO = -1, NO_DEVICE = -4, NOT_FOUND = -5, BUSY = -6, TIMEOUT = -7, OVERFLOW = -8, PIPE = -9;
  var ACTS = {data: "hex", report: "hex", partial: "hex", unplug: "ms", ok: "", echo: "", stall: "", timeout: "",
              io: ""};
  var SEND_FIELDS = [["requestType", 0, 0, 255], ["request", 0, 0, 255], ["value", 0, 0, 65535],
                     ["index", 0, 0, 65535], ["length", 0, 0, 65535], ["timeout", 10000, 1, 2147483647]];
  var ANSWER_FIELDS = [["endPoint", 0x81, 0, 255], ["length", 0, 0, 65535], ["timeout", 10000, 1, 2147483647]];

  var state = {devices: null, handles: {}, serial: 0};

  function hexBytes(words) {
    var text = words.join(""), out = "";
    if (text.length % 2 || /[^0-9a-fA-F]/.test(text)) throw new Error("bad hex bytes '" + text + "'");
    for (var i = 0; i < text.length; i += 2) out += String.fromCharCode(parseInt(text.substr(i, 2), 16));
    return out;
  }

  function num(word) {
    var n = Number(word);
    if (word === undefined || word === "" || isNaN(n)) throw new Error("bad number '" + word + "'");
    return n;
  }

  function parseAct(words, at, into) {
    var name = words[at];
    if (!ACTS.hasOwnProperty(name)) throw new Error("unknown action '" + name + "'");
    into.act = name;
    if (ACTS[name] == "hex") into.data = hexBytes(words.slice(at + 1));
    if (ACTS[name] == "ms") into.ms = num(words[at + 1]);
    return into;
  }

  function pad3(n) {
    return ("00" + n).slice(-3);
  }

  // The model's devices from the text of a model file.
  function parse(text) {
    var devices = [], d = null, lines = text.split("\n");
    for (var i = 0; i < lines.length; i++) {
      var line = lines[i].replace(/#.*/, "").replace(/^\s+|\s+$/g, "");
      if (!line) continue;
      var w = line.split(/\s+/), key = w[0];
      try {
        if (key == "device") {
          d = {bus: num(w[1]), address: num(w[2]), vendor: num(w[3]), product: num(w[4]), interfaceClass: 3,
               extra: "", reportDescriptor: "", strings: {}, kernelDriver: false, sticky: false, controls: [],
               interrupts: [], present: true, generation: 0, claimedBy: null, lastOut: ""};
          for (var k = 5; k < w.length; k++) {
            if (w[k].indexOf("class=") !== 0) throw new Error("unknown option " + w[k]);
            d.interfaceClass = num(w[k].substring(6));
          }
          devices.push(d);
        } else if (!d) {
          throw new Error("no device line before it");
        } else if (key == "hid") {
          var n = num(w[1]);
          d.extra += "\x09\x21\x11\x01\x00\x01\x22" + String.fromCharCode(n & 0xFF, (n >> 8) & 0xFF);
        } else if (key == "extra") {
          d.extra += hexBytes(w.slice(1));
        } else if (key == "report-descriptor") {
          d.reportDescriptor = hexBytes(w.slice(1));
        } else if (key == "string") {
          d.strings[num(w[1])] = line.replace(/^string\s+\S+\s*/, "");
        } else if (key == "kernel-driver") {
          d.kernelDriver = true;
          if (w[1] !== undefined && w[1] != "sticky") throw new Error("unknown option " + w[1]);
          d.sticky = w[1] == "sticky";
        } else if (key == "control") {
          var once = w[5] == "once";
          d.controls.push(parseAct(w, once ? 6 : 5, {requestType: num(w[1]), request: num(w[2]), value: num(w[3]),
                                                     index: num(w[4]), once: once, used: false}));
        } else if (key == "interrupt") {
          var after = w[2] == "after";
          d.interrupts.push(parseAct(w, after ? 4 : 2, {endpoint: num(w[1]), afterMs: after ? num(w[3]) : 0}));
        } else {
          throw new Error("unknown line");
        }
      } catch (e) {
        throw new Error("usb replay: model line " + (i + 1) + ": " + e.message + ": " + lines[i]);
      }
    }
    for (var j = 0; j < devices.length; j++) devices[j].driverBound = devices[j].kernelDriver;
    return devices;
  }

  function devices() {
    if (!state.devices) {
      var path = typeof envp == "object" && envp && envp.RK2_USB_MODEL;
      state.devices = path ? parse(File.get(path) || "") : [];
    }
    var now = Date.now();
    for (var i = 0; i < state.devices.length; i++) refresh(state.devices[i], now);
    return state.devices;
  }

  // An unplugged device whose absence is over comes back under the next free address.
  function refresh(d, now) {
    if (d.present || now < d.backAt) return;
    var highest = 0;
    for (var i = 0; i < state.devices.length; i++)
      if (state.devices[i].bus == d.bus) highest = Math.max(highest, state.devices[i].address);
    d.address = highest >= 127 ? 1 : highest + 1;
    d.present = true;
    d.driverBound = d.kernelDriver;
    d.claimedBy = null;
    d.generation++;
  }

  function unplug(d, ms) {
    d.present = false;
    d.claimedBy = null;
    d.backAt = Date.now() + ms;
  }

  function check(request, method, fields) {
    var out = [];
    for (var i = 0; i < fields.length; i++) {
      var f = fields[i], v = request[f[0]];
      var n = v === undefined ? f[1] : v === null ? 0 : Number(v);
      if (!(n >= f[2] && n <= f[3]) || n != Math.floor(n))
        throw new Error(method + ": bad " + f[0] + " " + (isNaN(n) ? "nan" : n) + " (an integer from " + f[2] +
                        " to " + f[3] + ")");
      out.push(n);
    }
    return out;
  }

  function formatError(usage) {
    return new Error("Native function format error: " + usage);
  }

  function hex(n, digits) {
    return ("0000" + n.toString(16).toUpperCase()).slice(-digits);
  }

  function text(rc) {
    return rc === 0 ? "no data transferred" : ERRORS[String(rc)] || ERRORS["-99"];
  }

  // The device of an open handle while its attachment lasts, else null.
  function live(h) {
    devices();
    return h.device.present && h.device.generation == h.generation ? h.device : null;
  }

  function handleOf(device, message) {
    var h = device.handle !== undefined && state.handles[String(device.handle)];
    if (!h) throw new Error(message);
    return h;
  }

  function defineHandle(device, token) {
    Object.defineProperty(device, "handle", {value: token, enumerable: true, writable: false, configurable: true});
  }

  function closeHandle(token) {
    var h = state.handles[token];
    if (!h) return;
    delete state.handles[token];
    if (live(h) && h.claimed) h.device.claimedBy = null;
    // The module attaches again the kernel driver it detached for the claim.
    if (live(h) && h.detached && h.device.kernelDriver && !h.device.driverBound && !h.device.claimedBy)
      h.device.driverBound = true;
  }

  function claim(d, token) {
    if (d.driverBound || (d.claimedBy && d.claimedBy != token)) return BUSY;
    d.claimedBy = token;
    return 0;
  }

  function standardAnswer(d, rt, rq, value) {
    if (rq != 6) return null;
    var type = value >> 8, index = value & 0xFF;
    if (rt == 0x80 && type == 1)
      return String.fromCharCode(18, 1, 0, 2, 0, 0, 0, 8, d.vendor & 0xFF, d.vendor >> 8, d.product & 0xFF,
                                 d.product >> 8, 0, 1, d.strings[1] !== undefined ? 1 : 0,
                                 d.strings[2] !== undefined ? 2 : 0, d.strings[3] !== undefined ? 3 : 0, 1);
    if (rt == 0x80 && type == 3 && index === 0) return "\x04\x03\x09\x04";
    if (rt == 0x80 && type == 3 && d.strings[index] !== undefined) {
      var s = d.strings[index], out = String.fromCharCode(2 + 2 * s.length, 3);
      for (var i = 0; i < s.length; i++) out += s.charAt(i) + "\x00";
      return out;
    }
    if (rt == 0x81 && type == 0x21 && d.extra.length >= 9) return d.extra.substring(0, 9);
    if (rt == 0x81 && type == 0x22 && d.reportDescriptor) return d.reportDescriptor;
    return null;
  }

  // The blocking part of send(): the transfer's result (count or negative code) and data.
  function control(h, f, bytes) {
    var d = live(h);
    if (!d) return {rc: NO_DEVICE};
    var rt = f[0], inward = (rt & 0x80) !== 0, rule = null;
    for (var i = 0; i < d.controls.length && !rule; i++) {
      var r = d.controls[i];
      if (!(r.once && r.used) && r.requestType == rt && r.request == f[1] && r.value == f[2] && r.index == f[3]) rule = r;
    }
    if (!rule) {
      var answer = standardAnswer(d, rt, f[1], f[2]);
      if (answer === null || !inward) return {rc: PIPE};
      return {rc: Math.min(answer.length, f[4]), data: answer.substring(0, f[4])};
    }
    rule.used = true;
    switch (rule.act) {
      case "data": case "echo":
        if (!inward) return {rc: PIPE};
        var src = rule.act == "data" ? rule.data : d.lastOut;
        return {rc: Math.min(src.length, f[4]), data: src.substring(0, f[4])};
      case "ok":
        if (!inward) d.lastOut = bytes;
        return {rc: f[4], data: bytes};
      case "io": return {rc: IO};
      case "timeout": System.sleep(f[5]); return {rc: TIMEOUT};
      case "unplug": System.sleep(Math.min(f[5], 5)); unplug(d, rule.ms); return {rc: NO_DEVICE};
      default: return {rc: PIPE};
    }
  }

  // The blocking part of getAnswer(): {rc, data}.
  function interrupt(h, ep, length, timeout) {
    var d = live(h);
    if (!d) return {rc: NO_DEVICE, data: ""};
    if (ep != 0x81) return {rc: NOT_FOUND, data: ""};
    var step = null, at = -1;
    for (var i = 0; i < d.interrupts.length && !step; i++)
      if (d.interrupts[i].endpoint == ep) step = d.interrupts[at = i];
    if (!step) {
      System.sleep(timeout);
      return {rc: live(h) ? TIMEOUT : NO_DEVICE, data: ""};
    }
    if (step.afterMs > timeout) {
      step.afterMs -= timeout;
      System.sleep(timeout);
      return {rc: TIMEOUT, data: ""};
    }
    d.interrupts.splice(at, 1);
    if (step.afterMs > 0) System.sleep(step.afterMs);
    if (!live(h)) return {rc: NO_DEVICE, data: ""};
    switch (step.act) {
      case "report":
        if (step.data.length > length) return {rc: OVERFLOW, data: step.data.substring(0, length)};
        return {rc: 0, data: step.data};
      case "partial": System.sleep(timeout); return {rc: TIMEOUT, data: step.data.substring(0, length)};
      case "timeout": System.sleep(timeout); return {rc: TIMEOUT, data: ""};
      case "io": return {rc: IO, data: ""};
      case "unplug": System.sleep(Math.min(timeout, 5)); unplug(d, step.ms); return {rc: NO_DEVICE, data: ""};
      default: return {rc: PIPE, data: ""};
    }
  }

  // The report descriptor length of the first HID descriptor among class bytes (0: none or
  // a malformed list).
  function reportDescriptorSize(extra) {
    for (var pos = 0; pos < extra.length;) {
      var remaining = extra.length - pos, size = extra.charCodeAt(pos);
      if (remaining >= 9 && size >= 9 && extra.charCodeAt(pos + 1) == 0x21)
        return extra.charCodeAt(pos + 7) | (extra.charCodeAt(pos + 8) << 8);
      if (size === 0 || size > remaining) return 0;
      pos += size;
    }
    return 0;
  }

  function USB() {}

  USB.prototype.enumerate = function () {
    var list = devices().filter(function (d) { return d.present; }).slice();
    list.sort(function (a, b) { return a.bus - b.bus || a.address - b.address; });
    return list.map(function (d) {
      var o = {};
      var keys = [["idVendor", d.vendor], ["idProduct", d.product], ["dirName", pad3(d.bus)],
                  ["fileName", pad3(d.address)], ["hid", d.interfaceClass == 3 ? 1 : 0]];
      for (var i = 0; i < keys.length; i++)
        Object.defineProperty(o, keys[i][0], {value: keys[i][1], enumerable: true, writable: false, configurable: true});
      return o;
    });
  };

  USB.prototype.open = function (device) {
    if (arguments.length < 1 || device === null || typeof device != "object") throw formatError("USB.open(<device>)");
    if (device.handle !== undefined) this.close(device);
    var list = devices();
    for (var i = 0; i < list.length; i++) {
      var d = list[i];
      if (!d.present || pad3(d.bus) != String(device.dirName) || pad3(d.address) != String(device.fileName)) continue;
      var token = "0x" + (0x5000 + (++state.serial)).toString(16), rc = claim(d, token), detached = false;
      for (var round = 0; rc !== 0 && round < 3; round++) {
        if (d.driverBound) detached = true;
        if (d.driverBound && !d.sticky) d.driverBound = false;
        rc = claim(d, token);
      }
      if (rc !== 0) {
        defineHandle(device, "0x0");
        throw new Error("USB.open: can't claim USB device");
      }
      state.handles[token] = {device: d, generation: d.generation, claimed: true, detached: detached};
      defineHandle(device, token);
      device.reportDescriptorSize = reportDescriptorSize(d.extra);
      return true;
    }
    return false;
  };

  USB.prototype.close = function (device) {
    if (arguments.length < 1 || device === null || typeof device != "object") throw formatError("USB.close(<device>)");
    if (device.handle !== undefined) closeHandle(String(device.handle));
    defineHandle(device, "0x0");
    return true;
  };

  USB.prototype.send = function (device, request) {
    if (arguments.length < 2 || !device || !request || typeof device != "object" || typeof request != "object")
      throw formatError("USB.send(<device>, <request>)");
    var h = handleOf(device, "USB.send: Device not initialized");
    var f = check(request, "USB.send", SEND_FIELDS), bytes = "";
    var given = request.bytes === undefined || request.bytes === null ? "" : String(request.bytes);
    for (var i = 0; i < f[4]; i++) bytes += String.fromCharCode(i < given.length ? given.charCodeAt(i) & 0xFF : 0);
    var r = control(h, f, bytes);
    if (r.rc <= 0)
      throw new Error("USB.send: ERROR! Unable to send USB control message: {requestType: 0x" + hex(f[0], 2) +
                      ", request: 0x" + hex(f[1], 2) + ", value: 0x" + hex(f[2], 4) + ", index: 0x" + hex(f[3], 4) +
                      ", length: 0x" + hex(f[4], 4) + ", timeout: " + f[5] + " ms}: " + r.rc + " " + text(r.rc));
    return r.data.substring(0, r.rc);
  };

  USB.prototype.getAnswer = function (device, request) {
    if (arguments.length < 2 || !device || !request || typeof device != "object" || typeof request != "object")
      throw formatError("USB.getAnswer(<device>, <request>)");
    var h = handleOf(device, "USB.read: Device not initialized");
    var f = check(request, "USB.getAnswer", ANSWER_FIELDS);
    if (!(f[0] & 0x80) || !(f[0] & 0x0F) || (f[0] & 0x70))
      throw new Error("USB.getAnswer: endPoint 0x" + hex(f[0], 2) + " is not an IN endpoint (0x81 to 0x8F)");
    var r = interrupt(h, f[0], f[1], f[2]);
    if ((r.rc === 0 || r.rc == TIMEOUT) && r.data.length > 0) return r.data;
    throw new Error("USB.getAnswer: ERROR! Unable to read endpoint\nendPoint=0x" + hex(f[0], 2) + " length=0x" +
                    hex(f[1], 4) + "\n" + r.rc + " " + text(r.rc));
  };

  USB.install = function () { return true; };
  USB.uninstall = function () { return true; };

  return {
    USB: USB,
    // Replays the model file at `path` from now on (the bus as the file describes it).
    load: function (path) {
      state.devices = parse(File.get(path) || "");
      state.handles = {};
    },
    // Whether the kernel driver holds device BUS/ADDRESS now (null: no such device).
    driverBound: function (bus, address) {
      var list = devices();
      for (var i = 0; i < list.length; i++)
        if (list[i].bus == bus && list[i].address == address) return !!list[i].driverBound;
      return null;
    }
  };
})();

var USB = UsbReplay.USB;
