// afs_format_test.cpp: finding and reading packages, including damaged ones.
#include "afs_format.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using rk2::AfsLocation;

// Compresses the whole input with zlib's compress into a buffer of compressBound size, then
// shrinks the string to the length that compress wrote back into n.
std::string deflateAll(const std::string& in) {
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(in.data()), in.size());
  out.resize(n);
  return out;
}

std::string be32(uint32_t v) {
  unsigned char b[4];
  rk2::writeBE32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

// An executable part, then a package of `dirText` and the given member streams.
std::string makeFile(const std::string& dirText, const std::vector<std::string>& streams,
                     const std::string& exe = std::string(1000, 'E')) {
  // Layout after the exe bytes: the compressed directory length, the directory text length, the
  // compressed directory, the member streams, a four-byte marker, then a trailing length that
  // counts the body plus itself. The last eight bytes are therefore marker and length, and the
  // package starts at exe.size(), which is 1000 by default.
  std::string dir = deflateAll(dirText);
  std::string body = be32(static_cast<uint32_t>(dir.size())) + be32(static_cast<uint32_t>(dirText.size())) + dir;
  for (const auto& s : streams) body += s;
  body += "\xAB\xCD\xAB\xCD";
  return exe + body + be32(static_cast<uint32_t>(body.size() + 4));
}

struct TempFile {
  // The file is closed through fclose when the object goes out of scope, and the constructor
  // flushes so that the reader sees every written byte.
  std::unique_ptr<FILE, int (*)(FILE*)> f{std::tmpfile(), &std::fclose};
  explicit TempFile(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), f.get()); std::fflush(f.get()); }
  FILE* get() const { return f.get(); }
};

// This text is 29 characters long, and csize 13 matches the compressed "hello" that the first test
// reads back.
const char* kDir = "({'a.js':{size:5, csize:13}})";

std::string sample(std::string tail = "") {
  return makeFile(kDir, {deflateAll("hello")}) + tail;
}

TEST(AfsFormat, FindsTheTrailerInTheLastEightBytes) {
  TempFile t(sample());
  AfsLocation loc;
  ASSERT_TRUE(rk2::afsFind(t.get(), &loc));
  EXPECT_EQ(loc.start, 1000);
  std::string text, error;
  ASSERT_TRUE(rk2::afsReadDirectory(t.get(), &loc, &text, &error)) << error;
  EXPECT_EQ(text, kDir);
  std::string packed, content;
  // membersStart points just past the compressed directory, where the first member stream begins.
  ASSERT_TRUE(rk2::afsReadAt(t.get(), loc.membersStart, 13, &packed, &error)) << error;
  ASSERT_TRUE(rk2::afsInflate(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), 5, &content, &error));
  EXPECT_EQ(content, "hello");
}

TEST(AfsFormat, FallbackSearchCoversTheLast20000Bytes) {
  struct Case { size_t appended; bool found; } cases[] = {
      {1, true}, {5000, true}, {19992, true}, {19993, false}, {25000, false}};
  for (const auto& c : cases) {
    TempFile t(sample(std::string(c.appended, '\0')));
    AfsLocation loc;
    EXPECT_EQ(rk2::afsFind(t.get(), &loc), c.found) << c.appended << " bytes appended";
    if (c.found) {
      EXPECT_EQ(loc.start, 1000);
    }
  }
}

