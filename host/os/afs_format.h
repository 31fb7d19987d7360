// afs_format.h: the byte format of the package (AFS) appended to the executable.
//   package = DC(4) DU(4) zlib(directory text) member streams... signature(4) length(4)
// All integers are unsigned 32-bit big-endian; the signature is AB CD AB CD; the length counts
// every package byte up to and including itself. Pure functions over stdio streams: no engine.
// Every length read from the file is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace rk2 {

constexpr uint32_t kAfsSignature = 0xABCDABCDu;
constexpr long kAfsSearchWindow = 20000;  // bytes searched for a displaced trailer
constexpr uint32_t kAfsMaxDirectory = 64u * 1024 * 1024;  // directory text larger than this is corrupt

struct AfsLocation {
  long start = 0;         // file offset of the package (= length of the executable part)
  uint32_t length = 0;    // package length from the trailer
  long end = 0;           // offset just behind the trailer
  long membersStart = 0;  // offset of the first member stream (behind the directory stream)
};

uint32_t readBE32(const unsigned char* p);
void writeBE32(unsigned char* p, uint32_t v);

// Finds the trailer: first in the last 8 bytes, else by searching the last 20,000 bytes.
// Returns false when no consistent package is found.
bool afsFind(FILE* f, AfsLocation* loc);

// Reads and inflates the directory text (exactly DU bytes). Sets loc->membersStart.
bool afsReadDirectory(FILE* f, AfsLocation* loc, std::string* text, std::string* error);

// Inflates one zlib stream that must expand to exactly `size` bytes.
bool afsInflate(const unsigned char* in, size_t inLen, size_t size, std::string* out, std::string* error);

// Reads `csize` bytes at `pos` (caller serialises access to `f`).
bool afsReadAt(FILE* f, long pos, size_t csize, std::string* out, std::string* error);

}  // namespace rk2
