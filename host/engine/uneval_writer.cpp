// uneval_writer.cpp: the literal source form of script values, written natively over the
// Duktape API (see uneval_writer.h); builtins/uneval.cpp registers it as uneval() and the
// toSource() methods. The text follows the old engine's literal form; literal_reader.cpp reads
// the data part of it back.
//
// How a value is written:
// - Primitives directly: numbers as String(n) except -0 -> "-0"; strings double-quoted with
//   \" \\ \b \f \n \r \t \v, \xHH for the other characters up to U+00FF that are not
//   printable ASCII, \uHHHH above; undefined is "(void 0)" as the whole value and "undefined"
//   inside an object or array.
// - An object by the toSource() it inherits: ours (marked with a hidden kind number) select
//   the form below; a script's own toSource() is called and its text taken as it is; an
//   object without a callable toSource() is written by its class.
// - Plain objects: {key:value, key:value}, in parentheses when it is the whole value. Own
//   enumerable string keys in the engine's enumeration order (Duktape lists array-index keys
//   first). Values are read with a normal [[Get]], so an enumerable getter is invoked and its
//   result written (the old engine wrote getter syntax instead). A name is bare when it is an
//   ASCII identifier other than a reserved word ({size:1}) or an integer index below 2^30
//   ({0:1}); any other name is single-quoted with the string escapes ({'a/b.js':1, 'if':2};
//   the old engine also left reserved words and non-ASCII letters bare).
// - Arrays: [1, "a"], a hole as an empty slot ([1, , 3]); a trailing hole adds a comma ([1, ,]).
// - Date, Number, String and Boolean objects: (new Date(0)), (new Number(5)) and so on, also
//   nested. Error objects: (new TypeError("msg", "file.js", 12)), named by their `name`
//   property; the file is left out when it is empty and the line is 0, the line when it is 0.
// - RegExp: /source/gim. Functions: Duktape keeps no source text, so the text of
//   Function.prototype.toString ("function f() { [ecmascript code] }") is written, always in
//   parentheses (the old engine left them off declared functions).
// - Cycles: the old engine wrote sharp variables (#1=...#1#); we write a reference back to
//   an object being written as {} (an array as []), so the text stays data. A shared object
//   that is not a cycle is written in full at each place.
// - Nesting deeper than kMaxDepth objects and arrays is refused with a RangeError, like the
//   literal reader refuses it; so is a text longer than the heap could hold as a string.
//
// Error handling: Duktape reports errors (a throwing getter, a full heap) by longjmp. The
// walk therefore runs inside duk_safe_call; the C++ state it builds (the output text and the
// path of open objects) is owned by the caller of the safe call, and the walking functions
// hold only trivially destructible locals, so a longjmp out of them skips no destructor.
#include "uneval_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bytestring.h"
#include "runtime.h"
#include "string_escapes.h"

namespace rk2 {

namespace {

// Deepest nesting of objects and arrays written; literal_reader.cpp accepts the same.
constexpr int kMaxDepth = 1000;
// The engine's longest string (bytes of its internal form); a longer text cannot be returned.
// The heap limit bounds it further: the text must fit in the heap as a string.
constexpr size_t kMaxText = 0x7FFFFFFF;
const char kKindKey[] = DUK_HIDDEN_SYMBOL("rk2SourceKind");
using Kind = UnevalForm;

struct Writer {
  std::string out;
  size_t limit = kMaxText;        // longest text that can become a script string
  std::vector<const void*> path;  // objects being written, outermost first
  duk_idx_t classOf = 0;          // stack index of Object.prototype.toString
};

[[noreturn]] void fail(duk_context* ctx, const char* msg) {
  (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "%s", msg);
  __builtin_unreachable();  // duk_error does not return (it longjmps)
}

// Appends to the output; a C++ exception must not cross the engine's C frames, so it is
// turned into an engine error once the catch block is left.
void put(duk_context* ctx, Writer& w, const char* s, size_t n) {
  int problem = 0;
  if (n > w.limit - w.out.size()) {
    problem = 1;
  } else {
    try {
      w.out.append(s, n);
    } catch (...) {
      problem = 2;
    }
  }
  if (problem == 1) fail(ctx, "uneval: text too large");
  if (problem == 2) fail(ctx, "uneval: out of memory");
}

void put(duk_context* ctx, Writer& w, const char* s) { put(ctx, w, s, std::strlen(s)); }

void putChar(duk_context* ctx, Writer& w, char c) { put(ctx, w, &c, 1); }

const char kHex[] = "0123456789ABCDEF";

// \uHHHH for a character above U+00FF; a surrogate pair beyond U+FFFF.
void putUnicodeEscape(duk_context* ctx, Writer& w, uint32_t cp) {
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    putUnicodeEscape(ctx, w, 0xD800 + (cp >> 10));
    putUnicodeEscape(ctx, w, 0xDC00 + (cp & 0x3FF));
    return;
  }
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15],
                 kHex[cp & 15]};
  put(ctx, w, buf, sizeof buf);
}

