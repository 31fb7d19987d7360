// log_queries.js: LogQueries, the read side of the log manager: the statistics query, the event
// and system-log queries, the node data of the graphs and the CSV exports (events, system log,
// statistics) that the web interface and the -export command (log_export.js) call. Its
// functions are installed on LogManager under their public names (install, called by
// log_manager.js, which owns the recording side and the state both sides share: settings,
// pageSize, yieldEveryMs, the node manager given to LogManager.use). Reads only: nothing here
// writes to the database.
//
// Invariants:
//  1. Queries and exports read in pages of at most pageSize rows and give the heap lock away
//     between pages, so no export holds it for long whatever the table size; an export with a
//     sink never holds more than one page of text.
//  2. No cell of an export can be read as a formula by a spreadsheet: a text cell beginning
//     with =, +, -, @, a tab or a carriage return is written with a single quote in front
//     (inside its quoted field); a cell that is a plain decimal number ("-1", "-12.5", "+3",
//     "-2e-3") is data and is written as it is.
//  3. An event or system-log export cut by its row limit keeps the newest rows (by date, then
//     logID), written in the query's order, and tells its caller so (info.cut).
include("scripts/libs/utils.js");
include("scripts/libs/core/file.js");
include("scripts/libs/db.js");
include("scripts/libs/dictionnary.js");
include("scripts/libs/labels.js");

