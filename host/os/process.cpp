// process.cpp: the host's child processes (process.h): fork and exec with captured output or
// detached, the registry of children being waited for, and the collector of other ended
// children that the SIGCHLD handler (signals.cpp) runs. The script natives over it live in
// builtins/system_exec.cpp.
//
// Children and their statuses. Terms: a child is *waited* while a runProcess call owns it (from
// before its fork until its own waitpid returned); a *pass* is one run of reapEndedChildren.
// Invariants:
//  1. A pass never collects a waited child: runProcess holds gForksInFlight from before fork
//     until the child's pid is in gWaited (or, when every slot is taken, until its waitpid
//     returned), and a pass collects nothing while gForksInFlight is non-zero.
//  2. A pass only peeks (waitid with WNOWAIT) before deciding. For the zombie it sees it reads
//     gForksInFlight first and gWaited second; together with invariant 1 this means a waited
//     zombie is always seen either as in flight or as registered.
//  3. A waited zombie stops a pass (waitid keeps returning it first). Its owner runs a pass right
//     after collecting it, so zombies behind it are collected then at the latest.
//  4. Between fork and exec the child makes async-signal-safe calls only; everything it needs
//     (argument vector, descriptors, limits) is prepared before the fork.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "process.h"

extern char** environ;

namespace rk2 {

namespace {

// ---- registry of waited children ------------------------------------------------------------
constexpr int kWaitSlots = 256;
std::atomic<pid_t> gWaited[kWaitSlots];  // 0: free slot
std::atomic<int> gForksInFlight{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the SIGCHLD handler reads these: they must be lock-free");

int registerWaited(pid_t pid) {
  for (int i = 0; i < kWaitSlots; i++) {
    pid_t expected = 0;
    if (gWaited[i].compare_exchange_strong(expected, pid)) return i;
  }
  return -1;
}

bool isWaited(pid_t pid) {
  for (const auto& slot : gWaited)
    if (slot.load() == pid) return true;
  return false;
}

// ---- descriptors ----------------------------------------------------------------------------
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// A pipe whose ends are close-on-exec (no other child inherits them) and above the standard
// descriptors (the host's own 0-2 may be closed; the child moves ends onto them).
bool makePipe(Pipe* p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  p->read = Fd(fds[0]);
  p->write = Fd(fds[1]);
  for (Fd* end : {&p->read, &p->write}) {
    if (end->get() >= 3) continue;
    int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    *end = Fd(moved);
  }
  return true;
}

std::string errorText(int error) {
  char buf[256];
  return strerror_r(error, buf, sizeof buf);  // the GNU form returns the text
}

// The highest descriptor number the closing loop has to reach when close_range is missing.
unsigned int descriptorLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20))
    return 1u << 20;
  return static_cast<unsigned int>(rl.rlim_cur);
}

// ---- the child --------------------------------------------------------------------------------
// Setup steps of the child that can fail. The child reports a failure through the status pipe
// as {stage, errno}; an exec failure is no error for the caller (status 255, not started).
enum ChildStage : int {
  kStageExec,
  kStageDup2Stdin,
  kStageDup2Stdout,
  kStageDup2Stderr,
  kStageDaemonFork,
  kStageOpenDevNull,
  kStageRedirectStdout,
  kStageRedirectStderr,
  kStageCount
};
const char* const kStageMessages[kStageCount] = {
    nullptr,
    "Error in dup2 stdin",
    "Error in dup2 stdout",
    "Error in dup2 stderr",
    "Unable to daemonize (fork())",
    "Unable to open /dev/null",
    "Unable to redirect stdout to /dev/null",
    "Unable to redirect stderr to /dev/null",
};

struct ChildReport {
  int stage;
  int error;
};

// Everything the child needs, prepared before the fork.
struct ChildPlan {
  char* const* argv;
  bool wait;
  bool capture;
  int inFd, outFd, errFd;  // pipe ends that become 0, 1, 2 (capture only)
  int statusFd;            // write end of the status pipe, close-on-exec
  unsigned int fdLimit;
};

[[noreturn]] void childFail(int statusFd, int stage) {
  ChildReport report{stage, errno};
  ssize_t n = write(statusFd, &report, sizeof report);
  (void)n;
  _exit(255);
}

// Closes every descriptor from 3 up except `keep`. Async-signal-safe.
void closeFrom3Except(int keep, unsigned int limit) {
  unsigned int k = static_cast<unsigned int>(keep);
  bool ranged = (k <= 3 || close_range(3, k - 1, 0) == 0) && close_range(k + 1, ~0u, 0) == 0;
  if (ranged) return;
  for (unsigned int fd = 3; fd < limit; fd++)
    if (fd != k) close(static_cast<int>(fd));
}

