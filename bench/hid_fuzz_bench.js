// hid_fuzz_bench.js: the script side of hid_fuzz_bench.sh: mutates the report descriptor
// fixtures of tests/fixtures/hid (bit flips, random and extreme bytes, inserted items from a
// dictionary of troublesome ones, deleted, repeated and truncated ranges), parses each mutant
// with HIDLayer.parseReportDescriptor and decodes every field of the result from random reports
// with extract. A fault is an exception other than the clean "bad descriptor:" error, a parse
// above 1 s, a result beyond the layer's limits, or a decoded value that is neither null nor a
// finite number. argv: count seed faultDir (faulty mutants are written there as
// fault_<n>.hex with the cause beside them).
// Prints "fuzz <count> <parsed> <refused> <faults> <slowest ms> <mean ms>" and one
// "fault <n> <cause>" line per fault.
include("scripts/libs/hid_layer.js");
include("tests/script/lib/hid_fake.js");

(function () {
  var count = Number(argv[2]) || 100000, seed = Number(argv[3]) || 1, faultDir = argv[4] || "";
  var state = seed >>> 0 || 1;
  function rnd(n) {       // xorshift32
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state % n;
  }
  var DICTIONARY = ["a1 00", "a1 ff", "c0", "c0 c0", "75 00", "77 40 42 0f 00", "96 ff ff", "97 ff ff ff ff", "09 30",
                    "0b ff ff ff ff", "85 00", "85 ff", "86 00 01", "fe ff 00", "fe 00 00", "15 80", "27 ff ff ff ff",
                    "55 ff", "57 ff ff ff ff", "65 ff", "35 01 45 00", "b1 02", "81 02", "91 02", "b3 ff ff ff ff",
                    "75 20", "75 21", "95 00", "05 00", "07 ff ff ff ff"].map(hidBytes);
  var sources = [hidFixture("small_ups"), hidFixture("large_ups")];
  function byte() { return String.fromCharCode(rnd(256)); }
  function mutate(s) {
    var rounds = 1 + rnd(4);
    for (var r = 0; r < rounds && s.length; r++) {
      var at = rnd(s.length + 1), len = 1 + rnd(Math.min(32, s.length));
      switch (rnd(8)) {
        case 0: s = s.substring(0, at) + String.fromCharCode(s.charCodeAt(at) ^ (1 << rnd(8))) + s.substring(at + 1); break;
        case 1: s = s.substring(0, at) + byte() + s.substring(at + 1); break;
        case 2: s = s.substring(0, at) + String.fromCharCode(rnd(2) ? 0xFF : 0x00) + s.substring(at + 1); break;
        case 3: s = s.substring(0, at) + DICTIONARY[rnd(DICTIONARY.length)] + s.substring(at); break;
        case 4: s = s.substring(0, at) + s.substring(at + len); break;
        case 5: s = s.substring(0, at) + s.substr(rnd(s.length), len) + s.substring(at); break;
        case 6: s = s.substring(0, at); break;
        default: for (var k = 0; k < len; k++) s = s.substring(0, at) + byte() + s.substring(at); break;
      }
    }
    return s;
  }
  function randomReport(n) {
    var out = "";
    for (var i = 0; i < n; i++) out += byte();
    return out;
  }
  // The cause of a fault in the parsed result, or "".
  function checkResult(layer, mutant) {
    if (layer.maxReportLength > HIDLayer.LIMITS.reportBytes) return "report length " + layer.maxReportLength;
    if (layer.objectCount > mutant.length) return "more objects than bytes: " + layer.objectCount;
    var checked = 0;
    for (var key in layer.reportList) {
      var list = layer.reportList[key], report = randomReport(Math.min(layer.reportLengths[key] || 1, 4096));
      for (var j = 0; j < list.length && checked < 64; j++) {
        var o = list[j];
        if (!o.path) continue;
        checked++;
        for (var i = 0; i < Math.min(o.count, 8); i++) {
          var v = layer.extract(report, o, i);
          if (v !== null && !(typeof v == "number" && isFinite(v))) return "extract of " + o.path + " gave " + v;
          var w = layer.extract(report.substring(0, 1), o, i);
          if (w !== null) return "extract from a short report of " + o.path + " gave " + w;
        }
      }
    }
    return "";
  }
  var parsed = 0, refused = 0, faults = 0, slowest = 0, total = 0, t00 = Date.now();
  for (var n = 0; n < count; n++) {
    var mutant = mutate(sources[rnd(20) === 0 ? 1 : 0]), layer = new HIDLayer({}), cause = "", t0 = Date.now();
    try {
      layer.parseReportDescriptor(mutant);
      parsed++;
    } catch (e) {
      var text = e && e.message !== undefined ? String(e.message) : String(e);
      if (text.indexOf("bad descriptor:") === 0) refused++;
      else cause = "exception: " + text;
    }
    var ms = Date.now() - t0;
    slowest = Math.max(slowest, ms);
    if (!cause && ms > 1000) cause = "parse of " + ms + " ms";
    if (!cause) {
      try {
        cause = checkResult(layer, mutant);
      } catch (e2) {
        cause = "exception in extract: " + (e2 && e2.message);
      }
    }
    if (cause) {
      faults++;
      System.print("fault " + n + " " + cause);
      if (faultDir) File.put(faultDir + "/fault_" + n + ".hex", hidHex(mutant) + "\n# " + cause + "\n");
    }
  }
  total = Date.now() - t00;
  System.print("fuzz " + count + " " + parsed + " " + refused + " " + faults + " " + slowest + " " + (total / count).toFixed(3));
})();
