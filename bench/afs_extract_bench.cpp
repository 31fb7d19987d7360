// afs_extract_bench.cpp: package member extraction throughput against plain zlib inflation.
//
// Builds a ~50 MB package (about 240 members of 1 KB to 1 MB, a fixed-seed mix of text-like,
// skewed binary and random data) in a temporary file, then measures in the same run:
//   (a) zlib uncompress() of the same member streams from memory into a reused buffer;
//   (b) the reader's native path per member: afsReadAt + afsInflate from the file;
//   (c) the script path: a script opens the package with new File(path, "rb"), calls
//       initAFS() and extracts every member (timed natively around the evaluation).
// Throughput is inflated output bytes per second (MB = 10^6 bytes). Goal: (b)/(a) >= 0.8.
//
// usage: afs_extract_bench [rounds]   (default 5; the best round of each path is reported)
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "afs_format.h"
#include "bytestring.h"
#include "file_class.h"
#include "runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTargetBytes = 50u * 1000 * 1000;
constexpr size_t kMinMember = 1024;
constexpr size_t kMaxMember = 1024 * 1024;
constexpr unsigned kSeed = 20240611;

struct Member {
  std::string name;
  std::string data;    // original bytes
  std::string packed;  // zlib stream
  long pos = 0;        // file offset of the stream
  int kind = 0;        // 0 text, 1 binary, 2 random
};

// Text resembling scripts, logs and configuration: compresses about 3-6x.
void fillText(std::mt19937& rng, std::string* out, size_t size) {
  static const char* const words[] = {
      "var",      "function", "return",  "if",       "else",    "for",      "this",    "System",
      "File",     "include",  "status",  "battery",  "voltage", "current",  "load",    "runtime",
      "outlet",   "shutdown", "delay",   "config",   "name",    "value",    "event",   "alarm",
      "device",   "ups",      "input",   "output",   "frequency", "charge", "(",       ")",
      "{",        "}",        ";",       "=",        "==",      "+",        "\"",      "."};
  constexpr size_t nWords = sizeof words / sizeof words[0];
  std::uniform_int_distribution<size_t> pick(0, nWords - 1);
  std::uniform_int_distribution<int> num(0, 99999);
  std::uniform_int_distribution<int> roll(0, 15);
  out->clear();
  out->reserve(size + 32);
  while (out->size() < size) {
    int r = roll(rng);
    if (r == 0) {
      out->append("\n");
      out->append(static_cast<size_t>(roll(rng) % 4) * 2, ' ');
    } else if (r < 3) {
      out->append(std::to_string(num(rng)));
      out->push_back(' ');
    } else {
      out->append(words[pick(rng)]);
      out->push_back(' ');
    }
  }
  out->resize(size);
}

// Measurement-like binary records: small deltas, a skewed byte distribution; compresses ~1.5-2x.
void fillBinary(std::mt19937& rng, std::string* out, size_t size) {
  std::geometric_distribution<int> small(0.08);
  std::uniform_int_distribution<int> any(0, 255);
  out->resize(size);
  for (size_t i = 0; i < size; i++) {
    int v = (i % 8 == 0) ? any(rng) : std::min(small(rng), 255);
    (*out)[i] = static_cast<char>(v);
  }
}

// Random bytes: incompressible (zlib emits stored blocks).
void fillRandom(std::mt19937& rng, std::string* out, size_t size) {
  out->resize(size);
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t w = rng();
    std::memcpy(&(*out)[i], &w, 4);
  }
  for (; i < size; i++) (*out)[i] = static_cast<char>(rng());
}

