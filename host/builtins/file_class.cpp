// file_class.cpp: the File class itself: registration through the module table, the native
// record, and the stream methods open, close, read, write and seek.
// Every stream operation runs with the request suspended and the record's lock held
// (StreamAccess); arguments are converted before and results made after.
#include "file_class.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "mjs_fault.h"  // fault points file.read.short, file.write.fail

namespace rk2 {

namespace {

MJavascript* const js = mjsTable();

// A read count beyond this reads to the end of the file (and keeps the conversion exact).
constexpr double kMaxReadCount = 9007199254740992.0;  // 2^53
// Seek offsets whose magnitude reaches this cannot be a position of a stdio stream.
constexpr double kMaxSeekOffset = 9.2e18;

jsval numberValue(JSContext* cx, double d) { return js->mjsSetNumber(cx, d); }

// The string value of `v`, converted once when it is not a string already (the script sees
// the same text in `path` and `mode` as it passed, characters above 0xFF included).
jsval stringValue(JSContext* cx, jsval v) {
  if (JSVAL_IS_STRING(v)) return v;
  return js->mjsSetString(cx, nullptr, js->mjsGetStringChars(cx, v));
}

// f.open(path, mode): fopen; defines path, mode, length, time (ms) and pos; true when open.
// A path or mode holding a NUL byte opens nothing: the system would see only the part before it.
JSBool fileOpen(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "File.open(<path>, <mode>)").need(2)) return JS_FALSE;
  FileRecord* rec = fileRecord(cx, obj);
  if (!rec) return mjs::fail(cx, "File.open: not a File object");
  jsval pathValue = stringValue(cx, argv[0]);
  jsval modeValue = stringValue(cx, argv[1]);
  std::string_view path = mjs::Args::bytesOf(cx, pathValue);  // NUL-terminated, kept by the call
  std::string_view mode = mjs::Args::bytesOf(cx, modeValue);
  defineReadOnly(cx, obj, "path", pathValue);
  defineReadOnly(cx, obj, "mode", modeValue);
  bool usable = path.find('\0') == std::string_view::npos && mode.find('\0') == std::string_view::npos;
  bool opened;
  long length, time, position;
  {
    StreamAccess access(cx, rec);
    if (FILE* old = rec->stream.exchange(nullptr)) std::fclose(old);
    rec->position = rec->length = rec->time = 0;
    FILE* f = usable ? std::fopen(path.data(), mode.data()) : nullptr;
    struct stat st {};
    if (f && fstat(fileno(f), &st) == 0) {
      rec->length = static_cast<long>(st.st_size);
      rec->time = static_cast<long>(st.st_mtime);
      rec->position = std::max(std::ftell(f), 0L);
    }
    rec->stream.store(f);
    opened = f != nullptr;
    length = rec->length;
    time = rec->time;
    position = rec->position;
  }
  defineReadOnly(cx, obj, "length", numberValue(cx, static_cast<double>(length)));
  defineReadOnly(cx, obj, "time", numberValue(cx, static_cast<double>(time) * 1000.0));
  defineReadOnly(cx, obj, "pos", numberValue(cx, static_cast<double>(position)));
  *rval = BOOLEAN_TO_JSVAL(opened);
  return JS_TRUE;
}

JSBool fileClose(JSContext* cx, JSObject* obj, uintN, jsval*, jsval*) {
  FileRecord* rec = fileRecord(cx, obj);
  if (rec && rec->stream.load()) {
    StreamAccess access(cx, rec);
    if (FILE* f = rec->stream.exchange(nullptr)) std::fclose(f);
  }
  return JS_TRUE;
}

// f.read([count]): up to `count` bytes (default: the length recorded by open); undefined
// without an open stream.
JSBool fileRead(JSContext* cx, JSObject* obj, uintN, jsval* argv, jsval* rval) {
  FileRecord* rec = fileRecord(cx, obj);
  if (!rec || !rec->stream.load()) return JS_TRUE;
  bool counted = !JSVAL_IS_VOID(argv[0]);
  double want = counted ? js->mjsGetNumber(cx, argv[0]) : 0;
  std::string data;
  bool open;
  long position;
  {
    StreamAccess access(cx, rec);
    FILE* f = rec->stream.load();
    open = f != nullptr;
    if (open) {
      if (!counted) want = static_cast<double>(rec->length);
      if (!(want > 0)) want = 0;
      // Grow as the data arrives: a count larger than the file costs nothing.
      size_t total = static_cast<size_t>(std::min(want, kMaxReadCount));
      size_t chunk = std::min<size_t>(total, 1u << 20);
      while (data.size() < total) {
        size_t n = std::min(chunk, total - data.size());
        size_t at = data.size();
        data.resize(at + n);
        size_t got = std::fread(&data[at], 1, mjsfault::fails(mjsfault::kFileReadShort) ? n / 2 : n, f);
        data.resize(at + got);
        if (got < n) break;
      }
      long pos = std::ftell(f);
      if (pos >= 0) rec->position = pos;
    }
    position = rec->position;
  }
  if (!open) return JS_TRUE;
  publishPosition(cx, obj, position);
  *rval = js->mjsSetStringN(cx, data.data(), data.size());
  return JS_TRUE;
}

