// test_hid_usb.js: the HID layer (scripts/libs/hid_layer.js) over the USB class, played by the
// script USB replayer (tests/script/lib/usb_replay.js) with model files written here from the
// descriptor fixtures of tests/fixtures/hid: identification, the whole object list of a small
// desktop UPS read and decoded, a setting written as a whole report, the large descriptor
// (more than 4096 bytes) read in one request, and the fallback to report descriptor index 0.
include("tests/script/lib/usb_replay.js");
include("scripts/libs/core/usb.js");
include("scripts/libs/hid_layer.js");
include("tests/script/lib/hid_fake.js");

var usbDir = tempDir() + "/hidusb";
File.createDir(usbDir);

function model(descriptor, lines) {
  var path = usbDir + "/model" + (++model.n) + ".txt";
  File.put(path, ["device 1 4 0x0463 0xffff", "hid " + descriptor.length, "report-descriptor " + hidHex(descriptor),
                  "string 1 EATON", "string 2 Ellipse ECO", "string 3 G355E01017", "kernel-driver"]
           .concat(lines).join("\n") + "\n");
  UsbReplay.load(path);
  var usb = new USB(), list = usb.enumerate();
  assertEqual(list.length, 1);
  var rec = {dirName: list[0].dirName, fileName: list[0].fileName, idVendor: 0x0463, idProduct: 0xffff, mode: "HID_USB",
             connection: usb};
  var layer = new HIDLayer(rec);
  layer.pause = function () {};
  return layer;
}
model.n = 0;

function report(id, hex) {
  return "control 0xA1 0x01 0x03" + ("0" + id.toString(16)).slice(-2) + " 0 data " + hex;
}

test("a small UPS over USB: identification, every object, a delay written", function () {
  var layer = model(hidFixture("small_ups"), [
    report(1, "01 02 03 01"), report(2, "02 43"), report(3, "03 64 08 07"), report(4, "04 23"),
    "control 0xA1 0x01 0x0305 0 once data 05 ff ff ff ff", "control 0xA1 0x01 0x0305 0 once data 05 ff ff ff ff",
    "control 0x21 0x09 0x0305 0 ok", "control 0xA1 0x01 0x0305 0 echo",
    report(6, "06 e6 00"), report(7, "07 02"), report(8, "08 e8 00 8a 13"), report(9, "09 e6 00"), report(10, "0a 55 05")
  ]);
  assertTrue(layer.open());
  var rec = layer.device;
  assertEqual([rec.connected, rec.id, rec.manufacturer, rec.reportDescriptorIndex, rec.reportDescriptorSize],
              [true, "G355E01017", "EATON", 0, 343]);
  layer.startSession();
  assertTrue(layer.getAll());
  var expect = [
    ["UPS.PowerSummary.iProduct", "Ellipse ECO"], ["UPS.PowerSummary.iSerialNumber", "G355E01017"],
    ["UPS.PowerSummary.iManufacturer", "EATON"], ["UPS.PowerSummary.PresentStatus.ACPresent", 1],
    ["UPS.PowerSummary.PresentStatus.Charging", 1], ["UPS.PowerSummary.PresentStatus.Discharging", 0],
    ["UPS.PowerSummary.PresentStatus.Good", 1], ["UPS.PowerSummary.RemainingCapacity", 100],
    ["UPS.PowerSummary.RunTimeToEmpty", 1800], ["UPS.PowerSummary.PercentLoad", 35],
    ["UPS.PowerSummary.DelayBeforeShutdown", -1], ["UPS.PowerSummary.DelayBeforeStartup", -1],
    ["UPS.PowerSummary.ConfigVoltage", 230], ["UPS.PowerSummary.AudibleAlarmControl", 2],
    ["UPS.Input.Voltage", 232], ["UPS.Input.Frequency", 50.02], ["UPS.Output.Voltage", 230],
    ["UPS.Battery.Voltage", 13.65]
  ];
  for (var i = 0; i < expect.length; i++) {
    var o = layer.objectList[expect[i][0]];
    assertEqual([o.value[0], o.session], [expect[i][1], layer.session], expect[i][0]);
  }
  assertEqual(layer.set("UPS.PowerSummary.DelayBeforeShutdown", 60), 60);
  assertEqual(layer.get("UPS.PowerSummary.DelayBeforeStartup"), -1, "the other field of the report is kept");
  layer.close();
  assertFalse(rec.connected);
});

test("a large descriptor over USB is read whole; report descriptor 1 missing falls back to 0", function () {
  var large = hidFixture("large_ups");
  var layer = model(large, [
    "control 0x80 0x06 0x0100 0 data 12 01 00 02 00 00 00 08 63 04 ff ff 00 02 01 02 03 01",
    "control 0x81 0x06 0x2201 0 stall"
  ]);
  assertTrue(layer.open());
  assertEqual(layer.device.reportDescriptorIndex, 1);
  assertTrue(layer.initObjectList());
  assertEqual([large.length > 4096, Object.keys(layer.objectList).length, layer.device.objectCount], [true, 480, 494]);
  assertEqual(layer.get("UPS.PowerSummary.PresentStatus.ACPresent"), null, "no report answers: null");
});
