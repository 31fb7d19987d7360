// labels.js: the agent's texts in the user's language. Chooses the locale (edition, stored
// setting, process locale), loads the label table scripts/lang/<langCode>.lbl into `Labels`, and
// provides L (a label with numbered arguments), getEventLabel (the text of an event) and L10N
// (the known locales, date and duration formatting).
//
// L, getEventLabel and the functions of L10N are also sent to the browser as source text, so
// they use nothing but `Labels`, `L`, `L10N` and the engine's built-ins. Texts are UTF-8 byte
// strings, like every file content; non-ASCII text in this file is written as \xHH bytes.
include("scripts/libs/utils.js");
include("scripts/libs/json.js");
include("scripts/libs/core/file.js");
include("scripts/libs/core/system.js");

// The label table of the current language: label key -> text. Replaced as a whole on a reload.
var Labels = {};

// The text of label `key` with each {n} replaced by argument n (counting after the key) when
// that argument is neither undefined nor null; the key itself when the table has no such text.
function L(key) {
  var table = typeof Labels == "object" && Labels !== null ? Labels : {};
  if (!Object.prototype.hasOwnProperty.call(table, key)) return key;
  var text = table[key];
  if (typeof text != "string") return key;
  if (arguments.length < 2) return text;
  // A scan rather than a replace with a callback: several times faster on this engine.
  var out = "", from = 0, open = text.indexOf("{"), end, c, v;
  while (open >= 0) {
    end = open + 1;
    while (end < text.length && (c = text.charCodeAt(end)) >= 48 && c <= 57) end++;
    if (end > open + 1 && text.charAt(end) == "}") {
      v = arguments[Number(text.substring(open + 1, end)) + 1];
      if (v !== undefined && v !== null) {
        out += text.substring(from, open) + String(v);
        from = end + 1;
      }
      open = text.indexOf("{", end + 1);
    } else {
      open = text.indexOf("{", open + 1);
    }
  }
  return from === 0 ? text : out + text.substring(from);
}

// The text of the event `value` of the status object `object`. Keys tried, first found wins:
// "/Event/" + object + "/" + value, "/Event/" + object, then the same two with the object's
// indices ([2]) written [x], [y], [z]. In the text {x}, {y}, {z} become those indices, {value}
// the value and {time} the value as a duration. Nothing found: the last key tried (indexed).
function getEventLabel(object, value) {
  var has = Object.prototype.hasOwnProperty;
  var table = typeof Labels == "object" && Labels !== null ? Labels : {};
  var path = String(object), names = ["x", "y", "z"], indices = {}, used = 0;
  var indexed = path.indexOf("[") < 0 ? path : path.replace(/\[(\d+)\]/g, function (all, n) {
    if (used >= names.length) return all;
    indices[names[used]] = n;
    return "[" + names[used++] + "]";
  });
  var withValue = value !== undefined && value !== null;
  var keys = [];
  if (withValue) keys.push("/Event/" + path + "/" + value);
  keys.push("/Event/" + path);
  if (indexed != path) {
    if (withValue) keys.push("/Event/" + indexed + "/" + value);
    keys.push("/Event/" + indexed);
  }
  for (var i = 0; i < keys.length; i++) {
    var text = has.call(table, keys[i]) ? table[keys[i]] : undefined;
    if (typeof text != "string") continue;
    if (text.indexOf("{") < 0) return text;
    return text.replace(/\{(x|y|z|value|time)\}/g, function (all, name) {
      if (name == "value") return withValue ? String(value) : all;
      if (name == "time") return withValue ? L10N.time(value) : all;
      return has.call(indices, name) ? indices[name] : all;
    });
  }
  return "/Event/" + indexed + (withValue ? "/" + value : "");
}

