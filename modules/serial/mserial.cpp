// mserial.cpp: the serial port module (bin/mserial.so): the script class Serial, one serial port
// moving raw 8-bit bytes over the POSIX terminal interface. Thin on purpose: it opens and sets
// up the line, writes, reads an exact number of bytes or nothing, and reports failures by its
// results (false, 0, ""), with the cause in the object's `lastError`. Protocols (SHUT, XCP)
// live in scripts; scripts/libs/core/serial.js loads this module and adds the port probe.
// Reaches the engine only through the module table (host/mjs/mjs.h) and its helper layer.
//
// Terms. A *port* is one open descriptor of a terminal device (class Port), shared by the
// object's record and by every call running on it. A port *hangs up* when its device goes
// away (a USB adapter pulled out, the master side of a pseudo-terminal closed): its reads,
// writes and attribute calls fail from then on.
//
// Invariants.
//  1. Only terminal devices are opened: the path is checked before open() (a character device
//     of a terminal driver that is neither the console, a virtual terminal, the controlling
//     terminal nor a pseudo-terminal master), and its attributes must read after it. Other
//     devices are never opened, because opening some has effects of its own (a watchdog
//     device starts counting down when opened).
//  2. A descriptor is closed once, when the last holder of its Port lets go: close() and the
//     finaliser drop the record's hold, a call running on another thread keeps its own until
//     it returns, so no call ever works on a descriptor number that was closed and reused.
//  3. read({count}) consumes exactly `count` bytes or none: it reads only once the driver
//     holds `count` bytes, and gives up (leaving them queued) after the bound of readBound().
//     The one exception is made on purpose by tests: the fault point serial.read.short
//     (mjs_fault.h) makes one read take half of the bytes, with the rest left queued.
//  4. Every wait has a bound (read: readBound(), write: kReadyWaitMs without progress) and
//     runs with the engine request released; waiting for input never spins: it sleeps in
//     epoll until bytes arrive (edge-triggered, so bytes already pending do not wake it; only
//     where epoll cannot be had does it look again every 1.5 ms).
//  5. write reports the whole length or 0: a write that could not put every byte on the line
//     (time-out, hang-up, error) returns 0, never a part that a caller could take for success.
//
// Test switches: with RK2_SERIAL_CALL_LOG naming a file, every open, line setting, input
// discard, modem-line change (with its outcome), drain and close is appended to it as one
// line, so tests prove what was done even where a pseudo-terminal cannot show it (modem lines).
// RK2_FAULTS (mjs_fault.h) arms the fault points serial.read.short (readWork: a read cut to
// half the bytes asked, "read: N of M bytes read, the rest left queued" in lastError) and
// serial.write.fail (writeWork: a write to the port fails with EIO, as on a device error).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <utility>

#include "mjs.h"
#include "mjs_fault.h"
#include "mjs_util.h"

