// test_exec.js: the process natives of System inside the real host: exec (forms, flags,
// captured texts, statuses, detaching, descriptors, errors, SIGCHLD armed), open (the opener
// as one argument, no shell; failure when it is missing) and getCPULoad.

// Polls `ready()` up to 20 s (System.sleep releases the engine meanwhile).
function waitFor(ready) {
  for (var i = 0; i < 400; i++) {
    if (ready()) return true;
    System.sleep(50);
  }
  return ready();
}

function sh(command) {
  return System.exec(command, null, true);
}

test("exec with wait captures statuses and texts", function () {
  var cases = [
    // [command, useExecV, returnValue, stdout, stderr]
    ["false", false, 1, "", ""],
    ["echo hi", false, 0, "hi\n", ""],
    ["echo oops >&2; exit 42", false, 42, "", "oops\n"],
    ["exit 255", false, 255, "", ""],
    ["printf 'a\\0b'; printf 'c\\0d' >&2", false, 0, "a", "c"],   // each text ends at its first NUL
    ["printf '\\351t\\303\\251'", false, 0, "\xe9t\xc3\xa9", ""],  // bytes cross unchanged
    ["kill -KILL $$", false, -1, "", ""],                           // ended by a signal
    ["read line; echo status=$?", false, 0, "status=1\n", ""],      // stdin reads end of file
    ["  /bin/echo  a   b\tc  ", true, 0, "a b c\n", ""],           // runs of blanks separate once
    ["/bin/echo $HOME;x |", true, 0, "$HOME;x |\n", ""],            // no shell in execv mode
    ["echo not-searched", true, 255, "", ""],                       // no search path either
    ["/bin/echo 1 2 3 4 5 6 7 8", true, 0, "1 2 3 4 5 6 7 8\n", ""]  // nine words are fine
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    var r = System.exec(c[0], null, true, true, c[1]);
    assertEqual(r, {returnValue: c[2], stdout: c[3], stderr: c[4]}, c[0]);
  }
});

test("exec flags: defaults, absent arguments and silent forced off without wait", function () {
  var cases = [
    // [arguments after the command, expected: true or the returnValue of a result object]
    [[], true],                            // no wait: detached, result true
    [[null, false, true], true],           // silent is forced off without wait
    [[null, true, false], true],           // wait, output to the console
    [[null, true, 0], true],
    [[null, true], 3],                     // wait, silent by default
    [[undefined, 1, undefined], 3],        // undefined counts as absent
    [[null, "1", "1", 0], 3],              // converted to numbers
    [[null, NaN], true]                    // NaN is no non-zero number
  ];
  for (var i = 0; i < cases.length; i++) {
    var r = System.exec.apply(System, ["exit 3"].concat(cases[i][0]));
    if (cases[i][1] === true) assertEqual(r, true, "case " + i);
    else assertEqual(r.returnValue, cases[i][1], "case " + i);
  }
});

test("exec reports caller errors", function () {
  assertThrows(function () { System.exec(); },
               "Native function format error: System.exec(<command>, [directory], [wait], [silent], [useExecV])");
  assertThrows(function () { System.exec("/bin/echo 1 2 3 4 5 6 7 8 9", null, true, true, true); },
               "System.exec: more than 9 words in execv mode");
  assertThrows(function () { System.exec(" \t ", null, true, true, true); }, "System.exec: no program in execv mode");
  var marker = tempDir() + "/after-nul";
  assertThrows(function () { System.exec("echo a\0; touch " + marker, null, true); },
               "System.exec: the command holds a NUL byte");
  assertFalse(File.status(marker), "nothing ran");
});

test("exec collects large outputs of both streams", function () {
  var r = sh("head -c 200000 /dev/zero | tr '\\0' a");
  assertEqual(r.returnValue, 0);
  assertEqual(r.stdout.length, 200000);
  assertTrue(/^a*$/.test(r.stdout), "only the bytes written");
  // stderr first and beyond a pipe's capacity: both are read while the command runs.
  r = sh("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o");
  assertEqual([r.returnValue, r.stdout.length, r.stderr.length], [0, 300000, 300000]);
  assertTrue(/^o*$/.test(r.stdout) && /^e*$/.test(r.stderr), "streams not mixed");
});

test("output larger than the heap is reported, not collected", function () {
  assertThrows(function () { sh("head -c 34000000 /dev/zero | tr '\\0' a"); },
               "System: cannot allocate memory for stdout: 34000000 bytes");
  assertThrows(function () { sh("head -c 34000000 /dev/zero | tr '\\0' a >&2"); },
               "System: cannot allocate memory for stderr: 34000000 bytes");
  assertEqual(sh("echo still fine").stdout, "still fine\n");
});

