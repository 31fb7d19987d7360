// file_fs_test.cpp: the path and directory natives of File, and the argument handling of the
// codec natives, called through the engine as scripts call them. Covers what a script cannot
// set up by itself (symbolic links, NUL bytes in paths, a removed working directory).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bytestring.h"
#include "engine_fixture.h"
#include "file_class.h"
#include "runtime.h"

namespace {

namespace fs = std::filesystem;

// Each test gets an engine with the File natives registered and a fresh directory under /tmp.
// Scripts see that directory as the global D.
class FileNatives : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    rk2::registerFile(cx);
    // mkdtemp rewrites the six X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/rk2fs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Sets D on the global object. The final pop drops the global, leaving the stack as it was.
    duk_push_global_object(ctx);
    duk_push_string(ctx, dir_.c_str());
    duk_put_prop_string(ctx, -2, "D");
    duk_pop(ctx);
  }

  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports failures instead of throwing, so teardown goes on to
    // EngineFixture::TearDown regardless.
    fs::remove_all(dir_, ec);
    EngineFixture::TearDown();
  }

  // Runs `code` (the global D names the test's directory) and returns its result as JSON,
  // "undefined", or "throws: <message>".
  std::string run(const std::string& code) {
    rk2::pushBytes(ctx, code);
    // A thrown value's message property is read. duk_safe_to_string also copes when the value has
    // no message, giving "undefined".
    if (duk_peval(ctx) != 0) {
      duk_get_prop_string(ctx, -1, "message");
      std::string msg = "throws: " + std::string(duk_safe_to_string(ctx, -1));
      // Pops both the message and the thrown value.
      duk_pop_2(ctx);
      return msg;
    }
    if (duk_is_undefined(ctx, -1)) {
      duk_pop(ctx);
      return "undefined";
    }
    // duk_json_encode replaces the value in place with its JSON text, so a single pop clears it.
    std::string json = duk_json_encode(ctx, -1);
    duk_pop(ctx);
    return json;
  }

  // The temporary stream is flushed and closed at the end of the statement, so the one-byte file
  // exists before the next line runs.
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }

  std::string dir_;
};

// Names of an openDir listing with their types, sorted as strings: "a.log:file,c.log:dir"
// (so "..:dir" comes before ".:dir").
const char kListing[] =
    "function listing(p) { return File.openDir(p).map(function (e) { return e.name + ':' + e.type; })"
    ".sort().join(','); }";

TEST_F(FileNatives, LinkToDirectoryIsAFileForStatusButADirectoryInListings) {
  fs::create_directory(dir_ + "/real");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  // Defines the global listing function used by the calls below.
  run(kListing);
  // status reports the link itself rather than its target, so a link to a directory is "file".
  EXPECT_EQ(run("File.status(D + '/link').type"), "\"file\"");
  EXPECT_EQ(run("File.status(D + '/real').type"), "\"dir\"");
  EXPECT_EQ(run("File.status(D + '/dangling').type"), "\"file\"");  // the link itself exists
  // The listing reports the type of what a link points to, so link appears as a dir.
  EXPECT_EQ(run("listing(D + '/*')"), "\"..:dir,.:dir,link:dir,real:dir\"");  // dangling left out
}

TEST_F(FileNatives, WildcardsFollowShellRulesAndMatchLeadingDots) {
  touch("a.log");
  touch("b.txt");
  touch(".hidden");
  touch("noext");
  fs::create_directory(dir_ + "/c.log");
  // Redefines listing in this test's engine.
  run(kListing);
  struct {
    const char* pattern;
    const char* names;
  } cases[] = {
      {"*.log", "a.log:file,c.log:dir"},
      {"*", "..:dir,.:dir,.hidden:file,a.log:file,b.txt:file,c.log:dir,noext:file"},
      {"*.*", "..:dir,.:dir,.hidden:file,a.log:file,b.txt:file,c.log:dir"},
      {".*", "..:dir,.:dir,.hidden:file"},
      {"?.???", "a.log:file,b.txt:file,c.log:dir"},
      {"[ab].*", "a.log:file,b.txt:file"},
      {"[!a-b]*.log", "c.log:dir"},
      {"noext", "noext:file"},
      {"", ""},
      {"*.none", ""},
  };
  // Each pattern is appended after D + '/'. Unlike a shell, '*' here also matches names starting
  // with a dot, including "." and "..".
  for (const auto& c : cases)
    EXPECT_EQ(run(std::string("listing(D + '/") + c.pattern + "')"), '"' + std::string(c.names) + '"')
        << c.pattern;
}

