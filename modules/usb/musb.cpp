// musb.cpp: the USB module (bin/musb.so): the script class USB over libusb-1.0. enumerate()
// lists the devices (bus order, then device order), open()/close() claim and release
// interface 0 of one device, send() makes a control transfer and getAnswer() an interrupt
// read. Thin: bytes in, bytes out, failures as script errors; every protocol (HID, XCP) lives
// in the script layers. Reaches the engine only through the module table (mjs.h) and its
// helper layer (mjs_util.h); scripts/libs/core/usb.js loads it.
//
// Handles. A description's `handle` is a text token ("%p" of an open-device record, "0x0" for
// none). A token is only ever looked up in the table of open devices, never turned back into a
// pointer, so a token forged or kept by a script after close() names nothing.
//
// Invariants:
//  1. A libusb handle is closed exactly once, when the last holder of its OpenDevice lets go:
//     the table of open devices holds it from open() to close(), and every transfer holds it
//     while it runs, so a close() during a transfer takes effect when the transfer ends.
//  2. No libusb call that can wait (enumeration, open, claim, transfers, release, close) runs
//     with the engine request held; no table call runs while it is released.
//  3. Every buffer handed to libusb is at most kMaxLength bytes, sized from checked fields; the
//     HID descriptor walk reads only inside the extra bytes libusb gave.
//
// Test switch: RK2_FAULTS (mjs_fault.h) arms the fault point usb.timeout: the transfer of its
// pass (control or interrupt, counted together) is not made and reports LIBUSB_ERROR_TIMEOUT.
#include <libusb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mjs.h"
#include "mjs_fault.h"
#include "mjs_util.h"

