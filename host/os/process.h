// process.h: the host's child processes: running a program with an argument vector (waited for,
// with or without captured output, or detached in a session of its own) and collecting ended
// children from the SIGCHLD handler without ever taking a status that runProcess waits for.
// Implemented in process.cpp; used by System.exec / System.open / System.daemonize (system_exec.cpp) and the SIGCHLD handler (signals.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rk2 {

// What to run and how.
struct ProcessSpec {
  // The program path first, then its arguments. Executed as given: no shell, no search path.
  std::vector<std::string> argv;
  // true: wait for the program. false: detach it (double fork, new session, /dev/null on its
  // standard streams) and wait only for the intermediate process, which ends at once.
  bool wait = true;
  // With wait: standard output and error through pipes, read to their end while the program
  // runs; standard input reads end of file. Without: the standard streams are inherited.
  bool capture = false;
  // Bytes kept per stream (before its first NUL byte); the rest is read and dropped.
  size_t captureLimit = SIZE_MAX;
};

struct ProcessResult {
  std::string error;     // non-empty: the child could not be set up (the other fields are void)
  bool started = false;  // the program image was executed
  int status = 0;        // exit status (255: the program could not be executed), -1: ended by a signal
  std::string out, err;  // captured texts, each ending before its stream's first NUL byte
  // Text length of each stream (kept or not), and whether it was longer than captureLimit (or
  // memory ran out): then the text is dropped.
  size_t outBytes = 0, errBytes = 0;
  bool outOverflow = false, errOverflow = false;
};

// Runs `spec` (blocking; call it with the script request suspended). Only async-signal-safe
// calls happen between fork and exec; every descriptor from 3 up is closed in the child, signal
// dispositions and the signal mask are reset to the defaults.
ProcessResult runProcess(const ProcessSpec& spec);

// The argument vector of a shell command: /bin/sh -c <text>.
std::vector<std::string> shellCommand(const std::string& text);

// Splits `text` at blanks (space, tab); a run of blanks separates like one, leading and trailing
// blanks are dropped.
std::vector<std::string> splitBlanks(const std::string& text);

// Collects ended children that no runProcess call waits for, without blocking. Async-signal-safe:
// the SIGCHLD handler calls it, and every runProcess call runs it once its own child is collected.
void reapEndedChildren();

// Turns the process into a daemon: forks (the parent exits 0), forgets the children that the
// parent's threads were waiting for, puts /dev/null on the standard streams and starts a
// session. Returns nullptr in the daemon, or the text of the step that failed.
const char* daemonizeProcess();

}  // namespace rk2
