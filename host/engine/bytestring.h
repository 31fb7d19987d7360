// bytestring.h: the one crossing point for byte strings between native code and scripts.
// A script string carries one byte per character (codes 0-255). Duktape keeps strings as
// UTF-8 internally, so bytes 0x80-0xFF are pushed as U+0080-U+00FF and every character read
// back is reduced to the low 8 bits of its code point. Every file, frame and digest passes here.
#pragma once

#include <duktape.h>

#include <cstddef>
#include <string>

namespace rk2 {

// Pushes `len` bytes as a script string: [ ... ] -> [ ... str ].
void pushBytes(duk_context* ctx, const char* data, size_t len);
inline void pushBytes(duk_context* ctx, const std::string& s) { pushBytes(ctx, s.data(), s.size()); }

// Converts the value at `idx` to a string (ToString coercion in place) and returns its bytes.
std::string getBytes(duk_context* ctx, duk_idx_t idx);

// Pure conversions, exposed for unit tests and benchmarks.
std::string bytesToInternal(const char* data, size_t len);
std::string internalToBytes(const char* data, size_t len);

}  // namespace rk2
