// autorun.js: the first script the start-up loader runs. Loads the foundation libraries, the
// product record and the debug settings, arms the signal handlers and dispatches on the
// command line: agent (console or daemon), installer, packaging tool, version and usage.
// The agent itself lives in scripts/run.js, the installer in scripts/install/install.js.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/settings.js");
include("scripts/libs/core/system.js");
include("scripts/libs/core/file.js");

if (File.exist("scripts/version.js")) {
  include("scripts/version.js");
  // The maker's and two partner editions put the maker's name in front of the product name;
  // an edition the table does not know keeps the record's own fullName.
  var fullNameFormat = System.getManufacturerData({
    "ZELMAR,TIBERA,RUVENA": "{manufacturer} {name}",
    "KISORA": "{name}"
  });
  if (fullNameFormat) System.product.fullName = System.getProductInfo(fullNameFormat);
}
// -debug loads the debug settings even before configs/debug.js exists (first start), so that
// debug mode is already on when the preprocessor is armed below.
if (File.exist("configs/debug.js") || System.getArg("-debug")) Debug.getConfig();

var Autorun = {
  rk2Usage: ["Available commands:",
             "\t-version\t display version",
             "\t-start\t\tlaunches the application.",
             "\t-uninstall\tlaunches the uninstallation process",
             "",
             "Available options:",
             "\t-debug\t\tdisplays debugging information on the console."].join("\n"),

  installUsage: ["Available commands:",
                 "\t-install\tLaunches the installation process (default).",
                 "",
                 "Available options:",
                 "\t-debug\t\tdisplays debugging information on the console.",
                 "\t-silent\t\tinstalls without asking anything.",
                 "\t-dir <installPath>\tinstallation directory (default: the directory of this file).",
                 "\t-sdn <login>:<password>@<address>,<loadSegment>,<shutdownDuration>,<shutdownTimer>,<shutoffControl>" +
                 "\n\t\t\tshutdown settings: the network card feeding this computer.",
                 "\t-pwd <password>\tpassword of the administrator account.",
                 "\t-noAutoLaunch\tdoes not start the agent after the installation."].join("\n"),

  HELP_WORDS: ["-help", "--help", "/?"],

  // The product text traced by the installer and the uninstaller.
  PRODUCT_TEXT: "{fullName} v{vMajor}.{vMinor}.{vBuild} {vRelease}",

  usage: function (msg) {
    System.print(System.getProductInfo("\n{fullName} v{vMajor}.{vMinor}.{vBuild}\n"));
    System.print(S("Usage: {0} [COMMAND] [OPTION]...\n{1}", argv[0], msg));
  },

  // True when any of `words` is on the command line.
  hasAny: function (words) {
    for (var i = 0; i < words.length; i++)
      if (System.getArg(words[i])) return true;
    return false;
  },

  // The executable's file name without directory and extension ("rk2" when installed).
  baseName: function () {
    return File.pathInfo(argv[0]).base;
  },

  // An error of the command line: in debug mode traced as an error (console and trace file),
  // otherwise printed and written to the trace file when one is open.
  fail: function (msg) {
    if (Debug.enabled) {
      error("autorun", "{0}", msg);
    } else {
      trace("autorun", "ERROR : {0}", msg);
      System.print(msg);
    }
  },

  // A command this build cannot carry out: says so and gives the exit status 1.
  unavailable: function (word, why) {
    Autorun.fail(S("{0}: not available on this system ({1})", word, why));
    return 1;
  },

  // Runs func with administrator rights (relaunching elevated where the platform needs it).
  runAsAdmin: function (func) {
    var rights = System.getAdminRights();
    trace("autorun", "runAsAdmin adminRight = {0}", rights);
    if (rights) return func();
    if (!System.getArg("-runas")) {
      var words = argv.slice(1).concat(["-runas"]).join(" ");
      trace("autorun", "System.open returned '{0}' ...", System.open(argv[0], words, "runas"));
    } else {
      error("autorun", "Unable to get Admin rights");
    }
    return 1;
  },

  // Installer and uninstaller: the trace file, the product line, then the operation.
  installer: function (traceFile, title, operation) {
    openTrace(traceFile);
    trace("autorun", "{0} {1}", title, System.getProductInfo(Autorun.PRODUCT_TEXT));
    include("scripts/install/install.js");
    return Autorun.runAsAdmin(function () {
      return Installer[operation]() ? 0 : 1;
    });
  },

  serviceControl: function (word, order) {
    openTrace("startService.log");
    if (typeof System.controlService != "function")
      return Autorun.unavailable(word, "no service control: use the system's service manager");
    var name = System.getProductInfo("{manufacturer} {key}");
    trace("autorun", "{0} service '{1}'", order, name);
    return System.controlService(order, name) ? 0 : 1;
  },

  // The lock that keeps one agent per installation directory, held for the process's life.
  INSTANCE_LOCK: "rk2.lock",

  // Takes the installation's lock before the agent touches any of its files; false (said on
  // the console and in the trace) when another agent runs here or the lock cannot be taken.
  lockInstance: function () {
    var r = System.lockInstance(Autorun.INSTANCE_LOCK);
    if (r.locked) return true;
    if (r.error !== undefined) {
      Autorun.fail(S("Unable to take the lock '{0}' of this installation directory: {1}", Autorun.INSTANCE_LOCK, r.error));
    } else {
      Autorun.fail(S("Another agent is running in this installation directory (pid {0}); this one stops",
                     r.pid ? r.pid : "unknown"));
    }
    return false;
  },

  // The dispatch table, in order: the first row whose `when` holds runs; its result is the
  // exit status (undefined: 0). -debug and -tm combine with any row.
  commands: [
    {word: "-start", run: function () {
      if (!Autorun.lockInstance()) return 1;
      include("scripts/run.js");
      run();
    }},
    {word: "-startService", run: function () {
      return Autorun.serviceControl("-startService", "CONTROL_START");
    }},
    {word: "-stopService", run: function () {
      return Autorun.serviceControl("-stopService", "CONTROL_STOP");
    }},
    {word: "-launch", run: function () {
      if (System.open(System.getArgValue("-launch")) != 0) trace("autorun", "Command could not be launched");
    }},
    {word: "-run", run: function () {
      var file = System.getArgValue("-run");
      if (!Debug.developer) {
        Autorun.fail("Unable to launch specific file from command line with developer mode inactive");
        return 0;
      }
      if (file == "") {
        Autorun.fail("-run: no file named");
        return 1;
      }
      trace("autorun", "Running '{0}' ...", file);
      include(file);
    }},
    // A CSV export of the database to a file (scripts/managers/log_export.js).
    {word: "-export", run: function () {
      include("scripts/managers/log_export.js");
      return LogExport.run(LogExport.argsOf(argv));
    }},
    {word: "-addNode", run: function () {
      include("scripts/install/add_node.js");
      return AddNode.run();
    }},
    {word: "-uninstall", run: function () {
      return Autorun.installer("uninstall.log", "Uninstall", "uninstall");
    }},
    {word: "-package", run: function () {
      Debug.enabled = true;
      System.openConsole();
      var path = System.getArgValue("-path");
      var revision = System.getArgValue("-gitRevision") || "unknown";
      echo("{0}", path);
      echo("{0}", revision);
      include("packages/package.js", "DISK");
      Packager.makePkg(path, revision);
    }},
    {word: "-version", run: function () {
      var text = dump(System.product, 10);
      System.print(text);
      File.put("version.txt", text);
    }},
    {word: "-service", when: function () {
      return System.getArg("-service") || (argv.length == 1 && Autorun.baseName() == "rk2");
    }, run: function () {
      if (!Autorun.lockInstance()) return 1;
      include("scripts/run.js");
      Service.run();
    }},
    {word: "-systray", run: function () {
      return Autorun.unavailable("-systray", "this build has no desktop notifier");
    }},
    // The USB driver package exists on Windows only: elsewhere USB.install/uninstall do nothing.
    {word: "-installUSB", run: function () {
      include("scripts/libs/core/usb.js");
      if (!USB) return Autorun.unavailable("-installUSB", "the USB module could not be loaded");
      USB.install();
      return 0;
    }},
    {word: "-uninstallUSB", run: function () {
      include("scripts/libs/core/usb.js");
      if (!USB) return Autorun.unavailable("-uninstallUSB", "the USB module could not be loaded");
      USB.uninstall();
      return 0;
    }},
    // A downloaded package (any other file name) runs as the installer.
    {word: "-install", when: function () {
      return System.getArg("-install") || Autorun.baseName() != "rk2";
    }, run: function () {
      if (Autorun.hasAny(Autorun.HELP_WORDS)) {
        Autorun.usage(Autorun.installUsage);
        return 0;
      }
      return Autorun.installer("install.log", "Install", "install");
    }},
    // -help, --help, /? and every unknown word: the agent usage.
    {word: "-help", when: function () {
      return true;
    }, run: function () {
      Autorun.usage(Autorun.rk2Usage);
    }}
  ],

  dispatch: function () {
    var rows = Autorun.commands;
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i];
      if (row.when ? row.when() : System.getArg(row.word)) return row.run();
    }
    return 0;
  },

  // Arms the preprocessor for debug mode and for test mode (-tm).
  armPreprocessor: function () {
    if (Debug.enabled) {
      P.init({DBG: true, TRC: true, ERR: true});
      P.setLogger("Debug", function (log) {
        trace(log.module, "{0}", P.getLog("{msg}", log));
      });
    }
    if (System.getArg("-tm")) {
      P.init({HOOK: true, DBG: true, TRC: true, ERR: true});
      global.TestLogger = [];
      P.setLogger("TestLogger", function (log) {
        TestLogger.push(log);
      });
    }
  }
};

// runAsAdmin(func): Autorun.runAsAdmin under a global name, for any script to call: runs func
// with administrator rights, or relaunches the command line elevated (with -runas) when the
// process has none.
var runAsAdmin = Autorun.runAsAdmin;

System.openConsole();
var autorunStatus;
try {
  Autorun.armPreprocessor();
  autorunStatus = Autorun.dispatch();
} catch (e) {
  System.openConsole();
  System.print(dump(e));
  System.exit(1);
}
System.exit(typeof autorunStatus == "number" ? autorunStatus : 0);
