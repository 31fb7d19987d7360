// file_codec_test.cpp: the byte operations behind File.compress, File.uncompress and
// File.codec, checked against published vectors and independently computed cipher text.
#include "file_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

using rk2::codec::aesDecrypt;
using rk2::codec::aesEncrypt;
using rk2::codec::base64Decode;
using rk2::codec::base64Encode;
using rk2::codec::digestHex;

// Builds the 256 byte values in ascending order, from 0 to 255. Ending on the nonzero byte 255
// matters for the AES tests, whose decryption strips trailing zeros.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; i++) s.push_back(static_cast<char>(i));
  return s;
}

// Writes two lower-case digits per byte, high nibble first, so byte 0xAB gives "ab". The result
// compares directly with the expected cipher strings.
std::string hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// ---- Base64 -------------------------------------------------------------------------------

struct Base64Case {
  const char* plain;
  const char* encoded;
};

// RFC 4648, section 10.
const Base64Case kRfc4648[] = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  // Each RFC 4648 vector is checked in both directions, including the empty string.
  for (const auto& c : kRfc4648) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(base64Decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(Base64, EveryByteValueRoundTripsAtEveryLength) {
  std::string bytes = allBytes();
  // n takes the values 0, 37, 74, 111, 148, 185 and 222; the next value, 259, ends the loop. The
  // input is the last n bytes of allBytes, so the high byte values are covered at every padding
  // remainder.
  for (size_t n = 0; n <= bytes.size(); n += 37) {
    std::string in = bytes.substr(256 - n);
    std::string enc = base64Encode(in);
    // The encoder writes four symbols for each started group of three bytes, padding included. For
    // n = 37, (37 + 2) / 3 = 13 groups, which gives 52 symbols.
    EXPECT_EQ(enc.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(base64Decode(enc), in) << n;
  }
  // The bits of fb ff bf split into the 6-bit values 62, 63, 62 and 63.
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");  // the last two symbols
}

TEST(Base64, DecodingSkipsCharactersOutsideTheAlphabet) {
  using namespace std::string_literals;
  struct {
    std::string plain, encoded;
  } cases[] = {
      {"foobar", "Zm9v\r\nYmFy"},
      {"foobar", " Zm9v YmFy \n"},
      {"foob", "Z\tm 9\nv-Y*g.=\xC3\xA9="},
      {"fooba", "Zm9v\0YmE=\x80\xff"s},
  };
  // Line breaks, spaces, tabs, punctuation, non-ASCII bytes and NUL are all skipped. The
  // std::string literal suffix on the last case keeps its embedded NUL and high bytes inside the
  // encoded text.
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.encoded), c.plain) << c.encoded;
}

