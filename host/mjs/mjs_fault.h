/* mjs_fault.h: fault points for tests, usable by the host and by native modules.
 *
 * A fault point is one line at a place where the real world can fail (a read, a write, an
 * allocation); tests make that line fail on purpose, to prove the failure path works:
 *
 *     size_t got = std::fread(buf, 1, mjsfault::fails(mjsfault::kFileReadShort) ? n / 2 : n, f);
 *
 * Switching faults on: the environment variable RK2_FAULTS, read once per process (at the first
 * fault point reached), holds comma-separated entries `site`, `site:N`, `site:N-M` or `site:N-`:
 * the Nth time the point of `site` is reached fails (`site` alone: the first time), or the Nth
 * to the Mth time, or every time from the Nth on. Counting starts at process start and is per
 * site. Example: RK2_FAULTS="file.read.short:3,alloc.fail:1200" makes the 3rd File.read of
 * the process short and the engine's allocator refuse its 1200th allocation. Without the
 * variable a fault point costs one load and a branch.
 * An entry naming no site of the table (or with a malformed count) is ignored and reported once
 * on stderr by the host when its runtime starts ("rk2: RK2_FAULTS: ..."), never silently.
 *
 * Why a header only: a module may include host/mjs and nothing else, and links no host symbol,
 * so the parser and the counters live in inline functions here. Each module (built with hidden
 * inline symbols) keeps counters of its own, which is harmless because each site sits in one
 * binary; only the host reports unknown entries. The header depends on the C++ standard
 * library alone, so every layer of the host may include it.
 *
 * The table: a site's id and number never change and are never reused; a retired site keeps
 * its row. Every site listed is wired: a site is added with the code that reaches it, so that
 * RK2_FAULTS never accepts a site that does nothing. A row says where its point is and what one
 * pass of it is.
 */
#ifndef RK2_MJS_FAULT_H
#define RK2_MJS_FAULT_H

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mjsfault {

enum Site : int {
  kFileReadShort = 1,
  kFileWriteFail = 2,
  kAllocFail = 3,
  kDbFull = 4,
  kSerialReadShort = 5,
  kSerialWriteFail = 6,
  kUsbTimeout = 7,
};
constexpr int kSiteEnd = 8; /* one past the highest number */

struct SiteInfo {
  Site site;
  const char* id;     /* what RK2_FAULTS names */
  const char* where;  /* the place and what failing does there */
};

inline constexpr SiteInfo kSites[] = {
    {kFileReadShort, "file.read.short", "File.read (builtins/file_class.cpp): one read returns half the bytes asked"},
    {kFileWriteFail, "file.write.fail", "File.write (builtins/file_class.cpp): nothing written, errno ENOSPC"},
    {kAllocFail, "alloc.fail", "the engine's counting allocator (engine/runtime.cpp) refuses the allocation"},
    {kDbFull, "db.full", "SQLite module (modules/sqlite): a write to a database file fails with SQLITE_FULL"},
    {kSerialReadShort, "serial.read.short",
     "Serial.read (modules/serial), a pass per read whose bytes arrived: it takes half of them (count 1: none) "
     "and leaves the rest queued; lastError says so"},
    {kSerialWriteFail, "serial.write.fail",
     "Serial.write (modules/serial), a pass per write to the port: it fails with EIO as on a device error; the "
     "call returns 0"},
    {kUsbTimeout, "usb.timeout",
     "USB.send and USB.getAnswer (modules/usb), a pass per transfer: it is not made and reports "
     "LIBUSB_ERROR_TIMEOUT with nothing transferred, at once"},
};

/* The faults RK2_FAULTS asks for; built once, on first use. */
class Plan {
 public:
  Plan() { parse(std::getenv("RK2_FAULTS")); }

  bool armed(Site s) const { return first_[s] != 0; }

  /* Counts a pass at site `s`; true when this pass must fail. */
  bool hit(Site s) {
    if (!any_ || !first_[s]) return false;
    long n = hits_[s].fetch_add(1, std::memory_order_relaxed) + 1;
    return n >= first_[s] && n <= last_[s];
  }

  /* Prints the entries that named no site or had a malformed count, the first time only. */
  void reportRejected(FILE* to) {
    if (!rejected_[0] || reported_.exchange(true)) return;
    std::fprintf(to, "rk2: RK2_FAULTS: ignored (no such fault site, or a malformed count): %s\n", rejected_);
    std::fflush(to);
  }

 private:
  void parse(const char* spec) {
    if (!spec) return;
    while (*spec) {
      const char* end = std::strchr(spec, ',');
      size_t len = end ? static_cast<size_t>(end - spec) : std::strlen(spec);
      if (len && !take(spec, len)) reject(spec, len);
      spec += len + (end ? 1 : 0);
    }
  }

  /* One entry "id[:N[-[M]]]"; false when it is not valid. */
  bool take(const char* entry, size_t len) {
    const char* colon = static_cast<const char*>(std::memchr(entry, ':', len));
    size_t idLen = colon ? static_cast<size_t>(colon - entry) : len;
    long first = 1, last = 1;
    if (colon) {
      char count[32];
      size_t n = len - idLen - 1;
      if (n == 0 || n >= sizeof count) return false;
      std::memcpy(count, colon + 1, n);
      count[n] = 0;
      char* rest;
      first = std::strtol(count, &rest, 10);
      last = first;
      if (rest == count || first < 1) return false;
      if (*rest == '-' && !rest[1]) {
        last = LONG_MAX;
      } else if (*rest == '-') {
        const char* upper = rest + 1;
        last = std::strtol(upper, &rest, 10);
        if (rest == upper || *rest || last < first) return false;
      } else if (*rest) {
        return false;
      }
    }
    for (const SiteInfo& info : kSites) {
      if (std::strlen(info.id) != idLen || std::memcmp(info.id, entry, idLen) != 0) continue;
      first_[info.site] = first;
      last_[info.site] = last;
      any_ = true;
      return true;
    }
    return false;
  }

  void reject(const char* entry, size_t len) {
    size_t used = std::strlen(rejected_);
    if (used + len + 3 >= sizeof rejected_) return;
    std::snprintf(rejected_ + used, sizeof rejected_ - used, "%s'%.*s'", used ? ", " : "", static_cast<int>(len), entry);
  }

  bool any_ = false;
  long first_[kSiteEnd] = {};  // 0: the site is off
  long last_[kSiteEnd] = {};
  std::atomic<long> hits_[kSiteEnd] = {};
  std::atomic<bool> reported_{false};
  char rejected_[512] = {};
};

inline Plan& plan() {
  static Plan p;
  return p;
}

/* The fault point of site `s`: true when this pass must fail. */
inline bool fails(Site s) { return plan().hit(s); }

/* Whether RK2_FAULTS switches site `s` on at all (to set up a shim only when needed). */
inline bool armed(Site s) { return plan().armed(s); }

}  // namespace mjsfault

#endif /* RK2_MJS_FAULT_H */
