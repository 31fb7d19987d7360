// bytestring_test.cpp: byte strings survive the crossing into the engine and back.
#include "bytestring.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; i++) s.push_back(static_cast<char>(i));
  return s;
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

TEST(ByteString, CutSequencesKeepTheirBytes) {
  EXPECT_EQ(rk2::internalToBytes("a\xC3", 2), std::string("a\xC3"));
  EXPECT_EQ(rk2::internalToBytes("\x80z", 2), std::string("\x80z"));
}

}  // namespace
