// libusb_standin.cpp: a stand-in libusb-1.0.so.0 for tests only. Same C interface as Debian's
// libusb-1.0 (the part the USB module calls), but its bus holds the scripted devices of a model
// file (path in RK2_USB_MODEL; none: an empty bus) instead of hardware. A test starts the
// executable with this library's directory first in LD_LIBRARY_PATH, so the shipped musb.so
// runs unchanged against it. The model format is described in tests/sim/README.md; the script
// replayer tests/script/lib/usb_replay.js reads the same files.
//
// It behaves as a real device and the Linux kernel do, not as the module expects: unknown
// requests stall, a claim fails with BUSY while a kernel driver holds the interface, a read of
// a silent endpoint waits the whole time-out, a report larger than the buffer overflows, an
// unplugged device fails every call with NO_DEVICE and comes back later under a new device
// number with its kernel driver bound again. Every call that touches a device is appended to
// the file named by RK2_USB_LOG (when set), one line each: "<call> <bus>/<address> <result>".
//
// A `live` device is answered by a process of the test over a Unix socket (tests/sim/usb_live.py):
// one connection per exchange, one text line each way. The stand-in asks "state" whenever it
// looks at the device ("present <plug number>" or "absent"; no server: absent); a new plug number
// is a new attachment (new device number, kernel driver bound again, old handles dead). Control
// transfers send "control <plug> <rt> <rq> <value> <index> <length> <hex data>" and interrupt
// reads "interrupt <plug> <endpoint> <length> <timeout ms>"; answers are "data <hex>", "ok",
// "stall", "report <hex>", "partial <hex>" (bytes, then the time-out), "timeout" or "nodevice". Model lines (control, interrupt) given for a
// live device still come first, so faults can be scripted on top of it.
#include <libusb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// What a control rule or an interrupt step does.
enum class Act { kData, kOk, kEcho, kStall, kTimeout, kIo, kUnplug, kReport, kPartial };

struct ControlRule {
  int requestType, request, value, index;
  bool once = false, used = false;
  Act act;
  Bytes data;
  int ms = 0;  // kUnplug: how long the device stays away
};

struct InterruptStep {
  int endpoint;
  int afterMs = 0;  // the report arrives this long after the read starts waiting for it
  Act act;
  Bytes data;
  int ms = 0;
};

struct SimDevice {
  int bus = 1, address = 1, vendor = 0, product = 0, interfaceClass = 3;
  Bytes extra, reportDescriptor;
  std::vector<std::pair<int, std::string>> strings;
  bool kernelDriver = false, stickyDriver = false;
  std::vector<ControlRule> controls;
  std::deque<InterruptStep> interrupts;
  // state
  bool present = true, driverBound = false, claimed = false;
  Clock::time_point backAt;
  int generation = 0;  // one per attachment: handles of an earlier one are stale
  Bytes lastOut;
  // live devices
  std::string socketPath;  // empty: a scripted device
  int livePlug = -1;       // the server's plug number of the present attachment; -1: never seen
  Bytes liveDescriptor;    // its device descriptor, read at plug time
};

struct Bus {
  std::mutex mutex;
  std::vector<std::unique_ptr<SimDevice>> devices;
  std::string logPath;
};

Bus* theBus = nullptr;
std::once_flag loadOnce;
int loadResult = 0;

void logLine(const std::string& line) {
  if (theBus->logPath.empty()) return;
  std::ofstream out(theBus->logPath, std::ios::app);
  out << line << "\n";
}

std::string where(const SimDevice& d) {
  char text[16];
  std::snprintf(text, sizeof text, "%03d/%03d", d.bus, d.address);
  return text;
}

bool parseHex(std::istringstream& in, Bytes* out) {
  std::string word, all;
  while (in >> word) all += word;
  if (all.size() % 2) return false;
  for (size_t i = 0; i < all.size(); i += 2) {
    char* end = nullptr;
    std::string pair = all.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<unsigned char>(v));
  }
  return true;
}

