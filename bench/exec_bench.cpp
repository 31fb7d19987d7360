// exec_bench.cpp: commands per second of System.exec("true", null, true) (shell form, output
// captured) through the script API, against a plain fork + exec of /bin/sh -c true + waitpid from
// C++ in the same process, and the native core (rk2::runProcess) between the two.
// Short rounds of the three paths alternate, so that a busy machine slows all of them alike; the
// best round of each path and the median of the per-round ratios are reported.
// Goal: script / plain >= 0.5 (median ratio).
//
// usage: exec_bench [commands per round, default 50] [rounds, default 20]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"
#include "runtime.h"
#include "system_object.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// (a) the floor: fork, exec /bin/sh -c true, wait.
double plainRound(int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", "true", static_cast<char*>(nullptr));
      _exit(255);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "plain fork/exec failed\n");
      std::exit(1);
    }
  }
  return n / seconds(start);
}

// (b) the native core with capture, as System.exec drives it.
double nativeRound(int n) {
  rk2::ProcessSpec spec;
  spec.argv = rk2::shellCommand("true");
  spec.capture = true;
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    rk2::ProcessResult r = rk2::runProcess(spec);
    if (r.status != 0 || !r.error.empty()) {
      std::fprintf(stderr, "runProcess failed: %s\n", r.error.c_str());
      std::exit(1);
    }
  }
  return n / seconds(start);
}

// (c) the script path: a loop evaluated on the root context.
double scriptRound(int n) {
  std::string source = "for (var i = 0; i < " + std::to_string(n) +
                       "; i++) { var r = System.exec('true', null, true);"
                       " if (r.returnValue !== 0 || r.stdout !== '') throw new Error('exec failed'); }";
  rk2::Context* root = rk2::rootContext();
  rk2::beginRequest(root);
  auto start = Clock::now();
  bool ok = rk2::evaluateReported(root, "exec_bench", source);
  double rate = n / seconds(start);
  rk2::endRequest(root);
  if (!ok) std::exit(2);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 50;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  if (n <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: exec_bench [commands per round] [rounds]\n");
    return 1;
  }
  if (!rk2::initJSRunTime()) return 1;
  rk2::Context* root = rk2::rootContext();
  rk2::beginRequest(root);
  rk2::registerSystem(root);
  rk2::endRequest(root);

  scriptRound(10);  // warm-up: the first exec pays for the engine's first allocations
  double plain = 0, native = 0, script = 0;
  std::vector<double> nativeRatio, scriptRatio;
  for (int r = 0; r < rounds; r++) {
    double a = plainRound(n), b = nativeRound(n), c = scriptRound(n);
    plain = std::max(plain, a);
    native = std::max(native, b);
    script = std::max(script, c);
    nativeRatio.push_back(b / a);
    scriptRatio.push_back(c / a);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double ratio = median(scriptRatio);
  std::printf("commands per round %d, rounds %d (best round of each; median of the per-round ratios)\n", n, rounds);
  std::printf("(a) plain fork + exec /bin/sh -c true + waitpid : %8.1f /s\n", plain);
  std::printf("(b) rk2::runProcess, captured                    : %8.1f /s  (%.2f of a)\n", native,
              median(nativeRatio));
  std::printf("(c) System.exec('true', null, true) from script  : %8.1f /s  (%.2f of a)\n", script, ratio);
  std::printf("goal (c)/(a) >= 0.5: %s\n", ratio >= 0.5 ? "goal met" : "goal NOT met");
  rk2::destroyJSRunTime();
  return 0;
}
