// string_escapes.h: the single-letter escapes of string literals, one table read both ways:
// the value writer (uneval_writer.cpp) escapes by it and the literal reader
// (literal_reader.cpp) unescapes by it, so whatever the writer puts out reads back as the
// same character. Characters without a letter are written as \xHH (up to U+00FF) or \uHHHH;
// the reader takes those too.
#pragma once

#include <cstdint>

namespace rk2 {

struct StringEscape {
  char code;     // the character
  char letter;   // what follows the backslash
  bool written;  // the writer uses it (a quote only inside quotes of its own kind)
};

inline constexpr StringEscape kStringEscapes[] = {
    {'\b', 'b', true}, {'\f', 'f', true},  {'\n', 'n', true},   {'\r', 'r', true},
    {'\t', 't', true}, {'\v', 'v', true},  {'\\', '\\', true},  {'"', '"', true},
    {'\'', '\'', true}, {'/', '/', false}, {'\0', '0', false},  // the reader refuses \0 before a digit
};

// The letter the writer escapes `cp` with inside `quote` quotes, or 0 when it has none.
constexpr char escapeLetter(uint32_t cp, char quote) {
  for (const StringEscape& e : kStringEscapes) {
    if (static_cast<unsigned char>(e.code) != cp || !e.written) continue;
    if ((e.code == '"' || e.code == '\'') && e.code != quote) return 0;
    return e.letter;
  }
  return 0;
}

// The character the reader makes of `\letter`, or -1 when the letter is no escape of the table.
constexpr int unescapeLetter(unsigned char letter) {
  for (const StringEscape& e : kStringEscapes)
    if (static_cast<unsigned char>(e.letter) == letter) return static_cast<unsigned char>(e.code);
  return -1;
}

}  // namespace rk2
