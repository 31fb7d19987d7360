// file_codec.h: the pure byte-string operations behind File.compress, File.uncompress and
// File.codec. They touch no engine state, so the natives can run them with the request
// suspended, and unit tests can call them directly.
#pragma once

#include <cstddef>
#include <string>

namespace rk2 {
namespace codec {

// File.codec modes.
enum Mode {
  kSha1 = 1,
  kSha224 = 2,
  kSha256 = 3,
  kSha384 = 4,
  kSha512 = 5,
  kAesEncrypt = 8,
  kAesDecrypt = 9,
  kBase64Encode = 16,
  kBase64Decode = 17,
};

// Largest result File.uncompress accepts (512 MiB): a bigger size is a caller's mistake.
constexpr size_t kMaxUncompressSize = size_t{512} * 1024 * 1024;

// zlib format at the default level into a buffer of len * 1.1 + 12 bytes (or zlib's own
// bound when that is larger). Returns the zlib result code; `out` holds the bytes on Z_OK.
int compress(const std::string& in, std::string* out);

// zlib decompression into a buffer of `size` bytes. Returns the zlib result code; on Z_OK
// `out` holds the decompressed bytes (at most `size`).
int uncompress(const std::string& in, size_t size, std::string* out);

// Base64 with the standard alphabet, '=' padding and no line breaks.
std::string base64Encode(const std::string& in);

// Base64 decoding that skips every character outside the alphabet (line breaks, blanks) and
// counts each '=' as a padding character of value 0. The result has
// (counted characters / 4, rounded down) * 3 bytes minus the number of '='; the bytes of a
// trailing incomplete group fall outside that length.
std::string base64Decode(const std::string& in);

// The digest of modes 1-5 (SHA-1, SHA-224, SHA-256, SHA-384, SHA-512) as lower-case hex.
// Returns false for any other mode or when the digest cannot be computed.
bool digestHex(int mode, const std::string& in, std::string* out);

// AES-128-CBC with key = SHA-1(password)[0..15] and IV = SHA-1(password)[4..19].
// Encryption pads the input with zero bytes to a multiple of 16 (none when it already is one,
// including the empty input). Decryption needs a multiple of 16 bytes (false otherwise) and
// removes every trailing zero byte of the plain text.
bool aesEncrypt(const std::string& plain, const std::string& password, std::string* out);
bool aesDecrypt(const std::string& cipher, const std::string& password, std::string* out);

// Runs File.codec `mode` over `in`. Returns false when the mode is unknown or the input cannot
// be processed (the script then receives undefined).
bool run(int mode, const std::string& in, const std::string& password, std::string* out);

}  // namespace codec
}  // namespace rk2
