// fault_plan_test.cpp: how RK2_FAULTS is read (mjs_fault.h): which passes of a site fail, and
// which entries are refused and reported.
#include "mjs_fault.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The passes (1-based, of the first 12) at which `site` fails under `spec`.
std::vector<int> failingPasses(const char* spec, mjsfault::Site site) {
  // The plan reads RK2_FAULTS only when it is constructed, so the variable is set just before and
  // removed right after; no spec is left behind for the next case or test.
  setenv("RK2_FAULTS", spec, 1);
  mjsfault::Plan plan;
  unsetenv("RK2_FAULTS");
  std::vector<int> out;
  // Each call to hit counts one pass of the site. The cases below show the rules: an entry with no
  // count fails pass 1 only, "a-b" fails passes a through b, and "a-" fails every pass from a on.
  for (int n = 1; n <= 12; n++)
    if (plan.hit(site)) out.push_back(n);
  return out;
}

std::string rejected(const char* spec) {
  setenv("RK2_FAULTS", spec, 1);
  mjsfault::Plan plan;
  unsetenv("RK2_FAULTS");
  char buf[1024] = {};
  // The stream may fill all of buf but its last byte, which stays zero, so the text returned below
  // is always terminated.
  FILE* f = fmemopen(buf, sizeof buf - 1, "w");
  plan.reportRejected(f);
  // The expected report appears once in buf, so this second call must write nothing.
  plan.reportRejected(f);  // once only
  std::fclose(f);
  return buf;
}

TEST(FaultPlan, CountsSelectThePassesThatFail) {
  using V = std::vector<int>;
  struct Case {
    const char* spec;
    mjsfault::Site site;
    V fails;
  } cases[] = {
      {"file.read.short:3", mjsfault::kFileReadShort, V{3}},
      {"file.read.short", mjsfault::kFileReadShort, V{1}},
      {"alloc.fail:2-4", mjsfault::kAllocFail, V{2, 3, 4}},
      {"alloc.fail:10-", mjsfault::kAllocFail, V{10, 11, 12}},
      {"db.full:1,alloc.fail:5", mjsfault::kAllocFail, V{5}},
      {"db.full:1,,alloc.fail:5", mjsfault::kDbFull, V{1}},
      {"file.read.short:3", mjsfault::kFileWriteFail, V{}},  // other sites stay off
      {"", mjsfault::kAllocFail, V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(failingPasses(c.spec, c.site), c.fails) << c.spec;
}

TEST(FaultPlan, MalformedAndUnknownEntriesAreReportedOnceAndIgnored) {
  EXPECT_EQ(rejected("file.read.short:2,usb.timeout"), "");
  // The report quotes the refused entries in the order they appear in the spec and leaves out the
  // valid file.read.short:2. A zero count, a count that is not a number, a descending range and a
  // range with a bad end are all refused.
  std::string report = rejected("no.site:1,alloc.fail:0,alloc.fail:x,alloc.fail:5-3,alloc.fail:2-x,file.read.short:2");
  EXPECT_EQ(report,
            "rk2: RK2_FAULTS: ignored (no such fault site, or a malformed count): 'no.site:1', 'alloc.fail:0', "
            "'alloc.fail:x', 'alloc.fail:5-3', 'alloc.fail:2-x'\n");
  // A refused entry is also ignored: alloc.fail:x does not turn the site on.
  EXPECT_EQ(failingPasses("no.site:1,alloc.fail:x", mjsfault::kAllocFail), std::vector<int>{});
}

TEST(FaultPlan, SiteIdsAndNumbersAreUnique) {
  for (const auto& a : mjsfault::kSites)
    for (const auto& b : mjsfault::kSites)
      if (&a != &b) {
        // Entries are told apart by address, so an entry is never compared with itself. Both the
        // enum value and the text id must differ for every pair.
        EXPECT_NE(a.site, b.site);
        EXPECT_STRNE(a.id, b.id);
      }
}

}  // namespace
