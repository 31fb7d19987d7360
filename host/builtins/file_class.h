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
#include "mjs_util.h"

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

// The record of the File object `obj` (inherited by objects made from a File); null when it
// has none.
FileRecord* fileRecord(JSContext* cx, JSObject* obj);

// Defines obj[name] = value, enumerable and read-only.
void defineReadOnly(JSContext* cx, JSObject* obj, const char* name, jsval value);

// Sets the `pos` property of the File object `obj`.
void publishPosition(JSContext* cx, JSObject* obj, long position);

// The request suspended, then the record's lock held: the one way to use a record's stream.
// Released in the reverse order. No table call may happen meanwhile: only native work on
// copies or on values the call keeps alive.
class StreamAccess {
 public:
  StreamAccess(JSContext* cx, FileRecord* rec) : unlocked_(cx), hold_(rec->lock) {}

 private:
  mjs::Unlocked unlocked_;
  std::lock_guard<std::mutex> hold_;
};

// Registers the global `File` class.
void registerFile(JSContext* cx);

// Native tables supplied by the other File sources (terminated by a null name).
extern const JSFunctionSpec kFileFsStatics[];     // file_fs.cpp
extern const JSFunctionSpec kFileCodecStatics[];  // file_codec.cpp
extern const JSFunctionSpec kFileAfsMethods[];    // afs_reader.cpp

}  // namespace rk2
