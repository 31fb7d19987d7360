// hold_watchdog.h: a bound on waiting for the engine. A HoldWatchdog is armed around a wait
// that a script holding the heap lock could make endless (a stop signal waiting for the lock,
// the evaluation of a configuration file); when it is not disarmed within its bound, the host
// logs natively which script file and line held the engine and for how long, then ends the
// process with kHeldExitStatus: no stop signal could reach the scripts any more.
#ifndef RK2_HOLD_WATCHDOG_H
#define RK2_HOLD_WATCHDOG_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace rk2 {

// Exit status of a process ended because a script held the engine beyond the bound.
constexpr int kHeldExitStatus = 3;

// The bound in seconds: RK2_STOP_BOUND_S in the environment (a positive number), else 10.
double holdBoundSeconds();

// "<file>:<line>" of the script that holds the heap lock now and how long it has held it
// (ms), sampled on the holder's own thread; file "" when it cannot be told within a second.
struct HolderSample {
  std::string file;
  int line = 0;
  double heldMs = 0;
  bool held = false;  // someone held the lock when asked
};
HolderSample sampleHeapHolder();

class HoldWatchdog {
 public:
  // `what` names the wait in the log line ("stop signal SIGTERM", "evaluating 'configs/x.js'").
  // `evalFile`, when given, is the file whose text runs as eval code during the wait: a frame of
  // eval code (which the engine names "input") is reported under that name.
  HoldWatchdog(std::string what, double seconds, std::string evalFile = std::string());
  ~HoldWatchdog();  // disarms
  void disarm();

  HoldWatchdog(const HoldWatchdog&) = delete;
  HoldWatchdog& operator=(const HoldWatchdog&) = delete;

 private:
  void watch();

  std::string what_;
  double seconds_;
  std::string evalFile_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace rk2

#endif
