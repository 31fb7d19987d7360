// test_system_ext.js: the script extensions of System (scripts/libs/core/system.js): platform
// properties, command-line helpers, product and manufacturer data, getSysInfo, the critical
// section and the distribution descriptor read from fixture trees. The shutdown launcher is
// tested from outside (tests/integration/test_system_process.py).

// Runs fn with System.product (and the manufacturer cache) replaced, restoring them afterwards.
function withProduct(product, fn) {
  var saved = System.product, savedManufacturer = System.manufacturer;
  try {
    System.product = product;
    delete System.manufacturer;
    fn();
  } finally {
    System.product = saved;
    if (savedManufacturer === undefined) delete System.manufacturer;
    else System.manufacturer = savedManufacturer;
  }
}

test("constants and platform properties", function () {
  assertEqual([System.EXEC_WAIT, System.EXEC_NOWAIT, System.EXEC_SILENT, System.EXEC_VERBOSE,
               System.EXEC_USE_EXECV, System.EXEC_USE_SYSTEM], [true, false, true, false, true, false]);
  assertEqual([System.bin, System.script, System.dll], ["", ".sh", ".so"]);
  assertEqual(System.os, System.getSysName());
  var machine = System.exec("/bin/uname -m", null, true).stdout;
  var rows = {"x86_64": ["amd64", "x86_64"], "i686": ["i386", "i386"], "ia64": ["ia64", "ia64"]};
  var expected = rows[machine.replace(/\s+$/, "")] || [undefined, undefined];
  assertEqual([System.architecture, System.RPM_architecture], expected, machine);
});

test("getArg and getArgValue", function () {
  var saved = argv;
  try {
    argv = ["exe", "-start", "-path", "/x"];
    var cases = [
      // [function, name, expected]
      ["getArg", "-start", 1],
      ["getArg", "-path", 2],
      ["getArg", "-stop", 0],
      ["getArg", "exe", 0],             // index 0, the executable, is never reported
      ["getArgValue", "-path", "/x"],
      ["getArgValue", "-start", "-path"],
      ["getArgValue", "/x", ""],        // last
      ["getArgValue", "-none", ""]
    ];
    for (var i = 0; i < cases.length; i++)
      assertEqual(System[cases[i][0]](cases[i][1]), cases[i][2], cases[i][0] + " " + cases[i][1]);
    argv = ["exe"];
    assertEqual([System.getArg("-start"), System.getArgValue("-start")], [0, ""]);
  } finally {
    argv = saved;
  }
});

test("getProductInfo replaces words in braces", function () {
  withProduct({name: "Agent", vMajor: "", vMinor: null, vBuild: 0, code: "PKA"}, function () {
    var cases = [
      ["{name} v{vMajor}", "Agent v?"],  // an empty property gives "?"
      ["{vMinor}.{vBuild}", "?.0"],
      ["{missing}", "?"],
      ["{name}-{code}", "Agent-PKA"],
      ["{ name } {}", "{ name } {}"],    // not a word in braces
      ["plain", "plain"]
    ];
    for (var i = 0; i < cases.length; i++) assertEqual(System.getProductInfo(cases[i][0]), cases[i][1], cases[i][0]);
  });
});

test("getManufacturerData selects the edition's entry", function () {
  var shared = {x: 1};
  var cases = [
    // [manufacturer key, table, expected]
    ["ZELMAR", {"DEFAULT": 1}, 1],
    ["RUVENA", {"DEFAULT": 1}, 1],
    ["ZELMAR", {"ZELMAR": "exact", "ZELMAR,TIBERA": "list"}, "exact"],
    ["ZELMAR", {"TIBERA,ZELMAR,RUVENA": "list", "DEFAULT": "d"}, "list"],
    ["ZELMAR", {"ZELMAR,A": "first", "B,ZELMAR": "last", "C": "other"}, "last"],
    ["ZELMAR", {"ZELMAR": function () { return "called"; }}, "called"],
    ["ZELMAR", {"TIBERA": 2, "DEFAULT": function () { return "default called"; }}, "default called"],
    ["ZELMAR", {"TIBERA": 2}, undefined],
    ["ZELMAR", {"ZELMAR": shared}, shared]
  ];
  withProduct({manufacturerKey: "ZELMAR"}, function () {
    for (var i = 0; i < cases.length; i++) {
      System.manufacturer = cases[i][0];
      var got = System.getManufacturerData(cases[i][1]);
      assertTrue(got === cases[i][2], "case " + i + ": got " + Assert.show(got));
    }
  });
  // The first call caches the product's manufacturer key.
  withProduct({manufacturerKey: "RUVENA"}, function () {
    assertEqual(System.getManufacturerData({"RUVENA": 5, "DEFAULT": 1}), 5);
    assertEqual(System.manufacturer, "RUVENA");
  });
});

