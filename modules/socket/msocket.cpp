// msocket.cpp: the socket module (bin/msocket.so), in its first, smallest form: the script class
// Socket as an IPv4 TCP client (connect, setTimeout, send, recv, close). Servers, UDP, TLS, the
// host-name services and the certificate helpers come with the HTTP client and the web servers;
// until then a type other than "tcp" is refused like an unknown one. (scripts/run.js asks the
// host-name services for its start trace once Socket.getHostName exists: they come together.) scripts/libs/core/socket.js
// loads it. The UPS-MIB driver's web-server probe is its first user.
//
// Terms. A *descriptor* (class Descriptor) is one open socket, shared by the object's record
// and by every call running on it, so close() or the finaliser never frees a descriptor a call
// still waits on.
//
// Invariants.
//  1. Every blocking step (name resolution, connect, send, recv) runs with the engine request
//     released; nothing in those scopes touches the engine.
//  2. The descriptor is closed exactly once, when its last user lets it go; close() shuts it
//     down at once, so a call waiting on it returns.
//  3. A read returns at most the size asked for (at most kMaxRead bytes): a peer that sends
//     without end costs the caller one bounded buffer per call.
//  4. setTimeout bounds every later connect, send and recv on the socket (the receive and send
//     time-outs of the descriptor; Linux applies the send time-out to connect).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "mjs.h"
#include "mjs_util.h"