namespace {

// ---- tables ---------------------------------------------------------------------------------

// mserial_baud_rates: the only rates the module supports.
struct BaudRate {
  int rate;
  speed_t speed;
};
constexpr BaudRate kBaudRates[] = {
    {1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200},
};

// mserial_char_size: character sizes.
struct CharSize {
  tcflag_t flag;
  int bits;
};
constexpr CharSize kCharSizes[] = {{CS5, 5}, {CS6, 6}, {CS7, 7}, {CS8, 8}};

// Modem control lines set by open and by set. Pseudo-terminals and some adapters have no
// modem lines: the change is then skipped (and noted in the call log), the port still works.
struct ModemChange {
  const char* name;  // as the call log writes it
  int assert;        // lines raised (TIOCMBIS)
  int clear;         // lines dropped (TIOCMBIC)
};
constexpr ModemChange kOpenLines = {"RTS=on DTR=off", TIOCM_RTS, TIOCM_DTR};
constexpr ModemChange kSetLines = {"RTS=off DTR=off", 0, TIOCM_RTS | TIOCM_DTR};

// Terminal drivers that are never a serial port (types of /proc/tty/drivers, by prefix): the
// controlling terminal, the console and /dev/ptmx ("system..."), virtual terminals
// ("console") and pseudo-terminal masters.
const char* const kRefusedDriverTypes[] = {"system", "console", "pty:master"};

// Setup defaults.
const char kDefaultPort[] = "/dev/ttyS0";
constexpr int kDefaultRate = 2400;
constexpr int kDefaultBits = 8;

// read's bound: it waits for the bytes up to max(kStepsPerByte x count, kMinSteps) steps of
// kStepMs (0.75 s up to 33 bytes, 22.5 ms a byte above). Protocols are built on that bound.
constexpr double kStepMs = 1.5;
constexpr int kStepsPerByte = 15;
constexpr int kMinSteps = 500;
// The line discipline holds at most 4095 unread bytes: a larger count could never be met.
constexpr int kMaxReadCount = 4095;
// How long write waits for the port to take bytes (before the first and after each partial
// write), and read for the pending bytes to become readable.
constexpr int kReadyWaitMs = 500;

const char kOpenUsage[] = "Serial.open(<params>)";
const char kSetUsage[] = "Serial.set(<params>)";
const char kReadUsage[] = "Serial.read(<params>)";
const char kWriteUsage[] = "Serial.write(<params>)";

// ---- call log (test switch) -----------------------------------------------------------------

// The file named by RK2_SERIAL_CALL_LOG when the module was first used; empty: off.
const std::string& callLogPath() {
  static const std::string path = std::getenv("RK2_SERIAL_CALL_LOG") ? std::getenv("RK2_SERIAL_CALL_LOG") : "";
  return path;
}

void callLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void callLog(const char* format, ...) {
  const std::string& logPath = callLogPath();
  if (logPath.empty()) return;
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
  line[len++] = '\n';
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line, len);  // one write: lines of two threads never mix
  (void)ignored;
  ::close(fd);
}

std::string errnoText(int err) {
  char buf[128];
  return mjs::errorText(strerror_r(err, buf, sizeof buf), buf, err);
}

// ---- time -----------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Milliseconds from now to `deadline`, rounded up (0 when it has passed).
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

// ---- the port -------------------------------------------------------------------------------

