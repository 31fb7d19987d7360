// xcp_ups.js: a scripted XCP UPS for the layer's script tests: builds the data of every block a
// UPS answers (identification with meter and alarm maps, configuration, status, meters, alarms,
// battery, limits, topology, outlet monitor, command list) from a small state object, and a
// stand-in transport (command_sequence / send_command) that answers from it and records every
// command. Byte strings hold one byte per character.

var XcpUps = {
  bytes: function (list) {
    var s = "";
    for (var i = 0; i < list.length; i++) s += String.fromCharCode(list[i] & 0xFF);
    return s;
  },
  le16: function (v) { return XcpUps.bytes([v & 0xFF, (v >> 8) & 0xFF]); },
  le32: function (v) { return XcpUps.bytes([v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >>> 24) & 0xFF]); },
  float32: function (v) {
    var buf = new ArrayBuffer(4), view = new DataView(buf);
    view.setFloat32(0, v, true);
    return XcpUps.bytes([view.getUint8(0), view.getUint8(1), view.getUint8(2), view.getUint8(3)]);
  },
  pad: function (text, n, fill) {
    while (text.length < n) text += fill;
    return text.substring(0, n);
  },

  // A single-phase UPS by default: meters name -> [format, value]; alarms: supported names with
  // their active flag.
  model: function (overrides) {
    var m = {
      description: "Model 1500 ", serial: "AB123CD456", firmware: [2, 5], rating: 1.5, phases: 1,
      meters: {MID_AB_OUTPUTVOLTS: [0xF0, 230], MID_OUTPUTWATTS: [0xF0, 450], MID_OUTPUTVA: [0xF0, 500],
               MID_OUTPUTFREQUENCY: [0xF4, 800], MID_INPUTFREQUENCY: [0xF4, 800],
               MID_BATTERYVOLTAGE: [0x01, 27.3], MID_PERCENTBATTERYLEFT: [0xF0, 100],
               MID_BATTERYTIMEREMAINING: [0xE2, 1800], MID_PHASEA_PERCENTLOAD: [0xF0, 33],
               MID_PHASEA_INPUTVOLTS: [0x01, 231.5], MID_PHASEA_OUTPUTVOLTS: [0x01, 230.25],
               MID_PHASEA_LOADCURRENT: [0xF8, 2.5 * 256]},
      alarms: {AID_UTILITY_FAIL: false, AID_BATTERY_LOW: false, AID_OUTPUT_OVERLOAD: false, AID_UPS_ON_BATTERY: false,
               AID_CHECK_FAN: false, AID_BATTERY_TEST_FAILED: false, AID_SHUTDOWN_IMMINENT: false},
      overall: 0x50, topology: 0x80 | 0x40 | 0x10 | 0x02, statusMask: 0xFF, statusLength: 0,  // 0: 20 with outlets, else 12
      abm: 3, nominalWatts: 1350, outlets: [], topologyCode: 0x20, remainingCapacityLimit: 3,
      commands: [0x31, 0x33, 0x34, 0x35, 0x36, 0x3B, 0x3C, 0x40, 0x41, 0x43, 0x8A, 0xA0],
      outletStatus: {}  // outlet number -> status block data
    };
    for (var k in overrides) m[k] = overrides[k];
    return m;
  },

  meterMap: function (m) {
    var top = 0;
    for (var name in m.meters) top = Math.max(top, XCP.Meter_ID[name] + 1);
    var map = [];
    for (var id = 0; id < top; id++) map.push(m.meters[XCP.Meter_names[id]] ? m.meters[XCP.Meter_names[id]][0] : 0);
    return map;
  },

  alarmMap: function (m) {
    var map = [];
    for (var name in m.alarms) {
      var id = XCP.Alarm_ID[name];
      while (map.length <= id >> 3) map.push(0);
      map[id >> 3] |= 1 << (id & 7);
    }
    return map;
  },

  idBlock: function (m) {
    var B = XcpUps.bytes, meterMap = XcpUps.meterMap(m), alarmMap = XcpUps.alarmMap(m);
    var rating = m.rating >= 1 && m.rating == Math.floor(m.rating) ? B([m.rating]) : B([0]) + XcpUps.le16(m.rating * 1000 / 50);
    return B([1, m.firmware[0], m.firmware[1]]) + rating + B([m.phases, 0, m.description.length]) + m.description +
        B([meterMap.length]) + B(meterMap) + B([alarmMap.length]) + B(alarmMap);
  },

  configBlock: function (m) {
    var s = XcpUps.pad("", 8, "\x00") + XcpUps.le16(230) + XcpUps.le16(50) + XcpUps.pad("", 4, "\x00") +
        XcpUps.le16(m.statusMask);
    return XcpUps.pad(s, 64, "\x00") + XcpUps.pad(m.serial, 16, " ") + XcpUps.pad("", 8, "\x00");
  },

  meterBlock: function (m) {
    var s = "", map = XcpUps.meterMap(m);
    for (var id = 0; id < map.length; id++) {
      if (!map[id]) continue;
      var e = m.meters[XCP.Meter_names[id]];
      s += e[0] >= 0x01 && e[0] <= 0x97 ? XcpUps.float32(e[1]) : XcpUps.le32(e[1]);
    }
    return s;
  },

  alarmBlock: function (m) {
    var s = "", map = XcpUps.alarmMap(m);
    for (var i = 0; i < map.length * 8; i++) {
      if (!(map[i >> 3] & (1 << (i & 7)))) continue;
      s += String.fromCharCode(m.alarms[XCP.Alarm_names[i]] ? 1 : 0);
    }
    return s;
  },

  statusBlock: function (m) {
    return XcpUps.pad(XcpUps.bytes([m.overall, m.topology, 0, 0, 0]), m.statusLength || (m.outlets.length ? 20 : 12), "\x00");
  },

  batteryBlock: function (m) {
    return XcpUps.pad("", 18, "\x00") + XcpUps.bytes([0, 1, m.abm]);
  },

  limitBlock: function (m) {
    var s = XcpUps.pad("", 4, "\x00") + XcpUps.le16(m.nominalWatts / 50);
    s = XcpUps.pad(s, 31, "\x00") + XcpUps.bytes([2, 0, 50, 0, 17]) + XcpUps.le16(m.remainingCapacityLimit);
    return s;
  },

  outletBlock: function (m) {
    var s = XcpUps.bytes([m.outlets.length, 8]);
    for (var i = 0; i < m.outlets.length; i++)
      s += XcpUps.bytes([i + 1, m.outlets[i]]) + XcpUps.le16(0xFFFF) + XcpUps.le16(0xFFFF) + XcpUps.bytes([0, 0]);
    return s;
  },

  commandList: function (m) { return XcpUps.bytes([m.commands.length, 1].concat(m.commands)); },

  // Answer data for a command, or "" (no answer).
  answer: function (m, cmd) {
    var code = cmd[0];
    if (code != 0x40 && m.commands.indexOf(code) < 0 && code != 0x33 && code != 0x35 && code != 0x34) return "";
    switch (code) {
      case 0x31: return XcpUps.idBlock(m);
      case 0x33:
        if (cmd.length > 1) {
          if (m.outletStatus[cmd[1]]) return m.outletStatus[cmd[1]];
          if (cmd[1] > m.outlets.length) return "";
          var on = m.outlets[cmd[1] - 1] == 1;
          return XcpUps.pad(XcpUps.bytes([on ? 0x50 : 0x21]), 19, "\x00") + XcpUps.bytes([cmd[1]]);
        }
        return XcpUps.statusBlock(m);
      case 0x34: return XcpUps.meterBlock(m);
      case 0x35: return XcpUps.alarmBlock(m);
      case 0x36: return XcpUps.configBlock(m);
      case 0x3B: return XcpUps.batteryBlock(m);
      case 0x3C: return XcpUps.limitBlock(m);
      case 0x40: return m.commandList === false ? "" : XcpUps.commandList(m);
      case 0x41: return XcpUps.outletBlock(m);
      case 0x43: return XcpUps.le16(m.topologyCode);
      default: return code >= 0x89 ? XcpUps.bytes([0x31]) : "";
    }
  },

  // The answer bytes of `data` to command `code`: blocks of at most blockSize data bytes with
  // their block number, sequence bytes (bit 7 on the last) and checksums.
  answerBlocks: function (code, data, blockSize) {
    var number = code == 0xA0 ? 0x01 : code >= 0x89 ? 0x09 : code - 0x30, out = "", size = blockSize || 64;
    for (var at = 0, i = 1; at < data.length; at += size, i++) {
      var piece = data.substr(at, size), last = at + size >= data.length;
      var body = XcpUps.bytes([0xAB, number, piece.length, (i & 7) | (last ? 0x80 : 0)]) + piece;
      out += body + String.fromCharCode(XCP.checksum_calc(body));
    }
    return out;
  },

  hex: function (s) {
    var h = "";
    for (var i = 0; i < s.length; i++) h += (s.charCodeAt(i) < 16 ? "0" : "") + s.charCodeAt(i).toString(16);
    return h;
  },

  // A stand-in transport answering from model m (answers may be replaced per code through
  // m.override[code] = data, or failed with false); records every command in `sent`.
  transport: function (m) {
    return {
      sent: [],
      open: function () { return true; },
      close: function () {},
      send_command: function (rec, cmd) { this.sent.push(cmd.slice(0)); return true; },
      command_sequence: function (rec, cmd) {
        this.sent.push(cmd.slice(0));
        if (m.override && m.override.hasOwnProperty(cmd[0])) return m.override[cmd[0]];
        var a = XcpUps.answer(m, cmd);
        return a === "" ? null : a;
      }
    };
  }
};