std::string hexOf(const unsigned char* data, size_t n) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < n; i++) std::snprintf(pair, sizeof pair, "%02x", data[i]), out += pair;
  return out;
}

// One exchange with a live device's server: sends `request` (a line), returns the answer line
// without its end, or "" when there is no server or no answer within `waitMs`.
std::string exchange(const std::string& path, const std::string& request, int waitMs) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return "";
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  std::string line = request + "\n";
  for (size_t sent = 0; sent < line.size();) {
    ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return "";
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  while (answer.find('\n') == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer.substr(0, answer.find('\n'));
}

// An answer "<word> [hex]" split; false when the hex part is malformed.
bool splitAnswer(const std::string& answer, std::string* word, Bytes* data) {
  std::istringstream in(answer);
  in >> *word;
  return parseHex(in, data);
}

bool parseNumber(const std::string& word, int* out) {
  char* end = nullptr;
  long v = std::strtol(word.c_str(), &end, 0);
  if (word.empty() || *end) return false;
  *out = static_cast<int>(v);
  return true;
}

// ACTION [args] of a control rule or interrupt step.
bool parseAct(std::istringstream& in, Act* act, Bytes* data, int* ms) {
  std::string word;
  if (!(in >> word)) return false;
  static const struct {
    const char* name;
    Act act;
  } kActs[] = {{"data", Act::kData},     {"ok", Act::kOk},         {"echo", Act::kEcho},
               {"stall", Act::kStall},   {"timeout", Act::kTimeout}, {"io", Act::kIo},
               {"unplug", Act::kUnplug}, {"report", Act::kReport},   {"partial", Act::kPartial}};
  for (const auto& a : kActs)
    if (word == a.name) {
      *act = a.act;
      if (a.act == Act::kData || a.act == Act::kReport || a.act == Act::kPartial) return parseHex(in, data);
      if (a.act == Act::kUnplug) {
        std::string n;
        return (in >> n) && parseNumber(n, ms);
      }
      return true;
    }
  return false;
}

// Reads the model; false (with a message on stderr) when a line cannot be understood.
bool loadModel(const char* path, Bus* bus) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "usb stand-in: cannot read the model file %s\n", path);
    return false;
  }
  std::string line;
  int number = 0;
  SimDevice* d = nullptr;
  while (std::getline(file, line)) {
    number++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::string key;
    if (!(in >> key)) continue;
    bool ok = true;
    if (key == "device") {
      bus->devices.push_back(std::make_unique<SimDevice>());
      d = bus->devices.back().get();
      std::string b, a, v, p, opt;
      ok = (in >> b >> a >> v >> p) && parseNumber(b, &d->bus) && parseNumber(a, &d->address) &&
           parseNumber(v, &d->vendor) && parseNumber(p, &d->product);
      while (ok && in >> opt) ok = opt.rfind("class=", 0) == 0 && parseNumber(opt.substr(6), &d->interfaceClass);
    } else if (key == "live") {
      bus->devices.push_back(std::make_unique<SimDevice>());
      d = bus->devices.back().get();
      std::string b, a, v, p;
      ok = (in >> b >> a >> v >> p >> d->socketPath) && parseNumber(b, &d->bus) && parseNumber(a, &d->address) &&
           parseNumber(v, &d->vendor) && parseNumber(p, &d->product);
      d->present = false;  // until its server says it is plugged in
    } else if (!d) {
      ok = false;
    } else if (key == "hid") {
      std::string n;
      int length = 0;
      ok = (in >> n) && parseNumber(n, &length);
      Bytes hid = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<unsigned char>(length & 0xFF),
                   static_cast<unsigned char>((length >> 8) & 0xFF)};
      d->extra.insert(d->extra.end(), hid.begin(), hid.end());
    } else if (key == "extra") {
      ok = parseHex(in, &d->extra);
    } else if (key == "report-descriptor") {
      ok = parseHex(in, &d->reportDescriptor);
    } else if (key == "string") {
      std::string n, text;
      int index = 0;
      ok = (in >> n) && parseNumber(n, &index);
      std::getline(in >> std::ws, text);
      d->strings.emplace_back(index, text);
    } else if (key == "kernel-driver") {
      std::string opt;
      d->kernelDriver = true;
      if (in >> opt) ok = opt == "sticky", d->stickyDriver = ok;
    } else if (key == "control") {
      ControlRule r;
      std::string w[4], opt;
      ok = (in >> w[0] >> w[1] >> w[2] >> w[3]) && parseNumber(w[0], &r.requestType) &&
           parseNumber(w[1], &r.request) && parseNumber(w[2], &r.value) && parseNumber(w[3], &r.index);
      std::streampos at = in.tellg();
      if (ok && (in >> opt) && opt == "once") r.once = true;
      else in.seekg(at), in.clear();
      ok = ok && parseAct(in, &r.act, &r.data, &r.ms);
      d->controls.push_back(r);
    } else if (key == "interrupt") {
      InterruptStep s;
      std::string ep, opt, n;
      ok = (in >> ep) && parseNumber(ep, &s.endpoint);
      std::streampos at = in.tellg();
      if (ok && (in >> opt) && opt == "after") ok = (in >> n) && parseNumber(n, &s.afterMs);
      else in.seekg(at), in.clear();
      ok = ok && parseAct(in, &s.act, &s.data, &s.ms);
      d->interrupts.push_back(s);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "usb stand-in: %s:%d: cannot understand \"%s\"\n", path, number, line.c_str());
      return false;
    }
  }
  for (auto& dev : bus->devices) dev->driverBound = dev->kernelDriver;
  return true;
}

