// system_exec.cpp: System.exec, System.open, System.getCPULoad and System.daemonize (written
// against the module table, mjs.h) over the host's child-process core (os/process.h).
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "mjs_host.h"
#include "process.h"
#include "runtime.h"
#include "signals.h"
#include "system_object.h"

namespace rk2 {

namespace {

MJavascript* const js = mjsTable();

constexpr const char* kExecUsage = "System.exec(<command>, [directory], [wait], [silent], [useExecV])";
constexpr size_t kMaxExecvWords = 9;

// The installation directory as the product names it, expanded by the script function
// System.getProductInfo; undefined when that is missing or fails.
constexpr const char* kInstallDirSource =
    "(function () { try { return typeof System.getProductInfo == 'function' ? "
    "System.getProductInfo('/usr/local/{manufacturer}/{key}') : undefined; } catch (e) {} })()";

// System.open results other than 0 (the opener runs).
constexpr int kOpenNotStarted = 127;   // the opener could not be executed (as a shell reports it)
constexpr int kOpenSetupFailed = -1;   // no process could be created

// The calling context's request, suspended for the lifetime of the object; no table call may
// happen meanwhile.
class Suspended {
 public:
  explicit Suspended(JSContext* cx) : cx_(cx), depth_(js->JS_SuspendRequest(cx)) {}
  ~Suspended() { js->JS_ResumeRequest(cx_, depth_); }
  Suspended(const Suspended&) = delete;
  Suspended& operator=(const Suspended&) = delete;

 private:
  JSContext* cx_;
  jsrefcount depth_;
};

std::string bytesOf(JSContext* cx, jsval v) {
  const char* s = js->mjsGetStringBytes(cx, v);
  return std::string(s, js->mjsGetStringLength(cx, v));
}

// An optional flag: absent or undefined gives `def`; otherwise converted to a number and true
// when that is non-zero (NaN counts as zero).
bool flagArg(JSContext* cx, uintN argc, jsval* argv, uintN i, bool def) {
  if (i >= argc || JSVAL_IS_VOID(argv[i])) return def;
  double d = js->mjsGetNumber(cx, argv[i]);
  return d == d && d != 0;
}

// A captured text as a script string, unless it cannot fit the heap (the engine may need two
// bytes per character and a copy).
bool capturedString(JSContext* cx, const char* name, const std::string& text, size_t bytes, bool overflow,
                    jsval* out) {
  if (overflow || heapBytesInUse() + 2 * text.size() > heapLimit()) {
    js->JS_ReportError(cx, "System: cannot allocate memory for %s: %lld bytes", name, static_cast<long long>(bytes));
    return false;
  }
  *out = js->mjsSetStringN(cx, text.data(), text.size());
  return true;
}

std::string installationDir(JSContext* cx) {
  jsval v = JSVAL_VOID;
  if (js->mjsEvaluate(cx, "System", kInstallDirSource, &v) && JSVAL_IS_STRING(v)) return bytesOf(cx, v);
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) ? cwd : ".";
}

// ---- CPU load ---------------------------------------------------------------------------------
struct CpuCounters {
  unsigned long long total = 0, busy = 0, idle = 0;
};
std::mutex gCpuMutex;
CpuCounters gCpuPrevious;  // process-wide: concurrent callers share (and disturb) the window

// Busy percentage since the previous sample, or -1 when /proc/stat cannot be read or no
// processor time passed since the previous sample.
double loadSample() {
  char line[512];  // the whole first line: nine 20-digit counters fit
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return -1;
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got || std::strncmp(line, "cpu ", 4) != 0) return -1;
  unsigned long long v[9] = {};
  int n = std::sscanf(line + 4, "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                      &v[5], &v[6], &v[7], &v[8]);
  if (n < 4) return -1;
  CpuCounters now;
  for (int i = 0; i < n; i++) now.total += v[i];
  now.idle = v[3];
  now.busy = now.total - now.idle;
  std::lock_guard<std::mutex> hold(gCpuMutex);
  CpuCounters before = gCpuPrevious;
  gCpuPrevious = now;
  if (now.total <= before.total) return -1;
  double load = 100.0 * (static_cast<double>(now.busy) - static_cast<double>(before.busy)) /
                static_cast<double>(now.total - before.total);
  return load < 0 ? 0 : load > 100 ? 100 : load;
}

}  // namespace

