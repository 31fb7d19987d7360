// usb_bench.js: the script side of usb_bench.sh: USB.send control transfers per second through
// the script API (module bin/musb over the stand-in libusb), the request of usb_transfer_c.cpp.
// argv: count rounds. Prints "script <transfers per second> <count>" for the best round.
include("scripts/libs/core/usb.js");
(function () {
  var count = Number(argv[2]) || 100000, rounds = Number(argv[3]) || 3;
  var usb = new USB(), d = usb.enumerate()[0];
  if (!d || !usb.open(d)) throw new Error("usb_bench: no device (is the stand-in on LD_LIBRARY_PATH?)");
  var request = {requestType: 0x80, request: 6, value: 0x0100, index: 0, length: 18, timeout: 1000};
  var best = 0;
  for (var r = 0; r < rounds; r++) {
    var t0 = Date.now();
    for (var i = 0; i < count; i++)
      if (usb.send(d, request).length != 18) throw new Error("short answer");
    var rate = count / Math.max(1, Date.now() - t0) * 1000;
    if (rate > best) best = rate;
  }
  usb.close(d);
  System.print("script " + Math.round(best) + " " + count);
})();