void unplug(SimDevice* d, int ms) {
  d->present = false;
  d->claimed = false;
  d->backAt = Clock::now() + std::chrono::milliseconds(ms);
  logLine("unplug " + where(*d));
}

// A new attachment: the next free device number on its bus, its kernel driver bound again.
void attach(SimDevice* d) {
  int highest = 0;
  for (auto& other : theBus->devices)
    if (other->bus == d->bus) highest = std::max(highest, other->address);
  d->address = highest >= 127 ? 1 : highest + 1;
  d->present = true;
  d->driverBound = d->kernelDriver;
  d->claimed = false;
  d->generation++;
  logLine("replug " + where(*d));
}

// A live device: asks its server whether it is plugged in; on a new plug, reads its device and
// HID descriptors as the kernel does at enumeration.
void refreshLive(SimDevice* d) {
  std::string word;
  Bytes none;
  std::istringstream state(exchange(d->socketPath, "state", 2000));
  int plug = -1;
  std::string number;
  if (!(state >> word) || word != "present" || !(state >> number) || !parseNumber(number, &plug)) {
    if (d->present) unplug(d, 0);
    return;
  }
  if (d->present && plug == d->livePlug) return;
  Bytes device, hid;
  std::string head = "control " + std::to_string(plug) + " ";
  if (!splitAnswer(exchange(d->socketPath, head + "128 6 256 0 18", 2000), &word, &device) || word != "data" ||
      device.size() != 18 ||
      !splitAnswer(exchange(d->socketPath, head + "129 6 8448 0 9", 2000), &word, &hid) || word != "data") {
    if (d->present) unplug(d, 0);
    return;
  }
  bool seen = d->livePlug != -1;
  d->livePlug = plug;
  d->liveDescriptor = device;
  d->extra = hid;
  if (seen) {
    attach(d);
  } else {
    d->present = true;
    d->driverBound = d->kernelDriver;
    d->claimed = false;
    d->generation++;
  }
}

// A device comes back (once its absence is over) under the next free address, its kernel driver
// bound again. Under the bus mutex.
void refresh(SimDevice* d) {
  if (!d->socketPath.empty()) return refreshLive(d);
  if (d->present || Clock::now() < d->backAt) return;
  attach(d);
}

// Waits `ms` without the bus mutex.
void pause(std::unique_lock<std::mutex>& lock, int ms) {
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  lock.lock();
}

