// exe_path.cpp: the argv[0] rules (see exe_path.h).
#include "exe_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

namespace rk2 {

std::string runningExecutable() {
  char buf[kPathMax];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return "";
  return std::string(buf, static_cast<size_t>(n));
}

ExePath resolveExecutablePath(const std::string& argv0, const std::string& cwd) {
  ExePath r;
  std::string path = argv0;
  bool relative = path.empty() || path[0] == '.' || (path[0] != '/' && path[0] != '~');
  if (relative) path = cwd + "/" + path;
  size_t slash = path.rfind('/');
  r.dir = path.substr(0, slash + 1);
  r.base = path.substr(slash + 1);
  r.full = r.dir + r.base;
  return r;
}

ExePath locateExecutable(const std::string& argv0, const std::string& cwd, const std::string& running) {
  ExePath byRules = resolveExecutablePath(argv0, cwd);
  if (running.empty()) return byRules;
  // The rules' path is the running file itself when it is no link and resolves to it.
  struct stat st {};
  char real[PATH_MAX];
  if (lstat(byRules.full.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && realpath(byRules.full.c_str(), real) &&
      running == real)
    return byRules;
  return resolveExecutablePath(running, cwd);
}

}  // namespace rk2
