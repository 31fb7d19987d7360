// settings.js: the Settings class and loadUserFile. A Settings object pairs a user
// configuration file (configs/...) with a file of defaults, answers reads by path with the
// user's value or the default (writing the default into the user's tree on first use), and
// writes the user file back atomically. loadUserFile evaluates configuration and user files
// apart from the application's globals and hands back plain data only. Debug.getConfig (the
// debug settings of scripts/libs/utils.js) lives here too.
//
// Text. Settings hold text as the rest of the agent does: UTF-8 bytes in a byte string. Every
// string of a tree (values and names) read from a file or given to set is in that form, so a
// value reaches files, paths and the database as the same bytes it is saved as:
//  - a \uHHHH escape in a file is the character it names, read as its UTF-8 bytes (a pair of
//    escapes of a surrogate pair is one character; a lone surrogate is U+FFFD); \xHH and raw
//    bytes are bytes (unicodeEscapes);
//  - a string holding a character above U+00FF (UTF-16 text, from an evaluated file or a
//    caller) is kept as its UTF-8 bytes (utf8Data).
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/core/file.js");
include("scripts/libs/core/system.js");

function Settings(settingsFile, defaultsFile) {
  this.settingsFile = settingsFile;
  this.defaultsFile = defaultsFile;
  this.defaultSettings = null;
  this.currentSettings = null;
  this.changed = false;
  this.closed = false;  // by close(): nothing more is written
  this.mutex = Settings.getMutex(settingsFile);
  this.load();
}

// ---- loadUserFile ------------------------------------------------------------------------------

// Names that cannot be declared with "var": a global property carrying one is left out of the
// declaration list instead of making every file fail to compile.
Settings.reservedWords = (function () {
  var words = ("break case catch class const continue debugger default delete do else enum export " +
               "extends false finally for function if implements import in instanceof interface let new " +
               "null package private protected public return static super switch this throw true try " +
               "typeof var void while with yield eval arguments").split(" ");
  var table = {};
  for (var i = 0; i < words.length; i++) table[words[i]] = true;
  return table;
})();

// The evaluation wrapper, run in a fresh global environment (System.evaluateIsolated). %SOURCE%
// is replaced by the file's text as a string literal, so nothing in the file can change the
// wrapper's structure. Before the file runs, the wrapper keeps its own JSON.stringify and String
// and removes Duktape.fin: a finalizer would run later on the application's own thread, where
// it could reach the application's globals. The file's value leaves as JSON text (or an error
// text), so no object of the file's environment (getters, proxies, functions, altered
// prototypes) ever reaches the application. Result: "V" + JSON, "U" (no value) or "E" + error.
// The file runs in `run`, whose scope holds nothing of the wrapper.
Settings.wrapper = [
  "(function (run, source, stringify, toText, duk) {",
  "  if (duk) {",
  "    delete duk.fin;",
  "    if (duk.fin !== undefined) return 'Efinalizers cannot be disabled';",
  "  }",
  "  try {",
  "    var value = run(source);",
  "    var text = value === undefined ? undefined : stringify(value);",
  "    return typeof text == 'string' ? 'V' + text : 'U';",
  "  } catch (e) {",
  "    var message;",
  "    try { message = toText(e); } catch (e2) { message = 'an exception that cannot be shown'; }",
  "    return 'E' + message;",
  "  }",
  "})(function () { var userFile; eval(arguments[0]); return userFile; }, %SOURCE%,",
  "   JSON.stringify, String, typeof Duktape == 'object' ? Duktape : undefined)"
].join("\n");

// The declaration list: "var <name> = undefined;" for every enumerable global property not in
// `exceptionList` (an array of names or an object whose keys are names). All on one line, so
// the line numbers of errors in the file stay those of the file.
Settings.declarations = function (exceptionList) {
  var excepted = {};
  if (exceptionList instanceof Array) {
    for (var i = 0; i < exceptionList.length; i++) excepted[exceptionList[i]] = true;
  } else if (exceptionList && typeof exceptionList == "object") {
    for (var k in exceptionList) excepted[k] = true;
  }
  var list = [];
  for (var name in global) {
    if (Object.prototype.hasOwnProperty.call(excepted, name)) continue;
    if (!/^[A-Za-z_$][A-Za-z0-9_$]*$/.test(name) || Settings.reservedWords.hasOwnProperty(name)) continue;
    list.push("var " + name + " = undefined;");
  }
  return list.join(" ");
};

// "name = <literal>;": the form in which settings files are written (Settings.format).
Settings.ASSIGNED_LITERAL = /^\s*[A-Za-z_$][A-Za-z0-9_$]*\s*=\s*([\s\S]*?)[\s;]*$/;

