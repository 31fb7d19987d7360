// hid_parse_bench.js: the script side of hid_parse_bench.sh: parse time of the small and the
// large report descriptor fixtures (tests/fixtures/hid) through HIDLayer.parseReportDescriptor,
// best of `rounds`, and the resident memory one parsed object list holds (VmRSS growth while
// `copies` object lists of the large descriptor are kept, divided by their number). Run by the
// script-test executable from the source tree:
//   build/test/rk2 $PWD/bench/hid_parse_bench.js [rounds] [copies]
// Prints "parse <name> <bytes> <objects> <ms per parse>" per fixture and "memory <copies> <kB per list>".
include("scripts/libs/hid_layer.js");
include("tests/script/lib/hid_fake.js");

(function () {
  var rounds = Number(argv[2]) || 20, copies = Number(argv[3]) || 50;
  function status(field) {
    var r = System.exec("/bin/cat /proc/" + System.getPID() + "/status", null, true, true, true);
    var m = new RegExp("^" + field + ":\\s*(\\d+)", "m").exec(r.stdout);
    return m ? Number(m[1]) : -1;
  }
  var names = ["small_ups", "large_ups"];
  for (var n = 0; n < names.length; n++) {
    var bytes = hidFixture(names[n]), layer = new HIDLayer({}), best = Infinity;
    // Rounds of enough parses to last about 100 ms each: the mean of the best round.
    var per = Math.max(1, Math.round(200000 / bytes.length));
    for (var r = 0; r < rounds; r++) {
      var t0 = Date.now();
      for (var k = 0; k < per; k++) layer.parseReportDescriptor(bytes);
      best = Math.min(best, (Date.now() - t0) / per);
    }
    System.print("parse " + names[n] + " " + bytes.length + " " + layer.objectCount + " " + best.toFixed(3));
  }
  var large = hidFixture("large_ups"), kept = [];
  System.gc();
  var before = status("VmRSS");
  for (var c = 0; c < copies; c++) {
    var l = new HIDLayer({});
    l.parseReportDescriptor(large);
    kept.push(l.reportList);
  }
  System.gc();
  var after = status("VmRSS");
  System.print("memory " + copies + " " + ((after - before) / copies).toFixed(1) + " " + kept.length);
})();
