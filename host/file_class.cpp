// file_class.cpp: the File class itself: registration, the native record, and the stream
// methods open, close, read, write and seek.
#include "file_class.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "bytestring.h"
#include "runtime.h"

namespace rk2 {

namespace {

// Hidden-symbol key under which each File object keeps the raw pointer to its FileRecord.
#define RK2_FILE_RECORD DUK_HIDDEN_SYMBOL("fileRecord")

// Set on the prototype by registerFile, so it runs for the prototype and for each File object that
// inherits it; objects without a record read a null pointer and are skipped.
duk_ret_t fileFinalizer(duk_context* ctx) {
  // [ obj heapDestruct ]
  duk_get_prop_string(ctx, 0, RK2_FILE_RECORD);
  auto* rec = static_cast<FileRecord*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  if (rec) {
    // The unique_ptr deletes the record when the block ends, and ~FileRecord closes any open
    // stream; clearing the property first means a later lookup finds null instead of freed memory.
    std::unique_ptr<FileRecord> owned(rec);
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, RK2_FILE_RECORD);
  }
  return 0;
}

// Any earlier stream is closed and the fields reset before reopening, so a failed fopen returns
// false with length, time and pos all 0.
bool fileOpen(duk_context* ctx) {
  if (!checkArgs(ctx, 2, "File.open(<path>, <mode>)")) return false;
  FileRecord* rec = thisFileRecord(ctx);
  if (!rec) return reportError(ctx, "File.open: not a File object");
  std::string path = getBytes(ctx, 0);
  std::string mode = getBytes(ctx, 1);
  // Each defineReadOnly consumes the value on top, leaving [ path mode this ] after every step.
  duk_push_this(ctx);  // [ path mode this ]
  duk_dup(ctx, 0);
  defineReadOnly(ctx, -2, "path");
  duk_dup(ctx, 1);
  defineReadOnly(ctx, -2, "mode");
  if (rec->stream) std::fclose(rec->stream);
  rec->stream = nullptr;
  rec->position = rec->length = rec->time = 0;
  {
    // fopen and fstat may block, so they run with the request suspended; engine calls happen only
    // outside this block.
    SuspendGuard unlocked(ctx);
    rec->stream = std::fopen(path.c_str(), mode.c_str());
    struct stat st {};
    if (rec->stream && fstat(fileno(rec->stream), &st) == 0) {
      rec->length = static_cast<long>(st.st_size);
      rec->time = static_cast<long>(st.st_mtime);
      rec->position = std::ftell(rec->stream);
      if (rec->position < 0) rec->position = 0;
    }
  }
  duk_push_number(ctx, static_cast<double>(rec->length));
  defineReadOnly(ctx, -2, "length");
  // time is kept in seconds and published in milliseconds: 1 becomes 1000.
  duk_push_number(ctx, static_cast<double>(rec->time) * 1000.0);
  defineReadOnly(ctx, -2, "time");
  duk_push_number(ctx, static_cast<double>(rec->position));
  defineReadOnly(ctx, -2, "pos");
  duk_pop(ctx);
  duk_push_boolean(ctx, rec->stream != nullptr);
  return true;
}

bool fileClose(duk_context* ctx) {
  FileRecord* rec = thisFileRecord(ctx);
  if (rec && rec->stream) {
    std::fclose(rec->stream);
    rec->stream = nullptr;
  }
  return true;
}

bool fileRead(duk_context* ctx) {
  FileRecord* rec = thisFileRecord(ctx);
  if (!rec || !rec->stream) return true;  // undefined without a stream
  // Without an argument, the length recorded at open is requested; a negative or NaN count becomes
  // 0 and yields an empty string, and 3.7 reads 3 bytes.
  double want = hasArg(ctx, 0) ? duk_to_number(ctx, 0) : static_cast<double>(rec->length);
  if (!(want > 0)) want = 0;
  std::string data;
  {
    SuspendGuard unlocked(ctx);
    // Grow as the data arrives: a count larger than the file costs nothing.
    size_t total = static_cast<size_t>(want);
    // Reads in chunks of at most 1 MiB: a request for 3,000,000 bytes reads 1,048,576, then
    // 1,048,576, then 902,848, and stops early on a short read.
    size_t chunk = total < (1u << 20) ? total : (1u << 20);
    while (data.size() < total) {
      size_t n = std::min(chunk, total - data.size());
      size_t at = data.size();
      data.resize(at + n);
      size_t got = std::fread(&data[at], 1, n, rec->stream);
      // Shrinks the buffer back to the bytes actually read, so end of file leaves no padding.
      data.resize(at + got);
      if (got < n) break;
    }
    long pos = std::ftell(rec->stream);
    if (pos >= 0) rec->position = pos;
  }
  // Runs after the guard, because it touches the engine.
  publishPosition(ctx, rec);
  pushBytes(ctx, data);
  return true;
}

bool fileWrite(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "File.write(<content>)")) return false;
  FileRecord* rec = thisFileRecord(ctx);
  if (!rec || !rec->stream) return true;
  std::string data = getBytes(ctx, 0);
  size_t written;
  {
    SuspendGuard unlocked(ctx);
    written = std::fwrite(data.data(), 1, data.size(), rec->stream);
    long pos = std::ftell(rec->stream);
    if (pos >= 0) rec->position = pos;
  }
  publishPosition(ctx, rec);
  duk_push_number(ctx, static_cast<double>(written));
  return true;
}