namespace {

const char kOpenUsage[] = "USB.open(<device>)";
const char kCloseUsage[] = "USB.close(<device>)";
const char kSendUsage[] = "USB.send(<device>, <request>)";
const char kAnswerUsage[] = "USB.getAnswer(<device>, <request>)";
const char kNoHandle[] = "0x0";

constexpr int kInterface = 0;         // the interface every device of the product uses
constexpr int kClaimRounds = 3;       // detach-and-retry rounds after a failed claim (4 claims)
constexpr double kMaxLength = 65535;  // wLength is 16 bits; interrupt reads keep the same bound
constexpr double kMaxTimeout = 2147483647;
constexpr uint8_t kHidClass = 3;
constexpr uint8_t kHidDescriptorType = 0x21;
constexpr size_t kHidDescriptorMin = 9;

// ---- the library ------------------------------------------------------------------------------

// The process's libusb context, made when the first USB object is constructed. A process
// without a USB subsystem gets none and sees an empty bus (never an error).
struct Library {
  std::once_flag once;
  libusb_context* context = nullptr;
  int rc = 0;
};

Library& library() {
  static Library lib;
  return lib;
}

libusb_context* usbContext() {
  Library& lib = library();
  std::call_once(lib.once, [&lib] {
    lib.rc = libusb_init(&lib.context);
    if (lib.rc != 0) lib.context = nullptr;
  });
  return lib.context;
}

// ---- debug lines ------------------------------------------------------------------------------

// Passes `text` to the scripts' debug(category "USB") when the foundation defines it; inside the
// request. The text travels as a string literal of \xHH escapes, so no byte of it is code.
void debugLine(JSContext* cx, const std::string& text) {
  std::string source = "if (typeof debug == 'function') debug('USB', '{0}', '";
  char esc[8];
  for (unsigned char c : text) {
    std::snprintf(esc, sizeof esc, "\\x%02X", c);
    source += esc;
  }
  source += "');";
  jsval ignored;
  mjs::table()->mjsEvaluate(cx, "musb", source.c_str(), &ignored);
}

// ---- open devices -----------------------------------------------------------------------------

// One open libusb handle with interface 0 claimed (or not yet, during open()). A kernel driver
// detached to claim the interface is attached again when the handle closes, so that a device
// given back (not a UPS after all, or the agent stopping) works for the system as before.
class OpenDevice {
 public:
  explicit OpenDevice(libusb_device_handle* handle) : handle_(handle) {}
  ~OpenDevice() {
    if (claimed_) libusb_release_interface(handle_, kInterface);  // NO_DEVICE when unplugged
    if (detached_) libusb_attach_kernel_driver(handle_, kInterface);
    libusb_close(handle_);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;
  libusb_device_handle* get() const { return handle_; }
  void setClaimed() { claimed_ = true; }
  void setDetached() { detached_ = true; }

 private:
  libusb_device_handle* handle_;
  bool claimed_ = false;
  bool detached_ = false;
};

// The open devices by token. Process-wide: a description opened through one USB object may be
// used through another.
class OpenTable {
 public:
  std::string add(std::shared_ptr<OpenDevice> device) {
    char token[32];
    std::snprintf(token, sizeof token, "%p", static_cast<void*>(device.get()));
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[token] = std::move(device);
    return token;
  }
  std::shared_ptr<OpenDevice> find(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(token);
    return it == devices_.end() ? nullptr : it->second;
  }
  std::shared_ptr<OpenDevice> take(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(token);
    if (it == devices_.end()) return nullptr;
    std::shared_ptr<OpenDevice> device = std::move(it->second);
    devices_.erase(it);
    return device;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<OpenDevice>> devices_;
};

OpenTable& openTable() {
  static OpenTable* table = new OpenTable();  // kept to the end: natives of other threads may run late
  return *table;
}

// The description's handle token ("" when absent).
std::string tokenOf(JSContext* cx, JSObject* device) {
  return std::string(mjs::Options(cx, device).view("handle", std::string_view()));
}

void defineHandle(JSContext* cx, JSObject* device, const std::string& token) {
  mjs::table()->JS_DefineProperty(cx, device, "handle", mjs::bytesValue(cx, token), nullptr, nullptr,
                                  JSPROP_ENUMERATE | JSPROP_READONLY);
}

// ---- enumeration ------------------------------------------------------------------------------

// A device list of one rescan, in bus order then device order; holds a reference on each.
class Scan {
 public:
  Scan() = default;
  ~Scan() {
    for (libusb_device* d : devices_) libusb_unref_device(d);
  }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  // Rescans (request released by the caller); false with *rc set when libusb failed.
  bool rescan(libusb_context* context, int* rc) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    if (n < 0) {
      *rc = static_cast<int>(n);
      return false;
    }
    for (ssize_t i = 0; i < n; i++) devices_.push_back(libusb_ref_device(list[i]));
    libusb_free_device_list(list, 1);
    std::stable_sort(devices_.begin(), devices_.end(), [](libusb_device* a, libusb_device* b) {
      uint8_t ba = libusb_get_bus_number(a), bb = libusb_get_bus_number(b);
      return ba != bb ? ba < bb : libusb_get_device_address(a) < libusb_get_device_address(b);
    });
    return true;
  }
  const std::vector<libusb_device*>& devices() const { return devices_; }

