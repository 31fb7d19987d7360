// json.js: the application's JSON writer and reader on the engine's JSON object. JSON.encode
// writes JSON without blanks, dates in their script source form; JSON.decode reads JSON and the
// literal form uneval writes (stored events, descriptors) as data only, never running code.
// JSON.stringify and JSON.parse stay the engine's own; dates in JSON.stringify are written as
// ISO 8601 UTC texts to the second ("1970-01-01T00:00:00Z").
include("scripts/libs/utils.js");

(function () {
  var classOf = Object.prototype.toString;
  var stringify = JSON.stringify;

  // ---- JSON.encode --------------------------------------------------------------------------------

  var ESCAPES = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r", "\"": "\\\"", "\\": "\\\\"};

  function escapeChar(c) {
    if (ESCAPES.hasOwnProperty(c)) return ESCAPES[c];
    var code = c.charCodeAt(0);
    return "\\u00" + (code < 16 ? "0" : "") + code.toString(16);
  }

  // The engine's JSON.stringify writes strings exactly as the writer wants them (the same
  // escapes, lower-case \u00hh, everything else as it is) except U+2028 and U+2029, which it
  // escapes: texts holding one of those take the script path.
  function quote(text) {
    var q = stringify(text);
    if (q.indexOf("\\u202") < 0) return q;
    return "\"" + text.replace(/[\x00-\x1f"\\]/g, escapeChar) + "\"";
  }

  function isSkipped(v) {
    return v === undefined || typeof v == "function";
  }

  // The writer in script. `ancestors`: the arrays and objects being written around v, to
  // refuse cycles (which would otherwise recurse until the engine gives up).
  function encodeValue(v, ancestors) {
    switch (typeof v) {
      case "string":
        return quote(v);
      case "number":
        return isFinite(v) ? String(v) : "null";
      case "boolean":
        return v ? "true" : "false";
      case "undefined":
      case "function":
        return "null";
    }
    if (v === null) return "null";
    var cls = classOf.call(v);
    if (cls == "[object Date]") return "(new Date(" + v.getTime() + "))";
    if (typeof v.toXMLString == "function") return String(v.toXMLString());
    if (cls == "[object String]" || cls == "[object Number]" || cls == "[object Boolean]")
      return encodeValue(v.valueOf(), ancestors);
    if (ancestors.indexOf(v) >= 0) throw new TypeError("JSON.encode: cyclic structure");
    ancestors.push(v);
    var parts = [], i;
    if (Array.isArray(v)) {
      for (i = 0; i < v.length; i++)
        if (!isSkipped(v[i])) parts.push(encodeValue(v[i], ancestors));
      ancestors.pop();
      return "[" + parts.join(",") + "]";
    }
    var names = Object.keys(v);
    for (i = 0; i < names.length; i++) {
      var x = v[names[i]];
      if (!isSkipped(x)) parts.push(quote(names[i]) + ":" + encodeValue(x, ancestors));
    }
    ancestors.pop();
    return "{" + parts.join(",") + "}";
  }

  // Plain data (strings, numbers, booleans, null, plain objects and arrays, undefined and
  // functions only as object properties) is written by the engine's JSON.stringify exactly as
  // the writer wants it, and several times faster. This replacer lets such values through and
  // throws NOT_PLAIN at anything else: a value a toJSON method replaced (dates), an undefined
  // or function array element (the writer leaves those out, JSON.stringify writes null), an
  // XML value or an object of another class. The script writer then starts again.
  var NOT_PLAIN = {};

  function plainOnly(key, value) {
    var original = this[key];
    if (typeof original == "object" && original !== null && original !== value) throw NOT_PLAIN;
    if (typeof value == "object" && value !== null) {
      var cls = classOf.call(value);
      if ((cls != "[object Object]" && cls != "[object Array]") || typeof value.toXMLString == "function")
        throw NOT_PLAIN;
    } else if (isSkipped(value) && Array.isArray(this)) {
      throw NOT_PLAIN;
    }
    return value;
  }

  function encode(value) {
    if (isSkipped(value)) return "null";
    var text;
    try {
      text = stringify(value, plainOnly);
    } catch (e) {
      // NOT_PLAIN, a cycle or nesting beyond the engine's limit: the script writer decides.
      text = undefined;
    }
    if (typeof text == "string" && text.indexOf("\\u202") < 0) return text;
    return encodeValue(value, []);
  }

  // ---- JSON.decode --------------------------------------------------------------------------------

  function unicodeEscape(c) {
    var h = c.charCodeAt(0).toString(16);
    return "\\u" + "0000".substring(h.length) + h;
  }

  // The host's literal reader takes bytes; a character above U+00FF can only be valid inside a
  // string, where its \u escape reads back as the same character.
  function decode(text) {
    text = String(text);
    if (/[^\x00-\xff]/.test(text)) text = text.replace(/[^\x00-\xff]/g, unicodeEscape);
    try {
      return System.readLiteral(text);
    } catch (e) {
      throw new SyntaxError("JSON.decode: " + (e && e.message !== undefined ? e.message : e));
    }
  }

  // ---- dates in JSON.stringify --------------------------------------------------------------------

  var ISO_MILLISECONDS = /\.\d{3}Z$/;

  // Date.prototype.toJSON as the standard defines it, without the milliseconds.
  function dateToJSON() {
    var o = Object(this), tv = +o;
    if (!isFinite(tv)) return null;
    if (typeof o.toISOString != "function") throw new TypeError("toISOString is not a function");
    var iso = o.toISOString();
    return typeof iso == "string" ? iso.replace(ISO_MILLISECONDS, "Z") : iso;
  }

  function defineMethod(obj, name, fn) {
    Object.defineProperty(obj, name, {value: fn, writable: true, configurable: true, enumerable: false});
  }

  defineMethod(JSON, "encode", encode);
  defineMethod(JSON, "decode", decode);
  defineMethod(Date.prototype, "toJSON", dateToJSON);
})();