Bytes utf16String(const std::string& text) {
  Bytes out = {static_cast<unsigned char>(2 + 2 * text.size()), 3};
  for (unsigned char c : text) out.push_back(c), out.push_back(0);
  return out;
}

Bytes deviceDescriptor(const SimDevice& d) {
  if (d.liveDescriptor.size() == 18) return d.liveDescriptor;
  auto has = [&d](int i) {
    for (auto& s : d.strings)
      if (s.first == i) return i;
    return 0;
  };
  return {18, 1, 0x00, 0x02, 0, 0, 0, 8, static_cast<unsigned char>(d.vendor & 0xFF),
          static_cast<unsigned char>(d.vendor >> 8), static_cast<unsigned char>(d.product & 0xFF),
          static_cast<unsigned char>(d.product >> 8), 0, 1, static_cast<unsigned char>(has(1)),
          static_cast<unsigned char>(has(2)), static_cast<unsigned char>(has(3)), 1};
}

Bytes configDescriptor(const SimDevice& d) {
  Bytes intf = {9, 4, 0, 0, 1, static_cast<unsigned char>(d.interfaceClass), 0, 0, 0};
  Bytes ep = {7, 5, 0x81, 3, 8, 0, 10};
  size_t total = 9 + intf.size() + d.extra.size() + ep.size();
  Bytes out = {9, 2, static_cast<unsigned char>(total & 0xFF), static_cast<unsigned char>(total >> 8), 1, 1, 0, 0x80, 50};
  out.insert(out.end(), intf.begin(), intf.end());
  out.insert(out.end(), d.extra.begin(), d.extra.end());
  out.insert(out.end(), ep.begin(), ep.end());
  return out;
}

// The standard answers of a real device to GET_DESCRIPTOR; false when it would stall.
bool standardAnswer(const SimDevice& d, int rt, int rq, int value, Bytes* out) {
  if (rq != 6) return false;
  int type = value >> 8, index = value & 0xFF;
  if (rt == 0x80 && type == 1) *out = deviceDescriptor(d);
  else if (rt == 0x80 && type == 2 && index == 0) *out = configDescriptor(d);
  else if (rt == 0x80 && type == 3 && index == 0) *out = {4, 3, 0x09, 0x04};
  else if (rt == 0x80 && type == 3) {
    auto it = std::find_if(d.strings.begin(), d.strings.end(), [index](auto& s) { return s.first == index; });
    if (it == d.strings.end()) return false;
    *out = utf16String(it->second);
  } else if (rt == 0x81 && type == 0x21 && d.extra.size() >= 9) *out = Bytes(d.extra.begin(), d.extra.begin() + 9);
  else if (rt == 0x81 && type == 0x22 && !d.reportDescriptor.empty()) *out = d.reportDescriptor;
  else return false;
  return true;
}

}  // namespace

// ---- the libusb objects -----------------------------------------------------------------------

struct libusb_context {
  int unused;
};

struct libusb_device {
  SimDevice* sim;
  int generation;
  uint8_t bus, address;
  int refs;
};

struct libusb_device_handle {
  libusb_device* device;
  bool claimed;
};

