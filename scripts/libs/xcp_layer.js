// xcp_layer.js: the XCP protocol layer, class XCP (one object per physical UPS, kept in the
// device record as `xcpLayer`). Knows the command set and the frame and block formats,
// identifies the UPS, learns its meter and alarm maps, decodes the status, meter, alarm,
// battery, limit, topology and outlet blocks and stores the results in the node's status objects
// through NodeManager.set, following the rule lists the XCP driver gives. Moving bytes is the
// transport's job (core/xcp_serial.js, core/xcp_usb.js: the record's `connection`); the
// identifier tables live in xcp_ids.js.
//
// Invariants.
//  1. Every answer from a device is untrusted: a block is decoded only after its length was
//     checked; reading past the data gives a failed read (false), never a value made of
//     undefined bytes; a map longer than the tables never evaluates an identifier without name.
//  2. An empty, missing or undecodable value is never stored: in particular it never reads as
//     mains failure (setUtilityState stores nothing when neither source has a value).
//  3. `identified` is true only after an init that read every block it asks for; init clears it
//     first, and open clears it when the device answers with another identity than before, so
//     the maps of one UPS are never applied to the blocks of another. open and close leave it
//     (and the maps) alone otherwise: a port closed and opened again serves the same maps.
include("scripts/libs/utils.js");
include("scripts/libs/xcp_ids.js");

function XCP(device) {
  this.device = device;
  device.xcpLayer = this;
  this.mode = device.mode || "SERIAL";
  this.idBlock = "";
  this.xcp_meter_map = [];
  this.xcp_alarm_map = [];
  this.xcp_meter_value = "";
  this.xcp_status_value = "";
  this.xcp_config_block = "";
  this.xcp_command_list_available = "";
  this.serialNumber = "";
  this.description = "";
  this.identified = false;  // invariant 3
  this.data = {nb_meters: 0, nb_alarms: 0, nb_meters_max: 0, nb_alarms_max: 0, nb_input_phase: 1,
               nb_output_phase: 1, nb_outlet: 0, nominalApparentPower: 0, nominalActivePower: 0,
               status_block_mask: 0};
}

