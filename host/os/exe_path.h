// exe_path.h: where the executable lives. The host works from the executable's directory, so
// every relative path of the application is relative to the installation directory.
#pragma once

#include <string>

namespace rk2 {

struct ExePath {
  std::string dir;   // directory part, ending in '/'
  std::string base;  // base name
  std::string full;  // dir + base: the new argv[0]
};

constexpr size_t kPathMax = 4096;

// Applies the start-up rules to argv[0] given the current working directory: a path that
// begins with '.' or with neither '/' nor '~' gets cwd + "/" in front.
ExePath resolveExecutablePath(const std::string& argv0, const std::string& cwd);

// The file of the running executable as the system knows it (/proc/self/exe: absolute, every
// symbolic link resolved), or "" when the system does not tell.
std::string runningExecutable();

// Where the executable lives: the start-up rules' path when it is the running executable
// itself (or `running` is unknown), else `running`. So a start through PATH from another
// directory, or through a symbolic link, finds the real installation directory.
ExePath locateExecutable(const std::string& argv0, const std::string& cwd, const std::string& running);

}  // namespace rk2
