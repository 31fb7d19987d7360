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
#include "system_object.h"

namespace rk2 {

namespace {

MJavascript* const js = mjsTable();

// Longest openDir argument, terminating byte included.
constexpr size_t kPathBuffer = 4096;

// The path argument as bytes. A path holding a NUL byte names no file: the system would see
// only the part before it, so such a path is refused (false).
bool pathArg(JSContext* cx, jsval v, ByteArg* path) {
  *path = byteArg(cx, v);
  return !path->hasNul();
}

// Defines obj[name] = value as an ordinary (enumerable, writable) property.
void setProperty(JSContext* cx, JSObject* obj, const char* name, jsval value) {
  js->JS_DefineProperty(cx, obj, name, value, nullptr, nullptr, JSPROP_ENUMERATE);
}

// File.status(path): { size, time, type } of the path itself (a final link is not followed),
// or false when it does not exist.
JSBool fileStatus(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjsCheckArgs(cx, argc, 1, "File.status(<path>)")) return JS_FALSE;
  ByteArg path;
  struct stat st {};
  bool ok = false;
  if (pathArg(cx, argv[0], &path)) {
    SuspendedRequest unlocked(cx);
    ok = lstat(path.data, &st) == 0;
  }
  if (!ok) {
    *rval = JSVAL_FALSE;
    return JS_TRUE;
  }
  JSObject* o = js->mjsNewObject(cx, nullptr);
  setProperty(cx, o, "size", js->mjsSetNumber(cx, static_cast<double>(st.st_size)));
  setProperty(cx, o, "time", js->mjsSetNumber(cx, static_cast<double>(st.st_mtime) * 1000.0));
  setProperty(cx, o, "type", js->mjsSetString(cx, S_ISDIR(st.st_mode) ? "dir" : "file", nullptr));
  *rval = OBJECT_TO_JSVAL(o);
  return JS_TRUE;
}

// Runs `op` on the path argument with the request suspended; the result says whether it
// succeeded.
template <typename Op>
JSBool pathOperation(JSContext* cx, jsval pathValue, jsval* rval, Op op) {
  ByteArg path;
  bool ok = false;
  if (pathArg(cx, pathValue, &path)) {
    SuspendedRequest unlocked(cx);
    ok = op(path.data);
  }
  *rval = BOOLEAN_TO_JSVAL(ok);
  return JS_TRUE;
}

JSBool fileRemove(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjsCheckArgs(cx, argc, 1, "File.remove(<path>)")) return JS_FALSE;
  return pathOperation(cx, argv[0], rval, [](const char* p) { return std::remove(p) == 0; });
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
  if (!mjsCheckArgs(cx, argc, 2, "File.rename(<from>, <to>)")) return JS_FALSE;
  ByteArg from, to;
  bool ok = false;
  if (pathArg(cx, argv[0], &from) && pathArg(cx, argv[1], &to)) {
    SuspendedRequest unlocked(cx);
    struct stat target {};
    if (::stat(to.data, &target) == 0 && S_ISREG(target.st_mode))
      ::chmod(from.data, target.st_mode & 07777);  // the replacement keeps the file's permissions
    ok = syncPath(from.data, O_RDONLY) && std::rename(from.data, to.data) == 0;
    if (ok) {
      std::string dir(to.data);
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
  if (!mjsCheckArgs(cx, argc, 2, "File.setTime(<path>, <time>)")) return JS_FALSE;
  double ms = js->mjsGetNumber(cx, argv[1]);
  double seconds = std::trunc(ms / 1000.0);
  // A time that is not a number or does not fit the system's time type sets nothing.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15) {
    *rval = JSVAL_FALSE;
    return JS_TRUE;
  }
  time_t t = static_cast<time_t>(seconds);
  return pathOperation(cx, argv[0], rval, [t](const char* p) {
    struct utimbuf times {};
    times.actime = t;
    times.modtime = t;
    return utime(p, &times) == 0;
  });
}

// File.createDir(path): one directory, mode 0775 less the process's mask; true as well when
// the path already is a directory.
JSBool fileCreateDir(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjsCheckArgs(cx, argc, 1, "File.createDir(<path>)")) return JS_FALSE;
  return pathOperation(cx, argv[0], rval, [](const char* p) {
    if (mkdir(p, 0775) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
  });
}

JSBool fileChangeDir(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjsCheckArgs(cx, argc, 1, "File.changeDir(<path>)")) return JS_FALSE;
  return pathOperation(cx, argv[0], rval, [](const char* p) { return chdir(p) == 0; });
}

JSBool fileRemoveDir(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjsCheckArgs(cx, argc, 1, "File.removeDir(<path>)")) return JS_FALSE;
  return pathOperation(cx, argv[0], rval, [](const char* p) { return rmdir(p) == 0; });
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
  if (!mjsCheckArgs(cx, argc, 1, "File.openDir(<path>)")) return JS_FALSE;
  ByteArg arg = byteArg(cx, argv[0]);
  const char* slash = static_cast<const char*>(memrchr(arg.data, '/', arg.size));
  if (!slash) {
    js->JS_ReportError(cx, "File.openDir: missing matching pattern");
    return JS_FALSE;
  }
  JSObject* result = js->JS_NewArrayObject(cx, 0, nullptr);
  *rval = OBJECT_TO_JSVAL(result);
  // An argument that does not fit the path buffer, or holds a NUL byte, names no directory
  // that could be opened.
  if (arg.size >= kPathBuffer || arg.hasNul()) return JS_TRUE;
  std::string dir(arg.data, slash);
  if (dir.empty()) dir = "/";  // "/x*" lists the root directory
  std::string pattern(slash + 1, arg.data + arg.size);
  std::vector<DirEntry> entries;
  {
    SuspendedRequest unlocked(cx);
    entries = listDirectory(dir, pattern);
  }
  jsint i = 0;
  for (const DirEntry& e : entries) {
    JSObject* o = js->mjsNewObject(cx, nullptr);
    setProperty(cx, o, "name", js->mjsSetStringN(cx, e.name.data(), e.name.size()));
    setProperty(cx, o, "type", js->mjsSetString(cx, e.dir ? "dir" : "file", nullptr));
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
    SuspendedRequest unlocked(cx);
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
