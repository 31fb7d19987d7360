// system.js: script extensions of the System object: constants, platform suffixes and
// identification, command-line helpers, product and manufacturer information, the critical
// section, the loader of packaged native modules, the distribution descriptor, the shutdown
// launcher and the default stop handler. The natives (exec, open, getSysName, ...) live in the
// host.
include("scripts/libs/utils.js");
include("scripts/libs/core/file.js");
System.EXEC_WAIT = true;
System.EXEC_NOWAIT = false;
System.EXEC_SILENT = true;
System.EXEC_VERBOSE = false;
System.EXEC_USE_EXECV = true;
System.EXEC_USE_SYSTEM = false;

System.bin = "";
System.script = ".sh";
System.dll = ".so";

if (!System.os) System.os = System.getSysName();

(function () {
  // ---- platform ------------------------------------------------------------------------------
  // "uname -m" output (contained) -> [System.architecture, System.RPM_architecture].
  var ARCHITECTURES = [
    ["i686", "i386", "i386"],
    ["x86_64", "amd64", "x86_64"],
    ["ia64", "ia64", "ia64"]
  ];

  (function () {
    var r;
    try {
      r = System.exec("/bin/uname -m", null, true);
    } catch (e) {
      r = null;
    }
    if (!r || r.returnValue != 0) {
      trace("System", "error processing uname");
      return;
    }
    for (var i = 0; i < ARCHITECTURES.length; i++) {
      if (r.stdout.indexOf(ARCHITECTURES[i][0]) >= 0) {
        System.architecture = ARCHITECTURES[i][1];
        System.RPM_architecture = ARCHITECTURES[i][2];
        return;
      }
    }
    trace("System", "System architecture not supported:\n{0}", r.stdout);
  })();

  // ---- command line --------------------------------------------------------------------------
  // Index of the first command-line word equal to `name`; 0 when absent.
  System.getArg = function (name) {
    for (var i = 1; i < argv.length; i++)
      if (argv[i] == name) return i;
    return 0;
  };

  // The word after `name`, or "" when `name` is absent or last.
  System.getArgValue = function (name) {
    var i = System.getArg(name);
    return i && i + 1 < argv.length ? argv[i + 1] : "";
  };

  // ---- stop handler and exit -----------------------------------------------------------------
  var STOP_CONTROLS = ["CONTROL_STOP", "CONTROL_LOGOFF", "CONTROL_SHUTDOWN", "SIGINT", "SIGQUIT", "SIGTERM", "SIGHUP"];

  // Default stop handler; the running mode replaces it.
  System.control = function (msg) {
    debug("System", "Receive control: {0}", msg);
    if (STOP_CONTROLS.indexOf(msg) >= 0) System.exit(0);
  };

  // System.exit runs System.atExit first when a part set it (the agent's removal of its
  // process-id file).
  if (!System.nativeExit) System.nativeExit = System.exit;
  System.atExit = null;
  System.exit = function (code) {
    if (typeof System.atExit == "function") System.atExit();
    System.nativeExit(code);
  };

  // ---- product and manufacturer --------------------------------------------------------------
  // Replaces each {word} of `format` by the non-empty property of System.product, else "?".
  System.getProductInfo = function (format) {
    return String(format).replace(/\{(\w+)\}/g, function (all, key) {
      var v = System.product[key];
      return v !== undefined && v !== null && v !== "" ? v : "?";
    });
  };

  // The entry of `table` for the running edition's manufacturer: the entry named exactly like
  // the manufacturer key, else the last entry whose name contains it, else "DEFAULT". A
  // function entry is called and its result returned.
  System.getManufacturerData = function (table) {
    if (System.manufacturer === undefined) System.manufacturer = System.getProductInfo("{manufacturerKey}");
    var key = System.manufacturer, has = Object.prototype.hasOwnProperty, entry;
    if (has.call(table, key)) {
      entry = table[key];
    } else {
      for (var name in table)
        if (has.call(table, name) && name.indexOf(key) >= 0) entry = table[name];
    }
    if (entry === undefined) entry = table["DEFAULT"];
    return typeof entry == "function" ? entry() : entry;
  };

  System.getSysInfo = function (info) {
    var env = typeof envp == "object" && envp ? envp : {};
    if (info == "APPDATA")
      return env.HOME === undefined ? undefined :
          env.HOME + "/" + System.getProductInfo("{manufacturer}-{code}").toLowerCase();
    if (info == "USERNAME") return env.USER;
    return undefined;
  };

  // ---- critical section ----------------------------------------------------------------------
  // Runs fn while holding System.execCritical.mutex and returns its result; an exception from
  // fn is logged and swallowed so that the lock is always released. The mutex is made here when
  // the Mutex class already exists (the host registers it before any script runs), else on first
  // use: creation involves no blocking call, so no other script thread can interleave with it.
  System.execCritical = function (fn) {
    var m = System.execCritical.mutex;
    if (!m) m = System.execCritical.mutex = new Mutex();
    return withLock(m, ["System", "System.execCritical: the lock could not be taken"], function () {
      try {
        return fn();
      } catch (e) {
        error("System", "System.execCritical: {0}", e && e.message !== undefined ? e.message : e);
        return undefined;
      }
    });
  };
  if (typeof Mutex == "function") System.execCritical.mutex = new Mutex();

  // ---- native modules ------------------------------------------------------------------------
  // Native modules travel in the package (group "bin") and must be real files to be loaded; a
  // fresh installation directory may hold only the executable. A module already on disk always
  // wins, as every file on disk overrides its package member.
  var MODULE_NAME = /^[A-Za-z0-9_]+$/;
  var moduleMutex = typeof Mutex == "function" ? new Mutex() : null;

  // Writes the package member `path` to disk: to a temporary name beside it, checked against
  // the member's size, then renamed into place, so that nobody (another thread or process)
  // ever loads a part of it. True when the file is there.
  function extractModule(path) {
    var pkg = System.package, fsd = pkg && pkg.afs && pkg.afs.fsd;
    if (!fsd || !Object.prototype.hasOwnProperty.call(fsd, path)) {
      error("System", "System.loadPackagedModule: '{0}' is neither on disk nor in the package", path);
      return false;
    }
    var content, size = fsd[path].size;
    try {
      content = pkg.extract(path);
    } catch (e) {
      error("System", "System.loadPackagedModule: '{0}' could not be extracted: {1}", path, e.message);
      return false;
    }
    if (typeof content != "string" || content.length != size) {
      error("System", "System.loadPackagedModule: the package member '{0}' is damaged", path);
      return false;
    }
    if (!File.createPath(File.pathInfo(path).dir)) return false;
    var tmp = path + "." + System.getPID() + "." + Math.floor(Math.random() * 1e9) + ".part";
    var f = new File(), written = -1;
    if (f.open(tmp, "wb")) {
      written = f.write(content);
      f.close();
    }
    var st = File.status(tmp);
    if (written !== size || !st || st.size !== size || !File.rename(tmp, path)) {
      if (st) File.remove(tmp);
      error("System", "System.loadPackagedModule: unable to write '{0}' ({1} of {2} bytes)", path,
          st ? st.size : 0, size);
      return false;
    }
    trace("System", "Module '{0}' extracted from the package ({1} bytes)", path, size);
    return true;
  }

  // Loads the native module bin/m<name><System.dll>, extracting it from the package first when
  // it is not on disk. `name` is a bare word (letters, digits, underscore): anything else could
  // name a file outside bin/ and is refused. True when the module loaded.
  System.loadPackagedModule = function (name) {
    name = String(name);
    if (!MODULE_NAME.test(name)) {
      error("System", "System.loadPackagedModule: refused module name '{0}'", name);
      return false;
    }
    var path = "bin/m" + name + System.dll;
    if (!File.status(path)) {
      // One extraction at a time: a second thread finds the file written by the first.
      if (moduleMutex && moduleMutex.lock() == 0) {
        error("System", "System.loadPackagedModule: the lock could not be taken");
        return false;
      }
      var present;
      try {
        present = !!File.status(path) || extractModule(path);
      } finally {
        if (moduleMutex) moduleMutex.unlock();
      }
      if (!present) return false;
    }
    return System.loadModule(path);
  };

  // ---- distribution --------------------------------------------------------------------------
  // Release files after /etc/lsb-release, in the order they are tried; the first non-empty one
  // decides.
  var RELEASE_FILES = ["gentoo-release", "centos-release", "lineox-release", "whitebox-release", "fedora-release",
                       "mandrake-release", "mandriva-release", "redhat-release", "SuSE-release", "debian_version",
                       "os-release"];
  // Distribution names by a case-insensitive match of the release line, first match wins.
  var DISTRIB_NAMES = [
    [/red.?hat/i, "redhat"],
    [/lineox/i, "lineox"],
    [/white.?box/i, "whitebox"],
    [/mandrake|mandriva/i, "mandriva"],
    [/fedora/i, "fedora"],
    [/suse|novell/i, "suse"],
    [/gentoo/i, "gentoo"]
  ];

  // The value of `key` in KEY=value lines, surrounding quotes removed; undefined when absent.
  function releaseValue(text, key) {
    var m = new RegExp("^" + key + "=(.*)$", "m").exec(text);
    return m ? m[1].replace(/^\s*"?|"?\s*$/g, "") : undefined;
  }

  // Linux distribution descriptor {name, version, pkg}; false on other systems. `root` (a
  // directory prefix in front of /etc, empty by default) lets tests read fixture trees.
  System.getDistribInfo = function (root) {
    if (!/^Linux/.test(System.os)) return false;
    root = root || "";
    function read(name) {
      return File.status(root + "/etc/" + name) ? File.get(root + "/etc/" + name) : "";
    }
    var info = {name: "linux", version: "??", pkg: ""};
    var lsb = read("lsb-release");
    if (lsb.indexOf("DISTRIB") >= 0) {
      info.name = (releaseValue(lsb, "DISTRIB_ID") || "linux").toLowerCase();
      info.version = releaseValue(lsb, "DISTRIB_RELEASE") || "??";
    } else {
      for (var i = 0; i < RELEASE_FILES.length; i++) {
        var text = read(RELEASE_FILES[i]);
        if (text == "") continue;
        var line = text.split("\n")[0];
        if (RELEASE_FILES[i] == "debian_version") {
          info.name = "debian";
          info.version = line;
          break;
        }
        var pretty = /PRETTY_NAME="([^"]*)"/.exec(text);
        if (pretty) line = pretty[1];
        for (var j = 0; j < DISTRIB_NAMES.length; j++) {
          if (DISTRIB_NAMES[j][0].test(line)) {
            info.name = DISTRIB_NAMES[j][1];
            break;
          }
        }
        var number = /\d+(\.\d+)?/.exec(line);
        info.version = number ? number[0] : "??";
        break;
      }
    }
    info.pkg = File.status(root + "/etc/debian_version") ? ".deb" : info.name == "gentoo" ? "" : ".rpm";
    return info;
  };

  // ---- shutdown ------------------------------------------------------------------------------
  // The installation's shutdown script (absolute).
  System.shutdownScript = function () {
    return String(File.getCurrentWorkingDir()).replace(/\/+$/, "") + "/bin/shutdown.sh";
  };

  // How sudoers(5) reads the two words of the rule: the characters each carries only behind a
  // backslash, and those it cannot carry at all.
  var SUDOERS_WORDS = {
    account: {escaped: /[#>!=:,()" \\]/g, refused: /[\t\n\r]/},
    command: {escaped: /[,:=# \t]/g, refused: /[\\\n\r]/}   // a path beginning with "/"
  };

  function sudoersWord(kind, word) {
    var rules = SUDOERS_WORDS[kind];
    word = String(word);
    if (word === "" || rules.refused.test(word) || (kind == "command" && word.charAt(0) != "/"))
      throw new Error("System.sudoersRule: the " + kind + " " + uneval(word) + " cannot be written in a sudoers rule");
    return word.replace(rules.escaped, function (c) { return "\\" + c; });
  }

  // The privilege rule that lets `account` run the installation's shutdown script (or `script`)
  // through sudo without a password, as a line of a sudoers file: account, tab,
  // "ALL=(ALL) NOPASSWD:" and the script's full path, each word escaped for that format (a
  // blank in the path is "\ "). Throws for a word the format cannot carry.
  System.sudoersRule = function (account, script) {
    return sudoersWord("account", account) + "\tALL=(ALL) NOPASSWD:" +
        sudoersWord("command", script === undefined ? System.shutdownScript() : script);
  };

  // True when the process runs as root (user id 0).
  System.runningAsRoot = function () {
    try {
      var r = System.exec("/usr/bin/id -u", null, System.EXEC_WAIT, System.EXEC_SILENT, System.EXEC_USE_EXECV);
      return r.returnValue === 0 && /^0\s*$/.test(r.stdout);
    } catch (e) {
      return false;
    }
  };

  // Runs the installation's bin/shutdown.sh with the words of `params` as its arguments: as is
  // (without SD_TOOLS_ROOT) when running as root, else through "sudo -n" found on PATH (by /usr/bin/env). No shell sees
  // any of it, and the script's path is one argument whatever it holds (blanks included).
  // Waits for the script; true only when it ended with status 0, else the cause is logged and
  // the result is false.
  System.shutdown = function (params) {
    var script = System.shutdownScript();
    if (!File.status(script)) {
      error("System", "System.shutdown: '{0}' not found", script);
      return false;
    }
    var words = String(params === undefined || params === null ? "" : params).split(/[ \t]+/);
    words = words.filter(function (w) { return w != ""; });
    var command = (System.runningAsRoot() ? [script] : ["/usr/bin/env", "sudo", "-n", script]).concat(words);
    if (command.length > 9) {
      error("System", "System.shutdown: refused, too many parameters: '{0}'", params);
      return false;
    }
    // bin/shutdown.sh looks its platform commands up under SD_TOOLS_ROOT (a test's stand-ins);
    // sudo drops it from the environment, and so does the agent when it runs the script itself.
    if (command[0] === script) command = ["/usr/bin/env", "-u", "SD_TOOLS_ROOT"].concat(command);
    var r;
    try {
      r = System.exec(command, null, System.EXEC_WAIT, System.EXEC_SILENT, System.EXEC_USE_EXECV);
    } catch (e) {
      error("System", "System.shutdown: '{0}' could not run: {1}", command.join(" "), e.message);
      return false;
    }
    if (r.returnValue === 0) return true;
    var output = (r.stderr + r.stdout).replace(/\s+$/, "");
    error("System", "System.shutdown: '{0}' failed with status {1}{2}", command.join(" "), r.returnValue,
        output ? ": " + output : "");
    return false;
  };
})();
