// afs_format.cpp: reading the package format (see afs_format.h).
#include "afs_format.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace rk2 {

// Bytes 00 00 01 02 give 258.
uint32_t readBE32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void writeBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

namespace {

// Leaves the position at the end of the file; every caller seeks before reading.
long fileSize(FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  return std::ftell(f);
}

// Accepts the trailer whose signature sits at `sig` when its length fits inside the file.
bool locateFrom(FILE* f, long size, long sig, AfsLocation* loc) {
  unsigned char b[8];
  if (sig < 0 || sig + 8 > size) return false;
  if (std::fseek(f, sig, SEEK_SET) != 0 || std::fread(b, 1, 8, f) != 8) return false;
  if (readBE32(b) != kAfsSignature) return false;
  uint32_t length = readBE32(b + 4);
  long start = sig + 8 - static_cast<long>(length);
  if (length < 16 || start < 0) return false;  // DC, DU and the trailer at least
  loc->start = start;
  loc->length = length;
  loc->end = sig + 8;
  return true;
}

}  // namespace

bool afsFind(FILE* f, AfsLocation* loc) {
  long size = fileSize(f);
  if (size < 16) return false;
  // The fast path is a trailer in the last 8 bytes; the search covers bytes appended after the
  // package. The window is capped at the file size, so a small file is read whole.
  if (locateFrom(f, size, size - 8, loc)) return true;
  long window = size < kAfsSearchWindow ? size : kAfsSearchWindow;
  std::vector<unsigned char> buf(static_cast<size_t>(window));
  if (std::fseek(f, size - window, SEEK_SET) != 0 || std::fread(buf.data(), 1, buf.size(), f) != buf.size())
    return false;
  // Scanning forward, the first signature whose length field fits the file decides.
  static const unsigned char sig[4] = {0xAB, 0xCD, 0xAB, 0xCD};
  for (long i = 0; i + 4 <= window; i++) {
    // Candidates come from the buffered window, but locateFrom rereads each one from the file and
    // checks its length. Signature bytes inside data whose length does not fit are skipped.
    if (std::memcmp(&buf[static_cast<size_t>(i)], sig, 4) == 0 && locateFrom(f, size, size - window + i, loc))
      return true;
  }
  return false;
}

// The output is sized to the recorded size and inflate runs once with Z_FINISH into exactly that
// room. A stream that expands further stops with the buffer full instead of growing it.
bool afsInflate(const unsigned char* in, size_t inLen, size_t size, std::string* out, std::string* error) {
  out->assign(size, '\0');
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    *error = "zlib initialisation failed";
    return false;
  }
  zs.next_in = const_cast<unsigned char*>(in);
  zs.avail_in = static_cast<uInt>(inLen);
  zs.next_out = reinterpret_cast<unsigned char*>(&(*out)[0]);
  zs.avail_out = static_cast<uInt>(size);
  int rc = inflate(&zs, Z_FINISH);
  size_t produced = size - zs.avail_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || produced != size) {
    *error = rc == Z_DATA_ERROR ? "corrupt compressed data"
             : rc == Z_BUF_ERROR && zs.avail_out == 0 ? "data larger than its recorded size"
                                                      : "compressed data truncated";
    // Cleared so a failed stream leaves no partial text behind.
    out->clear();
    return false;
  }
  return true;
}

bool afsReadAt(FILE* f, long pos, size_t csize, std::string* out, std::string* error) {
  out->resize(csize);
  if (std::fseek(f, pos, SEEK_SET) != 0) {
    *error = "seek failed";
    return false;
  }
  // A zero csize reads nothing and succeeds.
  size_t got = csize ? std::fread(&(*out)[0], 1, csize, f) : 0;
  if (got != csize) {
    *error = "member stream shorter than its csize";
    return false;
  }
  return true;
}

bool afsReadDirectory(FILE* f, AfsLocation* loc, std::string* text, std::string* error) {
  unsigned char head[8];
  if (std::fseek(f, loc->start, SEEK_SET) != 0 || std::fread(head, 1, 8, f) != 8) {
    *error = "cannot read the directory header";
    return false;
  }
  uint32_t dc = readBE32(head), du = readBE32(head + 4);
  // With start 900 and end 1000, room is 100 - 16 = 84 bytes for the compressed directory and the
  // member streams. DU is capped before use because afsInflate allocates DU bytes up front.
  long room = loc->end - 8 - (loc->start + 8);  // bytes between header and trailer
  if (dc == 0 || static_cast<long>(dc) > room || du > kAfsMaxDirectory) {
    *error = "directory length outside the package";
    return false;
  }
  std::string packed;
  if (!afsReadAt(f, loc->start + 8, dc, &packed, error)) return false;
  if (!afsInflate(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), du, text, error)) {
    *error = "directory: " + *error;
    return false;
  }
  // The member streams follow the compressed directory directly.
  loc->membersStart = loc->start + 8 + static_cast<long>(dc);
  return true;
}

}  // namespace rk2
