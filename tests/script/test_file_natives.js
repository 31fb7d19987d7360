// test_file_natives.js: the static natives of File as scripts use them: paths and directories,
// compression, digests, AES and Base64.

function allByteValues() {
  var s = "";
  for (var i = 0; i < 256; i++) s += String.fromCharCode(i);
  return s;
}

function toHex(s) {
  var out = "";
  for (var i = 0; i < s.length; i++) out += (s.charCodeAt(i) < 16 ? "0" : "") + s.charCodeAt(i).toString(16);
  return out;
}

// Names and types of a listing, sorted by name.
function listing(pattern) {
  var list = File.openDir(pattern), out = [];
  for (var i = 0; i < list.length; i++) out.push(list[i].name + ":" + list[i].type);
  return out.sort().join(",");
}

test("missing arguments throw the usage text", function () {
  var cases = [
    [function () { File.status(); }, "File.status(<path>)"],
    [function () { File.remove(); }, "File.remove(<path>)"],
    [function () { File.setTime("x"); }, "File.setTime(<path>, <time>)"],
    [function () { File.createDir(); }, "File.createDir(<path>)"],
    [function () { File.changeDir(); }, "File.changeDir(<path>)"],
    [function () { File.openDir(); }, "File.openDir(<path>)"],
    [function () { File.removeDir(); }, "File.removeDir(<path>)"],
    [function () { File.compress(); }, "File.compress(<content>)"],
    [function () { File.uncompress("x"); }, "File.uncompress(<content>, <result size>)"],
    [function () { File.codec(1); }, "File.codec(mode, in, [password])"]
  ];
  for (var i = 0; i < cases.length; i++) {
    var e = assertThrows(cases[i][0], undefined, cases[i][1]);
    assertEqual(e.message, "Native function format error: " + cases[i][1]);
  }
  assertEqual(typeof File.getCurrentWorkingDir(), "string");  // needs no argument
});

test("status of a missing path is false", function () {
  var dir = tempDir();
  assertEqual(File.status(dir + "/missing"), false);
  assertEqual(File.status(""), false);
  assertEqual(File.status(dir).type, "dir");
});

test("files are created, dated, measured and removed", function () {
  var dir = tempDir(), name = dir + "/dated.txt";
  File.put(name, "12345");
  assertTrue(File.setTime(name, 1234567899));  // milliseconds, truncated to whole seconds
  var st = File.status(name);
  assertEqual([st.size, st.time, st.type], [5, 1234567000, "file"]);
  assertTrue(File.remove(name));
  assertEqual(File.status(name), false);
  assertFalse(File.remove(name));
  assertFalse(File.setTime(name, 0));
});

test("openDir lists matching entries with their types", function () {
  var dir = tempDir() + "/logs";
  assertTrue(File.createDir(dir));
  File.put(dir + "/a.log", "a");
  File.put(dir + "/b.txt", "b");
  assertTrue(File.createDir(dir + "/c.log"));
  var list = File.openDir(dir + "/*.log");
  assertEqual(list.length, 2);
  assertEqual(listing(dir + "/*.log"), "a.log:file,c.log:dir");
  // '*' also matches a leading dot, so "." and ".." are listed.
  assertEqual(listing(dir + "/*.*"), "..:dir,.:dir,a.log:file,b.txt:file,c.log:dir");
  assertEqual(listing(dir + "/?.txt"), "b.txt:file");
  assertEqual(listing(dir + "/missing/*"), "");
  assertEqual(File.openDir(dir + "/missing/*").length, 0);
});

test("openDir without a slash throws", function () {
  assertThrows(function () { File.openDir("*.log"); }, "File.openDir: missing matching pattern");
});

test("createDir, changeDir and removeDir", function () {
  var dir = tempDir() + "/made";
  assertTrue(File.createDir(dir));
  assertTrue(File.createDir(dir));  // already there
  assertFalse(File.createDir(dir + "/no/such/parent"));
  var before = File.getCurrentWorkingDir();
  assertTrue(File.changeDir(dir));
  assertEqual(File.getCurrentWorkingDir().slice(-5), "/made");
  assertTrue(File.changeDir(before));
  assertEqual(File.getCurrentWorkingDir(), before);
  assertFalse(File.changeDir(dir + "/missing"));
  assertTrue(File.removeDir(dir));
  assertFalse(File.removeDir(dir));
  assertEqual(File.status(dir), false);
});

