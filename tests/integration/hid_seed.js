// hid_seed.js: a developer hook of the HID UPS tests and benchmarks: opens every HID device of
// the USB bus (the stand-in libusb in front of simulated UPSs) and every SHUT port named in the
// setting developer.hidSeed.shutPorts with the HID layer, puts their records where discovery
// keeps them (NodeManager.usbLink / serialLink deviceList) and makes an `ups_pdc` node of each,
// as the local scan does, so that the driver runs against them through the whole agent. The
// tests install it with the probe (one hook file holds both).
include("scripts/libs/core/usb.js");
include("scripts/libs/core/shut.js");
include("scripts/libs/hid_layer.js");

var HidSeed = (function () {
  function linkWithList(name, make) {
    if (!NodeManager[name]) NodeManager[name] = make();
    if (!NodeManager[name].deviceList) NodeManager[name].deviceList = {};
    return NodeManager[name];
  }

  // Opens `rec` with the HID layer and makes its node; the node identifier or null.
  function seed(link, key, rec) {
    var layer = new HIDLayer(rec);
    if (!layer.open()) {
      error("HidSeed", "{0}: no HID device answers", key);
      return null;
    }
    link.deviceList[key] = rec;
    NodeManager.createNode(rec.id, "ups_pdc");
    debug("HidSeed", "{0}: node {1}", key, rec.id);
    return rec.id;
  }

  function seedUsb() {
    if (!USB) return [];
    var link = linkWithList("usbLink", function () { return new USB(); }), list = link.enumerate() || [], ids = [];
    for (var i = 0; i < list.length; i++) {
      var d = list[i];
      if (!d.hid) continue;
      d.connection = link;
      d.mode = "HID_USB";
      ids.push(seed(link, d.dirName + "/" + d.fileName, d));
    }
    return ids;
  }

  function seedShut(ports) {
    if (typeof ports == "string") ports = ports ? ports.split(",") : [];
    var link = linkWithList("serialLink", function () { return new Serial(); }), ids = [];
    if (!NodeManager.shutLink) NodeManager.shutLink = new SHUT();
    for (var i = 0; ports && i < ports.length; i++) {
      var rec = {serialLink: new Serial(), serialSetup: {port: String(ports[i]), baudRate: 2400, byteSize: 8},
                 fileName: String(ports[i]), mode: "SHUT", connection: NodeManager.shutLink};
      ids.push(seed(link, rec.fileName, rec));
    }
    return ids;
  }

  return {usb: seedUsb(), shut: seedShut(mainCfg.get("developer.hidSeed.shutPorts", []))};
})();