(function () {
  var MODULE = "XCP";

  // ---- tables ---------------------------------------------------------------------------------

  function indexOf(names) {
    var map = {};
    for (var i = 0; i < names.length; i++) map[names[i]] = i;
    return map;
  }

  XCP.Meter_names = XCP_IDS.meterNames;
  XCP.Alarm_names = XCP_IDS.alarmNames;
  XCP.Meter_ID = indexOf(XCP_IDS.meterNames);
  XCP.Alarm_ID = indexOf(XCP_IDS.alarmNames);

  XCP.PW_COMMAND_START_BYTE = 0xAB;

  XCP.Command_list = {
    PW_ID_BLOCK_REQ: 0x31, PW_STATUS_REQ: 0x33, PW_METER_BLOCK_REQ: 0x34, PW_CUR_ALARM_REQ: 0x35,
    PW_CONFIG_BLOC_REQ: 0x36, PW_BAT_TEST_REQ: 0x3B, PW_LIMIT_BLOCK_REQ: 0x3C, PW_TEST_RESULT_REQ: 0x3F,
    PW_COMMAND_LIST_REQ: 0x40, PW_OUT_MON_BLOCK_REQ: 0x41, PW_COM_CAP_REQ: 0x42, PW_UPS_TOP_DATA_REQ: 0x43,
    PW_UPS_ON: 0x89, PW_LOAD_OFF_RESTART: 0x8A, PW_UPS_OFF: 0x8B, PW_UPS_ON_TIME: 0x91, PW_UPS_OFF_TIME: 0x93,
    PW_SET_CONF_COMMAND: 0x95, PW_SET_OUTLET_COMMAND: 0x97, PW_SET_COM_COMMAND: 0x98,
    PW_SET_POWER_STRATEGY: 0x9A, PW_SET_REQ_ONLY_MODE: 0xA0, PW_INIT_BAT_TEST: 0xB1, PW_INIT_SYS_TEST: 0xB2
  };
  var CMD = XCP.Command_list;

  // Result codes: first data byte of the answer to a control command.
  XCP.Result_code = {
    ACCEPTED: 0x31, NOT_IMPLEMENTED: 0x32, BUSY: 0x33, UNRECOGNISED: 0x34, OUT_OF_RANGE: 0x35,
    INVALID: 0x36, ACCEPTED_ADJUSTED: 0x37
  };

  XCP.Status_block = {
    OS_ACINPUTFAILURE: 0xF0, OS_OUTPUTOVERLOAD: 0xE0, OS_RECTIFIEROVERLOAD: 0xD0, OS_AUTOCALIBRATION: 0x91,
    OS_INVERTERRAMPUP: 0x90, OS_SYNCINGTOBYPASS: 0x80, OS_RECTIFIERRAMPING: 0x70, OS_ONMAINTENANCEBYPASS: 0x64,
    OS_ONBUCKREDUCER: 0x63, OS_ONBOOSTSTEPUP: 0x62, OS_ONDOUBLEBOOST: 0x61, OS_ONBYPASS: 0x60,
    OS_HIGHEFFICIENYMODE: 0x51, OS_NORMALONLINE: 0x50, OS_UPSSUPPORTINGLOAD: 0x40, OS_UPSON: 0x30,
    OS_OUTLETSWITCHOPEN: 0x21, OS_OUTPUTBREAKEROPEN: 0x20, OS_MODULEFAILURE: 0x11, OS_UPSOFF: 0x10
  };
  XCP.Topology_status = {
    TS_UTILITYPRESENT: 0x80, TS_RECTIFIERON: 0x40, TS_LOWBATTERY: 0x20, TS_INVERTERON: 0x10,
    TS_ONBATTERY: 0x08, TS_ONBYPASS: 0x04, TS_OUTPUTBREAKERCLOSED: 0x02, TS_BYPASSINSTALLED: 0x01
  };
  XCP.Breaker_status = {
    BS_INPUT_BRKR: 0x80, BS_BYPASS_BRKR: 0x40, BS_STATIC_SWITCH: 0x20, BS_BATT_BRKR: 0x10,
    BS_INV_OUTPUT_BRKR: 0x08, BS_LOAD_BRKR: 0x04, BS_OTHER_BRKR1: 0x02, BS_OTHER_BRKR2: 0x01
  };
  XCP.Delay_status = {
    STS_DELAY_OFF_MIN: 0x01, STS_DELAY_OFF_PENDING: 0x02, STS_DELAY_ON_MIN: 0x04, STS_DELAY_ON_PENDING: 0x08,
    STS_DELAY_RST_PENDING: 0x10, STS_DELAY_OFF_SECS: 0x20, STS_DELAY_ON_SECS: 0x40
  };
  XCP.ABM_status = {CHARGING: 1, DISCHARGING: 2, FLOATING: 3, RESTING: 4, UNKNOW: 5};
  XCP.Outlet_state = {ON: 1, OFF: 2, ON_PENDING_OFF: 3, OFF_PENDING_ON: 4, UNKNOW: 5, RESERVED_UNKNOW: 6,
                      FAILED_ON: 7, FAILED_OFF: 8};
  XCP.Power_strategy = {HIGH_ALERT: 1, STANDARD: 2, ENABLE_HE: 3, FORCE_HE: 4};
  XCP.Ext_Limit_Data = indexOf([
    "EXT_NOMINPUTFREQ", "EXT_NOMOUTPUTFREQ", "EXT_LOWBATTERYMINUTES", "EXT_MINIMUMINPUTVOLTAGE",
    "EXT_BOOSTVOLTAGE", "EXT_BUCKVOLTAGE", "EXT_MAXIMUMINPUTVOLTAGE", "EXT_PRIMARYINPUTGOOD",
    "EXT_SECONDARYINPUTGOOD", "EXT_UTILXFERDELAY", "EXT_MINBATTCAPFORRETURN", "EXT_MAXPERLOADFORSLEEP",
    "EXT_ONSETDELAYFORSLEEP", "EXT_DEMANDINTERVAL", "EXT_CONSUMPTIONPERIOD", "EXT_OVERLOADTHRESHOLD",
    "EXT_BATTERYTESTPERIOD", "EXT_REMAININGCAPACITYLIMIT", "EXT_WIRINGFAULTDETECTION", "EXT_FREQCONVERTERMODE",
    "EXT_STARTONBATTERYENABLE", "EXT_FORCEDXFERENABLE", "EXT_OUTOFTOLERANCEXFERENABLE",
    "EXT_OVERLOADXFERENABLE", "EXT_XFERONBYPASSENABLE", "EXT_ENERGYSAVING"
  ]);
  // Phase number -> letter in meter names; phase 0 (the whole UPS) reads phase A.
  XCP.Phases_name = ["A", "A", "B", "C"];

  // Topology codes of UPSs with two separate AC inputs.
  var DUAL_INPUT_TOPOLOGIES = [0x22, 0x2C, 0x32, 0x36, 0x3A, 0x3C, 0x3D, 0x42, 0x46, 0x4A, 0x4C, 0x4D, 0x52, 0x56,
                               0x5A, 0x5C, 0x5D, 0x62, 0x66, 0x6A, 0x6C, 0x6D, 0x222];

  // The largest single-precision value: what a NaN reads as, and an infinity with its sign.
  XCP.FLOAT_MAX = 3.4028234663852886e38;

  // The authorisation code the UPS firmware of this family expects before a control command;
  // the setting xcp.authorizationCode (four bytes in hexadecimal) replaces it.
  XCP.DEFAULT_AUTHORIZATION_CODE = "CF69E8D5";

  // Pauses of the protocol; tests replace it.
  XCP.pause = function (ms) { System.sleep(ms); };

  // ---- bytes ----------------------------------------------------------------------------------

  function bytesOf(frame) {
    if (typeof frame == "string") {
      var out = [];
      for (var i = 0; i < frame.length; i++) out.push(frame.charCodeAt(i) & 0xFF);
      return out;
    }
    return frame;
  }

  // Little-endian readers; undefined when the bytes are not all there (invariant 1).
  function u8(s, i) { return i >= 0 && i < s.length ? s.charCodeAt(i) & 0xFF : undefined; }
  function u16(s, i) { return i >= 0 && i + 1 < s.length ? (u8(s, i) | (u8(s, i + 1) << 8)) : undefined; }
  function s32(s, i) {
    if (i < 0 || i + 3 >= s.length) return undefined;
    return u8(s, i) | (u8(s, i + 1) << 8) | (u8(s, i + 2) << 16) | (u8(s, i + 3) << 24);
  }
  XCP.u8 = u8;
  XCP.u16 = u16;
  XCP.s32 = s32;

  function round(value, decimals) {
    var f = Math.pow(10, decimals);
    var r = Math.round(Math.abs(value) * f) / f;
    return value < 0 ? -r : r;
  }
  XCP.round = round;

  // The checksum byte of a frame (a byte string or an array of byte values): the two's
  // complement of the low 8 bits of the sum of its bytes.
  XCP.checksum_calc = function (frame) {
    var b = bytesOf(frame), sum = 0;
    for (var i = 0; i < b.length; i++) sum += b[i] & 0xFF;
    return (0x100 - (sum & 0xFF)) & 0xFF;
  };

  // Whether all bytes of a block (checksum included) sum to 0 modulo 256.
  XCP.checksum_test = function (block) {
    var b = bytesOf(block), sum = 0;
    for (var i = 0; i < b.length; i++) sum += b[i] & 0xFF;
    return b.length > 0 && (sum & 0xFF) == 0;
  };

  // The command frame of an array of byte values (command code first) as a byte string.
  XCP.buildFrame = function (commandBytes) {
    var b = [XCP.PW_COMMAND_START_BYTE, commandBytes.length];
    for (var i = 0; i < commandBytes.length; i++) b.push(commandBytes[i] & 0xFF);
    b.push(XCP.checksum_calc(b));
    var s = "";
    for (var j = 0; j < b.length; j++) s += String.fromCharCode(b[j]);
    return s;
  };

  // The error text for an answer block number that does not fit the command, or "" when it
  // fits. strictReqOnly: the request-only mode command must be answered by block 0x01 (USB).
  XCP.blockNumberError = function (code, blockNumber, strictReqOnly) {
    if (code == CMD.PW_SET_REQ_ONLY_MODE) {
      if (strictReqOnly && blockNumber != 0x01) return S("Receive error (Requested only mode command): {0}", blockNumber);
      return "";
    }
    if (code <= 0x43) return blockNumber == code - 0x30 ? "" : S("Receive error (Request command): {0}", blockNumber);
    if (code >= 0x89) return blockNumber == 0x09 ? "" : S("Receive error (Control command): {0}", blockNumber);
    return "";
  };

  // The error text for a block's sequence byte after the previous one (0 before the first).
  XCP.sequenceError = function (previous, sequence) {
    return (sequence & 0x07) == (((previous & 0x07) + 1) & 0x07) ? "" : S("Not the right sequence received {0}", sequence);
  };

  // The 4 bytes of the authorisation code from the setting, or the default.
  XCP.authorizationCode = function () {
    var text = Config.text("xcp.authorizationCode", XCP.DEFAULT_AUTHORIZATION_CODE);
    var hex = text.replace(/[\s:,]/g, "");
    if (!/^[0-9A-Fa-f]{8}$/.test(hex)) {
      error(MODULE, "xcp.authorizationCode must be four bytes in hexadecimal, got '{0}': using the default", text);
      hex = XCP.DEFAULT_AUTHORIZATION_CODE;
    }
    var out = [];
    for (var i = 0; i < 8; i += 2) out.push(parseInt(hex.substr(i, 2), 16));
    return out;
  };

  // ---- value decoding -------------------------------------------------------------------------

  // An IEEE 754 single-precision number from 4 bytes, low byte first; a NaN reads as the largest
  // single-precision value, an infinity as plus or minus that value.
  XCP.get_float = function (bytes) {
    var raw = s32(bytes, 0);
    if (raw === undefined) return false;
    var bits = raw >>> 0;
    var sign = bits >>> 31 ? -1 : 1;
    var exp = (bits >>> 23) & 0xFF;
    var mant = bits & 0x7FFFFF;
    if (exp == 0xFF) return mant ? XCP.FLOAT_MAX : sign * XCP.FLOAT_MAX;
    if (exp == 0) return sign * mant * Math.pow(2, -149);
    return sign * (1 + mant / 8388608) * Math.pow(2, exp - 127);
  };

  function bcd2(b) { return ((b >> 4) & 0x0F) * 10 + (b & 0x0F); }

  // One meter value from its 4 bytes and its map format (table below); false when there is
  // none. Date and time render as text ("dd/mm/yyyy", "hh:mm:ss.cc").
  XCP.decode_meter_map_entry = function (bytes, format) {
    if (typeof bytes != "string" || bytes.length < 4) return false;
    var raw = s32(bytes, 0);
    if (format == 0xF0) return raw;
    if (format >= 0xF1 && format <= 0xFF) return round(raw / Math.pow(2, format & 0x0F), 4);
    if (format >= 0x01 && format <= 0x97) return round(XCP.get_float(bytes), 4);
    if (format == 0xE2) return raw >>> 0;
    if (format == 0xE0)
      return pad2(u8(bytes, 0)) + "/" + pad2(u8(bytes, 1)) + "/" + pad2(u8(bytes, 3)) + pad2(u8(bytes, 2));
    if (format == 0xE1)
      return pad2(u8(bytes, 3)) + ":" + pad2(u8(bytes, 2)) + ":" + pad2(u8(bytes, 1)) + "." + pad2(u8(bytes, 0));
    debug(MODULE, "decode_meter_map_entry: Unknown format");
    return false;
  };

  // Seconds from now to the local date of a 6-byte delay field (byte 0 ignored; BCD year since
  // 2000, month, day, hour, minute); 0 when it has passed or the field is short.
  XCP.getTimeDelay = function (bytes) {
    if (typeof bytes != "string" || bytes.length < 6) return 0;
    var at = new Date(2000 + bcd2(u8(bytes, 1)), bcd2(u8(bytes, 2)) - 1, bcd2(u8(bytes, 3)), bcd2(u8(bytes, 4)),
                      bcd2(u8(bytes, 5)), 0, 0).getTime();
    var left = Math.floor((at - Clock.now()) / 1000);
    return left > 0 ? left : 0;
  };

  // The name at a position of a name table (an array, or a name -> value map), for logs.
  XCP.get_xcp_name = function (table, index) {
    if (Object.prototype.toString.call(table) == "[object Array]")
      return index >= 0 && index < table.length ? table[index] : "UNKNOWN(" + index + ")";
    for (var k in table) if (table[k] === index) return k;
    return "UNKNOWN(" + index + ")";
  };

  // ---- block parsers (pure; false when the data is too short) --------------------------------

  // The identification block: {firmware, apparentPower, outputPhases, description, meterMap,
  // alarmMap}, or false when a length points past the data.
  XCP.parseIdBlock = function (d) {
    var p = 0, n = u8(d, p++);
    if (n === undefined || p + 2 * n > d.length) return false;
    var firmware = n > 0 ? u8(d, p) + "." + u8(d, p + 1) : "";
    p += 2 * n;
    var rating = u8(d, p++);
    if (rating === undefined) return false;
    var power = rating * 1000;
    if (rating == 0) {
      var r2 = u16(d, p);
      if (r2 === undefined) return false;
      power = r2 * 50;
      p += 2;
    }
    var phases = u8(d, p);
    if (phases === undefined || u8(d, p + 1) === undefined) return false;
    p += 2;
    var dl = u8(d, p++);
    if (dl === undefined || p + dl > d.length) return false;
    // 8-bit text of no stated character set: read as Latin-1 into UTF-8, every byte stays a
    // character of its own (two descriptions stay two identifiers).
    var description = utf8Encode(d.substr(p, dl).replace(/[ \x00]+$/, ""));
    p += dl;
    var ml = u8(d, p++);
    if (ml === undefined || p + ml > d.length) return false;
    var meterMap = d.substr(p, ml);
    p += ml;
    var al = u8(d, p++);
    if (al === undefined || p + al > d.length) return false;
    return {firmware: firmware, apparentPower: power, outputPhases: phases, description: description,
            meterMap: meterMap, alarmMap: d.substr(p, al)};
  };

  // The serial number of a configuration block: bytes 64-79, trailing spaces and NULs removed,
  // then everything but letters, digits and underscore.
  XCP.serialOf = function (config) {
    return String(config.substr(64, 16)).replace(/[ \x00]+$/, "").replace(/[^A-Za-z0-9_]/g, "");
  };

  // The node identifier: the serial number (serialOf: ASCII), else the description (UTF-8),
  // with all spaces removed and control characters escaped (\n, \x00, \x85...), never
  // dropped, so that two devices stay two identifiers.
  XCP.identifier = function (serial, description) {
    return escapeControls(String(serial || description || "").replace(/ /g, ""));
  };

  // ---- the layer ------------------------------------------------------------------------------

  function store(node, object, value) {
    if (value === false || value === undefined || value === null || value === "") return;
    NodeManager.set(node, object, value);
  }
  function has(node, object) {
    var v = node && node.status ? node.status[object] : undefined;
    return v !== undefined && v !== null && v !== "";
  }
  XCP.store = store;

  var P = XCP.prototype;

  P.describe = function () { return this.device.id || this.device.fileName || "?"; };

  // Sends a command and returns the data of its answer; "" when the record is not connected;
  // the transport's failure value (false or null) when it fails.
  P.command_request = function (bytes) {
    var device = this.device;
    if (!device.connected) {
      trace(MODULE, S("Device '{0}' is not connected", this.describe()));
      return "";
    }
    try {
      return device.connection.command_sequence(device, bytes);
    } catch (e) {
      throw new Error(S("Unable to send request {0} to device {1} -> {2}", uneval(bytes), this.describe(), describeError(e)));
    }
  };

  // Sends a command frame without reading an answer.
  P.send_request = function (bytes) {
    var device = this.device;
    if (!device.connected) {
      trace(MODULE, S("Device '{0}' is not connected", this.describe()));
      return false;
    }
    try {
      return !!device.connection.send_command(device, bytes);
    } catch (e) {
      throw new Error(S("Unable to send request {0} to device {1} -> {2}", uneval(bytes), this.describe(), describeError(e)));
    }
  };

  // The data of one block, or false (logged with `what`) when it cannot be read.
  P.readBlock = function (bytes, what, minLength) {
    var data = this.command_request(bytes);
    if (typeof data != "string" || data.length < (minLength || 1)) {
      if (what) debug(MODULE, what);
      return false;
    }
    return data;
  };

  // Sends the authorisation code and waits 1000 ms; false when it was not sent.
  P.auth = function () {
    if (!this.send_request(XCP.authorizationCode())) return false;
    XCP.pause(1000);
    return true;
  };

  P.isCommandAvailable = function (code) {
    return (this.xcp_command_list_available + ";").indexOf(";" + code + ";") >= 0;
  };

  P.open = function () {
    var device = this.device;
    if (!device.connected) device.connected = !!device.connection.open(device);
    if (!device.connected) return false;
    var config = this.readBlock([CMD.PW_CONFIG_BLOC_REQ]);
    if (config === false) {
      trace(MODULE, "Error during reading config block");
      this.close();
      return false;
    }
    this.xcp_config_block = config;
    this.serialNumber = XCP.serialOf(config);
    var description = "";
    if (this.serialNumber === "") {
      var id = this.readBlock([CMD.PW_ID_BLOCK_REQ]);
      var parsed = id === false ? false : XCP.parseIdBlock(id);
      if (parsed === false) {
        trace(MODULE, "Error during reading ID block");
        this.close();
        return false;
      }
      description = parsed.description;
    }
    var ident = XCP.identifier(this.serialNumber, description);
    if (ident === "") {
      trace(MODULE, S("Unable to open device: {0}", device.fileName));
      this.close();
      return false;
    }
    // A unit sharing its identity with another one keeps the suffix discovery gave it.
    ident += device.idSuffix || "";
    if (device.id && device.id != ident) this.identified = false;  // invariant 3
    device.id = ident;
    trace(MODULE, S("Found device: {0}", ident));
    return true;
  };

  P.close = function () {
    var device = this.device;
    if (device.connected) {
      try {
        device.connection.close(device);
      } catch (e) {
        error(MODULE, "close: {0}", describeError(e));
      }
    }
    device.connected = false;
  };

  // Builds the meter map from the map bytes (Part of the identification block).
  P.buildMeterMap = function (map) {
    var d = this.data;
    d.nb_meters_max = Math.min(XCP.Meter_names.length, map.length);
    d.nb_meters = 0;
    this.xcp_meter_map = [];
    for (var id = 0; id < d.nb_meters_max; id++) {
      var format = u8(map, id), entry = {format: format, meter_block_index: -1};
      if (format != 0) {
        entry.meter_block_index = 4 * d.nb_meters++;
        debug(MODULE, "{0}: Meter {1} detected: index={2} offset={3} format={4}", this.describe(),
              XCP.Meter_names[id], id, entry.meter_block_index, format);
      }
      this.xcp_meter_map.push(entry);
    }
  };

  // Builds the alarm map: supported alarms numbered from 0 in identifier order. Bits beyond the
  // tables still take block positions (they come after every named one) but are never looked up.
  P.buildAlarmMap = function (map) {
    var d = this.data;
    d.nb_alarms_max = Math.min(XCP.Alarm_names.length, 8 * map.length);
    d.nb_alarms = 0;
    this.xcp_alarm_map = [];
    for (var i = 0; i < map.length && i < d.nb_alarms_max / 8; i++) {
      var byte = u8(map, i);
      for (var b = 0; b < 8; b++) {
        var id = 8 * i + b, entry = {alarm_block_index: -1};
        if (byte & (1 << b)) {
          entry.alarm_block_index = d.nb_alarms++;
          if (id < d.nb_alarms_max)
            debug(MODULE, "{0}: Alarm {1} detected: byte={2} bit={3}", this.describe(), XCP.Alarm_names[id], i, b);
        }
        this.xcp_alarm_map.push(entry);
      }
    }
  };

  // The map entry of a meter name the UPS supports, or null.
  P.meterEntry = function (name) {
    var id = XCP.Meter_ID[name];
    if (id === undefined || !(id < this.data.nb_meters_max)) return null;
    var e = this.xcp_meter_map[id];
    return e && e.format ? e : null;
  };

  // The alarm block position of an alarm name the UPS supports, or -1.
  P.alarmIndex = function (name) {
    var id = XCP.Alarm_ID[name];
    if (id === undefined || !(id < this.data.nb_alarms_max)) return -1;
    var e = this.xcp_alarm_map[id];
    return e ? e.alarm_block_index : -1;
  };

  // Decodes one supported meter from the last meter block (not rounded), or false.
  P.decodeMeter = function (name) {
    var e = this.meterEntry(name);
    if (!e || !this.xcp_meter_value) return false;
    return XCP.decode_meter_map_entry(this.xcp_meter_value.substr(e.meter_block_index, 4), e.format);
  };

  P.get_meter_value = function (name) {
    var v = this.decodeMeter(name);
    return typeof v == "number" ? round(v, 2) : false;
  };

  P.init = function (node) {
    var device = this.device;
    this.identified = false;  // invariant 3
    if (!device.connected) return false;
    var d = this.data;
    // 1. Command list.
    var list = this.command_request([CMD.PW_COMMAND_LIST_REQ]);
    this.xcp_command_list_available = "";
    if (typeof list == "string" && list.length > 0) {
      var count = u8(list, 0);
      for (var i = 0; i < count && 2 + i < list.length; i++) this.xcp_command_list_available += ";" + u8(list, 2 + i);
    } else {
      trace(MODULE, "No command list block");
      for (var k in CMD) this.xcp_command_list_available += ";" + CMD[k];
    }
    // 2. Configuration.
    if (this.isCommandAvailable(CMD.PW_CONFIG_BLOC_REQ)) {
      var config = this.readBlock([CMD.PW_CONFIG_BLOC_REQ], "Error during acquisition of config block", 18);
      if (config === false) return false;
      this.xcp_config_block = config;
      debug(MODULE, "Model number: {0}", u16(config, 2));
      store(node, "UPS.Flow[4].ConfigVoltage", u16(config, 8));
      store(node, "UPS.Flow[4].ConfigFrequency", u16(config, 10));
      d.status_block_mask = u16(config, 16);
      this.serialNumber = XCP.serialOf(config);
    }
    // 3. Identification, meter map, alarm map.
    if (this.isCommandAvailable(CMD.PW_ID_BLOCK_REQ)) {
      var raw = this.readBlock([CMD.PW_ID_BLOCK_REQ], "Error during acquisition of ID block");
      var id = raw === false ? false : XCP.parseIdBlock(raw);
      if (id === false) {
        if (raw !== false) debug(MODULE, "Error during acquisition of ID block: malformed block");
        return false;
      }
      this.idBlock = raw;
      this.description = id.description;
      debug(MODULE, "{0}: firmware {1}", this.describe(), id.firmware);
      d.nominalApparentPower = id.apparentPower;
      d.nb_output_phase = id.outputPhases || 1;
      store(node, "UPS.Flow[4].ConfigApparentPower", id.apparentPower);
      store(node, "System.Description", id.description);
      store(node, "System.Name", id.description);
      store(node, "System.CommunicationDescription", device.mode == "XCP_SERIAL" ? "RS-232 device" : "USB device");
      store(node, "System.SerialNumber", this.serialNumber);
      this.buildMeterMap(id.meterMap);
      this.buildAlarmMap(id.alarmMap);
    }
    // 4. Topology.
    if (this.isCommandAvailable(CMD.PW_UPS_TOP_DATA_REQ)) {
      var top = this.readBlock([CMD.PW_UPS_TOP_DATA_REQ], "Error during acquisition of topology block", 2);
      if (top === false) return false;
      var t = u16(top, 0);
      store(node, "UPS.PowerConverter.Input[2].FlowID", DUAL_INPUT_TOPOLOGIES.indexOf(t) >= 0 ? 2 : 1);
      d.nb_input_phase = ((t >> 2) & 0x03) || d.nb_output_phase;
      store(node, "UPS.PowerConverter.ConverterType", t == 0x10 || (t & 0xFFF0) == 0x20 ? 1 : 2);
    } else {
      d.nb_input_phase = 1 + (this.meterEntry("MID_PHASEB_INPUTVOLTS") || this.meterEntry("MID_AB_INPUTVOLTS") ? 1 : 0) +
          (this.meterEntry("MID_PHASEC_INPUTVOLTS") || this.meterEntry("MID_BC_INPUTVOLTS") ? 1 : 0);
      var three = d.nb_input_phase == 3;
      store(node, "UPS.PowerConverter.Input[2].FlowID", three ? 2 : 1);
      store(node, "UPS.PowerConverter.ConverterType", three ? 2 : 1);
    }
    // 5. Limits.
    if (this.isCommandAvailable(CMD.PW_LIMIT_BLOCK_REQ)) {
      var lim = this.readBlock([CMD.PW_LIMIT_BLOCK_REQ], "Error during acquisition of limits", 6);
      if (lim === false) return false;
      d.nominalActivePower = u16(lim, 4) * 50;
      store(node, "UPS.Flow[4].ConfigActivePower", d.nominalActivePower);
      if (lim.length > 31) {
        var kext = u8(lim, 31);
        for (var j = 0; j < kext; j++) {
          var at = 32 + 3 * j, v = u16(lim, at + 1);
          if (v === undefined) break;  // fewer entries than announced
          if (u8(lim, at) == XCP.Ext_Limit_Data.EXT_REMAININGCAPACITYLIMIT) {
            store(node, "UPS.OutletSystem.Outlet[2].RemainingCapacityLimit", v * 60);
            store(node, "UPS.OutletSystem.Outlet[3].RemainingCapacityLimit", v * 60);
            store(node, "System.RemainingCapacityLimit", v * 60);
          }
        }
      }
    }
    this.identified = true;
    return true;
  };

  // Iterates a rule list (a path -> rule map in its listed order, or an array of rules with
  // `obj`) calling fn(path, rule).
  function eachRule(rules, fn) {
    if (Object.prototype.toString.call(rules) == "[object Array]") {
      for (var i = 0; i < rules.length; i++) fn(rules[i].obj, rules[i]);
      return;
    }
    for (var path in rules) if (Object.prototype.hasOwnProperty.call(rules, path)) fn(path, rules[path]);
  }
  XCP.eachRule = eachRule;

  P.get_meters = function (node, rules) {
    var self = this, d = this.data;
    if (d.nb_meters != 0) {
      var block = this.readBlock([CMD.PW_METER_BLOCK_REQ], null);
      if (block === false || block.length < 4 * d.nb_meters) {
        debug(MODULE, block === false ? "Error during acquisition of meters" :
              S("Error during acquisition of meters: {0} bytes instead of {1}", block.length, 4 * d.nb_meters));
        return false;
      }
      this.xcp_meter_value = block;
    }
    eachRule(rules, function (path, rule) {
      if (typeof rule.cond == "function" && !rule.cond(node)) return;
      if (typeof rule.xcp_id == "function") {
        var computed = rule.xcp_id(node);
        if (typeof computed == "number") store(node, path, round(computed, 2));
        else if (computed !== false) store(node, path, computed);
        return;
      }
      var names = String(rule.xcp_id).split(",");
      for (var i = 0; i < names.length; i++) {
        var name = names[i].replace(/\s/g, "");
        if (!self.meterEntry(name)) continue;
        var value = self.decodeMeter(name);
        if (value === false) return;
        if (typeof rule.op == "function") value = rule.op(node, value);
        if (typeof value == "number") value = round(value, 2);
        store(node, path, value);
        return;
      }
    });
    return true;
  };

  function opposite(value) { return String(value) == "1" ? "0" : "1"; }

  P.get_alarms = function (node, rules) {
    var self = this, d = this.data;
    var alarms = "";
    if (d.nb_alarms != 0) {
      alarms = this.readBlock([CMD.PW_CUR_ALARM_REQ], null);
      if (alarms === false || alarms.length < this.namedAlarmCount()) {
        debug(MODULE, "Error during acquisition of alarms block");
        return false;
      }
    }
    this.lastAlarms = alarms;
    var status = this.readBlock([CMD.PW_STATUS_REQ], "Error during acquisition of status block", 2);
    if (status === false) return false;
    this.xcp_status_value = status;
    var battery = false;
    if (this.isCommandAvailable(CMD.PW_BAT_TEST_REQ)) {
      battery = this.readBlock([CMD.PW_BAT_TEST_REQ], "Error during acquisition of battery block");
      if (battery === false) return false;
    }
    var abm = battery === false ? undefined : XCP.abmStatus(battery);
    var batteryKnown = false;
    eachRule(rules, function (path, rule) {
      var block = rule.xcp_block;
      if (typeof block == "function") {
        block.call(self, node);
        return;
      }
      if (block == "alarm_block") {
        var names = String(rule.xcp_id).split(","), found = false;
        for (var i = 0; i < names.length; i++) {
          var at = self.alarmIndex(names[i].replace(/\s/g, ""));
          if (at < 0) continue;
          found = true;
          if (u8(alarms, at)) {
            store(node, path, String(rule.alarm_value));
            return;
          }
        }
        if (found) {
          debug(MODULE, "Alarm \"{0}\" inactive", rule.xcp_id);
          store(node, path, opposite(rule.alarm_value));
        } else {
          debug(MODULE, "Alarm \"{0}\" not managed", rule.xcp_id);
        }
      } else if (block == "battery_block") {
        if (rule.type != "abm_status" || abm === undefined) return;
        batteryKnown = true;
        var A = XCP.ABM_status;
        if (path == "UPS.PowerSummary.PresentStatus.Charging") store(node, path, abm == A.CHARGING || abm == A.FLOATING ? "1" : "0");
        else if (path == "UPS.PowerSummary.PresentStatus.Discharging") store(node, path, abm == A.DISCHARGING ? "1" : "0");
        else if (path == "UPS.BatterySystem.Charger.PresentStatus.Floating") store(node, path, abm == A.FLOATING ? "1" : "0");
        else trace(MODULE, S("Error ABM status: {0} not managed", path));
      } else if (block == "status_block") {
        if (rule.type == "topology") {
          var bit = XCP.Topology_status[rule.mask];
          if (bit && (d.status_block_mask & bit)) store(node, path, u8(status, 1) & bit ? String(rule.alarm_value) : opposite(rule.alarm_value));
          else debug(MODULE, "Alarm \"{0}\" not managed", rule.mask);
        } else if (rule.type == "overall") {
          var codes = String(rule.value).split(","), hit = false;
          for (var c = 0; c < codes.length; c++) if (XCP.Status_block[codes[c].replace(/\s/g, "")] === u8(status, 0)) hit = true;
          store(node, path, hit ? String(rule.alarm_value) : opposite(rule.alarm_value));
        } else {
          debug(MODULE, "get_alarms: Invalid type for status block: {0}", rule.type);
        }
      }
    });
    if (!batteryKnown && has(node, "System.PresentStatus.Discharging")) {
      var dis = String(node.status["System.PresentStatus.Discharging"]);
      store(node, "UPS.PowerSummary.PresentStatus.Discharging", dis);
      store(node, "UPS.PowerSummary.PresentStatus.Charging", dis == "0" ? "1" : "0");
      store(node, "UPS.BatterySystem.Charger.PresentStatus.Floating", "0");
    }
    return true;
  };

  // How many alarm block bytes the named alarms need (the block may stop after the last one).
  P.namedAlarmCount = function () {
    var n = 0;
    for (var id = 0; id < this.data.nb_alarms_max && id < this.xcp_alarm_map.length; id++)
      if (this.xcp_alarm_map[id].alarm_block_index >= 0) n = this.xcp_alarm_map[id].alarm_block_index + 1;
    return n;
  };

  // The main battery status of a battery block, or undefined when none is usable.
  XCP.abmStatus = function (battery) {
    var cabinets = u8(battery, 18);
    if (cabinets === undefined) return undefined;
    var count = u8(battery, 18 + cabinets + 1), st = u8(battery, 18 + cabinets + 2);
    if (!count || st === undefined || st == XCP.ABM_status.UNKNOW) return undefined;
    return st;
  };

  // ---- outlets --------------------------------------------------------------------------------

  var OUTLET_ON = [1, 7, 3], OUTLET_OFF = [2, 8, 4];  // ON, FAILED_ON, ON_PENDING_OFF / OFF, FAILED_OFF, OFF_PENDING_ON

  function outletName(index, field) { return "UPS.OutletSystem.Outlet[" + index + "]." + field; }

  // OFF and ON delays of a status block (-1 when nothing is pending), and the state they imply:
  // {off, on, impliedOn (true, false or undefined)}.
  XCP.statusDelays = function (st) {
    var D = XCP.Delay_status, bits = u8(st, 4) || 0, r = {off: -1, on: -1, impliedOn: undefined};
    if (bits & D.STS_DELAY_OFF_PENDING) {
      r.impliedOn = true;
      r.off = bits & D.STS_DELAY_OFF_MIN ? (u16(st, 11) || 0) * (bits & D.STS_DELAY_OFF_SECS ? 1 : 60)
                                          : XCP.getTimeDelay(st.substr(11, 6));
    }
    if (bits & D.STS_DELAY_RST_PENDING) {
      r.impliedOn = true;
      r.off = u16(st, 17) || 0;
    }
    if (bits & D.STS_DELAY_ON_PENDING) {
      if (r.impliedOn === undefined) r.impliedOn = false;
      r.on = bits & D.STS_DELAY_ON_MIN ? (u16(st, 5) || 0) * (bits & D.STS_DELAY_ON_SECS ? 1 : 60)
                                        : XCP.getTimeDelay(st.substr(5, 6));
    }
    return r;
  };

  P.getOutputState = function (node) {
    var d = this.data, known = {}, S_ = XCP.Status_block;
    var hasMonitor = this.isCommandAvailable(CMD.PW_OUT_MON_BLOCK_REQ);
    if (hasMonitor) {
      var mon = this.readBlock([CMD.PW_OUT_MON_BLOCK_REQ], "Error during acquisition of outlet block", 2);
      if (mon === false) return false;
      var announced = u8(mon, 0), size = u8(mon, 1);
      d.nb_outlet = 0;  // the entries present, not the count announced (invariant 1)
      for (var i = 0; i < announced; i++) {
        var at = 2 + i * size, state = u8(mon, at + 1), idx = i + 2;
        if (state === undefined || size < 2) break;  // fewer entries than announced
        d.nb_outlet++;
        store(node, outletName(idx, "PresentStatus.Switchable"), "1");
        if (OUTLET_ON.indexOf(state) >= 0) {
          store(node, outletName(idx, "PresentStatus.SwitchOnOff"), "1");
          known[idx] = true;
        } else if (OUTLET_OFF.indexOf(state) >= 0) {
          store(node, outletName(idx, "PresentStatus.SwitchOnOff"), "0");
          known[idx] = true;
        }
        store(node, outletName(idx, "ShutdownTimer"), u16(mon, at + 2));
        store(node, outletName(idx, "StartupTimer"), u16(mon, at + 4));
      }
    }
    if (!this.xcp_status_value) {
      var main = this.readBlock([CMD.PW_STATUS_REQ], "Error during acquisition of status block", 1);
      if (main === false) return false;
      this.xcp_status_value = main;
    }
    var counted = 0, len = this.xcp_status_value.length;
    if (len <= 4 || len >= 20) {
      for (var n = 1; n <= 2; n++) {
        var st = this.readBlock([CMD.PW_STATUS_REQ, n], S("Error during acquisition of status for outlet {0} block", n));
        if (st === false) return false;
        if (st.length < 20) continue;
        counted++;
        var index = n + 1, overall = u8(st, 0);
        if (!known[index]) {
          if (overall == S_.OS_UPSON || overall == S_.OS_NORMALONLINE || overall == S_.OS_UPSSUPPORTINGLOAD) {
            store(node, outletName(index, "PresentStatus.Switchable"), "1");
            store(node, outletName(index, "PresentStatus.SwitchOnOff"), "1");
            known[index] = true;
          } else if ((overall & 0xF0) == 0x10 || (overall & 0xF0) == 0x20) {
            store(node, outletName(index, "PresentStatus.Switchable"), "1");
            store(node, outletName(index, "PresentStatus.SwitchOnOff"), "0");
            known[index] = true;
          }
        }
        var delays = XCP.statusDelays(st);
        if (!known[index] && delays.impliedOn !== undefined) {
          store(node, outletName(index, "PresentStatus.SwitchOnOff"), delays.impliedOn ? "1" : "0");
          known[index] = true;
        }
        var description = String(node.status ? node.status["System.Description"] || "" : "");
        if (!(delays.off == 0 && n == 2 && description.indexOf("X990") >= 0))
          store(node, outletName(index, "DelayBeforeShutdown"), delays.off);
        store(node, outletName(index, "DelayBeforeStartup"), delays.on);
        if (!known[index]) debug(MODULE, "{0}: Unknow output state", index);
      }
    }
    if (!hasMonitor) d.nb_outlet = counted;
    var caps = node.data && node.data.shutdownCapabilities;
    if (d.nb_outlet == 0) {
      if (caps && caps.loadSegmentList) caps.loadSegmentList = [1];
      store(node, "UPS.OutletSystem.Outlet[1].OutletID", 1);
      var switchable = this.isCommandAvailable(CMD.PW_LOAD_OFF_RESTART) || this.isCommandAvailable(CMD.PW_UPS_ON) ||
          this.isCommandAvailable(CMD.PW_UPS_OFF);
      store(node, "UPS.OutletSystem.Outlet[1].PresentStatus.Switchable", switchable ? "1" : "0");
      var date = node.data ? node.data.shutdownDate : -1, left = -1;
      if (typeof date == "number" && date > 0) left = Math.floor(date - Clock.now() / 1000);
      store(node, "UPS.PowerSummary.DelayBeforeShutdown", left > 0 ? left : -1);
    } else {
      if (caps && caps.loadSegmentList) {
        caps.loadSegmentList = [];
        for (var k = 1; k <= d.nb_outlet + 1; k++) caps.loadSegmentList.push(k);
      }
      var a = node.status ? node.status[outletName(2, "DelayBeforeShutdown")] : undefined;
      var b = node.status ? node.status[outletName(3, "DelayBeforeShutdown")] : undefined;
      var both = typeof a == "number" && typeof b == "number" && a != -1 && b != -1;
      store(node, "UPS.PowerSummary.DelayBeforeShutdown", both ? Math.max(a, b) : -1);
    }
    return true;
  };

  // ---- derived values ------------------------------------------------------------------------

  P.getOutputVoltagePhase = function (node, phase) {
    if (phase > this.data.nb_output_phase) return false;
    var v = this.get_meter_value("MID_PHASE" + XCP.Phases_name[phase] + "_OUTPUTVOLTS");
    return v !== false ? v : this.get_meter_value("MID_AB_OUTPUTVOLTS");
  };

  P.getOutputApparentPowerPhase = function (node, phase) {
    var i = this.get_meter_value("MID_PHASE" + XCP.Phases_name[phase] + "_LOADCURRENT");
    var v = this.getOutputVoltagePhase(node, phase);
    return i === false || v === false ? false : round(i * v, 2);
  };

  P.getOutputApparentPower = function (node) {
    var va = this.get_meter_value("MID_OUTPUTVA");
    if (va !== false) return va;
    var sum = 0, any = false;
    for (var p = 1; p <= this.data.nb_output_phase; p++) {
      var s = this.getOutputApparentPowerPhase(node, p);
      if (s !== false) {
        sum += s;
        any = true;
      }
    }
    return any ? round(sum, 2) : false;
  };

  P.getOutputActivePowerPhase = function (node, phase) {
    return this.get_meter_value(phase == 0 ? "MID_OUTPUTWATTS" : "MID_PHASE" + XCP.Phases_name[phase] + "_OUTPUTWATTS");
  };

  P.getPercentLoadPhase = function (node, phase) {
    var d = this.data;
    if (phase > d.nb_output_phase) return false;
    var direct = this.get_meter_value("MID_PHASE" + XCP.Phases_name[phase] + "_PERCENTLOAD");
    if (direct !== false) return Math.round(direct);
    var result = false;
    if (d.nominalApparentPower > 0) {
      var va;
      if (phase == 0 || d.nb_output_phase == 1) va = this.getOutputApparentPower(node);
      else {
        va = this.getOutputApparentPowerPhase(node, phase);
        if (va !== false) va *= d.nb_output_phase;
      }
      if (va !== false) result = va * 100 / d.nominalApparentPower;
    }
    if (d.nominalActivePower > 0) {
      var w = this.getOutputActivePowerPhase(node, phase);
      if (w !== false) {
        var byWatts = w * 100 / d.nominalActivePower;
        if (result === false || byWatts > result) result = byWatts;
      }
    }
    return result === false ? false : Math.round(result);
  };

  P.getPercentLoad = function (node) { return this.getPercentLoadPhase(node, 0); };

  // ---- object setters used as alarm rules -----------------------------------------------------

  P.setEnergySavingMode = function (node) {
    var overall = u8(this.xcp_status_value, 0), value = 0, S_ = XCP.Status_block;
    if (overall == S_.OS_HIGHEFFICIENYMODE) value = 1;
    else if (overall == S_.OS_ONBYPASS && String(node.status["UPS.PowerConverter.Input[2].PresentStatus.Used"]) != "1" &&
             this.isCommandAvailable(CMD.PW_SET_POWER_STRATEGY)) {
      if (!this.auth()) trace(MODULE, "setEnergySavingMode: Error during authentification");
      else {
        var answer = this.command_request([CMD.PW_SET_POWER_STRATEGY, 0x00]);
        var strategy = typeof answer == "string" ? u8(answer, 3) : undefined;
        if (strategy == XCP.Power_strategy.ENABLE_HE || strategy == XCP.Power_strategy.FORCE_HE) value = 1;
      }
    }
    if (value == 1 || has(node, "UPS.PowerConverter.Input[5].PresentStatus.Used"))
      store(node, "UPS.PowerConverter.Input[5].PresentStatus.Used", String(value));
  };

  P.setOutputGood = function (node) {
    var v = this.getOutputVoltagePhase(node, 1);
    if (v !== false) store(node, "UPS.PowerSummary.PresentStatus.Good", v >= 10 ? "1" : "0");
    else if (has(node, "System.PresentStatus.Good")) store(node, "UPS.PowerSummary.PresentStatus.Good", String(node.status["System.PresentStatus.Good"]));
  };

  // Mains presence from the topology bit, else from the on-battery alarm, else (a UPS that
  // supports neither) from the utility-failure alarms it supports; stores nothing and says so
  // once when the UPS cannot report it (invariant 2).
  P.setUtilityState = function (node) {
    var target = "UPS.PowerSummary.PresentStatus.ACPresent";
    if (has(node, "System.PresentStatus.ACPresent")) return store(node, target, String(node.status["System.PresentStatus.ACPresent"]));
    if (has(node, "System.PresentStatus.ACPresent2")) return store(node, target, String(node.status["System.PresentStatus.ACPresent2"]));
    var names = ["AID_UTILITY_FAIL", "AID_UTILITY_NOTPRESENT", "AID_INPUT_LINEVOLTAGELOSS"], found = false;
    var alarms = this.lastAlarms || "";
    for (var i = 0; i < names.length; i++) {
      var at = this.alarmIndex(names[i]);
      if (at < 0 || u8(alarms, at) === undefined) continue;
      found = true;
      if (u8(alarms, at)) return store(node, target, "0");
    }
    if (found) return store(node, target, "1");
    if (!this.noMainsReported) {
      this.noMainsReported = true;
      debug(MODULE, "{0}: this UPS cannot report mains presence", this.describe());
    }
  };
})();
