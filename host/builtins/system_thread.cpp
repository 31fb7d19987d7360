// system_thread.cpp: System.createThread, the script thread: one detached native thread that
// runs one script text on a context of its own (same runtime, same global object) and ends.
// Written against the module table (mjs.h); the pool built on it is scripts/libs/core/thread.js.
#include <pthread.h>

#include <memory>
#include <string>

#include "mjs_host.h"
#include "mjs_util.h"
#include "system_object.h"

namespace rk2 {

namespace {

MJavascript* const js = mjsTable();

// The body of a script thread: owns the text it was given.
void* scriptThreadMain(void* arg) {
  std::unique_ptr<std::string> text(static_cast<std::string*>(arg));
  JSContext* cx = js->newContext();
  if (!cx) return nullptr;
  js->JS_BeginRequest(cx);
  jsval result;
  // Outside any native: an uncaught exception is printed by the error reporter here.
  js->mjsEvaluate(cx, "runThread", text->c_str(), &result);
  js->JS_EndRequest(cx);
  js->destroyContext(cx);
  return nullptr;
}

// Starts a detached thread running scriptThreadMain(text); false when it could not be made.
bool startDetached(std::unique_ptr<std::string>& text, pthread_t* id) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                 pthread_create(id, &attr, scriptThreadMain, text.get()) == 0;
  pthread_attr_destroy(&attr);
  if (started) (void)text.release();  // the thread owns it now
  return started;
}

}  // namespace

// System.createThread(source): runs the text of `source` (converted to a string, so a function
// object contributes its source text, which as a statement calls nothing) on a new thread.
// Returns the native thread identifier as a number, or -1.
JSBool sysCreateThread(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.createThread(<function>)");
  if (!a.need(1)) return JS_FALSE;
  const char* bytes = js->mjsGetStringBytes(cx, argv[0]);
  auto text = std::make_unique<std::string>(bytes);  // evaluated as NUL-terminated text
  pthread_t id{};
  bool started = mjs::unlocked(cx, [&] { return startDetached(text, &id); });
  *rval = js->mjsSetNumber(cx, started ? static_cast<double>(id) : -1.0);
  return JS_TRUE;
}

}  // namespace rk2
