// file.js: script extensions of the File class: path helpers, whole-file conveniences and the
// package writer (createAFS, createPackage, unpack). The natives live in the host; the
// package reader (initAFS, extract) and the start-up loader are described there too.
// File.unpack reads System.bin (scripts/libs/core/system.js) when it runs; system.js includes
// this file, not the reverse.
include("scripts/libs/utils.js");

File.normalize = function (path) {
  return String(path).replace(/\\/g, "/");
};

File.pathInfo = function (path) {
  path = File.normalize(path);
  var slash = path.lastIndexOf("/");
  var file = slash < 0 ? path : path.substring(slash + 1);
  var dot = file.lastIndexOf(".");
  return {
    dir: slash < 0 ? "." : path.substring(0, slash),
    file: file,
    base: dot < 0 ? file : file.substring(0, dot),
    ext: dot < 0 ? "" : file.substring(dot + 1)
  };
};

File.createPath = function (path) {
  path = File.normalize(path);
  if (path == "" || path == "." || path == ".." || /:$/.test(path)) return true;
  var st = File.status(path);
  if (st && st.type == "dir") return true;
  var slash = path.replace(/\/+$/, "").lastIndexOf("/");
  if (slash > 0 && !File.createPath(path.substring(0, slash))) return false;
  if (File.createDir(path)) {
    debug("File", "Create dir '{0}'", path);
    return true;
  }
  error("File", "Unable to create dir: '{0}'", path);
  return false;
};

File.copy = function (src, dst) {
  var st = File.status(src);
  if (!st || st.type != "file") return false;
  var out = new File();
  if (!out.open(dst, "wb")) return false;
  var input = new File();
  if (!input.open(src, "rb")) {
    out.close();
    return false;
  }
  var content = input.length ? input.read() : "";
  input.close();
  var ok = out.write(content) == content.length;
  out.close();
  return ok;
};

// The path a symbolic link chain ends at (the path itself when it is no link); at most 16 links
// are followed.
File.resolveLinks = function (path) {
  path = String(path);
  for (var i = 0; i < 16; i++) {
    var st = File.status(path);
    if (!st || st.kind != "link" || !st.link) return path;
    path = st.link.charAt(0) == "/" ? st.link : File.pathInfo(path).dir + "/" + st.link;
  }
  return path;
};

// Writes `text` to `path` through "<path>.tmp" and a durable rename (File.rename syncs the data
// first), so that the file holds either its old or its new content, never a part. A symbolic
// link is written through: its target is replaced, the link stays. Returns "" or the cause of
// the failure; the temporary file never stays behind.
File.writeAtomic = function (path, text) {
  path = File.resolveLinks(path);
  var tmp = path + ".tmp";
  var f = new File();
  if (!f.open(tmp, "wb")) return "cannot open '" + tmp + "' for writing";
  var written = text.length ? f.write(text) : 0;
  f.close();
  var st = File.status(tmp);
  // The size on disk also catches a write that failed when the stream was flushed.
  if (written !== text.length || !st || st.type != "file" || st.size != text.length) {
    File.remove(tmp);
    return "incomplete write of '" + tmp + "'";
  }
  if (!File.rename(tmp, path)) {
    File.remove(tmp);
    return "cannot replace '" + path + "' by '" + tmp + "'";
  }
  return "";
};

File.put = function (name, content) {
  var f = new File();
  if (f.open(name, "wb")) {
    f.write(content);
    f.close();
  }
};

File.get = function (name, mode) {
  try {
    return load(name, mode || "DISK").content;
  } catch (e) {
    return "";
  }
};

File.eval = function (name) {
  return System.evaluate(name, File.get(name));
};

File.removeDirectory = function (dir) {
  dir = File.normalize(dir).replace(/\/$/, "");
  if (dir == "" || /:$/.test(dir)) return;
  var list = File.openDir(dir + "/*");
  for (var i = 0; i < list.length; i++) {
    var name = list[i].name;
    if (name == "." || name == "..") continue;
    var path = dir + "/" + name;
    if (list[i].type == "dir" && (File.status(path) || {}).type == "dir") {  // never through a link
      File.removeDirectory(path);
    } else {
      trace("File", "Remove file: '{0}'", path);
      File.remove(path);
    }
  }
  trace("File", "Remove dir: '{0}'", dir);
  File.removeDir(dir);
};

File.exist = function (path) {
  if (File.status(path)) return true;
  var pkg = System.package, fsd = pkg && pkg.afs && pkg.afs.fsd;
  return fsd && Object.prototype.hasOwnProperty.call(fsd, path) ? fsd[path] : false;
};

File.sanitizeName = (function () {
  // Written with escapes: script files are read as bytes, one character each.
  var accents = [
    [/[\xE0-\xE5]/g, "a"], [/[\xE8-\xEB]/g, "e"], [/[\xEC\xED\xEF]/g, "i"],
    [/[\xD8\xF8\xF2-\xF6]/g, "o"], [/[\xF9-\xFC]/g, "u"], [/\xFF/g, "y"], [/\xE7/g, "c"], [/\xF1/g, "n"]
  ];
  return function (text) {
    var s = String(text);
    try {
      s = decodeURIComponent(escape(s));  // the bytes of UTF-8 text -> characters
    } catch (e) {
      // not UTF-8: take the bytes as characters
    }
    s = s.toLowerCase();
    for (var i = 0; i < accents.length; i++) s = s.replace(accents[i][0], accents[i][1]);
    s = s.replace(/[^a-z0-9_]/g, " ").replace(/ +/g, "_");
    return s.replace(/^-/, "").replace(/-$/, "");
  };
})();

