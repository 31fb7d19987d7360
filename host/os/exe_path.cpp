// exe_path.cpp: the argv[0] rules (see exe_path.h).
#include "exe_path.h"

#include <unistd.h>

namespace rk2 {

std::string runningExecutable() {
  char buf[kPathMax];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return "";
  return std::string(buf, static_cast<size_t>(n));
}

ExePath resolveExecutablePath(const std::string& argv0, const std::string& cwd, const std::string& running) {
  ExePath r;
  std::string path = running.empty() ? argv0 : running;
  bool relative = path.empty() || path[0] == '.' || (path[0] != '/' && path[0] != '~');
  if (relative) path = cwd + "/" + path;
  size_t slash = path.rfind('/');
  r.dir = path.substr(0, slash + 1);
  r.base = path.substr(slash + 1);
  r.full = r.dir + r.base;
  return r;
}

}  // namespace rk2