test("getSysInfo", function () {
  withProduct({manufacturer: "Zelmar", code: "PKA"}, function () {
    if (envp.HOME !== undefined) assertEqual(System.getSysInfo("APPDATA"), envp.HOME + "/zelmar-pka");
    assertEqual(System.getSysInfo("USERNAME"), envp.USER);
    assertEqual(System.getSysInfo("OTHER"), undefined);
  });
});

test("execCritical holds the lock around fn and always releases it", function () {
  var saved = System.execCritical.mutex, savedError = global.error, logged = [];
  global.error = function (module, msg, a) { logged.push(module + ": " + msg.replace("{0}", a)); };
  try {
    var cases = [
      // [lock result, fn, expected result, expected calls, expected log]
      [1, function () { calls.push("fn"); return 5; }, 5, ["lock", "fn", "unlock"], []],
      [1, function () { calls.push("fn"); throw new Error("boom"); }, undefined, ["lock", "fn", "unlock"],
       ["System: System.execCritical: boom"]],
      [0, function () { calls.push("fn"); }, undefined, ["lock"],
       ["System: System.execCritical: the lock could not be taken"]]
    ];
    for (var i = 0; i < cases.length; i++) {
      var calls = [], lockResult = cases[i][0];
      logged.length = 0;
      System.execCritical.mutex = {
        lock: function () { calls.push("lock"); return lockResult; },
        unlock: function () { calls.push("unlock"); return 1; }
      };
      assertEqual(System.execCritical(cases[i][1]), cases[i][2], "case " + i);
      assertEqual(calls, cases[i][3], "case " + i);
      assertEqual(logged, cases[i][4], "case " + i);
    }
    // The real lock, made on first use.
    if (typeof Mutex == "function") {
      delete System.execCritical.mutex;
      assertEqual(System.execCritical(function () { return "in"; }), "in");
      assertTrue(System.execCritical.mutex instanceof Mutex, "a Mutex");
      assertEqual(System.execCritical(function () { throw "x"; }), undefined);
      assertEqual(System.execCritical(function () { return "again"; }), "again");
    }
  } finally {
    System.execCritical.mutex = saved;
    global.error = savedError;
    if (savedError === undefined) delete global.error;
  }
});

test("getDistribInfo reads the release files in order", function () {
  var cases = [
    // [files under etc/, expected {name, version, pkg}]
    [{"lsb-release": "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_DESCRIPTION=\"Ubuntu 22.04\"\n",
      "debian_version": "bookworm/sid\n"}, ["ubuntu", "22.04", ".deb"]],
    [{"lsb-release": "DISTRIB_ID=\"LinuxMint\"\nDISTRIB_RELEASE=21.3\n"}, ["linuxmint", "21.3", ".rpm"]],
    [{"lsb-release": "# nothing useful\n", "redhat-release": "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n"},
     ["redhat", "7.9", ".rpm"]],
    [{"gentoo-release": "Gentoo Base System release 2.14\n", "fedora-release": "Fedora release 38\n"},
     ["gentoo", "2.14", ""]],
    [{"gentoo-release": "", "centos-release": "CentOS Linux release 8.4.2105\n", "fedora-release": "Fedora 38\n"},
     ["linux", "8.4", ".rpm"]],  // an empty file is skipped; CentOS has no name of its own
    [{"whitebox-release": "White Box Enterprise Linux release 4 (manhattan)\n"}, ["whitebox", "4", ".rpm"]],
    [{"mandrake-release": "Mandrakelinux release 10.1 (Community)\n"}, ["mandriva", "10.1", ".rpm"]],
    [{"SuSE-release": "SUSE Linux Enterprise Server 11 (x86_64)\nVERSION = 11\n"}, ["suse", "11", ".rpm"]],
    [{"debian_version": "12.5\n", "os-release": "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"},
     ["debian", "12.5", ".deb"]],
    [{"os-release": "NAME=\"openSUSE Leap\"\nPRETTY_NAME=\"openSUSE Leap 15.5\"\n"}, ["suse", "15.5", ".rpm"]],
    [{"os-release": "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\n"}, ["linux", "??", ".rpm"]],
    [{}, ["linux", "??", ".rpm"]]
  ];
  for (var i = 0; i < cases.length; i++) {
    var root = tempDir() + "/distrib" + i;
    File.createPath(root + "/etc");
    for (var name in cases[i][0]) File.put(root + "/etc/" + name, cases[i][0][name]);
    var info = System.getDistribInfo(root);
    assertEqual([info.name, info.version, info.pkg], cases[i][1], "case " + i);
  }
  var own = System.getDistribInfo();
  assertEqual(typeof own.name, "string");
  assertTrue([".deb", ".rpm", ""].indexOf(own.pkg) >= 0, "pkg " + own.pkg);
});

