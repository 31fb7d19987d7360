// literal_reader.cpp: the data-only reader of uneval's literal form (see literal_reader.h).
// A recursive-descent parser over the bytes of the text that builds the value directly on the
// Duktape value stack. Grammar (blanks = space, tab, CR, LF, VT, FF allowed between tokens):
//
//   text    = value, then only blanks
//   value   = "(" ... ")" around any value, "(void 0)", "(new Date(" number "))",
//             object | array | string | number | true | false | null | undefined
//   object  = "{" [ key ":" value { "," key ":" value } [ "," ] ] "}"
//   key     = identifier | string | unsigned number (its String() form becomes the name)
//   array   = "[" elements "]", an empty slot between commas is a hole: [1, , 3], [1, ,]
//   string  = '...' or "..." with \b \f \n \r \t \v \0 \' \" \\ \/ \xHH \uHHHH; no raw line break
//   number  = [-] (decimal [exponent] | 0x hex | NaN | Infinity); no leading zeros (octal)
//
// Each byte of the text is one character (bytes 0x80-0xFF become U+0080-U+00FF), so a string
// read back equals the byte string uneval wrote. Object keys become own data properties
// (defined, never assigned: "__proto__" is an ordinary key). Objects and arrays nest at most
// kMaxDepth deep (uneval.cpp writes no deeper); parentheses are counted in a loop, not by
// recursion, so no input can exhaust the native stack. The parser runs inside duk_safe_call
// (allocation failures longjmp); its frames hold only trivially destructible locals and the
// scratch string is owned by pushLiteral, so a longjmp skips no destructor.
#include "literal_reader.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "bytestring.h"
#include "string_escapes.h"

