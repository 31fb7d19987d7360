// file_class.h: the built-in `File` class. Each File object owns a FileRecord (its private
// data): the stdio stream and what `open` recorded. Natives are split by concern:
// file_class.cpp (class, streams), file_fs.cpp (paths and directories), file_codec.cpp
// (compression, digests, AES, Base64), afs_reader.cpp (initAFS, extract).
#pragma once

#include <duktape.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "native.h"

namespace rk2 {

struct FileRecord {
  FILE* stream = nullptr;
  long position = 0;  // the stream position last recorded
  long length = 0;    // size in bytes when opened
  long time = 0;      // modification time in seconds when opened
  std::unique_ptr<std::mutex> lock;  // package reader's lock, created by initAFS

  ~FileRecord() {
    if (stream) std::fclose(stream);
  }
};

// The record of the File object `this` of the current native call; null when it has none.
FileRecord* thisFileRecord(duk_context* ctx);

// Defines `name` on the object at `objIdx` as enumerable and read-only, taking the stack top:
// [ ... value ] -> [ ... ].
void defineReadOnly(duk_context* ctx, duk_idx_t objIdx, const char* name);

// Sets the `pos` property of `this` from the record.
void publishPosition(duk_context* ctx, FileRecord* rec);

// Registers the global `File` class: [ ... ] -> [ ... ].
void registerFile(duk_context* ctx);

// Native tables supplied by the other File sources (terminated by a null name).
extern const NativeSpec kFileFsStatics[];     // file_fs.cpp
extern const NativeSpec kFileCodecStatics[];  // file_codec.cpp
extern const NativeSpec kFileAfsMethods[];    // afs_reader.cpp

}  // namespace rk2
