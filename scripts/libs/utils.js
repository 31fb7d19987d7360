// utils.js: the script foundation's everyday tools, in this order: the base helpers every other
// script file uses (Clock, putOwn, pad2, timeStamp, asideName, moveAside, describeError,
// withLock, Config); the `Debug` state and the trace functions (trace, debug, error, log, openTrace,
// echo, profile; Debug.getConfig, which reads the debug settings, is in settings.js); the
// formatter S and the value dumper dump, with the string, date and error formats; helpers on
// objects, arrays and numbers; UTF-8 text and control characters (device strings to the
// agent's UTF-8 byte strings, one-line log text); binary strings, XML and CSV text; the legacy
// password form.
// Includes nothing: every other script file includes it first. Everything here may be called
// from any thread.

(function (global) {
  var has = Object.prototype.hasOwnProperty;

  // ---- base helpers ------------------------------------------------------------------------------
  // Used by every other script file: the clock, own-property puts, time stamps, moving a broken
  // file aside, the readable form of an error, and a section under a lock.

  // The time every script decision reads (delays, intervals, time-outs, countdowns). Real time
  // by default; a script test switches to a manual clock and advances it instead of sleeping.
  // Traces and file names keep the wall clock unless they are given a date.
  var Clock = {
    manual: false,
    manualMs: 0,

    // Milliseconds since the epoch: Date.now(), or the manual clock.
    now: function () {
      return Clock.manual ? Clock.manualMs : Date.now();
    },

    // From now on Clock.now() returns startMs (default: the real time now) until advanced.
    useTestTime: function (startMs) {
      Clock.manualMs = startMs === undefined ? Date.now() : Number(startMs);
      Clock.manual = true;
    },

    // Moves the manual clock forward by ms (or back, when negative); no effect on real time.
    advance: function (ms) {
      if (Clock.manual) Clock.manualMs += Number(ms);
      return Clock.now();
    },

    useRealTime: function () {
      Clock.manual = false;
    }
  };

  // Stores an own data property; "__proto__" as a name is a key like any other (names that come
  // from outside must never replace an object's prototype).
  function putOwn(obj, name, value) {
    if (name == "__proto__")
      Object.defineProperty(obj, name, {value: value, writable: true, enumerable: true, configurable: true});
    else
      obj[name] = value;
  }

  // A number below 100 in two digits.
  function pad2(n) {
    return n < 10 ? "0" + n : String(n);
  }

  // Local time as YYYYMMDD_HHMMSS (date default: Clock.now()).
  function timeStamp(date) {
    var d = date === undefined ? new Date(Clock.now()) : date;
    return d.getFullYear() + pad2(d.getMonth() + 1) + pad2(d.getDate()) + "_" + pad2(d.getHours()) +
        pad2(d.getMinutes()) + pad2(d.getSeconds());
  }

  // A free name beside `path` for keeping a broken file: "<path>.broken-YYYYMMDD_HHMMSS", with
  // "_1", "_2"... after it when that name is taken.
  function asideName(path) {
    var base = path + ".broken-" + timeStamp(), target = base;
    for (var n = 1; File.status(target); n++) target = base + "_" + n;
    return target;
  }

  // Renames a broken file to asideName(path); the new name, or "" (logged) when the rename
  // failed and the file is still in the way.
  function moveAside(path) {
    var target = asideName(path);
    if (File.rename(path, target)) return target;
    global.error("File", "Unable to move '{0}' aside to '{1}'", path, target);
    return "";
  }

  // The readable form of an exception (or any value) for a log line; never throws.
  function describeError(e) {
    try {
      return dump(e);
    } catch (x) {
      try {
        return String(e);
      } catch (y) {
        return "[unprintable value]";
      }
    }
  }

  // Runs fn() holding `mutex` and returns its result; the mutex is released whatever fn does.
  // When the lock cannot be had (waiting without limit fails only when this thread holds it
  // already), nothing runs: `what` is logged as an error and `failed` is returned (default
  // undefined). `what` is [module, message, args...] as error() takes them, or a text (module
  // "Lock"). The base helpers log through the global error(), as the files using them always
  // did (a test may replace it to see the lines).
  function withLock(mutex, what, fn, failed) {
    if (!mutex.lock()) {
      if (isArray(what)) global.error.apply(null, what);
      else global.error("Lock", "{0}", what);
      return failed;
    }
    try {
      return fn();
    } finally {
      mutex.unlock();
    }
  }

  // The one accessor of the main settings for every script part: the settings object given by
  // run.js (Config.use(mainCfg)), else the global mainCfg a test or a tool defines, else none.
  // Every read answers its default when there are no settings, when the path is absent and when
  // reading fails: get(path, def) the raw value; flag(path, def) true for true, "true", 1 and
  // "1", false for any other value; number(path, def, accept) a finite number (that
  // accept(n) takes, when given), else def; text(path, def) a string ("" stays "", null and
  // undefined give def). Writers use the settings object itself (Config.settings()).
  var Config = {
    source: null,

    use: function (settings) {
      Config.source = settings && typeof settings.get == "function" ? settings : null;
    },

    // The settings read now, or null.
    settings: function () {
      if (Config.source) return Config.source;
      var g = global.mainCfg;
      return g && typeof g == "object" && typeof g.get == "function" ? g : null;
    },

    get: function (path, def) {
      var s = Config.settings();
      if (!s) return def;
      try {
        var v = s.get(path, def);
        return v === undefined ? def : v;
      } catch (e) {
        return def;
      }
    },

    flag: function (path, def) {
      var v = Config.get(path, def);
      return v === true || v === 1 || v === "true" || v === "1";
    },

    number: function (path, def, accept) {
      var v = Config.get(path, def);
      var n = typeof v == "number" ? v : typeof v == "string" && v.replace(/\s+/g, "") !== "" ? Number(v) : NaN;
      return isFinite(n) && (!accept || accept(n)) ? n : def;
    },

    text: function (path, def) {
      var v = Config.get(path, def);
      return v === undefined || v === null ? def : String(v);
    }
  };

  // ---- debug settings and traces ------------------------------------------------------------------

  var Debug = {
    enabled: false,
    console: undefined,
    developer: undefined,
    verbose: {},
    maxKBytes: 1024,
    baseFileName: "run_{0}.log",
    hooks: {},
    traceFile: undefined,

    // For each module (a name or an array of names): the previous hook gets an empty message,
    // then `hook` replaces it (null removes it).
    setHook: function (modules, hook) {
      var list = isArray(modules) ? modules : [modules];
      for (var i = 0; i < list.length; i++) {
        var m = list[i];
        var previous = has.call(Debug.hooks, m) ? Debug.hooks[m] : undefined;
        if (typeof previous == "function") previous(m, "");
        if (typeof hook == "function") Debug.hooks[m] = hook;
        else delete Debug.hooks[m];
      }
    },

    // Traces every recent heap-lock hold above 50 ms reported by the host and resets the
    // host's recent list; returns the number traced. Called by the run loop.
    traceLockHolds: function () {
      if (typeof System.heapLockStats != "function") return 0;
      var stats = System.heapLockStats(true), count = 0;
      var recent = stats && stats.recent ? stats.recent : [];
      for (var i = 0; i < recent.length; i++) {
        if (recent[i].ms > 50) {
          trace("Heap", "heap lock held {0} ms at {1}:{2}", recent[i].ms, recent[i].file, recent[i].line);
          count++;
        }
      }
      return count;
    }
  };

  // The name last made by openTrace and how many files were opened under it since: a second
  // file of the same name within the same second gets "_1", "_2"... before its extension, so a
  // rollover never empties the file it replaces.
  var traceNaming = {name: undefined, count: 0};

  function traceNameWithCounter(name, count) {
    var slash = name.lastIndexOf("/"), dot = name.lastIndexOf(".");
    if (dot <= slash + 1) return name + "_" + count;
    return name.substring(0, dot) + "_" + count + name.substring(dot);
  }

  // Debug.traceFile = fileName with {0} as the local date and time; the file is created or
  // emptied.
  function openTrace(fileName) {
    var name = S(fileName, timeStamp(new Date())), actual = name;
    if (name === traceNaming.name) {
      traceNaming.count++;
      actual = traceNameWithCounter(name, traceNaming.count);
    } else {
      traceNaming.name = name;
      traceNaming.count = 0;
    }
    try {
      var f = new File();
      if (f.open(actual, "wb")) f.close();
    } catch (e) {
      // the trace is lost, nothing else
    }
    Debug.traceFile = actual;
    return actual;
  }

  // Appends one line to the trace file (open, write, close), first moving to a new file when the
  // current one has grown past maxKBytes. Failures lose the line and nothing else.
  function appendTrace(line) {
    var name = Debug.traceFile, f = new File();
    try {
      if (!f.open(name, "ab")) return;
      if (f.length > Debug.maxKBytes * 1024 && Debug.traceFile === name) {
        f.close();
        openTrace(Debug.baseFileName);
        if (!f.open(Debug.traceFile, "ab")) return;
      }
      f.write(line + "\n");
    } catch (e) {
      // the trace line is lost
    } finally {
      f.close();
    }
  }

  // The trace functions take the message arguments as named parameters (at most 12, {0} to
  // {11}) instead of reading `arguments`: the engine builds an arguments object on every call
  // of a function that mentions it, which would cost a traced call in a hot path several times
  // the call itself even with tracing off.

  // The message with its arguments; without any argument the message as it is (its braces are
  // not placeholders).
  function traceText(msg, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11) {
    if (a0 === undefined && a1 === undefined && a2 === undefined && a3 === undefined && a4 === undefined &&
        a5 === undefined && a6 === undefined && a7 === undefined && a8 === undefined && a9 === undefined &&
        a10 === undefined && a11 === undefined) return String(msg);
    return S(msg, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11);
  }

  // trace(module, msg, args...): date | module (padded to 32, never cut) | message. Printed in
  // debug mode, appended to the trace file when one is open. One entry is one line: values
  // from devices and peers end up in messages, so control characters (line breaks included)
  // are written as escapes and a character above U+00FF as its UTF-8 bytes (the native
  // boundary would keep its low 8 bits: U+010A would become a line feed). Traces off, nothing
  // of this runs.
  function trace(module, msg, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11) {
    if (!Debug.enabled && !Debug.traceFile) return;
    var line = escapeControls(new Date().format() + " | " + String.rightPad(module, 32) + " | " +
        traceText(msg, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11));
    if (Debug.enabled) System.print(line);
    if (Debug.traceFile) appendTrace(line);
  }

  // Traces when the module is verbose in debug mode; a hook of the module gets every message.
  function debug(module, msg, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11) {
    var verbose = Debug.enabled && Debug.verbose[module] > 0;
    var hook = Debug.hooks[module];
    if (!verbose && typeof hook != "function") return;
    if (verbose) trace(module, msg, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11);
    if (typeof hook == "function" && has.call(Debug.hooks, module))
      hook(module, S(msg, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11));
  }

  function error(module, msg, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11) {
    if (!Debug.enabled) return;
    trace(module, "!!!!  ERROR : " + msg, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11);
  }

  // Stack lines longer than 100 characters keep their first 20 characters, "[....]" and the
  // rest from their last ")@" (or their last 60 characters when there is none).
  function shortenStack(stack) {
    var lines = String(stack).split("\n");
    for (var i = 0; i < lines.length; i++) {
      var l = lines[i];
      if (l.length <= 100) continue;
      var at = l.lastIndexOf(")@");
      lines[i] = l.substring(0, 20) + "[....]" + (at >= 0 ? l.substring(at) : l.substring(l.length - 60));
    }
    return lines.join("\n");
  }

  // The exception of a system-log entry as JSON text.
  function exceptionJSON(e) {
    if (e === undefined) return undefined;
    var value = e;
    if (isError(e)) {
      value = {name: e.name, message: e.message, fileName: e.fileName, lineNumber: e.lineNumber};
      if (e.stack !== undefined) value.stack = shortenStack(e.stack);
    } else if (typeof e == "object" && e !== null && typeof e.stack == "string") {
      value = merge(e, {stack: shortenStack(e.stack)}, 0);
    }
    try {
      return JSON.stringify(value);
    } catch (x) {
      return JSON.stringify(String(e));
    }
  }

  // Where log() hands its entries: sink(date, module, level, event), set by log.setSink (the
  // node manager, which records them through the log manager); none until then.
  var logSink = null;

  // An entry of the system log: config {module, level (1 information, 2 error, 3 critical: the
  // computer is not protected as configured), log (label key), msg, exception}. Traced (levels
  // 2 and 3 always, 1 when the module is verbose), then handed to the sink as a system-log entry
  // {log, msg, exception}.
  function log(config) {
    var level = config.level, module = config.module;
    if (Debug.enabled && (level >= 2 || (level == 1 && Debug.verbose[module] > 0))) {
      trace(module, "{0}{1}", config.msg, config.exception === undefined ? "" : " : " + String(config.exception));
    }
    if (logSink) {
      var event = {log: config.log, msg: config.msg, exception: exceptionJSON(config.exception)};
      logSink(Clock.now(), module, level, event);
    }
  }

  // Sets the sink of log() (a function, or null for none); returns the previous one.
  log.setSink = function (sink) {
    var previous = logSink;
    logSink = typeof sink == "function" ? sink : null;
    return previous;
  };

  function echo(msg) {
    System.print(S.apply(null, arguments));
  }

  // profile(operation): the first call remembers the time and returns "?"; the second returns
  // the elapsed milliseconds and logs them; the next call starts again.
  var profileStarts = {};
  function profile(operation) {
    var now = new Date().getTime();
    if (!has.call(profileStarts, operation)) {
      profileStarts[operation] = now;
      return "?";
    }
    var ms = now - profileStarts[operation];
    delete profileStarts[operation];
    debug("Profile", "Profile operation '{0}' -> {1} ms", operation, ms);
    return ms;
  }

  // ---- formatting -------------------------------------------------------------------------------

  var S_TOKEN = /\{(\w+)\}/g;
  var S_DIGITS = /^\d+$/;

  // {n} -> argument n; {name} -> that property of the first argument when it is an object (else
  // left as it is). A missing value prints as "undefined".
  function S(format) {
    "use strict";  // a cheaper arguments object
    if (format === undefined || format === null) return format;
    var text = typeof format == "string" ? format : String(format);
    if (text.indexOf("{") < 0) return text;
    var args = arguments, first = args[1];
    var named = typeof first == "object" && first !== null;
    return text.replace(S_TOKEN, function (all, token) {
      if (S_DIGITS.test(token)) return String(args[Number(token) + 1]);
      return named ? String(first[token]) : all;
    });
  }
  String.format = S;

  var HTML_ESCAPES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;"};

  function htmlEscape(value) {
    return String(value).replace(/[&<>"]/g, function (c) {
      return HTML_ESCAPES[c];
    });
  }

  // Like S for numeric tokens only, every argument HTML-escaped.
  function X(format) {
    if (format === undefined || format === null) return format;
    var args = arguments;
    return String(format).replace(S_TOKEN, function (all, token) {
      return S_DIGITS.test(token) ? htmlEscape(args[Number(token) + 1]) : all;
    });
  }

  // ---- type tests --------------------------------------------------------------------------------

  function isArray(v) {
    return Array.isArray(v);
  }

  // Works for values of another global environment too (an isolated evaluation).
  function classOf(v) {
    return Object.prototype.toString.call(v);
  }

  function isDate(v) {
    return typeof v == "object" && v !== null && classOf(v) == "[object Date]";
  }

  function isError(v) {
    return typeof v == "object" && v !== null && classOf(v) == "[object Error]";
  }

  // An XML value: there is no XML type yet (the host's expat reader will bring one); anything
  // that can write itself as XML text counts.
  function isXMLValue(v) {
    return typeof v == "object" && v !== null && typeof v.toXMLString == "function";
  }

  // Objects whose properties are walked by dump, copyObject, merge and compareObjects.
  function isComposite(v) {
    return typeof v == "object" && v !== null && !isDate(v) && !isXMLValue(v);
  }

  // ---- dump ----------------------------------------------------------------------------------------

  // Escapes of string values and property names alike, so that any text (names included) reads
  // back the same from a saved file: backslash, double quote, line feed and carriage return as
  // the format has always written them; NUL as \x00 (evaluation stops at a NUL byte) and
  // characters above U+00FF as \uHHHH (files hold bytes).
  var DUMP_ESCAPES = {"\\": "\\\\", "\"": "\\\"", "\n": "\\n", "\r": "\\r", "\x00": "\\x00"};
  var DUMP_ESCAPED = /[\\"\n\r\x00]|[^\x00-\xff]/g;

  function dumpString(text) {
    return "\"" + text.replace(DUMP_ESCAPED, function (c) {
      return DUMP_ESCAPES[c] || "\\u" + hex(c.charCodeAt(0), 4);
    }) + "\"";
  }

  // Errors keep their fields out of enumeration; dump shows them first.
  var ERROR_FIELDS = ["name", "message", "fileName", "lineNumber", "stack"];

  function dumpNames(v) {
    var names = [], k;
    if (isError(v)) {
      for (var i = 0; i < ERROR_FIELDS.length; i++)
        if (v[ERROR_FIELDS[i]] !== undefined) names.push(ERROR_FIELDS[i]);
      for (k in v)
        if (has.call(v, k) && ERROR_FIELDS.indexOf(k) < 0) names.push(k);
      return names;
    }
    for (k in v) names.push(k);
    return names;
  }

  function dumpValue(v, level, indent) {
    switch (typeof v) {
      case "string":
        return dumpString(v);
      case "number":
      case "boolean":
      case "undefined":
        return String(v);
      case "function":
        return level > 0 ? String(v) : "\"[function]\"";
    }
    if (v === null) return "null";
    if (isDate(v)) return Date.prototype.format.call(v);
    if (isXMLValue(v)) return v.toXMLString();
    if (v instanceof String || v instanceof Number || v instanceof Boolean)
      return dumpValue(v.valueOf(), level, indent);
    var inner = indent + "  ", parts = [], i;
    if (isArray(v)) {
      if (level <= 0) return "\"[array size: " + v.length + "]\"";
      for (i = 0; i < v.length; i++) parts.push(dumpValue(v[i], level - 1, inner));
      return indent + "[" + parts.join(", ") + indent + "]";
    }
    if (level <= 0) return "\"[object]\"";
    var names = dumpNames(v);
    for (i = 0; i < names.length; i++)
      parts.push(inner + dumpString(names[i]) + ": " + dumpValue(v[names[i]], level - 1, inner));
    return indent + "{" + parts.join(", ") + indent + "}";
  }

  // The readable, script-literal form of a value (level default 1, indent default CR LF).
  function dump(v, level, indent) {
    return dumpValue(v, level === undefined ? 1 : Number(level), indent === undefined ? "\r\n" : String(indent));
  }

  // ---- strings, dates, errors ---------------------------------------------------------------------

  function definePrototypeMethod(proto, name, fn) {
    Object.defineProperty(proto, name, {value: fn, writable: true, configurable: true, enumerable: false});
  }

  // Pads String(value) with `pad` (default a blank) to `size`; never cuts.
  String.leftPad = function (value, size, pad) {
    var text = String(value);
    pad = pad === undefined ? " " : String(pad);
    if (pad === "") return text;
    while (text.length < size) text = pad + text;
    return text;
  };

  String.rightPad = function (value, size, pad) {
    var text = String(value);
    pad = pad === undefined ? " " : String(pad);
    if (pad === "") return text;
    while (text.length < size) text += pad;
    return text;
  };

  // Removes blanks, tabs, line ends and form feeds at both ends.
  String.trim = function (text) {
    return String(text).replace(/^[ \t\r\n\f]+|[ \t\r\n\f]+$/g, "");
  };

  definePrototypeMethod(String.prototype, "findIn", function (array) {
    var s = String(this);
    for (var i = 0; i < array.length; i++)
      if (array[i] === s) return i;
    return -1;
  });

  // Local time as year/month/day-hours:minutes:seconds.milliseconds.
  definePrototypeMethod(Date.prototype, "format", function () {
    var ms = this.getMilliseconds();
    return this.getFullYear() + "/" + pad2(this.getMonth() + 1) + "/" + pad2(this.getDate()) + "-" +
        pad2(this.getHours()) + ":" + pad2(this.getMinutes()) + ":" + pad2(this.getSeconds()) + "." +
        (ms < 10 ? "00" : ms < 100 ? "0" : "") + ms;
  });

  Date.dayTime = 86400000;

  // "ERROR name : message\n  in file file:line\nstack". The engine builds `stack` from the
  // error's own text (its toString), so while it does that (toStringDepth > 0) toString gives
  // the plain "name: message": the stack keeps its usual first line and toString cannot
  // recurse through it.
  var toStringDepth = 0;
  var stackAccess = Object.getOwnPropertyDescriptor(Error.prototype, "stack");
  if (stackAccess && typeof stackAccess.get == "function" && stackAccess.configurable) {
    Object.defineProperty(Error.prototype, "stack", {
      get: function () {
        toStringDepth++;
        try {
          return stackAccess.get.call(this);
        } finally {
          toStringDepth--;
        }
      },
      set: stackAccess.set,
      enumerable: false,
      configurable: true
    });
  }
  Error.prototype.toString = function () {
    if (toStringDepth > 0) return this.name + ": " + this.message;
    toStringDepth++;
    try {
      return "ERROR " + this.name + " : " + this.message + "\n  in file " + this.fileName + ":" + this.lineNumber +
          "\n" + this.stack;
    } finally {
      toStringDepth--;
    }
  };

  // ---- objects -------------------------------------------------------------------------------------

  function copyValue(v, level) {
    if (typeof v == "function") return "[function]";
    if (typeof v != "object" || v === null) return v;
    if (isDate(v)) return new Date(v.getTime());
    if (isXMLValue(v)) return typeof v.copy == "function" ? v.copy() : v;
    var out, k;
    if (isArray(v)) {
      if (level <= 0) return "[array size: " + v.length + "]";
      out = [];
      for (var i = 0; i < v.length; i++) out[i] = copyValue(v[i], level - 1);
      return out;
    }
    if (level <= 0) return "[object]";
    out = {};
    var names = dumpNames(v);
    for (k = 0; k < names.length; k++) putOwn(out, names[k], copyValue(v[names[k]], level - 1));
    return out;
  }

  // Deep copy down to `level` (default 1); deeper arrays and objects become short texts,
  // functions "[function]"; dates and XML values are cloned.
  function copyObject(obj, level) {
    return copyValue(obj, level === undefined ? 1 : level);
  }

  // Complete deep copy through the literal form. Functions do not survive it (the engine keeps
  // no source text): use copyObject or merge for objects holding functions.
  function copy(obj) {
    return (0, eval)("(" + uneval(obj) + ")");
  }

  // A new object (or array) holding the recursive union of a and b, b winning on collisions.
  function merge(a, b, depth) {
    if (depth === undefined) depth = 100;
    var out = isArray(a) || (!isComposite(a) && isArray(b)) ? [] : {}, k;
    if (isComposite(a))
      for (k in a) putOwn(out, k, a[k]);
    if (isComposite(b)) {
      for (k in b) {
        var x = has.call(out, k) ? out[k] : undefined, y = b[k];
        putOwn(out, k, depth > 0 && isComposite(x) && isComposite(y) ? merge(x, y, depth - 1) : y);
      }
    }
    return out;
  }

  // cb(name, value) for each property; stops when cb returns exactly true (then returns true).
  function foreach(obj, cb) {
    for (var k in obj)
      if (cb(k, obj[k]) === true) return true;
    return false;
  }

  // True when obj and each named property down the chain are defined.
  function isDefined(obj) {
    var v = obj;
    for (var i = 1; i < arguments.length; i++) {
      if (v === undefined || v === null) return false;
      v = v[arguments[i]];
    }
    return v !== undefined;
  }

  // getProperty(obj, names..., default): the value down the chain, or the default (the last
  // argument) when a link is missing.
  function getProperty(obj) {
    var last = arguments.length - 1, v = obj;
    if (last < 1) return obj;
    for (var i = 1; i < last; i++) {
      if (v === undefined || v === null) return arguments[last];
      v = v[arguments[i]];
    }
    return v === undefined ? arguments[last] : v;
  }

  // Sets the value at `path` (an array of names, or names joined by full stops), creating the
  // missing links: an array when the next path element is a number. Returns the object holding
  // the entry.
  function setProperty(obj, path, value) {
    var items = isArray(path) ? path : String(path).split(".");
    var v = obj;
    for (var i = 0; i < items.length - 1; i++) {
      var next = v[items[i]];
      if (typeof next != "object" || next === null) next = v[items[i]] = typeof items[i + 1] == "number" ? [] : {};
      v = next;
    }
    v[items[items.length - 1]] = value;
    return v;
  }

  function getParam(value, defaultValue) {
    return value === undefined ? defaultValue : value;
  }

  // A value compares as a number when it equals its numeric conversion (blank text does not).
  function isNumeric(v) {
    if (typeof v == "number") return v === v;
    if (typeof v == "string" && /^\s*$/.test(v)) return false;
    return v == Number(v);
  }

  var COMPARE_OPS = {
    "==": function (a, b) { return a == b; },
    "!=": function (a, b) { return a != b; },
    ">": function (a, b) { return a > b; },
    ">=": function (a, b) { return a >= b; },
    "<": function (a, b) { return a < b; },
    "<=": function (a, b) { return a <= b; }
  };

  // compare(a, b, op): numbers as numbers, anything else as lower-case text; undefined counts as
  // the empty text. "contains" tests for a substring (always as text); an unknown op gives true.
  function compare(a, b, op) {
    if (a === undefined) a = "";
    if (b === undefined) b = "";
    if (op == "contains") return String(a).toLowerCase().indexOf(String(b).toLowerCase()) >= 0;
    if (!has.call(COMPARE_OPS, op)) return true;
    if (isNumeric(a) && isNumeric(b)) return COMPARE_OPS[op](Number(a), Number(b));
    return COMPARE_OPS[op](String(a).toLowerCase(), String(b).toLowerCase());
  }

  // Deep equality of values: same primitives (NaN equals NaN), same dates, same keys with
  // equal values.
  function compareObjects(a, b, depth) {
    if (a === b) return true;
    if (a !== a && b !== b) return true;
    if (typeof a != "object" || typeof b != "object" || a === null || b === null) return false;
    if (isDate(a) || isDate(b)) return isDate(a) && isDate(b) && a.getTime() === b.getTime();
    if (isArray(a) != isArray(b)) return false;
    depth = depth === undefined ? 100 : depth;
    if (depth <= 0) return false;
    var ka = Object.keys(a), kb = Object.keys(b);
    if (ka.length != kb.length) return false;
    for (var i = 0; i < ka.length; i++)
      if (!has.call(b, ka[i]) || !compareObjects(a[ka[i]], b[ka[i]], depth - 1)) return false;
    return true;
  }

  // The first property (an index for arrays) holding `value`, or -1.
  function findElement(obj, value) {
    if (isArray(obj)) return obj.indexOf(value);
    for (var k in obj)
      if (obj[k] === value) return k;
    return -1;
  }

  // Removes the first occurrence of `item`; true when one was removed.
  function arrayRemove(array, item) {
    var i = array.indexOf(item);
    if (i < 0) return false;
    array.splice(i, 1);
    return true;
  }

  // The elements of a that are also in b.
  function filterArray(a, b) {
    var out = [];
    for (var i = 0; i < a.length; i++)
      if (b.indexOf(a[i]) >= 0) out.push(a[i]);
    return out;
  }

  // The same on comma-separated texts: "a,b,c" and "c,a" give "a,c".
  function intersectStringArray(a, b) {
    function items(text) {
      return text === undefined || text === null || text === "" ? [] : String(text).split(",");
    }
    return filterArray(items(a), items(b)).join(",");
  }

  // ---- numbers --------------------------------------------------------------------------------------

  function round(value, precision) {
    var f = Math.pow(10, precision === undefined ? 2 : precision);
    return Math.round(value * f) / f;
  }

  // A random element of an array, or a random integer in [offset, offset + range).
  function rand(range, offset) {
    if (isArray(range)) return range[Math.floor(Math.random() * range.length)];
    return (offset || 0) + Math.floor(Math.random() * range);
  }

  // "div", "mult" or "list" (the property `value` of `operand`, else its defaultValue).
  function convertValue(value, op, operand) {
    switch (op) {
      case "div":
        return value / operand;
      case "mult":
        return value * operand;
      case "list":
        if (operand && has.call(operand, value) && operand[value] !== undefined) return operand[value];
        return operand ? operand.defaultValue : undefined;
    }
    return value;
  }

  function checkPassword(text) {
    return typeof text == "string" && text !== "" && !/^\*+$/.test(text);
  }

  // type + "/" + 16 hexadecimal digits of the SHA-1 of the time and a random number.
  function getUniqueID(type) {
    return type + "/" + File.codec(1, String(new Date().getTime()) + "/" + Math.random()).substring(0, 16);
  }

  // ---- text: UTF-8 and control characters -----------------------------------------------------------
  // The agent's text is UTF-8 held as a byte string (one character per byte, codes 0-255): what
  // files, the database and the native boundary carry. Device strings come in other forms (the
  // UTF-16 code units of a USB string descriptor, the 8-bit bytes of an XCP block) and are
  // brought to it by utf8Encode; a text holding a character above U+00FF is UTF-16 and is
  // brought to it by utf8Text. escapeControls makes a text fit for one line of a log.

  var NON_ASCII = /[^\x00-\x7f]/;
  var WIDE = /[^\x00-\xff]/;
  var SURROGATE = /[\ud800-\udfff]/;
  // A surrogate pair, or a surrogate on its own.
  var SURROGATES = /[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g;

  function keepPairs(s) {
    return s.length == 2 ? s : "\ufffd";
  }

  // The UTF-8 bytes of `units`, a text whose every character is one UTF-16 code unit (a byte
  // 0-255 is a unit too: Latin-1 text): a surrogate pair is one character (4 bytes), a lone
  // surrogate U+FFFD. The engine's own encoder does the work; it refuses lone surrogates.
  function utf8Encode(units) {
    var text = String(units);
    if (!NON_ASCII.test(text)) return text;
    if (SURROGATE.test(text)) text = text.replace(SURROGATES, keepPairs);
    return unescape(encodeURIComponent(text));
  }

  // `text` in the agent's form: a byte string as it is; a text holding a character above
  // U+00FF (a UTF-16 text, which the native boundary would cut to the low 8 bits of each
  // character) as its UTF-8 bytes.
  function utf8Text(text) {
    var s = String(text);
    return WIDE.test(s) ? utf8Encode(s) : s;
  }

  // `text` as one line of a log or a name that must hold no line break: every control
  // character (C0, DEL, and C1 as UTF-8: C2 80 to C2 9F) written as an escape (\n, \r, \t,
  // else \xHH with its code point: \x00, \x7F, \x85), and a character above U+00FF as its
  // UTF-8 bytes, so that the bytes around it (UTF-8 already) stay as they are. A backslash
  // stays as it is. The host does it (System.lineText): it runs for every trace line, and a
  // line of printable ASCII costs one native call.
  function escapeControls(text) {
    return System.lineText(String(text));
  }

  // ---- binary strings -------------------------------------------------------------------------------

  // Hexadecimal text left-padded with 0 to `size` (default 2); negative numbers in 32 bits.
  function hex(value, size) {
    var n = Number(value);
    if (n < 0) n = n >>> 0;
    return String.leftPad(n.toString(16), size === undefined ? 2 : size, "0");
  }

  function dumpBin(block) {
    var out = [];
    for (var i = 0; i < block.length; i++) out.push(hex(block.charCodeAt(i) & 255, 2));
    return out.join(" ");
  }

  // `value` as `size` bytes in 32-bit arithmetic (bytes above the fourth are 0): most
  // significant first, or least significant first with `flag`.
  function numToBin(size, value, flag) {
    var bytes = [];
    for (var i = size - 1; i >= 0; i--) bytes.push(i < 4 ? (value >>> (8 * i)) & 255 : 0);
    if (flag) bytes.reverse();
    return String.fromCharCode.apply(null, bytes);
  }

  // The unsigned 32-bit number of up to 8 bytes of `block` from `pos` (default 0; size default
  // the rest): most significant first, or least significant first with `flag`. Beyond four
  // bytes the high ones shift out.
  function binToNum(block, pos, size, flag) {
    pos = pos || 0;
    if (size === undefined || size > block.length - pos) size = block.length - pos;
    if (size > 8) size = 8;
    var n = 0;
    for (var i = 0; i < size; i++) {
      var at = flag ? pos + size - 1 - i : pos + i;
      n = ((n << 8) | (block.charCodeAt(at) & 255)) >>> 0;
    }
    return n;
  }

  // The text of `size` bytes of `block` from `pos` (size default: the rest), up to the first
  // NUL; with `flag` the field is stored least significant byte first (read reversed).
  function binToString(block, pos, size, flag) {
    pos = pos || 0;
    var text = size === undefined ? block.substring(pos) : block.substr(pos, size);
    if (flag) text = text.split("").reverse().join("");
    var nul = text.indexOf("\x00");
    return nul < 0 ? text : text.substring(0, nul);
  }

  // ---- XML --------------------------------------------------------------------------------------------

  // There is no XML reader in the host yet (the expat-based one comes later): the text is
  // prepared as the reader will want it, an empty text gives undefined, and anything else
  // throws "XML reader not available".
  function parseXML(text) {
    var body = String(text === undefined || text === null ? "" : text).replace(/\x00/g, "")
        .replace(/^\s*<\?xml[^>]*\?>/, "");
    if (/^\s*$/.test(body)) return undefined;
    throw new Error("XML reader not available: parseXML needs the host's XML reader");
  }

  // ---- CSV --------------------------------------------------------------------------------------------

  var CSV_MAX_RECORDS = 10000;

  // Comma-separated text (sep: one character, default ",") into arrays of fields, or with `head`
  // into objects keyed by the first line. Fields may be double-quoted, with doubled quotes
  // inside and line ends kept; empty lines are skipped; at most 10000 records.
  function CSVParse(text, sep, head) {
    text = String(text);
    sep = sep ? String(sep).charAt(0) : ",";
    var records = [], fields = [], i = 0, n = text.length, names;
    var limit = CSV_MAX_RECORDS + (head ? 1 : 0);
    function endRecord() {
      if (!(fields.length == 1 && fields[0] === "")) records.push(fields);
      fields = [];
    }
    while (i < n && records.length < limit) {
      var field = "", c;
      if (text.charAt(i) == "\"") {
        i++;
        for (;;) {
          var q = text.indexOf("\"", i);
          if (q < 0) {
            field += text.substring(i);
            i = n;
            break;
          }
          field += text.substring(i, q);
          if (text.charAt(q + 1) == "\"") {
            field += "\"";
            i = q + 2;
          } else {
            i = q + 1;
            break;
          }
        }
      }
      // The unquoted part (all of an unquoted field, anything after a closing quote).
      while (i < n) {
        c = text.charAt(i);
        if (c == sep || c == "\n" || c == "\r") break;
        field += c;
        i++;
      }
      fields.push(field);
      if (i >= n) {
        endRecord();
        break;
      }
      c = text.charAt(i++);
      if (c == sep) {
        if (i >= n) {
          fields.push("");
          endRecord();
        }
        continue;
      }
      if (c == "\r" && text.charAt(i) == "\n") i++;
      endRecord();
    }
    if (!head) return records.slice(0, CSV_MAX_RECORDS);
    names = records.shift() || [];
    var out = [];
    for (var r = 0; r < records.length && r < CSV_MAX_RECORDS; r++) {
      var o = {};
      for (var k = 0; k < names.length; k++) o[names[k]] = records[r][k] === undefined ? "" : records[r][k];
      out.push(o);
    }
    return out;
  }

  var CSV_QUOTES = /"/g;

  // One CSV field: the value's text in double quotes, inner quotes doubled (undefined and null
  // as ""). The quote search comes first: most fields hold none.
  function CSVField(v) {
    var text = v === undefined || v === null ? "" : String(v);
    return "\"" + (text.indexOf("\"") >= 0 ? text.replace(CSV_QUOTES, "\"\"") : text) + "\"";
  }

  // `csv` (or "") followed by one CSV row of `values`: every field as CSVField writes it,
  // separated by commas, ended by CR LF. The loop writes the fields itself (exports call it for
  // every row).
  function CSVJoin(csv, values) {
    var out = csv === undefined || csv === null ? "" : csv;
    for (var i = 0; i < values.length; i++) {
      var v = values[i], text = v === undefined || v === null ? "" : String(v);
      if (text.indexOf("\"") >= 0) text = text.replace(CSV_QUOTES, "\"\"");
      out += (i ? ",\"" : "\"") + text + "\"";
    }
    return out + "\r\n";
  }

  // ---- legacy passwords (XXTEA) ------------------------------------------------------------------

  // The built-in key of the legacy password form (7 bytes). The setting
  // mainCfg "security.legacyPasswordKey" overrides it when the main configuration exists; its
  // default is this same value, so passwords stored with the built-in key stay readable.
  var LEGACY_PASSWORD_KEY = "Zk2#pLw";
  // First character of a value in the legacy form.
  var LEGACY_PASSWORD_MARK = "\x01";

  // XXTEA (Corrected Block TEA, Wheeler and Needham 1998) on arrays of unsigned 32-bit words,
  // in place; `key` is 4 words. Arrays of fewer than 2 words are left alone.
  var XXTEA = {
    DELTA: 0x9E3779B9,

    mx: function (sum, y, z, p, e, key) {
      return (((z >>> 5) ^ (y << 2)) + ((y >>> 3) ^ (z << 4))) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
    },

    encrypt: function (v, key) {
      var n = v.length;
      if (n < 2) return v;
      var rounds = 6 + Math.floor(52 / n), sum = 0, z = v[n - 1], y, e, p;
      while (rounds-- > 0) {
        sum = (sum + XXTEA.DELTA) >>> 0;
        e = (sum >>> 2) & 3;
        for (p = 0; p < n; p++) {
          y = v[p + 1 < n ? p + 1 : 0];
          z = v[p] = (v[p] + XXTEA.mx(sum, y, z, p, e, key)) >>> 0;
        }
      }
      return v;
    },

    decrypt: function (v, key) {
      var n = v.length;
      if (n < 2) return v;
      var rounds = 6 + Math.floor(52 / n), sum = (rounds * XXTEA.DELTA) >>> 0, y = v[0], z, e, p;
      while (rounds-- > 0) {
        e = (sum >>> 2) & 3;
        for (p = n - 1; p >= 0; p--) {
          z = v[p > 0 ? p - 1 : n - 1];
          y = v[p] = (v[p] - XXTEA.mx(sum, y, z, p, e, key)) >>> 0;
        }
        sum = (sum - XXTEA.DELTA) >>> 0;
      }
      return v;
    },

    // Bytes (a binary string) to little-endian words, zero-padded to whole words.
    toWords: function (bytes, minWords) {
      var words = [], count = Math.max(Math.ceil(bytes.length / 4), minWords || 0);
      for (var i = 0; i < count; i++) {
        var w = 0;
        for (var b = 3; b >= 0; b--) w = (w << 8) | (bytes.charCodeAt(4 * i + b) & 255 || 0);
        words.push(w >>> 0);
      }
      return words;
    },

    toBytes: function (words) {
      var out = "";
      for (var i = 0; i < words.length; i++)
        out += String.fromCharCode(words[i] & 255, (words[i] >>> 8) & 255, (words[i] >>> 16) & 255, words[i] >>> 24);
      return out;
    },

    // The first 16 bytes of a text as the 4 key words (zero-padded).
    key: function (text) {
      return XXTEA.toWords(String(text).substring(0, 16), 4).slice(0, 4);
    }
  };

  function legacyPasswordKey() {
    var key = LEGACY_PASSWORD_KEY;
    var configured = Config.get("security.legacyPasswordKey", LEGACY_PASSWORD_KEY);
    if (typeof configured == "string" && configured !== "") key = configured;
    return XXTEA.key(key);
  }

  // The text as bytes: characters above U+00FF become their UTF-8 bytes.
  function passwordBytes(text) {
    text = String(text);
    return /[^\x00-\xff]/.test(text) ? unescape(encodeURIComponent(text)) : text;
  }

  // The legacy form: code 1, then Base64 of the XXTEA-encrypted bytes (zero-padded to whole
  // words, at least two). A password holds no NUL, so the padding is dropped on the way back.
  function encodePassword(text) {
    if (text === undefined || text === null) return text;
    var words = XXTEA.encrypt(XXTEA.toWords(passwordBytes(text), 2), legacyPasswordKey());
    return LEGACY_PASSWORD_MARK + File.codec(16, XXTEA.toBytes(words));
  }

  // Reverses encodePassword; any other value (or a malformed legacy value) is returned as it is.
  function decodePassword(text) {
    if (typeof text != "string" || text.charAt(0) != LEGACY_PASSWORD_MARK) return text;
    var body = text.substring(1);
    if (body.length % 4 != 0 || !/^[A-Za-z0-9+\/]*={0,2}$/.test(body)) return text;
    var bytes = File.codec(17, body);
    if (typeof bytes != "string" || bytes.length < 8 || bytes.length % 4 != 0) return text;
    var plain = XXTEA.toBytes(XXTEA.decrypt(XXTEA.toWords(bytes), legacyPasswordKey()));
    return plain.replace(/\x00+$/, "");
  }

  // The public names.
  var names = {
    Clock: Clock,
    putOwn: putOwn,
    pad2: pad2,
    timeStamp: timeStamp,
    asideName: asideName,
    moveAside: moveAside,
    describeError: describeError,
    withLock: withLock,
    Config: Config,
    S: S,
    X: X,
    isArray: isArray,
    dump: dump,
    copyObject: copyObject,
    copy: copy,
    merge: merge,
    foreach: foreach,
    isDefined: isDefined,
    getProperty: getProperty,
    setProperty: setProperty,
    getParam: getParam,
    compare: compare,
    compareObjects: compareObjects,
    findElement: findElement,
    arrayRemove: arrayRemove,
    filterArray: filterArray,
    intersectStringArray: intersectStringArray,
    hex: hex,
    dumpBin: dumpBin,
    numToBin: numToBin,
    binToNum: binToNum,
    binToString: binToString,
    utf8Encode: utf8Encode,
    utf8Text: utf8Text,
    escapeControls: escapeControls,
    round: round,
    rand: rand,
    convertValue: convertValue,
    checkPassword: checkPassword,
    getUniqueID: getUniqueID,
    parseXML: parseXML,
    CSVParse: CSVParse,
    CSVField: CSVField,
    CSVJoin: CSVJoin,
    encodePassword: encodePassword,
    decodePassword: decodePassword,
    XXTEA: XXTEA,
    Debug: Debug,
    openTrace: openTrace,
    trace: trace,
    debug: debug,
    error: error,
    log: log,
    echo: echo,
    profile: profile
  };
  for (var name in names) global[name] = names[name];
})(this);
