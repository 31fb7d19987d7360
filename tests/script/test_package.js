// test_package.js: writing packages with File.createAFS/createPackage, reading them back with
// initAFS/extract, unpacking groups safely, and the start-up loader's load and include.

function writeFile(path, content) {
  File.put(path, content);
  return path;
}

// A file holding some executable bytes followed by the package of `list`.
function packageFile(name, list, prefix, suffix) {
  var path = tempDir() + "/" + name;
  writeFile(path, (prefix || "EXE\x00\xFF") + File.createAFS(list) + (suffix || ""));
  return path;
}

function openPackage(path) {
  var f = new File(path, "rb");
  assertTrue(f.initAFS(), "initAFS on " + path);
  return f;
}

var dir = tempDir() + "/src";
File.createPath(dir + "/sub/deeper");
File.createPath(dir + "/.hidden");
var binary = "";
for (var i = 0; i < 256; i++) binary += String.fromCharCode(i);
writeFile(dir + "/a.js", "var a = 1;\n");
writeFile(dir + "/b.bin", binary);
writeFile(dir + "/empty.txt", "");
writeFile(dir + "/sub/c.js", "var c = 3;\n");
writeFile(dir + "/sub/deeper/d.js", "var d = 4;\n");
writeFile(dir + "/sub/skip.txt", "not a script");
writeFile(dir + "/.hidden/e.js", "hidden");

test("createAFS then initAFS and extract give back every member in directory order", function () {
  var list = {};
  list[dir + "/b.bin"] = {dst: "bin/b.bin", module: "bin", mode: 7};
  list[dir + "/*.js"] = {dst: "scripts/", module: "app", recurse: true};
  list[dir + "/empty.txt"] = {dst: "misc/", module: "user"};
  var f = openPackage(packageFile("p1", list));
  var fsd = f.afs.fsd, names = [];
  for (var n in fsd) names.push(n);
  assertEqual(names, ["bin/b.bin", "scripts/a.js", "scripts/sub/c.js", "scripts/sub/deeper/d.js", "misc/empty.txt"]);
  assertEqual(f.afs.pos, 5, "the package starts behind the executable bytes");
  assertEqual(fsd["bin/b.bin"].mode, 7, "build-list attributes are copied");
  assertEqual(fsd["bin/b.bin"].dst, undefined, "dst is not copied");
  assertEqual(fsd["scripts/a.js"].recurse, true);
  assertEqual(f.extract("bin/b.bin"), binary);
  assertEqual(f.extract("scripts/sub/deeper/d.js"), "var d = 4;\n");
  assertEqual(f.extract("misc/empty.txt"), undefined, "an empty member extracts to undefined");
  for (var k = 1; k < names.length; k++)
    assertEqual(fsd[names[k]].pos, fsd[names[k - 1]].pos + fsd[names[k - 1]].csize, "pos of " + names[k]);
  assertEqual(fsd["bin/b.bin"].time, File.status(dir + "/b.bin").time);
  assertEqual(f.pos, 0, "initAFS leaves the file at its start");
  f.close();
});

test("a later member of the same name replaces the earlier one", function () {
  var list = {};
  list[dir + "/a.js"] = {dst: "x.js", module: "app"};
  list[dir + "/sub/c.js"] = {dst: "y.js", module: "app"};
  list[dir + "/sub/deeper/d.js"] = {dst: "x.js", module: "app"};
  var f = openPackage(packageFile("p2", list));
  assertEqual(f.extract("x.js"), "var d = 4;\n");
  assertEqual(f.extract("y.js"), "var c = 3;\n");
  f.close();
});

test("a source that cannot be opened contributes nothing", function () {
  var list = {};
  list[dir + "/missing.js"] = {module: "app"};
  list[dir + "/a.js"] = {dst: "a.js", module: "app"};
  var f = openPackage(packageFile("p3", list));
  var names = [];
  for (var n in f.afs.fsd) names.push(n);
  assertEqual(names, ["a.js"]);
  f.close();
});

test("directory text without parentheses is still read", function () {
  var text = "{'m.txt':{size:5, csize:" + File.compress("hello").length + "}}";
  var packed = File.compress(text);
  var body = File.be32(packed.length) + File.be32(text.length) + packed + File.compress("hello") + File.AFS_ID;
  var path = writeFile(tempDir() + "/noparen", "EXE" + body + File.be32(body.length + 4));
  var f = openPackage(path);
  assertEqual(f.extract("m.txt"), "hello");
  f.close();
});

test("a directory that is code, not data, is refused", function () {
  var text = "({'m.txt':{size:1, csize:(global.ranDirectory = 1)}})";
  var packed = File.compress(text);
  var body = File.be32(packed.length) + File.be32(text.length) + packed + File.AFS_ID;
  var path = writeFile(tempDir() + "/code", "EXE" + body + File.be32(body.length + 4));
  var f = new File(path, "rb");
  assertFalse(f.initAFS());
  assertEqual(global.ranDirectory, undefined, "nothing of the directory ran");
  assertEqual(f.afs, undefined);
  f.close();
});