std::vector<Member> makeMembers() {
  std::mt19937 rng(kSeed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Member> members;
  size_t total = 0;
  while (total < kTargetBytes) {
    size_t size;
    if (members.empty()) {
      size = kMinMember;  // both ends of the range are always present
    } else if (members.size() == 1) {
      size = kMaxMember;
    } else {
      double u = unit(rng);  // u^4 skews towards small members: mean ~210 KB
      size = kMinMember + static_cast<size_t>(static_cast<double>(kMaxMember - kMinMember) * u * u * u * u);
    }
    Member m;
    char name[32];
    std::snprintf(name, sizeof name, "m/%04zu.bin", members.size() + 1);
    m.name = name;
    double kind = unit(rng);
    m.kind = kind < 0.60 ? 0 : kind < 0.85 ? 1 : 2;
    if (m.kind == 0)
      fillText(rng, &m.data, size);
    else if (m.kind == 1)
      fillBinary(rng, &m.data, size);
    else
      fillRandom(rng, &m.data, size);
    uLongf cap = compressBound(static_cast<uLong>(size));
    m.packed.resize(cap);
    if (compress(reinterpret_cast<Bytef*>(&m.packed[0]), &cap, reinterpret_cast<const Bytef*>(m.data.data()),
                 static_cast<uLong>(size)) != Z_OK) {
      std::fprintf(stderr, "compress failed\n");
      std::exit(1);
    }
    m.packed.resize(cap);
    total += size;
    members.push_back(std::move(m));
  }
  return members;
}

// Writes the package: DC DU directory-stream member-streams signature length.
bool writePackage(const char* path, std::vector<Member>* members) {
  std::string text = "({";
  for (size_t i = 0; i < members->size(); i++) {
    const Member& m = (*members)[i];
    if (i) text += ", ";
    text += "'" + m.name + "':{size:" + std::to_string(m.data.size()) + ", csize:" + std::to_string(m.packed.size()) +
            "}";
  }
  text += "})";
  uLongf cap = compressBound(static_cast<uLong>(text.size()));
  std::string dir(cap, '\0');
  if (compress(reinterpret_cast<Bytef*>(&dir[0]), &cap, reinterpret_cast<const Bytef*>(text.data()),
               static_cast<uLong>(text.size())) != Z_OK)
    return false;
  dir.resize(cap);

  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  unsigned char be[8];
  rk2::writeBE32(be, static_cast<uint32_t>(dir.size()));
  rk2::writeBE32(be + 4, static_cast<uint32_t>(text.size()));
  bool ok = std::fwrite(be, 1, 8, f) == 8 && std::fwrite(dir.data(), 1, dir.size(), f) == dir.size();
  long pos = 8 + static_cast<long>(dir.size());
  for (Member& m : *members) {
    m.pos = pos;
    ok = ok && std::fwrite(m.packed.data(), 1, m.packed.size(), f) == m.packed.size();
    pos += static_cast<long>(m.packed.size());
  }
  rk2::writeBE32(be, rk2::kAfsSignature);
  rk2::writeBE32(be + 4, static_cast<uint32_t>(pos + 8));
  ok = ok && std::fwrite(be, 1, 8, f) == 8;
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

// The temporary package, removed at exit whatever the outcome.
std::string gPackagePath;
void removePackage() {
  if (!gPackagePath.empty()) unlink(gPackagePath.c_str());
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// (a) plain inflation from memory into a buffer of the known size.
double runPlain(const std::vector<Member>& members) {
  size_t largest = 0;
  for (const Member& m : members) largest = std::max(largest, m.data.size());
  std::vector<unsigned char> buf(largest);
  auto t0 = Clock::now();
  for (const Member& m : members) {
    uLongf len = static_cast<uLongf>(m.data.size());
    int rc = uncompress(buf.data(), &len, reinterpret_cast<const Bytef*>(m.packed.data()),
                        static_cast<uLong>(m.packed.size()));
    if (rc != Z_OK || len != m.data.size()) {
      std::fprintf(stderr, "(a) uncompress failed for %s\n", m.name.c_str());
      std::exit(1);
    }
  }
  return seconds(t0, Clock::now());
}

// (b) the reader's native path, member by member, as File.extract does it.
double runNative(const char* path, const std::vector<Member>& members, bool verify) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    std::exit(1);
  }
  auto t0 = Clock::now();
  for (const Member& m : members) {
    std::string packed, content, error;  // fresh per member, as File.extract has them
    bool ok = rk2::afsReadAt(f, m.pos, m.packed.size(), &packed, &error) &&
              rk2::afsInflate(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), m.data.size(),
                              &content, &error);
    if (!ok || (verify && content != m.data)) {
      std::fprintf(stderr, "(b) extract failed for %s: %s\n", m.name.c_str(), ok ? "content differs" : error.c_str());
      std::exit(1);
    }
  }
  double t = seconds(t0, Clock::now());
  std::fclose(f);
  return t;
}

const char* const kExtractScript =
    "(function () {\n"
    "  var f = new File(benchPackagePath, 'rb');\n"
    "  if (!f.initAFS()) throw new Error('initAFS failed on ' + benchPackagePath);\n"
    "  var fsd = f.afs.fsd, total = 0;\n"
    "  for (var name in fsd) {\n"
    "    var s = f.extract(name);\n"
    "    if (s.length != fsd[name].size) throw new Error('wrong size for ' + name);\n"
    "    total += s.length;\n"
    "  }\n"
    "  f.close();\n"
    "  return total;\n"
    "})()\n";

