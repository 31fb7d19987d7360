// bytestring.h: every conversion of engine text, in one place. Engine text is Duktape's
// internal string form: extended UTF-8 (CESU-8 for the ECMAScript characters, longer forms up
// to 7 bytes for Duktape's 32-bit code points). Three views of it exist:
//  - byte strings: a script string carries one byte per character (codes 0-255). Bytes
//    0x80-0xFF are pushed as U+0080-U+00FF and every character read back is reduced to the
//    low 8 bits of its code point. Every file, frame and digest passes here.
//  - UTF-16 code units (the module table's character strings): a character up to U+FFFF is
//    one unit (a lone surrogate stays as it is), U+10000-U+10FFFF a surrogate pair, a larger
//    extended code point U+FFFD.
//  - code points, one at a time (the literal reader and the value writer).
// lineText makes one line of a log out of engine text: the agent's text is UTF-8 held as a
// byte string, and a log line must hold no control character whatever values went into it.
// All of them read the text with decodeChar, so they agree on where each character starts and
// ends: a lead byte 0xC0-0xFE followed by its continuation bytes (0x80-0xBF) is one character
// (2 to 7 bytes); a stray continuation byte, a 0xFF byte or a lead byte whose sequence is cut
// or broken is one character of its own value (0x80-0xFF), and decoding goes on at the next
// byte.
#pragma once

#include <duktape.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rk2 {

// Pushes `len` bytes as a script string: [ ... ] -> [ ... str ].
void pushBytes(duk_context* ctx, const char* data, size_t len);
inline void pushBytes(duk_context* ctx, const std::string& s) { pushBytes(ctx, s.data(), s.size()); }

// Converts the value at `idx` to a string (ToString coercion in place) and returns its bytes.
std::string getBytes(duk_context* ctx, duk_idx_t idx);

// Pure conversions, exposed for unit tests and benchmarks.
std::string bytesToInternal(const char* data, size_t len);
std::string internalToBytes(const char* data, size_t len);

// Engine text <-> NUL-terminated UTF-16 code units. charsToInternal encodes each unit on its
// own (3 bytes at most), so surrogates stay as they are, as the engine keeps them.
std::vector<uint16_t> internalToChars(const char* text, size_t len);
std::string charsToInternal(const uint16_t* chars);

// Engine text as one line of a log, in engine form, for a text that is a byte string of UTF-8
// (characters 0-255) and may hold characters above U+00FF. Control characters become
// escapes: \n, \r, \t, else \xHH with the code point: C0, DEL, and the C1 controls
// U+0080-U+009F, which UTF-8 writes as the bytes C2 80 to C2 9F. A character above U+00FF
// (UTF-16 text, whose low 8 bits getBytes would keep: U+010A would become a line feed)
// becomes the bytes of its UTF-8 form: a surrogate pair is one character, a lone surrogate
// or a code point beyond U+10FFFF is U+FFFD. Everything else (a backslash included) stays.
// False, `out` untouched, when the text stays as it is.
bool lineText(const char* text, size_t len, std::string* out);

// Appends code point `cp` in the engine's form (1 byte below U+0080 ... 7 bytes from 2^31).
void appendChar(std::string& out, uint32_t cp);

// The rare forms of decodeChar (sequences longer than 2 bytes, malformed bytes).
uint32_t decodeLongChar(const unsigned char* s, size_t len, size_t* i);

// The character of engine text starting at s[*i] (*i < len); moves *i past it. Code points
// beyond 32 bits (a 7-byte form can hold 36) keep their low 32 bits.
inline uint32_t decodeChar(const unsigned char* s, size_t len, size_t* i) {
  size_t at = *i;
  uint32_t b = s[at];
  if (b < 0x80) {
    *i = at + 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && at + 1 < len && (s[at + 1] & 0xC0) == 0x80) {  // U+0080-U+07FF
    *i = at + 2;
    return ((b & 0x1F) << 6) | (s[at + 1] & 0x3Fu);
  }
  return decodeLongChar(s, len, i);
}

}  // namespace rk2
