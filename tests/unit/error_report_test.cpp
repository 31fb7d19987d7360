// error_report_test.cpp: the error reporter's exact text, from report records and from real
// uncaught errors of the engine.
#include "error_report.h"

#include <gtest/gtest.h>

#include "runtime.h"

namespace {

using rk2::ErrorReport;

// The caret line has one dash per display column before the token. In the tab case the token is
// 'c' at index 4: the first tab moves to column 8, a and b reach 10, and the second tab moves to
// 16, which gives sixteen dashes.
TEST(ErrorReport, FormatsLocationSourceLineAndCaret) {
  struct Case {
    const char* name;
    ErrorReport report;
    const char* expected;
  } cases[] = {
      {"location only", {"a.js", 3, "", -1, false, false}, "a.js:3 boom\n"},
      {"no line number: no location line", {"a.js", 0, "", -1, false, false}, ""},
      {"caret under the token", {"a.js", 2, "var b = ;", 8, false, false}, "a.js:2 boom\nvar b = ;\n--------^\n"},
      {"source line keeps its own line end", {"a.js", 2, "x y\n", 2, false, false}, "a.js:2 boom\nx y\n--^\n"},
      {"tab advances to the next multiple of 8", {"f", 1, "\tab\tc", 4, false, false}, "f:1 boom\n\tab\tc\n----------------^\n"},
      {"caret at column 0", {"f", 1, "}", 0, false, false}, "f:1 boom\n}\n^\n"},
      {"warning prefix", {"f", 1, "", -1, true, false}, "f:1 boom\nwarning: "},
      {"strict warning prefix", {"f", 1, "", -1, true, true}, "f:1 boom\nwarning (strict): "},
  };
  for (const auto& c : cases) EXPECT_EQ(rk2::formatErrorReport("boom", &c.report), c.expected) << c.name;
  // Without a report record, the message is printed alone with a newline.
  EXPECT_EQ(rk2::formatErrorReport("plain", nullptr), "plain\n");
}

class Engine : public ::testing::Test {
 protected:
  // The runtime is started once for the whole suite, and each run enters and leaves a request on
  // the root context around the evaluation.
  static void SetUpTestSuite() { ASSERT_TRUE(rk2::initJSRunTime()); }
  std::string run(const char* file, const std::string& source) {
    rk2::Context* root = rk2::rootContext();
    rk2::beginRequest(root);
    // The report is read back from standard output, which evaluateReported writes to.
    testing::internal::CaptureStdout();
    rk2::evaluateReported(root, file, source);
    std::string out = testing::internal::GetCapturedStdout();
    rk2::endRequest(root);
    return out;
  }
};

TEST_F(Engine, SyntaxErrorShowsTheOffendingLineWithACaret) {
  std::string out = run("t.js", "var a = 1;\nvar b = ;\nvar c = 3;\n");
  EXPECT_EQ(out.substr(0, out.find(' ')), "t.js:2");
  EXPECT_NE(out.find("SyntaxError"), std::string::npos) << out;
  EXPECT_NE(out.find("\nvar b = ;\n--------^\n"), std::string::npos) << out;
}

TEST_F(Engine, CaretCountsTabsAndByteCharacters) {
  // The byte \xE9 counts as one column: the tab reaches 8, "var s = '" reaches 17, the byte 18,
  // and "', b = " 25, which gives 25 dashes before the caret.
  std::string out = run("t.js", "x = 1;\n\tvar s = '\xE9', b = ;\n");
  EXPECT_NE(out.find("\n\tvar s = '\xE9', b = ;\n-------------------------^\n"), std::string::npos) << out;
}

TEST_F(Engine, RuntimeErrorHasLocationOnly) {
  std::string out = run("r.js", "var o;\n\no.missing();\n");
  EXPECT_EQ(out.substr(0, 7), "r.js:3 ") << out;
  EXPECT_NE(out.find("TypeError"), std::string::npos);
  // A runtime error gets only the location line, with no source line and no caret.
  EXPECT_EQ(out.find('^'), std::string::npos) << out;
}

TEST_F(Engine, ThrownNonErrorIsNamedUncaught) {
  EXPECT_EQ(run("n.js", "throw 'text';"), "uncaught exception: text\n");
}

}  // namespace
