// system_object.cpp: the `System` object's registration (its 20 natives in order) and the
// natives of evaluation, console, sleeping, collection, exit, platform and module loading,
// plus the host's heap-lock statistics. Written against the module table (mjs.h).
#include "system_object.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytestring.h"
#include "hold_watchdog.h"
#include "literal_reader.h"
#include "mjs_host.h"
#include "mjs_util.h"
#include "runtime.h"
#include "signals.h"

namespace rk2 {

namespace {

MJavascript* const js = mjsTable();

JSBool sysEvaluate(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.evaluate(<script file name>, <script source>)");
  if (!a.need(2)) return JS_FALSE;
  std::string fileName = a.bytes(0);
  const char* source = js->mjsGetStringBytes(cx, argv[1]);  // evaluated as NUL-terminated text
  return js->mjsEvaluate(cx, fileName.c_str(), source, rval);
}

// System.evaluateIsolated(fileName, source): evaluates `source` in a fresh global environment
// that holds only the standard built-ins, so configuration and user files see none of the
// application's objects; returns the completion value (an exception passes on unchanged).
JSBool sysEvaluateIsolated(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.evaluateIsolated(<script file name>, <script source>)");
  if (!a.need(2)) return JS_FALSE;
  std::string fileName = a.bytes(0);
  std::string source = a.bytes(1);
  duk_context* ctx = cx->ctx;
  duk_require_stack(ctx, 4);
  duk_push_thread_new_globalenv(ctx);  // [ ... thread ]
  duk_context* isolated = duk_get_context(ctx, -1);
  duk_require_stack(isolated, 4);
  // The engine's own object gives finalisers (Duktape.fin), which would run the file's code
  // later outside this evaluation: the isolated environment goes without it.
  duk_push_global_object(isolated);  // isolated: [ global ]
  duk_del_prop_string(isolated, -1, "Duktape");
  duk_pop(isolated);
  pushBytes(isolated, source);  // isolated: [ source ]
  pushBytes(isolated, fileName);
  int rc;
  {
    // The file's code cannot give the engine away (it reaches no native): a file that does not
    // end within the bound ends the process, logged with its line (hold_watchdog.h).
    RunningThread running(isolated);
    HoldWatchdog watchdog("evaluating '" + fileName + "'", holdBoundSeconds(), fileName);
    rc = duk_pcompile(isolated, DUK_COMPILE_EVAL);  // isolated: [ fn|error ]
    if (rc == 0) rc = duk_pcall(isolated, 0);       // isolated: [ result|error ]
  }
  duk_xmove_top(ctx, isolated, 1);                   // [ ... thread result|error ]
  duk_remove(ctx, -2);                               // [ ... result|error ]
  if (rc != 0) return mjsThrowTop(cx);
  *rval = mjsValueAt(cx, -1);
  return JS_TRUE;
}

// System.readLiteral(text): the value of a data literal (JSON, or the literal form uneval
// writes) read without running anything; a text that is not plain data throws.
JSBool sysReadLiteral(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.readLiteral(<text>)");
  if (!a.need(1)) return JS_FALSE;
  std::string text = a.bytes(0), error;
  duk_require_stack(cx->ctx, 4);
  if (!pushLiteral(cx->ctx, text, &error)) return mjs::fail(cx, "%s", error.c_str());
  *rval = mjsValueAt(cx, -1);
  return JS_TRUE;
}

// System.lineText(text): `text` (a string) as one line of a log (bytestring.h, lineText):
// control characters escaped, characters above U+00FF as their UTF-8 bytes. Called for every
// trace line: a printable ASCII line is handed back as it is, without a copy.
JSBool sysLineText(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.lineText(<text>)");
  duk_context* ctx = cx->ctx;
  // A native's arguments are at the bottom of its call's stack: [ text ... ].
  if (!a.need(1) || !duk_is_string(ctx, 0)) return a.usageError();
  duk_size_t len = 0;
  const char* text = duk_get_lstring(ctx, 0, &len);
  std::string line;
  if (!lineText(text, len, &line)) {
    *rval = argv[0];
    return JS_TRUE;
  }
  duk_push_lstring(ctx, line.data(), line.size());  // [ text ... line ]
  *rval = mjsValueAt(cx, -1);
  return JS_TRUE;
}

JSBool sysOpenConsole(JSContext*, JSObject*, uintN, jsval*, jsval* rval) {
  armSignals();
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

JSBool sysPrint(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval*) {
  mjs::Args a(cx, argc, argv, "System.print(<msg>)");
  if (!a.need(1)) return JS_FALSE;
  std::string msg = a.bytes(0);
  msg += '\n';
  mjs::Unlocked unlocked(cx);
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  std::fflush(stdout);
  return JS_TRUE;
}

// At the end of input: getchar gives "" and getInput gives "".
JSBool sysGetchar(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  int c = mjs::unlocked(cx, [] { return std::getchar(); });
  char ch = static_cast<char>(c);
  *rval = js->mjsSetStringN(cx, &ch, c == EOF ? 0 : 1);
  return JS_TRUE;
}

JSBool sysGetInput(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  char buf[256];
  size_t n;
  {
    mjs::Unlocked unlocked(cx);
    bool got = std::fgets(buf, sizeof buf, stdin) != nullptr;
    n = got ? std::strlen(buf) : 0;
    if (n == sizeof buf - 1 && buf[n - 1] != '\n') {
      int c;  // drop the rest of an over-long line
      while ((c = std::getchar()) != EOF && c != '\n') {
      }
    }
  }
  *rval = js->mjsSetStringN(cx, buf, n);
  return JS_TRUE;
}

JSBool sysSleep(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.sleep(<msDelay>)");
  if (!a.need(1)) return JS_FALSE;
  double ms = a.number(0, 0);
  if (!(ms > 0)) ms = 0;
  if (ms > 2147483647.0) ms = 2147483647.0;
  jsrefcount depth;
  {
    mjs::Unlocked unlocked(cx);
    depth = unlocked.depth();
    if (ms >= 1) {
      struct timespec ts;
      double whole = std::floor(ms);
      ts.tv_sec = static_cast<time_t>(whole / 1000);
      ts.tv_nsec = static_cast<long>(std::fmod(whole, 1000.0) * 1000000L);
      while (nanosleep(&ts, &ts) != 0) {
      }
    } else {
      sched_yield();  // sleep(0): let another thread have the engine
    }
  }
  *rval = js->mjsSetNumber(cx, depth);  // the request depth released
  return JS_TRUE;
}

JSBool sysGc(JSContext* cx, JSObject*, uintN, jsval*, jsval*) {
  duk_gc(cx->ctx, 0);
  duk_gc(cx->ctx, 0);  // a second pass frees what finalisers of the first released
  return JS_TRUE;
}

JSBool sysExit(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval*) {
  int code = static_cast<int>(mjs::Args(cx, argc, argv).number(0, 0));
  std::fflush(nullptr);
  std::_Exit(code);
}

JSBool sysLoadModule(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.loadModule(<path>)");
  if (!a.need(1)) return JS_FALSE;
  std::string path = a.bytes(0), error;
  bool ok = loadModule(cx, path.c_str(), &error);
  if (!ok) {
    std::printf("Unable to init module '%s' (%s)\n", path.c_str(), error.c_str());
    std::fflush(stdout);
  }
  *rval = BOOLEAN_TO_JSVAL(ok);
  return JS_TRUE;
}

JSBool sysGetSysName(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv);
  struct utsname u {};
  uname(&u);
  std::string name = std::string(u.sysname) + "/" + u.release;
  if (!a.has(0)) {
    *rval = js->mjsSetString(cx, name.c_str(), nullptr);
    return JS_TRUE;
  }
  *rval = BOOLEAN_TO_JSVAL(name.find(a.view(0)) != std::string::npos);
  return JS_TRUE;
}

JSBool sysGetLocale(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv);
  std::string wanted = a.has(0) ? a.bytes(0) : "";
  const char* now = std::setlocale(LC_ALL, wanted.c_str());
  if (!now) now = std::setlocale(LC_ALL, nullptr);
  *rval = js->mjsSetString(cx, now ? now : "C", nullptr);
  return JS_TRUE;
}

JSBool sysGetPID(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  *rval = js->mjsSetNumber(cx, getpid());
  return JS_TRUE;
}

JSBool sysNothing(JSContext*, JSObject*, uintN, jsval*, jsval*) { return JS_TRUE; }

JSBool sysGetAdminRights(JSContext*, JSObject*, uintN, jsval*, jsval* rval) {
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

// System.heapLockStats([resetRecent]): {holds, over50ms, longest:[{ms, file, line}], recent:[...]}.
jsval holdsToArray(JSContext* cx, const LockHold* holds, int count) {
  JSObject* array = js->JS_NewArrayObject(cx, 0, nullptr);
  for (int i = 0, n = 0; i < count; i++) {
    if (holds[i].ms <= 0) continue;
    JSObject* o = mjs::record(cx, {{"ms", mjs::numberValue(cx, holds[i].ms)},
                                   {"file", js->mjsSetString(cx, holds[i].file.c_str(), nullptr)},
                                   {"line", mjs::numberValue(cx, holds[i].line)}});
    jsval v = OBJECT_TO_JSVAL(o);
    js->JS_SetElement(cx, array, n++, &v);
  }
  return OBJECT_TO_JSVAL(array);
}

JSBool sysHeapLockStats(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  bool reset = argc > 0 && JSVAL_IS_BOOLEAN(argv[0]) && JSVAL_TO_BOOLEAN(argv[0]);
  LockStats stats = lockStats(reset);
  *rval = OBJECT_TO_JSVAL(mjs::record(cx, {{"holds", mjs::numberValue(cx, static_cast<double>(stats.holds))},
                                          {"over50ms", mjs::numberValue(cx, static_cast<double>(stats.over50ms))},
                                          {"longest", holdsToArray(cx, stats.longest, 8)},
                                          {"recent", holdsToArray(cx, stats.recent, stats.recentCount)}}));
  return JS_TRUE;
}

// {inUse, limit}: the bytes the engine heap holds and the most it may hold.
JSBool sysHeapInfo(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  *rval = OBJECT_TO_JSVAL(mjs::record(cx, {{"inUse", mjs::numberValue(cx, static_cast<double>(heapBytesInUse()))},
                                          {"limit", mjs::numberValue(cx, static_cast<double>(heapLimit()))}}));
  return JS_TRUE;
}

// System.setHeapLimit(bytes): the limit now in effect, never below the start-up limit.
JSBool sysSetHeapLimit(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.setHeapLimit(<bytes>)");
  double bytes = a.number(0, -1);
  if (!(bytes >= 0) || bytes > 1e15) return a.usageError();  // absent, NaN, negative or absurd
  *rval = mjs::numberValue(cx, static_cast<double>(setHeapLimit(static_cast<size_t>(bytes))));
  return JS_TRUE;
}

// The natives in their registration order; heapLockStats, evaluateIsolated, readLiteral,
// lockInstance, writePidFile, heapInfo, setHeapLimit and lineText are the host's own additions.
JSFunctionSpec kSystemNatives[] = {
    {"evaluate", sysEvaluate, 2, 0, 0},
    {"openConsole", sysOpenConsole, 0, 0, 0},
    {"print", sysPrint, 1, 0, 0},
    {"getchar", sysGetchar, 0, 0, 0},
    {"getInput", sysGetInput, 0, 0, 0},
    {"exec", sysExec, 5, 0, 0},
    {"open", sysOpen, 3, 0, 0},
    {"createThread", sysCreateThread, 1, 0, 0},
    {"sleep", sysSleep, 1, 0, 0},
    {"gc", sysGc, 0, 0, 0},
    {"exit", sysExit, 1, 0, 0},
    {"loadModule", sysLoadModule, 1, 0, 0},
    {"getSysName", sysGetSysName, 1, 0, 0},
    {"getLocale", sysGetLocale, 1, 0, 0},
    {"getPID", sysGetPID, 0, 0, 0},
    {"getCPULoad", sysGetCPULoad, 0, 0, 0},
    {"getProcessCycles", sysNothing, 0, 0, 0},
    {"getThreadCycles", sysNothing, 0, 0, 0},
    {"getAdminRights", sysGetAdminRights, 0, 0, 0},
    {"daemonize", sysDaemonize, 0, 0, 0},
    {"heapLockStats", sysHeapLockStats, 1, 0, 0},
    {"evaluateIsolated", sysEvaluateIsolated, 2, 0, 0},
    {"readLiteral", sysReadLiteral, 1, 0, 0},
    {"lockInstance", sysLockInstance, 1, 0, 0},
    {"writePidFile", sysWritePidFile, 1, 0, 0},
    {"heapInfo", sysHeapInfo, 0, 0, 0},
    {"setHeapLimit", sysSetHeapLimit, 1, 0, 0},
    {"lineText", sysLineText, 1, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace

void registerSystem(JSContext* cx) {
  mjsDefineObject(cx, js->JS_GetGlobalObject(cx), "System", kSystemNatives);
}

}  // namespace rk2