// ---- package writer -----------------------------------------------------------------------

File.AFS_ID = "\xAB\xCD\xAB\xCD";

File.be32 = function (n) {
  return String.fromCharCode((n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255);
};

// The members of a build list, in order: [{src, name, attrs}]. A later member with the name of
// an earlier one replaces it in place, so names stay unique in the directory.
File.listAFSMembers = function (fileList) {
  var members = [], index = {};
  function add(src, name, attrs) {
    if (Object.prototype.hasOwnProperty.call(index, name)) members[index[name]] = {src: src, name: name, attrs: attrs};
    else {
      index[name] = members.length;
      members.push({src: src, name: name, attrs: attrs});
    }
  }
  function walk(srcDir, dstDir, mask, attrs) {
    var files = File.openDir(srcDir + "/" + mask);
    for (var i = 0; i < files.length; i++)
      if (files[i].type == "file") add(srcDir + "/" + files[i].name, dstDir + "/" + files[i].name, attrs);
    if (!attrs.recurse) return;
    var dirs = File.openDir(srcDir + "/*");
    for (var j = 0; j < dirs.length; j++)
      if (dirs[j].type == "dir" && dirs[j].name.charAt(0) != ".")
        walk(srcDir + "/" + dirs[j].name, dstDir + "/" + dirs[j].name, mask, attrs);
  }
  for (var src in fileList) {
    var attrs = fileList[src] || {};
    if (src.indexOf("*") < 0) {
      var name = attrs.dst || src;
      if (/\/$/.test(name)) name += File.pathInfo(src).file;
      add(src, name, attrs);
    } else {
      var info = File.pathInfo(src);
      walk(info.dir, attrs.dst ? File.pathInfo(attrs.dst).dir : info.dir, info.file, attrs);
    }
  }
  return members;
};

File.createAFS = function (fileList) {
  var members = File.listAFSMembers(fileList);
  var fsd = {}, streams = {};
  for (var i = 0; i < members.length; i++) {
    var m = members[i], f = new File();
    if (!f.open(m.src, "rb")) {
      error("File", "createAFS: Error while opening file '{0}'", m.src);
      continue;
    }
    var content = f.length ? f.read() : "";
    var time = f.time;
    f.close();
    var packed = File.compress(content);
    var entry = {size: content.length, csize: packed.length, time: time};
    for (var key in m.attrs)
      if (key != "dst") entry[key] = m.attrs[key];
    fsd[m.name] = entry;
    streams[m.name] = packed;
  }
  // Streams follow the directory's own enumeration order, which is the order of its text.
  var ordered = [];
  for (var name in fsd) ordered.push(streams[name]);
  var text = uneval(fsd);
  var dir = File.compress(text);
  var body = File.be32(dir.length) + File.be32(text.length) + dir + ordered.join("") + File.AFS_ID;
  return body + File.be32(body.length + 4);
};

File.createPackage = function (fileList, packageName) {
  var self = new File();
  var binary = "";
  if (self.open(argv[0], "rb")) {
    var size = self.initAFS() ? self.afs.pos : self.length;
    self.seek(0);
    binary = size ? self.read(size) : "";
    self.close();
  }
  if (!binary) {
    error("File", "File.createPackage: Unable to retrieve rk2 binary");
    return false;
  }
  var out = new File();
  if (!out.open(packageName, "wb")) {
    error("File", "File.createPackage: Unable to write '{0}'", packageName);
    return false;
  }
  var pkg = File.createAFS(fileList);
  var ok = out.write(binary) == binary.length && out.write(pkg) == pkg.length;
  out.close();
  return ok;
};

// True when a member name stays inside the directory it is unpacked to.
File.isSafeMemberName = function (name) {
  name = File.normalize(name);
  if (name == "" || name.charAt(0) == "/" || /^[A-Za-z]:/.test(name)) return false;
  var parts = name.split("/");
  for (var i = 0; i < parts.length; i++)
    if (parts[i] == "..") return false;
  return true;
};

File.unpack = function (packageName, module, path) {
  var pkg = new File();
  if (!pkg.open(packageName, "rb") || !pkg.initAFS()) {
    error("File", "File.unpack: no package in '{0}'", packageName);
    pkg.close();
    return false;
  }
  var ok = true;
  if (module == "rk2") {
    File.createPath(path + "/bin");
    pkg.seek(0);
    File.put(path + "/bin/rk2" + System.bin, pkg.read(pkg.afs.pos));
  }
  var fsd = pkg.afs.fsd;
  for (var name in fsd) {
    if (module != "*" && fsd[name].module != module) continue;
    if (!File.isSafeMemberName(name)) {
      error("File", "File.unpack: refusing member '{0}' outside the target directory", name);
      ok = false;
      continue;
    }
    var target = path + "/" + name;
    File.createPath(File.pathInfo(target).dir);
    File.put(target, pkg.extract(name) || "");
  }
  pkg.close();
  return ok;
};