namespace {

// Under the bus mutex: the device of a handle when the handle's attachment is still there.
SimDevice* live(libusb_device_handle* h) {
  SimDevice* d = h->device->sim;
  refresh(d);
  return d->present && d->generation == h->device->generation ? d : nullptr;
}

// A control transfer answered by a live device's server, without the bus mutex while it waits.
int liveControl(std::unique_lock<std::mutex>& lock, SimDevice* d, int rt, int rq, int value, int index,
                unsigned char* data, uint16_t length, unsigned int timeout) {
  bool in = (rt & 0x80) != 0;
  std::string request = "control " + std::to_string(d->livePlug) + " " + std::to_string(rt) + " " +
                        std::to_string(rq) + " " + std::to_string(value) + " " + std::to_string(index) + " " +
                        std::to_string(length) + " " + (in ? "" : hexOf(data, length));
  std::string path = d->socketPath;
  lock.unlock();
  std::string word;
  Bytes answer;
  bool ok = splitAnswer(exchange(path, request, static_cast<int>(std::min(timeout, 60000u)) + 2000), &word, &answer);
  lock.lock();
  if (!ok || word == "nodevice" || word.empty()) return LIBUSB_ERROR_NO_DEVICE;
  if (word == "stall") return LIBUSB_ERROR_PIPE;
  if (word == "ok" && !in) return length;
  if (word != "data" || !in) return LIBUSB_ERROR_IO;
  size_t n = std::min<size_t>(answer.size(), length);
  if (n) std::memcpy(data, answer.data(), n);
  return static_cast<int>(n);
}

// An interrupt read answered by a live device's server: its next Input report within the time-out.
int liveInterrupt(std::unique_lock<std::mutex>& lock, SimDevice* d, int endpoint, unsigned char* data, int length,
                  int* transferred, unsigned int timeout) {
  std::string request = "interrupt " + std::to_string(d->livePlug) + " " + std::to_string(endpoint) + " " +
                        std::to_string(length) + " " + std::to_string(timeout);
  std::string path = d->socketPath;
  lock.unlock();
  std::string word;
  Bytes report;
  bool ok = splitAnswer(exchange(path, request, static_cast<int>(std::min(timeout, 600000u)) + 2000), &word, &report);
  lock.lock();
  if (!ok || word == "nodevice" || word.empty()) return LIBUSB_ERROR_NO_DEVICE;
  if (word == "timeout") return LIBUSB_ERROR_TIMEOUT;
  if (word != "report" && word != "partial") return LIBUSB_ERROR_IO;
  size_t n = std::min<size_t>(report.size(), static_cast<size_t>(length));
  std::memcpy(data, report.data(), n);
  *transferred = static_cast<int>(n);
  if (static_cast<int>(report.size()) > length) return LIBUSB_ERROR_OVERFLOW;  // babble
  return word == "partial" ? LIBUSB_ERROR_TIMEOUT : 0;  // some packets, then the time-out
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  std::call_once(loadOnce, [] {
    theBus = new Bus();
    const char* log = std::getenv("RK2_USB_LOG");
    if (log) theBus->logPath = log;
    const char* model = std::getenv("RK2_USB_MODEL");
    if (model && *model && !loadModel(model, theBus)) loadResult = LIBUSB_ERROR_OTHER;
  });
  if (loadResult != 0) return loadResult;
  if (ctx) *ctx = new libusb_context();
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) { delete ctx; }

const char* LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    default: return "LIBUSB_ERROR_OTHER";
  }
}