TEST_F(FileNatives, ListingArgumentsThatNameNoDirectory) {
  touch("a.log");
  // 5000 characters is longer than the path buffer, used both as a directory name and as a
  // pattern.
  std::string longName(5000, 'x');
  struct {
    std::string code, result;
  } cases[] = {
      {"File.openDir('*.log')", "throws: File.openDir: missing matching pattern"},
      {"File.openDir('')", "throws: File.openDir: missing matching pattern"},
      {"File.openDir()", "throws: Native function format error: File.openDir(<path>)"},
      {"File.openDir(D + '/missing/*')", "[]"},
      {"File.openDir(D + '/a.log/*')", "[]"},                  // not a directory
      {"File.openDir(D + '/" + longName + "/*')", "[]"},       // longer than the path buffer
      {"File.openDir(D + '/*" + longName + "')", "[]"},
      {"File.openDir(D + '\\u0000/*')", "[]"},                 // NUL byte in the directory
  };
  // The message is cut to 60 characters so a failure does not print the 5000-character names.
  for (const auto& c : cases) EXPECT_EQ(run(c.code), c.result) << c.code.substr(0, 60);
}

TEST_F(FileNatives, RootDirectoryIsListedForASlashOnly) {
  // /tmp is known to exist because this fixture made its directory there; the filter keeps the
  // expected output to that one entry.
  std::string out = run("File.openDir('/*').filter(function (e) { return e.name == 'tmp'; })");
  EXPECT_EQ(out, "[{\"name\":\"tmp\",\"type\":\"dir\"}]");
}

TEST_F(FileNatives, PathOperationsReturnFalseInsteadOfThrowing) {
  touch("file");
  fs::create_directory(dir_ + "/full");
  touch("full/inside");
  struct {
    std::string code, result;
  } cases[] = {
      {"File.status(D + '/missing')", "false"},
      {"File.status('')", "false"},
      {"File.status(D + '/file\\u0000x')", "false"},  // would be D/file without the check
      {"File.remove(D + '/missing')", "false"},
      {"File.remove(D + '/file\\u0000x')", "false"},
      {"File.remove(D + '/full')", "false"},  // not empty
      {"File.removeDir(D + '/file')", "false"},
      {"File.removeDir(D + '/full')", "false"},
      {"File.createDir(D + '/file')", "false"},  // exists, but not as a directory
      {"File.createDir(D + '/missing/sub')", "false"},
      {"File.createDir(D + '/full')", "true"},   // already there
      {"File.changeDir(D + '/missing')", "false"},
      {"File.changeDir(D + '/file')", "false"},
      {"File.setTime(D + '/missing', 1000)", "false"},
      {"File.setTime(D + '/file', NaN)", "false"},
      {"File.setTime(D + '/file', Infinity)", "false"},
      {"File.setTime(D + '/file', 1e300)", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.code), c.result) << c.code;
  // None of the refused calls removed or changed the file or the non-empty directory.
  EXPECT_TRUE(fs::exists(dir_ + "/file"));
  EXPECT_TRUE(fs::exists(dir_ + "/full/inside"));
}

TEST_F(FileNatives, DirectoriesAreCreatedAndRemoved) {
  EXPECT_EQ(run("File.createDir(D + '/new')"), "true");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/new").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  mode_t mask = umask(0);
  umask(mask);
  // The directory is created with 0775 less the umask; with a umask of 022 that is 0755.
  EXPECT_EQ(st.st_mode & 0777, 0775u & ~mask);
  EXPECT_EQ(run("File.status(D + '/new').type"), "\"dir\"");
  EXPECT_EQ(run("File.removeDir(D + '/new')"), "true");
  EXPECT_EQ(run("File.status(D + '/new')"), "false");
  touch("gone");
  EXPECT_EQ(run("File.remove(D + '/gone')"), "true");
  EXPECT_FALSE(fs::exists(dir_ + "/gone"));
}

TEST_F(FileNatives, StatusReportsSizeAndTimeInMilliseconds) {
  std::ofstream(dir_ + "/f") << "12345";
  // The time is in milliseconds: 1234567899 ms is 1234567.899 s, and the fraction is dropped, so
  // status reports 1234567000.
  EXPECT_EQ(run("File.setTime(D + '/f', 1234567899)"), "true");  // 1234567.899 s: truncated
  EXPECT_EQ(run("var s = File.status(D + '/f'); [s.size, s.time, s.type]"),
            "[5,1234567000,\"file\"]");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/f").c_str(), &st), 0);
  // The access time is set as well as the modification time.
  EXPECT_EQ(st.st_atime, 1234567);
}

