// usb.js: makes the class USB available: loads the native module bin/musb (extracted from the
// package when the installation does not hold it yet) unless USB is already defined (tests
// define a script USB class that replays a device, tests/script/lib/usb_replay.js). When the
// module cannot be loaded, USB is false and USB discovery is skipped. Also gives USB the
// driver installation hooks, which have nothing to do on this system.
include("scripts/libs/core/system.js");
if (typeof USB == "undefined") {
  if (!System.loadPackagedModule("usb") || typeof USB != "function") {
    error("USB", "USB module unavailable: bin/musb{0} could not be loaded", System.dll);
    USB = false;
  }
}
if (USB) {
  if (typeof USB.install != "function") USB.install = function () { return true; };
  if (typeof USB.uninstall != "function") USB.uninstall = function () { return true; };
}
