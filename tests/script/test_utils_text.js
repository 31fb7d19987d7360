// test_utils_text.js: the text helpers of scripts/libs/utils.js: utf8Encode (UTF-16 code units
// or Latin-1 bytes to UTF-8 bytes), utf8Text (the agent's byte form of any text) and
// escapeControls (one-line form of a text, by the host's System.lineText), each against a
// table of known values.
include("scripts/libs/utils.js");

// The bytes of a byte string as hexadecimal pairs, for readable failures.
function txHex(s) {
  var out = [];
  for (var i = 0; i < s.length; i++) out.push(hex(s.charCodeAt(i), s.charCodeAt(i) > 0xFF ? 4 : 2));
  return out.join(" ");
}

function txTable(fn, rows) {
  for (var i = 0; i < rows.length; i++) {
    var got = fn(rows[i][0]);
    if (got !== rows[i][1])
      Assert.fail(rows[i][2] + ": expected " + txHex(rows[i][1]) + ", got " + txHex(got));
  }
}

test("utf8Encode: every unit is a character; pairs are joined, lone surrogates are U+FFFD", function () {
  txTable(utf8Encode, [
    ["", "", "empty"],
    ["SN 42", "SN 42", "ASCII as it is"],
    ["\x00\x7f", "\x00\x7f", "NUL and DEL are ASCII"],
    ["\u00e9", "\xc3\xa9", "U+00E9 (a Latin-1 byte is a unit too)"],
    ["\u00ac", "\xc2\xac", "U+00AC"],
    ["\u20ac", "\xe2\x82\xac", "U+20AC: not the same bytes as U+00AC"],
    ["\u0085", "\xc2\x85", "a C1 control"],
    ["\u07ff\u0800\uffff", "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", "the edges of 2 and 3 bytes"],
    ["\ud83d\ude00", "\xf0\x9f\x98\x80", "a surrogate pair is one character of 4 bytes"],
    ["\udbff\udfff", "\xf4\x8f\xbf\xbf", "U+10FFFF"],
    ["a\ud83db", "a\xef\xbf\xbdb", "a lone high surrogate"],
    ["a\ude00b", "a\xef\xbf\xbdb", "a lone low surrogate"],
    ["\ude00\ud83d", "\xef\xbf\xbd\xef\xbf\xbd", "a pair in the wrong order is two lone surrogates"],
    ["\ud83d\ud83d\ude00", "\xef\xbf\xbd\xf0\x9f\x98\x80", "a lone high surrogate before a pair"]
  ]);
  assertEqual(utf8Encode(12), "12", "a number as its text");
});

test("utf8Text: a byte string is kept; a text with a character above U+00FF is encoded whole", function () {
  txTable(utf8Text, [
    ["abc", "abc", "ASCII"],
    ["\xc3\xa9", "\xc3\xa9", "UTF-8 bytes stay as they are"],
    ["\xe9", "\xe9", "a byte above 0x7F stays a byte"],
    ["\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac", "UTF-16 text: every character encoded"],
    ["\u010a", "\xc4\x8a", "U+010A is not a line feed"],
    ["\ud83d", "\xef\xbf\xbd", "a lone surrogate"]
  ]);
});

test("escapeControls: C0, DEL and C1 controls become escapes; other text stays", function () {
  txTable(escapeControls, [
    ["", "", "empty"],
    ["plain text \\ with a backslash", "plain text \\ with a backslash", "no control"],
    ["a\nb", "a\\nb", "line feed"],
    ["a\r\nb", "a\\r\\nb", "CR LF"],
    ["a\tb", "a\\tb", "tab"],
    ["\x00", "\\x00", "NUL"],
    ["\x01\x1b[31m", "\\x01\\x1B[31m", "C0 and an escape sequence"],
    ["\x7f", "\\x7F", "DEL"],
    ["\xc2\x85", "\\x85", "NEL (C1) in UTF-8"],
    ["\xc2\x80\xc2\x9f", "\\x80\\x9F", "the C1 range"],
    ["\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9", "U+00A0 and U+00E9 are not controls"],
    ["\xe2\x80\xa8", "\xe2\x80\xa8", "U+2028 (as UTF-8) is left alone"],
    ["\u010a", "\xc4\x8a", "U+010A as its UTF-8 bytes, not a line feed"],
    ["\u20ac \xc3\xa9", "\xe2\x82\xac \xc3\xa9", "a wide character among UTF-8 bytes"],
    ["\ud83d\ude00\ud83d", "\xf0\x9f\x98\x80\xef\xbf\xbd", "a pair, then a lone surrogate"]
  ]);
  assertEqual(escapeControls(undefined), "undefined");
  assertEqual(escapeControls(12), "12");
  assertThrows(function () { System.lineText(12); }, "Native function format error: System.lineText(<text>)");
});