var L10N = {
  // The known locales: language id -> settings. A country variant ("en-us") holds only what
  // differs from its language. langCode names the label file scripts/lang/<langCode>.lbl.
  langBase: {
    "cz": {langCode: "cze", langName: "\xc4\x8ce\xc5\xa1tina [cz]", time: "HH:MM:ss", shortDate: "yyyy-mm-dd",
           extShortDate: "y-m-d", longDate: "dd. mmmm yyyy", firstWeekDay: 1, temperatureUnit: "C"},
    "de": {langCode: "ger", langName: "Deutsch [de]", time: "HH:MM:ss", shortDate: "dd.mm.yyyy",
           extShortDate: "d.m.y", longDate: "d. mmmm yyyy", firstWeekDay: 1, temperatureUnit: "C"},
    "en": {langCode: "eng", langName: "English [en]", time: "h:MM:ss tt", shortDate: "mm/dd/yyyy",
           extShortDate: "m/d/y", longDate: "mmmm d, yyyy", firstWeekDay: 0, widthFactor: 1, temperatureUnit: "C"},
    "en-gb": {langName: "English (United Kingdom) [en-gb]", firstWeekDay: 1},
    "en-ca": {langName: "English (Canada) [en-ca]", shortDate: "dd/mm/yyyy", extShortDate: "d/m/y"},
    "en-us": {langName: "English (United States) [en-us]", shortDate: "dd/mm/yyyy", extShortDate: "d/m/y",
              temperatureUnit: "F"},
    "es": {langCode: "spa", langName: "Espa\xc3\xb1ol [es]", time: "HH:MM:ss", shortDate: "dd/mm/yyyy",
           extShortDate: "d/m/y", longDate: "d 'de' mmmm 'de' yyyy", firstWeekDay: 0, widthFactor: 1.34,
           temperatureUnit: "C"},
    "es-es": {langName: "Espa\xc3\xb1ol (Espa\xc3\xb1a) [es-es]", firstWeekDay: 1},
    "fr": {langCode: "fre", langName: "Fran\xc3\xa7ais [fr]", time: "HH:MM:ss", shortDate: "dd/mm/yyyy",
           extShortDate: "d/m/y", longDate: "d mmmm yyyy", firstWeekDay: 1, widthFactor: 1.34, temperatureUnit: "C"},
    "fr-ca": {langName: "Fran\xc3\xa7ais (Canada) [fr-ca]", shortDate: "yyyy-mm-dd", extShortDate: "y-m-d",
              firstWeekDay: 0},
    "it": {langCode: "ita", langName: "Italiano [it]", time: "HH:MM:ss", shortDate: "dd/mm/yyyy",
           extShortDate: "d/m/y", longDate: "dd mmmm yyyy", firstWeekDay: 1, temperatureUnit: "C"},
    // Long dates: year, month and day each followed by its unit character (Japanese, Korean and
    // Chinese).
    "ja": {langCode: "jpn", langName: "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e [ja]", time: "HH:MM:ss",
           shortDate: "yyyy/mm/dd", extShortDate: "y/m/d", longDate: "yyyy\xe5\xb9\xb4m\xe6\x9c\x88d\xe6\x97\xa5",
           firstWeekDay: 0, temperatureUnit: "C"},
    "ko": {langCode: "kor", langName: "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 [ko]", time: "HH:MM:ss",
           shortDate: "yyyy/mm/dd", extShortDate: "y/m/d", longDate: "yyyy\xeb\x85\x84 m\xec\x9b\x94 d\xec\x9d\xbc",
           firstWeekDay: 0, temperatureUnit: "C"},
    "nl": {langCode: "dut", langName: "Nederlands [nl]", time: "HH:MM:ss", shortDate: "dd/mm/yyyy",
           extShortDate: "d/m/y", longDate: "d mmmm yyyy", firstWeekDay: 1, temperatureUnit: "C"},
    "pl": {langCode: "pol", langName: "Polski [pl]", time: "HH:MM:ss", shortDate: "dd/mm/yyyy",
           extShortDate: "d/m/y", longDate: "d mmmm yyyy", firstWeekDay: 1, widthFactor: 1.34, temperatureUnit: "C"},
    "pt": {langCode: "por", langName: "Portugu\xc3\xaas [pt]", time: "HH:MM:ss", shortDate: "yyyy/mm/dd",
           extShortDate: "y/m/d", longDate: "d 'de' mmmm 'de' yyyy", firstWeekDay: 1, temperatureUnit: "C"},
    "pt-br": {langName: "Portugu\xc3\xaas (Brasil) [pt-br]", shortDate: "dd/mm/yyyy", extShortDate: "d/m/y",
              firstWeekDay: 0},
    "ru": {langCode: "rus", langName: "\xd0\xa0\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9 [ru]",
           time: "HH:MM:ss", shortDate: "dd.mm.yyyy", extShortDate: "d.m.y", longDate: "d mmmm yyyy",
           firstWeekDay: 1, widthFactor: 1.34, temperatureUnit: "C"},
    "zh": {langCode: "chi", langName: "\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87 [zh]", time: "pH:MM:ss",
           shortDate: "yyyy-mm-dd", extShortDate: "y-m-d", longDate: "yyyy\xe5\xb9\xb4m\xe6\x9c\x88d\xe6\x97\xa5",
           firstWeekDay: 0, temperatureUnit: "C"},
    "zt": {langCode: "cht", langName: "\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87 [zt]", time: "pH:MM:ss",
           shortDate: "yyyy-mm-dd", extShortDate: "y-m-d", longDate: "yyyy\xe5\xb9\xb4m\xe6\x9c\x88d\xe6\x97\xa5",
           firstWeekDay: 0, temperatureUnit: "C"},
    "default": {langCode: "eng", langName: "Default [default]", language: "english", time: "H:MM:ss",
                shortDate: "yyyy/mm/dd", extShortDate: "y/m/d", longDate: "yyyy/mm/dd", firstWeekDay: 0,
                widthFactor: 1, temperatureUnit: "C"}
  },

  // The entries of langBase this edition offers (set by getLocale).
  langList: {},

  // Formats offered for choice.
  dateFormatList: ["yyyy-mm-dd", "dd.mm.yyyy", "mm/dd/yyyy", "dd/mm/yyyy", "yyyy/mm/dd"],
  timeFormatList: ["HH:MM:ss", "h:MM:ss tt", "pH:MM:ss"],
  temperatureFormatList: ["C", "F"],

  // Long language and country names (as in Windows-style locale names) -> ids.
  langIDConv: {
    "german": "de", "english": "en", "canada": "ca", "united kingdom": "gb", "united states": "us",
    "french": "fr", "italian": "it", "japanese": "ja", "dutch": "nl", "portuguese": "pt", "brazil": "br",
    "polish": "pl", "spanish": "es", "spain": "es", "estonian": "et", "estonia": "ee", "russian": "ru",
    "chinese": "zh", "chinese (traditional)": "zt"
  },

  // Label keys of the day names (Sunday first) and month names; init fills the names.
  dayKeys: ["/Misc/Sunday", "/Misc/Monday", "/Misc/Tuesday", "/Misc/Wednesday", "/Misc/Thursday",
            "/Misc/Friday", "/Misc/Saturday"],
  monthKeys: ["/Misc/January", "/Misc/February", "/Misc/March", "/Misc/April", "/Misc/May", "/Misc/June",
              "/Misc/July", "/Misc/August", "/Misc/September", "/Misc/October", "/Misc/November", "/Misc/December"],
  dayNames: [],
  monthNames: [],

  // Named masks for format; init starts every time from defaultMasks.
  defaultMasks: {
    "default": "yyyy-mm-dd HH:MM:ss", shortDate: "m/d/yyyy", longDate: "mmmm d, yyyy", time: "h:MM:ss TT",
    isoDate: "yyyy-mm-dd", isoTime: "HH:MM:ss", isoDateTime: "yyyy-mm-dd HH:MM:ss"
  },
  masks: {
    "default": "yyyy-mm-dd HH:MM:ss", shortDate: "m/d/yyyy", longDate: "mmmm d, yyyy", time: "h:MM:ss TT",
    isoDate: "yyyy-mm-dd", isoTime: "HH:MM:ss", isoDateTime: "yyyy-mm-dd HH:MM:ss"
  },

  // Day and month names from the current labels; the masks from defaultMasks with the
  // localisation record's non-empty texts of the same names (shortDate, longDate, time).
  init: function (localization) {
    var has = Object.prototype.hasOwnProperty, name, i;
    var record = typeof localization == "object" && localization !== null ? localization : {};
    var masks = {}, days = [], months = [];
    for (name in L10N.defaultMasks)
      if (has.call(L10N.defaultMasks, name)) masks[name] = L10N.defaultMasks[name];
    for (name in masks)
      if (has.call(record, name) && typeof record[name] == "string" && record[name] !== "") masks[name] = record[name];
    for (i = 0; i < L10N.dayKeys.length; i++) days.push(L(L10N.dayKeys[i]));
    for (i = 0; i < L10N.monthKeys.length; i++) months.push(L(L10N.monthKeys[i]));
    L10N.dayNames = days;
    L10N.monthNames = months;
    L10N.masks = masks;
  },

  // `format` with each {mask} replaced by `date` (a Date, or milliseconds; now when absent)
  // written with the mask named so in `masks`, or with the text in braces itself as the mask.
  // Tokens: d dd ddd dddd (day, padded, name cut to 3 characters, name), m mm mmm mmmm (month),
  // yy yyyy (year), h hh (12-hour), H HH (24-hour), M MM (minutes), s ss (seconds), l
  // (milliseconds, 3 digits), L (centiseconds, 2 digits), t tt T TT (a/p, am/pm, A/P, AM/PM), p
  // (the Chinese morning/afternoon mark of the pH:MM:ss time format). Text in single or double
  // quotes is copied without its quotes; anything else stays. Without `format`: "{default}". An
  // invalid date gives an empty text for each mask.
  format: function (date, format) {
    var has = Object.prototype.hasOwnProperty;
    var d = date === undefined || date === null ? new Date() :
        Object.prototype.toString.call(date) == "[object Date]" ? date : new Date(date);
    var valid = !isNaN(d.getTime());
    var masks = typeof L10N.masks == "object" && L10N.masks !== null ? L10N.masks : {};
    var text = format === undefined || format === null ? "{default}" : String(format);
    var day, weekDay, month, year, hours, minutes, seconds, ms;
    if (valid) {
      // The local fields from one time-zone lookup (each local getter of the engine makes its
      // own, a large part of the cost): days since 1970 to the civil date after H. Hinnant's
      // days_from_civil inverse.
      var local = d.getTime() - d.getTimezoneOffset() * 60000;
      var days = Math.floor(local / 86400000), inDay = local - days * 86400000;
      hours = Math.floor(inDay / 3600000);
      minutes = Math.floor(inDay / 60000) % 60;
      seconds = Math.floor(inDay / 1000) % 60;
      ms = inDay % 1000;
      weekDay = ((days + 4) % 7 + 7) % 7;  // 1 January 1970 was a Thursday
      var z = days + 719468, era = Math.floor(z / 146097), doe = z - era * 146097;
      var yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
      var doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100)), mp = Math.floor((5 * doy + 2) / 153);
      day = doy - Math.floor((153 * mp + 2) / 5) + 1;
      month = mp < 10 ? mp + 2 : mp - 10;
      year = yoe + era * 400 + (month <= 1 ? 1 : 0);
    }
    var out = "", from = 0, open, close, mask, parts, i, t, name;
    for (;;) {
      open = text.indexOf("{", from);
      if (open < 0) break;
      close = text.indexOf("}", open + 1);
      if (close < 0) break;
      open = text.lastIndexOf("{", close);  // the innermost "{" before this "}"
      out += text.substring(from, open);
      from = close + 1;
      if (!valid) continue;
      name = text.substring(open + 1, close);
      mask = has.call(masks, name) && typeof masks[name] == "string" ? masks[name] : name;
      parts = L10N.compileMask(mask);
      for (i = 0; i < parts.length; i++) {
        t = parts[i];
        if (i % 2 === 0) {
          out += t;
          continue;
        }
        switch (t) {
          case "d": out += day; break;
          case "dd": out += (day < 10 ? "0" : "") + day; break;
          case "ddd": out += L10N.shortName(L10N.dayName(weekDay)); break;
          case "dddd": out += L10N.dayName(weekDay); break;
          case "m": out += month + 1; break;
          case "mm": out += (month < 9 ? "0" : "") + (month + 1); break;
          case "mmm": out += L10N.shortName(L10N.monthName(month)); break;
          case "mmmm": out += L10N.monthName(month); break;
          case "yy": out += (year % 100 < 10 ? "0" : "") + year % 100; break;
          case "yyyy": out += ("000" + year).slice(-Math.max(4, String(year).length)); break;
          case "h": out += hours % 12 || 12; break;
          case "hh": out += ((hours % 12 || 12) < 10 ? "0" : "") + (hours % 12 || 12); break;
          case "H": out += hours; break;
          case "HH": out += (hours < 10 ? "0" : "") + hours; break;
          case "M": out += minutes; break;
          case "MM": out += (minutes < 10 ? "0" : "") + minutes; break;
          case "s": out += seconds; break;
          case "ss": out += (seconds < 10 ? "0" : "") + seconds; break;
          case "l": out += (ms < 10 ? "00" : ms < 100 ? "0" : "") + ms; break;
          case "L": out += (ms < 100 ? "0" : "") + Math.floor(ms / 10); break;
          case "t": out += hours < 12 ? "a" : "p"; break;
          case "tt": out += hours < 12 ? "am" : "pm"; break;
          case "T": out += hours < 12 ? "A" : "P"; break;
          case "TT": out += hours < 12 ? "AM" : "PM"; break;
          case "p": out += hours < 12 ? "\xe4\xb8\x8a\xe5\x8d\x88" : "\xe4\xb8\x8b\xe5\x8d\x88"; break;
        }
      }
    }
    return out + text.substring(from);
  },

  // A mask as alternating literal texts and tokens (literal first and last; quoted text already
  // unquoted), kept in a cache that dump and JSON leave out.
  compileMask: function (mask) {
    var key = "#" + mask, cache = L10N.maskCache;
    if (!Object.prototype.hasOwnProperty.call(L10N, "maskCache") || cache.count >= 200) {
      cache = {count: 0, parts: {}};
      Object.defineProperty(L10N, "maskCache", {value: cache, writable: true, configurable: true, enumerable: false});
    }
    if (Object.prototype.hasOwnProperty.call(cache.parts, key)) return cache.parts[key];
    var re = /d{1,4}|m{1,4}|yy(?:yy)?|([HhMsTt])\1?|[lLp]|"[^"]*"|'[^']*'/g;
    var parts = [], literal = "", last = 0, m, t;
    while ((m = re.exec(mask)) !== null) {
      t = m[0];
      literal += mask.substring(last, m.index);
      last = re.lastIndex;
      if (t.charAt(0) == "'" || t.charAt(0) == "\"") {
        literal += t.substring(1, t.length - 1);
      } else {
        parts.push(literal, t);
        literal = "";
      }
    }
    parts.push(literal + mask.substring(last));
    cache.parts[key] = parts;
    cache.count++;
    return parts;
  },

  dayName: function (n) {
    return L10N.dayNames && typeof L10N.dayNames[n] == "string" ? L10N.dayNames[n] : L(L10N.dayKeys[n]);
  },

  monthName: function (n) {
    return L10N.monthNames && typeof L10N.monthNames[n] == "string" ? L10N.monthNames[n] : L(L10N.monthKeys[n]);
  },

  // The first 3 characters of a name; a UTF-8 sequence counts as one character.
  shortName: function (name) {
    var s = String(name), count = 0, i, c, p;
    for (i = 0; i < s.length; i++) {
      c = s.charCodeAt(i);
      p = i > 0 ? s.charCodeAt(i - 1) : 0;
      if (c >= 0x80 && c < 0xc0 && p >= 0x80 && p < 0x100) continue;  // continuation byte
      if (count == 3) break;
      count++;
    }
    return s.substring(0, i);
  },

  // A duration in seconds as "1 h 02 min 05 s" (units from the labels "/Misc/Unit.h", ".m",
  // ".s"): hours when above 0, minutes when hours or minutes are, seconds always; minutes and
  // seconds in two digits after a larger unit. Rounded to whole seconds; a negative duration gets
  // a minus sign; a value that is not a number gives "".
  time: function (seconds) {
    if (seconds === null || seconds === "" || typeof seconds == "boolean") return "";
    var n = Number(seconds);
    if (!isFinite(n)) return "";
    n = Math.round(n);
    var sign = n < 0 ? "-" : "";
    n = Math.abs(n);
    var h = Math.floor(n / 3600), m = Math.floor(n % 3600 / 60), s = n % 60;
    // Its own two-digit pad, not utils.js's pad2: this function also runs in the browser.
    function two(v) {
      return v < 10 ? "0" + v : String(v);
    }
    var parts = [];
    if (h > 0) parts.push(h, L("/Misc/Unit.h"));
    if (h > 0 || m > 0) parts.push(h > 0 ? two(m) : String(m), L("/Misc/Unit.m"));
    parts.push(h > 0 || m > 0 ? two(s) : String(s), L("/Misc/Unit.s"));
    return sign + parts.join(" ");
  }
};

