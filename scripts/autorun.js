// autorun.js: the first script the start-up loader runs. Loads the foundation libraries and
// the product record, arms the signal handlers and dispatches on the command line.
include("scripts/libs/core/system.js");
include("scripts/libs/core/file.js");
if (File.exist("scripts/version.js")) include("scripts/version.js");

var Autorun = {
  rk2Usage: ["Available commands:",
             "\t-version\t display version",
             "\t-start\t\tlaunches the application.",
             "\t-uninstall\tlaunches the uninstallation process",
             "",
             "Available options:",
             "\t-debug\t\tdisplays debugging information on the console."].join("\n"),

  usage: function (msg) {
    System.print(System.getProductInfo("\n{fullName} v{vMajor}.{vMinor}.{vBuild}\n"));
    System.print("Usage: " + argv[0] + " [COMMAND] [OPTION]...\n" + msg);
  },

  // The command table, in dispatch order: the first word present wins.
  commands: [
    {word: "-package", run: function () {
      System.openConsole();
      var path = System.getArgValue("-path");
      var revision = System.getArgValue("-gitRevision") || "unknown";
      System.print(path);
      System.print(revision);
      include("packages/package.js", "DISK");
      Packager.makePkg(path, revision);
    }},
    {word: "-version", run: function () {
      var text = typeof dump == "function" ? dump(System.product, 10) : uneval(System.product);
      System.print(text);
      File.put("version.txt", text);
    }}
  ],

  dispatch: function () {
    for (var i = 0; i < Autorun.commands.length; i++) {
      if (System.getArg(Autorun.commands[i].word)) return Autorun.commands[i].run();
    }
    Autorun.usage(Autorun.rk2Usage);
  }
};

System.openConsole();
try {
  Autorun.dispatch();
} catch (e) {
  System.print(typeof dump == "function" ? dump(e) : (e && e.toSource ? e.toSource() : String(e)));
  System.exit(1);
}
System.exit(0);
