// autorun.js of the script-test executable: loads the product's foundation libraries the way
// the agent's own autorun does, then runs each test file named on the command line and prints
// "N passed, N failed". The exit status is 1 when any test failed.
include("scripts/libs/core/system.js");
include("scripts/libs/core/file.js");
include("tests/script/lib/assert.js");

var TestRunner = {
  run: function (files) {
    var passed = 0, failed = 0;
    for (var i = 0; i < files.length; i++) {
      Assert.tests = [];
      try {
        include(files[i]);
      } catch (e) {
        System.print("FAIL " + files[i] + ": cannot load: " + (e && e.message || e));
        failed++;
        continue;
      }
      for (var j = 0; j < Assert.tests.length; j++) {
        var t = Assert.tests[j];
        try {
          t.fn();
          passed++;
          System.print("ok   " + t.name);
        } catch (e) {
          failed++;
          System.print("FAIL " + t.name + ": " + (e && e.message !== undefined ? e.message : e) +
                       (e && e.lineNumber ? " (" + e.fileName + ":" + e.lineNumber + ")" : ""));
        }
      }
    }
    if (Assert.tmp) File.removeDirectory(Assert.tmp);
    System.print(passed + " passed, " + failed + " failed");
    return failed;
  }
};

(function () {
  var files = [];
  for (var i = 1; i < argv.length; i++)
    if (/\.js$/.test(argv[i])) files.push(argv[i]);
  System.exit(TestRunner.run(files) ? 1 : 0);
})();