 private:
  std::vector<libusb_device*> devices_;
};

// The native record of a USB object: the device list of its last rescan. Shared: a native that
// works on a list with the request released holds it, so a rescan by another thread meanwhile
// replaces the record's list without freeing the one in use.
struct Record {
  std::shared_ptr<Scan> scan;
};

using UsbClass = mjs::PrivateClass<Record>;

std::string threeDigits(unsigned n) {
  char text[8];
  std::snprintf(text, sizeof text, "%03u", n);
  return text;
}

// What enumerate() reports of one device, read without the request.
struct Description {
  uint16_t idVendor = 0, idProduct = 0;
  std::string dirName, fileName;
  int hid = 0;
};

// Interface 0, alternate setting 0 of the first configuration, or NULL.
const libusb_interface_descriptor* firstInterface(const libusb_config_descriptor* config) {
  if (!config || config->bNumInterfaces < 1 || !config->interface || config->interface[0].num_altsetting < 1 ||
      !config->interface[0].altsetting)
    return nullptr;
  return &config->interface[0].altsetting[0];
}

struct ConfigDeleter {
  void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using Config = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

Config firstConfig(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_config_descriptor(device, 0, &config) != 0) return nullptr;
  return Config(config);
}

Description describe(libusb_device* device) {
  Description d;
  libusb_device_descriptor desc;
  if (libusb_get_device_descriptor(device, &desc) == 0) {
    d.idVendor = desc.idVendor;
    d.idProduct = desc.idProduct;
  }
  d.dirName = threeDigits(libusb_get_bus_number(device));
  d.fileName = threeDigits(libusb_get_device_address(device));
  Config config = firstConfig(device);
  const libusb_interface_descriptor* intf = firstInterface(config.get());
  d.hid = intf && intf->bInterfaceClass == kHidClass ? 1 : 0;
  return d;
}

// The report descriptor length named by the HID class descriptor among the class-specific
// bytes of an interface: walks the descriptors (length byte, type byte, ...) and takes bytes 7-8
// (little-endian) of the first HID descriptor (type 0x21, length at least 9, 9 bytes present).
// 0 when there is none. A zero length byte or a descriptor running past the end makes the list
// malformed: 0, with the reason in *problem. Reads nothing outside extra[0..length).
int reportDescriptorSize(const unsigned char* extra, size_t length, std::string* problem) {
  size_t pos = 0;
  while (pos < length) {
    size_t remaining = length - pos;
    size_t size = extra[pos];
    if (remaining >= kHidDescriptorMin && size >= kHidDescriptorMin && extra[pos + 1] == kHidDescriptorType)
      return extra[pos + 7] | (extra[pos + 8] << 8);
    char text[128];
    if (size == 0) {
      std::snprintf(text, sizeof text, "zero descriptor length at offset %zu of %zu class descriptor bytes", pos, length);
      if (problem) *problem = text;
      return 0;
    }
    if (size > remaining) {
      std::snprintf(text, sizeof text, "descriptor of %zu bytes at offset %zu runs past the %zu class descriptor bytes",
                    size, pos, length);
      if (problem) *problem = text;
      return 0;
    }
    pos += size;
  }
  return 0;
}

// ---- request fields ---------------------------------------------------------------------------

// One numeric field of a request object, checked: an integer in [min, max], `def` when absent.
struct Field {
  const char* name;
  double def, min, max;
};

// Reads `fields` of `request` into `out` (same order); false with the error reported when one
// is not an integer in its range. `method` prefixes the message ("USB.send").
bool readFields(JSContext* cx, const mjs::Options& request, const char* method, const Field* fields, size_t count,
                long* out) {
  for (size_t i = 0; i < count; i++) {
    const Field& f = fields[i];
    double d = request.number(f.name, f.def);
    if (!(d >= f.min && d <= f.max) || d != std::floor(d)) {
      mjs::fail(cx, "%s: bad %s %g (an integer from %.0f to %.0f)", method, f.name, d, f.min, f.max);
      return false;
    }
    out[i] = static_cast<long>(d);
  }
  return true;
}

// The two arguments of send() and getAnswer(): description and request objects.
bool deviceAndRequest(mjs::Args& a, JSObject** device, JSObject** request) {
  if (!a.need(2)) return false;
  *device = a.object(0);
  *request = a.object(1);
  return (*device && *request) || a.usageError();
}

// The fault point of every transfer (usb.timeout in mjs_fault.h): true when this transfer must
// not be made and report what libusb reports for a device that did not answer in time
// (LIBUSB_ERROR_TIMEOUT, nothing transferred), at once instead of after the time-out.
bool timedOut() { return mjsfault::fails(mjsfault::kUsbTimeout); }

// The libusb text of a transfer result; 0 means no data at all.
const char* resultText(int rc) { return rc == 0 ? "no data transferred" : libusb_strerror(rc); }

// ---- the class --------------------------------------------------------------------------------

// new USB(): initialises the process's libusb once; the object gets its (empty) device list.
JSBool usbConstruct(JSContext* cx, JSObject* obj, uintN, jsval*, jsval*) {
  if (!obj) return mjs::fail(cx, "USB: call it with new");
  static std::once_flag told;
  if (!mjs::unlocked(cx, [] { return usbContext(); }))
    std::call_once(told, [cx] {
      debugLine(cx, std::string("libusb could not start (") + libusb_strerror(library().rc) +
                        "): no USB device will be found");
    });
  if (UsbClass::of(cx, obj)) return JS_TRUE;  // constructed already
  auto record = std::make_unique<Record>();
  if (!UsbClass::attach(cx, obj, record)) return mjs::fail(cx, "USB: the record could not be stored");
  return JS_TRUE;
}

// Rescans into the record and returns the new list, which replaces the old; an empty list when
// libusb is missing or failed (with a debug line for a failure).
std::shared_ptr<Scan> rescan(JSContext* cx, Record* record) {
  libusb_context* context = library().context;
  auto scan = std::make_shared<Scan>();
  int rc = 0;
  bool ok = context && mjs::unlocked(cx, [&] { return scan->rescan(context, &rc); });
  if (!ok && context) debugLine(cx, std::string("USB device list failed: ") + libusb_strerror(rc));
  if (!ok) scan = std::make_shared<Scan>();
  record->scan = scan;
  return scan;
}

// enumerate(): an array of {idVendor, idProduct, dirName, fileName, hid}, read-only.
JSBool usbEnumerate(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  Record* record = UsbClass::need(cx, obj, "USB.enumerate");
  if (!record) return JS_FALSE;
  std::shared_ptr<Scan> scan = rescan(cx, record);
  std::vector<Description> found;
  {
    mjs::Unlocked unlocked(cx);  // config descriptors may be read from the device
    for (libusb_device* d : scan->devices()) found.push_back(describe(d));
  }
  JSObject* list = mjs::table()->JS_NewArrayObject(cx, 0, nullptr);
  if (!list) return JS_FALSE;
  *rval = OBJECT_TO_JSVAL(list);
  jsint index = 0;
  for (const Description& d : found) {
    JSObject* item = mjs::record(cx,
                                 {{"idVendor", mjs::numberValue(cx, d.idVendor)},
                                  {"idProduct", mjs::numberValue(cx, d.idProduct)},
                                  {"dirName", mjs::bytesValue(cx, d.dirName)},
                                  {"fileName", mjs::bytesValue(cx, d.fileName)},
                                  {"hid", mjs::numberValue(cx, d.hid)}},
                                 JSPROP_ENUMERATE | JSPROP_READONLY);
    if (!item) return JS_FALSE;
    jsval v = OBJECT_TO_JSVAL(item);
    if (!mjs::table()->JS_SetElement(cx, list, index++, &v)) return JS_FALSE;
  }
  return JS_TRUE;
}

// The result of the blocking part of open().
struct Opening {
  enum { kNotFound, kOpenFailed, kClaimFailed, kOpened } outcome = kNotFound;
  int rc = 0;
  std::shared_ptr<OpenDevice> device;
  int reportDescriptorSize = 0;
  std::string problem;  // a malformed class descriptor list
};

// Claims interface 0, detaching a kernel driver and retrying up to kClaimRounds times; a
// detached driver is noted on `device` (attached again at close).
int claim(OpenDevice& device) {
  libusb_device_handle* handle = device.get();
  int rc = libusb_claim_interface(handle, kInterface);
  for (int round = 0; rc != 0 && round < kClaimRounds; round++) {
    if (libusb_detach_kernel_driver(handle, kInterface) == 0) device.setDetached();  // a failure shows in the next claim
    rc = libusb_claim_interface(handle, kInterface);
  }
  return rc;
}

Opening openDevice(const Scan& scan, const std::string& dirName, const std::string& fileName) {
  Opening result;
  for (libusb_device* d : scan.devices()) {
    if (threeDigits(libusb_get_bus_number(d)) != dirName || threeDigits(libusb_get_device_address(d)) != fileName)
      continue;
    libusb_device_handle* raw = nullptr;
    result.rc = libusb_open(d, &raw);
    if (result.rc != 0) {
      result.outcome = Opening::kOpenFailed;
      return result;
    }
    auto device = std::make_shared<OpenDevice>(raw);
    result.rc = claim(*device);
    if (result.rc != 0) {
      result.outcome = Opening::kClaimFailed;
      return result;  // the handle closes here
    }
    device->setClaimed();
    Config config = firstConfig(d);
    const libusb_interface_descriptor* intf = firstInterface(config.get());
    if (intf && intf->extra && intf->extra_length > 0)
      result.reportDescriptorSize = reportDescriptorSize(intf->extra, static_cast<size_t>(intf->extra_length),
                                                             &result.problem);
    result.device = std::move(device);
    result.outcome = Opening::kOpened;
    return result;
  }
  return result;
}

// Closes the handle a description names, if it is open; the description's handle becomes "0x0".
void closeDescription(JSContext* cx, JSObject* device) {
  std::string token = tokenOf(cx, device);
  std::shared_ptr<OpenDevice> open = token.empty() ? nullptr : openTable().take(token);
  if (open) mjs::unlocked(cx, [&] { open.reset(); });  // release and close unless a transfer still runs
  defineHandle(cx, device, kNoHandle);
}

// open(device): finds the device by dirName and fileName, opens it and claims interface 0.
// A description that still names an open handle has it closed first (else the claim of the old
// handle would keep the device busy for good).
JSBool usbOpen(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kOpenUsage);
  JSObject* device = a.object(0);
  if (!device) return a.usageError();
  Record* record = UsbClass::need(cx, obj, "USB.open");
  if (!record) return JS_FALSE;
  mjs::Options description(cx, device);
  std::string dirName(description.view("dirName"));
  std::string fileName(description.view("fileName"));
  if (!tokenOf(cx, device).empty()) closeDescription(cx, device);

