// skel.cpp: the skeleton module (bin/skel.so, built for the tests): the smallest whole module
// written with the helper layer (mjs_util.h), to copy when a new module starts. The class
// Probe keeps a path in its native record (mjs::PrivateClass): probe.status() reads its status
// with the request released and returns a record, probe.wait(ms) sleeps without holding the
// engine. test_module_skel.js loads it.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>

#include "mjs.h"
#include "mjs_util.h"

namespace {

struct Probe {  // the native record of one Probe object, freed by the class finaliser
  std::string path;
};

using ProbeClass = mjs::PrivateClass<Probe>;

// new Probe(path): arguments checked and converted first, then the record handed over.
JSBool probeConstruct(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval*) {
  mjs::Args a(cx, argc, argv, "new Probe(<path>)");
  if (!a.need(1)) return JS_FALSE;
  if (!obj) return mjs::fail(cx, "Probe: call it with new");
  auto probe = std::make_unique<Probe>();
  if (!a.path(0, &probe->path)) return mjs::fail(cx, "Probe: the path holds a NUL byte");
  if (!ProbeClass::attach(cx, obj, probe)) return JS_FALSE;  // the table reported why
  return JS_TRUE;
}

// probe.status(): {size, dir}, or the error "Probe.status <path>: <the system's reason>".
// (ProbeClass::need(cx, obj, "Probe.status") would report "Probe.status: Probe not
// initialized" by itself; this class words it its own way.)
JSBool probeStatus(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  Probe* probe = ProbeClass::of(cx, obj);
  if (!probe) return mjs::fail(cx, "Probe.status: not a Probe");
  std::string path = probe->path;  // copy in: the scope below touches nothing of the engine
  struct stat st {};
  int err = mjs::unlocked(cx, [&] { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; });
  if (err) return mjs::failErrno(cx, ("Probe.status " + path).c_str(), err);
  *rval = OBJECT_TO_JSVAL(mjs::record(cx, {{"size", mjs::numberValue(cx, static_cast<double>(st.st_size))},
                                           {"dir", BOOLEAN_TO_JSVAL(S_ISDIR(st.st_mode))}}));
  return JS_TRUE;
}

// probe.wait(ms): sleeps 0 to 60000 ms while other script threads run; true.
JSBool probeWait(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "Probe.wait(<ms>)");
  if (!a.need(1)) return JS_FALSE;
  double ms = a.number(0, 0);
  if (!(ms >= 0 && ms <= 60000)) return mjs::fail(cx, "Probe.wait: %g is not 0 to 60000 ms", ms);
  {
    mjs::Unlocked unlocked(cx);
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(std::fmod(ms, 1000.0) * 1e6)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

JSFunctionSpec probeMethods[] = {
    {"status", probeStatus, 0, 0, 0},
    {"wait", probeWait, 1, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) JSObject* classProbe = nullptr;  // the class prototype
}

extern "C" __attribute__((visibility("default"))) void initModule(JSContext* cx, MJavascript* table) {
  mjs::bind(table);  // first: the helper layer calls this table (mjs::table())
  classProbe = ProbeClass::init(cx, {"Probe", probeConstruct, 1, probeMethods, nullptr});
}
