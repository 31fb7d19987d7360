// signals.cpp: signal arming and delivery (see signals.h).
#include "signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bytestring.h"
#include "crash_report.h"
#include "hold_watchdog.h"
#include "process.h"
#include "runtime.h"

namespace rk2 {

namespace {

int gPipe[2] = {-1, -1};

void stopSignalHandler(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t rc = write(gPipe[1], &b, 1);  // async-signal-safe hand-off
  (void)rc;
}

void childHandler(int) {
  int saved = errno;  // the interrupted code may be about to read errno
  reapEndedChildren();
  errno = saved;
}

void segvHandler(int) {
  const std::string* script = localScript();
  std::string text = internalToBytes(script->data(), script->size());
  mjsReportCoreExceptionContext(localContext(), text.c_str(), 11);
  _exit(1);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

// Delivery threads that reached their loop; startDelivery waits for its own.
std::mutex gStartMutex;
std::condition_variable gStartCv;
unsigned gStarted = 0;

// Evaluates `source` once no other code holds the heap, on a context of its own that shares the
// global object; reports an uncaught error. Signals are delivered on that context: the main
// thread is normally suspended in the middle of a call on the root context, and a handler that
// blocks (print, sleep, a lock) would suspend that same context again and overwrite its saved
// engine state. The global object is shared, so System.control sees exactly what the root
// context sees.
// A script that keeps the engine beyond holdBoundSeconds() would keep the signal (or the stop it
// runs) out for ever: the watchdog then ends the process (hold_watchdog.h).
void runOnSignalContext(const char* fileName, const std::string& source, const char* name) {
  static Context* signalContext = nullptr;
  if (!signalContext) {
    HoldWatchdog watchdog(std::string("stop signal ") + name, holdBoundSeconds());
    signalContext = newContext();  // needs the heap lock too
    if (!signalContext) return;
  }
  // Every wait of the delivery for the engine is bounded, from the first (taking the lock) to
  // the last resume of the stop it runs.
  signalContext->boundedWait = std::string("stop signal ") + name;
  beginRequest(signalContext);
  evaluateReported(signalContext, fileName, source);
  endRequest(signalContext);
}

void deliveryLoop() {
  {
    std::lock_guard<std::mutex> hold(gStartMutex);
    gStarted++;
  }
  gStartCv.notify_all();
  unsigned char b;
  for (;;) {
    ssize_t n = read(gPipe[0], &b, 1);
    if (n < 0) continue;
    if (n == 0) return;
    const char* name = signalName(b);
    if (!name) continue;
    char text[257];
    std::snprintf(text, sizeof text, "if(System.control) System.control('%s')", name);
    runOnSignalContext("System", text, name);
  }
}

void install(int sig, void (*handler)(int), int flags, bool blockOthers = false) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  if (blockOthers) sigfillset(&sa.sa_mask);
  else sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

// The delivery thread never takes signals itself (they go to the threads that run scripts): it
// is started with every signal blocked, which it inherits from here. Returns once the thread
// waits in its loop, so that a later fork (System.daemonize) never copies it in the middle of
// its start-up, holding an allocator lock that no thread of the child would release.
void startDelivery() {
  std::unique_lock<std::mutex> hold(gStartMutex);
  unsigned before = gStarted;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread(deliveryLoop).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  gStartCv.wait(hold, [before] { return gStarted != before; });
}

}  // namespace

void armChildReaper() { install(SIGCHLD, childHandler, SA_RESTART, true); }

void restartSignalDelivery() {
  if (gPipe[0] >= 0) startDelivery();
}

void armSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(gPipe, O_CLOEXEC) != 0) {
      std::perror("rk2: signal pipe");
      return;
    }
    startDelivery();
  });
  armChildReaper();
  if (gPipe[1] < 0) return;
  install(SIGINT, stopSignalHandler, SA_RESTART);
  install(SIGQUIT, stopSignalHandler, SA_RESTART);
  install(SIGTERM, stopSignalHandler, SA_RESTART);
  install(SIGSEGV, segvHandler, SA_RESETHAND | SA_NODEFER);
  install(SIGHUP, SIG_IGN, 0);
  install(SIGPIPE, SIG_IGN, 0);
}

}  // namespace rk2
