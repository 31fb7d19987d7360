// test_file_class.js: the File class's object model and stream edge cases: construction,
// the native record's ownership, read-only properties, byte strings through the stream, odd
// counts and positions, NUL bytes in paths, and package reading without initAFS.

function allByteValues() {
  var s = "";
  for (var i = 0; i < 256; i++) s += String.fromCharCode(i);
  return s;
}

test("File must be constructed with new, once per object", function () {
  assertThrows(function () { File(); }, "File: not a constructor call");
  var f = new File();
  assertThrows(function () { File.call(f, "x", "rb"); }, "File: not a constructor call");
  assertEqual(f.read(), undefined, "the File is untouched");
  assertTrue(new File() instanceof File);
  assertEqual(File.prototype.constructor, File);
});

test("every byte value crosses write and read unchanged", function () {
  var path = tempDir() + "/bytes", data = allByteValues() + "\x00tail\x00";
  var w = new File(path, "wb");
  assertEqual(w.write(data), data.length);
  w.close();
  var f = new File(path, "rb");
  assertEqual(f.length, data.length);
  assertEqual(f.read(), data);
  assertEqual(f.pos, data.length);
  f.close();
});

test("path, mode, length, time and pos are enumerable and read-only", function () {
  var path = tempDir() + "/props";
  File.put(path, "abc");
  var f = new File(path, "rb");
  var keys = [];
  for (var k in f) if (f.hasOwnProperty(k)) keys.push(k);
  assertEqual(keys, ["path", "mode", "length", "time", "pos"]);
  f.length = 99;
  f.pos = 99;
  assertEqual([f.length, f.pos], [3, 0]);
  f.read(2);
  assertEqual(f.pos, 2, "pos is redefined by the natives");
  f.close();
});

test("counts and positions that are no file offset move or read sensibly", function () {
  var path = tempDir() + "/ten";
  File.put(path, "0123456789");
  var f = new File(path, "rb");
  assertEqual(f.read(1e300), "0123456789", "a huge count reads to the end");
  var cases = [[NaN, 10], [Infinity, 10], [-Infinity, 10], [1e300, 10], [3, 3], [-4, 6], [0, 0]];
  for (var i = 0; i < cases.length; i++) {
    f.seek(10);
    f.seek(cases[i][0]);
    assertEqual(f.pos, cases[i][1], "seek(" + cases[i][0] + ")");
  }
  assertEqual([f.read(NaN), f.read(-5), f.read(0)], ["", "", ""]);
  f.close();
});

test("a closed or never opened File answers undefined", function () {
  var f = new File();
  assertEqual([f.read(), f.write("x"), f.seek(0), f.close(), f.close()],
              [undefined, undefined, undefined, undefined, undefined]);
  assertThrows(function () { f.write(); }, "Native function format error: File.write(<content>)");
  assertThrows(function () { f.seek(); }, "Native function format error: File.seek(<pos>)");
  assertThrows(function () { f.open("x"); }, "Native function format error: File.open(<path>, <mode>)");
  assertThrows(function () { Object.create(File.prototype).open("x", "rb"); }, "File.open: not a File object");
});

test("a path or mode holding a NUL byte opens nothing", function () {
  var dir = tempDir();
  File.put(dir + "/a", "content");
  var f = new File(dir + "/a\x00b", "rb");
  assertFalse(f.read() !== undefined, "no stream");
  assertEqual([f.path, f.length, f.pos], [dir + "/a\x00b", 0, 0]);
  assertFalse(new File().open(dir + "/a", "r\x00+"));
  assertFalse(new File().open(dir + "/new\x00", "wb"));
  assertEqual(File.status(dir + "/new"), false, "nothing was created");
});

test("collecting objects made from a File leaves the File's stream open", function () {
  var path = tempDir() + "/shared";
  File.put(path, "shared bytes");
  var f = new File(path, "rb");
  for (var i = 0; i < 50; i++) {
    var child = Object.create(f);
    child.read(1);  // the child has no record of its own: undefined, or the File's stream
    child = null;
    if (i % 10 == 9) System.gc();
  }
  f.seek(0);
  assertEqual(f.read(), "shared bytes", "the File still owns its stream");
  f.close();
});

test("collected File objects close their streams", function () {
  var path = tempDir() + "/many";
  File.put(path, "x");
  // More than a process may hold open at once (1024 descriptors by default).
  for (var i = 0; i < 3000; i++) {
    new File(path, "rb");
    if (i % 200 == 199) System.gc();
  }
  System.gc();
  assertEqual(new File(path, "rb").read(), "x");
});

test("extract with a directory the script made itself reports, never crashes", function () {
  var path = tempDir() + "/plain";
  File.put(path, "not a zlib stream at all");
  var f = new File(path, "rb");
  f.afs = {fsd: {x: {pos: 0, csize: 5, size: 3}, empty: {pos: 0, csize: 0, size: 0},
                 bad: {pos: -1, csize: 1, size: 1}, fn: function () {}}};
  assertThrows(function () { f.extract("x"); }, "File.extract: member 'x': ");
  assertEqual(f.extract("empty"), undefined, "an empty member");
  assertThrows(function () { f.extract("bad"); }, "damaged directory entry for 'bad'");
  assertThrows(function () { f.extract("fn"); }, "damaged directory entry for 'fn'");
  assertThrows(function () { f.extract("hasOwnProperty"); }, "no member 'hasOwnProperty'");
  f.close();
  assertEqual(f.extract("x"), undefined, "closed: undefined");
});

test("threads extracting from one File while it is closed and reopened see content or nothing", function () {
  var dir = tempDir() + "/threads", big = "";
  File.createPath(dir);
  for (var i = 0; i < 20000; i++) big += String.fromCharCode(i % 251);
  File.put(dir + "/big.bin", big);
  var list = {};
  list[dir + "/big.bin"] = {dst: "big.bin", module: "app"};
  var path = dir + "/pkg";
  File.put(path, "EXE" + File.createAFS(list));
  global.FT = {f: new File(path, "rb"), done: 0, bad: 0, size: big.length};
  assertTrue(FT.f.initAFS());
  var worker = "for (var i = 0; i < 300; i++) {" +
               "  var s; try { s = FT.f.extract('big.bin'); } catch (e) { s = e.message; }" +
               "  if (s !== undefined && (typeof s != 'string' || s.length != FT.size)) FT.bad++;" +
               "  if (i % 20 == 0) System.sleep(0);" +
               "} FT.done++;";
  for (var t = 0; t < 2; t++) assertTrue(System.createThread(worker) != -1, "thread started");
  var deadline = Date.now() + 60000;
  while (FT.done < 2 && Date.now() < deadline) {
    FT.f.close();
    System.sleep(0);
    FT.f.open(path, "rb");
    System.sleep(1);
  }
  assertEqual([FT.done, FT.bad], [2, 0]);
  FT.f.close();
});
