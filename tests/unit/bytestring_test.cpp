// bytestring_test.cpp: byte strings survive the crossing into the engine and back, and every
// view of engine text (bytes, UTF-16, code points) frames and decodes it the same way.
#include "bytestring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; i++) s.push_back(static_cast<char>(i));
  return s;
}

std::vector<uint16_t> units(std::initializer_list<uint16_t> list) {
  std::vector<uint16_t> v(list);
  v.push_back(0);
  return v;
}

TEST(ByteString, EveryByteRoundTripsThroughTheEngine) {
  duk_context* ctx = duk_create_heap_default();
  std::string bytes = allBytes() + allBytes();
  rk2::pushBytes(ctx, bytes);
  EXPECT_EQ(duk_get_length(ctx, -1), bytes.size());  // one character per byte
  duk_get_prop_index(ctx, -1, 0xE9);                  // character 0xE9 is U+00E9
  EXPECT_STREQ(duk_get_string(ctx, -1), "\xC3\xA9");
  duk_pop(ctx);
  EXPECT_EQ(rk2::getBytes(ctx, -1), bytes);
  duk_destroy_heap(ctx);
}

TEST(ByteString, CharactersAboveFFKeepTheirLowEightBits) {
  duk_context* ctx = duk_create_heap_default();
  duk_eval_string(ctx, "String.fromCharCode(0x41, 0x100, 0x1FF, 0x20AC, 0xFFFF)");
  EXPECT_EQ(rk2::getBytes(ctx, -1), std::string("\x41\x00\xFF\xAC\xFF", 5));
  duk_destroy_heap(ctx);
}

// One code point per row: the length of its engine form, and its UTF-16 units.
struct CodePointCase {
  uint32_t cp;
  size_t length;
  std::vector<uint16_t> utf16;
};

const CodePointCase kCodePoints[] = {
    {0x00, 1, {0x00}},
    {0x41, 1, {0x41}},
    {0x7F, 1, {0x7F}},
    {0x80, 2, {0x80}},
    {0xE9, 2, {0xE9}},
    {0xFF, 2, {0xFF}},
    {0x100, 2, {0x100}},
    {0x7FF, 2, {0x7FF}},
    {0x800, 3, {0x800}},
    {0x20AC, 3, {0x20AC}},
    {0xD800, 3, {0xD800}},  // lone surrogates, as the engine keeps them (CESU-8)
    {0xDBFF, 3, {0xDBFF}},
    {0xDC00, 3, {0xDC00}},
    {0xDFFF, 3, {0xDFFF}},
    {0xFFFD, 3, {0xFFFD}},
    {0xFFFF, 3, {0xFFFF}},
    {0x10000, 4, {0xD800, 0xDC00}},  // standard UTF-8 beyond the BMP: a surrogate pair
    {0x1F600, 4, {0xD83D, 0xDE00}},
    {0x10FFFF, 4, {0xDBFF, 0xDFFF}},
    {0x110000, 4, {0xFFFD}},  // the engine's extended forms: no UTF-16 for them
    {0x1FFFFF, 4, {0xFFFD}},
    {0x200000, 5, {0xFFFD}},
    {0x3FFFFFF, 5, {0xFFFD}},
    {0x4000000, 6, {0xFFFD}},
    {0x7FFFFFFF, 6, {0xFFFD}},
    {0x80000000, 7, {0xFFFD}},
    {0xFFFFFFFF, 7, {0xFFFD}},
};

TEST(EngineText, EveryViewDecodesEachCodePointAlike) {
  duk_context* ctx = duk_create_heap_default();
  std::string all;
  std::string allLow;
  std::vector<uint16_t> allUnits;
  for (const CodePointCase& c : kCodePoints) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << c.cp);
    std::string text;
    rk2::appendChar(text, c.cp);
    ASSERT_EQ(text.size(), c.length);
    size_t i = 0;
    EXPECT_EQ(rk2::decodeChar(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &i), c.cp);
    EXPECT_EQ(i, text.size());
    EXPECT_EQ(rk2::internalToBytes(text.data(), text.size()), std::string(1, static_cast<char>(c.cp & 0xFF)));
    std::vector<uint16_t> expected = c.utf16;
    expected.push_back(0);
    EXPECT_EQ(rk2::internalToChars(text.data(), text.size()), expected);
    // The engine reads our encoding as the same single character.
    duk_push_lstring(ctx, text.data(), text.size());
    EXPECT_EQ(duk_get_length(ctx, -1), 1u);
    EXPECT_EQ(static_cast<uint32_t>(duk_char_code_at(ctx, -1, 0)), c.cp);
    duk_pop(ctx);
    all += text;
    allLow.push_back(static_cast<char>(c.cp & 0xFF));
    allUnits.insert(allUnits.end(), c.utf16.begin(), c.utf16.end());
  }
  // In one text, the views split it at the same places.
  EXPECT_EQ(rk2::internalToBytes(all.data(), all.size()), allLow);
  allUnits.push_back(0);
  EXPECT_EQ(rk2::internalToChars(all.data(), all.size()), allUnits);
  duk_destroy_heap(ctx);
}

TEST(EngineText, UnitsRoundTripOneByOneSurrogatesIncluded) {
  for (const auto& list : {units({0x41, 0xE9, 0x20AC}), units({0xD83D, 0xDE00}), units({0xDC00, 0xD800}),
                           units({0xFFFF, 0x80, 0x7FF})}) {
    std::string text = rk2::charsToInternal(list.data());
    EXPECT_EQ(rk2::internalToChars(text.data(), text.size()), list);
  }
  EXPECT_EQ(rk2::charsToInternal(units({0xD83D, 0xDE00}).data()), "\xED\xA0\xBD\xED\xB8\x80");
}

