// test_codecs_pwd.js: the password codec PWD of scripts/libs/codecs.js: the stored and legacy
// forms under the password key (built-in or from the settings), the password object names, and
// the entry keys that stand for passwords in answers.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/codecs.js");


var TP_PASSWORDS = ["secret", "", "=starts with equals", "p\xe4ss", "\u20ac uro", "x", "sixteen bytes!!!",
                    "with \"quotes\" and 'ticks'", "\x01not legacy"];

test("PWD.encode writes '=' + AES under the password key and PWD.decode reads it back", function () {
  var key = PWD.getKey();
  assertEqual(typeof key, "string");
  assertEqual(key.length, 8, "an 8-byte key");
  assertEqual(PWD.encode("secret"), "=" + AES.encode("secret", key));
  for (var i = 0; i < TP_PASSWORDS.length; i++) {
    var p = TP_PASSWORDS[i], stored = PWD.encode(p);
    assertEqual(stored.charAt(0), "=", "stored form #" + i);
    assertTrue(stored.indexOf(p) < 0 || p === "" || p === "x", "not in clear #" + i);
    assertEqual(PWD.decode(stored), /[^\x00-\xff]/.test(p) ? Utf8.encode(p) : p, "round trip #" + i);
    assertEqual(PWD.encode(stored), stored, "a stored value is kept #" + i);
  }
  assertEqual(PWD.decode(PWD.encode("secret", "k2"), "k2"), "secret", "an explicit key");
});

test("PWD reads the legacy form and rewrites it in the stored form", function () {
  var key = PWD.getKey();
  var legacy = "\x01" + Tea.encrypt("old secret", key);
  assertEqual(PWD.decode(legacy), "old secret");
  var stored = PWD.encode(legacy);
  assertEqual(stored, "=" + AES.encode("old secret", key));
  assertEqual(PWD.decode(stored), "old secret");
  assertEqual(PWD.decode("\x01!!"), "\x01!!", "a malformed legacy value stays as it is");
});

test("PWD leaves clear and non-text values alone", function () {
  var values = ["clear", "=not base64!", "=YWJj", undefined, null, 5];
  for (var i = 0; i < values.length; i++) assertEqual(PWD.decode(values[i]), values[i], "decode #" + i);
  assertEqual(PWD.encode(undefined), undefined);
  assertEqual(PWD.encode(null), null);
  assertTrue(PWD.isStoredForm(PWD.encode("a")));
  assertFalse(PWD.isStoredForm("=YWJj"), "three bytes are no AES block");
});

test("The password key comes from security.passwordKey when that setting is a text", function () {
  var builtIn = PWD.getKey(), storedBuiltIn = PWD.encode("secret");
  withMainCfg({"security.passwordKey": "Site0Key"}, function () {
    assertEqual(PWD.getKey(), "Site0Key");
    var stored = PWD.encode("secret");
    assertTrue(stored != storedBuiltIn, "another key, another stored form");
    assertEqual(PWD.decode(stored), "secret");
    assertEqual(stored, "=" + AES.encode("secret", "Site0Key"));
  });
  withMainCfg({"security.passwordKey": builtIn}, function () {
    assertEqual(PWD.decode(storedBuiltIn), "secret", "the default setting reads values of the built-in key");
  });
  withMainCfg({"security.passwordKey": ""}, function () {
    assertEqual(PWD.getKey(), builtIn, "an empty setting keeps the built-in key");
  });
  withMainCfg({"security.passwordKey": 12345678}, function () {
    assertEqual(PWD.getKey(), builtIn, "a number keeps the built-in key");
  });
});

test("PWD.isPasswordObject matches the password object names", function () {
  var yes = ["System.Password", "Snmp.AuthKey", "Radius.SharedSecret", "Snmp.CommunityName",
             "SNMP.V1.User[x].UserName", "SNMP.V1.User[2].UserName"];
  var no = ["System.PasswordHint", "Keyboard", "UserName", "SNMP.V3.User[1].UserName", "", undefined];
  for (var i = 0; i < yes.length; i++) assertTrue(PWD.isPasswordObject(yes[i]), yes[i]);
  for (var j = 0; j < no.length; j++) assertFalse(PWD.isPasswordObject(no[j]), String(no[j]));
});

test("Password entry keys stand for remembered passwords", function () {
  var key = PWD.setPasswordEntry("secret");
  assertEqual(key, "#6#" + SHA1.encode("secret").substring(0, 10));
  assertEqual(PWD.passwordEntryList[key], "secret");
  assertEqual(PWD.getPasswordEntry(key), "secret");
  assertEqual(PWD.setPasswordEntry(key), key, "an entry key is not wrapped again");
  var kept = ["", "***", undefined, null, 12];
  for (var i = 0; i < kept.length; i++) assertEqual(PWD.setPasswordEntry(kept[i]), kept[i], "kept #" + i);
  var stored = PWD.encode("pw");
  var resolved = [["***", "***"], ["", ""], [stored, stored], [Base64.encode("new p\xe4ss"), "new p\xe4ss"],
                  [undefined, undefined]];
  for (var j = 0; j < resolved.length; j++)
    assertEqual(PWD.getPasswordEntry(resolved[j][0]), resolved[j][1], "resolved #" + j);
  assertEqual(PWD.getPasswordEntry("#6#0123456789"), undefined, "an unknown entry key is not a new password");
  var multi = PWD.setPasswordEntry("\u20ac\u20ac");
  assertEqual(multi, "#2#" + SHA1.encode(Utf8.encode("\u20ac\u20ac")).substring(0, 10));
  assertEqual(PWD.getPasswordEntry(multi), "\u20ac\u20ac");
});