// One open descriptor of a terminal device (invariant 2: closed when the last holder lets go).
class Port {
 public:
  Port(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Port() {
    // Output still queued (only after a write that failed: write waits for its bytes to go out)
    // is dropped first, so that close() never waits for a stalled line. Nothing else is
    // flushed: on a pseudo-terminal an output flush would also drop what the other side has
    // received and not read yet.
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) ::tcflush(fd_, TCOFLUSH);
    ::close(fd_);
    callLog("close %s", path_.c_str());
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool hungUp() const { return hungUp_.load(); }
  void markHungUp() { hungUp_.store(true); }

 private:
  int fd_;
  std::string path_;
  std::atomic<bool> hungUp_{false};
};

// The native record of a Serial object. Read and changed only inside a request (natives and
// the finaliser), which is its lock.
struct Record {
  std::shared_ptr<Port> port;  // none while closed
  std::string lastError;       // the cause of the last failure, "" after a success
  bool errorShown = false;     // lastError has been defined on the object
};

// The class. Its finaliser frees the record; the port closes then, unless a call still runs on
// it (then when that call ends).
using SerialClass = mjs::PrivateClass<Record>;

// Stores the outcome of a call as the object's read-only `lastError` (defined only when it
// changes).
void setLastError(JSContext* cx, JSObject* obj, Record* record, const std::string& text) {
  if (record->errorShown && record->lastError == text) return;
  record->lastError = text;
  record->errorShown = true;
  mjs::table()->JS_DefineProperty(cx, obj, "lastError", mjs::bytesValue(cx, text), nullptr, nullptr, JSPROP_READONLY);
}

// ---- line settings --------------------------------------------------------------------------

struct LineSettings {
  int rate;
  speed_t speed;
  int bits;
  tcflag_t csize;
};

// The settings for the setup's baudRate and byteSize; false with the reason when either is
// not in its table.
bool lineSettingsOf(double rate, double bits, LineSettings* out, std::string* why) {
  const BaudRate* r = nullptr;
  for (const BaudRate& row : kBaudRates)
    if (rate == row.rate) r = &row;
  const CharSize* c = nullptr;
  for (const CharSize& row : kCharSizes)
    if (bits == row.bits) c = &row;
  char text[160];
  if (!r) {
    std::snprintf(text, sizeof text, "baud rate %g not supported (1200, 2400, 4800, 9600 or 19200)", rate);
    *why = text;
    return false;
  }
  if (!c) {
    std::snprintf(text, sizeof text, "byte size %g not supported (5, 6, 7 or 8 bits)", bits);
    *why = text;
    return false;
  }
  *out = LineSettings{r->rate, r->speed, c->bits, c->flag};
  return true;
}

// Applies the line settings to the port: raw mode (no canonical input, echo, signals or output
// processing), receiver on, modem status lines ignored, the character size, no parity, one
// stop bit, no hardware or software flow control, parity errors ignored, a read returning as
// soon as one byte is there; both speeds the rate. Pending input is discarded, then the
// attributes apply at once. 0, or the errno of the failed call named in *step.
int applyLine(const Port& port, const LineSettings& s, const char** step) {
  termios t;
  *step = "tcgetattr";
  if (::tcgetattr(port.fd(), &t) != 0) return errno;
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  t.c_iflag |= IGNPAR;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL | s.csize;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  *step = "cfsetspeed";
  if (::cfsetispeed(&t, s.speed) != 0 || ::cfsetospeed(&t, s.speed) != 0) return errno;
  *step = "tcflush";
  if (::tcflush(port.fd(), TCIFLUSH) != 0) return errno;
  callLog("flush-input %s", port.path().c_str());
  *step = "tcsetattr";
  if (::tcsetattr(port.fd(), TCSANOW, &t) != 0) return errno;
  callLog("line %s %d %d-N-1 raw", port.path().c_str(), s.rate, s.bits);
  return 0;
}

// Raises and drops modem control lines; a port without them keeps working (call log only).
void setModemLines(const Port& port, const ModemChange& change) {
  int err = 0;
  if (change.assert && ::ioctl(port.fd(), TIOCMBIS, &change.assert) != 0) err = errno;
  if (!err && change.clear && ::ioctl(port.fd(), TIOCMBIC, &change.clear) != 0) err = errno;
  callLog("modem %s %s: %s", port.path().c_str(), change.name, err ? errnoText(err).c_str() : "done");
}

// ---- opening --------------------------------------------------------------------------------

enum class DriverCheck { kTerminal, kRefused, kUnknown };

// Whether the character device `dev` belongs to a terminal driver that may be a serial port,
// by the driver table of /proc/tty/drivers (lines: name, node, major, minors "a" or "a-b",
// type). kUnknown when the table cannot be read: the attribute check after open decides.
DriverCheck terminalDriverOf(dev_t dev, std::string* type) {
  std::ifstream table("/proc/tty/drivers");
  if (!table) return DriverCheck::kUnknown;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name, node, minors;
    unsigned major = 0;
    if (!(fields >> name >> node >> major >> minors >> *type)) continue;
    unsigned low = 0, high = 0;
    int n = std::sscanf(minors.c_str(), "%u-%u", &low, &high);
    if (n < 1) continue;
    if (n == 1) high = low;
    if (major != ::major(dev) || ::minor(dev) < low || ::minor(dev) > high) continue;
    for (const char* refused : kRefusedDriverTypes)
      if (type->compare(0, std::strlen(refused), refused) == 0) return DriverCheck::kRefused;
    return DriverCheck::kTerminal;
  }
  type->clear();
  return DriverCheck::kRefused;  // a character device of no terminal driver
}