// (c) the script path; returns the elapsed time (negative when the script failed) and sets
// *bytes to the script's byte count.
double runScript(double* bytes) {
  rk2::Context* root = rk2::rootContext();
  duk_context* ctx = root->ctx;
  rk2::pushBytes(ctx, kExtractScript, std::strlen(kExtractScript));
  auto t0 = Clock::now();
  int rc = rk2::evaluateTop(root, "afs_extract_bench");
  double t = seconds(t0, Clock::now());
  if (rc != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "(c) script failed: %s\n", duk_safe_to_string(ctx, -1));
    duk_pop(ctx);
    return -1;
  }
  *bytes = duk_get_number(ctx, -1);
  duk_pop(ctx);
  duk_gc(ctx, 0);
  return t;
}

double mbps(double bytes, double secs) { return bytes / secs / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  std::printf("generating package...\n");
  std::fflush(stdout);
  std::vector<Member> members = makeMembers();
  double rawBytes = 0, packedBytes = 0, kindBytes[3] = {0, 0, 0};
  int kindCount[3] = {0, 0, 0};
  for (const Member& m : members) {
    rawBytes += static_cast<double>(m.data.size());
    packedBytes += static_cast<double>(m.packed.size());
    kindBytes[m.kind] += static_cast<double>(m.data.size());
    kindCount[m.kind]++;
  }

  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/afs_extract_bench.XXXXXX";
  int fd = mkstemp(&path[0]);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(fd);
  gPackagePath = path;
  std::atexit(removePackage);
  if (!writePackage(path.c_str(), &members)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("package: %zu members, %.1f MB inflated, %.1f MB compressed (ratio %.2f), file %s\n", members.size(),
              rawBytes / 1e6, packedBytes / 1e6, rawBytes / packedBytes, path.c_str());
  std::printf("members: %d text-like (%.1f MB), %d binary (%.1f MB), %d random (%.1f MB)\n", kindCount[0],
              kindBytes[0] / 1e6, kindCount[1], kindBytes[1] / 1e6, kindCount[2], kindBytes[2] / 1e6);

  // The script path needs a heap larger than the default limit for 1 MB members in flight.
  setenv("RK2_HEAP_LIMIT_MB", "512", 1);
  if (!rk2::initJSRunTime()) return 1;
  rk2::Context* root = rk2::rootContext();
  rk2::beginRequest(root);
  rk2::registerFile(root);
  rk2::pushBytes(root->ctx, path);
  duk_put_global_string(root->ctx, "benchPackagePath");

  // One verified, untimed pass of each path warms the page cache and checks the contents.
  runPlain(members);
  runNative(path.c_str(), members, true);
  double scriptBytes = 0;
  bool scriptOk = runScript(&scriptBytes) >= 0;
  if (scriptOk && scriptBytes != rawBytes) {
    std::fprintf(stderr, "(c) script extracted %.0f bytes, expected %.0f\n", scriptBytes, rawBytes);
    return 1;
  }
  if (!scriptOk) std::printf("(c) script path unavailable: measuring (a) and (b) only\n");

  double bestA = 1e30, bestB = 1e30, bestC = 1e30;
  for (int r = 0; r < rounds; r++) {
    double a = runPlain(members);
    double b = runNative(path.c_str(), members, false);
    double c = scriptOk ? runScript(&scriptBytes) : -1;
    if (scriptOk && c < 0) return 1;
    std::printf("round %d: (a) %7.1f  (b) %7.1f  (c) %7.1f MB/s\n", r + 1, mbps(rawBytes, a), mbps(rawBytes, b),
                scriptOk ? mbps(rawBytes, c) : 0.0);
    std::fflush(stdout);
    bestA = std::min(bestA, a);
    bestB = std::min(bestB, b);
    if (scriptOk) bestC = std::min(bestC, c);
  }
  rk2::endRequest(root);
  rk2::destroyJSRunTime();

  double a = mbps(rawBytes, bestA), b = mbps(rawBytes, bestB), c = mbps(rawBytes, bestC);
  std::printf("\nbest of %d rounds (MB = 10^6 inflated bytes)\n", rounds);
  std::printf("  %-44s %8.1f MB/s\n", "(a) plain zlib uncompress, from memory", a);
  std::printf("  %-44s %8.1f MB/s   (b)/(a) = %.3f\n", "(b) afsReadAt + afsInflate, from the file", b, b / a);
  if (scriptOk)
    std::printf("  %-44s %8.1f MB/s   (c)/(a) = %.3f\n", "(c) script: new File, initAFS, extract all", c, c / a);
  else
    std::printf("  %-44s %8s\n", "(c) script: new File, initAFS, extract all", "failed");
  std::printf("goal (b)/(a) >= 0.80: %s\n", b / a >= 0.8 ? "goal met" : "goal NOT met");
  if (scriptOk)
    std::printf("script path (c)/(a) = %.3f (%s 0.80)\n", c / a, c / a >= 0.8 ? "at or above" : "below");
  return scriptOk ? 0 : 2;
}
