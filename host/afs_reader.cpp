// afs_reader.cpp: the package reader methods of File objects, initAFS and extract.
// initAFS reads the trailer and the directory once and publishes `afs` {size, pos, fsd}, each
// directory entry completed with `pos`, the file offset of its stream. The directory is read
// by the data-only literal reader: a package may come from another file (an upgrade), so its
// text is never run. extract reads one member (one seek, one read under the object's lock)
// and inflates it with the engine request suspended.
#include <cmath>
#include <cstring>
#include <string>

#include "afs_format.h"
#include "bytestring.h"
#include "file_class.h"
#include "literal_reader.h"
#include "runtime.h"

namespace rk2 {

namespace {

// Largest member we inflate in one piece; anything bigger is a corrupt directory.
constexpr double kMaxMemberSize = 1024.0 * 1024 * 1024;

void rewind(duk_context* ctx, FileRecord* rec) {
  if (!rec->stream) return;
  std::fseek(rec->stream, 0, SEEK_SET);
  rec->position = 0;
  publishPosition(ctx, rec);
}

// Reads a non-negative integral number property of the object at `idx`; false otherwise.
bool getCount(duk_context* ctx, duk_idx_t idx, const char* name, double* out) {
  duk_get_prop_string(ctx, idx, name);
  bool ok = duk_is_number(ctx, -1);
  double v = ok ? duk_get_number(ctx, -1) : -1;
  duk_pop(ctx);
  if (!ok || !(v >= 0) || v != std::floor(v) || v > kMaxMemberSize) return false;
  *out = v;
  return true;
}

// Completes every entry of the directory object at `idx` with `pos`, walking the entries in
// text order from `offset`; false when an entry has no usable csize or a stream would lie
// outside [offset, end).
bool assignPositions(duk_context* ctx, duk_idx_t idx, long offset, long end) {
  idx = duk_normalize_index(ctx, idx);
  duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);  // [ ... enum ]
  bool ok = true;
  while (ok && duk_next(ctx, -1, 1)) {  // [ ... enum key entry ]
    double csize = 0, size = 0;
    ok = duk_is_object(ctx, -1) && getCount(ctx, -1, "csize", &csize) && getCount(ctx, -1, "size", &size) &&
         offset + static_cast<long>(csize) <= end;
    if (ok) {
      duk_push_number(ctx, static_cast<double>(offset));
      duk_put_prop_string(ctx, -2, "pos");
      offset += static_cast<long>(csize);
    }
    duk_pop_2(ctx);
  }
  duk_pop(ctx);
  return ok;
}

// Pushes the own property (named by the string at `keyIdx`) of the object at `objIdx`:
// [ ... ] -> [ ... value ]; false (and undefined pushed) when it has no such own property.
bool ownProperty(duk_context* ctx, duk_idx_t objIdx, duk_idx_t keyIdx) {
  objIdx = duk_normalize_index(ctx, objIdx);
  duk_dup(ctx, keyIdx);               // [ ... key ]
  duk_get_prop_desc(ctx, objIdx, 0);  // [ ... desc|undefined ]
  if (!duk_is_object(ctx, -1)) return false;
  duk_get_prop_string(ctx, -1, "value");  // [ ... desc value ]
  duk_remove(ctx, -2);
  return true;
}

bool fileInitAFS(duk_context* ctx) {
  FileRecord* rec = thisFileRecord(ctx);
  if (!rec || !rec->stream) {
    duk_push_false(ctx);
    return true;
  }
  if (!rec->lock) rec->lock = std::make_unique<std::mutex>();
  AfsLocation loc;
  std::string text, error;
  bool found;
  {
    SuspendGuard unlocked(ctx);
    std::lock_guard<std::mutex> hold(*rec->lock);
    found = afsFind(rec->stream, &loc) && afsReadDirectory(rec->stream, &loc, &text, &error);
  }
  bool ok = false;
  if (found) {
    if (!text.empty() && text[0] != '(') text = "(" + text + ")";
    if (pushLiteral(ctx, text, &error)) {  // [ fsd ]
      ok = duk_is_object(ctx, -1) && !duk_is_array(ctx, -1) &&
           assignPositions(ctx, -1, loc.membersStart, loc.end - 8);
      if (ok) {
        duk_push_this(ctx);  // [ fsd this ]
        duk_push_object(ctx);  // [ fsd this afs ]
        duk_push_number(ctx, loc.length);
        defineReadOnly(ctx, -2, "size");
        duk_push_number(ctx, static_cast<double>(loc.start));
        defineReadOnly(ctx, -2, "pos");
        duk_dup(ctx, -3);
        defineReadOnly(ctx, -2, "fsd");
        defineReadOnly(ctx, -2, "afs");
        duk_pop(ctx);
      }
      duk_pop(ctx);
    }
  }
  rewind(ctx, rec);
  duk_push_boolean(ctx, ok);
  return true;
}

bool fileExtract(duk_context* ctx) {
  if (!checkArgs(ctx, 1, "File.extract(<fileName>)")) return false;
  FileRecord* rec = thisFileRecord(ctx);
  if (!rec || !rec->stream) return true;  // undefined
  std::string name = getBytes(ctx, 0);
  duk_push_this(ctx);                   // [ name this ]
  duk_get_prop_string(ctx, -1, "afs");  // [ name this afs ]
  bool hasDir = duk_is_object(ctx, -1) && duk_get_prop_string(ctx, -1, "fsd") && duk_is_object(ctx, -1);
  bool hasEntry = hasDir && ownProperty(ctx, -1, 0);
  double pos = 0, csize = 0, size = 0;
  bool valid = hasEntry && duk_is_object(ctx, -1) && !duk_is_function(ctx, -1) &&
               getCount(ctx, -1, "pos", &pos) && getCount(ctx, -1, "csize", &csize) &&
               getCount(ctx, -1, "size", &size);
  duk_set_top(ctx, 1);
  if (!hasDir) return reportError(ctx, "File.extract: no package directory");
  if (!hasEntry) return reportError(ctx, "File.extract: no member '%s' in the package", name.c_str());
  if (!valid) return reportError(ctx, "File.extract: damaged directory entry for '%s'", name.c_str());
  if (size < 1) return true;  // undefined: an empty member

  std::string packed, content, error;
  bool ok;
  {
    SuspendGuard unlocked(ctx);
    {
      std::lock_guard<std::mutex> hold(*rec->lock);
      ok = afsReadAt(rec->stream, static_cast<long>(pos), static_cast<size_t>(csize), &packed, &error);
    }
    ok = ok && afsInflate(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(),
                          static_cast<size_t>(size), &content, &error);
  }
  if (!ok) return reportError(ctx, "File.extract: member '%s': %s", name.c_str(), error.c_str());
  pushBytes(ctx, content);
  return true;
}

}  // namespace

const NativeSpec kFileAfsMethods[] = {
    {"initAFS", fileInitAFS},
    {"extract", fileExtract},
    {nullptr, nullptr},
};

}  // namespace rk2