// A string literal in `quote` quotes, escaped the way the old engine did.
void putQuoted(duk_context* ctx, Writer& w, const char* str, size_t len, char quote) {
  const auto* s = reinterpret_cast<const unsigned char*>(str);
  putChar(ctx, w, quote);
  size_t i = 0;
  while (i < len) {
    // A run of printable ASCII that needs no escape goes out in one piece.
    size_t run = i;
    while (run < len && s[run] >= 0x20 && s[run] < 0x7F && s[run] != quote && s[run] != '\\') run++;
    if (run > i) {
      put(ctx, w, str + i, run - i);
      i = run;
      continue;
    }
    uint32_t cp = decodeChar(s, len, &i);
    char esc = escapeLetter(cp, quote);
    if (esc) {
      char buf[2] = {'\\', esc};
      put(ctx, w, buf, 2);
    } else if (cp <= 0xFF) {
      char buf[4] = {'\\', 'x', kHex[cp >> 4], kHex[cp & 15]};
      put(ctx, w, buf, 4);
    } else {
      putUnicodeEscape(ctx, w, cp);
    }
  }
  putChar(ctx, w, quote);
}

// Engine text written as it is (function source, a RegExp's source, a script's toSource()
// result): characters up to U+00FF as bytes, those above as \uHHHH.
void putText(duk_context* ctx, Writer& w, const char* str, size_t len) {
  const auto* s = reinterpret_cast<const unsigned char*>(str);
  size_t i = 0;
  while (i < len) {
    size_t run = i;
    while (run < len && s[run] < 0x80) run++;
    if (run > i) {
      put(ctx, w, str + i, run - i);
      i = run;
      continue;
    }
    uint32_t cp = decodeChar(s, len, &i);
    if (cp <= 0xFF) {
      putChar(ctx, w, static_cast<char>(cp));
    } else {
      putUnicodeEscape(ctx, w, cp);
    }
  }
}

// The value at idx converted to a string and written as text.
void putTextOf(duk_context* ctx, Writer& w, duk_idx_t idx) {
  duk_size_t n = 0;
  const char* s = duk_to_lstring(ctx, idx, &n);
  putText(ctx, w, s, n);
}

void putNumber(duk_context* ctx, Writer& w, double d) {
  if (d == 0) {
    put(ctx, w, std::signbit(d) ? "-0" : "0");
  } else if (std::isnan(d)) {
    put(ctx, w, "NaN");
  } else if (std::isinf(d)) {
    put(ctx, w, d > 0 ? "Infinity" : "-Infinity");
  } else if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    // Integers (sizes, times) without a trip through the engine; same digits as String(n).
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    put(ctx, w, buf, static_cast<size_t>(res.ptr - buf));
  } else {
    duk_push_number(ctx, d);  // [ ... d ]
    putTextOf(ctx, w, -1);    // the engine's shortest round-trip form
    duk_pop(ctx);
  }
}

// ECMAScript 5 reserved words (keywords, future reserved words, null, true, false), sorted.
// A property name spelled like one is quoted.
const char* const kReserved[] = {
    "break",     "case",      "catch",   "class",   "const",      "continue", "debugger",
    "default",   "delete",    "do",      "else",    "enum",       "export",   "extends",
    "false",     "finally",   "for",     "function", "if",        "implements", "import",
    "in",        "instanceof", "interface", "let",   "new",        "null",     "package",
    "private",   "protected", "public",  "return",  "static",     "super",    "switch",
    "this",      "throw",     "true",    "try",     "typeof",     "var",      "void",
    "while",     "with",      "yield",
};

