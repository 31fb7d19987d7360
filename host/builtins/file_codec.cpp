// file_codec.cpp: File.compress, File.uncompress and File.codec (digests, AES, Base64).
// The byte work lives in rk2::codec (file_codec.h) and runs on native copies of the script
// strings, so the natives can release the heap around it: arguments are read first, the
// request is suspended for the work, and the result is made after resuming.
#include "file_codec.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "file_class.h"
#include "mjs_util.h"

namespace rk2 {
namespace codec {

namespace {

// ---- zlib ---------------------------------------------------------------------------------

// Output grows in steps while inflating, so a generous result size costs nothing until the
// data really needs it.
constexpr size_t kInflateFirstStep = 64 * 1024;

// ---- Base64 -------------------------------------------------------------------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kSkip = -1;
constexpr int8_t kPad = -2;

std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  t.fill(kSkip);
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  t[static_cast<unsigned char>('=')] = kPad;
  return t;
}

// ---- digests and AES ----------------------------------------------------------------------

const EVP_MD* digestOf(int mode) {
  switch (mode) {
    case kSha1: return EVP_sha1();
    case kSha224: return EVP_sha224();
    case kSha256: return EVP_sha256();
    case kSha384: return EVP_sha384();
    case kSha512: return EVP_sha512();
    default: return nullptr;
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

constexpr size_t kAesBlock = 16;

// Key and IV both come from the SHA-1 digest of the password: key = bytes 0-15, IV = 4-19.
bool aesKeyIv(const std::string& password, unsigned char key[16], unsigned char iv[16]) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(password.data(), password.size(), md, &len, EVP_sha1(), nullptr) || len != 20)
    return false;
  std::copy(md, md + 16, key);
  std::copy(md + 4, md + 20, iv);
  return true;
}

// AES-128-CBC without any padding of its own; `in` is a whole number of blocks.
bool aesCbc(bool encrypt, const std::string& in, const std::string& password, std::string* out) {
  if (in.size() % kAesBlock != 0 || in.size() > static_cast<size_t>(INT_MAX) - kAesBlock) return false;
  unsigned char key[16], iv[16];
  if (!aesKeyIv(password, key, iv)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  if (!c) return false;
  if (EVP_CipherInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
  if (EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1) return false;
  std::string result(in.size() + kAesBlock, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(&result[0]);
  int n = 0, fin = 0;
  if (EVP_CipherUpdate(c.get(), dst, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1)
    return false;
  if (EVP_CipherFinal_ex(c.get(), dst + n, &fin) != 1) return false;
  result.resize(static_cast<size_t>(n) + static_cast<size_t>(fin));
  *out = std::move(result);
  return true;
}

}  // namespace

int compress(const std::string& in, std::string* out) {
  size_t cap = static_cast<size_t>(static_cast<double>(in.size()) * 1.1) + 12;
  cap = std::max<size_t>(cap, ::compressBound(static_cast<uLong>(in.size())));
  std::string buf;
  try {
    buf.resize(cap);
  } catch (const std::bad_alloc&) {
    return Z_MEM_ERROR;
  }
  uLongf len = static_cast<uLongf>(cap);
  int rc = ::compress2(reinterpret_cast<Bytef*>(&buf[0]), &len,
                       reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                       Z_DEFAULT_COMPRESSION);
  if (rc == Z_OK) {
    buf.resize(len);
    *out = std::move(buf);
  }
  return rc;
}

// The result codes follow zlib's uncompress(): Z_OK when the stream ended within `size` bytes,
// Z_BUF_ERROR when it needs more room, Z_DATA_ERROR when it is corrupt or cut short.
int uncompress(const std::string& in, size_t size, std::string* out) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return Z_MEM_ERROR;
  std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&s, inflateEnd);
  std::string buf;
  const auto* src = reinterpret_cast<const Bytef*>(in.data());
  size_t inLeft = in.size();
  size_t produced = 0;
  unsigned char dummy;  // zlib wants a valid output pointer even for a size of 0
  int rc;
  for (;;) {
    if (s.avail_in == 0 && inLeft > 0) {
      uInt n = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
      s.next_in = const_cast<Bytef*>(src);
      s.avail_in = n;
      src += n;
      inLeft -= n;
    }
    if (produced == buf.size() && buf.size() < size) {
      size_t grown = std::min(size, std::max(kInflateFirstStep, buf.size() * 2));
      try {
        buf.resize(grown);
      } catch (const std::bad_alloc&) {
        return Z_MEM_ERROR;
      }
    }
    // Re-point after every step: growing may have moved the buffer.
    s.next_out = buf.empty() ? &dummy : reinterpret_cast<Bytef*>(&buf[produced]);
    s.avail_out = static_cast<uInt>(std::min<size_t>(buf.size() - produced, UINT_MAX));
    rc = inflate(&s, Z_NO_FLUSH);
    produced = static_cast<size_t>(s.total_out);
    if (rc == Z_STREAM_END) {
      rc = Z_OK;
      break;
    }
    if (rc == Z_OK) continue;  // progress; go on
    if (rc == Z_BUF_ERROR) {
      // No progress was possible: with room left in the output, the input was cut short.
      rc = produced < size ? Z_DATA_ERROR : Z_BUF_ERROR;
      break;
    }
    if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
    break;  // Z_DATA_ERROR, Z_MEM_ERROR, Z_STREAM_ERROR
  }
  if (rc == Z_OK) {
    buf.resize(produced);
    *out = std::move(buf);
  }
  return rc;
}

std::string base64Encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t g = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    out.push_back(kAlphabet[(g >> 6) & 63]);
    out.push_back(kAlphabet[g & 63]);
  }
  if (n - i == 1) {
    uint32_t g = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    uint32_t g = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    out.push_back(kAlphabet[(g >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64Decode(const std::string& in) {
  static const std::array<int8_t, 256> table = makeDecodeTable();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t group = 0;
  int inGroup = 0;
  size_t counted = 0, pads = 0;
  for (unsigned char c : in) {
    int v = table[c];
    if (v == kSkip) continue;
    if (v == kPad) {
      pads++;
      v = 0;
    }
    counted++;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++inGroup == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      inGroup = 0;
    }
  }
  // A trailing incomplete group would decode past the result length, so it is not decoded.
  // More '=' than decoded bytes (garbage input) leaves nothing rather than a negative length.
  size_t len = counted / 4 * 3;
  out.resize(pads >= len ? 0 : len - pads);
  return out;
}

bool digestHex(int mode, const std::string& in, std::string* out) {
  const EVP_MD* md = digestOf(mode);
  if (!md) return false;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(in.data(), in.size(), d, &len, md, nullptr)) return false;
  static const char kHex[] = "0123456789abcdef";
  std::string hex(len * 2, '\0');
  for (unsigned int i = 0; i < len; i++) {
    hex[2 * i] = kHex[d[i] >> 4];
    hex[2 * i + 1] = kHex[d[i] & 15];
  }
  *out = std::move(hex);
  return true;
}

bool aesEncrypt(const std::string& plain, const std::string& password, std::string* out) {
  size_t rest = plain.size() % kAesBlock;
  if (rest == 0) return aesCbc(true, plain, password, out);
  std::string padded(plain);
  padded.append(kAesBlock - rest, '\0');
  return aesCbc(true, padded, password, out);
}

bool aesDecrypt(const std::string& cipher, const std::string& password, std::string* out) {
  std::string plain;
  if (!aesCbc(false, cipher, password, &plain)) return false;
  size_t end = plain.find_last_not_of('\0');
  plain.resize(end == std::string::npos ? 0 : end + 1);
  *out = std::move(plain);
  return true;
}

bool run(int mode, const std::string& in, const std::string& password, std::string* out) {
  switch (mode) {
    case kSha1:
    case kSha224:
    case kSha256:
    case kSha384:
    case kSha512:
      return digestHex(mode, in, out);
    case kAesEncrypt:
      return aesEncrypt(in, password, out);
    case kAesDecrypt:
      return aesDecrypt(in, password, out);
    case kBase64Encode:
      *out = base64Encode(in);
      return true;
    case kBase64Decode:
      *out = base64Decode(in);
      return true;
    default:
      return false;
  }
}

}  // namespace codec

namespace {

MJavascript* const js = mjsTable();

// Inputs at least this long are digested, ciphered or converted with the heap released.
constexpr size_t kSuspendAbove = 64 * 1024;

// A mode number as an int: NaN is 0, anything else truncated towards zero and clamped to
// the int range.
int toInt(double d) {
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(d);
}

// Both zlib natives share these messages.
JSBool reportZlib(JSContext* cx, const char* fn, int rc) {
  if (rc == Z_MEM_ERROR) return mjs::fail(cx, "File.compress: Memory error");
  if (rc == Z_BUF_ERROR) return mjs::fail(cx, "File.compress: Buffer error");
  return mjs::fail(cx, "%s: zlib error %d", fn, rc);
}

JSBool fileCompress(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.compress(<content>)");
  if (!a.need(1)) return JS_FALSE;
  std::string in = a.bytes(0);
  std::string out;
  int rc = mjs::unlocked(cx, [&] { return codec::compress(in, &out); });
  if (rc != Z_OK) return reportZlib(cx, "File.compress", rc);
  *rval = js->mjsSetStringN(cx, out.data(), out.size());
  return JS_TRUE;
}

// File.uncompress(content, size): the decompressed bytes; undefined for corrupt data.
JSBool fileUncompress(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.uncompress(<content>, <result size>)");
  if (!a.need(2)) return JS_FALSE;
  double want = js->mjsGetNumber(cx, argv[1]);
  if (!(want >= 0) || want > static_cast<double>(codec::kMaxUncompressSize))
    return mjs::fail(cx, "File.uncompress: invalid result size (0 to %zu bytes)", codec::kMaxUncompressSize);
  std::string in = a.bytes(0);
  std::string out;
  int rc = mjs::unlocked(cx, [&] { return codec::uncompress(in, static_cast<size_t>(want), &out); });
  if (rc == Z_DATA_ERROR) return JS_TRUE;
  if (rc != Z_OK) return reportZlib(cx, "File.uncompress", rc);
  *rval = js->mjsSetStringN(cx, out.data(), out.size());
  return JS_TRUE;
}

// File.codec(mode, in, [password]): digests (1-5), AES (8, 9), Base64 (16, 17).
JSBool fileCodec(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "File.codec(mode, in, [password])");
  if (!a.need(2)) return JS_FALSE;
  // Every argument converted in order (mode, input, password) before any is copied; an absent
  // password is the string form of undefined.
  int mode = toInt(js->mjsGetNumber(cx, argv[0]));
  std::string_view inBytes = a.view(1);
  std::string_view passwordBytes = a.view(2);
  std::string in(inBytes);
  std::string password(passwordBytes);
  std::string out;
  auto work = [&] { return codec::run(mode, in, password, &out); };
  bool ok = in.size() >= kSuspendAbove ? mjs::unlocked(cx, work) : work();
  if (ok) *rval = js->mjsSetStringN(cx, out.data(), out.size());
  return JS_TRUE;  // undefined for an unknown mode or input that cannot be processed
}

}  // namespace

const JSFunctionSpec kFileCodecStatics[] = {
    {"compress", fileCompress, 1, 0, 0},
    {"uncompress", fileUncompress, 2, 0, 0},
    {"codec", fileCodec, 3, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace rk2
