// preproc.js: the source preprocessor `P`. Turns trace tags written as line comments
// (//#HOOK:, //#DBG:, //#TRC:, //#ERR:, //#PRF:) into code when their kind is enabled, keeps
// every line where it was, and dispatches log records to the registered loggers. With the
// preprocessor off the tags stay comments and cost nothing.
include("scripts/libs/utils.js");
include("scripts/libs/core/file.js");
var P = (function () {
  var has = Object.prototype.hasOwnProperty;

  // ---- tag patterns ------------------------------------------------------------------------
  // Blanks are allowed between the two slashes of a tag's comment and the "#". Ids and literal
  // module names hold no blank, colon or brace.
  var ID = "([\\w.\\-\\/]+)";
  var HOOK_END = new RegExp("\\/\\/[ \\t]*#HOOK:" + ID + "[ \\t]*\\*\\/", "g");
  var HOOK_ALT = new RegExp("\\/\\*[ \\t]*#HOOK:" + ID, "g");
  var HOOK_START = new RegExp("\\/\\/[ \\t]*#HOOK:" + ID, "g");
  // //#TYPE:module:message to the end of the line; a module in braces is an expression.
  var LOG_TAG = /\/\/[ \t]*#(DBG|TRC|ERR):(\{[^}\r\n]*\}|[^:\s{}]+):([^\r\n]*)/g;
  // //#PRF:START:id and //#PRF:STOP:id around the code to measure.
  var PRF_TAG = new RegExp("\\/\\/[ \\t]*#PRF:(START|STOP):" + ID, "g");

  // A text as a single- or double-quoted script literal.
  function quote(text, q) {
    return q + String(text).replace(/[\\'"\r\n]/g, function (c) {
      if (c == "\n") return "\\n";
      if (c == "\r") return "\\r";
      return c == q || c == "\\" ? "\\" + c : c;
    }) + q;
  }

  // A marker comment never closes early.
  function markerText(text) {
    return text.replace(/\*\//g, "* /");
  }

  function marker(text) {
    return "/*[" + markerText(text) + "]*/ ";
  }

  // The expansion of one DBG, TRC or ERR tag: a P.log call on the same line, guarded by the
  // id check for DBG. Each field of the message adds name -> value of the field expression.
  function expandLog(type, module, msg) {
    var modArg, checkArg;
    if (module.charAt(0) == "{") {
      var expr = module.substring(1, module.length - 1);
      modArg = "(" + expr + ")";
      checkArg = quote(type + ":", '"') + " + (" + expr + ")";
    } else {
      modArg = quote(module, "'");
      checkArg = quote(type + ":" + module, '"');
    }
    var params = [], seen = {};
    msg.replace(api.parseRegEx, function (all, name) {
      if (!has.call(seen, name)) {
        seen[name] = true;
        params.push(quote(name, "'") + ": " + name);
      }
      return all;
    });
    var parts = {
      tag: markerText(module),
      check: checkArg,
      module: modArg,
      msg: quote(msg, '"'),
      params: "{" + params.join(", ") + "}"
    };
    return api.replaceList[type].replace(/\{(tag|check|module|msg|params)\}/g, function (all, key) {
      return parts[key];
    });
  }

  // The text of one field for P.getLog: the value, or its dump to the given depth.
  function fieldText(params, name, depth) {
    if (!params || !has.call(params, name)) return undefined;
    var v = params[name];
    if (depth !== undefined && depth !== "") return dump(v, Number(depth));
    return String(v);
  }

  var api = {
    idList: {},
    loggers: {},
    parsingOption: {},
    initialized: false,
    // Expansion templates of the log tags: {tag} is the module as written, {check} the id
    // expression, {module} the module expression, {msg} the message literal and {params} the
    // object literal of the message's fields.
    replaceList: {
      DBG: "/*[DBG:{tag}]*/ if(P.checkID({check})) P.log('DBG', {module}, {msg}, {params});",
      TRC: "/*[TRC:{tag}]*/ P.log('TRC', {module}, {msg}, {params});",
      ERR: "/*[ERR:{tag}]*/ P.log('ERR', {module}, {msg}, {params});"
    },
    // A field inside a message: {name} or {name:N} (N a dump depth).
    parseRegEx: /\{([\w .,@'"\[\]()]+)(?::(\d))?\}/g,
    // Profiling figures of the PRF tags: id -> {count, total, max, start}.
    profiles: {},

    // The first call wraps the global include and File.eval so that every file loaded from
    // then on is preprocessed; every call copies `options` into parsingOption.
    init: function (options) {
      if (!api.initialized) {
        var list = include.list;
        // Same rules as the start-up loader's include: disk first (package for mode "AFS"),
        // once per name through include.list, marked before loading, so a file is evaluated
        // at most once per process even when it failed (a half-run file is never run again,
        // and recursive inclusion stops at the first repetition).
        var wrapper = function (fileName, mode) {
          var marks = wrapper.list;
          if (has.call(marks, fileName) && marks[fileName]) return;
          marks[fileName] = true;
          System.evaluate(fileName, api.parse(load(fileName, mode).content));
        };
        wrapper.list = list;
        global.include = wrapper;
        File.eval = function (name) {
          return System.evaluate(name, api.parse(File.get(name)));
        };
        api.initialized = true;
      }
      for (var k in options)
        if (has.call(options, k)) api.parsingOption[k] = options[k];
    },

    // `code` with the enabled tags expanded; every expansion stays on its tag's line.
    parse: function (code) {
      if (typeof code != "string" || code.indexOf("#") < 0) return code;
      var opt = api.parsingOption;
      if (opt.HOOK) {
        code = code.replace(HOOK_END, function (all, id) {
          return marker("HOOK:" + id) + "}";
        }).replace(HOOK_ALT, function (all, id) {
          return marker("HOOK:" + id) + "} else {";
        }).replace(HOOK_START, function (all, id) {
          return marker("HOOK:" + id) + "if (!P.checkID(" + quote("HOOK:" + id, '"') + ")) {";
        });
      }
      if (opt.DBG || opt.TRC || opt.ERR) {
        code = code.replace(LOG_TAG, function (all, type, module, msg) {
          return opt[type] ? expandLog(type, module, msg) : all;
        });
      }
      if (opt.PRF) {
        code = code.replace(PRF_TAG, function (all, kind, id) {
          var fn = kind == "START" ? "P.profileEnter" : "P.profileExit";
          return marker("PRF:" + kind + ":" + id) + "if(P.checkID(" + quote("PRF:" + id, '"') + ")) " + fn + "(" +
              quote(id, '"') + ");";
        });
      }
      return code;
    },

    // Builds a record and hands it to every logger in registration order. A logger that
    // throws ends the dispatch of that record (the exception reaches the caller).
    log: function (type, module, msg, params) {
      var record = {
        type: type,
        module: module,
        date: new Date().getTime(),
        msg: msg,
        params: params === undefined ? {} : copyObject(params, 5)
      };
      var loggers = api.loggers;
      for (var id in loggers)
        if (has.call(loggers, id)) loggers[id](record);
    },

    setLogger: function (id, fn) {
      if (typeof fn == "function") api.loggers[id] = fn;
      else delete api.loggers[id];
    },

    // `format` with {date}, {module} and {msg} of `record`; the fields of the message are
    // replaced by the values of `params` of the same name ({name:N}: dumped to depth N). A
    // field without a value stays as it is.
    getLog: function (format, record) {
      return String(format).replace(/\{(date|module|msg)\}/g, function (all, key) {
        if (key == "date") return new Date(record.date).format();
        if (key == "module") return String(record.module);
        return String(record.msg).replace(api.parseRegEx, function (field, name, depth) {
          var text = fieldText(record.params, name, depth);
          return text === undefined ? field : text;
        });
      });
    },

    setID: function (id, enabled) {
      api.idList[id] = enabled;
    },

    // True when `id` is enabled, or the part of `id` before its first "/" is.
    checkID: function (id) {
      var list = api.idList, v = list[id];
      if (v === true) return true;
      if (typeof id != "string") id = String(id);
      if (v && has.call(list, id)) return true;
      var slash = id.indexOf("/");
      if (slash <= 0) return false;
      var head = id.substring(0, slash);
      return !!list[head] && has.call(list, head);
    },

    // Entry and exit of a PRF-tagged section: counts, total and longest time per id.
    profileEnter: function (id) {
      var p = has.call(api.profiles, id) ? api.profiles[id] : (api.profiles[id] = {count: 0, total: 0, max: 0});
      p.start = new Date().getTime();
    },

    profileExit: function (id) {
      var p = has.call(api.profiles, id) ? api.profiles[id] : undefined;
      if (!p || p.start === undefined) return;
      var ms = new Date().getTime() - p.start;
      p.start = undefined;
      p.count++;
      p.total += ms;
      if (ms > p.max) p.max = ms;
      debug("Profile", "Profile '{0}' -> {1} ms", id, ms);
    }
  };
  return api;
})();
