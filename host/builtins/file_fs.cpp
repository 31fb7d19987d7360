// file_fs.cpp: the path and directory natives of File: status, remove, setTime, createDir,
// changeDir, openDir, removeDir and getCurrentWorkingDir.
// Path operations report failure by returning false, never by throwing. Every system call
// runs with the request suspended (a file system can block); arguments are read before and
// results made after, so no table call happens while suspended.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file_class.h"
#include "mjs_util.h"

namespace rk2 {

namespace {

MJavascript* const js = mjsTable();

// Longest openDir argument, terminating byte included.
constexpr size_t kPathBuffer = 4096;

// The kind of a file by its mode, as File.status reports it.
const char* kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "dir";
  if (S_ISLNK(mode)) return "link";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  return "device";
}

// File.status(path): { size, time, type, kind, mode, link } of the path itself (a final link
// is not followed), or false when it does not exist. `type` is "dir" or "file" (anything that
// is not a directory); `kind` tells "file" (regular), "dir", "link", "fifo", "socket" or
// "device"; `mode` holds the permission bits; `link` the text of a symbolic link ("" otherwise).
JSBool fileStatus(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.status(<path>)");
  if (!a.need(1)) return JS_FALSE;
  std::string path, link;
  struct stat st {};
  bool ok = a.path(0, &path) && mjs::unlocked(cx, [&] {
    if (lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      char buf[kPathBuffer];
      ssize_t n = readlink(path.c_str(), buf, sizeof buf);
      if (n > 0 && static_cast<size_t>(n) < sizeof buf) link.assign(buf, static_cast<size_t>(n));
    }
    return true;
  });
  if (!ok) {
    *rval = JSVAL_FALSE;
    return JS_TRUE;
  }
  *rval = OBJECT_TO_JSVAL(
      mjs::record(cx, {{"size", mjs::numberValue(cx, static_cast<double>(st.st_size))},
                       {"time", mjs::numberValue(cx, static_cast<double>(st.st_mtime) * 1000.0)},
                       {"type", js->mjsSetString(cx, S_ISDIR(st.st_mode) ? "dir" : "file", nullptr)},
                       {"kind", js->mjsSetString(cx, kindOf(st.st_mode), nullptr)},
                       {"mode", mjs::numberValue(cx, static_cast<double>(st.st_mode & 07777))},
                       {"link", mjs::bytesValue(cx, link)}}));
  return JS_TRUE;
}

// File.chmod(path, mode): sets the permission bits of `path` (a final link is followed); true
// on success.
JSBool fileChmod(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.chmod(<path>, <mode>)");
  if (!a.need(2)) return JS_FALSE;
  double mode = a.number(1, NAN);
  std::string path;
  bool ok = std::isfinite(mode) && mode >= 0 && mode <= 07777 && a.path(0, &path) &&
            mjs::unlocked(cx, [&] { return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0; });
  *rval = BOOLEAN_TO_JSVAL(ok);
  return JS_TRUE;
}

// Runs `op` on path argument `i` with the request suspended; the result says whether it
// succeeded (a path holding a NUL byte is refused: false).
template <typename Op>
JSBool pathOperation(const mjs::Args& a, uintN i, jsval* rval, Op op) {
  std::string path;
  bool ok = a.path(i, &path) && mjs::unlocked(a.context(), [&] { return op(path.c_str()); });
  *rval = BOOLEAN_TO_JSVAL(ok);
  return JS_TRUE;
}

JSBool fileRemove(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.remove(<path>)");
  if (!a.need(1)) return JS_FALSE;
  return pathOperation(a, 0, rval, [](const char* p) { return std::remove(p) == 0; });
}

// fsync of a file or directory by path; false when it cannot be opened or synced.
bool syncPath(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// File.rename(from, to): a durable replacement of `to` by `from`: the data of `from` reaches
// the disk first, then the rename (atomic: readers see the old or the new file, never a part),
// then the directory entry. Used to save settings without ever leaving a truncated file.
JSBool fileRename(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.rename(<from>, <to>)");
  if (!a.need(2)) return JS_FALSE;
  std::string from, to;
  bool ok = false;
  if (a.path(0, &from) && a.path(1, &to)) {
    mjs::Unlocked unlocked(cx);
    struct stat target {};
    if (::stat(to.c_str(), &target) == 0 && S_ISREG(target.st_mode))
      ::chmod(from.c_str(), target.st_mode & 07777);  // the replacement keeps the file's permissions
    ok = syncPath(from.c_str(), O_RDONLY) && std::rename(from.c_str(), to.c_str()) == 0;
    if (ok) {
      std::string dir(to);
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
      syncPath(dir.c_str(), O_RDONLY | O_DIRECTORY);  // best effort: the rename itself is done
    }
  }
  *rval = BOOLEAN_TO_JSVAL(ok);
  return JS_TRUE;
}

// File.setTime(path, time): access and modification time from milliseconds, truncated to
// whole seconds.
JSBool fileSetTime(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.setTime(<path>, <time>)");
  if (!a.need(2)) return JS_FALSE;
  double ms = js->mjsGetNumber(cx, argv[1]);
  double seconds = std::trunc(ms / 1000.0);
  // A time that is not a number or does not fit the system's time type sets nothing.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15) {
    *rval = JSVAL_FALSE;
    return JS_TRUE;
  }
  time_t t = static_cast<time_t>(seconds);
  return pathOperation(a, 0, rval, [t](const char* p) {
    struct utimbuf times {};
    times.actime = t;
    times.modtime = t;
    return utime(p, &times) == 0;
  });
}

// File.createDir(path): one directory, mode 0775 less the process's mask; true as well when
// the path already is a directory.
JSBool fileCreateDir(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.createDir(<path>)");
  if (!a.need(1)) return JS_FALSE;
  return pathOperation(a, 0, rval, [](const char* p) {
    if (mkdir(p, 0775) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
  });
}

JSBool fileChangeDir(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.changeDir(<path>)");
  if (!a.need(1)) return JS_FALSE;
  return pathOperation(a, 0, rval, [](const char* p) { return chdir(p) == 0; });
}

JSBool fileRemoveDir(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.removeDir(<path>)");
  if (!a.need(1)) return JS_FALSE;
  return pathOperation(a, 0, rval, [](const char* p) { return rmdir(p) == 0; });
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
JSBool fileOpenDir(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.openDir(<path>)");
  if (!a.need(1)) return JS_FALSE;
  std::string_view arg = a.view(0);
  size_t slash = arg.rfind('/');
  if (slash == std::string_view::npos) return mjs::fail(cx, "File.openDir: missing matching pattern");
  JSObject* result = js->JS_NewArrayObject(cx, 0, nullptr);
  *rval = OBJECT_TO_JSVAL(result);
  // An argument that does not fit the path buffer, or holds a NUL byte, names no directory
  // that could be opened.
  if (arg.size() >= kPathBuffer || arg.find('\0') != std::string_view::npos) return JS_TRUE;
  std::string dir(arg.substr(0, slash));
  if (dir.empty()) dir = "/";  // "/x*" lists the root directory
  std::string pattern(arg.substr(slash + 1));
  std::vector<DirEntry> entries = mjs::unlocked(cx, [&] { return listDirectory(dir, pattern); });
  jsint i = 0;
  for (const DirEntry& e : entries) {
    JSObject* o = mjs::record(cx, {{"name", mjs::bytesValue(cx, e.name)},
                                   {"type", js->mjsSetString(cx, e.dir ? "dir" : "file", nullptr)}});
    jsval v = OBJECT_TO_JSVAL(o);
    js->JS_SetElement(cx, result, i++, &v);
  }
  return JS_TRUE;
}

// File.getCurrentWorkingDir(): the working directory, whatever its length; undefined when
// the system cannot tell it (for example after the directory was removed).
JSBool fileGetCurrentWorkingDir(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  std::string buf(512, '\0');
  bool ok = false;
  {
    mjs::Unlocked unlocked(cx);
    for (;;) {
      if (getcwd(&buf[0], buf.size()) != nullptr) {
        ok = true;
        break;
      }
      if (errno != ERANGE || buf.size() >= (size_t{1} << 20)) break;
      buf.assign(buf.size() * 2, '\0');
    }
  }
  if (!ok) return JS_TRUE;
  buf.resize(buf.find('\0'));
  *rval = js->mjsSetStringN(cx, buf.data(), buf.size());
  return JS_TRUE;
}

}  // namespace

const JSFunctionSpec kFileFsStatics[] = {
    {"status", fileStatus, 1, 0, 0},
    {"chmod", fileChmod, 2, 0, 0},
    {"remove", fileRemove, 1, 0, 0},
    {"setTime", fileSetTime, 2, 0, 0},
    {"createDir", fileCreateDir, 1, 0, 0},
    {"changeDir", fileChangeDir, 1, 0, 0},
    {"openDir", fileOpenDir, 1, 0, 0},
    {"removeDir", fileRemoveDir, 1, 0, 0},
    {"getCurrentWorkingDir", fileGetCurrentWorkingDir, 0, 0, 0},
    {"rename", fileRename, 2, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace rk2
