// install.js: Installer, the least an installation needs: extract the package groups that must
// exist as real files (native modules and shipped tools in "bin", user samples in "user") into
// the installation directory, and remove them again. The directory is -dir <path>, by default
// the executable's own directory; nothing outside it is ever written or removed, and the
// user's data (configs/, db/) is never touched. Included by scripts/autorun.js (-install,
// -uninstall); File.unpack and the package reader live in scripts/libs/core/file.js and the host.

var Installer = {
  // Groups written to disk, in order.
  GROUPS: ["bin", "user"],

  // Top-level directories holding user data: never removed.
  KEEP: ["configs", "db"],

  // The installation directory without trailing slashes (relative: to the executable's
  // directory), or "" (logged) when it is missing or the root directory.
  targetDir: function () {
    var given = System.getArg("-dir") ? System.getArgValue("-dir") : File.pathInfo(argv[0]).dir;
    var dir = File.normalize(given).replace(/\/+$/, "");
    if (dir == "") {
      Installer.fail("Invalid installation directory: '{0}'", given);
      return "";
    }
    return dir;
  },

  // An error: traced (to install.log / uninstall.log) and shown on the console.
  fail: function (msg) {
    var text = S.apply(null, arguments);
    if (Debug.enabled) {
      error("Installer", "{0}", text);
    } else {
      trace("Installer", "ERROR : {0}", text);
      System.print(text);
    }
    return false;
  },

  say: function (msg) {
    var text = S.apply(null, arguments);
    trace("Installer", "{0}", text);
    if (!Debug.enabled) System.print(text);
  },

  // The package members of the installed groups whose names stay inside the directory and
  // outside the user's data: [name].
  members: function () {
    var pkg = System.package, fsd = pkg && pkg.afs && pkg.afs.fsd, names = [];
    if (!fsd) return names;
    for (var name in fsd) {
      if (Installer.GROUPS.indexOf(fsd[name].module) < 0 || !File.isSafeMemberName(name)) continue;
      if (Installer.KEEP.indexOf(File.normalize(name).split("/")[0]) >= 0) continue;
      names.push(name);
    }
    return names;
  },

  // Options of the full installer that this one does not carry out (they are reported, never
  // silently dropped).
  UNSUPPORTED: ["-sdn", "-pwd", "-noAutoLaunch", "-extractAll"],

  // Extracts each group into the installation directory. True when every group was written.
  install: function () {
    var dir = Installer.targetDir();
    if (!dir) return false;
    for (var u = 0; u < Installer.UNSUPPORTED.length; u++)
      if (System.getArg(Installer.UNSUPPORTED[u]))
        Installer.say("Option '{0}' is not supported by this installer and was ignored", Installer.UNSUPPORTED[u]);
    if (!System.package || !System.package.afs) return Installer.fail("No package in '{0}'", argv[0]);
    if (!File.createPath(dir)) return Installer.fail("Unable to create the installation directory '{0}'", dir);
    var ok = true;
    for (var i = 0; i < Installer.GROUPS.length; i++) {
      Installer.say("Extracting group '{0}' into '{1}'", Installer.GROUPS[i], dir);
      if (!File.unpack(argv[0], Installer.GROUPS[i], dir)) ok = false;
    }
    var names = Installer.members();
    for (var j = 0; j < names.length; j++) {
      if (!File.status(dir + "/" + names[j])) {
        Installer.fail("Not written: '{0}'", dir + "/" + names[j]);
        ok = false;
      }
    }
    if (ok) Installer.say("Installed {0} files into '{1}'", names.length, dir);
    else Installer.fail("Installation into '{0}' failed", dir);
    return ok;
  },

  // Removes what install wrote (the members of the groups) and the directories it left empty;
  // configs/ and db/ stay. True when nothing that was there remains.
  uninstall: function () {
    var dir = Installer.targetDir();
    if (!dir) return false;
    var names = Installer.members(), ok = true, removed = 0, dirs = {};
    for (var i = 0; i < names.length; i++) {
      var path = dir + "/" + names[i];
      var st = File.status(path);
      if (!st) continue;
      if (st.type != "file") {
        Installer.fail("Not a file, left in place: '{0}'", path);
        ok = false;
        continue;
      }
      trace("Installer", "Remove file: '{0}'", path);
      if (File.remove(path)) removed++;
      else {
        Installer.fail("Unable to remove '{0}'", path);
        ok = false;
      }
      // Every parent directory below the installation directory, deepest first later.
      for (var p = File.pathInfo(names[i]).dir; p != "." && p != ""; p = File.pathInfo(p).dir) dirs[p] = true;
    }
    var list = [];
    for (var d in dirs) list.push(d);
    list.sort(function (a, b) { return b.length - a.length; });
    for (var k = 0; k < list.length; k++) {
      var entries = File.openDir(dir + "/" + list[k] + "/*").filter(function (e) {
        return e.name != "." && e.name != "..";
      });
      if (entries.length == 0) File.removeDir(dir + "/" + list[k]);
    }
    Installer.say("Removed {0} files from '{1}'", removed, dir);
    return ok;
  }
};