// Bytes that are no whole sequence: each is a character of its own value in every view, and
// decoding goes on at the next byte.
TEST(EngineText, MalformedBytesStandForThemselvesInEveryView) {
  struct Case {
    std::string text;
    std::vector<uint16_t> utf16;
  };
  const Case cases[] = {
      {"a\xC3", units({'a', 0xC3})},               // cut 2-byte sequence
      {"\x80z", units({0x80, 'z'})},               // stray continuation byte
      {"\xC3" "A", units({0xC3, 'A'})},            // lead byte followed by no continuation
      {"\xE2\x82", units({0xE2, 0x82})},           // cut 3-byte sequence
      {"\xF0\x9F\x98!", units({0xF0, 0x9F, 0x98, '!'})},
      {"\xFF\x80\x80", units({0xFF, 0x80, 0x80})},  // 0xFF leads nothing
      {"\xFE\x80\x80\x80\x80\x80", units({0xFE, 0x80, 0x80, 0x80, 0x80, 0x80})},  // 7-byte form cut
      {"\xE2\x82\xAC\xC3\xA9\xBF", units({0x20AC, 0xE9, 0xBF})},  // whole ones, then a stray byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes;
    for (size_t k = 0; k + 1 < c.utf16.size(); k++) bytes.push_back(static_cast<char>(c.utf16[k] & 0xFF));
    EXPECT_EQ(rk2::internalToBytes(c.text.data(), c.text.size()), bytes);
    EXPECT_EQ(rk2::internalToChars(c.text.data(), c.text.size()), c.utf16);
  }
}

}  // namespace

namespace {

// Engine text of these code points (the script string of these characters).
std::string engineText(std::initializer_list<uint32_t> cps) {
  std::string s;
  for (uint32_t cp : cps) rk2::appendChar(s, cp);
  return s;
}

// The engine text of a byte string.
std::string byteText(const std::string& bytes) { return rk2::bytesToInternal(bytes.data(), bytes.size()); }

struct LineCase {
  std::string text;      // engine text
  std::string expected;  // engine text of the line; empty: the text stays as it is
  const char* what;
};

}  // namespace

TEST(LineText, ControlsEscapedWideCharactersAsUtf8BytesTheRestKept) {
  const LineCase cases[] = {
      {byteText("plain ASCII | with \\ and {0}"), "", "printable ASCII"},
      {byteText("caf\xC3\xA9 \xE2\x82\xAC"), "", "UTF-8 bytes without control"},
      {byteText("\xE9\xFF\x80"), "", "bytes that are not UTF-8 are bytes"},
      {byteText("a\nb"), byteText("a\\nb"), "line feed"},
      {byteText("a\r\n"), byteText("a\\r\\n"), "CR LF"},
      {byteText("\t"), byteText("\\t"), "tab"},
      {byteText(std::string("a\0b", 3)), byteText("a\\x00b"), "NUL"},
      {byteText("\x1B[2J\x7F"), byteText("\\x1B[2J\\x7F"), "escape sequence and DEL"},
      {byteText("N\xC2\x85L"), byteText("N\\x85L"), "NEL, a C1 control in UTF-8"},
      {byteText("\xC2\x80\xC2\x9F\xC2\xA0"), byteText("\\x80\\x9F\xC2\xA0"), "the C1 range, not U+00A0"},
      {byteText("\xC2"), "", "a C2 byte at the end"},
      {byteText("\xC2\n"), byteText("\xC2\\n"), "a C2 byte before a control"},
      {engineText({'x', 0x10A}), byteText("x\xC4\x8A"), "U+010A is not a line feed"},
      {engineText({0x20AC, 0xE9}), byteText("\xE2\x82\xAC\xE9"), "a wide character among bytes"},
      {engineText({0xD83D, 0xDE00}), byteText("\xF0\x9F\x98\x80"), "a surrogate pair"},
      {engineText({0xD83D, 'a'}), byteText("\xEF\xBF\xBD" "a"), "a lone high surrogate"},
      {engineText({0xDE00}), byteText("\xEF\xBF\xBD"), "a lone low surrogate"},
      {engineText({0xD83D}), byteText("\xEF\xBF\xBD"), "a high surrogate at the end"},
      {engineText({0x1F600}), byteText("\xF0\x9F\x98\x80"), "a code point beyond U+FFFF"},
      {engineText({0x110000}), byteText("\xEF\xBF\xBD"), "beyond U+10FFFF"},
      {engineText({0x2028}), byteText("\xE2\x80\xA8"), "U+2028 as its bytes"},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    bool changed = rk2::lineText(c.text.data(), c.text.size(), &out);
    EXPECT_EQ(changed, !c.expected.empty()) << c.what;
    EXPECT_EQ(out, changed ? c.expected : std::string("untouched")) << c.what;
    // Whatever went in, the bytes of the line hold no control character.
    std::string line = changed ? out : c.text;
    std::string bytes = rk2::internalToBytes(line.data(), line.size());
    for (size_t i = 0; i < bytes.size(); i++) {
      auto b = static_cast<unsigned char>(bytes[i]);
      EXPECT_FALSE(b < 0x20 || b == 0x7F) << c.what;
      if (b == 0xC2 && i + 1 < bytes.size()) {
        auto n = static_cast<unsigned char>(bytes[i + 1]);
        EXPECT_FALSE(n >= 0x80 && n <= 0x9F) << c.what;
      }
    }
  }
}