TEST_F(FileNatives, WorkingDirectoryFollowsChangeDir) {
  // The starting directory is saved so the process can return to it. Otherwise later tests would
  // run inside the directory TearDown deletes.
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // canonical resolves any symbolic link in the /tmp path, to match the resolved path getcwd
  // reports.
  std::string real = fs::canonical(dir_).string();
  EXPECT_EQ(run("File.changeDir(D)"), "true");
  EXPECT_EQ(run("File.getCurrentWorkingDir()"), '"' + real + '"');
  // A working directory that no longer exists cannot be told.
  fs::create_directory(dir_ + "/doomed");
  EXPECT_EQ(run("File.changeDir(D + '/doomed')"), "true");
  // The directory is removed while it is still the working directory.
  fs::remove(dir_ + "/doomed");
  EXPECT_EQ(run("File.getCurrentWorkingDir()"), "undefined");
  // Restores the saved directory whatever the checks above found.
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(FileNatives, MissingArgumentsReportTheUsage) {
  struct {
    const char* code;
    const char* usage;
  } cases[] = {
      {"File.status()", "File.status(<path>)"},
      {"File.remove()", "File.remove(<path>)"},
      {"File.setTime('x')", "File.setTime(<path>, <time>)"},
      {"File.createDir()", "File.createDir(<path>)"},
      {"File.changeDir()", "File.changeDir(<path>)"},
      {"File.removeDir()", "File.removeDir(<path>)"},
      {"File.compress()", "File.compress(<content>)"},
      {"File.uncompress('x')", "File.uncompress(<content>, <result size>)"},
      {"File.codec(1)", "File.codec(mode, in, [password])"},
  };
  // Each call is short of its required arguments and throws the common prefix followed by the
  // native's usage text.
  for (const auto& c : cases)
    EXPECT_EQ(run(c.code), std::string("throws: Native function format error: ") + c.usage) << c.code;
}

TEST_F(FileNatives, CodecTakesItsArgumentsAsScriptsPassThem) {
  struct {
    const char* code;
    const char* result;
  } cases[] = {
      {"File.codec('1', 'abc')", "\"a9993e364706816aba3e25717850c26c9cd0d89d\""},
      {"File.codec(1.9, 'abc')", "\"a9993e364706816aba3e25717850c26c9cd0d89d\""},
      {"File.codec(3, {toString: function () { return 'abc'; }})",
       "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\""},
      {"File.codec(16, 12)", "\"MTI=\""},
      {"File.codec(16, '\\u00ff\\u00fe')", "\"//4=\""},  // characters taken as bytes
      {"escape(File.codec(17, '//4='))", "\"%FF%FE\""},
      // No password is the password "undefined"; an explicit undefined is the same.
      {"File.codec(16, File.codec(8, 'hello'))", "\"2iLQCE68NFyfyfOKIDU0zw==\""},
      {"File.codec(16, File.codec(8, 'hello', undefined))", "\"2iLQCE68NFyfyfOKIDU0zw==\""},
      {"File.codec(16, File.codec(8, 'hello', 'secret'))", "\"ZL3GWxxkKTTVXua3EN1ucA==\""},
      {"File.codec(9, File.codec(8, 'hello', 'secret'), 'secret')", "\"hello\""},
      {"File.codec(9, 'short', 'secret')", "undefined"},  // not whole blocks
      {"File.codec(6, 'x')", "undefined"},
      {"File.codec('sha', 'x')", "undefined"},
      {"File.codec(16, '')", "\"\""},
  };
  // Results are compared as JSON text, so a refused mode or a bad cipher length shows as
  // "undefined".
  for (const auto& c : cases) EXPECT_EQ(run(c.code), c.result) << c.code;
}

TEST_F(FileNatives, UncompressChecksTheResultSize) {
  struct {
    const char* code;
    const char* result;
  } cases[] = {
      {"File.uncompress(File.compress('hello'), 5)", "\"hello\""},
      {"File.uncompress(File.compress('hello'), '5')", "\"hello\""},
      {"File.uncompress(File.compress('hello'), 100)", "\"hello\""},
      {"File.uncompress(File.compress('hello'), 4)", "throws: File.compress: Buffer error"},
      {"File.uncompress(File.compress(''), 0)", "\"\""},
      {"File.uncompress('garbage', 100)", "undefined"},
      {"File.uncompress(File.compress('hello'), -1)", "throws: File.uncompress: invalid result size"},
      {"File.uncompress(File.compress('hello'), NaN)", "throws: File.uncompress: invalid result size"},
      {"File.uncompress(File.compress('hello'))", "throws: Native function format error"},
      {"File.uncompress(File.compress('hello'), undefined)", "throws: File.uncompress: invalid result size"},
      {"File.uncompress(File.compress('hello'), 1e12)", "throws: File.uncompress: invalid result size"},
  };
  for (const auto& c : cases) {
    std::string out = run(c.code);
    // Only the prefix is compared, because the format error message carries the usage text after
    // it.
    EXPECT_EQ(out.substr(0, std::string(c.result).size()), c.result) << c.code << " gave " << out;
  }
}

}  // namespace
