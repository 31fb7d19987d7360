// codecs_bench.js: JSON.encode and JSON.decode on a list of stored events against the engine's
// JSON.stringify and JSON.parse (the same data, measured in alternating rounds), and the
// throughput of Utf8.encode/decode, MD5, HMAC-SHA1, Tea and PWD. Run inside the host by
// bench/codecs_bench.sh; prints its figures.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/codecs.js");
include("scripts/libs/json.js");

// Bench (rate, compare, pair, show, group, loop) comes from bench/lib/bench.js.

function repeat(n, fn) {
  return function (count) {
    for (var i = 0; i < count; i++) fn(i);
  };
}

// ---- JSON ------------------------------------------------------------------------------------------
// 200 events as the event list holds them (no dates: JSON.stringify would write them differently).
var events = [];
for (var i = 0; i < 200; i++) {
  events.push({logID: 100000 + i, nodeID: "node/1f2e3d4c5b6a" + (7980 + i), object: "UPS.PowerSummary.PresentStatus.ACPresent",
               value: String(i & 1), type: 1, level: i % 3, msg: "Input \"power\" restored\tafter " + i + " s",
               acknowledged: false, extra: [1, 2.5, null, "\xe9t\xe9"]});
}
var encoded = JSON.encode(events), stringified = JSON.stringify(events);
if (encoded !== stringified) System.print("note: JSON.encode and JSON.stringify texts differ on the sample");
var n = Math.max(1, Math.round(Bench.rate(repeat(1, function () { JSON.stringify(events); })) * Bench.roundMs / 1000));
var enc = Bench.pair(repeat(1, function () { JSON.encode(events); }), repeat(1, function () { JSON.stringify(events); }), n);
System.print("JSON of 200 stored events (" + encoded.length + " bytes), alternating rounds:");
Bench.show("  JSON.encode", enc[0] * encoded.length / 1e6 * 1000, "KB/s");
Bench.show("  JSON.stringify", enc[1] * encoded.length / 1e6 * 1000, "KB/s");
System.print("  ratio encode / stringify: " + (enc[0] / enc[1]).toFixed(3));
var dated = [];
for (var d = 0; d < events.length; d++) dated.push({event: events[d], date: new Date(1700000000000 + d)});
var datedText = JSON.encode(dated);
Bench.show("  JSON.encode, each event with a date (" + datedText.length + " bytes)",
           Bench.rate(repeat(1, function () { JSON.encode(dated); })) * datedText.length / 1000, "KB/s");
n = Math.max(1, Math.round(Bench.rate(repeat(1, function () { JSON.parse(encoded); })) * Bench.roundMs / 1000));
var dec = Bench.pair(repeat(1, function () { JSON.decode(encoded); }), repeat(1, function () { JSON.parse(encoded); }), n);
Bench.show("  JSON.decode", dec[0] * encoded.length / 1e6 * 1000, "KB/s");
Bench.show("  JSON.parse", dec[1] * encoded.length / 1e6 * 1000, "KB/s");
System.print("  ratio decode / parse: " + (dec[0] / dec[1]).toFixed(3));
var stored = uneval(events);
Bench.show("  JSON.decode of the uneval form (" + stored.length + " bytes)",
           Bench.rate(repeat(1, function () { JSON.decode(stored); })) * stored.length / 1000, "KB/s");
System.print("");

// ---- byte codecs -----------------------------------------------------------------------------------
var latin = "", text64k;
while (latin.length < 65536) latin += "Ligne \xe9t\xe9 \u20ac 0123456789 abcdefghijklmnopqrstuvwxyz\r\n";
text64k = latin.substring(0, 65536);
var utf8 = Utf8.encode(text64k);
Bench.show("Utf8.encode (64 K characters, accented and euro signs)",
           Bench.rate(repeat(1, function () { Utf8.encode(text64k); })) * 64, "K chars/s");
Bench.show("Utf8.decode (the same, " + utf8.length + " bytes)",
           Bench.rate(repeat(1, function () { Utf8.decode(utf8); })) * utf8.length / 1000, "KB/s");
var block = utf8.substring(0, 16384);
Bench.show("MD5.encode_hex (16 KB, script)", Bench.rate(repeat(1, function () { MD5.encode_hex(block); })) * 16, "KB/s");
Bench.show("SHA1.encode (16 KB, native)", Bench.rate(repeat(1, function () { SHA1.encode(block); })) * 16, "KB/s");
Bench.show("HMAC.encode (64-byte message)", Bench.rate(repeat(1, function (i) {
  HMAC.encode("key", "message " + i + block.substring(0, 50));
})), "codes/s");
Bench.show("Tea.encrypt + decrypt (12-byte password)", Bench.rate(repeat(1, function () {
  Tea.decrypt(Tea.encrypt("pass\xe9word12", "key"), "key");
})), "pairs/s");
Bench.show("PWD.encode + decode", Bench.rate(repeat(1, function () { PWD.decode(PWD.encode("password12")); })), "pairs/s");