JSBool sysExec(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjsCheckArgs(cx, argc, 1, kExecUsage)) return JS_FALSE;
  try {
    std::string command = bytesOf(cx, argv[0]);
    bool wait = flagArg(cx, argc, argv, 2, false);
    bool silent = flagArg(cx, argc, argv, 3, true);
    bool useExecV = flagArg(cx, argc, argv, 4, false);
    if (!wait) silent = false;
    if (command.find('\0') != std::string::npos) {
      js->JS_ReportError(cx, "System.exec: the command holds a NUL byte");
      return JS_FALSE;
    }
    ProcessSpec spec;
    if (useExecV) {
      spec.argv = splitBlanks(command);
      if (spec.argv.size() > kMaxExecvWords) {
        js->JS_ReportError(cx, "System.exec: more than 9 words in execv mode");
        return JS_FALSE;
      }
      if (spec.argv.empty()) {
        js->JS_ReportError(cx, "System.exec: no program in execv mode");
        return JS_FALSE;
      }
    } else {
      spec.argv = shellCommand(command);
    }
    spec.wait = wait;
    spec.capture = silent;
    spec.captureLimit = heapLimit();
    ProcessResult r;
    {
      Suspended unlocked(cx);
      r = runProcess(spec);
    }
    if (!r.error.empty()) {
      js->JS_ReportError(cx, "%s", r.error.c_str());
      return JS_FALSE;
    }
    if (!silent) {
      *rval = JSVAL_TRUE;
      return JS_TRUE;
    }
    jsval out, err;
    if (!capturedString(cx, "stdout", r.out, r.outBytes, r.outOverflow, &out)) return JS_FALSE;
    if (!capturedString(cx, "stderr", r.err, r.errBytes, r.errOverflow, &err)) return JS_FALSE;
    JSObject* o = js->mjsNewObject(cx, nullptr);
    js->JS_DefineProperty(cx, o, "returnValue", js->mjsSetNumber(cx, r.status), nullptr, nullptr, JSPROP_ENUMERATE);
    js->JS_DefineProperty(cx, o, "stdout", out, nullptr, nullptr, JSPROP_ENUMERATE);
    js->JS_DefineProperty(cx, o, "stderr", err, nullptr, nullptr, JSPROP_ENUMERATE);
    *rval = OBJECT_TO_JSVAL(o);
    return JS_TRUE;
  } catch (const std::bad_alloc&) {
    js->JS_ReportError(cx, "System: cannot allocate memory");
    return JS_FALSE;
  }
}

JSBool sysOpen(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjsCheckArgs(cx, argc, 1, "System.open(<file>, [params], ['runas'])")) return JS_FALSE;
  try {
    std::string file = bytesOf(cx, argv[0]);
    std::string opener = installationDir(cx) + "/bin/xdg-open";
    int result = kOpenNotStarted;
    if (file.find('\0') == std::string::npos && opener.find('\0') == std::string::npos) {
      ProcessSpec spec;
      spec.argv = {opener, file};  // the file is one argument: no shell sees it
      spec.wait = false;
      ProcessResult r;
      {
        Suspended unlocked(cx);
        r = runProcess(spec);
      }
      result = !r.error.empty() ? kOpenSetupFailed : r.started ? 0 : kOpenNotStarted;
    }
    *rval = js->mjsSetNumber(cx, result);
    return JS_TRUE;
  } catch (const std::bad_alloc&) {
    js->JS_ReportError(cx, "System: cannot allocate memory");
    return JS_FALSE;
  }
}

JSBool sysGetCPULoad(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  double load;
  {
    Suspended unlocked(cx);
    loadSample();
    struct timespec ts = {0, 50 * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    load = loadSample();
  }
  if (load >= 0) *rval = js->mjsSetNumber(cx, std::trunc(load));
  return JS_TRUE;
}

JSBool sysDaemonize(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  if (const char* error = daemonizeProcess()) {
    js->JS_ReportError(cx, "%s", error);
    return JS_FALSE;
  }
  restartSignalDelivery();  // the child runs on this thread alone
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

}  // namespace rk2
