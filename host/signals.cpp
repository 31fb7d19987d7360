// signals.cpp: signal arming and delivery (see signals.h).
#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bytestring.h"
#include "crash_report.h"
#include "runtime.h"

namespace rk2 {

namespace {

// The signal pipe: the stop handler writes to end 1 and the delivery thread reads end 0; both stay
// -1 until armSignals creates the pipe, close-on-exec.
int gPipe[2] = {-1, -1};

// Only one write of the signal number as a single byte happens in the handler, since write may be
// called there; if the write fails, that signal is dropped.
void stopSignalHandler(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t rc = write(gPipe[1], &b, 1);  // async-signal-safe hand-off
  (void)rc;
}

// Reports the crash with the current script's text converted to bytes and the number 11, then ends
// with status 1; SA_RESETHAND makes a second fault take the default action.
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

// Reads one byte per signal: failed reads are retried, end of file ends the thread, and bytes
// other than the three stop signals are skipped. Each stop signal becomes a System.control call on
// the root context, made only when System.control is defined.
void deliveryLoop() {
  unsigned char b;
  for (;;) {
    ssize_t n = read(gPipe[0], &b, 1);
    if (n < 0) continue;
    if (n == 0) return;
    const char* name = signalName(b);
    if (!name) continue;
    char text[257];
    std::snprintf(text, sizeof text, "if(System.control) System.control('%s')", name);
    runOnRootContext("System", text);
  }
}

void install(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

// The pipe and thread are created at most once; every later call installs the handlers again, but
// only when the pipe exists.
void armSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(gPipe, O_CLOEXEC) != 0) {
      std::perror("rk2: signal pipe");
      return;
    }
    // The delivery thread never takes signals itself (they go to the threads that run
    // scripts): it is started with every signal blocked, which it inherits from here.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread(deliveryLoop).detach();
    // Restoring the mask right away leaves only the new thread with every signal blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  });
  if (gPipe[1] < 0) return;
  install(SIGINT, stopSignalHandler, SA_RESTART);
  install(SIGQUIT, stopSignalHandler, SA_RESTART);
  install(SIGTERM, stopSignalHandler, SA_RESTART);
  install(SIGSEGV, segvHandler, SA_RESETHAND | SA_NODEFER);
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  install(SIGHUP, SIG_IGN, 0);
  install(SIGPIPE, SIG_IGN, 0);
}

}  // namespace rk2