test("a member stream that lies outside the package is refused", function () {
  var text = "({'m.txt':{size:5, csize:9999}})";
  var packed = File.compress(text);
  var body = File.be32(packed.length) + File.be32(text.length) + packed + File.compress("hello") + File.AFS_ID;
  var path = writeFile(tempDir() + "/outside", "EXE" + body + File.be32(body.length + 4));
  assertFalse(new File(path, "rb").initAFS());
});

test("extract names what is wrong and needs its argument", function () {
  var list = {};
  list[dir + "/a.js"] = {dst: "a.js", module: "app"};
  var f = openPackage(packageFile("p4", list));
  assertThrows(function () { f.extract("nope.js"); }, "no member 'nope.js'");
  assertThrows(function () { f.extract("toString"); }, "no member 'toString'");
  assertThrows(function () { f.extract(); }, "Native function format error: File.extract(<fileName>)");
  f.close();
  assertEqual(new File().extract("a.js"), undefined, "no stream: undefined");
  assertThrows(function () { new File(dir + "/a.js", "rb").extract("a.js"); }, "no package directory");
});

test("a file without a package, or without a stream, has none", function () {
  assertFalse(new File(dir + "/a.js", "rb").initAFS());
  assertFalse(new File().initAFS());
});

test("unpack writes one group, or all, and never outside the target", function () {
  var list = {};
  list[dir + "/a.js"] = {dst: "scripts/a.js", module: "app"};
  list[dir + "/b.bin"] = {dst: "bin/b.bin", module: "bin"};
  list[dir + "/sub/c.js"] = {dst: "../escape.js", module: "app"};
  list[dir + "/sub/deeper/d.js"] = {dst: "/tmp/rk2_absolute_escape.js", module: "app"};
  var pkg = packageFile("p5", list);
  var target = tempDir() + "/target";
  assertFalse(File.unpack(pkg, "app", target), "refused members make unpack report failure");
  assertEqual(File.get(target + "/scripts/a.js"), "var a = 1;\n");
  assertFalse(File.status(target + "/bin/b.bin"), "other groups are left alone");
  assertFalse(File.status(tempDir() + "/escape.js"), "no member climbs out of the target");
  assertFalse(File.status("/tmp/rk2_absolute_escape.js"), "no absolute member is written");
  var all = tempDir() + "/all";
  File.unpack(pkg, "*", all);
  assertEqual(File.get(all + "/bin/b.bin"), binary);
  File.unpack(pkg, "rk2", all);
  assertEqual(File.get(all + "/bin/rk2"), "EXE\x00\xFF", "the executable part");
});

test("createPackage writes this executable followed by a new package", function () {
  var list = {};
  list[dir + "/a.js"] = {dst: "scripts/a.js", module: "app"};
  var out = tempDir() + "/newpkg";
  assertTrue(File.createPackage(list, out));
  var f = openPackage(out);
  assertEqual(f.extract("scripts/a.js"), "var a = 1;\n");
  assertEqual(f.afs.pos, System.package.afs.pos, "same executable part as ours");
  f.close();
});

test("load prefers the disk except in mode AFS, and falls back to the disk", function () {
  var packaged = System.package.extract("scripts/libs/core/file.js");
  assertEqual(load("scripts/libs/core/file.js", "AFS").content, packaged);
  assertEqual(load("scripts/libs/core/file.js", "AFS").time, System.package.afs.fsd["scripts/libs/core/file.js"].time);
  var onDisk = "tests/script/test_package.js";
  assertTrue(load(onDisk, "AFS").content.indexOf("test_package.js") > 0, "absent from the package: disk");
  assertThrows(function () { load("nowhere/missing.js"); }, "Unable to load 'nowhere/missing.js'");
});

test("include evaluates a file once, even when it failed", function () {
  var path = "tests/script/tmp_include_" + System.getPID() + ".js";
  writeFile(path, "global.includeCount = (global.includeCount || 0) + 1;\n");
  include(path);
  include(path);
  assertEqual(global.includeCount, 1);
  var bad = "tests/script/tmp_bad_" + System.getPID() + ".js";
  writeFile(bad, "global.badCount = (global.badCount || 0) + 1; throw new Error('bad');\n");
  assertThrows(function () { include(bad); }, "bad");
  include(bad);
  assertEqual(global.badCount, 1, "no retry after a failure");
  File.remove(path);
  File.remove(bad);
});

test("File.exist sees disk files and package members", function () {
  assertTrue(File.exist("scripts/libs/core/system.js"));
  assertTrue(File.exist("tests/script/test_package.js"));
  assertFalse(File.exist("scripts/none.js"));
});
