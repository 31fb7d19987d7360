// bytestring.cpp: conversions of engine text to and from bytes, UTF-16 and code points, and
// the one-line form of log text (see bytestring.h). Each converter copies the leading plain ASCII in one piece, then writes
// through a pointer into an output sized for the worst case and trims it at the end.
#include "bytestring.h"

#include <cstring>
#include <utility>

namespace rk2 {

namespace {

// Index of the first byte >= 0x80, or len when the data is plain ASCII.
size_t firstHighByte(const unsigned char* p, size_t len) {
  size_t i = 0;
  // Eight bytes at a time while no high bit is set.
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  for (; i < len; i++)
    if (p[i] & 0x80) return i;
  return len;
}

// Bytes of the engine form of `cp`, 1-7 (Duktape's extended UTF-8).
size_t encodedLength(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  if (cp < 0x200000) return 4;
  if (cp < 0x4000000) return 5;
  if (cp < 0x80000000u) return 6;
  return 7;
}

// Writes the engine form of `cp` at `out`; returns the end.
char* encode(char* out, uint32_t cp) {
  size_t n = encodedLength(cp);
  if (n == 1) {
    *out = static_cast<char>(cp);
    return out + 1;
  }
  uint64_t v = cp;
  for (size_t k = n - 1; k > 0; k--, v >>= 6) out[k] = static_cast<char>(0x80 | (v & 0x3F));
  out[0] = static_cast<char>((0xFF00u >> n) | v);  // n leading ones, then the top bits
  return out + n;
}

}  // namespace

uint32_t decodeLongChar(const unsigned char* s, size_t len, size_t* i) {
  size_t at = *i;
  unsigned b = s[at];
  size_t n = 1;  // leading one bits of the lead byte: the sequence length
  while (n < 8 && (b & (0x80u >> n))) n++;
  *i = at + 1;  // unless the sequence proves whole: the byte on its own
  if (n < 2 || n > 7 || len - at < n) return b;
  uint64_t cp = b & (0x7Fu >> n);
  for (size_t k = 1; k < n; k++) {
    unsigned c = s[at + k];
    if ((c & 0xC0) != 0x80) return b;
    cp = (cp << 6) | (c & 0x3F);
  }
  *i = at + n;
  return static_cast<uint32_t>(cp);
}

void appendChar(std::string& out, uint32_t cp) {
  char buf[8];
  out.append(buf, static_cast<size_t>(encode(buf, cp) - buf));
}

std::string bytesToInternal(const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t first = firstHighByte(p, len);
  if (first == len) return std::string(data, len);
  std::string out;
  out.resize(first + 2 * (len - first));
  std::memcpy(&out[0], data, first);
  char* w = &out[0] + first;
  for (size_t i = first; i < len; i++) {
    unsigned char b = p[i];
    if (b < 0x80) {
      *w++ = static_cast<char>(b);
    } else {
      *w++ = static_cast<char>(0xC0 | (b >> 6));
      *w++ = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

std::string internalToBytes(const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t first = firstHighByte(p, len);
  if (first == len) return std::string(data, len);
  std::string out;
  out.resize(len);
  std::memcpy(&out[0], data, first);
  char* w = &out[0] + first;
  for (size_t i = first; i < len;) *w++ = static_cast<char>(decodeChar(p, len, &i));  // low 8 bits
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

std::vector<uint16_t> internalToChars(const char* text, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::vector<uint16_t> out(len + 1);  // no character has more units than bytes
  uint16_t* w = out.data();
  for (size_t i = 0; i < len;) {
    if (p[i] < 0x80) {
      *w++ = p[i++];
      continue;
    }
    uint32_t cp = decodeChar(p, len, &i);
    if (cp <= 0xFFFF) {
      *w++ = static_cast<uint16_t>(cp);
    } else if (cp <= 0x10FFFF) {  // 4 bytes or more: room for the pair
      cp -= 0x10000;
      *w++ = static_cast<uint16_t>(0xD800 | (cp >> 10));
      *w++ = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      *w++ = 0xFFFD;
    }
  }
  *w++ = 0;
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

std::string charsToInternal(const uint16_t* chars) {
  size_t n = 0;
  while (chars[n]) n++;
  std::string out;
  out.resize(3 * n);
  char* w = &out[0];
  for (size_t k = 0; k < n; k++) {
    uint32_t c = chars[k];
    if (c < 0x80) {
      *w++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *w++ = static_cast<char>(0xC0 | (c >> 6));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      w = encode(w, c);
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

namespace {

// Appends the escape of control character `cp` (below 0x100) as ASCII.
void appendEscape(std::string& out, uint32_t cp) {
  static const char kHex[] = "0123456789ABCDEF";
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\x";
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
  }
}

// Appends the UTF-8 bytes of `cp` (at most U+10FFFF), each as a byte character.
void appendUtf8Bytes(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    appendChar(out, cp);
  } else if (cp < 0x800) {
    appendChar(out, 0xC0 | (cp >> 6));
    appendChar(out, 0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    appendChar(out, 0xE0 | (cp >> 12));
    appendChar(out, 0x80 | ((cp >> 6) & 0x3F));
    appendChar(out, 0x80 | (cp & 0x3F));
  } else {
    appendChar(out, 0xF0 | (cp >> 18));
    appendChar(out, 0x80 | ((cp >> 12) & 0x3F));
    appendChar(out, 0x80 | ((cp >> 6) & 0x3F));
    appendChar(out, 0x80 | (cp & 0x3F));
  }
}

bool isPrintableAscii(const unsigned char* p, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (p[i] < 0x20 || p[i] >= 0x7F) return false;
  return true;
}

}  // namespace

bool lineText(const char* text, size_t len, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  if (isPrintableAscii(p, len)) return false;  // the common line: nothing to do
  std::string o;
  o.reserve(len + 16);
  bool changed = false;
  for (size_t i = 0; i < len;) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      o += static_cast<char>(p[i++]);
      continue;
    }
    size_t at = i;
    uint32_t cp = decodeChar(p, len, &i);
    if (cp < 0x20 || cp == 0x7F) {
      appendEscape(o, cp);
      changed = true;
    } else if (cp <= 0xFF) {
      size_t next = i;
      uint32_t c1 = cp == 0xC2 && i < len ? decodeChar(p, len, &next) : 0;
      if (c1 >= 0x80 && c1 <= 0x9F) {  // C2 then 80-9F: a C1 control in UTF-8
        appendEscape(o, c1);
        i = next;
        changed = true;
      } else {
        o.append(text + at, i - at);  // a byte, as it is
      }
    } else {
      if (cp >= 0xD800 && cp <= 0xDBFF && i < len) {
        size_t next = i;
        uint32_t low = decodeChar(p, len, &next);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i = next;
        }
      }
      if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
      appendUtf8Bytes(o, cp);
      changed = true;
    }
  }
  if (!changed) return false;
  *out = std::move(o);
  return true;
}

void pushBytes(duk_context* ctx, const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  if (firstHighByte(p, len) == len) {
    duk_push_lstring(ctx, data, len);
    return;
  }
  std::string s = bytesToInternal(data, len);
  duk_push_lstring(ctx, s.data(), s.size());
}

std::string getBytes(duk_context* ctx, duk_idx_t idx) {
  duk_size_t len = 0;
  const char* s = duk_to_lstring(ctx, idx, &len);
  return internalToBytes(s, len);
}

}  // namespace rk2
