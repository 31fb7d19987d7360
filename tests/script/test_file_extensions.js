// test_file_extensions.js: the script-level File helpers: paths, whole-file conveniences, the
// atomic write, recursive directory removal and file-name sanitising.

test("pathInfo splits directory, file, base and extension", function () {
  var cases = [
    ["a\\b.tar.gz", {dir: "a", file: "b.tar.gz", base: "b.tar", ext: "gz"}],
    ["name", {dir: ".", file: "name", base: "name", ext: ""}],
    ["/x/y/", {dir: "/x/y", file: "", base: "", ext: ""}],
    ["dir/.profile", {dir: "dir", file: ".profile", base: "", ext: "profile"}]
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(File.pathInfo(cases[i][0]), cases[i][1], cases[i][0]);
  assertEqual(File.normalize("a\\b\\c"), "a/b/c");
});

test("createPath makes missing parents and accepts what exists", function () {
  var base = tempDir() + "/cp";
  assertTrue(File.createPath(base + "/one/two/three"));
  assertEqual(File.status(base + "/one/two/three").type, "dir");
  assertTrue(File.createPath(base + "/one/two/three"), "already there");
  var cases = ["", ".", "..", "c:"];
  for (var i = 0; i < cases.length; i++) assertTrue(File.createPath(cases[i]), "'" + cases[i] + "'");
  File.put(base + "/plain", "x");
  var result, errors = capturedErrors(function () {
    result = File.createPath(base + "/plain/below");
  });
  assertFalse(result, "a file in the way");
  // Logged under module File, the path in the message.
  assertEqual(errors, ["File: Unable to create dir: '" + base + "/plain'"]);
});

test("put, get and copy carry bytes unchanged", function () {
  var base = tempDir(), bytes = "";
  for (var i = 0; i < 256; i++) bytes += String.fromCharCode(255 - i);
  File.put(base + "/bytes", bytes);
  assertEqual(File.get(base + "/bytes"), bytes);
  assertTrue(File.copy(base + "/bytes", base + "/copy"));
  assertEqual(File.get(base + "/copy"), bytes);
  assertFalse(File.copy(base + "/none", base + "/copy2"));
  assertFalse(File.status(base + "/copy2"), "nothing created for a missing source");
  assertFalse(File.copy(base, base + "/copy3"), "a directory is not copied");
  assertEqual(File.get(base + "/none"), "", "get never throws");
  File.put(base + "/no/such/dir/file", "x");  // silently skipped
  assertFalse(File.status(base + "/no"));
});

test("writeAtomic replaces a file whole, or leaves it and its temporary name untouched", function () {
  var base = tempDir() + "/atomic";
  File.createDir(base);
  var file = base + "/data.json";
  var writes = ["first", "", "second, longer\n\x00\xff"];
  for (var i = 0; i < writes.length; i++) {
    assertEqual(File.writeAtomic(file, writes[i]), "", "write " + i);
    assertEqual(File.get(file), writes[i], "content " + i);
    assertFalse(File.status(file + ".tmp"), "no temporary file after write " + i);
  }
  File.createDir(file + ".tmp");  // the temporary name is taken
  var cause = File.writeAtomic(file, "lost");
  File.removeDir(file + ".tmp");
  assertTrue(cause.indexOf(file + ".tmp") >= 0, "the cause names the temporary file: " + cause);
  assertEqual(File.get(file), writes[2], "the old content stays");
  assertTrue(File.writeAtomic(base + "/no/such/dir/x", "y") !== "", "a missing directory is a failure");
  assertFalse(File.status(base + "/no"));
});

test("File.eval evaluates a file and returns its completion value", function () {
  File.put(tempDir() + "/six.js", "3 * 2");
  assertEqual(File.eval(tempDir() + "/six.js"), 6);
});

test("removeDirectory removes a whole tree, hidden and extension-less entries included", function () {
  var base = tempDir() + "/rm";
  File.createPath(base + "/keep");
  File.put(base + "/keep/precious.txt", "x");
  File.createPath(base + "/tree/sub/.hidden");
  File.put(base + "/tree/a.txt", "a");
  File.put(base + "/tree/noext", "b");
  File.put(base + "/tree/sub/c.js", "c");
  File.put(base + "/tree/sub/.hidden/d", "d");
  File.removeDirectory(base + "/tree/");
  assertFalse(File.status(base + "/tree"), "the whole tree is gone");
  assertEqual(File.get(base + "/keep/precious.txt"), "x", "a sibling is untouched");
});

test("sanitizeName turns a label into a file name", function () {
  var cases = [
    ["Salle Serveur", "salle_serveur"],
    ["\xC3\xA9t\xC3\xA9 \xC3\xA0 No\xC3\xABl", "ete_a_noel"],  // UTF-8 bytes of "été à Noël"
    ["UPS #1 (rack-2)", "ups_1_rack_2_"],
    ["a__b", "a__b"],
    ["\xE7a", "ca"]  // not UTF-8: the bytes are taken as characters
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(File.sanitizeName(cases[i][0]), cases[i][1], cases[i][0]);
});
