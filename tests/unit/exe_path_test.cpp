// exe_path_test.cpp: the argv[0] rules that fix the working directory, and the running
// executable's own path taking precedence over them.
#include "exe_path.h"

#include <gtest/gtest.h>

namespace {

TEST(ExePath, StartUpRules) {
  struct Case {
    const char* argv0;
    const char* dir;
    const char* full;
  } cases[] = {
      {"./prog", "/opt/x/./", "/opt/x/./prog"},         // relative with a dot
      {"/usr/local/bin/rk2", "/usr/local/bin/", "/usr/local/bin/rk2"},  // absolute: unchanged
      {"prog", "/opt/x/", "/opt/x/prog"},               // found on PATH: current directory
      {"bin/rk2", "/opt/x/bin/", "/opt/x/bin/rk2"},     // relative without a dot
      {"../y/rk2", "/opt/x/../y/", "/opt/x/../y/rk2"},
      {"~/rk2", "~/", "~/rk2"},                         // left to the shell
  };
  for (const auto& c : cases) {
    rk2::ExePath p = rk2::resolveExecutablePath(c.argv0, "/opt/x");
    EXPECT_EQ(p.dir, c.dir) << c.argv0;
    EXPECT_EQ(p.full, c.full) << c.argv0;
    EXPECT_EQ(p.dir + p.base, p.full) << c.argv0;
  }
}

TEST(ExePath, TheRunningExecutableDecidesWhenTheRulesNameAnotherFile) {
  std::string self = rk2::runningExecutable();
  ASSERT_FALSE(self.empty());
  ASSERT_EQ(self[0], '/');
  size_t slash = self.rfind('/');
  std::string dir = self.substr(0, slash), base = self.substr(slash + 1);
  // Started directly: the rules' own form stays ("./prog" keeps its dot).
  rk2::ExePath direct = rk2::locateExecutable("./" + base, dir, self);
  EXPECT_EQ(direct.full, dir + "/./" + base);
  // Through PATH from elsewhere, or through a link elsewhere: the real file's directory.
  for (const char* argv0 : {"rk2", "/nonexistent/bin/powerkeep"}) {
    rk2::ExePath p = rk2::locateExecutable(argv0, "/", self);
    EXPECT_EQ(p.full, self) << argv0;
    EXPECT_EQ(p.dir, dir + "/") << argv0;
  }
  // Unknown running file: the rules alone.
  EXPECT_EQ(rk2::locateExecutable("prog", "/opt/x", "").full, "/opt/x/prog");
}

}  // namespace