test("codec digests", function () {
  var cases = [
    [1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"],
    [2, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"],
    [3, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    [4, "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"],
    [5, "abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"],
    [1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(File.codec(cases[i][0], cases[i][1]), cases[i][2], "mode " + cases[i][0]);
});

test("codec Base64", function () {
  assertEqual(File.codec(16, "a"), "YQ==");
  assertEqual(File.codec(16, "ab"), "YWI=");
  assertEqual(File.codec(16, "abc"), "YWJj");
  assertEqual(File.codec(16, ""), "");
  var bytes = allByteValues();
  var text = File.codec(16, bytes);
  assertEqual(text.length, 344);
  assertEqual(File.codec(17, text), bytes);
  // Line breaks and blanks inserted into the text are skipped.
  var broken = "";
  for (var i = 0; i < text.length; i += 7) broken += text.substr(i, 7) + (i % 2 ? "\r\n" : " \t");
  assertEqual(File.codec(17, broken), bytes);
  assertEqual(File.codec(17, "Zm9v\nYmFy"), "foobar");
});

test("codec AES round trip", function () {
  var cipher = File.codec(8, "hello", "secret");
  assertEqual(cipher.length, 16);
  assertEqual(toHex(cipher), "64bdc65b1c642934d55ee6b710dd6e70");
  assertEqual(File.codec(9, cipher, "secret"), "hello");
  assertTrue(File.codec(9, cipher, "other") != "hello");
  assertEqual(File.codec(8, "", "secret"), "");
  assertEqual(File.codec(8, "0123456789abcdef", "secret").length, 16);
  // The wrappers' composition: Base64 of the cipher text and back.
  var stored = File.codec(16, File.codec(8, "p4ssw0rd", "key"));
  assertEqual(File.codec(9, File.codec(17, stored), "key"), "p4ssw0rd");
  // No password means the password "undefined".
  assertEqual(File.codec(8, "hello"), File.codec(8, "hello", "undefined"));
  assertEqual(File.codec(9, "fifteen bytes..", "secret"), undefined);
});

test("codec unknown modes give undefined", function () {
  var modes = [0, 6, 7, 10, 18, -1];
  for (var i = 0; i < modes.length; i++) assertEqual(File.codec(modes[i], "x"), undefined, "mode " + modes[i]);
});

test("compress and uncompress every byte value", function () {
  var bytes = "";
  for (var i = 0; i < 8; i++) bytes += allByteValues();
  var packed = File.compress(bytes);
  assertTrue(packed.length < bytes.length, "repetitive data shrinks");
  assertEqual(packed.charCodeAt(0), 0x78);
  assertEqual(File.uncompress(packed, bytes.length), bytes);
  assertEqual(File.uncompress(File.compress(""), 0), "");
  var once = allByteValues();
  assertEqual(File.uncompress(File.compress(once), once.length), once);
});

test("uncompress of corrupt data gives undefined", function () {
  var packed = File.compress("some text some text some text");
  var corrupt = packed.substr(0, 2) + String.fromCharCode(packed.charCodeAt(2) ^ 0xff) + packed.substr(3);
  assertEqual(File.uncompress("not compressed at all", 100), undefined);
  assertEqual(File.uncompress(packed.substr(0, packed.length - 5), 100), undefined);
  assertEqual(File.uncompress(corrupt, 1000), undefined);
});

test("uncompress into too small a size throws", function () {
  var packed = File.compress("0123456789");
  assertThrows(function () { File.uncompress(packed, 9); }, "File.compress: Buffer error");
  assertThrows(function () { File.uncompress(packed, -1); }, "File.uncompress: invalid result size");
  assertEqual(File.uncompress(packed, 10), "0123456789");
});
