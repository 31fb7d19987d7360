// system_object.cpp: natives of the `System` object. Script-level extensions live in
// scripts/libs/core/system.js; signal arming is in signals.cpp.
#include "system_object.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytestring.h"
#include "native.h"
#include "runtime.h"
#include "signals.h"

namespace rk2 {

namespace {

// Evaluates argument 1 as source under the file name in argument 0. The source is duplicated
// because evaluateTop replaces the top value, leaving the result as the return value; on failure
// the error on top is rethrown.
bool sysEvaluate(duk_context* ctx) {
  if (!checkArgs(ctx, 2, "System.evaluate(<script file name>, <script source>)")) return false;
  std::string fileName = getBytes(ctx, 0);
  duk_to_string(ctx, 1);
  duk_dup(ctx, 1);  // [ fileName source source ]
  if (evaluateTop(contextOf(ctx), fileName.c_str()) != 0) return rethrowTop(ctx);
  return true;  // [ fileName source result ]
}

// Calling it again installs the handlers again, but the pipe and thread are created only once.
bool sysOpenConsole(duk_context* ctx) {
  armSignals();
  duk_push_true(ctx);
  return true;
}

// Flushes after every message, so the line is written at once even when stdout is a file or pipe.
bool sysPrint(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "System.print(<msg>)")) return false;
  std::string msg = getBytes(ctx, 0);
  msg += '\n';
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  std::fflush(stdout);
  return true;
}

// The engine is released while getchar blocks; end of input gives an empty string.
bool sysGetchar(duk_context* ctx) {
  int c;
  {
    SuspendGuard unlocked(ctx);
    c = std::getchar();
  }
  char ch = c == EOF ? '\0' : static_cast<char>(c);
  pushBytes(ctx, &ch, c == EOF ? 0 : 1);
  return true;
}

bool sysGetInput(duk_context* ctx) {
  char buf[256];
  bool got;
  {
    SuspendGuard unlocked(ctx);
    got = std::fgets(buf, sizeof buf, stdin) != nullptr;
    size_t n = got ? std::strlen(buf) : 0;
    // A full buffer with no newline means the line was longer than 255 characters: the first 255
    // are returned and the rest of the line is read and dropped.
    if (got && n == sizeof buf - 1 && buf[n - 1] != '\n') {
      int c;  // drop the rest of an over-long line
      while ((c = std::getchar()) != EOF && c != '\n') {
      }
    }
  }
  pushBytes(ctx, got ? buf : "", got ? std::strlen(buf) : 0);
  return true;
}

bool sysSleep(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "System.sleep(<msDelay>)")) return false;
  double ms = duk_to_number(ctx, 0);
  // Negative values and NaN become 0, because NaN fails the comparison.
  if (!(ms > 0)) ms = 0;
  int depth;
  {
    SuspendGuard unlocked(ctx);
    // The suspend depth reported by the guard becomes the return value.
    depth = unlocked.depth();
    usleep(static_cast<useconds_t>(std::floor(ms)) * 1000U);
  }
  duk_push_int(ctx, depth);
  return true;
}

bool sysGc(duk_context* ctx) {
  duk_gc(ctx, 0);
  duk_gc(ctx, 0);  // a second pass frees what finalizers of the first released
  return true;
}

bool sysExit(duk_context* ctx) {
  // _Exit skips atexit handlers and destructors, hence the flush of every stdio stream first.
  int code = hasArg(ctx, 0) ? duk_to_int(ctx, 0) : 0;
  std::fflush(nullptr);
  std::_Exit(code);
}

bool sysGetSysName(duk_context* ctx) {
  struct utsname u {};
  uname(&u);
  // The system name and release are joined with a slash; with an argument, the result tells
  // whether that text occurs anywhere in the joined name.
  std::string name = std::string(u.sysname) + "/" + u.release;
  if (!hasArg(ctx, 0)) {
    pushBytes(ctx, name);
    return true;
  }
  std::string text = getBytes(ctx, 0);
  duk_push_boolean(ctx, name.find(text) != std::string::npos);
  return true;
}

bool sysGetLocale(duk_context* ctx) {
  std::string wanted = hasArg(ctx, 0) ? getBytes(ctx, 0) : "";
  // An empty name makes setlocale take the locale from the environment; if the change fails, the
  // current locale is reported, and "C" if even that query gives null.
  const char* now = std::setlocale(LC_ALL, wanted.c_str());
  if (!now) now = std::setlocale(LC_ALL, nullptr);
  pushBytes(ctx, now ? now : "C", std::strlen(now ? now : "C"));
  return true;
}

bool sysGetPID(duk_context* ctx) {
  duk_push_int(ctx, static_cast<duk_int_t>(getpid()));
  return true;
}

bool sysNothing(duk_context*) { return true; }

// Returns true without checking any privilege.
bool sysGetAdminRights(duk_context* ctx) {
  duk_push_true(ctx);
  return true;
}

// The table ends with a null entry; getProcessCycles and getThreadCycles map to sysNothing, which
// pushes no value.
const NativeSpec kSystemNatives[] = {
    {"evaluate", sysEvaluate},
    {"openConsole", sysOpenConsole},
    {"print", sysPrint},
    {"getchar", sysGetchar},
    {"getInput", sysGetInput},
    {"sleep", sysSleep},
    {"gc", sysGc},
    {"exit", sysExit},
    {"getSysName", sysGetSysName},
    {"getLocale", sysGetLocale},
    {"getPID", sysGetPID},
    {"getProcessCycles", sysNothing},
    {"getThreadCycles", sysNothing},
    {"getAdminRights", sysGetAdminRights},
    {nullptr, nullptr},
};

}  // namespace

// Builds the object on the stack, stores it on the global object as System, then pops the global,
// leaving the stack as it was.
void registerSystem(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_push_object(ctx);  // [ global System ]
  defineNatives(ctx, -1, kSystemNatives);
  duk_put_prop_string(ctx, -2, "System");
  duk_pop(ctx);
}

}  // namespace rk2
