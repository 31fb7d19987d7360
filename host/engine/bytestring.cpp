// bytestring.cpp: byte string <-> engine string conversion (see bytestring.h).
#include "bytestring.h"

#include <cstring>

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

}  // namespace

std::string bytesToInternal(const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t first = firstHighByte(p, len);
  std::string out;
  out.reserve(len + (len - first) + 16);
  out.append(data, first);
  for (size_t i = first; i < len; i++) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string internalToBytes(const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t first = firstHighByte(p, len);
  std::string out;
  out.reserve(len);
  out.append(data, first);
  size_t i = first;
  while (i < len) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      i++;
      continue;
    }
    // Sequence length from the lead byte (Duktape's extended UTF-8 allows up to 7 bytes).
    size_t n = 1;
    while (n < 8 && (b & (0x80 >> n))) n++;
    if (n < 2 || i + n > len) {  // stray continuation byte or cut sequence: keep the byte
      out.push_back(static_cast<char>(b));
      i++;
      continue;
    }
    // The low 8 bits of the code point: 2 bits of the next-to-last byte, 6 of the last.
    unsigned char hi = p[i + n - 2], lo = p[i + n - 1];
    out.push_back(static_cast<char>(((hi & 0x03) << 6) | (lo & 0x3F)));
    i += n;
  }
  return out;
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