TEST(Base64, DecodedLengthFollowsTheCountedCharacters) {
  // Only complete four-character groups produce bytes, and each '=' removes one byte from the
  // total. "Zm9vYg" has one complete group, so it yields 3 bytes and the dangling "Yg" is dropped.
  const Base64Case cases[] = {
      {"foo", "Zm9vYg"},   // incomplete final group: outside the result length
      {"foo", "Zm9vY"},
      {"", "Zg"},
      {"", "=="},          // more padding than data: nothing, not a negative length
      {"", "===="},
      {"", "A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.encoded), c.plain) << c.encoded;
  // Eight counted characters make 6 bytes, and the four '=' take off 4, which leaves a length of
  // 2.
  EXPECT_EQ(base64Decode("QQ==QQ=="), std::string("A\0", 2));  // '=' counts wherever it is
}

// ---- digests ------------------------------------------------------------------------------

struct DigestCase {
  // Modes 1 to 5 produce 20, 28, 32, 48 and 64 bytes, as the 40 to 128 hex digits of the expected
  // strings show.
  int mode;
  const char* in;
  const char* hex;
};

// FIPS 180-2 / NIST examples.
const DigestCase kDigests[] = {
    {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {2, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {3, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {4, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
     "8086072ba1e7cc2358baeca134c825a7"},
    {5, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {3, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
};

TEST(Digest, MatchesTheStandardVectors) {
  for (const auto& c : kDigests) {
    std::string out;
    // The test stops at the first mode that is refused, because out would then hold nothing to
    // compare.
    ASSERT_TRUE(digestHex(c.mode, c.in, &out)) << c.mode;
    EXPECT_EQ(out, c.hex) << "mode " << c.mode << " of '" << c.in << "'";
  }
}

TEST(Digest, OtherModesAreNoDigest) {
  for (int mode : {0, 6, 7, 8, 16, -1}) {
    // A refused mode leaves out untouched, which lets a caller tell "no digest" apart from an
    // empty result.
    std::string out = "unchanged";
    EXPECT_FALSE(digestHex(mode, "abc", &out)) << mode;
    EXPECT_EQ(out, "unchanged");
  }
}

// ---- AES ----------------------------------------------------------------------------------

// Expected cipher text computed independently:
//   key = SHA-1(password)[0..15], iv = SHA-1(password)[4..19]
//   openssl enc -aes-128-cbc -K <key> -iv <iv> -nopad over the zero-padded plain text.
struct AesCase {
  std::string plain;
  std::string password;
  const char* cipherHex;
};

TEST(Aes, EncryptsWithTheDerivedKeyAndIv) {
  const AesCase cases[] = {
      {"hello", "secret", "64ddb845042f0e223e329cc4919ed394"},
      {"0123456789abcdef", "secret", "b8e4640c390db90bb9904783eae9fc9c"},  // no padding block
      {"hello", "undefined", "da22d0084ebc345c9fc9f38a203534cf"},
  };
  for (const auto& c : cases) {
    std::string cipher;
    // Each case also round-trips: decrypting with the same password must restore the plain text
    // exactly.
    ASSERT_TRUE(aesEncrypt(c.plain, c.password, &cipher));
    EXPECT_EQ(hex(cipher), c.cipherHex) << c.plain << " / " << c.password;
    std::string plain;
    ASSERT_TRUE(aesDecrypt(cipher, c.password, &plain));
    EXPECT_EQ(plain, c.plain);
  }
}

TEST(Aes, PadsWithZerosToWholeBlocksOnly) {
  struct {
    size_t in, out;
  } sizes[] = {{0, 0}, {1, 16}, {5, 16}, {15, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 48}};
  for (const auto& s : sizes) {
    std::string plain(s.in, 'x'), cipher, back;
    ASSERT_TRUE(aesEncrypt(plain, "pw", &cipher));
    EXPECT_EQ(cipher.size(), s.out) << s.in;
    ASSERT_TRUE(aesDecrypt(cipher, "pw", &back));
    // The round trip holds only because 'x' is never a zero byte; trailing zeros are lost, as the
    // next test shows.
    EXPECT_EQ(back, plain) << s.in;
  }
}

TEST(Aes, DecryptionDropsEveryTrailingZeroByte) {
  // The six bytes are zero-padded to 16. Decryption strips every trailing zero, including the two
  // that belong to the plain text. That leaves "ab\0c", because the inner zero is not trailing.
  std::string plain("ab\0c\0\0", 6), cipher, back;
  ASSERT_TRUE(aesEncrypt(plain, "pw", &cipher));
  ASSERT_TRUE(aesDecrypt(cipher, "pw", &back));
  EXPECT_EQ(back, std::string("ab\0c", 4));
  // An all-zero block decrypts to nothing at all.
  ASSERT_TRUE(aesEncrypt(std::string(16, '\0'), "pw", &cipher));
  ASSERT_TRUE(aesDecrypt(cipher, "pw", &back));
  EXPECT_EQ(back, "");
}

TEST(Aes, RefusesCipherTextThatIsNotWholeBlocks) {
  std::string cipher;
  // 256 bytes encrypt to exactly 16 blocks, and the prefixes taken below (1, 15, 17 and 255 bytes)
  // are not multiples of 16.
  ASSERT_TRUE(aesEncrypt(allBytes(), "pw", &cipher));
  for (size_t n : {size_t{1}, size_t{15}, size_t{17}, size_t{255}}) {
    std::string out = "unchanged";
    EXPECT_FALSE(aesDecrypt(cipher.substr(0, n), "pw", &out)) << n;
    EXPECT_EQ(out, "unchanged");
  }
  std::string all;
  // The full cipher still decrypts to all 256 bytes, because the last plain byte is 255 and none
  // of it is stripped as padding.
  ASSERT_TRUE(aesDecrypt(cipher, "pw", &all));
  EXPECT_EQ(all, allBytes());
}

TEST(Aes, WrongPasswordDoesNotRestoreThePlainText) {
  std::string cipher, back;
  ASSERT_TRUE(aesEncrypt("attack at dawn", "right", &cipher));
  // Decryption still reports success with the wrong password; only the bytes it produces differ.
  ASSERT_TRUE(aesDecrypt(cipher, "wrong", &back));
  EXPECT_NE(back, "attack at dawn");
}

// ---- File.codec dispatch ------------------------------------------------------------------

TEST(Codec, DispatchesEachModeAndRejectsTheOthers) {
  struct {
    int mode;
    const char* in;
    const char* out;
  } cases[] = {
      {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {16, "fo", "Zm8="},
      {17, "Zm8=", "fo"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Modes 1, 16 and 17 give the same results as digestHex, base64Encode and base64Decode above.
    // The password argument is passed but these modes do not use it.
    ASSERT_TRUE(rk2::codec::run(c.mode, c.in, "undefined", &out)) << c.mode;
    EXPECT_EQ(out, c.out) << c.mode;
  }
  std::string cipher, plain;
  ASSERT_TRUE(rk2::codec::run(8, "hello", "secret", &cipher));
  // This is the same cipher text as the "hello" / "secret" case of aesEncrypt, and mode 9 decrypts
  // it again.
  EXPECT_EQ(hex(cipher), "64ddb845042f0e223e329cc4919ed394");
  ASSERT_TRUE(rk2::codec::run(9, cipher, "secret", &plain));
  EXPECT_EQ(plain, "hello");
  // Modes 6 and 7 are refused here just as in digestHex, and so are the numbers between and beyond
  // the modes that are served.
  for (int mode : {-1, 0, 6, 7, 10, 15, 18, 1000}) {
    std::string out;
    EXPECT_FALSE(rk2::codec::run(mode, "x", "undefined", &out)) << mode;
  }
}

// ---- zlib ---------------------------------------------------------------------------------

TEST(Zlib, RoundTripsAndProducesTheZlibFormat) {
  std::string bytes;
  for (int i = 0; i < 40; i++) bytes += allBytes();
  // Poorly compressible data too: the output buffer must hold the stored blocks.
  std::string noisy;
  // A fixed-seed linear congruential generator supplies the data. Only the top byte of each state
  // is kept, so the 100000 bytes are the same on every run and barely compress.
  unsigned x = 12345;
  for (int i = 0; i < 100000; i++) {
    x = x * 1103515245u + 12345u;
    noisy.push_back(static_cast<char>(x >> 24));
  }
  // The inputs are empty, one byte, 256 bytes, 10240 bytes of a repeated cycle, and the 100000
  // noisy bytes.
  for (const std::string& in : {std::string(), std::string("a"), allBytes(), bytes, noisy}) {
    std::string packed;
    ASSERT_EQ(rk2::codec::compress(in, &packed), Z_OK) << in.size();
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);  // deflate, 32K window
    // zlib's own decoder agrees.
    std::string check(in.size() + 1, '\0');
    uLongf len = check.size();
    ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(&check[0]), &len,
                           reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    EXPECT_EQ(check.substr(0, len), in);
    std::string back;
    // This call is given exactly the original size as room.
    ASSERT_EQ(rk2::codec::uncompress(packed, in.size(), &back), Z_OK) << in.size();
    EXPECT_EQ(back, in);
    // A larger size is room, not a length.
    ASSERT_EQ(rk2::codec::uncompress(packed, in.size() + 1000, &back), Z_OK);
    EXPECT_EQ(back, in);
  }
}

TEST(Zlib, ReportsTooLittleRoomAndBadData) {
  std::string in;
  for (int i = 0; i < 200; i++) in += allBytes();  // 51200 bytes, larger than one inflate step
  std::string packed;
  ASSERT_EQ(rk2::codec::compress(in, &packed), Z_OK);
  std::string corrupt = packed;
  // Flipping bits in the middle corrupts the deflate data. The huge room given below shows the
  // failure comes from the data, not from the size.
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string badHeader = packed;
  // Only the first header byte is replaced; the rest of the stream is left intact.
  badHeader[0] = 0x12;
  std::string badCheck = packed;
  // In the zlib format the last bytes are the Adler-32 checksum, so the data inflates fully and
  // fails only at the final check.
  badCheck[badCheck.size() - 1] ^= 1;
  struct {
    const char* what;
    std::string data;
    size_t size;
    int rc;
  } cases[] = {
      {"one byte short", packed, in.size() - 1, Z_BUF_ERROR},
      {"no room", packed, 0, Z_BUF_ERROR},
      {"cut short", packed.substr(0, packed.size() / 2), in.size(), Z_DATA_ERROR},
      {"only the header", packed.substr(0, 2), in.size(), Z_DATA_ERROR},
      {"empty input", "", 10, Z_DATA_ERROR},
      {"not zlib at all", "hello world, plain text", 100, Z_DATA_ERROR},
      {"bad header", badHeader, in.size(), Z_DATA_ERROR},
      {"bad checksum", badCheck, in.size(), Z_DATA_ERROR},
      {"flipped bits", corrupt, 4 * in.size(), Z_DATA_ERROR},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    // Every failure must leave out as it was; no partial output is written.
    EXPECT_EQ(rk2::codec::uncompress(c.data, c.size, &out), c.rc) << c.what;
    EXPECT_EQ(out, "unchanged") << c.what;
  }
}

}  // namespace
