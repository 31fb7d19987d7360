// startupScript: the built-in start-up script. Defines `global`, `load` and `include`, opens the
// package appended to the executable and includes scripts/autorun.js from it. A file on disk
// with the same relative path replaces a package member for every load without mode "AFS".
var global = this;

function load(fileName, mode) {
  mode = mode || "DISK";
  if (!System.package) {
    System.package = new File(argv[0], "rb");
    System.package.initAFS();
  }
  var pkg = System.package, fsd = pkg.afs && pkg.afs.fsd;
  var content, time, cause;
  if (mode == "AFS" || !File.status(fileName)) {
    if (fsd && Object.prototype.hasOwnProperty.call(fsd, fileName)) {
      try {
        content = pkg.extract(fileName);
        time = fsd[fileName].time;
      } catch (e) {
        cause = e.message;  // a damaged member: fall back to the disk
      }
    }
  }
  if (!content) {
    var f = new File();
    if (f.open(fileName, "rb")) {
      content = f.read();
      time = f.time;
    }
    f.close();
  }
  if (!content)
    throw new Error("Unable to load '" + fileName + "'" + (cause ? " (" + cause + ")" : ""));
  return {content: content, time: time};
}

function include(fileName, mode) {
  var list = include.list;
  if (Object.prototype.hasOwnProperty.call(list, fileName) && list[fileName]) return;
  list[fileName] = true;
  System.evaluate(fileName, load(fileName, mode).content);
}

include.list = {};

// A start that fails (a damaged package, a file that throws, no package found) ends with the
// failure status after printing its cause.
try {
  include("scripts/autorun.js", "AFS");
} catch (e) {
  System.openConsole();
  System.print(e.toSource());
  System.exit(1);
}