  *rval = JSVAL_FALSE;
  std::shared_ptr<Scan> scan = rescan(cx, record);
  Opening o = mjs::unlocked(cx, [&] { return openDevice(*scan, dirName, fileName); });
  switch (o.outcome) {
    case Opening::kNotFound:
      return JS_TRUE;
    case Opening::kOpenFailed:
      defineHandle(cx, device, kNoHandle);
      return mjs::fail(cx, "USB.open: can't open USB device %s/%s: %d %s", dirName.c_str(), fileName.c_str(), o.rc,
                       libusb_strerror(o.rc));
    case Opening::kClaimFailed:  // the handle is closed already
      defineHandle(cx, device, kNoHandle);
      debugLine(cx, "claim of interface 0 of " + dirName + "/" + fileName + " failed: " + libusb_strerror(o.rc));
      return mjs::fail(cx, "USB.open: can't claim USB device");
    case Opening::kOpened:
      break;
  }
  if (!o.problem.empty())
    debugLine(cx, "USB device " + dirName + "/" + fileName + ": malformed class descriptors: " + o.problem);
  defineHandle(cx, device, openTable().add(std::move(o.device)));
  mjs::table()->JS_DefineProperty(cx, device, "reportDescriptorSize", mjs::numberValue(cx, o.reportDescriptorSize),
                                  nullptr, nullptr, JSPROP_ENUMERATE);
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

// close(device): releases and closes the handle the description names; true.
JSBool usbClose(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kCloseUsage);
  JSObject* device = a.object(0);
  if (!device) return a.usageError();
  closeDescription(cx, device);
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

// The open device a description names; NULL with `error` reported when it names none.
std::shared_ptr<OpenDevice> deviceOf(JSContext* cx, JSObject* device, const char* error) {
  std::string token = tokenOf(cx, device);
  std::shared_ptr<OpenDevice> open = token.empty() || token == kNoHandle ? nullptr : openTable().find(token);
  if (!open) mjs::fail(cx, "%s", error);
  return open;
}

const Field kSendFields[] = {
    {"requestType", 0, 0, 255}, {"request", 0, 0, 255},        {"value", 0, 0, 65535},
    {"index", 0, 0, 65535},     {"length", 0, 0, kMaxLength}, {"timeout", 10000, 1, kMaxTimeout},
};

// send(device, request): one control transfer; the first n bytes of the data buffer.
JSBool usbSend(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kSendUsage);
  JSObject *device, *request;
  if (!deviceAndRequest(a, &device, &request)) return JS_FALSE;
  std::shared_ptr<OpenDevice> open = deviceOf(cx, device, "USB.send: Device not initialized");
  if (!open) return JS_FALSE;
  long f[6];  // requestType, request, value, index, length, timeout
  mjs::Options fields(cx, request);
  if (!readFields(cx, fields, "USB.send", kSendFields, 6, f)) return JS_FALSE;
  std::vector<unsigned char> buffer(std::max<size_t>(1, static_cast<size_t>(f[4])), 0);  // never a NULL buffer
  std::string data;  // characters above 0xFF: their low 8 bits
  if (fields.bytes("bytes", &data))
    std::copy_n(data.begin(), std::min(data.size(), static_cast<size_t>(f[4])), buffer.begin());
  int rc = mjs::unlocked(cx, [&] {
    int n = timedOut() ? LIBUSB_ERROR_TIMEOUT
                       : libusb_control_transfer(open->get(), static_cast<uint8_t>(f[0]), static_cast<uint8_t>(f[1]),
                                                 static_cast<uint16_t>(f[2]), static_cast<uint16_t>(f[3]),
                                                 buffer.data(), static_cast<uint16_t>(f[4]), static_cast<unsigned>(f[5]));
    open.reset();  // after a close() meanwhile, the handle closes here
    return n;
  });
  if (rc <= 0)
    return mjs::fail(cx,
                     "USB.send: ERROR! Unable to send USB control message: {requestType: 0x%02lX, request: 0x%02lX, "
                     "value: 0x%04lX, index: 0x%04lX, length: 0x%04lX, timeout: %ld ms}: %d %s",
                     f[0], f[1], f[2], f[3], f[4], f[5], rc, resultText(rc));
  size_t n = std::min(static_cast<size_t>(rc), static_cast<size_t>(f[4]));
  *rval = mjs::bytesValue(cx, std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
  return JS_TRUE;
}

const Field kAnswerFields[] = {
    {"endPoint", 0x81, 0, 255}, {"length", 0, 0, kMaxLength}, {"timeout", 10000, 1, kMaxTimeout}};

// getAnswer(device, request): one interrupt read of up to `length` bytes. Bytes that arrived
// before a time-out are the answer; a read that brought nothing is an error.
JSBool usbGetAnswer(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kAnswerUsage);
  JSObject *device, *request;
  if (!deviceAndRequest(a, &device, &request)) return JS_FALSE;
  std::shared_ptr<OpenDevice> open = deviceOf(cx, device, "USB.read: Device not initialized");
  if (!open) return JS_FALSE;
  long f[3];  // endPoint, length, timeout
  if (!readFields(cx, mjs::Options(cx, request), "USB.getAnswer", kAnswerFields, 3, f)) return JS_FALSE;
  // Only an IN endpoint (direction bit set, number 1-15) is read: an OUT endpoint would send
  // the buffer to the device instead.
  if ((f[0] & 0x80) == 0 || (f[0] & 0x0F) == 0 || (f[0] & 0x70) != 0)
    return mjs::fail(cx, "USB.getAnswer: endPoint 0x%02lX is not an IN endpoint (0x81 to 0x8F)", f[0]);
  std::vector<unsigned char> buffer(std::max<size_t>(1, static_cast<size_t>(f[1])), 0);  // never a NULL buffer
  int transferred = 0;
  int rc = mjs::unlocked(cx, [&] {
    int r = timedOut() ? LIBUSB_ERROR_TIMEOUT
                       : libusb_interrupt_transfer(open->get(), static_cast<unsigned char>(f[0]), buffer.data(),
                                                   static_cast<int>(f[1]), &transferred, static_cast<unsigned>(f[2]));
    open.reset();
    return r;
  });
  size_t n = transferred > 0 ? std::min(static_cast<size_t>(transferred), static_cast<size_t>(f[1])) : 0;
  if ((rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) && n > 0) {
    *rval = mjs::bytesValue(cx, std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
    return JS_TRUE;
  }
  return mjs::fail(cx, "USB.getAnswer: ERROR! Unable to read endpoint\nendPoint=0x%02lX length=0x%04lX\n%d %s", f[0],
                   f[1], rc, resultText(rc));
}

// USB.install(), USB.uninstall(): the driver package exists on Windows only; here nothing to do.
JSBool usbNothing(JSContext*, JSObject*, uintN, jsval*, jsval* rval) {
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

JSFunctionSpec usbMethods[] = {
    {"enumerate", usbEnumerate, 0, 0, 0}, {"open", usbOpen, 1, 0, 0},           {"close", usbClose, 1, 0, 0},
    {"send", usbSend, 2, 0, 0},           {"getAnswer", usbGetAnswer, 2, 0, 0}, {nullptr, nullptr, 0, 0, 0},
};

JSFunctionSpec usbStatics[] = {
    {"install", usbNothing, 0, 0, 0},
    {"uninstall", usbNothing, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) JSObject* classUSB = nullptr;
}

// Registers the class USB. libusb itself starts with the first USB object, so loading never
// fails for want of a USB subsystem.
extern "C" __attribute__((visibility("default"))) void initModule(JSContext* cx, MJavascript* table) {
  mjs::bind(table);
  classUSB = UsbClass::init(cx, {"USB", usbConstruct, 0, usbMethods, usbStatics});
}