test("the command inherits none of the host's descriptors", function () {
  var name = tempDir() + "/held-open.txt";
  var f = new File(name, "wb");
  try {
    var listing = sh("ls -l /proc/$$/fd").stdout;
    assertTrue(listing.indexOf("pipe:") >= 0, "the listing shows the pipes: " + listing);
    assertTrue(listing.indexOf("held-open.txt") < 0, "the open file leaked: " + listing);
  } finally {
    f.close();
  }
});

test("exec without wait returns at once; the command runs on in its own session", function () {
  var dir = tempDir();
  var r = System.exec("t=$(readlink /proc/$$/fd/1); echo \"$t\" > " + dir + "/fd1; echo $$ > " + dir + "/pid.tmp; mv " + dir +
                      "/pid.tmp " + dir + "/pid; exec sleep 30");
  assertEqual(r, true);
  assertTrue(waitFor(function () { return File.status(dir + "/pid"); }), "the detached command started");
  var pid = File.get(dir + "/pid").replace(/\s+$/, "");
  try {
    assertTrue(File.status("/proc/" + pid), "still running after exec returned");
    var own = sh("cut -d' ' -f6 /proc/$PPID/stat").stdout;  // the host's session
    var its = sh("cut -d' ' -f6 /proc/" + pid + "/stat").stdout;
    assertEqual(its, pid + "\n", "session leader of a session of its own");
    assertTrue(its != own, "not the host's session");
    assertEqual(File.get(dir + "/fd1"), "/dev/null\n");
  } finally {
    sh("kill " + pid);
  }
});

test("statuses stay right with the SIGCHLD handler armed", function () {
  System.openConsole();
  for (var i = 0; i < 20; i++) {
    assertEqual(System.exec("exit 0"), true);  // a detached command: its intermediate ends at once
    assertEqual(sh("exit " + (i * 7 % 256)).returnValue, i * 7 % 256);
  }
  // The intermediates were collected: no zombie child of the host is left.
  var states = sh("for c in $(cat /proc/$PPID/task/*/children); do cut -d' ' -f3 /proc/$c/stat; done").stdout;
  assertTrue(/^[RS]$/m.test(states), "the listing shows the shell itself: " + states);
  assertTrue(!/^Z/m.test(states), "zombies: " + states);
});

test("getCPULoad is a whole percentage", function () {
  for (var i = 0; i < 3; i++) {
    var load = System.getCPULoad();
    assertEqual(typeof load, "number");
    assertTrue(load >= 0 && load <= 100 && Math.floor(load) == load, "load " + load);
  }
});

// Runs fn with System.getProductInfo replaced, restoring it afterwards.
function withProductInfo(replacement, fn) {
  var saved = System.getProductInfo, savedProduct = System.product;
  try {
    if (replacement) System.getProductInfo = replacement;
    else delete System.getProductInfo;
    fn();
  } finally {
    System.getProductInfo = saved;
    System.product = savedProduct;
  }
}

test("open starts the opener with the file as one argument", function () {
  var dir = tempDir() + "/install";
  File.createPath(dir + "/bin");
  File.put(dir + "/bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > " + dir + "/opened.tmp\nmv " + dir +
           "/opened.tmp " + dir + "/opened\n");
  sh("chmod 755 " + dir + "/bin/xdg-open");
  var file = "a b; touch " + dir + "/pwned $(id)";
  withProductInfo(function (format) {
    return format == "/usr/local/{manufacturer}/{key}" ? dir : "?";
  }, function () {
    assertEqual(System.open(file), 0);
    assertEqual(System.open(file, "params", "runas"), 0);
  });
  assertTrue(waitFor(function () { return File.status(dir + "/opened"); }), "the opener ran");
  assertEqual(File.get(dir + "/opened"), "1\n" + file + "\n");
  assertFalse(File.status(dir + "/pwned"), "no shell saw the file name");
});

test("open fails without an opener", function () {
  withProductInfo(null, function () {
    System.product = {manufacturer: "Zelmar", key: "PowerkeepAgent"};
    // The product's own installation directory: only where nothing is installed there.
    if (!File.status("/usr/local/Zelmar/PowerkeepAgent/bin/xdg-open")) {
      System.getProductInfo = function (format) {
        return String(format).replace(/\{(\w+)\}/g, function (all, key) { return System.product[key] || "?"; });
      };
      assertTrue(System.open("document.pdf") != 0, "no opener under /usr/local");
    }
    // Without System.getProductInfo the working directory is the installation directory.
    delete System.getProductInfo;
    if (!File.status(File.getCurrentWorkingDir() + "/bin/xdg-open"))
      assertTrue(System.open("document.pdf") != 0, "no opener in the working directory");
    // A failing getProductInfo falls back the same way.
    System.getProductInfo = function () { throw new Error("no product"); };
    if (!File.status(File.getCurrentWorkingDir() + "/bin/xdg-open"))
      assertTrue(System.open("document.pdf") != 0, "no opener in the working directory");
  });
  assertThrows(function () { System.open(); }, "Native function format error: System.open(<file>, [params], ['runas'])");
});
