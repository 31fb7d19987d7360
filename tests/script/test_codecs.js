// test_codecs.js: the byte and text codecs of scripts/libs/codecs.js against published test
// vectors (SHA-1 and SHA-256 of FIPS 180, Base64 of RFC 4648, MD5 of RFC 1321, HMAC-SHA1 of
// RFC 2202, XXTEA), and Utf8, Tea, URL, UUID and MessageKey on their edge cases.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/codecs.js");

// The text of `count` copies of `unit` (built by doubling: a join of a million elements is slow).
function tcRepeat(unit, count) {
  var out = "", part = unit;
  for (var n = count; n > 0; n >>= 1) {
    if (n & 1) out += part;
    part += part;
  }
  return out;
}

// A byte string from hexadecimal digits.
function tcBytes(hex) {
  var out = "";
  for (var i = 0; i < hex.length; i += 2) out += String.fromCharCode(parseInt(hex.substr(i, 2), 16));
  return out;
}


test("SHA1.encode and File.codec SHA-256 give the published digests", function () {
  var million = tcRepeat("a", 1000000);
  var abq = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  var cases = [
    ["", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    [abq, "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"],
    [million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"]
  ];
  for (var i = 0; i < cases.length; i++) {
    assertEqual(SHA1.encode(cases[i][0]), cases[i][1], "SHA-1 #" + i);
    assertEqual(File.codec(3, cases[i][0]), cases[i][2], "SHA-256 #" + i);
  }
});

test("Base64 follows RFC 4648 both ways, bytes 0-255 included", function () {
  var cases = [["", ""], ["f", "Zg=="], ["fo", "Zm8="], ["foo", "Zm9v"], ["foob", "Zm9vYg=="],
               ["fooba", "Zm9vYmE="], ["foobar", "Zm9vYmFy"]];
  for (var i = 0; i < cases.length; i++) {
    assertEqual(Base64.encode(cases[i][0]), cases[i][1], "encode " + cases[i][0]);
    assertEqual(Base64.decode(cases[i][1]), cases[i][0], "decode " + cases[i][1]);
  }
  var all = "";
  for (var c = 0; c < 256; c++) all += String.fromCharCode(c);
  assertEqual(Base64.decode(Base64.encode(all)), all);
  assertEqual(Base64.encode("\xfb\xff"), "+/8=", "the standard alphabet");
});

test("MD5 gives the RFC 1321 test suite digests, raw and hexadecimal", function () {
  var cases = [
    ["", "d41d8cd98f00b204e9800998ecf8427e"],
    ["a", "0cc175b9c0f1b6a831c399e269772661"],
    ["abc", "900150983cd24fb0d6963f7d28e17f72"],
    ["message digest", "f96b697d7cb7938d525a2f31aaf161d0"],
    ["abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"],
    ["ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"],
    [tcRepeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"]
  ];
  for (var i = 0; i < cases.length; i++) {
    assertEqual(MD5.encode_hex(cases[i][0], cases[i][0].length), cases[i][1], "RFC 1321 #" + i);
    assertEqual(MD5.encode(cases[i][0], cases[i][0].length), tcBytes(cases[i][1]), "raw #" + i);
  }
});

test("MD5 pads every block boundary right and reads all byte values", function () {
  // Lengths around the 56-byte padding limit and the 64-byte block (values of Python's hashlib).
  var lengths = {55: "04364420e25c512fd958a70738aa8f72", 56: "668a72d5ba17f08e62dabcafad6db14b",
                 63: "7dc2ca208106a2f703567bdff99d8981", 64: "c1bb4f81d892b2d57947682aeb252456",
                 65: "1bc932052302d074bdec39795fe00cf6", 119: "ab347a5f68c8a443cfcddc633f12c24f",
                 120: "fb98667f98096de92620b64f46e1c5b5"};
  for (var n in lengths) assertEqual(MD5.encode_hex(tcRepeat("x", Number(n))), lengths[n], "length " + n);
  var all = "";
  for (var c = 0; c < 256; c++) all += String.fromCharCode(c);
  assertEqual(MD5.encode_hex(all, 256), "e2c865db4162bed963bfaa9ef6ac18f0");
  assertEqual(MD5.encode_hex(tcRepeat("a", 100000)), "1af6d6f2f682f76f80e606aeaaee1680");
});

test("MD5 digests the first `length` bytes; no length means the whole text", function () {
  assertEqual(MD5.encode_hex("abcdef", 3), "900150983cd24fb0d6963f7d28e17f72");
  assertEqual(MD5.encode_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  assertEqual(MD5.encode_hex("abc", 99), "900150983cd24fb0d6963f7d28e17f72", "a length past the end");
  assertEqual(MD5.encode_hex("abc", -1), "d41d8cd98f00b204e9800998ecf8427e", "a negative length");
});

test("HMAC.encode gives the RFC 2202 HMAC-SHA1 results", function () {
  var big = tcRepeat("\xaa", 80);
  var cases = [
    [tcRepeat("\x0b", 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"],
    ["Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"],
    [tcRepeat("\xaa", 20), tcRepeat("\xdd", 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"],
    [tcBytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), tcRepeat("\xcd", 50),
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"],
    [tcRepeat("\x0c", 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"],
    [big, "Test Using Larger Than Block-Size Key - Hash Key First", "aa4ae5e15272d00e95705637ce8a3b55ed402112"],
    [big, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(HMAC.encode(cases[i][0], cases[i][1]), cases[i][2], "RFC 2202 case " + (i + 1));
  var notText = [undefined, null, 5, {}, ["k"]];
  for (var j = 0; j < notText.length; j++) assertEqual(HMAC.encode(notText[j], "data"), false);
});

test("AES wraps File.codec modes 8 and 9 in Base64 and round-trips", function () {
  var texts = ["", "a", "sixteen bytes!!!", "seventeen bytes!!", "\x01\xff binary \x80"];
  for (var i = 0; i < texts.length; i++) {
    var enc = AES.encode(texts[i], "pw");
    assertEqual(enc, Base64.encode(File.codec(8, texts[i], "pw")));
    assertEqual(AES.decode(enc, "pw"), texts[i]);
  }
  assertEqual(AES.encode("a", "pw").length, 24, "one block");
  assertTrue(AES.decode(AES.encode("secret", "pw"), "other") !== "secret", "another password");
  assertEqual(AES.decode("YWJj", "pw"), undefined, "not whole blocks");
});

test("Utf8.encode writes one to three bytes per unit after CR LF becomes LF", function () {
  var cases = [
    ["plain ascii\x7f", "plain ascii\x7f"],
    ["\x80", "\xc2\x80"],
    ["\xe9t\xe9", "\xc3\xa9t\xc3\xa9"],
    ["\u07ff", "\xdf\xbf"],
    ["\u0800", "\xe0\xa0\x80"],
    ["\u20ac", "\xe2\x82\xac"],
    ["\uffff", "\xef\xbf\xbf"],
    ["\ud83d\ude00", "\xed\xa0\xbd\xed\xb8\x80"],  // each surrogate by itself
    ["a\r\nb\rc\n", "a\nb\rc\n"]
  ];
  for (var i = 0; i < cases.length; i++) {
    assertEqual(Utf8.encode(cases[i][0]), cases[i][1], "encode #" + i);
    if (i < 8) assertEqual(Utf8.decode(cases[i][1]), cases[i][0], "decode #" + i);
  }
});

test("Utf8.decode reads without validating and never throws", function () {
  assertEqual(Utf8.decode("a\xc3"), "a\xc0", "a cut two-byte sequence");
  assertEqual(Utf8.decode("\xe2\x82"), "\u2080", "a cut three-byte sequence");
  // 0x80 & 15 = 0, "a" & 63 = 33, "b" & 63 = 34.
  assertEqual(Utf8.decode("\x80ab"), String.fromCharCode((33 << 6) | 34), "a continuation byte starts a three-byte sequence");
  assertEqual(Utf8.decode("\xc3\xa9\xe2\x82\xacz"), "\xe9\u20acz");
  assertEqual(Utf8.decode("\xf0\x9f\x98\x80"), "\u07d8\x00", "a four-byte sequence is read as three plus one");
  assertEqual(Utf8.decode("\xc0\x80\xc3\xa9"), "\x00\xe9", "an overlong form is read too");
  assertEqual(Utf8.decode("\xc3\xa9\u20ac"), "\xe9\u20ac", "a character above U+00FF is kept");
  var big = "";
  for (var c = 0; c < 0x10000; c += 7) big += String.fromCharCode(c);
  assertEqual(Utf8.decode(Utf8.encode(big)), big.replace(/\r\n/g, "\n"), "every seventh unit, surrogates included");
});

test("XXTEA core gives the published all-zero vector and Tea matches an independent implementation", function () {
  var v = XXTEA.encrypt([0, 0], [0, 0, 0, 0]);
  assertEqual(v, [0x053704ab, 0x575d8c80]);
  assertEqual(XXTEA.decrypt(v, [0, 0, 0, 0]), [0, 0]);
  // Values of a separate implementation of the published algorithm (UTF-8 text, key of the
  // first 16 bytes of the UTF-8 password, little-endian words, Base64).
  var cases = [
    ["a", "pw", "MtbuB47H8m8="],
    ["abc", "secret key", "GLZOA1QnyqM="],
    ["hello world, this is XXTEA", "0123456789abcdefXYZ", "fiqWeyS5XY6uFR8y9eZQhPiCKZwvPrKqVhWTqA=="],
    ["h\xe9llo \u20ac", "cl\xe9", "8MvZjXLsmrAZUpdS"]
  ];
  for (var i = 0; i < cases.length; i++) {
    assertEqual(Tea.encrypt(cases[i][0], cases[i][1]), cases[i][2], "encrypt #" + i);
    assertEqual(Tea.decrypt(cases[i][2], cases[i][1]), cases[i][0], "decrypt #" + i);
  }
});

test("Tea round-trips short, long, multi-byte and line-end texts", function () {
  var texts = ["x", "xy", "xyz", "four", "\xe9", "\u20ac", "a\u20ac", "\r\n", "line\r\nend", "\x7f\x01",
               tcRepeat("0123456789", 30), "\ud83d\ude00"];
  var passwords = ["", "p", "a much longer password than sixteen bytes", "\u00fc\u00f1\u00ee"];
  for (var i = 0; i < texts.length; i++)
    for (var j = 0; j < passwords.length; j++)
      assertEqual(Tea.decrypt(Tea.encrypt(texts[i], passwords[j]), passwords[j]), texts[i],
                  "text #" + i + " password #" + j);
  assertEqual(Tea.encrypt("", "p"), "");
  assertEqual(Tea.decrypt("", "p"), "");
  assertEqual(Tea.encrypt("abc", "p").length, 12, "two words at least");
  assertTrue(Tea.decrypt(Tea.encrypt("secret", "p"), "q") !== "secret", "another password");
  assertEqual(Tea.decrypt("YWJj", "p"), undefined, "not whole words");
  assertEqual(Tea.decrypt("YWJjZA==", "p"), undefined, "a single word");
});

test("URL.encode writes pairs by the documented rules", function () {
  var cases = [
    [{a: [1, 2], b: "x y"}, "a=1&a=2&b=x%20y"],
    [{u: undefined, n: null, e: []}, "u=&n=&e="],
    [{a: [undefined, 3, function () {}, {}]}, "a=&a=3"],
    [{f: function () {}, o: {p: 1}, d: new Date(0), k: "v"}, "k=v"],
    [{"a b&c=": "1&2=3", t: true, z: 0}, "a%20b%26c%3D=1%262%3D3&t=true&z=0"],
    [{bytes: "\xe9"}, "bytes=%C3%A9"],
    [{lone: "\ud800", lows: "\udc00\udc00", pair: "\ud83d\ude00\ud800"},
     "lone=%EF%BF%BD&lows=%EF%BF%BD%EF%BF%BD&pair=%F0%9F%98%80%EF%BF%BD"],
    [{}, ""], [undefined, ""], [null, ""], ["text", ""]
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(URL.encode(cases[i][0]), cases[i][1], "case #" + i);
});

test("URL.decode collects repeated names unless told to overwrite", function () {
  var cases = [
    ["a=1&a=2&b=x%20y", false, {a: ["1", "2"], b: "x y"}],
    ["a=1&a=2&a=3", false, {a: ["1", "2", "3"]}],
    ["a=1&a=2&b=x%20y", true, {a: "2", b: "x y"}],
    ["flag&k=v", false, {flag: "undefined", k: "v"}],
    ["k=a=b==", false, {k: "a=b=="}],
    ["a=1&&b=2&", false, {a: "1", b: "2"}],
    ["%61%20b=%E2%82%AC", false, {"a b": "\u20ac"}],
    ["bad=%E9%zz&pct=100%", false, {bad: "\xe9%zz", pct: "100%"}],
    ["", false, {}]
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(URL.decode(cases[i][0], cases[i][1]), cases[i][2], "case #" + i);
  assertEqual(URL.decode(undefined), {});
  var o = URL.decode("__proto__=x&constructor=y&hasOwnProperty=z&hasOwnProperty=w");
  assertEqual(Object.getPrototypeOf(o), Object.prototype, "a name never replaces the prototype");
  assertTrue(Object.prototype.hasOwnProperty.call(o, "__proto__") && o.constructor === "y");
  assertEqual(o.hasOwnProperty, ["z", "w"]);
  var src = {name: "a&b=c d%", list: ["1", "\u20ac"]};
  assertEqual(URL.decode(URL.encode(src)), src, "round trip");
});

test("UUID.get forms the identifier, its 32 digits and its 22-character Base64", function () {
  var u = UUID.get("c5fb4cb215e322839e7a2faa689acaa7");
  assertEqual(u, {uuid: "c5fb4cb2-15e3-2283-9e7a-2faa689acaa7", raw: "c5fb4cb215e322839e7a2faa689acaa7",
                  u64: "xftMshXjIoOeei-qaJrKpw"});
  assertEqual(UUID.get("C5FB4CB2-15E3-2283-9E7A-2FAA689ACAA7"), u, "the dashed form, any case");
  var fresh = UUID.get(), other = UUID.get();
  assertTrue(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(fresh.uuid), fresh.uuid);
  assertEqual(fresh.raw, fresh.uuid.replace(/-/g, ""));
  assertTrue(/^[A-Za-z0-9_-]{22}$/.test(fresh.u64), fresh.u64);
  assertTrue(fresh.raw != other.raw, "two new identifiers differ");
  var bad = ["", "c5fb4cb215e322839e7a2faa689acaa", "c5fb4cb215e322839e7a2faa689acaag",
             "c5fb4cb2-15e32283-9e7a-2faa689acaa7", null];
  for (var i = 0; i < bad.length; i++) assertEqual(UUID.get(bad[i]), undefined, "bad #" + i);
  // The "-" and "_" of the Base64 form.
  assertEqual(UUID.get("fbff0000000000000000000000000000").u64, "-_8AAAAAAAAAAAAAAAAAAA");
});

test("MessageKey.encode: low 31 bits of value * multiplier + addend, shifted, in base 36", function () {
  // Expected values computed with exact integers: ((v * 1103515245 + 12345) mod 2^31) >> 1.
  var cases = [[0, "4RG"], [1, "94I7O3"], [1234, "1XF1ZL"], ["86910", "GULP4F"], [2147483647, "8MS2CM"],
               [4294967301, "A3YIB1"]];
  for (var i = 0; i < cases.length; i++) assertEqual(MessageKey.encode(cases[i][0]), cases[i][1], "value " + cases[i][0]);
  withMainCfg({"xmlPDC.messageKeyMultiplier": 7, "xmlPDC.messageKeyAddend": 3}, function () {
    assertEqual(MessageKey.encode(1234), "3C0", "the constants come from the settings");
  });
  withMainCfg({"xmlPDC.messageKeyMultiplier": "7", "xmlPDC.messageKeyAddend": -1}, function () {
    assertEqual(MessageKey.encode(1234), "1XF1ZL", "invalid settings keep the defaults");
  });
});