bool isReserved(const char* s, size_t n) {
  if (n < 2 || n > 10) return false;
  for (const char* word : kReserved)
    if (std::strlen(word) == n && std::memcmp(word, s, n) == 0) return true;
  return false;
}

bool isAsciiIdStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// A canonical array index the old engine kept as an integer id (0 .. 2^30 - 1): written bare.
bool isIndexKey(const char* s, size_t n) {
  if (n == 0 || n > 10 || (n > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  return v <= 0x3FFFFFFF;
}

// An ASCII identifier that is not a reserved word: written bare. Names with other characters
// are quoted, so the text stays ASCII.
bool isBareName(const char* s, size_t n) {
  if (n == 0 || !isAsciiIdStart(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < n; i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!isAsciiIdStart(c) && !(c >= '0' && c <= '9')) return false;
  }
  return !isReserved(s, n);
}

void putKey(duk_context* ctx, Writer& w, duk_idx_t idx) {
  duk_size_t n = 0;
  const char* s = duk_get_lstring(ctx, idx, &n);
  if (!s) s = duk_to_lstring(ctx, idx, &n);
  if (isIndexKey(s, n) || isBareName(s, n))
    put(ctx, w, s, n);
  else
    putQuoted(ctx, w, s, n, '\'');
}

// Object.prototype.toString's class name of the object at idx, as a Kind (kObject if none
// of ours).
Kind classKind(duk_context* ctx, Writer& w, duk_idx_t idx) {
  duk_dup(ctx, w.classOf);
  duk_dup(ctx, idx);
  duk_call_method(ctx, 0);  // [ ... "[object X]" ]
  const char* s = duk_get_string(ctx, -1);
  Kind k = kObject;
  if (s) {
    static const struct {
      const char* tag;
      Kind kind;
    } kTags[] = {{"[object Date]", kDate},       {"[object RegExp]", kRegExp},
                 {"[object Number]", kNumber},   {"[object String]", kString},
                 {"[object Boolean]", kBoolean}, {"[object Error]", kError}};
    for (const auto& t : kTags)
      if (std::strcmp(s, t.tag) == 0) k = t.kind;
  }
  duk_pop(ctx);
  return k;
}

// The form for an object that has no toSource() of ours to ask.
Kind kindOfClass(duk_context* ctx, Writer& w, duk_idx_t idx) {
  if (duk_is_array(ctx, idx)) return kArray;
  if (duk_is_function(ctx, idx)) return kFunction;
  if (duk_is_error(ctx, idx)) return kError;
  return classKind(ctx, w, idx);
}

// Whether the object at idx has what `kind` writes; if not, it is written as a plain object.
// Errors are recognised by their prototype chain, so script-made error types qualify.
bool fits(duk_context* ctx, Writer& w, duk_idx_t idx, Kind kind) {
  switch (kind) {
    case kArray: return duk_is_array(ctx, idx) != 0;
    case kFunction: return duk_is_function(ctx, idx) != 0;
    case kError: return duk_is_error(ctx, idx) != 0;
    case kDate:
    case kRegExp:
    case kNumber:
    case kString:
    case kBoolean: return classKind(ctx, w, idx) == kind;
    default: return true;
  }
}

bool onPath(const Writer& w, const void* p) {
  for (const void* q : w.path)
    if (q == p) return true;
  return false;
}

// Enters a container at nesting `depth` (0 = the whole value); the path has room reserved.
void enter(duk_context* ctx, Writer& w, const void* p, int depth) {
  if (depth >= kMaxDepth) fail(ctx, "uneval: value nested deeper than 1000 levels");
  w.path.push_back(p);
}

void writeValue(duk_context* ctx, Writer& w, duk_idx_t idx, int depth);

void writeArray(duk_context* ctx, Writer& w, duk_idx_t idx, int depth) {
  const void* self = duk_get_heapptr(ctx, idx);
  if (onPath(w, self)) {
    put(ctx, w, "[]");
    return;
  }
  enter(ctx, w, self, depth);
  size_t n = duk_get_length(ctx, idx);
  putChar(ctx, w, '[');
  for (size_t i = 0; i < n; i++) {
    if (i) put(ctx, w, ", ");
    bool present = duk_get_prop_index(ctx, idx, static_cast<duk_uarridx_t>(i));  // [ ... v ]
    if (present) writeValue(ctx, w, duk_get_top_index(ctx), depth + 1);
    duk_pop(ctx);
    if (!present && i + 1 == n) putChar(ctx, w, ',');  // [1, ,] keeps its length
  }
  putChar(ctx, w, ']');
  w.path.pop_back();
}

void writePlainObject(duk_context* ctx, Writer& w, duk_idx_t idx, int depth) {
  const void* self = duk_get_heapptr(ctx, idx);
  if (self && onPath(w, self)) {
    put(ctx, w, "{}");
    return;
  }
  enter(ctx, w, self, depth);
  put(ctx, w, depth == 0 ? "({" : "{");
  duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);  // [ ... enum ]
  bool first = true;
  while (duk_next(ctx, -1, 1)) {  // [ ... enum key value ]
    if (!first) put(ctx, w, ", ");
    first = false;
    putKey(ctx, w, -2);
    putChar(ctx, w, ':');
    writeValue(ctx, w, duk_get_top_index(ctx), depth + 1);
    duk_pop_2(ctx);  // [ ... enum ]
  }
  duk_pop(ctx);
  put(ctx, w, depth == 0 ? "})" : "}");
  w.path.pop_back();
}

// (new Name(message, "file", line)).
void writeError(duk_context* ctx, Writer& w, duk_idx_t idx, int depth) {
  const void* self = duk_get_heapptr(ctx, idx);
  if (onPath(w, self)) {
    put(ctx, w, "{}");
    return;
  }
  enter(ctx, w, self, depth);
  put(ctx, w, "(new ");
  duk_get_prop_string(ctx, idx, "name");  // [ ... name ]
  putTextOf(ctx, w, -1);
  duk_pop(ctx);
  putChar(ctx, w, '(');
  duk_get_prop_string(ctx, idx, "message");  // [ ... message ]
  writeValue(ctx, w, duk_get_top_index(ctx), depth + 1);
  duk_pop(ctx);
  duk_get_prop_string(ctx, idx, "fileName");    // [ ... file ]
  duk_get_prop_string(ctx, idx, "lineNumber");  // [ ... file line ]
  uint32_t line = duk_is_undefined(ctx, -1) ? 0 : duk_to_uint32(ctx, -1);
  if (duk_is_null_or_undefined(ctx, -2)) {
    duk_push_string(ctx, "");
    duk_replace(ctx, -3);
  }
  duk_size_t fileLen = 0;
  const char* file = duk_to_lstring(ctx, -2, &fileLen);
  if (fileLen || line) {
    put(ctx, w, ", ");
    putQuoted(ctx, w, file, fileLen, '"');
    if (line) {
      char buf[16];
      auto res = std::to_chars(buf, buf + sizeof buf, line);
      put(ctx, w, ", ");
      put(ctx, w, buf, static_cast<size_t>(res.ptr - buf));
    }
  }
  duk_pop_2(ctx);
  put(ctx, w, "))");
  w.path.pop_back();
}

// The primitive inside a Number, String or Boolean object (or the primitive itself), pushed.
void pushPrimitive(duk_context* ctx, duk_idx_t idx, Kind kind) {
  duk_dup(ctx, idx);
  if (duk_is_object(ctx, -1)) duk_to_primitive(ctx, -1, kind == kString ? DUK_HINT_STRING : DUK_HINT_NUMBER);
}

void writeWrapper(duk_context* ctx, Writer& w, duk_idx_t idx, Kind kind) {
  pushPrimitive(ctx, idx, kind);  // [ ... primitive ]
  if (kind == kNumber) {
    put(ctx, w, "(new Number(");
    putNumber(ctx, w, duk_to_number(ctx, -1));
  } else if (kind == kBoolean) {
    put(ctx, w, "(new Boolean(");
    put(ctx, w, duk_to_boolean(ctx, -1) ? "true" : "false");
  } else {
    put(ctx, w, "(new String(");
    duk_size_t n = 0;
    const char* s = duk_to_lstring(ctx, -1, &n);
    putQuoted(ctx, w, s, n, '"');
  }
  duk_pop(ctx);
  put(ctx, w, "))");
}

void writeRegExp(duk_context* ctx, Writer& w, duk_idx_t idx) {
  putChar(ctx, w, '/');
  duk_get_prop_string(ctx, idx, "source");  // [ ... source ]
  putTextOf(ctx, w, -1);
  duk_pop(ctx);
  putChar(ctx, w, '/');
  static const char* const kFlags[][2] = {{"global", "g"}, {"ignoreCase", "i"}, {"multiline", "m"}};
  for (const auto& f : kFlags) {
    duk_get_prop_string(ctx, idx, f[0]);
    if (duk_to_boolean(ctx, -1)) put(ctx, w, f[1]);
    duk_pop(ctx);
  }
}

// The object at idx in the form of `kind` (kAuto: by its class), falling back to a plain
// object when it is not of that kind.
void writeAs(duk_context* ctx, Writer& w, duk_idx_t idx, int depth, Kind kind) {
  if (kind == kAuto)
    kind = kindOfClass(ctx, w, idx);
  else if (!fits(ctx, w, idx, kind))
    kind = kObject;
  switch (kind) {
    case kArray:
      writeArray(ctx, w, idx, depth);
      break;
    case kFunction:
      putChar(ctx, w, '(');
      duk_dup(ctx, idx);  // [ ... fn ]
      putTextOf(ctx, w, -1);
      duk_pop(ctx);
      putChar(ctx, w, ')');
      break;
    case kDate:
      pushPrimitive(ctx, idx, kNumber);  // [ ... time ]
      put(ctx, w, "(new Date(");
      putNumber(ctx, w, duk_to_number(ctx, -1));
      put(ctx, w, "))");
      duk_pop(ctx);
      break;
    case kRegExp:
      writeRegExp(ctx, w, idx);
      break;
    case kNumber:
    case kString:
    case kBoolean:
      writeWrapper(ctx, w, idx, kind);
      break;
    case kError:
      writeError(ctx, w, idx, depth);
      break;
    default:
      writePlainObject(ctx, w, idx, depth);
  }
}

// An object: asks the toSource() it inherits which form to write.
void writeObject(duk_context* ctx, Writer& w, duk_idx_t idx, int depth) {
  Kind kind = kAuto;
  duk_get_prop_literal(ctx, idx, "toSource");  // [ ... toSource ]
  if (duk_is_callable(ctx, -1)) {
    bool ours = duk_get_prop_literal(ctx, -1, kKindKey) != 0;  // [ ... toSource kind ]
    if (ours) kind = static_cast<Kind>(duk_get_int(ctx, -1));
    duk_pop(ctx);
    if (!ours) {  // a script's own toSource(): its text stands for the object
      duk_dup(ctx, idx);
      duk_call_method(ctx, 0);  // [ ... text ]
      putTextOf(ctx, w, -1);
      duk_pop(ctx);
      return;
    }
    if (kind < kObject || kind > kError) kind = kAuto;
  }
  duk_pop(ctx);
  writeAs(ctx, w, idx, depth, kind);
}

void writeValue(duk_context* ctx, Writer& w, duk_idx_t idx, int depth) {
  duk_require_stack(ctx, 8);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NULL:
    case DUK_TYPE_POINTER:  // a raw pointer has no literal; never seen by scripts
      put(ctx, w, "null");
      break;
    case DUK_TYPE_BOOLEAN:
      put(ctx, w, duk_get_boolean(ctx, idx) ? "true" : "false");
      break;
    case DUK_TYPE_NUMBER:
      putNumber(ctx, w, duk_get_number(ctx, idx));
      break;
    case DUK_TYPE_STRING: {
      duk_size_t n = 0;
      const char* s = duk_get_lstring(ctx, idx, &n);
      putQuoted(ctx, w, s, n, '"');
      break;
    }
    case DUK_TYPE_BUFFER:  // a plain buffer acts as a Uint8Array
      duk_dup(ctx, idx);
      duk_to_object(ctx, -1);  // [ ... obj ]
      writeObject(ctx, w, duk_get_top_index(ctx), depth);
      duk_pop(ctx);
      break;
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_LIGHTFUNC:
      writeObject(ctx, w, idx, depth);
      break;
    default:  // undefined
      put(ctx, w, depth == 0 ? "(void 0)" : "undefined");
  }
}

