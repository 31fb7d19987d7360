// system_exec.cpp: System.exec, System.open, System.getCPULoad and System.daemonize (written
// against the module table, mjs.h) over the host's child-process core (os/process.h).
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mjs_host.h"
#include "mjs_util.h"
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

// A captured text as a script string, unless it cannot fit the heap (the engine may need two
// bytes per character and a copy).
bool capturedString(JSContext* cx, const char* name, const std::string& text, size_t bytes, bool overflow,
                    jsval* out) {
  if (overflow || heapBytesInUse() + 2 * text.size() > heapLimit()) {
    mjs::fail(cx, "System: cannot allocate memory for %s: %lld bytes", name, static_cast<long long>(bytes));
    return false;
  }
  *out = mjs::bytesValue(cx, text);
  return true;
}

std::string installationDir(JSContext* cx) {
  jsval v = JSVAL_VOID;
  if (js->mjsEvaluate(cx, "System", kInstallDirSource, &v) && JSVAL_IS_STRING(v))
    return std::string(mjs::Args::bytesOf(cx, v));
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

// A C++ exception (out of memory) leaving these natives becomes the script's Error in the
// trampoline (mjs.cpp), after every scope here has been left.
// The words of a command given as an array (execv mode): each element one argument as it is,
// blanks included. False when `v` is no array.
bool commandWords(JSContext* cx, jsval v, std::vector<std::string>* words) {
  if (JSVAL_IS_PRIMITIVE(v)) return false;
  JSObject* list = JSVAL_TO_OBJECT(v);
  jsuint n = 0;
  if (!js->JS_GetArrayLength(cx, list, &n)) return false;
  for (jsuint i = 0; i < n && i <= kMaxExecvWords; i++) {
    jsval item = JSVAL_VOID;
    js->JS_GetElement(cx, list, static_cast<jsint>(i), &item);
    words->emplace_back(mjs::Args::bytesOf(cx, item));
  }
  return true;
}

// System.exec(command, ...): `command` is a text, split at blanks in execv mode, or (execv mode
// only) an array of words passed as they are, so that an argument may hold a blank.
JSBool sysExec(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kExecUsage);
  if (!a.need(1)) return JS_FALSE;
  bool wait = a.flag(2, false);
  bool silent = a.flag(3, true);
  bool useExecV = a.flag(4, false);
  if (!wait) silent = false;
  std::vector<std::string> words;
  bool listed = commandWords(cx, argv[0], &words);
  if (listed && !useExecV) return mjs::fail(cx, "System.exec: a list of words needs execv mode");
  std::string command = listed ? std::string() : a.bytes(0);
  for (const auto& w : words)
    if (w.find('\0') != std::string::npos) return mjs::fail(cx, "System.exec: the command holds a NUL byte");
  if (command.find('\0') != std::string::npos) return mjs::fail(cx, "System.exec: the command holds a NUL byte");
  ProcessSpec spec;
  if (useExecV) {
    spec.argv = listed ? words : splitBlanks(command);
    if (spec.argv.size() > kMaxExecvWords) return mjs::fail(cx, "System.exec: more than 9 words in execv mode");
    if (spec.argv.empty()) return mjs::fail(cx, "System.exec: no program in execv mode");
  } else {
    spec.argv = shellCommand(command);
  }
  spec.wait = wait;
  spec.capture = silent;
  spec.captureLimit = heapLimit();
  ProcessResult r = mjs::unlocked(cx, [&] { return runProcess(spec); });
  if (!r.error.empty()) return mjs::fail(cx, "%s", r.error.c_str());
  if (!silent) {
    *rval = JSVAL_TRUE;
    return JS_TRUE;
  }
  jsval out, err;
  if (!capturedString(cx, "stdout", r.out, r.outBytes, r.outOverflow, &out)) return JS_FALSE;
  if (!capturedString(cx, "stderr", r.err, r.errBytes, r.errOverflow, &err)) return JS_FALSE;
  *rval = OBJECT_TO_JSVAL(
      mjs::record(cx, {{"returnValue", mjs::numberValue(cx, r.status)}, {"stdout", out}, {"stderr", err}}));
  return JS_TRUE;
}

JSBool sysOpen(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.open(<file>, [params], ['runas'])");
  if (!a.need(1)) return JS_FALSE;
  std::string file = a.bytes(0);
  std::string opener = installationDir(cx) + "/bin/xdg-open";
  int result = kOpenNotStarted;
  if (file.find('\0') == std::string::npos && opener.find('\0') == std::string::npos) {
    ProcessSpec spec;
    spec.argv = {opener, file};  // the file is one argument: no shell sees it
    spec.wait = false;
    ProcessResult r = mjs::unlocked(cx, [&] { return runProcess(spec); });
    result = !r.error.empty() ? kOpenSetupFailed : r.started ? 0 : kOpenNotStarted;
  }
  *rval = js->mjsSetNumber(cx, result);
  return JS_TRUE;
}

JSBool sysGetCPULoad(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  double load = mjs::unlocked(cx, [] {
    loadSample();
    struct timespec ts = {0, 50 * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return loadSample();
  });
  if (load >= 0) *rval = js->mjsSetNumber(cx, std::trunc(load));
  return JS_TRUE;
}

JSBool sysDaemonize(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  if (const char* error = daemonizeProcess()) return mjs::fail(cx, "%s", error);
  restartSignalDelivery();  // the child runs on this thread alone
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

}  // namespace rk2