// Opens `path` as a serial port (invariant 1): read-write, not as the controlling terminal,
// non-blocking, closed on exec. -1 with the reason when it is not a terminal device or cannot
// be opened.
int openTerminal(const std::string& path, std::string* why) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *why = "cannot open " + path + ": " + errnoText(errno);
    return -1;
  }
  if (!S_ISCHR(st.st_mode)) {
    *why = path + " is not a terminal device (" +
           (S_ISDIR(st.st_mode) ? "a directory" : S_ISREG(st.st_mode) ? "a regular file" : "not a character device") +
           ")";
    return -1;
  }
  std::string type;
  if (terminalDriverOf(st.st_rdev, &type) == DriverCheck::kRefused) {
    char dev[48];
    std::snprintf(dev, sizeof dev, "%u:%u", ::major(st.st_rdev), ::minor(st.st_rdev));
    *why = path + " is not a serial port (character device " + dev +
           (type.empty() ? std::string(" of no terminal driver") : ", terminal type " + type) + ")";
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + errnoText(errno);
    return -1;
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_rdev != st.st_rdev) {  // replaced in between
    ::close(fd);
    *why = path + " changed while it was being opened";
    return -1;
  }
  callLog("open %s", path.c_str());
  return fd;
}

// What open and set hand back from their work with the request released.
struct SetupOutcome {
  bool ok = false;
  std::shared_ptr<Port> port;  // open: the port now held (none after a failure)
  std::string why;
};

std::string stepFailure(const Port& port, const char* step, int err) {
  return std::string(step) + " on " + port.path() + ": " + errnoText(err);
}

// open's work: the kept port (unless it hung up) or a new one on `path`, the line settings,
// the modem lines. On failure the port is dropped (closed).
SetupOutcome openWork(std::shared_ptr<Port> kept, const std::string& path, bool valid, const LineSettings& s,
                      std::string why) {
  SetupOutcome out;
  termios probe;
  if (kept && (kept->hungUp() || (::tcgetattr(kept->fd(), &probe) != 0 && errno == EIO)))
    kept.reset();  // the device went away (a call saw it, or it hung up since): open the path again
  if (!kept) {
    int fd = openTerminal(path, &out.why);
    if (fd < 0) return out;
    kept = std::make_shared<Port>(fd, path);
  }
  if (!valid) {  // the port is closed again, as for attributes that cannot be read
    out.why = why;
    return out;
  }
  const char* step = "";
  if (int err = applyLine(*kept, s, &step)) {
    out.why = stepFailure(*kept, step, err);
    return out;
  }
  setModemLines(*kept, kOpenLines);
  out.ok = true;
  out.port = std::move(kept);
  return out;
}

// ---- waiting --------------------------------------------------------------------------------

// Waits for new input on a descriptor without spinning: an edge-triggered epoll registration
// wakes once for each arrival, not for bytes already pending. Falls back to a wait in steps
// of kStepMs when epoll is not available.
class InputWaiter {
 public:
  explicit InputWaiter(int fd) : fd_(fd), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(epoll_);
      epoll_ = -1;
    }
  }
  ~InputWaiter() {
    if (epoll_ >= 0) ::close(epoll_);
  }
  InputWaiter(const InputWaiter&) = delete;
  InputWaiter& operator=(const InputWaiter&) = delete;

  // Waits up to `ms` for new input; true when the line hung up or failed meanwhile.
  bool wait(int ms) {
    if (epoll_ >= 0) {
      epoll_event ev{};
      int n = ::epoll_wait(epoll_, &ev, 1, ms);
      return n > 0 && (ev.events & (EPOLLHUP | EPOLLERR));
    }
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
    ::usleep(static_cast<useconds_t>(std::min<double>(ms, kStepMs) * 1000));
    return false;
  }

 private:
  int fd_;
  int epoll_;
};

// Waits up to `ms` for `events` on fd. 1 ready, 0 time-out, -1 hang-up or error (errno set).
int waitReady(int fd, short events, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      errno = EIO;
      return -1;
    }
    return 1;
  }
}

