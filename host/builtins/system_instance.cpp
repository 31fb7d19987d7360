// system_instance.cpp: the natives that keep one agent per installation directory and write
// the daemon's process-id file: System.lockInstance and System.writePidFile. Neither follows a
// symbolic link at the final path, and neither overwrites what names another live agent.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mjs_util.h"
#include "system_object.h"

namespace rk2 {

namespace {


// The lock file of this process once taken: open for the process's life (close-on-exec, so no
// command inherits it; a fork for the daemon shares it, and the lock goes with it).
int gInstanceFd = -1;

// The process id written at the start of the open file `fd` (0 when none).
long pidIn(int fd) {
  char buf[32] = {0};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = std::strtol(buf, nullptr, 10);
  return pid > 0 ? pid : 0;
}

// Replaces the content of `fd` by "<pid>\n"; true on success.
bool writePid(int fd, long pid) {
  std::string text = std::to_string(pid) + "\n";
  return ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

bool processAlive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Opens `path` for reading and writing, created when missing, never through a symbolic link;
// "" or the cause.
std::string openNoFollow(const std::string& path, int* fd) {
  *fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (*fd < 0) return errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
  struct stat st {};
  if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(*fd);
    *fd = -1;
    return "it is not a regular file";
  }
  return "";
}

}  // namespace

// System.lockInstance(path): takes the exclusive lock (flock) of the file `path` for the rest of
// the process's life and writes this process's id into it. {locked: true} when this process
// holds it (a later call only writes the id again, as the daemon does after its fork);
// {locked: false, pid} when another process holds it (pid 0: not told); {locked: false,
// error} when the file cannot be used.
JSBool sysLockInstance(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.lockInstance(<path>)");
  if (!a.need(1)) return JS_FALSE;
  std::string path, error;
  if (!a.path(0, &path)) return mjs::fail(cx, "System.lockInstance: the path holds a NUL byte");
  long holder = 0;
  bool locked = mjs::unlocked(cx, [&] {
    if (gInstanceFd < 0) {
      int fd;
      error = openNoFollow(path, &fd);
      if (!error.empty()) return false;
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) holder = pidIn(fd);
        else error = std::strerror(errno);
        close(fd);
        return false;
      }
      gInstanceFd = fd;
    }
    if (!writePid(gInstanceFd, static_cast<long>(getpid()))) error = std::strerror(errno);
    return true;
  });
  if (locked) {
    *rval = OBJECT_TO_JSVAL(mjs::record(cx, {{"locked", JSVAL_TRUE}}));
  } else if (!error.empty()) {
    *rval = OBJECT_TO_JSVAL(mjs::record(cx, {{"locked", JSVAL_FALSE}, {"error", mjs::bytesValue(cx, error)}}));
  } else {
    *rval = OBJECT_TO_JSVAL(
        mjs::record(cx, {{"locked", JSVAL_FALSE}, {"pid", mjs::numberValue(cx, static_cast<double>(holder))}}));
  }
  return JS_TRUE;
}

// System.writePidFile(path): writes this process's id into `path`, created when missing, never
// through a symbolic link, and never over the id of another live process. "" or the cause.
JSBool sysWritePidFile(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "System.writePidFile(<path>)");
  if (!a.need(1)) return JS_FALSE;
  std::string path, error;
  if (!a.path(0, &path)) return mjs::fail(cx, "System.writePidFile: the path holds a NUL byte");
  mjs::unlocked(cx, [&] {
    int fd;
    error = openNoFollow(path, &fd);
    if (!error.empty()) return false;
    long self = static_cast<long>(getpid()), named = pidIn(fd);
    if (named != self && processAlive(named)) error = "it names the live process " + std::to_string(named);
    else if (!writePid(fd, self) || fsync(fd) != 0) error = std::strerror(errno);
    close(fd);
    return error.empty();
  });
  *rval = mjs::bytesValue(cx, error);
  return JS_TRUE;
}

}  // namespace rk2
