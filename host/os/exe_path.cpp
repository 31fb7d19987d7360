// exe_path.cpp: the argv[0] rules (see exe_path.h).
#include "exe_path.h"

namespace rk2 {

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

}  // namespace rk2
