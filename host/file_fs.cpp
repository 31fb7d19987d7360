// file_fs.cpp: the path and directory natives of File: status, remove, setTime, createDir,
// changeDir, openDir, removeDir and getCurrentWorkingDir.
// Path operations report failure by returning false, never by throwing. Every system call
// runs with the request suspended (a file system can block); arguments are read before and
// results pushed after, so no engine call happens while suspended.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bytestring.h"
#include "file_class.h"
#include "runtime.h"

namespace rk2 {

namespace {

// Longest openDir argument, terminating byte included.
constexpr size_t kPathBuffer = 4096;

// The path argument at `idx` as bytes. A path holding a NUL byte names no file: the system
// would see only the part before it, so such a path is refused (false).
bool pathArg(duk_context* ctx, duk_idx_t idx, std::string* path) {
  *path = getBytes(ctx, idx);
  return path->find('\0') == std::string::npos;
}

// File.status(path): { size, time, type } of the path itself (a final link is not followed),
// or false when it does not exist.
bool fileStatus(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "File.status(<path>)")) return false;
  std::string path;
  struct stat st {};
  bool ok = false;
  if (pathArg(ctx, 0, &path)) {
    SuspendGuard unlocked(ctx);
    ok = lstat(path.c_str(), &st) == 0;
  }
  if (!ok) {
    duk_push_false(ctx);
    return true;
  }
  duk_push_object(ctx);
  duk_push_number(ctx, static_cast<double>(st.st_size));
  duk_put_prop_string(ctx, -2, "size");
  duk_push_number(ctx, static_cast<double>(st.st_mtime) * 1000.0);
  duk_put_prop_string(ctx, -2, "time");
  duk_push_string(ctx, S_ISDIR(st.st_mode) ? "dir" : "file");
  duk_put_prop_string(ctx, -2, "type");
  return true;
}

// Runs `op` on the path argument with the request suspended; pushes whether it succeeded.
template <typename Op>
bool pathOperation(duk_context* ctx, Op op) {
  std::string path;
  bool ok = false;
  if (pathArg(ctx, 0, &path)) {
    SuspendGuard unlocked(ctx);
    ok = op(path.c_str());
  }
  duk_push_boolean(ctx, ok);
  return true;
}

bool fileRemove(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "File.remove(<path>)")) return false;
  return pathOperation(ctx, [](const char* p) { return std::remove(p) == 0; });
}

// File.setTime(path, time): access and modification time from milliseconds, truncated to
// whole seconds.
bool fileSetTime(duk_context* ctx) {
  if (!checkArgs(ctx, 2, "File.setTime(<path>, <time>)")) return false;
  double ms = duk_to_number(ctx, 1);
  double seconds = std::trunc(ms / 1000.0);
  // A time that is not a number or does not fit the system's time type sets nothing.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15) {
    duk_push_false(ctx);
    return true;
  }
  time_t t = static_cast<time_t>(seconds);
  return pathOperation(ctx, [t](const char* p) {
    struct utimbuf times {};
    times.actime = t;
    times.modtime = t;
    return utime(p, &times) == 0;
  });
}

// File.createDir(path): one directory, mode 0775 less the process's mask; true as well when
// the path already is a directory.
bool fileCreateDir(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "File.createDir(<path>)")) return false;
  return pathOperation(ctx, [](const char* p) {
    if (mkdir(p, 0775) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
  });
}

bool fileChangeDir(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "File.changeDir(<path>)")) return false;
  return pathOperation(ctx, [](const char* p) { return chdir(p) == 0; });
}

bool fileRemoveDir(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "File.removeDir(<path>)")) return false;
  return pathOperation(ctx, [](const char* p) { return rmdir(p) == 0; });
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

struct DirEntry {
  std::string name;
  bool dir;
};

// The entries of `dir` whose names match `pattern` (shell wildcards; '*' and '?' also match a
// leading dot), in the system's order. Each entry's type is that of its target, links
// followed; entries whose status cannot be read (dangling links) are left out.
std::vector<DirEntry> listDirectory(const std::string& dir, const std::string& pattern) {
  std::vector<DirEntry> entries;
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return entries;
  std::string prefix = dir == "/" ? dir : dir + "/";
  while (const dirent* e = readdir(d.get())) {
    if (fnmatch(pattern.c_str(), e->d_name, 0) != 0) continue;
    struct stat st {};
    if (stat((prefix + e->d_name).c_str(), &st) != 0) continue;
    entries.push_back({e->d_name, S_ISDIR(st.st_mode)});
  }
  return entries;
}

// File.openDir(pattern): [{name, type}] for "directory/wildcards".
bool fileOpenDir(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "File.openDir(<path>)")) return false;
  std::string arg = getBytes(ctx, 0);
  duk_idx_t result = duk_push_array(ctx);
  size_t slash = arg.rfind('/');
  if (slash == std::string::npos) return reportError(ctx, "File.openDir: missing matching pattern");
  // An argument that does not fit the path buffer, or holds a NUL byte, names no directory
  // that could be opened.
  if (arg.size() >= kPathBuffer || arg.find('\0') != std::string::npos) return true;
  std::string dir = arg.substr(0, slash);
  if (dir.empty()) dir = "/";  // "/x*" lists the root directory
  std::string pattern = arg.substr(slash + 1);
  std::vector<DirEntry> entries;
  {
    SuspendGuard unlocked(ctx);
    entries = listDirectory(dir, pattern);
  }
  duk_uarridx_t i = 0;
  for (const DirEntry& e : entries) {
    duk_push_object(ctx);
    pushBytes(ctx, e.name);
    duk_put_prop_string(ctx, -2, "name");
    duk_push_string(ctx, e.dir ? "dir" : "file");
    duk_put_prop_string(ctx, -2, "type");
    duk_put_prop_index(ctx, result, i++);
  }
  return true;
}

// File.getCurrentWorkingDir(): the working directory, whatever its length; undefined when
// the system cannot tell it (for example after the directory was removed).
bool fileGetCurrentWorkingDir(duk_context* ctx) {
  std::string buf(512, '\0');
  bool ok = false;
  {
    SuspendGuard unlocked(ctx);
    for (;;) {
      if (getcwd(&buf[0], buf.size()) != nullptr) {
        ok = true;
        break;
      }
      if (errno != ERANGE || buf.size() >= (size_t{1} << 20)) break;
      buf.assign(buf.size() * 2, '\0');
    }
  }
  if (!ok) return true;
  buf.resize(buf.find('\0'));
  pushBytes(ctx, buf);
  return true;
}

}  // namespace

const NativeSpec kFileFsStatics[] = {
    {"status", fileStatus},
    {"remove", fileRemove},
    {"setTime", fileSetTime},
    {"createDir", fileCreateDir},
    {"changeDir", fileChangeDir},
    {"openDir", fileOpenDir},
    {"removeDir", fileRemoveDir},
    {"getCurrentWorkingDir", fileGetCurrentWorkingDir},
    {nullptr, nullptr},
};

}  // namespace rk2