// The value of a file's text of the form "name = <data literal>", read without running
// anything, as plain data; undefined when the text is not of that form.
Settings.readData = function (text) {
  var m = Settings.ASSIGNED_LITERAL.exec(text);
  if (!m) return undefined;
  var value;
  try {
    value = System.readLiteral(m[1]);
  } catch (e) {
    return undefined;
  }
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
};

// A \u escape of a character above U+007F (or an escaped surrogate pair), or an escaped
// backslash, which is skipped so that "\\u00e9" stays the text \u00e9.
Settings.UNICODE_ESCAPE = /\\\\|\\u([dD][89abAB][0-9a-fA-F]{2})\\u([dD][c-fC-F][0-9a-fA-F]{2})|\\u([0-9a-fA-F]{4})/g;

// A file's text with each \u escape of a character above U+007F replaced by the \x escapes of
// its UTF-8 bytes: in a string literal the character then reads as those bytes.
Settings.unicodeEscapes = function (text) {
  if (text.indexOf("\\u") < 0) return text;
  return text.replace(Settings.UNICODE_ESCAPE, function (all, high, low, unit) {
    if (all.length == 2) return all;
    var units = high ? String.fromCharCode(parseInt(high, 16), parseInt(low, 16)) : String.fromCharCode(parseInt(unit, 16));
    if (units.charCodeAt(0) < 0x80) return all;
    var bytes = utf8Encode(units), out = "";
    for (var i = 0; i < bytes.length; i++) out += "\\x" + hex(bytes.charCodeAt(i), 2);
    return out;
  });
};

// True when a string of `v` (a value or a name, at any depth of arrays and plain objects)
// holds a character above U+00FF.
Settings.hasWideText = function (v) {
  if (typeof v == "string") return /[^\x00-\xff]/.test(v);
  if (!Settings.isObject(v)) return false;
  var kind = Object.prototype.toString.call(v), i;
  if (kind == "[object Array]") {
    for (i = 0; i < v.length; i++)
      if (Settings.hasWideText(v[i])) return true;
  } else if (kind == "[object Object]") {
    for (i in v)
      if (Settings.hasOwn(v, i) && (Settings.hasWideText(i) || Settings.hasWideText(v[i]))) return true;
  }
  return false;
};

// A copy of settings data with every string (values and names) in the agent's form (utf8Text).
Settings.utf8Copy = function (v) {
  if (typeof v == "string") return utf8Text(v);
  if (!Settings.isObject(v)) return v;
  var kind = Object.prototype.toString.call(v), i, result;
  if (kind == "[object Array]") {
    result = [];
    for (i = 0; i < v.length; i++) result[i] = Settings.utf8Copy(v[i]);
    return result;
  }
  if (kind != "[object Object]") return v;
  result = {};
  for (i in v)
    if (Settings.hasOwn(v, i)) putOwn(result, utf8Text(i), Settings.utf8Copy(v[i]));
  return result;
};

// `v` itself when every string in it is a byte string, else its copy by utf8Copy.
Settings.utf8Data = function (v) {
  return Settings.hasWideText(v) ? Settings.utf8Copy(v) : v;
};

// Reads the file `path` (disk first, then the package) as "name = value" and returns the
// assigned value as plain data (objects, arrays, strings, numbers, booleans, null; what JSON
// can carry), or null when it cannot be read. A file whose value is a data literal (every file
// the agent writes) is read as data, without running anything; any other file is evaluated in
// a fresh global environment in which every global name of the application reads as
// undefined, and an evaluation that does not end within the host's bound ends the process.
// Text comes back as UTF-8 bytes (see the head of this file).
function loadUserFile(path, exceptionList) {
  var cause;
  try {
    var text = File.get(path);
    if (text.substring(0, 3) == "\xEF\xBB\xBF") text = text.substring(3);
    text = Settings.unicodeEscapes(text);
    var data = Settings.readData(text);
    if (data !== undefined) return Settings.utf8Data(data);
    if (typeof System.evaluateIsolated != "function")
      throw new Error("this host cannot evaluate files apart from the application");
    var source = Settings.declarations(exceptionList) + " userFile = " + text + "\n";
    var result = System.evaluateIsolated(path, Settings.wrapper.replace("%SOURCE%", function () {
      return JSON.stringify(source);
    }));
    var kind = typeof result == "string" ? result.charAt(0) : "";
    if (kind == "V") return Settings.utf8Data(JSON.parse(result.substring(1)));
    if (kind == "U") return null;
    cause = kind == "E" ? result.substring(1) : "no result";
  } catch (e) {
    // Read nothing from an object thrown out of the file's environment: its properties could
    // be accessors written by the file. Errors of this function itself are primitives here or
    // plain errors of the application.
    cause = e instanceof Error ? e.message : typeof e == "object" && e !== null ? "an exception" : String(e);
  }
  error("loadUserFile", "Unable to evaluate content of file '{0}': {1}", path, cause);
  return null;
}