// Standard streams onto /dev/null: 0 opened (it must come out as 0), 1 and 2 duplicated from
// it. Returns the failed stage, or -1. Async-signal-safe.
int redirectToDevNull() {
  close(0);
  close(1);
  close(2);
  int fd = open("/dev/null", O_RDWR);
  if (fd != 0) {
    if (fd > 0) close(fd);
    return kStageOpenDevNull;
  }
  if (dup2(0, 1) < 0) return kStageRedirectStdout;
  if (dup2(0, 2) < 0) return kStageRedirectStderr;
  return -1;
}

[[noreturn]] void childMain(const ChildPlan& plan) {
  // Ignored signals would stay ignored in the program, and the host's handlers must not run
  // here: every catchable signal goes back to its default (signals are still blocked).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; sig++)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  if (plan.capture) {
    if (dup2(plan.inFd, 0) < 0) childFail(plan.statusFd, kStageDup2Stdin);
    if (dup2(plan.outFd, 1) < 0) childFail(plan.statusFd, kStageDup2Stdout);
    if (dup2(plan.errFd, 2) < 0) childFail(plan.statusFd, kStageDup2Stderr);
  }
  closeFrom3Except(plan.statusFd, plan.fdLimit);
  if (!plan.wait) {  // detach: the intermediate process ends at once, the grandchild runs on
    pid_t grandchild = fork();
    if (grandchild < 0) childFail(plan.statusFd, kStageDaemonFork);
    if (grandchild > 0) _exit(0);
    int stage = redirectToDevNull();
    if (stage >= 0) childFail(plan.statusFd, stage);
    setsid();
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.argv[0], plan.argv, environ);
  childFail(plan.statusFd, kStageExec);
}

// ---- the parent -------------------------------------------------------------------------------
// A forked child owned by runProcess: registered until collected; collected at the latest when
// the object goes (so an early return or an exception never leaves it to the SIGCHLD pass).
class WaitedChild {
 public:
  WaitedChild(pid_t pid, int slot, bool holdsPasses) : pid_(pid), slot_(slot), holdsPasses_(holdsPasses) {}
  ~WaitedChild() { collect(); }
  WaitedChild(const WaitedChild&) = delete;
  WaitedChild& operator=(const WaitedChild&) = delete;

  // The exit status, -1 when a signal ended it (or its status was lost).
  int collect() {
    if (collected_) return status_;
    collected_ = true;
    int wstatus = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &wstatus, 0);
    } while (got < 0 && errno == EINTR);
    if (slot_ >= 0) gWaited[slot_].store(0);
    if (holdsPasses_) gForksInFlight.fetch_sub(1);
    reapEndedChildren();  // zombies that ours kept from a pass (invariant 3)
    status_ = got == pid_ && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return status_;
  }

 private:
  pid_t pid_;
  int slot_;
  bool holdsPasses_;
  bool collected_ = false;
  int status_ = -1;
};

// Reads up to `size` bytes until end of file.
size_t readFully(int fd, void* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, static_cast<char*>(data) + got, size - got);
    if (n > 0) got += static_cast<size_t>(n);
    else if (n == 0 || errno != EINTR) break;
  }
  return got;
}

// One captured stream: text kept up to its first NUL byte and the limit.
struct Capture {
  Fd* fd;
  std::string* text;
  size_t* bytes;
  bool* overflow;
  bool cut = false;  // the first NUL byte has been seen: the rest is dropped

  void append(const char* data, size_t n, size_t limit) {
    if (cut) return;
    if (const void* nul = std::memchr(data, 0, n)) {
      n = static_cast<size_t>(static_cast<const char*>(nul) - data);
      cut = true;
    }
    *bytes += n;
    if (*overflow) return;
    bool fits = text->size() + n <= limit;
    if (fits) {
      try {
        text->append(data, n);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    *overflow = true;
    std::string().swap(*text);
  }
};

// Reads both streams to their end, whichever has data, so that the child never blocks on a full
// pipe while the other is being read.
void drain(Capture* streams, int count, size_t limit) {
  char buf[16384];
  for (;;) {
    struct pollfd pfd[2];
    Capture* owner[2];
    int n = 0;
    for (int i = 0; i < count; i++) {
      if (streams[i].fd->get() < 0) continue;
      pfd[n] = {streams[i].fd->get(), POLLIN, 0};
      owner[n++] = &streams[i];
    }
    if (n == 0) return;
    if (poll(pfd, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;  // the ends close below: a child still writing gets SIGPIPE
    }
    for (int i = 0; i < n; i++) {
      if (!pfd[i].revents) continue;
      ssize_t got = read(pfd[i].fd, buf, sizeof buf);
      if (got > 0) owner[i]->append(buf, static_cast<size_t>(got), limit);
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) owner[i]->fd->reset();
    }
  }
}

}  // namespace

std::vector<std::string> shellCommand(const std::string& text) { return {"/bin/sh", "-c", text}; }

std::vector<std::string> splitBlanks(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') i++;
    if (i > start) words.emplace_back(text, start, i - start);
  }
  return words;
}

