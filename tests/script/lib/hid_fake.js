// hid_fake.js: helpers of the HID layer tests and benchmarks: hexadecimal byte strings, the
// descriptor fixtures of tests/fixtures/hid, and HidFake, a connection with the operations of
// the USB class (open, close, send of control requests) in front of one modelled HID device:
// device descriptor and strings, HID and report descriptors (optionally answered in blocks
// of a given size, with or without regard to the offset in the index field), feature reports
// by report ID, accepted or refused writes. Every request is recorded.
function hidBytes(text) {
  var t = String(text).replace(/\s+/g, ""), out = "";
  for (var i = 0; i + 1 < t.length; i += 2) out += String.fromCharCode(parseInt(t.substr(i, 2), 16));
  return out;
}

function hidHex(bytes) {
  var h = "";
  for (var i = 0; i < bytes.length; i++) h += ("0" + (bytes.charCodeAt(i) & 0xFF).toString(16)).slice(-2);
  return h;
}

function hidFixture(name) {
  var dir = (typeof envp == "object" && envp && envp.RK2_SOURCE_DIR) || ".";
  var text = File.get(dir + "/tests/fixtures/hid/" + name + ".hex");
  if (!text) throw new Error("missing fixture " + name);
  // "#" lines are comments (the sim_*.hex files name their model on the first line).
  return hidBytes(text.split("\n").filter(function (l) { return l.charAt(0) != "#"; }).join(""));
}

// A string descriptor of `text`.
function hidStringDescriptor(text) {
  var out = String.fromCharCode(2 + 2 * text.length, 3);
  for (var i = 0; i < text.length; i++) out += String.fromCharCode(text.charCodeAt(i) & 0xFF, text.charCodeAt(i) >> 8);
  return out;
}

// model: {descriptor (report descriptor bytes), hidIndex (descriptor indexes that exist,
// default [0]), release (bcdDevice, default 0x0100), strings {index: text}, reports {id: bytes},
// block (most bytes per descriptor answer), offsets (true: the index field is honoured as a
// byte offset), refuse (writes fail), noHid (the HID descriptor request fails)}.
function HidFake(model) {
  this.model = model;
  this.requests = [];
  this.writes = [];
  this.opened = 0;
}

HidFake.prototype.open = function (rec) {
  this.opened++;
  return this.model.openFails ? false : true;
};

HidFake.prototype.close = function (rec) {
  this.closed = (this.closed || 0) + 1;
};

HidFake.prototype.record = function (extra) {
  var rec = {connection: this, connected: false, mode: "HID_USB"};
  for (var k in extra) if (extra.hasOwnProperty(k)) rec[k] = extra[k];
  return rec;
};

HidFake.prototype.deviceDescriptor = function () {
  var m = this.model, rel = m.release === undefined ? 0x0100 : m.release, s = m.strings || {};
  return String.fromCharCode(18, 1, 0, 2, 0, 0, 0, 8, 0x63, 0x04, 0xff, 0xff, rel & 0xFF, rel >> 8,
                             s[1] !== undefined ? 1 : 0, s[2] !== undefined ? 2 : 0, s[3] !== undefined ? 3 : 0, 1);
};

HidFake.prototype.hasIndex = function (ix) {
  var list = this.model.hidIndex || [0];
  for (var i = 0; i < list.length; i++) if (list[i] == ix) return true;
  return false;
};

HidFake.prototype.send = function (rec, req) {
  this.requests.push(req);
  var m = this.model, type = req.value >> 8, ix = req.value & 0xFF;
  if (req.requestType == 0x80 && req.request == 6 && type == 1) return this.deviceDescriptor().substring(0, req.length);
  if (req.requestType == 0x80 && req.request == 6 && type == 3) {
    var s = (m.strings || {})[ix];
    if (s === undefined) throw new Error("stall");
    return hidStringDescriptor(s).substring(0, req.length);
  }
  if (req.requestType == 0x81 && req.request == 6 && type == 0x21) {
    if (m.noHid || !this.hasIndex(ix)) throw new Error("stall");
    var n = m.descriptor.length;
    return ("\x09\x21\x11\x01\x00\x01\x22" + String.fromCharCode(n & 0xFF, n >> 8)).substring(0, req.length);
  }
  if (req.requestType == 0x81 && req.request == 6 && type == 0x22) {
    if (!this.hasIndex(ix)) throw new Error("stall");
    var from = m.offsets ? req.index : 0, len = Math.min(req.length, m.block || 0xFFFF);
    return m.descriptor.substring(from, from + len);
  }
  if (req.requestType == 0xA1 && req.request == 1 && type == 3) {
    var queue = (m.answers || {})[ix];
    if (queue && queue.length) return queue.shift();
    var r = (m.reports || {})[ix];
    if (r === undefined) throw new Error("stall");
    return r.substring(0, req.length);
  }
  if (req.requestType == 0x21 && req.request == 9 && type == 3) {
    this.writes.push({id: ix, index: req.index, length: req.length, bytes: req.bytes});
    if (m.refuse) throw new Error("stall");
    if (m.reports && !m.readOnly) m.reports[ix] = req.bytes;
    return req.bytes;
  }
  throw new Error("stall");
};