// The `this` of a toSource() method: a primitive of the method's own type is written as its
// wrapper object ((5).toSource() is "(new Number(5))"), another primitive as uneval writes it.
void writeThis(duk_context* ctx, Writer& w, duk_idx_t idx, Kind kind) {
  duk_int_t t = duk_get_type(ctx, idx);
  bool wrapped = (t == DUK_TYPE_NUMBER && kind == kNumber) || (t == DUK_TYPE_STRING && kind == kString) ||
                 (t == DUK_TYPE_BOOLEAN && kind == kBoolean);
  if (wrapped)
    writeWrapper(ctx, w, idx, kind);
  else if (t == DUK_TYPE_OBJECT || t == DUK_TYPE_LIGHTFUNC)
    writeAs(ctx, w, idx, 0, kind);
  else
    writeValue(ctx, w, idx, 0);
}

struct Job {
  Writer* w;
  Kind kind;  // kAuto for uneval(), the method's form for toSource()
};

// [ ... value ] -> [ ... ] (the text goes to the writer)
duk_ret_t writeTop(duk_context* ctx, void* udata) {
  Job* job = static_cast<Job*>(udata);
  duk_idx_t idx = duk_normalize_index(ctx, -1);
  duk_get_global_string(ctx, "Object");
  duk_get_prop_string(ctx, -1, "prototype");
  duk_get_prop_string(ctx, -1, "toString");  // [ ... value Object proto toString ]
  job->w->classOf = duk_get_top_index(ctx);
  if (job->kind == kAuto)
    writeValue(ctx, *job->w, idx, 0);
  else
    writeThis(ctx, *job->w, idx, job->kind);
  return 0;
}