void reapEndedChildren() {
  for (int round = 0; round < 4096; round++) {  // bounded: a handler must end
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;  // ECHILD: no children
    if (info.si_pid == 0) return;                                            // none has ended
    if (gForksInFlight.load() > 0) return;  // invariant 2: in flight first,
    if (isWaited(info.si_pid)) return;      // registry second
    if (waitpid(info.si_pid, nullptr, WNOHANG) < 0 && errno != ECHILD && errno != EINTR) return;
  }
}

ProcessResult runProcess(const ProcessSpec& spec) {
  ProcessResult r;
  if (spec.argv.empty()) {
    r.error = "no program to run";
    return r;
  }
  std::vector<char*> argv;
  for (const std::string& word : spec.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  bool capture = spec.wait && spec.capture;
  Pipe errPipe, outPipe, inPipe, statusPipe;
  if (capture) {
    if (!makePipe(&errPipe)) {
      r.error = "Unable to create pipe errfd";
      return r;
    }
    if (!makePipe(&outPipe)) {
      r.error = "Unable to create pipe outfd";
      return r;
    }
    if (!makePipe(&inPipe)) {
      r.error = "Unable to create pipe infd " + errorText(errno);
      return r;
    }
    inPipe.write.reset();  // the child's standard input reads end of file
  }
  if (!makePipe(&statusPipe)) {
    r.error = "Unable to create pipe statusfd " + errorText(errno);
    return r;
  }
  ChildPlan plan{};
  plan.argv = argv.data();
  plan.wait = spec.wait;
  plan.capture = capture;
  plan.inFd = inPipe.read.get();
  plan.outFd = outPipe.write.get();
  plan.errFd = errPipe.write.get();
  plan.statusFd = statusPipe.write.get();
  plan.fdLimit = descriptorLimit();

  // Signals stay blocked across the fork: no handler of the host runs in the child, and this
  // thread registers the pid before it takes a SIGCHLD itself.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  gForksInFlight.fetch_add(1);
  pid_t pid = fork();
  if (pid == 0) childMain(plan);
  int forkError = errno;
  int slot = pid > 0 ? registerWaited(pid) : -1;
  bool holdsPasses = pid > 0 && slot < 0;  // registry full: no pass collects anything until ours is
  if (!holdsPasses) gForksInFlight.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    r.error = "Unable to fork (" + errorText(forkError) + ")";
    return r;
  }
  WaitedChild child(pid, slot, holdsPasses);

  statusPipe.write.reset();
  outPipe.write.reset();
  errPipe.write.reset();
  inPipe.read.reset();
  // End of file here once the program runs (close-on-exec) or the child died.
  ChildReport report{-1, 0};
  bool reported = readFully(statusPipe.read.get(), &report, sizeof report) == sizeof report;
  statusPipe.read.reset();

  if (capture) {
    Capture streams[2] = {{&outPipe.read, &r.out, &r.outBytes, &r.outOverflow},
                          {&errPipe.read, &r.err, &r.errBytes, &r.errOverflow}};
    drain(streams, 2, spec.captureLimit);
  }
  r.status = child.collect();
  r.started = !reported;
  if (reported && report.stage > kStageExec && report.stage < kStageCount) {
    r.error = kStageMessages[report.stage];
    r.out.clear();
    r.err.clear();
  }
  return r;
}

const char* daemonizeProcess() {
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = fork();
  if (pid < 0) return kStageMessages[kStageDaemonFork];
  if (pid > 0) _exit(0);
  // The child has no children, and the threads that were forking or waiting are gone with
  // their registrations: start the registry afresh so that passes are not held up forever.
  for (auto& slot : gWaited) slot.store(0);
  gForksInFlight.store(0);
  int stage = redirectToDevNull();
  if (stage >= 0) return kStageMessages[stage];
  setsid();
  return nullptr;
}

}  // namespace rk2
