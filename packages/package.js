// package.js: the packaging tool, run from disk by `rk2 -package -path <dir>`. Holds the build
// list (source path or wildcard -> destination and installation group) and writes the packaged
// executable <dir>/rk2: this host's bytes followed by the package of the listed files.
var Packager = {
  files: {
    "scripts/autorun.js": {module: "app"},
    "scripts/*.js": {dst: "scripts/", module: "app", recurse: true},
    "scripts/*.lbl": {dst: "scripts/", module: "app", recurse: true},
    "html/*": {dst: "html/", module: "html", recurse: true},
    "bin/*": {dst: "bin/", module: "bin", recurse: true}
  },

  makePkg: function (path, revision) {
    var dir = (path || ".").replace(/\/$/, "");
    var target = dir + "/rk2";
    File.createPath(dir);
    System.print("Packaging revision " + revision + " into " + target);
    // The revision travels as an attribute of the product record's own entry.
    var files = {};
    for (var src in Packager.files) files[src] = Packager.files[src];
    files["scripts/version.js"] = {module: "app", gitRevision: revision};
    if (!File.createPackage(files, target)) {
      System.print("Packaging failed");
      System.exit(1);
    }
    System.print("Package written: " + target);
  }
};