test("writePidFile: never through a symbolic link, never over the id of another live process", function () {
  var dir = tempDir() + "/pidfiles";
  File.createPath(dir);
  var own = String(System.getPID()) + "\n";
  var cases = [
    // [what is there before, expected result, expected content after]
    [null, "", own],
    ["999999999\n", "", own],                                  // a process that does not exist
    [own, "", own],
    ["1\n", "it names the live process 1", "1\n"],             // init is alive
    ["link", "it is a symbolic link", null]
  ];
  for (var i = 0; i < cases.length; i++) {
    var path = dir + "/case" + i + ".pid", target = dir + "/target" + i;
    if (cases[i][0] === "link") {
      File.put(target, "untouched");
      assertEqual(System.exec("/bin/ln -s " + target + " " + path, null, true, true, true).returnValue, 0);
    } else if (cases[i][0] !== null) {
      File.put(path, cases[i][0]);
    }
    assertEqual(System.writePidFile(path), cases[i][1], "case " + i);
    if (cases[i][2] !== null) assertEqual(File.get(path), cases[i][2], "case " + i);
    else assertEqual(File.get(target), "untouched", "the link's target");
  }
});

test("sudoersRule: the account and the script's path escaped as the sudoers format reads them", function () {
  var cases = [
    // [account, script, rule or the error]
    ["pkagent", "/opt/pk/bin/shutdown.sh", "pkagent\tALL=(ALL) NOPASSWD:/opt/pk/bin/shutdown.sh"],
    ["pkagent", "/opt/Power Keep/bin/shutdown.sh", "pkagent\tALL=(ALL) NOPASSWD:/opt/Power\\ Keep/bin/shutdown.sh"],
    ["pkagent", "/a,b:c=d#e\tf/shutdown.sh", "pkagent\tALL=(ALL) NOPASSWD:/a\\,b\\:c\\=d\\#e\\\tf/shutdown.sh"],
    ["pkagent", "/opt/(x)!/shutdown.sh", "pkagent\tALL=(ALL) NOPASSWD:/opt/(x)!/shutdown.sh"],
    ["DOMAIN\\svc ups", "/p/s.sh", "DOMAIN\\\\svc\\ ups\tALL=(ALL) NOPASSWD:/p/s.sh"],
    ["pkagent", "/opt/back\\slash/s.sh", /cannot be written in a sudoers rule/],
    ["pkagent", "relative/s.sh", /cannot be written in a sudoers rule/],
    ["pk\nagent", "/p/s.sh", /cannot be written in a sudoers rule/]
  ];
  for (var i = 0; i < cases.length; i++) {
    var got;
    try {
      got = System.sudoersRule(cases[i][0], cases[i][1]);
    } catch (e) {
      got = e.message;
    }
    if (cases[i][2] instanceof RegExp) assertTrue(cases[i][2].test(got), "case " + i + ": " + got);
    else assertEqual(got, cases[i][2], "case " + i);
  }
  assertEqual(System.sudoersRule("u").split("NOPASSWD:")[1],
              String(File.getCurrentWorkingDir()).replace(/\/+$/, "").replace(/ /g, "\\ ") + "/bin/shutdown.sh");
});

test("heapInfo and setHeapLimit: the limit rises on request, never below the start-up limit", function () {
  var MiB = 1024 * 1024, start = System.heapInfo();
  assertTrue(start.inUse > 0 && start.inUse < start.limit, "bytes in use below the limit");
  assertEqual(System.setHeapLimit(0), start.limit, "never below the start-up limit");
  // A text that does not fit under the start-up limit fits once the limit was raised.
  var chunk = new Array(1024 * 1024 + 1).join("x"), big = null;
  try {
    big = new Array(Math.ceil(start.limit / MiB) + 2).join(chunk);
  } catch (e) {
    assertTrue(/memory|alloc/i.test(String(e)), "refused for want of heap: " + e);
  }
  assertEqual(big, null, "the text does not fit under the start-up limit");
  assertEqual(System.setHeapLimit(start.limit + 48 * MiB), start.limit + 48 * MiB, "raised");
  big = new Array(Math.ceil(start.limit / MiB) + 2).join(chunk);
  assertTrue(big.length > start.limit, "the text fits under the raised limit");
  big = null;
  System.gc();
  [undefined, "x", -1, NaN].forEach(function (bad) {
    assertThrows(function () { System.setHeapLimit(bad); }, /System\.setHeapLimit\(<bytes>\)/, String(bad));
  });
  assertEqual(System.setHeapLimit(start.limit), start.limit, "back to the start-up limit");
});