// Writes the value at idx into w.out. On failure the error is left on the stack top.
bool runWriter(duk_context* ctx, duk_idx_t idx, Kind kind, Writer& w) {
  w.path.reserve(kMaxDepth + 1);  // push_back never reallocates inside the safe call
  w.limit = std::min(kMaxText, heapLimit());
  Job job{&w, kind};
  duk_dup(ctx, idx);
  if (duk_safe_call(ctx, writeTop, &job, 1, 1) != DUK_EXEC_SUCCESS) return false;
  duk_pop(ctx);
  return true;
}

duk_ret_t pushInternal(duk_context* ctx, void* udata) {
  const auto* s = static_cast<const std::string*>(udata);
  duk_push_lstring(ctx, s->data(), s->size());
  return 1;
}

// Pushes the byte string result; a full heap leaves its error on the stack top instead.
bool pushResult(duk_context* ctx, const std::string& bytes) {
  bool ascii = true;
  for (char c : bytes)
    if (c & 0x80) {
      ascii = false;
      break;
    }
  std::string converted;
  if (!ascii) converted = bytesToInternal(bytes.data(), bytes.size());
  return duk_safe_call(ctx, pushInternal, const_cast<std::string*>(ascii ? &bytes : &converted), 0, 1) ==
         DUK_EXEC_SUCCESS;
}

}  // namespace

const char* const kUnevalFormKey = kKindKey;

bool unevalWrite(duk_context* ctx, duk_idx_t idx, UnevalForm form, std::string* out) {
  Writer w;
  if (!runWriter(ctx, idx, form, w)) return false;
  *out = std::move(w.out);
  return true;
}

bool pushUnevalText(duk_context* ctx, const std::string& bytes) { return pushResult(ctx, bytes); }

std::string unevalValue(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  try {
    Writer w;
    if (runWriter(ctx, idx, kAuto, w)) return std::move(w.out);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
  duk_pop(ctx);  // the error
  return std::string();
}

}  // namespace rk2
