// codecs.js: the application's text and binary codecs: UTF-8, Base64, AES, SHA-1, MD5,
// HMAC-SHA1, the XXTEA text cipher (Tea), URL parameters, UUIDs, the message key of the network
// cards' XML interface and the password codec (PWD). Digests, AES and Base64 are the host's
// File.codec; the XXTEA core is the one of utils.js. "Bytes" means a byte string (one character
// per byte); a character above U+00FF given where bytes are expected counts by its low 8 bits,
// as it does in File.codec.
include("scripts/libs/utils.js");

(function (global) {
  var has = Object.prototype.hasOwnProperty;

  // ---- helpers ----------------------------------------------------------------------------------

  // A setting of the main configuration when it exists and `valid` accepts it, else `fallback`.
  function mainSetting(path, fallback, valid) {
    var value = Config.get(path, fallback);
    return valid(value) ? value : fallback;
  }

  function isNonEmptyText(v) {
    return typeof v == "string" && v !== "";
  }

  // 40 (or any even number of) hexadecimal digits to their bytes.
  function hexToBytes(hex) {
    var out = [];
    for (var i = 0; i + 1 < hex.length; i += 2) out.push(parseInt(hex.substr(i, 2), 16));
    return String.fromCharCode.apply(null, out);
  }

  function bytesToHex(bytes) {
    var out = [];
    for (var i = 0; i < bytes.length; i++) {
      var b = bytes.charCodeAt(i) & 255;
      out.push(b < 16 ? "0" + b.toString(16) : b.toString(16));
    }
    return out.join("");
  }

  // ---- Utf8 -------------------------------------------------------------------------------------

  function utf8Two(c) {
    var u = c.charCodeAt(0);
    return String.fromCharCode(0xC0 | (u >> 6), 0x80 | (u & 63));
  }

  function utf8Three(c) {
    var u = c.charCodeAt(0);
    return String.fromCharCode(0xE0 | (u >> 12), 0x80 | ((u >> 6) & 63), 0x80 | (u & 63));
  }

  // Each 16-bit unit by itself: one byte below 128, two below 2048, else three. Without
  // surrogates this is exactly what encodeURIComponent writes, and the engine's own functions
  // are many times faster than a script loop. Otherwise the two-byte pass runs first: it only
  // writes bytes below 0xE0, which the three-byte pass leaves alone.
  function utf8Bytes(text) {
    if (!/[^\x00-\x7f]/.test(text)) return text;
    if (!/[\ud800-\udfff]/.test(text)) return unescape(encodeURIComponent(text));
    return text.replace(/[\x80-\u07ff]/g, utf8Two).replace(/[\u0800-\uffff]/g, utf8Three);
  }

  function utf8Char(seq) {
    var c = seq.charCodeAt(0);
    if (c < 0xE0 && c >= 0xC0)
      return String.fromCharCode(((c & 31) << 6) | (seq.charCodeAt(1) & 63));
    // A sequence cut short by the end of the text reads its missing bytes as 0.
    return String.fromCharCode(((c & 15) << 12) | ((seq.charCodeAt(1) & 63) << 6) | (seq.charCodeAt(2) & 63));
  }

  // The bytes of a text for the byte codecs: the text itself when every character is a byte,
  // else its UTF-8 encoding (a password typed in another script must not lose its high bits).
  function textBytes(text) {
    text = String(text);
    return /[^\x00-\xff]/.test(text) ? utf8Bytes(text) : text;
  }

  var Utf8 = {
    // CR LF becomes LF, then each character is written in one to three bytes.
    encode: function (text) {
      return utf8Bytes(String(text).replace(/\r\n/g, "\n"));
    },

    // A byte below 128 is one character, 192-223 starts a two-byte sequence, any other byte a
    // three-byte one; no validation.
    decode: function (bytes) {
      bytes = String(bytes);
      if (!/[\x80-\xff]/.test(bytes)) return bytes;
      // Well-formed UTF-8 of at most three bytes a sequence reads the same through the engine's
      // decoder, which refuses everything else (then the script reads it as said above).
      if (!/[\xf0-\uffff]/.test(bytes)) {
        try {
          return decodeURIComponent(escape(bytes));
        } catch (e) {
          // not well-formed: read below
        }
      }
      return bytes.replace(/[\xc0-\xdf][\s\S]?|[\x80-\xbf\xe0-\xff][\s\S]{0,2}/g, utf8Char);
    }
  };

  // ---- Base64, AES, SHA1 ------------------------------------------------------------------------

  var Base64 = {
    encode: function (bytes) {
      return File.codec(16, bytes);
    },

    // Characters outside the alphabet are skipped.
    decode: function (text) {
      return File.codec(17, text);
    }
  };

  // AES-128-CBC, key and vector from the password's SHA-1 (File.codec modes 8 and 9). The
  // plain text is padded with zero bytes, so trailing NUL bytes do not survive a round trip.
  var AES = {
    encode: function (text, password) {
      return Base64.encode(File.codec(8, text, password));
    },

    // undefined when the text does not decode to whole cipher blocks.
    decode: function (text, password) {
      return File.codec(9, Base64.decode(text), password);
    }
  };

  var SHA1 = {
    // 40 lower-case hexadecimal digits.
    encode: function (bytes) {
      return File.codec(1, bytes);
    }
  };

  // ---- MD5 (RFC 1321) ---------------------------------------------------------------------------

  // T[i] = floor(abs(sin(i + 1)) * 2^32), RFC 1321 section 3.4.
  var MD5_T = [
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391
  ];

  // Left-rotation amounts of the four rounds (four per round, repeated over its 16 steps).
  var MD5_SHIFTS = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];

  // The message padded as RFC 1321 section 3.1-3.2 says, as little-endian 32-bit words.
  function md5Words(bytes, n) {
    var count = (((n + 8) >> 6) + 1) * 16, words = new Array(count), i;
    for (i = 0; i < count; i++) words[i] = 0;
    for (i = 0; i < n; i++) words[i >> 2] |= (bytes.charCodeAt(i) & 255) << ((i & 3) * 8);
    words[n >> 2] |= 0x80 << ((n & 3) * 8);
    words[count - 2] = (n * 8) | 0;                  // bit length, low word
    words[count - 1] = Math.floor(n / 0x20000000);   // bit length, high word
    return words;
  }

  // The four state words after every 64-byte block.
  function md5State(words) {
    var a0 = 0x67452301, b0 = 0xefcdab89 | 0, c0 = 0x98badcfe | 0, d0 = 0x10325476;
    for (var block = 0; block < words.length; block += 16) {
      var a = a0, b = b0, c = c0, d = d0;
      for (var j = 0; j < 64; j++) {
        var f, g;
        if (j < 16) {
          f = (b & c) | (~b & d);
          g = j;
        } else if (j < 32) {
          f = (d & b) | (~d & c);
          g = (5 * j + 1) & 15;
        } else if (j < 48) {
          f = b ^ c ^ d;
          g = (3 * j + 5) & 15;
        } else {
          f = c ^ (b | ~d);
          g = (7 * j) & 15;
        }
        var x = (a + f + MD5_T[j] + words[block + g]) | 0, s = MD5_SHIFTS[((j >> 4) << 2) | (j & 3)];
        a = d;
        d = c;
        c = b;
        b = (b + ((x << s) | (x >>> (32 - s)))) | 0;
      }
      a0 = (a0 + a) | 0;
      b0 = (b0 + b) | 0;
      c0 = (c0 + c) | 0;
      d0 = (d0 + d) | 0;
    }
    return [a0, b0, c0, d0];
  }

  // The number of bytes to digest: `length` when it is a number (at most the text's length),
  // else the whole text.
  function md5Length(bytes, length) {
    var n = Number(length);
    if (length === undefined || length === null || n !== n) return bytes.length;
    return Math.max(0, Math.min(bytes.length, Math.floor(n)));
  }

  var MD5 = {
    // The raw 16-byte digest of the first `length` bytes.
    encode: function (bytes, length) {
      bytes = String(bytes);
      var state = md5State(md5Words(bytes, md5Length(bytes, length))), out = [];
      for (var i = 0; i < 4; i++)
        out.push(state[i] & 255, (state[i] >>> 8) & 255, (state[i] >>> 16) & 255, state[i] >>> 24);
      return String.fromCharCode.apply(null, out);
    },

    // The same as 32 lower-case hexadecimal digits.
    encode_hex: function (bytes, length) {
      return bytesToHex(MD5.encode(bytes, length));
    }
  };

  // ---- HMAC (RFC 2104 over SHA-1) ---------------------------------------------------------------

  var HMAC_BLOCK = 64;

  var HMAC = {
    // 40 lower-case hexadecimal digits; false when the key is not a text.
    encode: function (key, data) {
      if (typeof key != "string") return false;
      data = data === undefined || data === null ? "" : String(data);
      if (key.length > HMAC_BLOCK) key = hexToBytes(SHA1.encode(key));
      var inner = [], outer = [];
      for (var i = 0; i < HMAC_BLOCK; i++) {
        var k = i < key.length ? key.charCodeAt(i) & 255 : 0;
        inner.push(k ^ 0x36);
        outer.push(k ^ 0x5c);
      }
      var innerDigest = hexToBytes(SHA1.encode(String.fromCharCode.apply(null, inner) + data));
      return SHA1.encode(String.fromCharCode.apply(null, outer) + innerDigest);
    }
  };

  // ---- Tea (XXTEA over the utils.js core) ---------------------------------------------------------

  // Both sides use the plain UTF-8 bytes of the text (Utf8.encode without its CR LF rewriting),
  // so that any text comes back exactly as it was given.
  var Tea = {
    // Base64 of the cipher words; "" for an empty text.
    encrypt: function (text, password) {
      if (text === undefined || text === null || text === "") return "";
      var key = XXTEA.key(utf8Bytes(String(password === undefined || password === null ? "" : password)));
      var words = XXTEA.encrypt(XXTEA.toWords(utf8Bytes(String(text)), 2), key);
      return Base64.encode(XXTEA.toBytes(words));
    },

    // The text; "" for an empty one, undefined when the Base64 text does not hold whole
    // words (at least two) and so cannot come from encrypt.
    decrypt: function (text, password) {
      if (text === undefined || text === null || text === "") return "";
      var bytes = Base64.decode(String(text));
      if (typeof bytes != "string" || bytes.length < 8 || bytes.length % 4 != 0) return undefined;
      var key = XXTEA.key(utf8Bytes(String(password === undefined || password === null ? "" : password)));
      var plain = XXTEA.toBytes(XXTEA.decrypt(XXTEA.toWords(bytes), key));
      return Utf8.decode(plain.replace(/\x00+$/, ""));
    }
  };

  // ---- URL parameters -----------------------------------------------------------------------------

  // A surrogate pair, or a surrogate on its own.
  var SURROGATES = /[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g;

  function keepPairs(s) {
    return s.length == 2 ? s : "\ufffd";
  }

  // encodeURIComponent, with a lone surrogate (which it refuses) written as U+FFFD.
  function percentEncode(text) {
    text = String(text);
    try {
      return encodeURIComponent(text);
    } catch (e) {
      return encodeURIComponent(text.replace(SURROGATES, keepPairs));
    }
  }

  // decodeURIComponent; a text it refuses (a "%" not followed by UTF-8 in escapes) keeps what
  // it cannot read and gets each valid %HH as that byte.
  function percentDecode(text) {
    try {
      return decodeURIComponent(text);
    } catch (e) {
      return text.replace(/%([0-9A-Fa-f]{2})/g, function (all, h) {
        return String.fromCharCode(parseInt(h, 16));
      });
    }
  }

  function urlScalar(v) {
    return v === undefined || v === null ? "" : percentEncode(v);
  }

  function isSkipped(v) {
    return typeof v == "function" || (typeof v == "object" && v !== null && !Array.isArray(v));
  }

  var URL = {
    // name=value pairs joined by "&"; see urlScalar and isSkipped for the values.
    encode: function (object) {
      if (typeof object != "object" || object === null) return "";
      var pairs = [], names = Object.keys(object);
      for (var i = 0; i < names.length; i++) {
        var v = object[names[i]], name = percentEncode(names[i]) + "=";
        if (isSkipped(v)) continue;
        if (!Array.isArray(v)) {
          pairs.push(name + urlScalar(v));
          continue;
        }
        if (v.length == 0) pairs.push(name);
        for (var j = 0; j < v.length; j++)
          if (!isSkipped(v[j])) pairs.push(name + urlScalar(v[j]));
      }
      return pairs.join("&");
    },

    // The object of the pairs: a name given more than once collects its values in an array,
    // unless `overwrite` (then the last wins). A pair without "=" has the value "undefined";
    // the value is everything after the first "=". Empty pairs ("a=1&&b=2") are skipped.
    decode: function (text, overwrite) {
      var out = {};
      if (text === undefined || text === null || text === "") return out;
      var pairs = String(text).split("&");
      for (var i = 0; i < pairs.length; i++) {
        if (pairs[i] === "") continue;
        var at = pairs[i].indexOf("=");
        var name = percentDecode(at < 0 ? pairs[i] : pairs[i].substring(0, at));
        var value = at < 0 ? "undefined" : percentDecode(pairs[i].substring(at + 1));
        if (overwrite || !has.call(out, name)) {
          putOwn(out, name, value);
        } else if (Array.isArray(out[name])) {
          out[name].push(value);
        } else {
          out[name] = [out[name], value];
        }
      }
      return out;
    }
  };

  // ---- UUID ---------------------------------------------------------------------------------------

  var UUID_RAW = /^[0-9a-fA-F]{32}$/;
  var UUID_GROUPS = /^([0-9a-fA-F]{8})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{12})$/;

  var UUID = {
    // {uuid, raw, u64} of the given identifier (32 hexadecimal digits, or the 8-4-4-4-12 form),
    // or of a new one; undefined for an argument of neither form.
    get: function (uuid) {
      var raw;
      if (uuid === undefined) {
        raw = SHA1.encode(String(new Date().getTime()) + "/" + Math.random()).substring(0, 32);
      } else {
        var text = String(uuid), groups = UUID_GROUPS.exec(text);
        if (groups) raw = groups.slice(1).join("");
        else if (UUID_RAW.test(text)) raw = text;
        else return undefined;
        raw = raw.toLowerCase();
      }
      return {
        uuid: raw.substr(0, 8) + "-" + raw.substr(8, 4) + "-" + raw.substr(12, 4) + "-" + raw.substr(16, 4) + "-" +
            raw.substr(20),
        raw: raw,
        u64: Base64.encode(hexToBytes(raw)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "")
      };
    }
  };

  // ---- MessageKey ---------------------------------------------------------------------------------

  // The control key of the network cards' version 3 XML interface: value * multiplier + addend,
  // low 31 bits, shifted right by one, in upper-case base 36. Both constants MUST equal those of
  // the cards' firmware, which their documentation gives; these defaults are ours and only hold
  // between peers that use them too. Installations set the cards' values in the main
  // configuration (xmlPDC.messageKeyMultiplier, xmlPDC.messageKeyAddend).
  var MESSAGE_KEY_MULTIPLIER = 1103515245;  // 31 bits
  var MESSAGE_KEY_ADDEND = 12345;

  function isUint31(v) {
    return typeof v == "number" && v >= 0 && v <= 0x7fffffff && Math.floor(v) === v;
  }

  var MessageKey = {
    encode: function (value) {
      var m = mainSetting("xmlPDC.messageKeyMultiplier", MESSAGE_KEY_MULTIPLIER, isUint31);
      var a = mainSetting("xmlPDC.messageKeyAddend", MESSAGE_KEY_ADDEND, isUint31);
      // Only the low 31 bits of the product count, so the 32-bit product of imul is exact
      // where it matters; the value itself is taken modulo 2^32 (NaN as 0).
      var key = ((Math.imul(Number(value) >>> 0, m) + a) & 0x7fffffff) >>> 1;
      return key.toString(36).toUpperCase();
    }
  };

  // ---- PWD (the password codec) -------------------------------------------------------------------

  // The password codec is a LEGACY REVERSIBLE codec under a built-in key: it exists because
  // stored files (users, device passwords in the status table) and peers need the clear value
  // back. New password storage must use a one-way form (a salted digest) wherever the password
  // is only ever checked, never read back.
  //
  // The key is the setting mainCfg "security.passwordKey"; its default is this value, so values
  // stored under the built-in key stay readable.
  var PASSWORD_KEY = "Vq7#Lm2x";  // 8 bytes
  var STORED_MARK = "=";
  var LEGACY_MARK = "\x01";
  var ENTRY_KEY = /^#\d+#[0-9a-f]{10}$/;
  var ONLY_STARS = /^\*+$/;
  var BASE64_TEXT = /^(?:[A-Za-z0-9+\/]{4})*(?:[A-Za-z0-9+\/]{2}==|[A-Za-z0-9+\/]{3}=)?$/;

  // True when `value` is "=" followed by the Base64 text of whole AES blocks, the form encode
  // writes. A clear password that merely starts with "=" is not, and is encoded like any other.
  function isStoredForm(value) {
    if (value.charAt(0) != STORED_MARK) return false;
    var body = value.substring(1);
    return BASE64_TEXT.test(body) && Base64.decode(body).length % 16 == 0;
  }

  var PWD = {
    passwordEntryList: {},

    // The password key in force.
    getKey: function () {
      return mainSetting("security.passwordKey", PASSWORD_KEY, isNonEmptyText);
    },

    isStoredForm: function (value) {
      return typeof value == "string" && isStoredForm(value);
    },

    // The stored form "=" + AES of the password. A value already in the stored form is kept; a
    // legacy value is decoded and written in the stored form; a non-text is returned as it is.
    encode: function (password, key) {
      if (typeof password != "string" || isStoredForm(password)) return password;
      if (key === undefined || key === null) key = PWD.getKey();
      if (password.charAt(0) == LEGACY_MARK) {
        var legacy = Tea.decrypt(password.substring(1), key);
        if (typeof legacy == "string") password = legacy;
      }
      return STORED_MARK + AES.encode(textBytes(password), key);
    },

    // The clear password of a stored or legacy value; any other value is taken as clear and
    // returned as it is.
    decode: function (password, key) {
      if (typeof password != "string") return password;
      if (key === undefined || key === null) key = PWD.getKey();
      var clear;
      if (isStoredForm(password)) clear = AES.decode(password.substring(1), key);
      else if (password.charAt(0) == LEGACY_MARK) clear = Tea.decrypt(password.substring(1), key);
      return typeof clear == "string" ? clear : password;
    },

    // Status objects that hold passwords (the index of the SNMP v1 user may be any text).
    isPasswordObject: function (name) {
      return /Password$|Key$|SharedSecret$|CommunityName$|SNMP\.V1\.User\[[^\]]*\]\.UserName$/.test(String(name));
    },

    // The entry key shown instead of a password ("#" length "#" 10 hex digits of its SHA-1);
    // the password is remembered under it. Anything else is returned as it is.
    setPasswordEntry: function (password) {
      if (!isNonEmptyText(password) || ONLY_STARS.test(password) || ENTRY_KEY.test(password)) return password;
      var key = "#" + password.length + "#" + SHA1.encode(textBytes(password)).substring(0, 10);
      PWD.passwordEntryList[key] = password;
      return key;
    },

    // The password behind an entry key; undefined for an entry key this agent does not know
    // (decoding it as a new password would silently change the password). A text that is not
    // only stars and does not start with "=" is the Base64 form the browser sends.
    getPasswordEntry: function (key) {
      if (typeof key == "string" && ENTRY_KEY.test(key))
        return has.call(PWD.passwordEntryList, key) ? PWD.passwordEntryList[key] : undefined;
      if (!isNonEmptyText(key) || ONLY_STARS.test(key) || key.charAt(0) == STORED_MARK) return key;
      return Base64.decode(key);
    }
  };

  var names = {
    Utf8: Utf8,
    Base64: Base64,
    AES: AES,
    SHA1: SHA1,
    MD5: MD5,
    HMAC: HMAC,
    Tea: Tea,
    URL: URL,
    UUID: UUID,
    MessageKey: MessageKey,
    PWD: PWD
  };
  for (var name in names) global[name] = names[name];
})(this);