TEST(AfsFormat, RejectsDamagedPackages) {
  std::string good = sample();
  // This is the offset of the marker; trailer + 4 is where the trailing length starts, so the
  // first cases keep the marker and replace only the length.
  size_t trailer = good.size() - 8;
  struct Case { const char* what; std::string bytes; bool findable; };
  // Offsets 1000 and 1004 are the two directory lengths right after the 1000-byte exe part, and
  // 1010 lies two bytes into the compressed directory, past zlib's two-byte header.
  std::vector<Case> cases = {
      {"no package at all", std::string(3000, 'x'), false},
      {"tiny file", "\xAB\xCD\xAB\xCD", false},
      {"length beyond the start of the file", good.substr(0, trailer + 4) + be32(0x7FFFFFF0), false},
      {"length below the header size", good.substr(0, trailer + 4) + be32(8), false},
      {"truncated before the trailer", good.substr(0, good.size() - 3), false},
      // Directory length DC larger than the package: found, but the directory is refused.
      {"directory length outside", std::string(good).replace(1000, 4, be32(0x00FFFFFF)), true},
      {"directory text length absurd", std::string(good).replace(1004, 4, be32(0xFFFFFFFF)), true},
      {"directory stream corrupt", std::string(good).replace(1010, 4, "\xFF\xFF\xFF\xFF"), true},
      {"directory shorter than announced", std::string(good).replace(1004, 4, be32(500)), true},
  };
  for (const auto& c : cases) {
    TempFile t(c.bytes);
    AfsLocation loc;
    bool found = rk2::afsFind(t.get(), &loc);
    EXPECT_EQ(found, c.findable) << c.what;
    // Every case that is still found must fail at the directory read and leave an error text.
    if (!found) continue;
    std::string text, error;
    EXPECT_FALSE(rk2::afsReadDirectory(t.get(), &loc, &text, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(AfsFormat, MemberStreamShorterThanItsCsize) {
  TempFile t(sample());
  AfsLocation loc;
  ASSERT_TRUE(rk2::afsFind(t.get(), &loc));
  std::string packed, error;
  // A 100-byte read that starts four bytes before loc.end cannot fit, so the read is refused with
  // a named error instead of returning a short string.
  EXPECT_FALSE(rk2::afsReadAt(t.get(), loc.end - 4, 100, &packed, &error));
  EXPECT_EQ(error, "member stream shorter than its csize");
}

TEST(AfsFormat, InflateInsistsOnTheRecordedSize) {
  std::string packed = deflateAll("hello world");
  auto* p = reinterpret_cast<const unsigned char*>(packed.data());
  std::string out, error;
  // 11 is the length of "hello world"; a recorded size of 5 or 50 must fail because the stream
  // inflates to more or to fewer bytes.
  EXPECT_TRUE(rk2::afsInflate(p, packed.size(), 11, &out, &error));
  EXPECT_FALSE(rk2::afsInflate(p, packed.size(), 5, &out, &error)) << "larger than recorded";
  EXPECT_FALSE(rk2::afsInflate(p, packed.size(), 50, &out, &error)) << "smaller than recorded";
  EXPECT_FALSE(rk2::afsInflate(p, packed.size() - 4, 11, &out, &error)) << "stream cut short";
  std::string bad = packed;
  // Byte 4 lies in the deflate data past zlib's header, so flipping it damages either the stream
  // or its checksum.
  bad[4] = static_cast<char>(bad[4] ^ 0x55);
  EXPECT_FALSE(rk2::afsInflate(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), 11, &out, &error));
}

// Random damage anywhere in the package: never a crash, never a read past the file.
TEST(AfsFormat, RandomDamageNeverCrashes) {
  std::string good = sample();
  // The fixed seed makes every run apply the same damage, so a failing round can be replayed.
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; round++) {
    std::string bytes = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    // Offsets start at 1000, so only the package is altered; in one round out of three the file is
    // also cut to between 1000 and size-1 bytes.
    for (int i = 0; i < flips; i++) bytes[1000 + rng() % (bytes.size() - 1000)] = static_cast<char>(rng());
    if (rng() % 3 == 0) bytes.resize(1000 + rng() % (bytes.size() - 1000));
    TempFile t(bytes);
    AfsLocation loc;
    if (!rk2::afsFind(t.get(), &loc)) continue;
    EXPECT_GE(loc.start, 0);
    EXPECT_LE(loc.end, static_cast<long>(bytes.size()));
    std::string text, error;
    if (rk2::afsReadDirectory(t.get(), &loc, &text, &error)) {
      EXPECT_LE(loc.membersStart, loc.end);
    }
  }
}

}  // namespace