namespace rk2 {

namespace {

constexpr int kMaxDepth = 1000;
// Longest number token accepted; uneval writes at most about 25 characters.
constexpr size_t kMaxNumberLen = 400;

constexpr duk_uint_t kDataProperty = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE |
                                     DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE;

struct Reader {
  const unsigned char* p;
  size_t n;
  size_t pos;
  std::string* scratch;  // decoded string or name, engine (UTF-8) form
  bool failed;
  char msg[160];
};

bool fail(Reader& r, size_t at, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

bool fail(Reader& r, size_t at, const char* fmt, ...) {
  if (r.failed) return false;
  r.failed = true;
  char what[112];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  std::snprintf(r.msg, sizeof r.msg, "%s at offset %zu", what, at);
  return false;
}

// The character at `at` for an error message: printable ASCII as is, others in hex.
const char* shown(const Reader& r, size_t at, char* buf, size_t size) {
  unsigned char c = r.p[at];
  if (c >= 0x20 && c < 0x7F)
    std::snprintf(buf, size, "'%c'", c);
  else
    std::snprintf(buf, size, "byte 0x%02X", c);
  return buf;
}

bool unexpected(Reader& r) {
  if (r.pos >= r.n) return fail(r, r.pos, "unexpected end of text");
  char buf[16];
  return fail(r, r.pos, "unexpected character %s", shown(r, r.pos, buf, sizeof buf));
}

int peek(const Reader& r) { return r.pos < r.n ? r.p[r.pos] : -1; }

void skipBlanks(Reader& r) {
  while (r.pos < r.n) {
    unsigned char c = r.p[r.pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') break;
    r.pos++;
  }
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Identifier characters: ASCII letters, digits, _ and $, and the Latin-1 letters (one byte each).
bool isNameStart(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c == 0xAA ||
         c == 0xB5 || c == 0xBA || (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7);
}

bool isNamePart(int c) { return isNameStart(c) || isDigit(c); }

// Length of the identifier at pos (0 if none).
size_t nameLength(const Reader& r) {
  size_t i = r.pos;
  if (i >= r.n || !isNameStart(r.p[i])) return 0;
  while (i < r.n && isNamePart(r.p[i])) i++;
  return i - r.pos;
}

// True (and moves past it) when the identifier at pos is exactly `word`.
bool takeWord(Reader& r, const char* word) {
  size_t len = std::strlen(word);
  if (nameLength(r) != len || std::memcmp(r.p + r.pos, word, len) != 0) return false;
  r.pos += len;
  return true;
}

bool expect(Reader& r, char c) {
  skipBlanks(r);
  if (peek(r) != static_cast<unsigned char>(c)) {
    if (r.pos >= r.n) return fail(r, r.pos, "expected '%c', found the end of text", c);
    char buf[16];
    return fail(r, r.pos, "expected '%c', found %s", c, shown(r, r.pos, buf, sizeof buf));
  }
  r.pos++;
  return true;
}

// Reads `digits` hex digits at pos into *cp.
bool hexEscape(Reader& r, size_t at, int digits, unsigned* cp) {
  unsigned v = 0;
  for (int k = 0; k < digits; k++) {
    int h = r.pos < r.n ? hexValue(r.p[r.pos]) : -1;
    if (h < 0) return fail(r, at, "malformed \\%c escape", digits == 2 ? 'x' : 'u');
    v = v * 16 + static_cast<unsigned>(h);
    r.pos++;
  }
  *cp = v;
  return true;
}

// The string literal at pos, decoded into r.scratch.
bool readString(Reader& r) {
  size_t start = r.pos;
  unsigned char quote = r.p[r.pos++];
  std::string& s = *r.scratch;
  s.clear();
  try {
    for (;;) {
      // A run of plain ASCII is copied in one piece.
      size_t run = r.pos;
      while (run < r.n && r.p[run] < 0x80 && r.p[run] != quote && r.p[run] != '\\' && r.p[run] != '\n' &&
             r.p[run] != '\r')
        run++;
      s.append(reinterpret_cast<const char*>(r.p + r.pos), run - r.pos);
      r.pos = run;
      if (r.pos >= r.n) return fail(r, start, "unterminated string");
      unsigned char c = r.p[r.pos];
      if (c == quote) {
        r.pos++;
        return true;
      }
      if (c == '\n' || c == '\r') return fail(r, r.pos, "line break in string");
      if (c != '\\') {  // a byte 0x80-0xFF: one character
        appendChar(s, c);
        r.pos++;
        continue;
      }
      size_t at = r.pos;
      if (r.pos + 1 >= r.n) return fail(r, start, "unterminated string");
      unsigned char e = r.p[r.pos + 1];
      r.pos += 2;
      unsigned cp = 0;
      if (e == 'x' || e == 'u') {
        if (!hexEscape(r, at, e == 'x' ? 2 : 4, &cp)) return false;
      } else {
        int code = unescapeLetter(e);
        if (code < 0) {
          char buf[16];
          return fail(r, at, "unknown escape \\%s", shown(r, at + 1, buf, sizeof buf));
        }
        if (e == '0' && r.pos < r.n && isDigit(r.p[r.pos])) return fail(r, at, "octal escape");
        cp = static_cast<unsigned>(code);
      }
      appendChar(s, cp);
    }
  } catch (const std::bad_alloc&) {
  }
  return fail(r, start, "out of memory reading a string");
}

// A number at pos: [-] (NaN | Infinity | 0x hex | decimal). `signed_` allows the minus sign.
bool readNumber(duk_context* ctx, Reader& r, bool signed_, double* out) {
  size_t start = r.pos;
  bool negative = false;
  if (signed_ && peek(r) == '-') {
    negative = true;
    r.pos++;
  }
  double v = 0;
  if (takeWord(r, "Infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (takeWord(r, "NaN")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else if (peek(r) == '0' && r.pos + 1 < r.n && (r.p[r.pos + 1] == 'x' || r.p[r.pos + 1] == 'X')) {
    r.pos += 2;
    size_t digits = 0;
    for (int h; r.pos < r.n && (h = hexValue(r.p[r.pos])) >= 0; r.pos++, digits++) v = v * 16 + h;
    if (!digits) return fail(r, start, "malformed number");
  } else {
    size_t numStart = r.pos, intDigits = 0, fracDigits = 0;
    bool plain = true;  // digits only
    if (peek(r) == '0') {
      r.pos++;
      intDigits = 1;
      if (isDigit(peek(r))) return fail(r, start, "number with a leading zero");
    } else {
      while (isDigit(peek(r))) r.pos++, intDigits++;
    }
    if (peek(r) == '.') {
      plain = false;
      r.pos++;
      while (isDigit(peek(r))) r.pos++, fracDigits++;
    }
    if (intDigits + fracDigits == 0) return fail(r, start, "malformed number");
    if (peek(r) == 'e' || peek(r) == 'E') {
      plain = false;
      r.pos++;
      if (peek(r) == '+' || peek(r) == '-') r.pos++;
      if (!isDigit(peek(r))) return fail(r, start, "malformed number");
      while (isDigit(peek(r))) r.pos++;
    }
    size_t len = r.pos - numStart;
    if (len > kMaxNumberLen) return fail(r, start, "number too long");
    if (plain && intDigits <= 15) {
      for (size_t i = numStart; i < r.pos; i++) v = v * 10 + (r.p[i] - '0');  // exact below 2^53
    } else {
      // The engine's own conversion, so the value equals what evaluating the text gives.
      duk_push_lstring(ctx, reinterpret_cast<const char*>(r.p + numStart), len);
      v = duk_to_number(ctx, -1);
      duk_pop(ctx);
    }
  }
  int next = peek(r);
  if (isNamePart(next) || next == '.') return fail(r, start, "malformed number");
  *out = negative ? -v : v;
  return true;
}

bool readValue(duk_context* ctx, Reader& r, int depth);

// A property name: [ ... ] -> [ ... key ]
bool readKey(duk_context* ctx, Reader& r) {
  int c = peek(r);
  if (c == '"' || c == '\'') {
    if (!readString(r)) return false;
    duk_push_lstring(ctx, r.scratch->data(), r.scratch->size());
    return true;
  }
  if (isDigit(c) || c == '.') {
    double d;
    if (!readNumber(ctx, r, false, &d)) return false;
    duk_push_number(ctx, d);
    duk_to_string(ctx, -1);  // {1.50:x} names "1.5", as evaluation would
    return true;
  }
  size_t len = nameLength(r);
  if (!len) {
    if (r.pos >= r.n) return fail(r, r.pos, "expected a property name, found the end of text");
    char buf[16];
    return fail(r, r.pos, "expected a property name, found %s", shown(r, r.pos, buf, sizeof buf));
  }
  std::string& s = *r.scratch;
  s.clear();
  try {
    for (size_t i = 0; i < len; i++) appendChar(s, r.p[r.pos + i]);
  } catch (const std::bad_alloc&) {
    return fail(r, r.pos, "out of memory reading a name");
  }
  r.pos += len;
  duk_push_lstring(ctx, s.data(), s.size());
  return true;
}

// [ ... ] -> [ ... object ]
bool readObject(duk_context* ctx, Reader& r, int depth) {
  if (depth >= kMaxDepth) return fail(r, r.pos, "nesting deeper than %d levels", kMaxDepth);
  r.pos++;  // {
  duk_require_stack(ctx, 8);
  duk_push_object(ctx);
  duk_idx_t obj = duk_get_top_index(ctx);
  skipBlanks(r);
  if (peek(r) == '}') {
    r.pos++;
    return true;
  }
  for (;;) {
    skipBlanks(r);
    if (!readKey(ctx, r)) return false;              // [ ... obj key ]
    if (!expect(r, ':')) return false;
    if (!readValue(ctx, r, depth + 1)) return false;  // [ ... obj key value ]
    duk_def_prop(ctx, obj, kDataProperty);           // [ ... obj ]
    skipBlanks(r);
    int c = peek(r);
    if (c == ',') {
      r.pos++;
      skipBlanks(r);
      if (peek(r) == '}') {  // trailing comma, as in script
        r.pos++;
        return true;
      }
      continue;
    }
    if (c == '}') {
      r.pos++;
      return true;
    }
    if (c < 0) return fail(r, r.pos, "unterminated object");
    char buf[16];
    return fail(r, r.pos, "expected ',' or '}', found %s", shown(r, r.pos, buf, sizeof buf));
  }
}

// [ ... ] -> [ ... array ]; an empty slot is a hole, as in script.
bool readArray(duk_context* ctx, Reader& r, int depth) {
  if (depth >= kMaxDepth) return fail(r, r.pos, "nesting deeper than %d levels", kMaxDepth);
  r.pos++;  // [
  duk_require_stack(ctx, 8);
  duk_push_array(ctx);
  duk_idx_t arr = duk_get_top_index(ctx);
  uint32_t length = 0;
  for (;;) {
    skipBlanks(r);
    int c = peek(r);
    if (c == ']') {
      r.pos++;
      break;
    }
    if (length == 0xFFFFFFFEu) return fail(r, r.pos, "array too long");
    if (c == ',') {  // a hole
      r.pos++;
      length++;
      continue;
    }
    duk_push_uint(ctx, length);                      // [ ... arr index ]
    if (!readValue(ctx, r, depth + 1)) return false;  // [ ... arr index value ]
    duk_def_prop(ctx, arr, kDataProperty);           // [ ... arr ]
    length++;
    skipBlanks(r);
    c = peek(r);
    if (c == ',') {
      r.pos++;
      continue;
    }
    if (c == ']') {
      r.pos++;
      break;
    }
    if (c < 0) return fail(r, r.pos, "unterminated array");
    char buf[16];
    return fail(r, r.pos, "expected ',' or ']', found %s", shown(r, r.pos, buf, sizeof buf));
  }
  duk_push_uint(ctx, length);  // trailing holes count: [1, ,] has length 2
  duk_put_prop_string(ctx, arr, "length");
  return true;
}

// A value without surrounding parentheses: [ ... ] -> [ ... value ]
bool readBare(duk_context* ctx, Reader& r, int depth) {
  int c = peek(r);
  if (c == '{') return readObject(ctx, r, depth);
  if (c == '[') return readArray(ctx, r, depth);
  if (c == '"' || c == '\'') {
    if (!readString(r)) return false;
    duk_push_lstring(ctx, r.scratch->data(), r.scratch->size());
    return true;
  }
  if (c == '-' || c == '.' || isDigit(c)) {
    double d;
    if (!readNumber(ctx, r, true, &d)) return false;
    duk_push_number(ctx, d);
    return true;
  }
  size_t start = r.pos;
  if (takeWord(r, "true")) {
    duk_push_true(ctx);
  } else if (takeWord(r, "false")) {
    duk_push_false(ctx);
  } else if (takeWord(r, "null")) {
    duk_push_null(ctx);
  } else if (takeWord(r, "undefined")) {
    duk_push_undefined(ctx);
  } else if (takeWord(r, "NaN")) {
    duk_push_nan(ctx);
  } else if (takeWord(r, "Infinity")) {
    duk_push_number(ctx, std::numeric_limits<double>::infinity());
  } else {
    size_t len = nameLength(r);
    if (len)
      return fail(r, start, "'%.*s' is not a literal", static_cast<int>(len > 40 ? 40 : len),
                  reinterpret_cast<const char*>(r.p + start));
    return unexpected(r);
  }
  return true;
}

// (new Date(n)), after "(" and "new": [ ... ] -> [ ... date ]
bool readNewDate(duk_context* ctx, Reader& r, size_t start) {
  skipBlanks(r);
  if (!takeWord(r, "Date")) return fail(r, start, "only new Date(<number>) is accepted");
  if (!expect(r, '(')) return false;
  skipBlanks(r);
  double t;
  if (!readNumber(ctx, r, true, &t)) return false;
  if (!expect(r, ')')) return false;
  duk_get_global_string(ctx, "Date");
  duk_push_number(ctx, t);
  duk_new(ctx, 1);
  return true;
}

bool readValue(duk_context* ctx, Reader& r, int depth) {
  skipBlanks(r);
  size_t open = 0;  // parentheses around the value
  while (peek(r) == '(') {
    r.pos++;
    open++;
    skipBlanks(r);
  }
  size_t start = r.pos;
  bool ok;
  if (open && takeWord(r, "void")) {
    skipBlanks(r);
    size_t at = r.pos;
    ok = peek(r) == '0' && !isNamePart(r.pos + 1 < r.n ? r.p[r.pos + 1] : 0) &&
         (r.pos + 1 >= r.n || r.p[r.pos + 1] != '.');
    if (ok) {
      r.pos++;
      duk_push_undefined(ctx);
    } else {
      fail(r, at, "only void 0 is accepted");
    }
  } else if (open && takeWord(r, "new")) {
    ok = readNewDate(ctx, r, start);
  } else {
    ok = readBare(ctx, r, depth);
  }
  for (; ok && open; open--) ok = expect(r, ')');
  return ok;
}

// [ ... ] -> [ ... value ] (or [ ... undefined ] on a syntax error, r.failed set)
duk_ret_t readTop(duk_context* ctx, void* udata) {
  Reader& r = *static_cast<Reader*>(udata);
  if (!readValue(ctx, r, 0)) return 0;
  skipBlanks(r);
  if (r.pos < r.n) {
    char buf[16];
    fail(r, r.pos, "unexpected %s after the value", shown(r, r.pos, buf, sizeof buf));
    return 0;
  }
  return 1;
}

}  // namespace

bool pushLiteral(duk_context* ctx, const std::string& text, std::string* error) {
  std::string scratch;
  Reader r{reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0, &scratch, false, {}};
  duk_int_t rc = duk_safe_call(ctx, readTop, &r, 0, 1);  // [ ... value-or-error ]
  if (rc == DUK_EXEC_SUCCESS && !r.failed) return true;
  std::string message;
  if (rc != DUK_EXEC_SUCCESS)
    message = std::string("literal: ") + duk_safe_to_string(ctx, -1) + " at offset " + std::to_string(r.pos);
  else
    message = std::string("literal: ") + r.msg;
  duk_pop(ctx);
  if (error) *error = message;
  return false;
}

}  // namespace rk2