// f.write(content): the number of bytes written; undefined without an open stream.
JSBool fileWrite(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.write(<content>)");
  if (!a.need(1)) return JS_FALSE;
  FileRecord* rec = fileRecord(cx, obj);
  if (!rec || !rec->stream.load()) return JS_TRUE;
  // The bytes stay where the engine keeps them: this call holds the string until it returns,
  // and the engine neither frees nor moves it meanwhile.
  std::string_view data = a.view(0);
  size_t written = 0;
  bool open;
  long position;
  {
    StreamAccess access(cx, rec);
    FILE* f = rec->stream.load();
    open = f != nullptr;
    if (open) {
      written = mjsfault::fails(mjsfault::kFileWriteFail) ? (errno = ENOSPC, 0) : std::fwrite(data.data(), 1, data.size(), f);
      long pos = std::ftell(f);
      if (pos >= 0) rec->position = pos;
    }
    position = rec->position;
  }
  if (!open) return JS_TRUE;
  publishPosition(cx, obj, position);
  *rval = numberValue(cx, static_cast<double>(written));
  return JS_TRUE;
}

// f.seek(pos): from the start for pos >= 0, else from the end. A position that is not a
// number or lies beyond any file moves nothing.
JSBool fileSeek(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval*) {
  if (!mjs::Args(cx, argc, argv, "File.seek(<pos>)").need(1)) return JS_FALSE;
  FileRecord* rec = fileRecord(cx, obj);
  if (!rec || !rec->stream.load()) return JS_TRUE;
  double to = js->mjsGetNumber(cx, argv[0]);
  bool open;
  long position;
  {
    StreamAccess access(cx, rec);
    FILE* f = rec->stream.load();
    open = f != nullptr;
    if (open) {
      if (std::fabs(to) < kMaxSeekOffset) std::fseek(f, static_cast<long>(to), to >= 0 ? SEEK_SET : SEEK_END);
      long now = std::ftell(f);
      if (now >= 0) rec->position = now;
    }
    position = rec->position;
  }
  if (open) publishPosition(cx, obj, position);
  return JS_TRUE;
}

// new File() or new File(path, mode). The record belongs to the new object and is freed by
// fileFinalize. A call without `new` has no object of its own to give a record to.
JSBool fileConstruct(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval*) {
  if (!obj || js->JS_GetPrivate(cx, obj)) return mjs::fail(cx, "File: not a constructor call (use new File())");
  auto rec = std::make_unique<FileRecord>(obj);
  if (!js->JS_SetPrivate(cx, obj, rec.get())) return JS_FALSE;  // the table reports the failure
  rec.release();  // owned by fileFinalize from now on
  if (argc != 2) return JS_TRUE;
  jsval opened = JSVAL_VOID;
  return fileOpen(cx, obj, argc, argv, &opened);
}

// Frees the record of a collected File object. An object made from a File
// (Object.create(f)) inherits this finaliser too; only the record's owner frees it.
void fileFinalize(JSContext* cx, JSObject* obj) {
  auto* rec = static_cast<FileRecord*>(js->JS_GetPrivate(cx, obj));
  if (rec && rec->owner == obj) std::unique_ptr<FileRecord> owned(rec);  // closes the stream
}

const JSFunctionSpec kFileStreamMethods[] = {
    {"open", fileOpen, 2, 0, 0},   {"close", fileClose, 0, 0, 0}, {"read", fileRead, 1, 0, 0},
    {"write", fileWrite, 1, 0, 0}, {"seek", fileSeek, 1, 0, 0},   {nullptr, nullptr, 0, 0, 0},
};

// The tables in order, as one table.
std::vector<JSFunctionSpec> joined(std::initializer_list<const JSFunctionSpec*> tables) {
  std::vector<JSFunctionSpec> all;
  for (const JSFunctionSpec* t : tables)
    for (; t->name; t++) all.push_back(*t);
  all.push_back(JSFunctionSpec{nullptr, nullptr, 0, 0, 0});
  return all;
}

}  // namespace

FileRecord* fileRecord(JSContext* cx, JSObject* obj) {
  return obj ? static_cast<FileRecord*>(js->JS_GetPrivate(cx, obj)) : nullptr;
}

void defineReadOnly(JSContext* cx, JSObject* obj, const char* name, jsval value) {
  js->JS_DefineProperty(cx, obj, name, value, nullptr, nullptr, JSPROP_ENUMERATE | JSPROP_READONLY);
}

void publishPosition(JSContext* cx, JSObject* obj, long position) {
  defineReadOnly(cx, obj, "pos", numberValue(cx, static_cast<double>(position)));
}

void registerFile(JSContext* cx) {
  std::vector<JSFunctionSpec> methods = joined({kFileStreamMethods, kFileAfsMethods});
  std::vector<JSFunctionSpec> statics = joined({kFileFsStatics, kFileCodecStatics});
  js->mjsInitClass(cx, "File", fileConstruct, 0, nullptr, methods.data(), nullptr, statics.data(), fileFinalize);
}

}  // namespace rk2
