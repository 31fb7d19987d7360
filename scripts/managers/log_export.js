// log_export.js: LogExport, the command line's way to write one of the log manager's CSV
// exports to a file, with or without the agent running (the database is only read):
//   rk2 -export logs|system|statistics -file <path> [-from <date>] [-to <date>]
//       [-nodes <id>,<id>...] [-limit <rows>]
// Dates are milliseconds since 1970 or local "YYYY-MM-DD[THH:MM[:SS]]". The file holds exactly
// what the web interface's download holds (the statistics export with its byte-order mark).
// Texts are in the language of the agent's settings. Exit status: 0 written, 1 failed (the
// reason printed), 2 written but cut by the row limit (logExportLimit, or -limit): the file then
// holds the newest rows, oldest first, and the console says how many of how many.
include("scripts/libs/utils.js");
include("scripts/libs/settings.js");
include("scripts/libs/core/file.js");

// Outside the agent nobody gave the main settings: read them here.
if (!Config.settings()) Config.use(new Settings("configs/config.js", "scripts/configs/default_cfg.js"));

include("scripts/libs/labels.js");
include("scripts/libs/db.js");
include("scripts/libs/dictionnary.js");
include("scripts/managers/log_manager.js");

var LogExport = {
  KINDS: ["logs", "system", "statistics"],
  USAGE: "Usage: rk2 -export logs|system|statistics -file <path> [-from <date>] [-to <date>] " +
         "[-nodes <id>,<id>...] [-limit <rows>]\n  dates: milliseconds since 1970 or YYYY-MM-DD[THH:MM[:SS]] (local time)",

  // A date argument in milliseconds, undefined when absent; throws on a text that is no date.
  parseDate: function (text) {
    if (text === undefined || text === "") return undefined;
    if (/^\d+$/.test(text)) return Number(text);
    var m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2}))?)?$/.exec(text);
    if (!m) throw new Error("Invalid date '" + text + "'");
    return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] || 0), Number(m[5] || 0),
                    Number(m[6] || 0)).getTime();
  },

  // The options of the command line: {kind, file, from, to, nodes, limit}; throws on an error.
  options: function (args) {
    var kind = args["-export"], file = args["-file"];
    if (LogExport.KINDS.indexOf(kind) < 0) throw new Error("Unknown export '" + kind + "'");
    if (!file) throw new Error("No output file (-file)");
    var limit = args["-limit"];
    if (limit !== undefined && limit !== "" && !/^\d+$/.test(limit)) throw new Error("Invalid row limit '" + limit + "'");
    return {kind: kind, file: file, from: LogExport.parseDate(args["-from"]), to: LogExport.parseDate(args["-to"]),
            nodes: args["-nodes"] ? String(args["-nodes"]).split(",") : undefined,
            limit: limit === undefined || limit === "" ? undefined : Number(limit)};
  },

  // The query of a log export: dates as conditions, oldest first.
  query: function (o) {
    var where = [];
    if (o.from !== undefined) where.push({column: "date", op: ">=", value: o.from});
    if (o.to !== undefined) where.push({column: "date", op: "<=", value: o.to});
    var q = {filterList: [], sort: "date", dir: "ASC"};
    if (o.kind == "logs") {
      where.push({column: "type", op: "<=", value: 1});
      if (o.nodes) q.nodeList = o.nodes;
    } else {
      where.push({column: "type", op: "=", value: 4}, {column: "level", op: ">=", value: 1});
    }
    q.where = where;
    return q;
  },

  // Writes the export; the exit status (0 written, 1 failed, 2 cut; the outcome printed).
  run: function (args) {
    var o;
    try {
      o = LogExport.options(args);
    } catch (e) {
      System.print(e.message + "\n" + LogExport.USAGE);
      return 1;
    }
    if (!File.status(DB.file)) {
      System.print("No database: " + DB.file);
      return 1;
    }
    if (!DB.init() || !Dictionnary.init()) {
      System.print("Unable to open the database " + DB.file);
      return 1;
    }
    if (o.limit !== undefined) {
      LogManager.settings = {get: function (path) { return path == "logExportLimit" ? o.limit : Config.get(path); },
                             set: function () {}, save: function () {}};
    }
    var ok, info = {};
    if (o.kind == "statistics") {
      var nodes = o.nodes;
      if (!nodes) {
        nodes = [];
        var rows = DB.query("SELECT nodeID FROM nodes ORDER BY nodeID;") || [];
        for (var i = 0; i < rows.length; i++) nodes.push(rows[i].nodeID);
      }
      var to = o.to !== undefined ? o.to : Date.now();
      var from = o.from !== undefined ? o.from : to - 365 * 86400000 + 1;
      var f = new File();
      ok = f.open(o.file, "wb");
      if (ok) {
        try {
          ok = f.write("\xEF\xBB\xBF" + LogManager.exportStatistics({nodeIDList: nodes, from: from, to: to})) !== false;
        } finally {
          f.close();
        }
      }
    } else {
      try {
        ok = LogManager.exportToFile(o.kind, o.file, LogExport.query(o), info);
      } catch (e) {
        System.print("Unable to export: " + (e && e.message !== undefined ? e.message : describeError(e)));
        ok = false;
      }
    }
    DB.close();
    if (!ok) {
      System.print("Unable to write " + o.file);
      return 1;
    }
    if (info.cut) {
      System.print(S("Export written to {0}, cut to the row limit {1}: it holds the newest {2} of {3} rows (-limit or " +
                     "the setting logExportLimit sets another limit)", o.file, info.limit, info.rows, info.total));
      return 2;
    }
    System.print("Export written to " + o.file);
    return 0;
  },

  // The command line as {word: following word} for the words of this command.
  argsOf: function (argv) {
    var out = {}, words = ["-export", "-file", "-from", "-to", "-nodes", "-limit"];
    for (var i = 0; i < words.length; i++) {
      var at = System.getArg(words[i]);
      if (at) out[words[i]] = at + 1 < argv.length ? argv[at + 1] : "";
    }
    return out;
  }
};
