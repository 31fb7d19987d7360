// afs_reader.cpp: the package reader methods of File objects, initAFS and extract.
// initAFS reads the trailer and the directory once and publishes `afs` {size, pos, fsd}, each
// directory entry completed with `pos`, the file offset of its stream. The directory is read
// by the data-only literal reader: a package may come from another file (an upgrade), so its
// text is never run. extract reads one member (one seek, one read under the record's lock)
// and inflates it with the engine request suspended.
// The natives are module-table functions; the parsed directory is engine-side data, walked
// with the Duktape API on the calling context's stack (the table has no own-property lookup,
// and the literal reader pushes its result there).
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "afs_format.h"
#include "file_class.h"
#include "literal_reader.h"
#include "mjs_util.h"
#include "runtime.h"

namespace rk2 {

namespace {

MJavascript* const js = mjsTable();

// Largest member we inflate in one piece; anything bigger is a corrupt directory.
constexpr double kMaxMemberSize = 1024.0 * 1024 * 1024;

// A count from the directory: a number, integral, from 0 to kMaxMemberSize.
bool isCount(jsval v, double* out) {
  if (!JSVAL_IS_NUMBER(v)) return false;
  double d = JSVAL_TO_DOUBLE(v);
  if (!(d >= 0) || d != std::floor(d) || d > kMaxMemberSize) return false;
  *out = d;
  return true;
}

bool getCount(JSContext* cx, JSObject* entry, const char* name, double* out) {
  return isCount(js->mjsGetProperty(cx, entry, name), out);
}

// ---- the parsed directory on the stack (Duktape API) ----------------------------------------
// The engine work runs in protected calls whose bodies own no C++ object, so an engine error
// (a full heap) never unwinds the native's frames: the step just fails.

// The JSObject of the object at `idx`, which stays on the stack for the rest of the call.
JSObject* objectAt(duk_context* ctx, duk_idx_t idx) { return static_cast<JSObject*>(duk_get_heapptr(ctx, idx)); }

// Reads a count property of the object at `idx`; false when it is missing or no count.
bool getCountAt(duk_context* ctx, duk_idx_t idx, const char* name, double* out) {
  duk_get_prop_string(ctx, idx, name);  // [ ... value ]
  bool ok = duk_is_number(ctx, -1) && isCount(DOUBLE_TO_JSVAL(duk_get_number(ctx, -1)), out);
  duk_pop(ctx);
  return ok;
}

struct Span {
  long offset;  // where the first member stream starts
  long end;     // where the member streams must end
};

// Protected body, [ ... fsd ] -> [ ... ok ] (a protected body sees the caller's whole stack,
// its argument on top): completes every entry of the directory with `pos`, walking the
// entries in text order from span->offset; false when an entry has no usable csize or a
// stream would lie outside [offset, end).
duk_ret_t assignPositions(duk_context* ctx, void* udata) {
  const Span* span = static_cast<const Span*>(udata);
  long offset = span->offset;
  duk_enum(ctx, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);  // [ ... fsd enum ]
  bool ok = true;
  while (ok && duk_next(ctx, -1, 1)) {  // [ ... fsd enum key entry ]
    double csize = 0, size = 0;
    ok = duk_is_object(ctx, -1) && getCountAt(ctx, -1, "csize", &csize) && getCountAt(ctx, -1, "size", &size) &&
         offset + static_cast<long>(csize) <= span->end;
    if (ok) {
      duk_push_number(ctx, static_cast<double>(offset));
      duk_put_prop_string(ctx, -2, "pos");
      offset += static_cast<long>(csize);
    }
    duk_pop_2(ctx);  // [ ... fsd enum ]
  }
  duk_push_boolean(ctx, ok);  // [ ... fsd enum ok ]
  return 1;
}

// Parses the directory text and completes its entries: [ ... ] -> [ ... fsd ] and returns the
// directory, which stays on the stack for the rest of the call; null (stack as it was) when the
// text is not a plain object literal of usable entries.
JSObject* readDirectory(JSContext* cx, std::string* text, const AfsLocation& loc) {
  duk_context* ctx = cx->ctx;
  if (!text->empty() && (*text)[0] != '(') *text = "(" + *text + ")";
  std::string error;
  if (!duk_check_stack(ctx, 4) || !pushLiteral(ctx, *text, &error)) return nullptr;  // [ ... fsd ]
  bool ok = duk_is_object(ctx, -1) && !duk_is_array(ctx, -1);
  if (ok) {
    Span span{loc.membersStart, loc.end - 8};
    duk_dup_top(ctx);  // [ ... fsd fsd ]
    ok = duk_safe_call(ctx, assignPositions, &span, 1, 1) == DUK_EXEC_SUCCESS && duk_get_boolean(ctx, -1);
    duk_pop(ctx);  // [ ... fsd ]
  }
  if (ok) return objectAt(ctx, -1);
  duk_pop(ctx);  // [ ... ]
  return nullptr;
}

enum class Lookup { kEntry, kMissing, kDamaged, kFailed, kNoRoom };

struct EntryQuery {
  JSObject* fsd;
  jsval key;  // a string value
  Lookup found;
};

// Protected body, [ ... ] -> [ ... entry|undefined ]: the own property `key` of the directory
// (an inherited one such as "toString" is no member); an entry is an object that is not a
// function.
duk_ret_t findEntry(duk_context* ctx, void* udata) {
  EntryQuery* q = static_cast<EntryQuery*>(udata);
  duk_push_heapptr(ctx, q->fsd);  // [ ... fsd ]
  // A string jsval carries the engine's heap pointer of the string (mjs.h value encoding).
  duk_push_heapptr(ctx, reinterpret_cast<void*>(static_cast<uintptr_t>(q->key & JSVAL_PAYLOAD_MASK)));
  duk_get_prop_desc(ctx, -2, 0);  // [ ... fsd desc|undefined ]
  if (!duk_is_object(ctx, -1)) {
    q->found = Lookup::kMissing;
    return 1;
  }
  duk_get_prop_string(ctx, -1, "value");  // [ ... fsd desc value ]
  q->found = duk_is_object(ctx, -1) && !duk_is_function(ctx, -1) ? Lookup::kEntry : Lookup::kDamaged;
  return 1;
}

// The directory entry named by the string value `key`; it stays on the stack. kFailed leaves
// the engine's error on the stack top instead; kNoRoom pushes nothing.
Lookup ownEntry(JSContext* cx, JSObject* fsd, jsval key, JSObject** entry) {
  duk_context* ctx = cx->ctx;
  EntryQuery q{fsd, key, Lookup::kFailed};
  if (!duk_check_stack(ctx, 4)) return Lookup::kNoRoom;
  if (duk_safe_call(ctx, findEntry, &q, 0, 1) != DUK_EXEC_SUCCESS) return Lookup::kFailed;  // [ ... error ]
  if (q.found == Lookup::kEntry) *entry = objectAt(ctx, -1);  // [ ... entry ]
  return q.found;
}

// ---- the natives --------------------------------------------------------------------------

// f.initAFS(): true when the file carries a package whose directory could be read; the file
// is rewound either way.
JSBool fileInitAFS(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  *rval = JSVAL_FALSE;
  FileRecord* rec = fileRecord(cx, obj);
  if (!rec || !rec->stream.load()) return JS_TRUE;
  AfsLocation loc;
  std::string text, error;
  bool found = false, open;
  {
    StreamAccess access(cx, rec);
    FILE* f = rec->stream.load();
    open = f != nullptr;
    if (open) {
      found = afsFind(f, &loc) && afsReadDirectory(f, &loc, &text, &error);
      std::fseek(f, 0, SEEK_SET);
      rec->position = 0;
    }
  }
  if (!open) return JS_TRUE;
  JSObject* fsd = found ? readDirectory(cx, &text, loc) : nullptr;
  if (fsd) {
    JSObject* afs = js->mjsNewObject(cx, nullptr);
    defineReadOnly(cx, afs, "size", js->mjsSetNumber(cx, loc.length));
    defineReadOnly(cx, afs, "pos", js->mjsSetNumber(cx, static_cast<double>(loc.start)));
    defineReadOnly(cx, afs, "fsd", OBJECT_TO_JSVAL(fsd));
    defineReadOnly(cx, obj, "afs", OBJECT_TO_JSVAL(afs));
  }
  publishPosition(cx, obj, 0);
  *rval = BOOLEAN_TO_JSVAL(fsd != nullptr);
  return JS_TRUE;
}

// f.extract(name): the member's bytes; undefined for an empty member or without an open file.
JSBool fileExtract(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.extract(<fileName>)");
  if (!a.need(1)) return JS_FALSE;
  FileRecord* rec = fileRecord(cx, obj);
  if (!rec || !rec->stream.load()) return JS_TRUE;  // undefined
  std::string_view name = a.view(0);  // NUL-terminated: messages show it up to a NUL byte
  JSObject* fsd = nullptr;
  jsval afs = js->mjsGetProperty(cx, obj, "afs");
  if (JSVAL_IS_OBJECT(afs) && !JSVAL_IS_NULL(afs)) {
    jsval dir = js->mjsGetProperty(cx, JSVAL_TO_OBJECT(afs), "fsd");
    if (JSVAL_IS_OBJECT(dir) && !JSVAL_IS_NULL(dir)) fsd = JSVAL_TO_OBJECT(dir);
  }
  if (!fsd) return mjs::fail(cx, "File.extract: no package directory");
  // The lookup key: the name itself when it is a string, else the string it converted to.
  jsval key = JSVAL_IS_STRING(argv[0]) ? argv[0] : mjs::bytesValue(cx, name);
  JSObject* entry = nullptr;
  Lookup found = JSVAL_IS_STRING(key) ? ownEntry(cx, fsd, key, &entry) : Lookup::kNoRoom;
  if (found == Lookup::kNoRoom) return mjs::fail(cx, "File.extract: out of memory");
  if (found == Lookup::kFailed) return mjsThrowTop(cx);  // the engine's error, on the stack top, unchanged
  double pos = 0, csize = 0, size = 0;
  bool valid = found == Lookup::kEntry && getCount(cx, entry, "pos", &pos) && getCount(cx, entry, "csize", &csize) &&
               getCount(cx, entry, "size", &size);
  if (found == Lookup::kMissing) return mjs::fail(cx, "File.extract: no member '%s' in the package", name.data());
  if (!valid) return mjs::fail(cx, "File.extract: damaged directory entry for '%s'", name.data());
  if (size < 1) return JS_TRUE;  // undefined: an empty member

  std::string packed, content, error;
  bool open, ok = false;
  {
    mjs::Unlocked unlocked(cx);
    {
      std::lock_guard<std::mutex> hold(rec->lock);
      FILE* f = rec->stream.load();
      open = f != nullptr;
      if (open) ok = afsReadAt(f, static_cast<long>(pos), static_cast<size_t>(csize), &packed, &error);
    }
    ok = ok && afsInflate(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(),
                          static_cast<size_t>(size), &content, &error);
  }
  if (!open) return JS_TRUE;  // closed meanwhile by another thread: as if it had been before
  if (!ok) return mjs::fail(cx, "File.extract: member '%s': %s", name.data(), error.c_str());
  *rval = js->mjsSetStringN(cx, content.data(), content.size());
  return JS_TRUE;
}

}  // namespace

const JSFunctionSpec kFileAfsMethods[] = {
    {"initAFS", fileInitAFS, 0, 0, 0},
    {"extract", fileExtract, 1, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace rk2