// A non-negative pos seeks from the start, a negative one from the end (-4 lands 4 bytes before
// the end); fractions are truncated toward zero.
bool fileSeek(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "File.seek(<pos>)")) return false;
  FileRecord* rec = thisFileRecord(ctx);
  if (!rec || !rec->stream) return true;
  double pos = duk_to_number(ctx, 0);
  if (pos >= 0)
    std::fseek(rec->stream, static_cast<long>(pos), SEEK_SET);
  else
    std::fseek(rec->stream, static_cast<long>(pos), SEEK_END);
  long now = std::ftell(rec->stream);
  if (now >= 0) rec->position = now;
  publishPosition(ctx, rec);
  return true;
}

// new File() or new File(path, mode).
duk_ret_t fileConstructor(duk_context* ctx) {
  // A plain call without new gets a TypeError.
  if (!duk_is_constructor_call(ctx)) return DUK_RET_TYPE_ERROR;
  int argc = duk_get_top(ctx);
  duk_push_this(ctx);  // [ args... this ]
  // Only the finalizer frees this record.
  duk_push_pointer(ctx, std::make_unique<FileRecord>().release());  // owned by the finalizer
  duk_put_prop_string(ctx, -2, RK2_FILE_RECORD);
  // Only exactly two arguments open a stream, through this.open so an overriding method is used;
  // open's result is dropped.
  if (argc == 2) {
    duk_get_prop_string(ctx, -1, "open");  // [ path mode this open ]
    duk_dup(ctx, -2);
    duk_dup(ctx, 0);
    duk_dup(ctx, 1);
    duk_call_method(ctx, 2);
    duk_pop(ctx);
  }
  return 0;
}

// Ends with a null entry, like the other tables passed to defineNatives.
const NativeSpec kFileMethods[] = {
    {"open", fileOpen}, {"close", fileClose}, {"read", fileRead},
    {"write", fileWrite}, {"seek", fileSeek}, {nullptr, nullptr},
};

}  // namespace

// Null when this is not an object or carries no pointer under the hidden key.
FileRecord* thisFileRecord(duk_context* ctx) {
  duk_push_this(ctx);
  FileRecord* rec = nullptr;
  if (duk_is_object(ctx, -1)) {
    duk_get_prop_string(ctx, -1, RK2_FILE_RECORD);
    rec = static_cast<FileRecord*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
  }
  duk_pop(ctx);
  return rec;
}

void defineReadOnly(duk_context* ctx, duk_idx_t objIdx, const char* name) {
  objIdx = duk_normalize_index(ctx, objIdx);
  duk_push_string(ctx, name);  // [ ... value name ]
  duk_swap_top(ctx, -2);       // [ ... name value ]
  // FORCE lets an existing non-writable property be replaced, and keeping it configurable allows
  // open and publishPosition to redefine path, length or pos later.
  duk_def_prop(ctx, objIdx,
               DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_CLEAR_WRITABLE |
                   DUK_DEFPROP_SET_CONFIGURABLE | DUK_DEFPROP_FORCE);
}

void publishPosition(duk_context* ctx, FileRecord* rec) {
  duk_push_this(ctx);
  duk_push_number(ctx, static_cast<double>(rec->position));
  defineReadOnly(ctx, -2, "pos");
  duk_pop(ctx);
}

// Instance methods go on the prototype and the static tables on the constructor; the prototype
// links back through constructor before it is stored.
void registerFile(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_push_c_function(ctx, fileConstructor, DUK_VARARGS);  // [ global File ]
  duk_push_object(ctx);                                     // [ global File proto ]
  defineNatives(ctx, -1, kFileMethods);
  defineNatives(ctx, -1, kFileAfsMethods);
  duk_push_c_function(ctx, fileFinalizer, 2);
  duk_set_finalizer(ctx, -2);
  duk_dup(ctx, -2);
  duk_put_prop_string(ctx, -2, "constructor");
  duk_put_prop_string(ctx, -2, "prototype");
  defineNatives(ctx, -1, kFileFsStatics);
  defineNatives(ctx, -1, kFileCodecStatics);
  duk_put_prop_string(ctx, -2, "File");
  duk_pop(ctx);
}

}  // namespace rk2
