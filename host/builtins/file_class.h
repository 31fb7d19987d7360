// file_class.h: the built-in `File` class, written against the module table (mjs.h) like a
// native module. Each File object owns a FileRecord (its private data, freed by the class
// finaliser): the stdio stream and what `open` recorded. Natives are split by concern:
// file_class.cpp (class, streams), file_fs.cpp (paths and directories), file_codec.cpp
// (compression, digests, AES, Base64), afs_reader.cpp (initAFS, extract).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "mjs.h"
#include "mjs_host.h"

namespace rk2 {

// The native record of one File object. Every use of the stream holds `lock`, and the lock is
// only ever taken with the request suspended, so a thread waiting for it never holds the
// engine. `stream` is also read without the lock to answer "is it open?" early; whoever then
// uses it checks again under the lock.
struct FileRecord {
  explicit FileRecord(JSObject* self) : owner(self) {}
  ~FileRecord() {
    if (FILE* f = stream.load()) std::fclose(f);
  }
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;

  JSObject* const owner;  // the File object whose finaliser frees this record
  std::mutex lock;
  std::atomic<FILE*> stream{nullptr};  // changed only under `lock`
  long position = 0;  // the stream position last recorded (under `lock`)
  long length = 0;    // size in bytes when opened (under `lock`)
  long time = 0;      // modification time in seconds when opened (under `lock`)
};

// The bytes of a value's string form, valid until the native returns. A string gives all its
// bytes, NUL bytes included; any other value is converted once (ToString) and taken up to
// its first NUL byte. `data` is always NUL-terminated.
struct ByteArg {
  const char* data;
  size_t size;
  bool hasNul() const;
};
ByteArg byteArg(JSContext* cx, jsval v);

// The record of the File object `obj` (inherited by objects made from a File); null when it
// has none.
FileRecord* fileRecord(JSContext* cx, JSObject* obj);

// Defines obj[name] = value, enumerable and read-only.
void defineReadOnly(JSContext* cx, JSObject* obj, const char* name, jsval value);

// Sets the `pos` property of the File object `obj`.
void publishPosition(JSContext* cx, JSObject* obj, long position);

// Suspends the calling native's request for the lifetime of the object. No table call may
// happen meanwhile: only native work on copies or on values the call keeps alive.
class SuspendedRequest {
 public:
  explicit SuspendedRequest(JSContext* cx) : cx_(cx), depth_(mjsTable()->JS_SuspendRequest(cx)) {}
  ~SuspendedRequest() { mjsTable()->JS_ResumeRequest(cx_, depth_); }
  SuspendedRequest(const SuspendedRequest&) = delete;
  SuspendedRequest& operator=(const SuspendedRequest&) = delete;

 private:
  JSContext* cx_;
  jsrefcount depth_;
};

// The request suspended, then the record's lock held: the one way to use a record's stream.
// Released in the reverse order.
class StreamAccess {
 public:
  StreamAccess(JSContext* cx, FileRecord* rec) : suspended_(cx), hold_(rec->lock) {}

 private:
  SuspendedRequest suspended_;
  std::lock_guard<std::mutex> hold_;
};

// Registers the global `File` class.
void registerFile(JSContext* cx);

// Native tables supplied by the other File sources (terminated by a null name).
extern const JSFunctionSpec kFileFsStatics[];     // file_fs.cpp
extern const JSFunctionSpec kFileCodecStatics[];  // file_codec.cpp
extern const JSFunctionSpec kFileAfsMethods[];    // afs_reader.cpp

}  // namespace rk2
