// xcp_decode_bench.js: the script side of xcp_decode_bench.sh: meter blocks decoded per second
// through the XCP layer (get_meters over a 13-meter single-phase map: fixed point, IEEE single
// and seconds formats), the block of xcp_decode_c.cpp. argv: count rounds. Prints
// "script <blocks per second> <count>" for the best round.
include("scripts/libs/xcp_layer.js");
var NodeManager = {set: function (node, object, value) { node.status[object] = value; }};
(function () {
  var count = Number(argv[2]) || 20000, rounds = Number(argv[3]) || 3;
  // [meter name, format, raw 32-bit value]
  var METERS = [["MID_AB_OUTPUTVOLTS", 0xF8, 58880], ["MID_OUTPUTWATTS", 0xF0, 405], ["MID_OUTPUTVA", 0xF0, 450],
                ["MID_OUTPUTFREQUENCY", 0xF4, 800], ["MID_INPUTFREQUENCY", 0xF4, 800], ["MID_BATTERYVOLTAGE", 0x01, 0x41D9999A],
                ["MID_PERCENTBATTERYLEFT", 0xF0, 100], ["MID_BATTERYTIMEREMAINING", 0xE2, 1800],
                ["MID_PHASEA_PERCENTLOAD", 0xF0, 30], ["MID_PHASEA_INPUTVOLTS", 0x01, 0x43668000],
                ["MID_AMBIENTTEMPERATURE", 0xF0, 24], ["MID_PHASEA_LOADCURRENT", 0xF8, 500], ["MID_PHASEA_OUTPUTVOLTS", 0x01, 0x43660000]];
  var map = [], block = "", rules = {};
  for (var i = 0; i < METERS.length; i++) {
    var id = XCP.Meter_ID[METERS[i][0]];
    while (map.length <= id) map.push(0);
    map[id] = METERS[i][1];
    rules["Obj" + i] = {xcp_id: METERS[i][0]};
  }
  var sorted = METERS.slice().sort(function (a, b) { return XCP.Meter_ID[a[0]] - XCP.Meter_ID[b[0]]; });
  for (var j = 0; j < sorted.length; j++) {
    var v = sorted[j][2];
    block += String.fromCharCode(v & 0xFF, (v >>> 8) & 0xFF, (v >>> 16) & 0xFF, (v >>> 24) & 0xFF);
  }
  var mapText = "";
  for (var k = 0; k < map.length; k++) mapText += String.fromCharCode(map[k]);
  var rec = {connected: true, connection: {command_sequence: function () { return block; }}};
  var layer = new XCP(rec);
  layer.buildMeterMap(mapText);
  var node = {status: {}}, best = 0;
  for (var r = 0; r < rounds; r++) {
    var t0 = Date.now();
    for (var n = 0; n < count; n++) if (!layer.get_meters(node, rules)) throw new Error("decode failed");
    var rate = count / Math.max(1, Date.now() - t0) * 1000;
    if (rate > best) best = rate;
  }
  System.print("script " + Math.round(best) + " " + count);
})();