var LogQueries = (function () {
  var has = Object.prototype.hasOwnProperty;

  // The log manager these functions are installed on, and the helpers it shares (install).
  var LM = null, TYPE = null;
  var setting, yielder, nextMidnight, eventOf, num, add, textList, nodeManager;

  var DAY_MS = 86400000;

  // Columns of logs a query may sort or filter by.
  var LOG_COLUMNS = ["logID", "date", "module", "type", "level", "event"];
  var OPERATORS = ["=", "<", ">", "<=", ">=", "!=", "<>"];

  // Export rows of the statistics: key, label key, how the value is written.
  var STAT_EXPORT_ROWS = [
    ["Stats.ActiveConsumption", "/Stats/ActiveConsumption", "energy", "kW.h"],
    ["Stats.AverageActivePower", "/Stats/AverageActivePower", "power", "W"],
    ["Stats.ApparentConsumption", "/Stats/ApparentConsumption", "energy", "kVA.h"],
    ["Stats.AverageApparentPower", "/Stats/AverageApparentPower", "power", "VA"],
    ["Stats.UPS.PowerSummary.PresentStatus.ACPresent/0", "/Stats/ACLost", "count"],
    ["Stats.PowerLostTime", "/Stats/PowerLostTime", "duration"],
    ["Stats.UPS.PowerSummary.PresentStatus.NeedReplacement/1", "/Event/UPS.PowerSummary.PresentStatus.NeedReplacement/1", "count"],
    ["Stats.UPS.PowerSummary.PresentStatus.InternalFailure/1", "/Event/UPS.PowerSummary.PresentStatus.InternalFailure/1", "count"],
    ["Stats.UPS.PowerSummary.PresentStatus.Overload/1", "/Event/UPS.PowerSummary.PresentStatus.Overload/1", "count"],
    ["Stats.UPS.PowerSummary.PresentStatus.Good/0", "/Event/UPS.PowerSummary.PresentStatus.Good/0", "count"],
    ["Stats.System.CommunicationLost/1", "/Stats/CommLost", "count"]
  ];

  var STAT_VALUE_WRITERS = {
    energy: function (v, unit) {
      return S("{0} {1}", Math.round(v / 3600000 * 100) / 100, unit);
    },
    power: function (v, unit) {
      return v > 1000 ? S("{0} {1}", (v / 1000).toFixed(3), "k" + unit) : S("{0} {1}", v, unit);
    },
    count: function (v) {
      return String(v);
    },
    duration: function (v) {
      return typeof v != "number" || !isFinite(v) || v < 0 ? "" : L10N.time(v);
    }
  };

  var BOM = "\xEF\xBB\xBF";

  // ---- helpers ------------------------------------------------------------------------------

  // "000" to "999", and their last two digits: the padded fields of a date without building a
  // string per field.
  var DIGITS3 = [], DIGITS2 = [];
  for (var d3 = 0; d3 < 1000; d3++) DIGITS3.push((d3 < 10 ? "00" : d3 < 100 ? "0" : "") + d3);
  for (var d2 = 0; d2 < 100; d2++) DIGITS2.push(DIGITS3[d2].substring(1));

  // The time-zone offset (ms) of the last quarter hour looked up (clocks change on a quarter hour
  // in every zone): exports run through dates in order, and each time-zone lookup of the engine
  // costs more than the rest of a row.
  var zoneQuarter = NaN, zoneOffset = 0;

  // "YYYY/MM/DD-HH:MM:SS.mmm" in local time.
  function formatDate(date) {
    var t = Number(date);
    if (!isFinite(t)) return "";
    var quarter = Math.floor(t / 900000);
    if (quarter !== zoneQuarter) {
      var d = new Date(t);
      if (isNaN(d.getTime())) return "";
      zoneOffset = d.getTimezoneOffset() * 60000;
      zoneQuarter = quarter;
    }
    var local = t - zoneOffset, days = Math.floor(local / 86400000), inDay = local - days * 86400000;
    if (days !== dayNumber) {
      dayNumber = days;
      dayText = civilDay(days);
    }
    return dayText + DIGITS2[(inDay / 3600000) | 0] + ":" + DIGITS2[((inDay / 60000) | 0) % 60] + ":" +
           DIGITS2[((inDay / 1000) | 0) % 60] + "." + DIGITS3[inDay % 1000];
  }

  // The last local day formatted ("YYYY/MM/DD-"): exports run through dates in order.
  var dayNumber = NaN, dayText = "";

  // "YYYY/MM/DD-" of a day counted from 1970-01-01 (H. Hinnant's days_from_civil inverse, as
  // L10N.format).
  function civilDay(days) {
    var z = days + 719468, era = Math.floor(z / 146097), doe = z - era * 146097;
    var yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
    var doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100)), mp = Math.floor((5 * doy + 2) / 153);
    var day = doy - Math.floor((153 * mp + 2) / 5) + 1, month = mp < 10 ? mp + 3 : mp - 9;
    var year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return year + "/" + DIGITS2[month] + "/" + DIGITS2[day] + "-";
  }

  // The column `fdate` of an export query: the entry's date formatted by the database in the
  // local time of the process, as formatDate gives it (the export test compares both), for the
  // years 1971 to 2037; outside them the database takes the zone rules of another year, so the
  // column is null there and formatDate is used (dateText).
  var LOCAL_DATE = "CASE WHEN date >= 31536000000 AND date < 2145916800000 THEN " +
                   "strftime('%Y/%m/%d-%H:%M:%f', date / 1000.0, 'unixepoch', 'localtime') END AS fdate";

  function dateText(r) {
    return typeof r.fdate == "string" ? r.fdate : formatDate(r.date);
  }

  function nodeName(nodeID) {
    var nm = nodeManager();
    var node = nm && nm.nodeList ? nm.nodeList[nodeID] : undefined;
    var name = node && node.status ? node.status["System.Name"] : undefined;
    return name === undefined || name === null || name === "" ? nodeID : name;
  }

  // Reads a query page after page (invariant 1): the template `sql` (or sql(lastRow), for a
  // first page that differs) gets args + keyArgs(lastRow) + [page size], lastRow being the last
  // row of the page before (null for the first page). Templates put the keyset condition after
  // a range on the key's first column, so that each page starts from the index. Each row goes
  // to onRow, which may return false to stop. The heap lock is given away between pages and
  // every yieldEveryMs of row work. The count of rows read, -1 on a failed query.
  function readPages(sql, args, keyArgs, onRow, maxRows) {
    var last = null, read = 0, yieldNow = yielder();
    for (;;) {
      var size = LM.pageSize;
      if (maxRows !== undefined && maxRows >= 0) size = Math.min(size, maxRows - read);
      if (size <= 0) return read;
      var text = typeof sql == "function" ? sql(last) : sql;
      var rows = DB.query.apply(null, [text].concat(args, keyArgs(last), [size]));
      if (rows === false) return -1;
      for (var i = 0; i < rows.length; i++) {
        read++;
        if (onRow(rows[i]) === false) return read;
        yieldNow();
      }
      if (rows.length < size) return read;
      last = rows[rows.length - 1];
      rows = null;
      System.sleep(0);
    }
  }

  // ---- statistics query ----------------------------------------------------------------------

  function getNodesStats(nodeIDList, from, to, mode) {
    to = Number(to);
    from = Number(from);
    if (!(to > 0)) to = nextMidnight(Clock.now()) - 1;
    if (!(from > 0)) from = to - 365 * DAY_MS + 1;
    var nodes = isArray(nodeIDList) ? nodeIDList : textList(nodeIDList);
    if (mode != "calendar" && mode != "sum") return [];
    var byDate = [], index = Object.create(null), count = 0;
    if (nodes.length) {
      readPages("SELECT logID, date, event FROM logs WHERE type = 2 AND module IN ({0}) AND date >= {1} AND date <= {2} " +
                "AND date >= {3} AND (date > {3} OR logID > {4}) ORDER BY date, logID LIMIT {5};", [nodes, from, to],
                function (r) { return r ? [Number(r.date), Number(r.logID)] : [from - 1, -1]; },
                function (r) {
                  var d = Number(r.date), e = eventOf(r), entry = index[d];
                  if (!entry) {
                    entry = index[d] = {date: d, fdate: formatDate(d), stats: {}};
                    byDate.push(entry);
                  }
                  count++;
                  for (var k in e) if (k.indexOf("Stats.") >= 0) add(entry.stats, k, num(e[k]));
                });
    }
    if (mode == "calendar") return byDate;
    if (!byDate.length) return [{}];
    var sum = {};
    for (var i = 0; i < byDate.length; i++) for (var k in byDate[i].stats) add(sum, k, byDate[i].stats[k]);
    if (sum["Stats.AverageActivePower"] !== undefined) sum["Stats.AverageActivePower"] /= byDate.length;
    return [{stats: sum}];
  }

  // ---- event queries -------------------------------------------------------------------------

  // The WHERE text of a query; every value goes into `args` and the text holds only its
  // placeholder, so no value is ever read as SQL. Throws on an invalid filter.
  function conditions(query, defaults, args) {
    var parts = [];
    var where = query.where !== undefined ? query.where : defaults;
    if (where !== undefined && !isArray(where)) where = [where];
    for (var i = 0; where && i < where.length; i++) parts.push(condition(where[i], args));
    if (query.showAck === "false") parts.push("type = 0");
    else if (query.showAck === "true") parts.push("type IN (0, 1)");
    var nodes = query.nodeList;
    if (typeof nodes == "string") nodes = textList(nodes);
    if (isArray(nodes) && nodes.length) {
      args.push(nodes);
      parts.push("module IN ({" + (args.length - 1) + "})");
    }
    // The newest rows of a cut export (exportRows): from this row on, in date and logID order.
    var from = query.newestFrom;
    if (from) {
      args.push(from.logID === null || from.logID === undefined ? "" : from.logID);
      if (from.date === null || from.date === undefined) {
        parts.push("(date IS NOT NULL OR logID >= '{" + (args.length - 1) + "}')");
      } else {
        args.push(from.date);
        parts.push("(date > '{" + (args.length - 1) + "}' OR (date = '{" + (args.length - 1) + "}' AND logID >= '{" +
                   (args.length - 2) + "}'))");
      }
    }
    var filters = query.filterList;
    if (typeof filters == "string") filters = JSON.parse(filters);
    for (var f = 0; isArray(filters) && f < filters.length; f++) {
      var flt = filters[f] || {};
      if (flt.object == "Log.Status") parts.push(condition({column: "level", op: flt.op, value: flt.value}, args));
      else if (flt.object == "ack")
        parts.push(condition({column: "type", op: "=", value: flt.value === "" || flt.value === undefined ? 0 : flt.value}, args));
    }
    return parts.length ? " WHERE " + parts.join(" AND ") : " WHERE 1 = 1";
  }

  // One condition {column, op, value}: a column of logs, an operator made of = < > ! only, the
  // value as an SQL string literal.
  function condition(c, args) {
    if (typeof c != "object" || c === null || LOG_COLUMNS.indexOf(c.column) < 0)
      throw new Error("Invalid query condition " + dump(c));
    var op = String(c.op === undefined ? "=" : c.op);
    if (op == "==") op = "=";
    op = op.replace(/[^=<>!]/g, "");
    if (OPERATORS.indexOf(op) < 0) throw new Error("Invalid query operator " + dump(c.op));
    args.push(c.value === undefined || c.value === null ? "" : c.value);
    return c.column + " " + op + " '{" + (args.length - 1) + "}'";
  }

  function sortOf(query) {
    var sort = LOG_COLUMNS.indexOf(query.sort) >= 0 ? query.sort : "date";
    var dir = String(query.dir).toUpperCase();
    if (dir != "ASC" && dir != "DESC") {
      sort = "date";
      dir = "DESC";
    }
    return {column: sort, dir: dir};
  }

  // Calls onRow for every row of a query in order (paged by keyset on the sort column and
  // logID; the first page skips `start` rows); stops after `limit` rows (-1: all). The count
  // of rows read, -1 on error.
  function forEachLogRow(query, defaults, columns, onRow, limit) {
    var args = [], where = conditions(query, defaults, args), sort = sortOf(query), n = args.length;
    var cmp = sort.dir == "ASC" ? ">" : "<", col = sort.column;
    var start = Math.max(0, Math.floor(num(query.start)));
    if ((", " + columns + ",").indexOf(", " + col + ",") < 0) columns += ", " + col;
    var head = "SELECT " + columns + " FROM logs" + where;
    var tail = " ORDER BY " + col + " " + sort.dir + ", logID " + sort.dir + " LIMIT {" + (n + 3) + "}";
    var first = head + tail + " OFFSET {" + (n + 2) + "};";
    var next = head + " AND " + col + " " + cmp + "= '{" + n + "}' AND (" + col + " " + cmp + " '{" + n + "}' OR logID " +
               cmp + " {" + (n + 1) + "})" + tail + ";";
    return readPages(function (last) { return last ? next : first; }, args, function (r) {
      return r ? [r[col] === null || r[col] === undefined ? "" : r[col], Number(r.logID), 0] : ["", 0, start];
    }, onRow, limit);
  }

  function countRows(query, defaults) {
    var args = [], where = conditions(query, defaults, args);
    var rows = DB.query.apply(null, ["SELECT COUNT(*) AS number FROM logs" + where + ";"].concat(args));
    return rows === false ? [{number: 0}] : rows;
  }

  function queryEventList(query, defaults) {
    query = query || {};
    var rows = [];
    try {
      var limit = query.limit === undefined ? -1 : Math.floor(num(query.limit));
      var count = countRows(query, defaults);
      forEachLogRow(query, defaults, "logID, date, module, type, level, event", function (r) { rows.push(r); }, limit);
      return [count, rows];
    } catch (e) {
      error("LogManager", "Event query refused: {0}", describeError(e));
      return [[{number: 0}], []];
    }
  }

  function getEventList(query) {
    var r = queryEventList(query, [{column: "level", op: ">", value: 0}]), out = [];
    for (var i = 0; i < r[1].length; i++) {
      var row = r[1][i], e = eventOf(row);
      out.push({logID: Number(row.logID), nodeID: row.module, name: nodeName(row.module), date: Number(row.date),
                type: Number(row.type), level: Number(row.level), object: e.object, value: e.value, ack: Number(row.type)});
    }
    return [r[0], out];
  }

  function getSystemEventList(query) {
    var r = queryEventList(query, [{column: "type", op: "=", value: TYPE.SYSTEM}]), out = [];
    for (var i = 0; i < r[1].length; i++) {
      var row = r[1][i];
      out.push({logID: Number(row.logID), module: row.module, date: Number(row.date), type: Number(row.type),
                level: Number(row.level), event: eventOf(row)});
    }
    return [r[0], out];
  }

  function getEvent(logID) {
    var rows = DB.query("SELECT * FROM logs WHERE logID = {0};", Number(DB.formatNumber(logID)));
    return rows && rows.length ? rows[0] : false;
  }

  // ---- node data for graphs ------------------------------------------------------------------

  function getNodeMeasures(nodeID, objectList, from, to) {
    var out = {}, node = Dictionnary.getID(nodeID);
    objectList = isArray(objectList) ? objectList : textList(objectList);
    for (var i = 0; i < objectList.length; i++) {
      var object = objectList[i], id = Dictionnary.getID(object), values = [];
      putOwn(out, object, {values: values});
      if (node === undefined || id === undefined) continue;
      var before = DB.query("SELECT date, value FROM measures WHERE nodeNumID = {0} AND objectID = {1} AND date < {2} " +
                            "ORDER BY date DESC LIMIT 1;", node, id, Number(from));
      if (before && before.length) values.push([Number(before[0].date), Number(before[0].value)]);
      readPages("SELECT date, value FROM measures WHERE nodeNumID = {0} AND objectID = {1} AND date >= {2} AND date <= {3} " +
                "AND date > {4} ORDER BY date LIMIT {5};", [node, id, Number(from), Number(to)],
                function (r) { return [r ? Number(r.date) : Number(from) - 1]; },
                function (r) { values.push([Number(r.date), Number(r.value)]); });
    }
    return out;
  }

  // The text a stored event holds for an object (see the data model: `object:"name"`).
  function objectPart(object) {
    return "object:" + uneval(String(object));
  }

  function getNodeLogs(nodeID, objectList, from, to) {
    var out = {};
    objectList = isArray(objectList) ? objectList : textList(objectList);
    for (var i = 0; i < objectList.length; i++) {
      var object = objectList[i], values = [], part = objectPart(object);
      putOwn(out, object, {values: values});
      var before = DB.query("SELECT date, event FROM logs WHERE module = '{0}' AND instr(event, '{1}') > 0 AND date < {2} " +
                            "ORDER BY date DESC LIMIT 1;", nodeID, part, Number(from));
      if (before && before.length) values.push([Number(before[0].date), Number(eventOf(before[0]).value)]);
      readPages("SELECT logID, date, event FROM logs WHERE module = '{0}' AND instr(event, '{1}') > 0 AND date >= {2} " +
                "AND date <= {3} AND date >= {4} AND (date > {4} OR logID > {5}) ORDER BY date, logID LIMIT {6};",
                [nodeID, part, Number(from), Number(to)],
                function (r) { return r ? [Number(r.date), Number(r.logID)] : [Number(from) - 1, -1]; },
                function (r) { values.push([Number(r.date), Number(eventOf(r).value)]); });
    }
    return out;
  }

  function getNodeEvents(nodeID) {
    var nm = nodeManager();
    var node = nm && nm.nodeList ? nm.nodeList[nodeID] : undefined;
    if (!node) return [];
    var ids = [nodeID];
    var tags = String(node.status && node.status["System.Tag"] || "").split(",");
    if (tags.indexOf("VPS") >= 0) {
      for (var id in nm.nodeList) {
        var other = nm.nodeList[id], vps = other.status ? other.status["System.VPSNodes"] : undefined;
        if (id != nodeID && vps !== undefined && String(vps).split(",").indexOf(String(nodeID)) >= 0) ids.push(id);
      }
    }
    var rows = DB.query("SELECT logID, date, module, type, level, event FROM logs WHERE type = 0 AND module IN ({0}) " +
                        "ORDER BY date DESC, logID DESC LIMIT 100;", ids) || [];
    var out = [], name = nodeName(nodeID);
    for (var i = 0; i < rows.length; i++) {
      var e = eventOf(rows[i]);
      out.push({id: Number(rows[i].logID), nodeID: rows[i].module, name: name, date: Number(rows[i].date),
                status: Number(rows[i].level), message: e.object + "/" + e.value, ack: Number(rows[i].type)});
    }
    return out;
  }

  // ---- CSV exports ---------------------------------------------------------------------------

  // What a spreadsheet takes for the start of a formula (invariant 2), by character code: = + -
  // @ tab CR; and a plain decimal number, which stays data.
  var FORMULA_START = {61: true, 43: true, 45: true, 64: true, 9: true, 13: true};
  var PLAIN_NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

  // One CSV field: the value as text in double quotes (inner quotes doubled), neutralised
  // (invariant 2).
  function csvCell(v) {
    var text = v === undefined || v === null ? "" : String(v);
    if (typeof v != "number" && FORMULA_START[text.charCodeAt(0)] === true && !PLAIN_NUMBER.test(text)) text = "'" + text;
    return CSVField(text);
  }

  // One CSV row: the fields separated by commas, ended by CR LF.
  function csvRow(values) {
    var out = "";
    for (var i = 0; i < values.length; i++) out += (i ? "," : "") + csvCell(values[i]);
    return out + "\r\n";
  }

  // Runs an export: text goes to sink(chunk) when given (returns true), else is returned whole.
  // The rows of an export are pushed onto one array and joined once per chunk of rows (pageSize)
  // handed to the sink.
  function exportTo(sink, fill) {
    var parts = [], rows = 0;
    function flush() {
      sink(parts.join(""));
      parts = [];
      rows = 0;
    }
    var out = function (text) {
      parts.push(text);
    };
    // One CSV row (csvRow), or its finished text.
    out.row = function (values) {
      out.text(csvRow(values));
    };
    out.text = function (line) {
      parts.push(line);
      if (sink && ++rows >= LM.pageSize) flush();
    };
    LM.exporting = true;
    try {
      fill(out);
    } finally {
      LM.exporting = false;
    }
    if (!sink) return parts.join("");
    if (parts.length) flush();
    return true;
  }

  // The row limit of an event or system-log export: logExportLimit when set, else none.
  function exportLimit() {
    var n = Number(setting("logExportLimit", -1));
    return isFinite(n) && n >= 0 ? n : -1;
  }

  function exportQuery(query) {
    var q = {};
    for (var k in query || {}) if (has.call(query, k)) q[k] = query[k];
    delete q.start;
    delete q.limit;
    delete q.newestFrom;
    return q;
  }

  // The rows of an export (invariant 3): at most the row limit, the newest ones when there are
  // more, each to onRow in the query's order. info (optional) receives {limit, rows (written),
  // cut, total (the matching rows, when cut)}. Throws when the rows cannot all be read.
  function exportRows(query, defaults, columns, onRow, info) {
    var limit = exportLimit(), q = query;
    info = info || {};
    info.limit = limit;
    info.cut = false;
    if (limit >= 0) {
      var args = [], where = conditions(query, defaults, args), n = args.length, wanted = limit ? 2 : 1;
      // The limit-th newest row, and whether one more exists (with a limit of 0: whether any does).
      var edge = DB.query.apply(null, ["SELECT date, logID FROM logs" + where + " ORDER BY date DESC, logID DESC " +
                                       "LIMIT {" + n + "} OFFSET {" + (n + 1) + "};"].concat(args, [wanted, Math.max(0, limit - 1)]));
      if (edge === false) throw new Error("Unable to read the newest rows of the export");
      if (edge.length == wanted) {
        info.cut = true;
        info.total = Number(countRows(query, defaults)[0].number);
        if (limit) {
          q = exportQuery(query);
          q.newestFrom = {date: edge[0].date, logID: edge[0].logID};
        }
      }
    }
    var read = forEachLogRow(q, defaults, columns, onRow, limit);
    // A page that could not be read leaves the export short: that is no export (logged by DB).
    if (read < 0) throw new Error("Unable to read the rows of the export");
    info.rows = read;
    return info;
  }

  // Events: BOM, translated header, one row per event; info as exportRows fills it.
  function exportLogs(query, sink, info) {
    query = exportQuery(query);
    var names = Object.create(null);
    return exportTo(sink, function (out) {
      out(BOM + csvRow([L("/Misc/Date"), L("/Misc/Node"), L("/Misc/Type"), L("/Misc/Level"), L("/Misc/Object"),
                        L("/Misc/Value"), L("/Misc/Message")]));
      var kinds = [csvCell(L("/Misc/Measure")), csvCell(L("/Misc/Event"))];
      // The end of a row (level, object, value, message) by level and event text: events repeat.
      var tails = Object.create(null), tailCount = 0;
      exportRows(query, [{column: "type", op: "<=", value: 1}], "logID, date, module, level, event, " + LOCAL_DATE,
                 function (r) {
        var level = String(r.level), key = level.length + ":" + level + r.event, tail = tails[key];
        if (tail === undefined) {
          var e = eventOf(r);
          level = Number(r.level);
          tail = kinds[level == 0 ? 0 : 1] + "," + csvCell(level) + "," + csvCell(e.object) + "," + csvCell(e.value) + "," +
                 csvCell(level > 0 ? getEventLabel(e.object, e.value) : "") + "\r\n";
          if (++tailCount > 10000) {
            tails = Object.create(null);
            tailCount = 0;
          }
          tails[key] = tail;
        }
        var name = names[r.module] || (names[r.module] = csvCell(nodeName(r.module)));
        out.text(csvCell(dateText(r)) + "," + name + "," + tail);
      }, info);
    });
  }

  function englishLabel(key) {
    if (!LM.engLabels) {
      var text = File.get("scripts/lang/eng.lbl"), table = {};
      if (typeof text == "string" && text.substring(0, 3) == BOM) text = text.substring(3);
      try {
        table = typeof text == "string" && text ? JSON.parse(text) : {};
      } catch (e) {
        error("LogManager", "Unable to read the English labels: {0}", describeError(e));
      }
      LM.engLabels = typeof table == "object" && table !== null ? table : {};
    }
    return key !== undefined && has.call(LM.engLabels, key) && typeof LM.engLabels[key] == "string" ? LM.engLabels[key] : "";
  }

  // System events: BOM, the node table, an empty line, the entries; info as exportRows fills it.
  function exportSystemLogs(query, sink, info) {
    query = exportQuery(query);
    return exportTo(sink, function (out) {
      out(BOM + csvRow([L("/Log/NodeID"), L("/Log/Driver"), L("/Log/CommMode"), L("/View/IPAddress"), L("/Log/LastError")]));
      var nm = nodeManager();
      var order = nm && isArray(nm.nodeOrder) ? nm.nodeOrder : [];
      for (var i = 0; i < order.length; i++) {
        var node = nm.nodeList[order[i]];
        if (!node) continue;
        var data = node.data || {};
        out(csvRow([node.nodeID, node.nodeClass, data.fileMode, data.ipAddress,
                    data.lastError === undefined || data.lastError === null || data.lastError === false ? "" :
                    dump(data.lastError, 3)]));
      }
      out("\r\n");
      out(csvRow([L("/Misc/Date"), L("/Log/Details/Module"), L("/Misc/Type"), L("/Misc/Level"), L("/Misc/Message"),
                  L("/Log/Details")]));
      exportRows(query, [{column: "type", op: "=", value: 4}, {column: "level", op: ">=", value: 1}],
                 "logID, date, module, type, level, event, " + LOCAL_DATE, function (r) {
        var e = eventOf(r);
        var details = e.msg !== undefined && e.msg !== null && e.msg !== "" ? e.msg :
            e.exception !== undefined && e.exception !== null ? e.exception : "";
        out.row([dateText(r), r.module, r.type, r.level, englishLabel(e.log), details]);
      }, info);
    });
  }

  // "{shortDate} - {time}" of a date.
  function exportDate(date) {
    return L10N.format(Number(date), "{shortDate} - {time}");
  }

  function exportStatistics(args, sink) {
    args = args || {};
    var nodes = isArray(args.nodeIDList) ? args.nodeIDList : textList(args.nodeIDList);
    return exportTo(sink, function (out) {
      out(csvRow([L("/StatSettings/From"), exportDate(args.from)]));
      out(csvRow([L("/StatSettings/To"), exportDate(args.to)]));
      out(csvRow(["", ""]));
      out(csvRow([L("/NodeView/NodeList"), nodes.join("\", \"")]));
      out(csvRow(["", ""]));
      var sum = getNodesStats(nodes, args.from, args.to, "sum");
      var stats = sum.length && sum[0].stats ? sum[0].stats : {};
      for (var i = 0; i < STAT_EXPORT_ROWS.length; i++) {
        var row = STAT_EXPORT_ROWS[i], v = stats[row[0]];
        if (v === undefined || v === 0) continue;
        out(csvRow([L(row[1]), STAT_VALUE_WRITERS[row[2]](v, row[3])]));
      }
    });
  }

  // Writes an export to a file: kind "logs", "system" or "statistics"; true when written. info
  // (optional) receives what exportRows tells of the event and system-log exports.
  function exportToFile(kind, path, query, info) {
    var runners = {logs: exportLogs, system: exportSystemLogs, statistics: exportStatistics};
    if (!has.call(runners, kind)) throw new Error("Unknown export '" + kind + "'");
    var f = new File();
    if (!f.open(path, "wb")) return false;
    var ok = true;
    try {
      runners[kind](query || {}, function (chunk) {
        if (f.write(chunk) === false) ok = false;
      }, info);
    } finally {
      f.close();
    }
    return ok;
  }

  // Installs the read side on the log manager `logManager` under its public names. `shared`
  // holds the log manager's helpers: setting(path, fallback), yielder(), nextMidnight(date),
  // eventOf(row), num(v), add(map, key, n), textList(text) and nodeManager() (the service
  // "nodes" given to LogManager.use, or undefined).
  function install(logManager, shared) {
    LM = logManager;
    TYPE = LM.TYPE;
    setting = shared.setting;
    yielder = shared.yielder;
    nextMidnight = shared.nextMidnight;
    eventOf = shared.eventOf;
    num = shared.num;
    add = shared.add;
    textList = shared.textList;
    nodeManager = shared.nodeManager;
    // True while an export runs (web handlers poll it).
    LM.exporting = false;
    // The English label table, read at the first system-log export.
    LM.engLabels = undefined;
    LM.getNodesStats = getNodesStats;
    LM.queryEventList = function (query) { return queryEventList(query); };
    LM.getEventList = getEventList;
    LM.getSystemEventList = getSystemEventList;
    LM.getEvent = getEvent;
    LM.getNodeMeasures = getNodeMeasures;
    LM.getNodeLogs = getNodeLogs;
    LM.getNodeEvents = getNodeEvents;
    LM.exportLogs = exportLogs;
    LM.exportSystemLogs = exportSystemLogs;
    LM.exportStatistics = exportStatistics;
    LM.exportToFile = exportToFile;
    LM.formatDate = formatDate;
    return LM;
  }

  return {install: install};
})();