// ---- Settings ------------------------------------------------------------------------------------

// One lock per user file, shared by every Settings object of that file in this process.
Settings.mutexes = {};

Settings.getMutex = function (file) {
  var key = String(file);
  if (!Object.prototype.hasOwnProperty.call(Settings.mutexes, key)) Settings.mutexes[key] = new Mutex();
  return Settings.mutexes[key];
};

// The names of a path, each in the agent's form of text (utf8Text), as the tree holds them.
// UTF-8 bytes never hold a full stop, so a dotted path is converted before it is split.
Settings.getPathItems = function (path) {
  if (path === undefined || path === null || path === "") return [];
  if (!(path instanceof Array)) return utf8Text(path).split(".");
  var items = path.slice();
  for (var i = 0; i < items.length; i++)
    if (typeof items[i] == "string") items[i] = utf8Text(items[i]);
  return items;
};

Settings.hasOwn = function (obj, name) {
  return Object.prototype.hasOwnProperty.call(obj, name);
};

Settings.isObject = function (v) {
  return v !== null && typeof v == "object";
};

// A plain object: the kind of node whose entries are completed from the defaults.
Settings.isTree = function (v) {
  return Object.prototype.toString.call(v) == "[object Object]";
};

// The value at `items` in `tree` through own properties only; undefined when a link is missing.
Settings.lookup = function (tree, items) {
  var node = tree;
  for (var i = 0; i < items.length; i++) {
    if (!Settings.isObject(node) || !Settings.hasOwn(node, items[i])) return undefined;
    node = node[items[i]];
  }
  return node;
};

// Deep copy of settings data: objects, arrays and dates are copied, other values shared.
Settings.copy = function (v) {
  if (!Settings.isObject(v)) return v;
  var kind = Object.prototype.toString.call(v);
  var i, result;
  if (kind == "[object Array]") {
    result = [];
    for (i = 0; i < v.length; i++) result[i] = Settings.copy(v[i]);
    return result;
  }
  if (kind == "[object Date]") return new Date(v.getTime());
  if (kind != "[object Object]") return v;
  result = {};
  for (i in v)
    if (Settings.hasOwn(v, i)) putOwn(result, i, Settings.copy(v[i]));
  return result;
};

// The text of a settings file.
Settings.format = function (tree) {
  return "cfg =" + dump(tree, 10);
};

// Writes `tree` as a settings file; "" or the cause of the failure.
Settings.writeTree = function (path, tree) {
  try {
    return File.writeAtomic(path, Settings.format(tree));
  } catch (e) {
    return e && e.message !== undefined ? String(e.message) : String(e);
  }
};

// Largest settings file read, in bytes: far below the heap (32 MiB by default), which holds the
// text, its reading and the tree at once. Settings files are a few kilobytes.
Settings.maxFileSize = 4 * 1024 * 1024;

// Why the settings file `path` (which exists) is not to be read at all, or "": only a regular
// file (a link is followed) of at most maxFileSize bytes is read. Reading a FIFO or a device
// could wait for ever; a file beyond the heap's reach cannot be read.
Settings.unreadable = function (path) {
  var target = File.resolveLinks(path), st = File.status(target);
  if (!st) return "it is a symbolic link to nothing";
  if (st.kind != "file") return "it is not a regular file (" + st.kind + ")";
  if (st.size > Settings.maxFileSize)
    return "it is too large (" + st.size + " bytes; at most " + Settings.maxFileSize + " are read)";
  return "";
};