namespace {

constexpr double kDefaultRead = 65535;
constexpr double kMaxRead = 1 << 20;  // invariant 3

class Descriptor {  // invariant 2
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }
  void shutdown() const { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

struct Record {  // the native record of one Socket object, freed by the class finaliser
  std::shared_ptr<Descriptor> descriptor;
};

using SocketClass = mjs::PrivateClass<Record>;

void setProperty(JSContext* cx, JSObject* obj, const char* key, jsval value) {
  mjs::table()->JS_DefineProperty(cx, obj, key, value, nullptr, nullptr, JSPROP_ENUMERATE);
}

// The open descriptor of obj, or null after the error "<what>: Socket not initialized".
std::shared_ptr<Descriptor> openDescriptor(JSContext* cx, JSObject* obj, const char* what) {
  Record* record = SocketClass::of(cx, obj);
  if (record && record->descriptor) return record->descriptor;
  mjs::fail(cx, "%s: Socket not initialized", what);
  return nullptr;
}

// Closes the socket of obj: shut down at once, freed by its last user (invariant 2).
void closeSocket(JSContext* cx, JSObject* obj) {
  Record* record = SocketClass::of(cx, obj);
  std::shared_ptr<Descriptor> d;
  if (record) d.swap(record->descriptor);
  if (d) {
    d->shutdown();
    mjs::unlocked(cx, [&] { d.reset(); });
  }
  setProperty(cx, obj, "host", JSVAL_VOID);
  setProperty(cx, obj, "peer", JSVAL_VOID);
  setProperty(cx, obj, "port", JSVAL_VOID);
}

// new Socket(type): "tcp" (any case) makes an IPv4 stream socket. Run again on an object (through
// call), it replaces the object's socket, which is closed.
JSBool socketConstruct(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval*) {
  mjs::Args a(cx, argc, argv, "Socket(<type>)");
  if (!a.need(1)) return JS_FALSE;
  if (!obj) return mjs::fail(cx, "Socket: call it with new");
  std::string type = a.bytes(0);
  if (strcasecmp(type.c_str(), "tcp") != 0) return mjs::fail(cx, "Socket: Unable to create socket");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return mjs::fail(cx, "Socket: Unable to create socket");
  auto record = std::make_unique<Record>();
  record->descriptor = std::make_shared<Descriptor>(fd);
  if (!SocketClass::attach(cx, obj, record)) return JS_FALSE;  // the record frees the descriptor
  setProperty(cx, obj, "type", mjs::bytesValue(cx, type));
  setProperty(cx, obj, "peer", mjs::numberValue(cx, fd));
  return JS_TRUE;
}

// socket.connect(host, port): resolves host (first IPv4 address) and connects; true. Each
// failure closes the socket.
JSBool socketConnect(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "Socket.connect(<host>, <port>)");
  if (!a.need(2)) return JS_FALSE;
  std::string host;
  if (!a.path(0, &host)) return a.usageError();
  double port = a.number(1, NAN);
  if (!(port >= 0 && port <= 65535)) return a.usageError();
  std::shared_ptr<Descriptor> d = openDescriptor(cx, obj, "Socket.connect");
  if (!d) return JS_FALSE;
  setProperty(cx, obj, "host", a.value(0));
  setProperty(cx, obj, "port", mjs::numberValue(cx, port));
  sockaddr_in peer{};
  enum { kOk, kResolve, kConnect } outcome = kOk;
  mjs::unlocked(cx, [&] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
      outcome = kResolve;
      return;
    }
    std::memcpy(&peer, found->ai_addr, sizeof peer);
    freeaddrinfo(found);
    peer.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(d->fd(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) outcome = kConnect;
  });
  if (outcome != kOk) {
    closeSocket(cx, obj);
    return mjs::fail(cx, outcome == kResolve ? "Socket.connect: Can't get host by name on '%s'"
                                             : "Socket.connect: connect error on '%s'",
                     host.c_str());
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  setProperty(cx, obj, "ip", mjs::bytesValue(cx, text));
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

// socket.setTimeout(seconds): the receive and send time-outs (invariant 4); true.
JSBool socketSetTimeout(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "Socket.setTimeout(<timeout>)");
  if (!a.need(1)) return JS_FALSE;
  double seconds = a.number(0, NAN);
  if (!(seconds >= 0 && seconds <= 86400)) return a.usageError();
  std::shared_ptr<Descriptor> d = openDescriptor(cx, obj, "Socket.setTimeout");
  if (!d) return JS_FALSE;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
  setsockopt(d->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(d->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setProperty(cx, obj, "timeout", mjs::numberValue(cx, seconds));
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

// socket.send(data): one write of the bytes of data; what the write returned (bytes written,
// or a negative value).
JSBool socketSend(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "Socket.send(<data>)");
  if (!a.need(1)) return JS_FALSE;
  std::string data = a.bytes(0);
  std::shared_ptr<Descriptor> d = openDescriptor(cx, obj, "Socket.send");
  if (!d) return JS_FALSE;
  ssize_t n = mjs::unlocked(cx, [&] { return ::send(d->fd(), data.data(), data.size(), MSG_NOSIGNAL); });
  *rval = mjs::numberValue(cx, static_cast<double>(n));
  return JS_TRUE;
}

// socket.recv([size]): one read of at most size bytes; empty text on error, time-out or the end
// of the stream.
JSBool socketRecv(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "Socket.recv([size])");
  double size = a.number(0, kDefaultRead);
  if (!(size >= 1)) size = 1;
  if (size > kMaxRead) size = kMaxRead;
  std::shared_ptr<Descriptor> d = openDescriptor(cx, obj, "Socket.recv");
  if (!d) return JS_FALSE;
  std::string buffer(static_cast<size_t>(size), '\0');
  ssize_t n = mjs::unlocked(cx, [&] {
    ssize_t r;
    do r = ::recv(d->fd(), &buffer[0], buffer.size(), 0);
    while (r < 0 && errno == EINTR);
    return r;
  });
  buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  *rval = mjs::bytesValue(cx, buffer);
  return JS_TRUE;
}

// socket.close(): true; closing twice is harmless.
JSBool socketClose(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  closeSocket(cx, obj);
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

JSFunctionSpec socketMethods[] = {
    {"connect", socketConnect, 2, 0, 0}, {"setTimeout", socketSetTimeout, 1, 0, 0},
    {"send", socketSend, 1, 0, 0},       {"recv", socketRecv, 1, 0, 0},
    {"close", socketClose, 0, 0, 0},     {nullptr, nullptr, 0, 0, 0},
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) JSObject* classSocket = nullptr;
}

extern "C" __attribute__((visibility("default"))) void initModule(JSContext* cx, MJavascript* table) {
  mjs::bind(table);
  classSocket = SocketClass::init(cx, {"Socket", socketConstruct, 1, socketMethods, nullptr});
}