// The texts of Debian's libusb (English).
const char* LIBUSB_CALL libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    default: return "Other error";
  }
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  std::lock_guard<std::mutex> lock(theBus->mutex);
  std::vector<libusb_device*> found;
  for (auto& d : theBus->devices) {
    refresh(d.get());
    if (!d->present) continue;
    found.push_back(new libusb_device{d.get(), d->generation, static_cast<uint8_t>(d->bus),
                                      static_cast<uint8_t>(d->address), 1});
  }
  // The kernel lists devices in no promised order: hand them out last first.
  std::reverse(found.begin(), found.end());
  libusb_device** out = static_cast<libusb_device**>(std::calloc(found.size() + 1, sizeof(libusb_device*)));
  if (!out) return LIBUSB_ERROR_NO_MEM;
  std::copy(found.begin(), found.end(), out);
  *list = out;
  return static_cast<ssize_t>(found.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  std::lock_guard<std::mutex> lock(theBus->mutex);
  dev->refs++;
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  if (!dev) return;
  std::lock_guard<std::mutex> lock(theBus->mutex);
  if (--dev->refs == 0) delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref) {
  if (!list) return;
  if (unref)
    for (libusb_device** d = list; *d; d++) libusb_unref_device(*d);
  std::free(list);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) { return dev->bus; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) { return dev->address; }

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  Bytes b;
  {
    std::lock_guard<std::mutex> lock(theBus->mutex);
    b = deviceDescriptor(*dev->sim);
  }
  auto word = [&b](int at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); };
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = 18;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = word(2);
  desc->bMaxPacketSize0 = b[7];
  desc->idVendor = word(8);
  desc->idProduct = word(10);
  desc->bcdDevice = word(12);
  desc->iManufacturer = b[14];
  desc->iProduct = b[15];
  desc->iSerialNumber = b[16];
  desc->bNumConfigurations = 1;
  return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t index, struct libusb_config_descriptor** config) {
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  SimDevice d;  // a copy: a live device's descriptors change when it is plugged again
  {
    std::lock_guard<std::mutex> lock(theBus->mutex);
    d.extra = dev->sim->extra;
    d.interfaceClass = dev->sim->interfaceClass;
  }
  auto* ep = static_cast<libusb_endpoint_descriptor*>(std::calloc(1, sizeof(libusb_endpoint_descriptor)));
  auto* alt = static_cast<libusb_interface_descriptor*>(std::calloc(1, sizeof(libusb_interface_descriptor)));
  auto* intf = static_cast<libusb_interface*>(std::calloc(1, sizeof(libusb_interface)));
  auto* c = static_cast<libusb_config_descriptor*>(std::calloc(1, sizeof(libusb_config_descriptor)));
  unsigned char* extra = d.extra.empty() ? nullptr : static_cast<unsigned char*>(std::malloc(d.extra.size()));
  if (!ep || !alt || !intf || !c || (!d.extra.empty() && !extra)) {
    std::free(ep), std::free(alt), std::free(intf), std::free(c), std::free(extra);
    return LIBUSB_ERROR_NO_MEM;
  }
  *ep = {7, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT, 8, 10, 0, 0, nullptr, 0};
  if (extra) std::memcpy(extra, d.extra.data(), d.extra.size());
  alt->bLength = 9;
  alt->bDescriptorType = LIBUSB_DT_INTERFACE;
  alt->bNumEndpoints = 1;
  alt->bInterfaceClass = static_cast<uint8_t>(d.interfaceClass);
  alt->endpoint = ep;
  alt->extra = extra;
  alt->extra_length = static_cast<int>(d.extra.size());
  intf->altsetting = alt;
  intf->num_altsetting = 1;
  c->bLength = 9;
  c->bDescriptorType = LIBUSB_DT_CONFIG;
  c->bNumInterfaces = 1;
  c->bConfigurationValue = 1;
  c->bmAttributes = 0x80;
  c->MaxPower = 50;
  c->interface = intf;
  *config = c;
  return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config) {
  return libusb_get_config_descriptor(dev, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* c) {
  if (!c) return;
  libusb_interface* intf = const_cast<libusb_interface*>(c->interface);
  libusb_interface_descriptor* alt = const_cast<libusb_interface_descriptor*>(intf->altsetting);
  std::free(const_cast<unsigned char*>(alt->extra));
  std::free(const_cast<libusb_endpoint_descriptor*>(alt->endpoint));
  std::free(alt);
  std::free(intf);
  std::free(c);
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  {
    std::lock_guard<std::mutex> lock(theBus->mutex);
    SimDevice* d = dev->sim;
    refresh(d);
    if (!d->present || d->generation != dev->generation) {
      logLine("open " + where(*d) + " " + libusb_error_name(LIBUSB_ERROR_NO_DEVICE));
      return LIBUSB_ERROR_NO_DEVICE;
    }
    logLine("open " + where(*d) + " 0");
  }
  libusb_ref_device(dev);
  *handle = new libusb_device_handle{dev, false};
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
  if (!h) return;
  {
    std::lock_guard<std::mutex> lock(theBus->mutex);
    SimDevice* d = live(h);
    if (d && h->claimed) d->claimed = false;  // the kernel releases what the file held
    logLine("close " + where(*h->device->sim));
  }
  libusb_unref_device(h->device);
  delete h;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int number) {
  std::lock_guard<std::mutex> lock(theBus->mutex);
  SimDevice* d = live(h);
  int rc = 0;
  if (!d) rc = LIBUSB_ERROR_NO_DEVICE;
  else if (number != 0) rc = LIBUSB_ERROR_NOT_FOUND;
  else if (h->claimed) rc = 0;
  else if (d->driverBound || d->claimed) rc = LIBUSB_ERROR_BUSY;
  else d->claimed = h->claimed = true;
  logLine("claim " + where(*h->device->sim) + " " + (rc ? libusb_error_name(rc) : "0"));
  return rc;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int number) {
  std::lock_guard<std::mutex> lock(theBus->mutex);
  SimDevice* d = live(h);
  int rc = 0;
  if (!d) rc = LIBUSB_ERROR_NO_DEVICE;
  else if (number != 0 || !h->claimed) rc = LIBUSB_ERROR_NOT_FOUND;
  else d->claimed = h->claimed = false;
  logLine("release " + where(*h->device->sim) + " " + (rc ? libusb_error_name(rc) : "0"));
  return rc;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int number) {
  std::lock_guard<std::mutex> lock(theBus->mutex);
  SimDevice* d = live(h);
  if (!d) return LIBUSB_ERROR_NO_DEVICE;
  if (number != 0) return LIBUSB_ERROR_NOT_FOUND;
  return d->driverBound ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int number) {
  std::lock_guard<std::mutex> lock(theBus->mutex);
  SimDevice* d = live(h);
  int rc = 0;
  if (!d) rc = LIBUSB_ERROR_NO_DEVICE;
  else if (number != 0 || !d->driverBound) rc = LIBUSB_ERROR_NOT_FOUND;
  else if (!d->stickyDriver) d->driverBound = false;  // a sticky driver binds again at once
  logLine("detach " + where(*h->device->sim) + " " + (rc ? libusb_error_name(rc) : "0"));
  return rc;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int number) {
  std::lock_guard<std::mutex> lock(theBus->mutex);
  SimDevice* d = live(h);
  int rc = 0;
  if (!d) rc = LIBUSB_ERROR_NO_DEVICE;
  else if (number != 0 || !d->kernelDriver) rc = LIBUSB_ERROR_NOT_FOUND;
  else if (d->driverBound || d->claimed) rc = LIBUSB_ERROR_BUSY;
  else d->driverBound = true;
  logLine("attach " + where(*h->device->sim) + " " + (rc ? libusb_error_name(rc) : "0"));
  return rc;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t rt, uint8_t rq, uint16_t value,
                                        uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
  std::unique_lock<std::mutex> lock(theBus->mutex);
  SimDevice* d = live(h);
  char head[96];
  std::snprintf(head, sizeof head, "control %s %02X %02X %04X %04X %u ", where(*h->device->sim).c_str(), rt, rq, value,
                index, length);
  auto done = [&](int rc) {
    logLine(head + (rc < 0 ? std::string(libusb_error_name(rc)) : std::to_string(rc)));
    return rc;
  };
  if (!d) return done(LIBUSB_ERROR_NO_DEVICE);
  bool in = (rt & 0x80) != 0;
  ControlRule* rule = nullptr;
  for (auto& r : d->controls)
    if (!(r.once && r.used) && r.requestType == rt && r.request == rq && r.value == value && r.index == index) {
      rule = &r;
      break;
    }
  Bytes answer;
  if (!rule && !d->socketPath.empty()) return done(liveControl(lock, d, rt, rq, value, index, data, length, timeout));
  if (!rule) {
    if (!standardAnswer(*d, rt, rq, value, &answer)) return done(LIBUSB_ERROR_PIPE);  // a real device stalls
    if (!in) return done(LIBUSB_ERROR_PIPE);
    size_t n = std::min<size_t>(answer.size(), length);
    std::memcpy(data, answer.data(), n);
    return done(static_cast<int>(n));
  }
  rule->used = true;
  switch (rule->act) {
    case Act::kData:
    case Act::kEcho: {
      if (!in) return done(LIBUSB_ERROR_PIPE);
      const Bytes& src = rule->act == Act::kData ? rule->data : d->lastOut;
      size_t n = std::min<size_t>(src.size(), length);
      if (n) std::memcpy(data, src.data(), n);
      return done(static_cast<int>(n));
    }
    case Act::kOk:
      if (!in) d->lastOut.assign(data, data + length);
      return done(length);
    case Act::kStall: return done(LIBUSB_ERROR_PIPE);
    case Act::kIo: return done(LIBUSB_ERROR_IO);
    case Act::kTimeout: pause(lock, static_cast<int>(timeout)); return done(LIBUSB_ERROR_TIMEOUT);
    case Act::kUnplug: {
      int ms = rule->ms;
      pause(lock, static_cast<int>(std::min(timeout, 5u)));
      unplug(d, ms);
      return done(LIBUSB_ERROR_NO_DEVICE);
    }
    default: return done(LIBUSB_ERROR_PIPE);
  }
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout) {
  std::unique_lock<std::mutex> lock(theBus->mutex);
  *transferred = 0;
  SimDevice* d = live(h);
  char head[64];
  std::snprintf(head, sizeof head, "interrupt %s %02X %d ", where(*h->device->sim).c_str(), endpoint, length);
  auto done = [&](int rc) {
    logLine(head + std::string(rc < 0 ? libusb_error_name(rc) : "0") + " " + std::to_string(*transferred));
    return rc;
  };
  if (!d) return done(LIBUSB_ERROR_NO_DEVICE);
  if (endpoint != 0x81) return done(LIBUSB_ERROR_NOT_FOUND);  // the interface has this endpoint only
  auto it = std::find_if(d->interrupts.begin(), d->interrupts.end(), [endpoint](auto& s) { return s.endpoint == endpoint; });
  if (it == d->interrupts.end() && !d->socketPath.empty())
    return done(liveInterrupt(lock, d, endpoint, data, length, transferred, timeout));
  if (it == d->interrupts.end()) {  // a silent endpoint: the whole time-out passes
    pause(lock, static_cast<int>(timeout));
    return done(live(h) ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE);
  }
  if (it->afterMs > static_cast<int>(timeout)) {  // not yet: the report stays queued, closer
    it->afterMs -= static_cast<int>(timeout);
    pause(lock, static_cast<int>(timeout));
    return done(LIBUSB_ERROR_TIMEOUT);
  }
  InterruptStep step = *it;
  d->interrupts.erase(it);
  if (step.afterMs > 0) pause(lock, step.afterMs);
  if (!live(h)) return done(LIBUSB_ERROR_NO_DEVICE);
  switch (step.act) {
    case Act::kReport:
      if (static_cast<int>(step.data.size()) > length) {  // babble: the buffer overflows
        std::memcpy(data, step.data.data(), static_cast<size_t>(length));
        *transferred = length;
        return done(LIBUSB_ERROR_OVERFLOW);
      }
      std::memcpy(data, step.data.data(), step.data.size());
      *transferred = static_cast<int>(step.data.size());
      return done(0);
    case Act::kPartial: {  // some bytes, then the time-out
      pause(lock, static_cast<int>(timeout));
      size_t n = std::min<size_t>(step.data.size(), static_cast<size_t>(length));
      std::memcpy(data, step.data.data(), n);
      *transferred = static_cast<int>(n);
      return done(LIBUSB_ERROR_TIMEOUT);
    }
    case Act::kTimeout: pause(lock, static_cast<int>(timeout)); return done(LIBUSB_ERROR_TIMEOUT);
    case Act::kStall: return done(LIBUSB_ERROR_PIPE);
    case Act::kIo: return done(LIBUSB_ERROR_IO);
    case Act::kUnplug:
      pause(lock, static_cast<int>(std::min(timeout, 5u)));
      unplug(d, step.ms);
      return done(LIBUSB_ERROR_NO_DEVICE);
    default: return done(LIBUSB_ERROR_PIPE);
  }
}

}  // extern "C"