Settings.prototype.load = function () {
  this.defaultSettings = null;
  this.currentSettings = null;
  this.changed = false;
  this.keepFile = "";  // why the user's file must not be overwritten ("": it may be)

  if (typeof this.defaultsFile == "string") {
    var defaults = loadUserFile(this.defaultsFile);
    if (Settings.isTree(defaults)) this.defaultSettings = defaults;
    else error("Settings", "Unable to load default settings file: {0}", this.defaultsFile);
  }

  var st = File.status(this.settingsFile);
  if (!st && this.defaultSettings) {
    var dir = File.pathInfo(this.settingsFile).dir;
    File.createPath(dir);
    var cause = Settings.writeTree(this.settingsFile, this.defaultSettings);
    if (cause) error("Settings", "Unable to create settings file '{0}': {1}", this.settingsFile, cause);
    st = File.status(this.settingsFile);
  }

  var unreadable = st ? Settings.unreadable(this.settingsFile) : "";
  if (unreadable) {
    // Kept as it is: never read, copied or overwritten.
    error("Settings", "Settings file '{0}' is not read: {1}; it is kept as it is and the default settings are used",
          this.settingsFile, unreadable);
    this.keepFile = "the file was not read (" + unreadable + ")";
    if (this.defaultSettings) this.currentSettings = Settings.copy(this.defaultSettings);
    if (!this.defaultSettings && !this.currentSettings) throw new Error("Unable to load settings");
    return;
  }

  var current = st ? loadUserFile(this.settingsFile) : null;
  if (Settings.isTree(current)) {
    this.currentSettings = current;
  } else {
    error("Settings", "Unable to load user settings file: {0}", this.settingsFile);
    if (st) this.keepBrokenFile();
    if (this.defaultSettings) {
      // Run on the defaults; the tree is the user's own copy, so changes never reach the
      // defaults. A file that could not be created is still to be written.
      this.currentSettings = Settings.copy(this.defaultSettings);
      this.changed = !st;
    }
  }
  if (!this.defaultSettings && !this.currentSettings) throw new Error("Unable to load settings");
};

// A user file that exists but cannot be loaded is copied aside as "<file>.broken-<stamp>"
// before anything could overwrite it (an identical copy kept earlier is reused). When no copy
// can be made, saves are refused so that the user's file survives.
Settings.prototype.keepBrokenFile = function () {
  var file = this.settingsFile;
  var info = File.pathInfo(file);
  var content = File.status(file).type == "file" ? File.get(file) : undefined;
  var kept = "";
  if (content !== undefined) {
    var earlier = File.openDir(info.dir + "/" + info.file + ".broken-*");
    for (var i = 0; i < earlier.length && !kept; i++) {
      var name = info.dir + "/" + earlier[i].name;
      if (earlier[i].type == "file" && File.get(name) === content) kept = name;
    }
    if (!kept) {
      var target = asideName(file), original = File.status(File.resolveLinks(file));
      // The copy keeps the original's permissions (it may hold passwords).
      if (File.copy(file, target) && (!original || File.chmod(target, original.mode)) && File.get(target) === content)
        kept = target;
    }
  }
  if (kept) {
    error("Settings", "Settings file '{0}' kept as '{1}'; running on the default settings", file, kept);
  } else {
    this.keepFile = "the unreadable file could not be kept aside";
    error("Settings", "Unable to keep a copy of settings file '{0}'; it will not be overwritten", file);
  }
};

// The live value at `items`, with defaults materialised into the user's tree (no copy).
Settings.prototype.resolve = function (items, defaultValue) {
  var value = Settings.lookup(this.currentSettings, items);
  var defaults = Settings.lookup(this.defaultSettings, items);
  if (value === undefined) {
    value = defaults !== undefined ? defaults : defaultValue;
    if (value !== undefined) {
      value = Settings.utf8Data(Settings.copy(value));
      this.set(items, value);
    }
    return value;
  }
  // Complete the user's subtree with every default it lacks. Arrays are values, not trees: a
  // user's list replaces the default list as a whole.
  if (Settings.isTree(value) && Settings.isTree(defaults)) {
    for (var name in defaults)
      if (Settings.hasOwn(defaults, name)) this.resolve(items.concat([name]));
  }
  return value;
};

Settings.prototype.get = function (path, defaultValue) {
  return Settings.copy(this.resolve(Settings.getPathItems(path), defaultValue));
};

Settings.prototype.set = function (path, value) {
  if (!Settings.isObject(this.currentSettings)) return undefined;
  var items = Settings.getPathItems(path);
  if (!items.length) return undefined;
  value = Settings.utf8Data(value);
  var node = this.currentSettings;
  for (var i = 0; i < items.length - 1; i++) {
    var next = Settings.hasOwn(node, items[i]) ? node[items[i]] : undefined;
    if (!Settings.isObject(next)) {
      if (value === undefined) return undefined;  // nothing to remove
      next = {};
      putOwn(node, items[i], next);
      this.changed = true;
    }
    node = next;
  }
  var last = items[items.length - 1];
  var present = Settings.hasOwn(node, last);
  if (value === undefined) {
    if (present) {
      delete node[last];
      this.changed = true;
    }
    return node;
  }
  var old = present ? node[last] : undefined;
  if (!present || (old !== value && !(old !== old && value !== value))) {
    putOwn(node, last, value);
    this.changed = true;
  }
  return node;
};

