// hid_layer.js: the HID layer, class HIDLayer (one object per device record, kept in the record
// as `hidLayer`). Turns a HID Power Device report descriptor into a flat dictionary of objects
// named by their usage paths (UPS.PowerSummary.PresentStatus.ACPresent), reads and decodes feature
// reports, writes values back, caches values within an acquisition session and identifies the
// device. Moving bytes is the connection's job: the USB object (core/usb.js) or the SHUT link
// (core/shut.js), both with open/close/send of USB-style control requests. Usage names live in
// hid_usages.js.
//
// Invariants.
//  1. Descriptors and reports are untrusted: the parser walks a descriptor in one pass, in time
//     and memory bounded by its length and the limits of HIDLayer.LIMITS; a malformed one raises
//     one error whose text starts with "bad descriptor:", never another exception, and leaves no
//     half-built object list behind.
//  2. A field is decoded only from bits the report holds: a short report gives null, never a
//     value made of missing bytes.
//  3. Writes send whole reports (report ID in the value field, interface in the index field)
//     made from a fresh read of the report, so that the other fields keep the device's values.
//  4. A Feature field is read once (kept for later sessions) only when it lacks the Volatile bit
//     on a device whose descriptor gives that bit to at least one Feature field: many devices
//     flag every field Non Volatile, and their fields are read in every session.
//  5. A countdown field (HIDLayer.COUNTDOWNS) decodes a negative raw value as exactly -1 ("no
//     countdown") whatever its exponent or physical range, and never decodes below -1; -1
//     written to it is sent as the raw -1 (the class's "cancel"); another negative value is
//     refused, never written.
include("scripts/libs/utils.js");
include("scripts/libs/hid_usages.js");

function HIDLayer(device) {
  this.device = device;
  device.hidLayer = this;
  this.mode = device.mode || "SHUT";
  this.timeout = 700;
  this.maxReportLength = 1;
  this.session = 0;
  this.volatileSeen = false;  // some Feature field has the Volatile bit (invariant 4)
  this.objectList = {};
  this.reportList = {};
  this.reportLengths = {};
  this.objectCount = 0;
  this.applications = [];
}