// ---- reading and writing --------------------------------------------------------------------

// read's bound in milliseconds for `count` bytes.
double readBound(int count) { return std::max(kStepsPerByte * count, kMinSteps) * kStepMs; }

// read's work (invariant 3): waits up to readBound(count) for `count` pending bytes, then reads
// exactly those. True with the bytes in *out, or false with the reason (nothing consumed,
// unless the line failed in the middle of the final read). Under the fault serial.read.short,
// true with half the bytes in *out and the reason in *why.
bool readWork(Port& port, int count, std::string* out, std::string* why) {
  const int fd = port.fd();
  const double boundMs = readBound(count);
  auto deadline = Clock::now() + std::chrono::microseconds(static_cast<long long>(boundMs * 1000));
  InputWaiter waiter(fd);
  char text[160];
  int pending = 0;
  for (;;) {
    if (::ioctl(fd, FIONREAD, &pending) != 0) {
      if (errno == EIO) port.markHungUp();
      *why = stepFailure(port, "FIONREAD", errno);
      return false;
    }
    if (pending >= count) break;
    int left = msUntil(deadline);
    if (left == 0) {
      std::snprintf(text, sizeof text, "read: %d of %d bytes arrived within %g ms", pending, count, boundMs);
      *why = text;
      return false;
    }
    if (waiter.wait(left)) {  // the last bytes may have come with the hang-up
      if (::ioctl(fd, FIONREAD, &pending) == 0 && pending >= count) break;
      port.markHungUp();
      std::snprintf(text, sizeof text, "read: the line hung up (%d of %d bytes pending)", pending, count);
      *why = text;
      return false;
    }
  }
  // Fault point: this read takes only half the bytes, the rest stays queued.
  const bool cutShort = mjsfault::fails(mjsfault::kSerialReadShort);
  out->resize(static_cast<size_t>(cutShort ? count / 2 : count));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = ::read(fd, &(*out)[got], out->size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = waitReady(fd, POLLIN, kReadyWaitMs);
      if (ready > 0) continue;
      if (ready < 0) port.markHungUp();
      std::snprintf(text, sizeof text, "read: %s after %zu of %d bytes",
                    ready == 0 ? "not readable within 500 ms" : "the line hung up", got, count);
      *why = text;
      return false;
    }
    int err = n == 0 ? EIO : errno;  // end of file: the device is gone
    if (err == EIO) port.markHungUp();
    std::snprintf(text, sizeof text, "read: %s after %zu of %d bytes", errnoText(err).c_str(), got, count);
    *why = text;
    return false;
  }
  if (cutShort) {
    std::snprintf(text, sizeof text, "read: %zu of %d bytes read, the rest left queued", got, count);
    *why = text;
  }
  return true;
}

// write's work (invariant 5): discards pending input, waits for the port to take the bytes
// (kReadyWaitMs at most without progress), writes them all and waits until they are sent.
// The length, or 0 with the reason.
size_t writeWork(Port& port, const std::string& bytes, std::string* why) {
  const int fd = port.fd();
  char text[200];
  if (::tcflush(fd, TCIFLUSH) != 0) {
    if (errno == EIO) port.markHungUp();
    *why = stepFailure(port, "tcflush", errno);
    return 0;
  }
  callLog("flush-input %s", port.path().c_str());
  size_t done = 0;
  for (;;) {
    int ready = waitReady(fd, POLLOUT, kReadyWaitMs);
    if (ready <= 0) {
      if (ready < 0) port.markHungUp();
      std::snprintf(text, sizeof text, "write: %s after %zu of %zu bytes",
                    ready == 0 ? "the port took no byte for 500 ms" : "the line hung up", done, bytes.size());
      *why = text;
      return 0;
    }
    while (done < bytes.size()) {
      ssize_t n = mjsfault::fails(mjsfault::kSerialWriteFail)  // fault point: a device error
                      ? (errno = EIO, -1)
                      : ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // wait for room
      int err = n < 0 ? errno : EIO;
      if (err == EIO) port.markHungUp();
      std::snprintf(text, sizeof text, "write: %s after %zu of %zu bytes", errnoText(err).c_str(), done,
                    bytes.size());
      *why = text;
      return 0;
    }
    if (done == bytes.size()) break;
  }
  while (::tcdrain(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EIO) port.markHungUp();
    *why = stepFailure(port, "tcdrain", errno);
    return 0;
  }
  callLog("drain %s %zu", port.path().c_str(), done);
  return done;
}