Settings.prototype["delete"] = function (path) {
  return this.set(path, undefined);
};

// Writes the user file when something changed. True when the file holds the settings, false
// (with the cause logged and `changed` still set) when it could not be written. `changed` is
// looked at under the file's lock: a save under way on another thread has cleared it before
// its file is written, and a save meanwhile (the one of the stop) waits for that write to end
// instead of returning at once, while the file still holds the old settings.
Settings.prototype.save = function () {
  return Settings.saveLocked(this, false);
};

// The last save of the run (the stop's): saves what changed, and from then on no save writes
// the file. A save begun later on another thread would be cut short by the end of the process,
// leaving its temporary file behind; changes made after the stop stay in memory (a trace line
// says so). True when the file holds the settings.
Settings.prototype.close = function () {
  return Settings.saveLocked(this, true);
};

// save and close: every look at `changed` and `closed` and the write itself under the file's
// lock; `last` closes the settings.
Settings.saveLocked = function (self, last) {
  var cause = withLock(self.mutex, ["Settings", "Unable to save settings file '{0}': cannot take its lock", self.settingsFile],
                       function () {
                         if (self.closed && self.changed) return null;
                         if (last) self.closed = true;
                         if (!self.changed) return "";
                         if (!Settings.isObject(self.currentSettings)) return "no settings loaded";
                         if (self.keepFile) return self.keepFile;
                         // Cleared before the text is taken: a change made while the file is
                         // written marks the settings changed again.
                         self.changed = false;
                         return Settings.writeTree(self.settingsFile, self.currentSettings);
                       });
  if (cause === undefined) return false;
  if (cause === null) {
    trace("Settings", "Settings file '{0}' is not saved: changes made after the stop are not written", self.settingsFile);
    return false;
  }
  if (!cause) return true;
  self.changed = true;
  error("Settings", "Unable to save settings file '{0}': {1}", self.settingsFile, cause);
  return false;
};

// ---- debug settings ----------------------------------------------------------------------------
// The Debug configuration of scripts/libs/utils.js read from its settings file: here rather than
// in utils.js, which uses no Settings.

Debug.DEFAULT_TRACE_SIZE = 1024;

// The trace file size of the setting maxKBytes: a finite number of kilobytes, at least 1;
// anything else (0, negative, text) would make a new file per line or none ever, and is the
// default instead, with a logged warning.
Debug.traceSize = function (value) {
  if (value === undefined) return Debug.DEFAULT_TRACE_SIZE;
  if (typeof value == "number" && isFinite(value) && value >= 1) return value;
  trace("Debug", "WARNING : trace size maxKBytes {0} is not a number of kilobytes of at least 1; {1} is used",
        uneval(value), Debug.DEFAULT_TRACE_SIZE);
  return Debug.DEFAULT_TRACE_SIZE;
};

// Loads configs/debug.js over scripts/configs/debug_cfg.js and applies it.
Debug.getConfig = function () {
  try {
    var existed = !!File.status("configs/debug.js");
    var settings = new Settings("configs/debug.js", "scripts/configs/debug_cfg.js");
    var debugArg = !!System.getArg("-debug");
    Debug.enabled = !!(Debug.enabled || settings.get("enabled") || debugArg ||
        (System.product && System.product.vRelease == "beta"));
    Debug.console = !!(settings.get("console") || debugArg);
    if (Debug.console) System.openConsole();
    // The developer-mode access code is a setting whose default is the built-in code.
    var code = settings.get("developer"), key = settings.get("developerKey");
    Debug.developer = code !== undefined && code !== null && code !== "" &&
        key !== undefined && key !== null && key !== "" && String(code) === String(key);
    Debug.baseFileName = settings.get("baseFileName", Debug.baseFileName);
    Debug.verbose = settings.get("verbose", {}) || {};
    if (Debug.enabled) {
      for (var module in Debug.verbose)
        if (Debug.verbose[module] > 0) P.setID("DBG:" + module, true);
      // A configuration read again in the same run keeps tracing into the same file.
      if (!Debug.traceFile || Debug.traceBase != Debug.baseFileName) {
        openTrace(Debug.baseFileName);
        Debug.traceBase = Debug.baseFileName;
      }
    }
    // Once the trace file is open, so that a warning about the size reaches it.
    Debug.maxKBytes = Debug.traceSize(settings.get("maxKBytes"));
    if (!existed) settings.save();
  } catch (e) {
    trace("run.js", "Error while initializing debug handler: {0}", e);
  }
};