(function () {
  var MODULE = "HIDLayer";

  // ---- tables ---------------------------------------------------------------------------------

  HIDLayer.descriptors = {DEVICE: 0x01, STRING: 0x03, HID: 0x21, REPORT: 0x22};

  // Item codes: the item byte with its size bits masked (MASK).
  HIDLayer.items = {
    PAGE: 0x04, USAGE: 0x08, COLLECTION: 0xA0, END_COLLECTION: 0xC0, FEATURE: 0xB0, INPUT: 0x80,
    OUTPUT: 0x90, REP_ID: 0x84, REP_SIZE: 0x74, REP_COUNT: 0x94, UNIT: 0x64, EXPONENT: 0x54,
    LOG_MIN: 0x14, LOG_MAX: 0x24, PHY_MIN: 0x34, PHY_MAX: 0x44, STRING: 0x78, MASK: 0xFC
  };
  var IT = HIDLayer.items;
  var LONG_ITEM = 0xFE;

  // Unit code → text and base exponent (the power of ten of the HID unit system's base unit for
  // this unit: volts are 10^7 of the cgs unit the code describes).
  HIDLayer.units = {
    0x00000000: {unit: "", exponent: 0},
    0x00001001: {unit: "s", exponent: 0},
    0x0000F001: {unit: "Hz", exponent: 0},
    0x0000D121: {unit: "VA", exponent: 7},
    0x00010001: {unit: "°K", exponent: 0},
    0x00100001: {unit: "A", exponent: 0},
    0x00101001: {unit: "As", exponent: 0},
    0x00F0D121: {unit: "V", exponent: 7},
    0x0000E121: {unit: "J", exponent: 0}
  };

  HIDLayer.usagePages = HID_USAGES;

  // The countdowns of the Power Device class: read, the seconds left before the action, or -1
  // when none runs; written, the delay to start one, 0 for at once, -1 to cancel. The -1 is the
  // field's raw value: a field counted in minutes (Physical Minimum -60) or with a unit exponent
  // would scale it to -60 or -10, a countdown that ended in the past. Rows: [page, usage, name].
  HIDLayer.COUNTDOWNS = [
    [0x0084, 0x55, "DelayBeforeReboot"],
    [0x0084, 0x56, "DelayBeforeStartup"],
    [0x0084, 0x57, "DelayBeforeShutdown"]
  ];
  HIDLayer.NO_COUNTDOWN = -1;
  var COUNTDOWN_USAGES = {};
  HIDLayer.COUNTDOWNS.forEach(function (row) { COUNTDOWN_USAGES[row[0] * 0x10000 + row[1]] = true; });

  function isCountdown(u) { return COUNTDOWN_USAGES.hasOwnProperty(u.page * 0x10000 + u.usage); }

  // Data item type → report type letter.
  var REPORT_TYPES = {};
  REPORT_TYPES[IT.FEATURE] = "F";
  REPORT_TYPES[IT.INPUT] = "I";
  REPORT_TYPES[IT.OUTPUT] = "O";

  // Bounds of what a descriptor may ask for (far above any power device; a descriptor beyond them
  // is refused, invariant 1).
  HIDLayer.LIMITS = {
    depth: 32,          // nested collections
    pending: 1024,      // usages waiting for a collection or a field
    fieldBits: 32,      // bits of a named field
    reportBytes: 4096,  // bytes of one report, report ID byte included
    reportId: 255,
    exponent: 15        // powers of ten of a Unit Exponent, either way
  };

  // Control requests: requestType, request, value base.
  var GET_DESCRIPTOR = 0x06, GET_REPORT = 0x01, SET_REPORT = 0x09, FEATURE_REPORT = 0x0300;
  var DESCRIPTOR_TIMEOUT = 10000;
  var MAX_TRANSFER = 0xFFFF;    // the length field of a control request
  var SILENT_REPORTS = {F254: true, F255: true};
  var RETRY_PAUSE = 1000, STRING_PAUSE = 20, GETALL_MAX_ERRORS = 3;

  // ---- small helpers --------------------------------------------------------------------------

  function u8(s, i) { return s.charCodeAt(i) & 0xFF; }

  function hex(n, digits) {
    var h = n.toString(16);
    while (h.length < digits) h = "0" + h;
    return h;
  }

  function pad3(n) { return ("00" + n).slice(-3); }

  function message(e) { return e && e.message !== undefined ? e.message : String(e); }

  function bad(cause) { return new Error("bad descriptor: " + cause); }

  // Sign extension of a value of `bytes` bytes (1 to 4).
  HIDLayer.formatValue = function (value, bytes) {
    var range = Math.pow(2, 8 * bytes);
    value = value % range;
    return value >= range / 2 ? value - range : value;
  };

  // The name of a usage: the table's, or (0xpppp/0xuu) for one without a name.
  HIDLayer.usageName = function (page, usage) {
    var names = HID_USAGES[page], name = names && names.hasOwnProperty(usage) ? names[usage] : undefined;
    if (name === undefined || name == "Undefined") return "(0x" + hex(page, 4) + "/0x" + hex(usage, 2) + ")";
    return name;
  };

  // "[n]" of a collection value of 0x80 or more ("" below); n above 100 is written as the letter
  // of code n − 5 (102 gives "a").
  function collectionIndex(value) {
    if (value < 0x80) return "";
    var n = value & 0x7F;
    return "[" + (n > 100 ? String.fromCharCode(n - 5) : String(n)) + "]";
  }

  // ---- connection -----------------------------------------------------------------------------

  HIDLayer.prototype.pause = function (ms) {
    System.sleep(ms);
  };

  HIDLayer.prototype.interfaceNumber = function () {
    var n = this.device.interfaceNumber;
    return n >= 0 ? n : 0;
  };

  // Sends one control request; the answer (a byte string, or true for an accepted host-to-device
  // transfer). Throws when the record is not connected or the connection fails.
  HIDLayer.prototype.request = function (req) {
    var rec = this.device, answer;
    if (!rec.connected) throw new Error(S("Device '{0}' is not connected", rec.id));
    try {
      answer = rec.connection.send(rec, req);
    } catch (e) {
      throw new Error(S("Unable to send request to device '{0}' -> {1}", rec.id, message(e)));
    }
    if (answer === null || answer === undefined || answer === false)
      throw new Error(S("Unable to send request to device '{0}' -> {1}", rec.id, "no answer"));
    return answer;
  };

  // A descriptor of type `name` (HIDLayer.descriptors), at most `size` bytes. Class descriptors
  // (HID, REPORT) are asked of the interface; a report descriptor is read whole (readBlocks).
  HIDLayer.prototype.getDescriptor = function (name, size, index) {
    var type = HIDLayer.descriptors[name], classWide = type == HIDLayer.descriptors.HID || type == HIDLayer.descriptors.REPORT;
    var req = {requestType: classWide ? 0x81 : 0x80, request: GET_DESCRIPTOR, value: (type << 8) + (index || 0),
               index: classWide ? this.interfaceNumber() : 0, length: Math.min(size, MAX_TRANSFER),
               timeout: type == HIDLayer.descriptors.STRING ? this.timeout : DESCRIPTOR_TIMEOUT};
    if (type == HIDLayer.descriptors.REPORT) return this.readBlocks(req, Math.min(size, MAX_TRANSFER));
    var answer = this.request(req);
    return typeof answer == "string" ? answer : "";
  };

  // The whole descriptor in one transfer, as USB devices give it. A link that answers less than
  // asked is asked for the rest with the byte offset in the index field; an answer that repeats
  // the first bytes (a device that ignores the offset) or a refusal ends the reading.
  HIDLayer.prototype.readBlocks = function (req, size) {
    var data = this.request(req);
    data = typeof data == "string" ? data.substring(0, size) : "";
    for (var rounds = 0; data.length > 0 && data.length < size && rounds < 64; rounds++) {
      var more;
      try {
        more = this.request({requestType: req.requestType, request: req.request, value: req.value, index: data.length,
                             length: size - data.length, timeout: req.timeout});
      } catch (e) {
        break;
      }
      if (typeof more != "string" || !more.length || more == data.substring(0, more.length)) break;
      data += more.substring(0, size - data.length);
    }
    return data;
  };

  // The text of string descriptor `index` as UTF-8 bytes, the agent's form of text ("" on
  // failure or for index 0, the language list). The descriptor holds UTF-16LE code units up to
  // the first zero unit: a surrogate pair is one character, a lone surrogate U+FFFD (utf8Encode).
  HIDLayer.prototype.getString = function (index, size) {
    if (!(index > 0)) return "";
    var answer;
    try {
      answer = this.getDescriptor("STRING", size || 255, index);
    } catch (e) {
      return "";
    }
    var end = Math.min(answer.length, answer.length >= 1 ? Math.max(u8(answer, 0), 2) : 0), units = "";
    for (var i = 2; i + 1 < end; i += 2) {
      var c = u8(answer, i) | (u8(answer, i + 1) << 8);
      if (c === 0) break;
      units += String.fromCharCode(c);
    }
    return utf8Encode(units);
  };

  // ---- identification -------------------------------------------------------------------------

  // The identifier from the serial number string, or the product name when the serial number
  // is missing, zero, "Blank" or not text (its first byte is not ASCII); all spaces removed.
  // Both are UTF-8 (getString). Control characters are escaped (\n, \x00, \x85...), not
  // dropped: the identifier names the node in the database, trace lines and the system log,
  // and must hold no line break, and two serials that differ only there stay two nodes.
  HIDLayer.identifier = function (serial, product) {
    var c = String(serial || "");
    if (/\S/.test(c) && Number(c) === 0) c = "";
    c = c.replace(/[ \x00]+$/, "");
    if (!c || c == "Blank" || c.charCodeAt(0) > 0x7F) c = String(product || "");
    return escapeControls(c.replace(/ /g, ""));
  };

  HIDLayer.prototype.open = function () {
    var rec = this.device;
    if (!rec.connected) {
      try {
        rec.connected = !!rec.connection.open(rec);
      } catch (e) {
        error(MODULE, "Unable to open device: {0}", message(e));
        rec.connected = false;
      }
    }
    if (rec.connected && !rec.id) {
      try {
        this.identify();
      } catch (e) {
        error(MODULE, "Unable to identify device: {0}", message(e));
      }
    }
    return !!(rec.connected && rec.id);
  };

  // Reads the device descriptor and its manufacturer, product and serial number strings into
  // the record; the descriptor bytes.
  HIDLayer.prototype.readDeviceStrings = function () {
    var rec = this.device, d = this.getDescriptor("DEVICE", 18, 0);
    if (d.length < 18) throw new Error("device descriptor of " + d.length + " bytes");
    rec.manufacturer = this.getString(u8(d, 14));
    rec.product = this.getString(u8(d, 15));
    rec.serialNumber = this.getString(u8(d, 16));
    return d;
  };

  HIDLayer.prototype.identify = function () {
    var rec = this.device, d = this.readDeviceStrings();
    // Bytes 12-13 are the device release: release 2.xx asks for report descriptor 1 (the devices
    // this rule was made for); initObjectList falls back to 0 when 1 gives nothing.
    rec.reportDescriptorIndex = u8(d, 13) == 2 ? 1 : 0;
    var id = HIDLayer.identifier(rec.serialNumber, rec.product);
    if (id) rec.id = id;
  };

  // Product name, serial number and manufacturer: the descriptor's objects, else the device's
  // USB strings (descriptors without UPS.PowerSummary.iProduct are common).
  HIDLayer.prototype.productInfo = function () {
    var rec = this.device, product = this.get("UPS.PowerSummary.iProduct");
    if (!product && rec.product === undefined && rec.connected) {
      try {
        this.readDeviceStrings();
      } catch (e) {
        error(MODULE, "Unable to read the strings of device '{0}': {1}", rec.id, message(e));
      }
    }
    return {product: product || rec.product || "",
            serialNumber: this.get("UPS.PowerSummary.iSerialNumber") || rec.serialNumber || rec.id || "",
            manufacturer: this.get("UPS.PowerSummary.iManufacturer") || rec.manufacturer || ""};
  };

  HIDLayer.prototype.close = function () {
    var rec = this.device;
    if (!rec.connected) return;
    try {
      rec.connection.close(rec);
    } catch (e) {
      error(MODULE, "Unable to close device '{0}': {1}", rec.id, message(e));
    }
    rec.connected = false;
  };

  HIDLayer.prototype.startSession = function () {
    this.session = Math.max(Date.now(), this.session + 1);
  };

  // ---- report descriptor ----------------------------------------------------------------------

  // The report descriptor at descriptor index `ix`: its length from the HID descriptor, else
  // from the record; "" when neither gives a length or the device gives no bytes.
  HIDLayer.prototype.reportDescriptorAt = function (ix) {
    var size = 0;
    try {
      var h = this.getDescriptor("HID", 9, ix);
      size = h.length >= 9 ? u8(h, 7) | (u8(h, 8) << 8) : 0;
    } catch (e) {
      error(MODULE, "Error when reading HID report descriptor");
    }
    if (!size) size = this.device.reportDescriptorSize > 0 ? this.device.reportDescriptorSize : 0;
    if (!size) return {size: 0, bytes: ""};
    var bytes = "";
    try {
      bytes = this.getDescriptor("REPORT", size, ix);
    } catch (e) {
      if (!ix) throw e;
    }
    return {size: size, bytes: bytes};
  };

  HIDLayer.prototype.initObjectList = function () {
    var rec = this.device, ix = rec.reportDescriptorIndex > 0 ? rec.reportDescriptorIndex : 0;
    try {
      var got = this.reportDescriptorAt(ix);
      if (ix && !got.bytes) got = this.reportDescriptorAt(0);
      if (!got.size) {
        error(MODULE, "Unable to get the report descriptor size");
        return false;
      }
      if (!got.bytes) {
        error(MODULE, "Unable to get the report descriptor");
        return false;
      }
      this.parseReportDescriptor(got.bytes);
    } catch (e) {
      error(MODULE, "Unable to get and parse report descriptor: {0}", message(e));
      this.resetLists();
      return false;
    }
    rec.objectList = this.objectList;
    rec.reportList = this.reportList;
    rec.objectCount = this.objectCount;
    return this.objectCount > 0;
  };

  HIDLayer.prototype.resetLists = function () {
    this.volatileSeen = false;
    this.objectList = {};
    this.reportList = {};
    this.reportLengths = {};
    this.objectCount = 0;
    this.maxReportLength = 1;
    this.applications = [];  // the top-level collections: {page, usage, type}
  };

  // Unsigned little-endian value of `n` data bytes at `pos`.
  function itemValue(bytes, pos, n) {
    var v = 0;
    for (var i = n - 1; i >= 0; i--) v = v * 256 + u8(bytes, pos + i);
    return v;
  }

  // The parser's state: global items (page, report ID, size, count, unit, exponent, bounds),
  // pending usages, the collection path.
  function ParserState() {
    this.page = 0;
    this.reportId = 0;
    this.size = 0;
    this.count = 0;
    this.unit = 0;
    this.unitExponent = 0;
    this.min = 0;
    this.max = 0;
    this.maxUnsigned = 0;
    this.phyMin = 0;
    this.phyMax = 0;
    this.pending = [];
    this.head = 0;
    this.path = [];
  }

  ParserState.prototype.pendingCount = function () { return this.pending.length - this.head; };

  ParserState.prototype.takeUsage = function () {
    if (this.head >= this.pending.length) return null;
    var u = this.pending[this.head++];
    if (this.head == this.pending.length) {
      this.pending = [];
      this.head = 0;
    }
    return u;
  };

  // Global and local items: item code → state update (value: unsigned data, n: data bytes).
  var STATE_ITEMS = {};
  STATE_ITEMS[IT.PAGE] = function (st, v) { st.page = v & 0xFFFF; };
  STATE_ITEMS[IT.USAGE] = function (st, v, n) {
    if (st.pendingCount() >= HIDLayer.LIMITS.pending) throw bad("more than " + HIDLayer.LIMITS.pending + " pending usages");
    // A 4-byte usage carries its own page in its high 16 bits.
    st.pending.push(n == 4 ? {page: Math.floor(v / 65536), usage: v % 65536} : {page: st.page, usage: v});
  };
  STATE_ITEMS[IT.REP_ID] = function (st, v) {
    if (v > HIDLayer.LIMITS.reportId) throw bad("report ID " + v);
    st.reportId = v;
  };
  STATE_ITEMS[IT.REP_SIZE] = function (st, v) { st.size = v; };
  STATE_ITEMS[IT.REP_COUNT] = function (st, v) { st.count = v; };
  STATE_ITEMS[IT.UNIT] = function (st, v) { st.unit = v; };
  // Unit Exponent is a signed nibble; a wider item (some devices write -2 as 0xFE) is a signed
  // number of its size.
  STATE_ITEMS[IT.EXPONENT] = function (st, v, n) {
    var e = v < 16 ? (v > 7 ? v - 16 : v) : HIDLayer.formatValue(v, n);
    if (e < -HIDLayer.LIMITS.exponent || e > HIDLayer.LIMITS.exponent) throw bad("unit exponent " + e);
    st.unitExponent = e;
  };
  STATE_ITEMS[IT.LOG_MIN] = function (st, v, n) { st.min = n ? HIDLayer.formatValue(v, n) : 0; };
  STATE_ITEMS[IT.LOG_MAX] = function (st, v, n) {
    st.max = n ? HIDLayer.formatValue(v, n) : 0;
    st.maxUnsigned = v;
  };
  STATE_ITEMS[IT.PHY_MIN] = function (st, v, n) { st.phyMin = n ? HIDLayer.formatValue(v, n) : 0; };
  STATE_ITEMS[IT.PHY_MAX] = function (st, v, n) { st.phyMax = n ? HIDLayer.formatValue(v, n) : 0; };

  HIDLayer.prototype.parseReportDescriptor = function (bytes) {
    this.resetLists();
    var st = new ParserState(), pos = 0, length = bytes.length;
    try {
      while (pos < length) {
        var b = u8(bytes, pos);
        if (b == LONG_ITEM) {
          if (pos + 2 >= length) throw bad("long item at byte " + pos + " runs past the end");
          var longSize = u8(bytes, pos + 1);
          if (pos + 3 + longSize > length) throw bad("long item at byte " + pos + " runs past the end");
          pos += 3 + longSize;
          continue;
        }
        var n = [0, 1, 2, 4][b & 3];
        if (pos + 1 + n > length) throw bad("item 0x" + hex(b, 2) + " at byte " + pos + " runs past the end");
        var v = itemValue(bytes, pos + 1, n), code = b & IT.MASK;
        this.parseItem(st, code, v, n, pos);
        pos += 1 + n;
      }
      if (st.path.length) throw bad(st.path.length + " collection(s) not closed");
      if (!this.volatileSeen) this.readEveryField();
    } catch (e) {
      this.resetLists();
      if (String(message(e)).indexOf("bad descriptor:") === 0) throw e;
      throw bad(message(e));
    }
    return this.objectList;
  };

  // A descriptor that flags no Feature field Volatile says nothing about which fields change:
  // every field is read in every session (invariant 4).
  HIDLayer.prototype.readEveryField = function () {
    for (var path in this.objectList) if (this.objectList.hasOwnProperty(path)) this.objectList[path].constant = false;
  };

  HIDLayer.prototype.parseItem = function (st, code, v, n, pos) {
    if (STATE_ITEMS.hasOwnProperty(code)) {
      STATE_ITEMS[code](st, v, n);
    } else if (code == IT.COLLECTION) {
      if (st.path.length >= HIDLayer.LIMITS.depth) throw bad("collections nested deeper than " + HIDLayer.LIMITS.depth);
      var u = st.takeUsage();
      if (!st.path.length) this.applications.push({page: u ? u.page : 0, usage: u ? u.usage : 0, type: v});
      st.path.push(u ? HIDLayer.usageName(u.page, u.usage) + collectionIndex(v) : "");
    } else if (code == IT.END_COLLECTION) {
      if (!st.path.length) throw bad("end of collection without collection at byte " + pos);
      st.path.pop();
    } else if (REPORT_TYPES.hasOwnProperty(code)) {
      this.dataItem(st, REPORT_TYPES[code], v);
    }
  };

  // Object description fields that depend on the parser state: unit, exponent, bounds and the
  // physical range when it differs from the logical one.
  function fieldFormat(st) {
    var known = HIDLayer.units.hasOwnProperty(st.unit) ? HIDLayer.units[st.unit] : null;
    var exponent = known ? st.unitExponent - known.exponent : 0;
    if (exponent > 7) exponent -= 16;
    // A Logical Maximum written unsigned in too few bytes (0x25 0xFF for 255) is below the minimum.
    var max = st.max < st.min ? st.maxUnsigned : st.max;
    var f = {unit: known ? known.unit : "??", exponent: exponent, min: st.min, max: max};
    var physical = !(st.phyMin === 0 && st.phyMax === 0) && (st.phyMin != st.min || st.phyMax != max);
    if (physical && st.phyMax != st.phyMin && max != st.min) {
      f.phyMin = st.phyMin;
      f.phyMax = st.phyMax;
    }
    return f;
  }

  // One Feature, Input or Output item: Report Count fields of Report Size bits. Each pending
  // usage names one field; the last usage with fields left names an array of them; fields
  // without a usage are one padding entry.
  HIDLayer.prototype.dataItem = function (st, letter, flags) {
    var size = st.size, fields = st.count;
    if (!fields) return;
    if (size <= 0) throw bad("report size 0");
    var key = letter + pad3(st.reportId), list = this.reportList[key] || (this.reportList[key] = []);
    var last = list.length ? list[list.length - 1] : null, offset = last ? last.offset + last.size * last.count : 0;
    var reportBytes = Math.ceil((offset + size * fields) / 8) + 1;
    if (reportBytes > HIDLayer.LIMITS.reportBytes)
      throw bad("report " + key + " of " + reportBytes + " bytes (more than " + HIDLayer.LIMITS.reportBytes + ")");
    this.reportLengths[key] = Math.max(this.reportLengths[key] || 0, reportBytes);
    this.maxReportLength = Math.max(this.maxReportLength, reportBytes);
    if (letter == "F" && (flags & 0x80)) this.volatileSeen = true;
    var format = null, base = st.path.join(".").replace(/\.\.+/g, ".").replace(/^\.|\.$/g, "");
    for (var k = 0; k < fields;) {
      var u = st.takeUsage();
      if (!u) {
        list.push({offset: offset, size: size, count: fields - k});
        break;
      }
      if (size > HIDLayer.LIMITS.fieldBits) throw bad("field of " + size + " bits in report " + key);
      var count = st.pendingCount() === 0 && fields - k > 1 ? fields - k : 1;
      format = format || fieldFormat(st);
      var name = HIDLayer.usageName(u.page, u.usage);
      var o = {path: base ? base + "." + name : name, reportID: key, offset: offset, size: size, count: count,
               writable: !(flags & 0x01), constant: !(flags & 0x80), notifiable: letter == "I",
               unit: format.unit, exponent: format.exponent, min: format.min, max: format.max};
      if (format.phyMin !== undefined) {
        o.phyMin = format.phyMin;
        o.phyMax = format.phyMax;
      }
      if (isCountdown(u)) o.countdown = true;
      if (letter == "F") this.objectList[o.path] = o;
      list.push(o);
      this.objectCount++;
      offset += size * count;
      k += count;
    }
  };

  // ---- field coding ---------------------------------------------------------------------------

  // Raw value of element i of `object` in `report` (report ID byte first), or null when the
  // report does not hold its bits (invariant 2).
  function rawBits(report, object, i) {
    var bit = object.offset + 8 + i * object.size, left = object.size;
    if (bit + left > report.length * 8) return null;
    var raw = 0, mul = 1;
    while (left > 0) {
      var shift = bit & 7, take = Math.min(8 - shift, left);
      raw += ((u8(report, bit >> 3) >> shift) & ((1 << take) - 1)) * mul;
      mul *= 1 << take;
      bit += take;
      left -= take;
    }
    return raw;
  }

  HIDLayer.prototype.extract = function (report, object, i) {
    var raw = rawBits(report, object, i || 0);
    if (raw === null) return null;
    var range = Math.pow(2, object.size);
    // A raw value above the Logical Maximum is a negative number of the field's width.
    if (raw > object.max && raw >= range / 2) raw -= range;
    // No countdown, before any scaling (invariant 5); the class has no other negative countdown.
    if (object.countdown && raw < 0) return HIDLayer.NO_COUNTDOWN;
    var v = raw;
    if (object.phyMin !== undefined)
      v = (raw - object.min) * (object.phyMax - object.phyMin) / (object.max - object.min) + object.phyMin;
    if (object.exponent > 0) v *= Math.pow(10, object.exponent);
    else if (object.exponent < 0) v /= Math.pow(10, -object.exponent);
    // A countdown a physical range scales below 0 has ended as well: the seconds left or -1.
    return object.countdown && v < 0 ? HIDLayer.NO_COUNTDOWN : v;
  };

  // `report` with element i of `object` set to `value` (scaled back to the raw value). Throws
  // when the value does not fit the field.
  HIDLayer.prototype.inject = function (report, object, value, i) {
    var v = Number(value);
    if (isNaN(v)) throw new Error("value '" + value + "' is not a number");
    if (object.countdown && v < 0 && v !== HIDLayer.NO_COUNTDOWN)
      throw new Error("value " + value + " is no countdown (seconds, or -1 to cancel)");
    if (object.countdown && v === HIDLayer.NO_COUNTDOWN) {
      v = -1;  // the raw -1, unscaled (invariant 5)
    } else {
      if (object.exponent > 0) v /= Math.pow(10, object.exponent);
      else if (object.exponent < 0) v *= Math.pow(10, -object.exponent);
      if (object.phyMin !== undefined)
        v = (v - object.phyMin) * (object.max - object.min) / (object.phyMax - object.phyMin) + object.min;
    }
    var raw = Math.round(v), range = Math.pow(2, object.size);
    if (raw < -range / 2 || raw >= range) throw new Error("value " + value + " does not fit " + object.size + " bits");
    if (raw < 0) raw += range;
    var bit = object.offset + 8 + (i || 0) * object.size, left = object.size;
    var end = Math.ceil((bit + left) / 8), bytes = [];
    for (var k = 0; k < Math.max(end, report.length); k++) bytes.push(k < report.length ? u8(report, k) : 0);
    while (left > 0) {
      var shift = bit & 7, take = Math.min(8 - shift, left), mask = ((1 << take) - 1) << shift;
      var part = raw % (1 << take);
      bytes[bit >> 3] = (bytes[bit >> 3] & ~mask & 0xFF) | (part << shift);
      raw = (raw - part) / (1 << take);
      bit += take;
      left -= take;
    }
    return String.fromCharCode.apply(null, bytes);
  };

  // ---- reports --------------------------------------------------------------------------------

  // Feature report `reportID`, report ID byte first, or null after two wrong or empty answers.
  // Devices without report IDs send no ID byte: it is added here (ID 0).
  HIDLayer.prototype.getReport = function (reportID) {
    for (var attempt = 0; attempt < 2; attempt++) {
      var answer = this.request({requestType: 0xA1, request: GET_REPORT, value: FEATURE_REPORT + reportID,
                                 index: this.interfaceNumber(), length: this.maxReportLength, timeout: this.timeout});
      if (typeof answer == "string" && answer.length) {
        if (reportID === 0) answer = "\x00" + answer;
        if (u8(answer, 0) == reportID) return answer;
      }
      //#DBG:HIDLayer:getReport({reportID}): wrong answer, attempt {attempt}
      if (attempt === 0) this.pause(RETRY_PAUSE);
    }
    return null;
  };

  // Sends a whole feature report (report ID byte first) as SET_REPORT; true when accepted.
  HIDLayer.prototype.setReport = function (reportID, content) {
    var data = reportID === 0 ? content.substring(1) : content;
    var answer = this.request({requestType: 0x21, request: SET_REPORT, value: FEATURE_REPORT + reportID,
                               index: this.interfaceNumber(), length: data.length, bytes: data, timeout: this.timeout});
    return answer !== false;
  };

  function reportNumber(key) { return Number(key.substring(1)); }

  function sameList(a, b) {
    if (!a || a.length != b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  // Reads report `key` and decodes all its objects into `value` (string objects: the strings).
  HIDLayer.prototype.readReport = function (key) {
    var report = this.getReport(reportNumber(key));
    if (report === null) throw new Error("no valid answer");
    var list = this.reportList[key] || [];
    for (var j = 0; j < list.length; j++) {
      var o = list[j];
      if (!o.path) continue;
      var values = [], isString = o.path.indexOf(".i") >= 0;
      for (var i = 0; i < o.count; i++) values.push(this.extract(report, o, i));
      if (isString && o.value && sameList(o.iValue, values)) {
        values = o.value;   // the same string indices: the texts read before
      } else if (isString) {
        o.iValue = values;
        var texts = [];
        for (var s = 0; s < values.length; s++) {
          if (values[s] > 0) this.pause(STRING_PAUSE);
          texts.push(values[s] === null ? null : this.getString(values[s], 255));
        }
        values = texts;
      }
      o.value = values;
      o.session = this.session;
    }
    return report;
  };

  // The named fields of Input report `report` (as the interrupt endpoint or a SHUT notification
  // gives it, report ID byte first unless the device numbers no report): [{path, value}] with
  // each field's first element, in report order; [] for a report the descriptor does not
  // describe. A Feature object of the same path takes the value as well, so that cached fields
  // follow the device.
  HIDLayer.prototype.decodeInput = function (report) {
    if (typeof report != "string" || !report.length) return [];
    if (this.reportList.I000) report = "\x00" + report;
    var list = this.reportList["I" + pad3(u8(report, 0))] || [], out = [];
    for (var j = 0; j < list.length; j++) {
      var o = list[j];
      if (!o.path) continue;
      var v = this.extract(report, o, 0);
      if (v === null) continue;
      out.push({path: o.path, value: v});
      var twin = this.objectList.hasOwnProperty(o.path) ? this.objectList[o.path] : null;
      if (twin && twin.value && o.path.indexOf(".i") < 0) {
        twin.value = twin.value.slice(0);
        twin.value[0] = v;
      }
    }
    return out;
  };

  function pick(o, index) {
    index = index || 0;
    if (index >= o.count) return undefined;
    var v = o.value ? o.value[index] : null;
    return v === undefined ? null : v;
  }

  HIDLayer.prototype.get = function (path, index) {
    if (!this.objectCount) this.initObjectList();
    var o = this.objectList && this.objectList.hasOwnProperty(path) ? this.objectList[path] : null;
    if (!o) return null;
    if (o.value && (o.constant || o.session >= this.session)) return pick(o, index);
    try {
      this.readReport(o.reportID);
    } catch (e) {
      if (!SILENT_REPORTS[o.reportID])
        error(MODULE, "get('{0}'): Unable to retrieve object in report '{1}': {2}", path, o.reportID, message(e));
      return null;
    }
    return pick(o, index);
  };

  // The object through which getAll reads report `key`: none when the report starts with padding;
  // else its first object still in the object list (a driver may remove objects it must not
  // poll): a report left without any is not read.
  function pollEntry(layer, key) {
    var list = layer.reportList[key];
    if (!list.length || !list[0].path) return null;
    for (var i = 0; i < list.length; i++)
      if (list[i].path && layer.objectList.hasOwnProperty(list[i].path)) return list[i];
    return null;
  }

  HIDLayer.prototype.getAll = function () {
    if (!this.objectCount) this.initObjectList();
    var errors = 0;
    for (var key in this.reportList) {
      if (!this.reportList.hasOwnProperty(key) || key.charAt(0) != "F" || SILENT_REPORTS[key]) continue;
      var first = pollEntry(this, key);
      if (!first) continue;
      if (this.get(first.path) === null) {
        errors++;
        error(MODULE, "getAll() / Error#{0}: Unable to retrieve '{1}' [#{2}] on '{3}'", errors, first.path, key, this.device.id);
        if (errors >= GETALL_MAX_ERRORS) {
          error(MODULE, "Cancel getAll() activity: errorCount={0}", errors);
          return false;
        }
      } else if (!first.constant) {
        errors = 0;
      }
    }
    return true;
  };

  HIDLayer.prototype.set = function (path, value, index) {
    if (!this.objectCount) throw new Error("HIDLayer not initialized");
    var o = this.objectList.hasOwnProperty(path) ? this.objectList[path] : null;
    if (!o) {
      error(MODULE, "Object {0} not available", path);
      return null;
    }
    index = index || 0;
    var values = value instanceof Array ? value : [value], id = reportNumber(o.reportID);
    try {
      var report = this.getReport(id);
      if (report === null) return false;
      var length = this.reportLengths[o.reportID] || report.length;
      while (report.length < length) report += "\x00";
      report = report.substring(0, length);
      for (var j = 0; j < values.length; j++) {
        if (values[j] === undefined) continue;
        if (index + j >= o.count) throw new Error("index " + (index + j) + " beyond " + o.count + " elements");
        report = this.inject(report, o, values[j], index + j);
      }
      if (!this.setReport(id, report)) throw new Error("write refused");
    } catch (e) {
      error(MODULE, "set('{0}'): Unable to write report '{1}': {2}", path, o.reportID, message(e));
      return false;
    }
    this.startSession();
    return this.get(path, index);
  };
})();
