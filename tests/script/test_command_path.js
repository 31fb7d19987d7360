// test_command_path.js: the command path rule (scripts/libs/command_path.js): splitting a
// command line into words without expansion, the real-path confinement to the directory of
// security.commandPathConstraint, and running without a shell. Cases name the invariant of
// the file's design block they check. Files live under a fresh temporary directory.
include("scripts/libs/command_path.js");

var CP = {root: null};

// A fresh tree: <root>/actions (the allowed directory) with ok.sh, a link out of it, and
// <root>/outside/evil.sh. Returns settings whose constraint is that directory.
function commandTree() {
  if (!CP.root) {
    CP.root = tempDir() + "/cmd";
    File.createPath(CP.root + "/actions/sub");
    File.createPath(CP.root + "/outside");
    var script = "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/../ran.txt\"\n";
    File.put(CP.root + "/actions/ok.sh", script);
    File.chmod(CP.root + "/actions/ok.sh", 493);
    File.put(CP.root + "/actions/sub/deep.sh", script);
    File.chmod(CP.root + "/actions/sub/deep.sh", 493);
    File.put(CP.root + "/outside/evil.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../evil_ran\"\n");
    File.chmod(CP.root + "/outside/evil.sh", 493);
    System.exec(["/bin/ln", "-s", CP.root + "/outside/evil.sh", CP.root + "/actions/link.sh"], null, true, true, true);
    System.exec(["/bin/ln", "-s", CP.root + "/outside", CP.root + "/actions/out"], null, true, true, true);
  }
  return {get: function (path, fallback) {
    return path == "security.commandPathConstraint" ? CP.root + "/actions" : fallback;
  }};
}

test("split: plain words, single and double quotes, no expansion (invariant 1)", function () {
  var rows = [
    ["a b  c", ["a", "b", "c"]],
    ["a 'b c' d", ["a", "b c", "d"]],
    ["a \"b c\" d", ["a", "b c", "d"]],
    ["a 'x\"y' \"p'q\"", ["a", "x\"y", "p'q"]],
    ["a '$(x)' '`y`' '; z'", ["a", "$(x)", "`y`", "; z"]],
    ["a b''c \"\"", ["a", "bc", ""]],
    ["\ta\t", ["a"]]
  ];
  for (var i = 0; i < rows.length; i++) {
    var r = CommandPath.split(rows[i][0]);
    assertEqual(uneval(r.words), uneval(rows[i][1]), rows[i][0]);
  }
});

test("split: what a shell would read otherwise is refused (invariants 1, 2, 4)", function () {
  var refused = ["a; rm -rf /", "a && b", "a | b", "a > f", "a < f", "$(id)", "a `id`", "a \"$(id)\"", "a \"`id`\"",
                 "a $HOME", "a *", "a ~/x", "a\\ b", "a 'open", "a \"open", "a\nb", "a\rb", "a\0b", "", "   ",
                 "a (b)", "a {b,c}", "1 2 3 4 5 6 7 8 9 10"];
  for (var i = 0; i < refused.length; i++) {
    var r = CommandPath.split(refused[i]);
    assertTrue(r.error !== undefined, "refused: " + uneval(refused[i]));
  }
});

test("check: only regular files whose real path lies inside the allowed directory (invariant 3)", function () {
  var cfg = commandTree(), dir = CP.root + "/actions";
  var rows = [
    [dir + "/ok.sh", true],
    [dir + "/ok.sh -a 'b c'", true],
    [dir + "/sub/deep.sh", true],
    [dir + "/sub/../ok.sh", true],
    [dir + "/../outside/evil.sh", false],            // ..
    [dir + "/sub/../../outside/evil.sh", false],
    [dir + "/link.sh", false],                        // a link out of the directory
    [dir + "/out/evil.sh", false],                    // a directory link out of it
    [dir + "/out/../actions/ok.sh", true],           // ".." after a link climbs from its target
    [dir + "/out/../outside/evil.sh", false],
    [dir + "/ok.sh; rm -rf /", false],
    [dir + "/ok.sh ; rm -rf /", false],
    [dir + "/ok.sh $(touch /tmp/x)", false],
    [dir + "/ok.sh `touch /tmp/x`", false],
    [dir + "/ok.sh\n/bin/rm -rf /", false],
    [dir + "/ok.sh\0", false],
    [dir + "/missing.sh", false],
    [dir + "/sub", false],                            // a directory
    [dir, false],
    [dir + "x/ok.sh", false],                         // a sibling sharing the prefix
    ["/bin/sh -c id", false],
    ["'" + dir + "/ok.sh'", true]
  ];
  for (var i = 0; i < rows.length; i++) {
    var r = CommandPath.check(rows[i][0], cfg);
    assertEqual(r.ok, rows[i][1], "check " + uneval(rows[i][0]) + (r.reason ? " (" + r.reason + ")" : ""));
  }
  var ok = CommandPath.check(dir + "/sub/../ok.sh x", cfg);
  assertEqual(ok.words[0], CommandPath.realPath(dir + "/ok.sh"), "the program runs by its real path");
  assertEqual(ok.words[1], "x");
});

test("check: {appPath} is the working directory and a missing directory refuses everything", function () {
  var cwd = String(File.getCurrentWorkingDir()).replace(/\/+$/, "");
  assertEqual(CommandPath.constraint({get: function (p, d) { return d; }}), cwd + "/configs/actions");
  var none = {get: function () { return CP.root + "/no_such_dir"; }};
  commandTree();
  assertFalse(CommandPath.check(CP.root + "/actions/ok.sh", none).ok);
});

test("realPath: links, dot-dot and loops", function () {
  commandTree();
  assertEqual(CommandPath.realPath(CP.root + "/actions/link.sh"), CommandPath.realPath(CP.root + "/outside/evil.sh"));
  assertEqual(CommandPath.realPath(CP.root + "/actions/./sub/.."), CommandPath.realPath(CP.root + "/actions"));
  System.exec(["/bin/ln", "-s", "loop_b", CP.root + "/loop_a"], null, true, true, true);
  System.exec(["/bin/ln", "-s", "loop_a", CP.root + "/loop_b"], null, true, true, true);
  assertEqual(CommandPath.realPath(CP.root + "/loop_a"), null);
  assertEqual(CommandPath.realPath(CP.root + "/nothing/here"), null);
});

test("run: no shell sees the words; a refused line never runs (invariant 4)", function () {
  var cfg = commandTree(), dir = CP.root + "/actions";
  var r = CommandPath.run(dir + "/ok.sh 'a;b' \"c d\" e", cfg);
  assertTrue(r.ok, "ran: " + r.reason);
  assertEqual(File.get(CP.root + "/ran.txt"), "a;b|c d|e|");
  var refused = [dir + "/link.sh", dir + "/../outside/evil.sh", dir + "/ok.sh; " + CP.root + "/outside/evil.sh"];
  for (var i = 0; i < refused.length; i++) assertFalse(CommandPath.run(refused[i], cfg).ok, refused[i]);
  assertFalse(!!File.status(CP.root + "/evil_ran"), "nothing outside the directory ran");
});
