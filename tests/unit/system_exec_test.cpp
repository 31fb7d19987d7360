// system_exec_test.cpp: the child-process core behind System.exec (process.h): statuses,
// captured texts, descriptors and signal state of the child, the word splitting of the execv
// form, and the SIGCHLD collector under a flood of other children while several threads wait
// for their own.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "signals.h"

namespace {

using rk2::ProcessResult;
using rk2::ProcessSpec;

ProcessResult shell(const std::string& text, bool capture = true) {
  ProcessSpec spec;
  spec.argv = rk2::shellCommand(text);
  spec.capture = capture;
  return rk2::runProcess(spec);
}

TEST(Process, StatusesAndCapturedTexts) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    bool started;
    const char* out;
    const char* err;
  } cases[] = {
      {rk2::shellCommand("false"), 1, true, "", ""},
      {rk2::shellCommand("echo hi; echo oops >&2; exit 42"), 42, true, "hi\n", "oops\n"},
      {rk2::shellCommand("exit 255"), 255, true, "", ""},
      {rk2::shellCommand("printf 'a\\0b'; printf 'c\\0d' >&2"), 0, true, "a", "c"},  // cut at the first NUL
      {rk2::shellCommand("kill -KILL $$"), -1, true, "", ""},                        // ended by a signal
      {rk2::shellCommand("read line; echo status=$?"), 0, true, "status=1\n", ""},   // stdin at end of file
      {{"/bin/echo", "$HOME", "a;b"}, 0, true, "$HOME a;b\n", ""},                   // no shell
      {{"echo", "x"}, 255, false, "", ""},                                            // no search path
      {{"/nonexistent/program"}, 255, false, "", ""},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.argv = c.argv;
    spec.capture = true;
    ProcessResult r = rk2::runProcess(spec);
    std::string name = c.argv.back();
    EXPECT_EQ(r.error, "") << name;
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.started, c.started) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST(Process, BothStreamsLargeAtOnceAndTheCaptureLimit) {
  // stderr is filled first: reading stdout alone to its end would leave the child blocked.
  ProcessResult r = shell("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 700000 /dev/zero | tr '\\0' o");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(1000000, 'e'));
  EXPECT_EQ(r.out, std::string(700000, 'o'));

  ProcessSpec spec;
  spec.argv = rk2::shellCommand("head -c 5000 /dev/zero | tr '\\0' x; echo small >&2");
  spec.capture = true;
  spec.captureLimit = 1000;
  r = rk2::runProcess(spec);
  EXPECT_EQ(r.status, 0);  // the rest was read and dropped, the child was not blocked
  EXPECT_TRUE(r.outOverflow);
  EXPECT_EQ(r.outBytes, 5000u);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.errOverflow);
  EXPECT_EQ(r.err, "small\n");
}

TEST(Process, ChildGetsNoDescriptorsAndDefaultSignalState) {
  char path[] = "/tmp/rk2_exec_heldXXXXXX";
  int held = mkstemp(path);  // inheritable (no close-on-exec)
  ASSERT_GE(held, 0);
  ProcessResult r = shell("ls -l /proc/$$/fd");
  EXPECT_NE(r.out.find("pipe:"), std::string::npos) << r.out;  // the listing works
  EXPECT_EQ(r.out.find(path), std::string::npos) << r.out;
  close(held);
  unlink(path);

  // An ignored and a blocked signal of the host do not reach the program.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t usr1, mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &mask);
  r = shell("grep -E '^Sig(Blk|Ign)' /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, DetachedReportsWhetherTheProgramStarted) {
  struct Case {
    std::vector<std::string> argv;
    bool started;
  } cases[] = {{{"/bin/true"}, true}, {{"/nonexistent/program", "x"}, false}};
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.argv = c.argv;
    spec.wait = false;
    spec.capture = true;  // ignored without wait
    ProcessResult r = rk2::runProcess(spec);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 0) << c.argv[0];  // the intermediate process
    EXPECT_EQ(r.started, c.started) << c.argv[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST(Process, SplitBlanks) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"/bin/echo", {"/bin/echo"}},
      {"  /bin/echo  a\t\tb c  ", {"/bin/echo", "a", "b", "c"}},
      {"a\nb", {"a\nb"}},  // only spaces and tabs separate
  };
  for (const auto& c : cases) EXPECT_EQ(rk2::splitBlanks(c.text), c.words) << c.text;
}

bool hasZombie() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Several threads wait for their own children while other children end all the time and
// SIGCHLD arrives in floods: every waiter gets its own child's status, and the collector
// leaves no zombie behind.
TEST(Process, WaitersKeepTheirStatusesUnderASigchldFlood) {
  rk2::armChildReaper();
  std::atomic<bool> stop{false};
  std::atomic<int> flooded{0};
  std::thread flood([&] {
    while (!stop.load()) {
      pid_t pid = fork();
      if (pid == 0) _exit(7);
      if (pid > 0) flooded++;
      kill(getpid(), SIGCHLD);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  constexpr int kThreads = 4, kRuns = 30;
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> waiters;
  for (int t = 0; t < kThreads; t++) {
    waiters.emplace_back([&, t] {
      for (int i = 0; i < kRuns; i++) {
        int expected = (t * kRuns + i) % 250 + 1;
        bool capture = i % 2 == 0;
        ProcessResult r = shell((capture ? "echo " + std::to_string(expected) + "; " : std::string()) +
                                    "exit " + std::to_string(expected),
                                capture);
        std::string out = capture ? std::to_string(expected) + "\n" : "";
        if (r.status != expected || r.out != out || !r.error.empty()) {
          wrong++;
          failures[t] += "expected " + std::to_string(expected) + " got " + std::to_string(r.status) + " '" +
                         r.out + "' " + r.error + "\n";
        }
      }
    });
  }
  for (auto& w : waiters) w.join();
  stop = true;
  flood.join();
  EXPECT_EQ(wrong.load(), 0) << failures[0] << failures[1] << failures[2] << failures[3];
  EXPECT_GT(flooded.load(), 0);
  // Children ended after the last pass are collected by their own SIGCHLD: allow plenty of time.
  for (int i = 0; i < 200 && hasZombie(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(hasZombie());
  signal(SIGCHLD, SIG_DFL);
}

}  // namespace
