// hold_watchdog.cpp: the bound on waiting for the engine (see hold_watchdog.h). The holder's
// file and line are read on the holder's own thread: a real-time signal interrupts it and its
// handler reads the innermost script frame of the context that holds the lock. That read is made
// only on the way out of a stuck process (a read that cannot finish within a second is given
// up, and the process ends all the same).
#include "hold_watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "runtime.h"

namespace rk2 {

namespace {

// The sample the holder's signal handler leaves (plain memory: written before `ready`).
char gSampleFile[512];
int gSampleLine = 0;
std::atomic<bool> gSampleReady{false};

int sampleSignal() { return SIGRTMIN + 2; }

void sampleHandler(int) {
  std::string file;
  int line = 0;
  if (heapHeldByThisThread() && innermostHolderFrame(&file, &line)) {
    std::snprintf(gSampleFile, sizeof gSampleFile, "%s", file.c_str());
    gSampleLine = line;
  }
  gSampleReady.store(true);
}

}  // namespace

double holdBoundSeconds() {
  const char* text = std::getenv("RK2_STOP_BOUND_S");
  if (text) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end != text && v > 0) return v;
  }
  return 10.0;
}

HolderSample sampleHeapHolder() {
  HolderSample s;
  pthread_t thread;
  if (!heapHolder(&thread, &s.heldMs)) return s;
  s.held = true;
  struct sigaction sa {};
  sa.sa_handler = sampleHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(sampleSignal(), &sa, nullptr);
  gSampleFile[0] = '\0';
  gSampleLine = 0;
  gSampleReady.store(false);
  if (pthread_kill(thread, sampleSignal()) != 0) return s;
  for (int i = 0; i < 100 && !gSampleReady.load(); i++) usleep(10000);
  if (gSampleReady.load()) {
    s.file = gSampleFile;
    s.line = gSampleLine;
  }
  return s;
}

HoldWatchdog::HoldWatchdog(std::string what, double seconds, std::string evalFile)
    : what_(std::move(what)), seconds_(seconds), evalFile_(std::move(evalFile)) {
  try {
    thread_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    // No thread to be had (resources exhausted): the wait goes unwatched rather than failing.
  }
}

HoldWatchdog::~HoldWatchdog() {
  disarm();
  if (thread_.joinable()) thread_.join();
}

void HoldWatchdog::disarm() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    disarmed_ = true;
  }
  cv_.notify_all();
}

void HoldWatchdog::watch() {
  {
    std::unique_lock<std::mutex> hold(mutex_);
    auto bound = std::chrono::duration<double>(seconds_);
    if (cv_.wait_for(hold, bound, [this] { return disarmed_; })) return;
  }
  HolderSample s = sampleHeapHolder();
  if (!evalFile_.empty() && s.file == "input") s.file = evalFile_;  // the engine's name of eval code
  char text[1024];
  if (!s.held) {
    std::snprintf(text, sizeof text, "rk2: %s: not done within %g s; ending the process", what_.c_str(), seconds_);
  } else {
    std::snprintf(text, sizeof text,
                  "rk2: %s: not done within %g s, the engine held by script %s:%d for %.0f ms; ending the process",
                  what_.c_str(), seconds_, s.file.empty() ? "(unknown)" : s.file.c_str(), s.line, s.heldMs);
  }
  std::fprintf(stderr, "%s\n", text);
  std::fflush(nullptr);
  syslog(LOG_ERR, "%s", text);
  _exit(kHeldExitStatus);
}

}  // namespace rk2