// ---- script arguments -----------------------------------------------------------------------

// The setup object argument of open, set, read and write; NULL (with the format error
// reported) when it is missing or not an object.
JSObject* setupArgument(JSContext* cx, uintN argc, jsval* argv, const char* usage) {
  mjs::Args a(cx, argc, argv, usage);
  JSObject* setup = a.object(0);
  if (!setup) a.usageError();
  return setup;
}

// baudRate and byteSize of a setup (defaults 2400 and 8); `valid` false with the reason in *why
// when either is not in its table.
bool lineSettingsFrom(const mjs::Options& setup, LineSettings* s, std::string* why) {
  double rate = setup.number("baudRate", kDefaultRate);
  double bits = setup.number("byteSize", kDefaultBits);
  return lineSettingsOf(rate, bits, s, why);
}

// ---- the class ------------------------------------------------------------------------------

JSBool serialConstruct(JSContext* cx, JSObject* obj, uintN, jsval*, jsval*) {
  if (!obj) return mjs::fail(cx, "Serial: call it with new");
  auto record = std::make_unique<Record>();  // replaces the one of an earlier construction
  if (!SerialClass::attach(cx, obj, record)) return mjs::fail(cx, "Serial: the record could not be stored");
  return JS_TRUE;
}

// open(setup): see the file header; true, or false with the port closed.
JSBool serialOpen(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  JSObject* setup = setupArgument(cx, argc, argv, kOpenUsage);
  if (!setup) return JS_FALSE;
  Record* record = SerialClass::need(cx, obj, "Serial.open");
  if (!record) return JS_FALSE;
  std::string path;
  mjs::Options options(cx, setup);
  std::string_view port = options.view("port", kDefaultPort);
  LineSettings settings{};
  std::string invalid;
  bool valid = lineSettingsFrom(options, &settings, &invalid);

  SetupOutcome out;
  if (port.find('\0') != std::string_view::npos) {  // the system would open another file
    out.why = "the port path holds a NUL byte";
  } else {
    path.assign(port.data(), port.size());
    std::shared_ptr<Port> kept;
    kept.swap(record->port);  // put back by a success; dropped (closed) by a failure
    mjs::unlocked(cx, [&] { out = openWork(std::move(kept), path, valid, settings, invalid); });
  }
  record->port = out.port;
  int handle = out.ok ? out.port->fd() : -1;
  mjs::table()->JS_DefineProperty(cx, setup, "handle", mjs::numberValue(cx, handle), nullptr, nullptr,
                                  JSPROP_ENUMERATE | JSPROP_READONLY);
  setLastError(cx, obj, record, out.why);
  *rval = BOOLEAN_TO_JSVAL(out.ok);
  return JS_TRUE;
}

// set(setup): new line settings on the open port, then both modem lines dropped. False when the
// port is closed or the settings could not be applied; the port stays open.
JSBool serialSet(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  JSObject* setup = setupArgument(cx, argc, argv, kSetUsage);
  if (!setup) return JS_FALSE;
  Record* record = SerialClass::need(cx, obj, "Serial.set");
  if (!record) return JS_FALSE;
  LineSettings settings{};
  std::string why;
  bool ok = false;
  std::shared_ptr<Port> port = record->port;
  if (!port) {
    why = "the port is not open";
  } else if (lineSettingsFrom(mjs::Options(cx, setup), &settings, &why)) {  // else the line stays as it was
    mjs::unlocked(cx, [&] {
      const char* step = "";
      int err = applyLine(*port, settings, &step);
      if (err) {
        if (err == EIO) port->markHungUp();
        why = stepFailure(*port, step, err);
      } else {
        setModemLines(*port, kSetLines);
        ok = true;
      }
      port.reset();  // a close() meanwhile takes effect here, unlocked
    });
  }
  setLastError(cx, obj, record, why);
  *rval = BOOLEAN_TO_JSVAL(ok);
  return JS_TRUE;
}