// getLocale and loadLabels, with their helpers kept private.
(function (global) {
  var has = Object.prototype.hasOwnProperty;

  // Languages offered by each edition: the comma-separated ids ("*": every entry of langBase,
  // "default" included) and the default language.
  var EDITION_LANGUAGES = {
    "ZELMAR,TIBERA": {list: "*", language: "en"},
    "KISORA": {list: "en,ja", language: "en"},
    "RUVENA": {list: "zh,zt", language: "zh"},
    "DEFAULT": {list: "*", language: "en"}
  };

  // The label file read when the chosen one gives nothing; always shipped.
  var FALLBACK_LANG_CODE = "eng";

  // Environment variables naming the locale, in the order POSIX gives them precedence for
  // messages.
  var LOCALE_VARIABLES = ["LC_ALL", "LC_MESSAGES", "LANG"];

  var loadMutex = typeof Mutex == "function" ? new Mutex() : null;

  // The languages of the running edition; those of an unknown edition when the product record
  // cannot tell (the labels must load all the same).
  function editionLanguages() {
    var entry;
    try {
      entry = System.getManufacturerData(EDITION_LANGUAGES);
    } catch (e) {
      entry = undefined;
    }
    if (!entry || typeof entry.list != "string" || typeof entry.language != "string") entry = EDITION_LANGUAGES.DEFAULT;
    return {list: entry.list, language: entry.language};
  }

  // The entries of langBase that the offered list `list` names.
  function offeredLocales(list) {
    var base = L10N.langBase, out = {}, ids = list == "*" ? null : list.split(","), id;
    for (id in base) {
      if (!has.call(base, id)) continue;
      if (ids === null || ids.indexOf(id) >= 0) out[id] = base[id];
    }
    return out;
  }

  function isCLocale(name) {
    return /^(c|posix)([._@].*)?$/i.test(name);
  }

  // The process locale from the environment, as System.getLocale() sets it. When that is the C
  // locale although the environment names another one (a locale that is not installed), the
  // environment's name: the agent's texts and formats do not depend on the C library's tables.
  function processLocale() {
    var name = String(System.getLocale() || "");
    // A mixed locale ("LC_CTYPE=en_US.UTF-8;LC_NUMERIC=C;..."): the messages category decides.
    if (name.indexOf("=") >= 0) {
      var found = /(?:^|;)LC_MESSAGES=([^;]*)/.exec(name) || /^[^=;]*=([^;]*)/.exec(name);
      name = found ? found[1] : "";
    }
    if (name && !isCLocale(name)) return name;
    var env = typeof envp == "object" && envp !== null ? envp : {};
    for (var i = 0; i < LOCALE_VARIABLES.length; i++) {
      var v = env[LOCALE_VARIABLES[i]];
      if (typeof v == "string" && v !== "") return v;
    }
    return name;
  }

  // A long language or country name through langIDConv.
  function convertID(text) {
    if (text.length > 2 && has.call(L10N.langIDConv, text)) return L10N.langIDConv[text];
    return text;
  }

  // Whether `code` names a label file of the label base (the only codes that may become a path).
  function knownLangCode(code) {
    if (typeof code != "string") return false;
    var base = L10N.langBase;
    for (var id in base)
      if (has.call(base, id) && base[id].langCode === code) return true;
    return false;
  }

  function assign(target, source) {
    for (var k in source)
      if (has.call(source, k) && k != "__proto__") target[k] = source[k];
    return target;
  }

  // The settings of `language` and, when langList has it, its `country` variant.
  function localeEntry(list, language, country) {
    var entry = assign({}, has.call(list, language) ? list[language] : {});
    if (country && has.call(list, language + "-" + country)) assign(entry, list[language + "-" + country]);
    return entry;
  }

  // Completes a localisation record: the edition's languages, the language and country (from
  // the record, else the process locale), merged with the locale's settings; the record's own
  // fields win over the locale's (they are the user's choices). Only a langCode of the label
  // base is kept. Returns a new record and sets L10N.langList.
  function getLocale(localization) {
    var record = assign({}, typeof localization == "object" && localization !== null ? localization : {});
    var edition = editionLanguages();
    var list = L10N.langList = offeredLocales(edition.list);
    var language = typeof record.language == "string" ? record.language.toLowerCase() : "";
    var country = typeof record.country == "string" ? record.country.toLowerCase() : "";
    var parts;
    if (language === "") {
      parts = String(getLocale.processLocale() || "").toLowerCase().split(/[-_.]/);
      language = convertID(parts[0] || "").substring(0, 2);
      country = convertID(parts[1] || "").substring(0, 2);
      if (language === "") language = edition.language;
    } else if (/[-_]/.test(language)) {
      // "en-us", as the language choice of the settings page writes it.
      parts = language.split(/[-_]/);
      language = parts[0];
      if (country === "") country = parts[1];
    }
    if (!has.call(list, language)) {
      language = edition.list == "*" ? "default" : edition.language;
      country = "";
    }
    if (country && !has.call(list, language + "-" + country)) country = "";
    var entry = localeEntry(list, language, country);
    var out = assign(assign({}, entry), record);
    out.language = language;
    out.country = country;
    if (!knownLangCode(out.langCode)) {
      if (knownLangCode(entry.langCode)) out.langCode = entry.langCode;
      else delete out.langCode;
    }
    return out;
  }
  getLocale.processLocale = processLocale;

  // The record to use when the label file of `record` gives nothing: the default language,
  // keeping only the fields the user chose differently from the failed locale's settings.
  function fallbackRecord(record) {
    var entry = localeEntry(L10N.langList, record.language, record.country), out = {};
    for (var k in record) {
      if (!has.call(record, k) || k == "language" || k == "country" || k == "langCode") continue;
      if (has.call(entry, k) && entry[k] === record[k]) continue;
      out[k] = record[k];
    }
    out.language = "default";
    return getLocale(out);
  }

  // The content of the label file of `langCode` (disk first, then the package), without a
  // UTF-8 byte order mark; "" when the code is not one of the label base or the file gives
  // nothing. The path is built from the label base's own text, never from the caller's.
  function readLabelFile(langCode) {
    var base = L10N.langBase, code;
    for (var id in base)
      if (has.call(base, id) && base[id].langCode === langCode) code = base[id].langCode;
    if (code === undefined) return "";
    var text = File.get("scripts/lang/" + code + ".lbl");
    if (typeof text != "string") return "";
    return text.substring(0, 3) == "\xef\xbb\xbf" ? text.substring(3) : text;
  }

  function storedLocalization() {
    return Config.get("localization", {});
  }

  // Loads the label table of `localization` (default: the setting `localization`). A missing
  // label file falls back to the default language, and to English when that gives nothing
  // either. On success `Labels` is replaced, L10N initialised, the record stored as the setting
  // `localization` (when the main settings exist) and returned; on failure the error is logged,
  // the previous table stays and the result is false.
  function loadLabels(localization) {
    var record = localization, locked = loadMutex ? loadMutex.lock() == 1 : false;
    try {
      record = getLocale(localization === undefined ? storedLocalization() : localization);
      var text = readLabelFile(record.langCode);
      if (text === "") {
        record = fallbackRecord(record);
        text = readLabelFile(record.langCode);
      }
      if (text === "" && record.langCode != FALLBACK_LANG_CODE) {
        record.langCode = FALLBACK_LANG_CODE;
        text = readLabelFile(record.langCode);
      }
      if (text === "") throw new Error("no label file for '" + record.langCode + "'");
      var table = JSON.decode(text);
      if (typeof table != "object" || table === null || Array.isArray(table))
        throw new Error("scripts/lang/" + record.langCode + ".lbl does not hold a label table");
      Labels = table;
      L10N.init(record);
      //#TRC:Labels:Labels loaded: '{record.langCode}' for '{record.language}'
      var settings = Config.settings();
      if (settings && typeof settings.set == "function") {
        settings.set("localization", record);
        settings.save();
      }
      return record;
    } catch (e) {
      error("labels.js", "{0} / {1}", dump(record), e);
      return false;
    } finally {
      if (locked) loadMutex.unlock();
    }
  }

  global.getLocale = getLocale;
  global.loadLabels = loadLabels;
})(this);

loadLabels();