// write({content}): the number of bytes written (all of content), or 0.
JSBool serialWrite(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  JSObject* params = setupArgument(cx, argc, argv, kWriteUsage);
  if (!params) return JS_FALSE;
  Record* record = SerialClass::need(cx, obj, "Serial.write");
  if (!record) return JS_FALSE;
  // One byte per character: the low 8 bits of each (a copy: the request is released below).
  std::string bytes(mjs::Options(cx, params).view("content", std::string_view()));
  std::string why;
  size_t written = 0;
  std::shared_ptr<Port> port = record->port;
  if (!port) {
    why = "the port is not open";
  } else {
    mjs::unlocked(cx, [&] {
      written = writeWork(*port, bytes, &why);
      port.reset();
    });
  }
  setLastError(cx, obj, record, why);
  *rval = mjs::numberValue(cx, static_cast<double>(written));
  return JS_TRUE;
}

// read({count}): exactly `count` bytes (default 1), or "" with nothing consumed.
JSBool serialRead(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  JSObject* params = setupArgument(cx, argc, argv, kReadUsage);
  if (!params) return JS_FALSE;
  Record* record = SerialClass::need(cx, obj, "Serial.read");
  if (!record) return JS_FALSE;
  jsval countValue = mjs::Options(cx, params).value("count");
  double count = JSVAL_IS_VOID(countValue) ? 1 : mjs::table()->mjsGetNumber(cx, countValue);
  if (!(count >= 0 && count <= kMaxReadCount && count == std::floor(count))) {
    std::string shown(mjs::Args::bytesOf(cx, countValue));
    return mjs::fail(cx, "Serial.read: count must be a whole number from 0 to %d, got %s", kMaxReadCount,
                     shown.c_str());
  }
  std::string bytes, why;
  bool ok = false;
  std::shared_ptr<Port> port = record->port;
  if (!port) {
    why = "the port is not open";
  } else if (count == 0) {
    ok = true;
  } else {
    mjs::unlocked(cx, [&] {
      ok = readWork(*port, static_cast<int>(count), &bytes, &why);
      port.reset();
    });
  }
  setLastError(cx, obj, record, why);
  *rval = mjs::bytesValue(cx, ok ? std::string_view(bytes) : std::string_view());
  return JS_TRUE;
}

// close(): closes the port (once no other call runs on it) and marks the object closed.
JSBool serialClose(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  Record* record = SerialClass::of(cx, obj);
  if (!record) return mjs::fail(cx, "Serial.close: Not initialized");
  std::shared_ptr<Port> port;
  port.swap(record->port);
  if (port) mjs::unlocked(cx, [&] { port.reset(); });
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

JSFunctionSpec serialMethods[] = {
    {"open", serialOpen, 1, 0, 0},   {"set", serialSet, 1, 0, 0},     {"close", serialClose, 0, 0, 0},
    {"read", serialRead, 1, 0, 0},   {"write", serialWrite, 1, 0, 0}, {nullptr, nullptr, 0, 0, 0},
};

}  // namespace

// The class prototype, exported under the name the module convention gives it.
extern "C" {
__attribute__((visibility("default"))) JSObject* classSerial = nullptr;
}

extern "C" __attribute__((visibility("default"))) void initModule(JSContext* cx, MJavascript* table) {
  mjs::bind(table);
  callLogPath();  // read the switch now, while the loading thread holds the request
  classSerial = SerialClass::init(cx, {"Serial", serialConstruct, 0, serialMethods, nullptr});
}
