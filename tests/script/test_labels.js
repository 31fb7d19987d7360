// test_labels.js: scripts/libs/labels.js: locale detection for each edition and process locale,
// label loading with its fallbacks and the label file path kept to the label base, L,
// getEventLabel, L10N.init, format and time, and the English label file itself.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/settings.js");
include("scripts/libs/labels.js");

var LT = {
  // The process locale getLocale sees, and the edition, while fn runs.
  withLocale: function (locale, fn, manufacturer) {
    var savedLocale = getLocale.processLocale, savedMaker = System.manufacturer;
    getLocale.processLocale = function () {
      return locale;
    };
    if (manufacturer !== undefined) System.manufacturer = manufacturer;
    try {
      return fn();
    } finally {
      getLocale.processLocale = savedLocale;
      System.manufacturer = savedMaker;
    }
  },

  // Restores the English table and the default formats after a test changed them.
  reset: function () {
    LT.withLocale("C", function () {
      assertTrue(loadLabels({}), "reload English");
    });
  },

  pick: function (record, names) {
    var out = {};
    for (var i = 0; i < names.length; i++) out[names[i]] = record[names[i]];
    return out;
  }
};

test("getLocale from the process locale", function () {
  var names = ["language", "country", "langCode", "shortDate", "time", "temperatureUnit"];
  var cases = [
    ["en_US.UTF-8", {language: "en", country: "us", langCode: "eng", shortDate: "dd/mm/yyyy", time: "h:MM:ss tt",
                     temperatureUnit: "F"}],
    ["en_GB.UTF-8", {language: "en", country: "gb", langCode: "eng", shortDate: "mm/dd/yyyy", time: "h:MM:ss tt",
                     temperatureUnit: "C"}],
    ["fr_CA", {language: "fr", country: "ca", langCode: "fre", shortDate: "yyyy-mm-dd", time: "HH:MM:ss",
               temperatureUnit: "C"}],
    ["de_DE@euro", {language: "de", country: "", langCode: "ger", shortDate: "dd.mm.yyyy", time: "HH:MM:ss",
                    temperatureUnit: "C"}],
    ["nl_NL.UTF-8", {language: "nl", country: "", langCode: "dut", shortDate: "dd/mm/yyyy", time: "HH:MM:ss",
                     temperatureUnit: "C"}],
    ["English_United States.1252", {language: "en", country: "us", langCode: "eng", shortDate: "dd/mm/yyyy",
                                    time: "h:MM:ss tt", temperatureUnit: "F"}],
    ["Portuguese_Brazil.1252", {language: "pt", country: "br", langCode: "por", shortDate: "dd/mm/yyyy",
                                time: "HH:MM:ss", temperatureUnit: "C"}],
    ["C", {language: "default", country: "", langCode: "eng", shortDate: "yyyy/mm/dd", time: "H:MM:ss",
           temperatureUnit: "C"}],
    ["POSIX", {language: "default", country: "", langCode: "eng", shortDate: "yyyy/mm/dd", time: "H:MM:ss",
               temperatureUnit: "C"}],
    ["", {language: "en", country: "", langCode: "eng", shortDate: "mm/dd/yyyy", time: "h:MM:ss tt",
          temperatureUnit: "C"}],
    ["xx_YY", {language: "default", country: "", langCode: "eng", shortDate: "yyyy/mm/dd", time: "H:MM:ss",
               temperatureUnit: "C"}]
  ];
  for (var i = 0; i < cases.length; i++) {
    var record = LT.withLocale(cases[i][0], function () {
      return getLocale({});
    }, "ZELMAR");
    assertEqual(LT.pick(record, names), cases[i][1], cases[i][0]);
  }
});

test("the process locale: System.getLocale, then the environment when that is the C locale", function () {
  var savedNative = System.getLocale, savedEnv = global.envp, calls = 0;
  // [System.getLocale() result, environment, process locale seen]
  var cases = [
    ["de_DE.UTF-8", {LANG: "fr_FR"}, "de_DE.UTF-8"],
    ["C", {LANG: "en_US.UTF-8"}, "en_US.UTF-8"],
    ["C.UTF-8", {LC_ALL: "", LC_MESSAGES: "ja_JP", LANG: "en_US"}, "ja_JP"],
    ["POSIX", {LC_ALL: "pt_BR", LANG: "en_US"}, "pt_BR"],
    ["C", {}, "C"],
    ["C", undefined, "C"],
    ["LC_CTYPE=en_US.UTF-8;LC_NUMERIC=C;LC_MESSAGES=fr_FR.UTF-8", {}, "fr_FR.UTF-8"],
    ["LC_CTYPE=it_IT.UTF-8;LC_NUMERIC=C", {}, "it_IT.UTF-8"]
  ];
  try {
    for (var i = 0; i < cases.length; i++) {
      System.getLocale = function (wanted) {
        calls++;
        assertEqual(wanted, undefined, "the environment's locale is asked for");
        return cases[i][0];
      };
      global.envp = cases[i][1];
      assertEqual(getLocale.processLocale(), cases[i][2], cases[i][0]);
    }
  } finally {
    System.getLocale = savedNative;
    global.envp = savedEnv;
  }
  assertEqual(calls, cases.length);
});

test("getLocale keeps to the languages of the edition", function () {
  // [edition, process locale, stored record, language, country, langCode, number of offered entries]
  var cases = [
    ["ZELMAR", "ja_JP", {}, "ja", "", "jpn", 21],
    ["TIBERA", "ko_KR", {}, "ko", "", "kor", 21],
    ["KISORA", "ja_JP", {}, "ja", "", "jpn", 2],
    ["KISORA", "fr_FR", {}, "en", "", "eng", 2],
    ["KISORA", "en_US", {}, "en", "", "eng", 2],
    ["KISORA", "C", {}, "en", "", "eng", 2],
    ["RUVENA", "en_US.UTF-8", {}, "zh", "", "chi", 2],
    ["RUVENA", "zh_TW", {}, "zh", "", "chi", 2],
    ["RUVENA", "C", {language: "zt"}, "zt", "", "cht", 2],
    ["RUVENA", "C", {language: "default"}, "zh", "", "chi", 2],
    ["OTHER", "it_IT", {}, "it", "", "ita", 21]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    var record = LT.withLocale(c[1], function () {
      return getLocale(c[2]);
    }, c[0]);
    assertEqual([record.language, record.country, record.langCode], [c[3], c[4], c[5]], c[0] + " " + c[1]);
    assertEqual(Object.keys(L10N.langList).length, c[6], c[0] + " offered");
  }
  LT.withLocale("C", function () {
    getLocale({});
  }, "RUVENA");
  assertEqual(Object.keys(L10N.langList).sort(), ["zh", "zt"]);
  LT.withLocale("C", function () {
    getLocale({});
  }, "ZELMAR");
  assertTrue(L10N.langList.hasOwnProperty("default") && L10N.langList.hasOwnProperty("en-us"), "all offered");
});

test("getLocale of a stored record: own fields win, variants apply, input untouched", function () {
  LT.withLocale("de_DE", function () {
    var stored = {language: "en", country: "us", shortDate: "yyyy-mm-dd", langCode: "fre"};
    var record = getLocale(stored);
    assertEqual(LT.pick(record, ["language", "country", "shortDate", "langCode", "temperatureUnit", "longDate"]),
                {language: "en", country: "us", shortDate: "yyyy-mm-dd", langCode: "fre", temperatureUnit: "F",
                 longDate: "mmmm d, yyyy"});
    assertEqual(stored, {language: "en", country: "us", shortDate: "yyyy-mm-dd", langCode: "fre"}, "input kept");
    // The settings page writes "en-gb"; an unknown country is cleared; upper case is accepted.
    assertEqual(LT.pick(getLocale({language: "en-gb"}), ["language", "country", "firstWeekDay"]),
                {language: "en", country: "gb", firstWeekDay: 1});
    assertEqual(LT.pick(getLocale({language: "FR", country: "BE"}), ["language", "country", "langCode"]),
                {language: "fr", country: "", langCode: "fre"});
    // A record naming no offered language gets the default entry; names of Object.prototype
    // are no languages.
    var names = ["xx", "constructor", "__proto__", "hasOwnProperty", "toString"];
    for (var i = 0; i < names.length; i++) {
      var r = getLocale({language: names[i], country: "us"});
      assertEqual([r.language, r.country, r.langCode, r.time], ["default", "", "eng", "H:MM:ss"], names[i]);
    }
  }, "ZELMAR");
});

test("only a language code of the label base becomes a label file path", function () {
  // Every file read is recorded; any path other than a label file of the label base answers
  // with a table of its own, as a file that a path escaping scripts/lang/ reaches would.
  var savedGet = File.get, names = [];
  var known = /^scripts\/lang\/(chi|cht|cze|dut|eng|fre|ger|ita|jpn|kor|pol|por|rus|spa)\.lbl$/;
  File.get = function (name) {
    names.push(name);
    return known.test(name) ? savedGet.apply(File, arguments) : "{\"/Misc/Ok\": \"EVIL\"}";
  };
  var codes = ["../../etc/passwd", "eng/../x", "../../../../../../tmp/evil", "eng\x00", " eng", "ENG", "", 7, null,
               {}, ["eng"]];
  try {
    for (var i = 0; i < codes.length; i++) {
      var record = LT.withLocale("C", function () {
        return getLocale({language: "en", langCode: codes[i]});
      }, "ZELMAR");
      assertEqual(record.langCode, "eng", "getLocale " + Assert.show(codes[i]));
      var loaded = LT.withLocale("C", function () {
        return loadLabels({language: "fr", langCode: codes[i]});
      }, "ZELMAR");
      assertTrue(loaded, "loadLabels " + Assert.show(codes[i]));
      assertEqual(loaded.langCode, "eng", "loaded " + Assert.show(codes[i]));
      assertEqual(L("/Misc/Ok"), "OK", Assert.show(codes[i]));
    }
    // Nor can the process locale name a file.
    var locales = ["../../../../tmp/evil", "eng/../../x_y.z", "../_../.."];
    for (i = 0; i < locales.length; i++) {
      var fromLocale = LT.withLocale(locales[i], function () {
        return loadLabels({});
      }, "ZELMAR");
      assertEqual(fromLocale.langCode, "eng", locales[i]);
      assertEqual(L("/Misc/Ok"), "OK", locales[i]);
    }
  } finally {
    File.get = savedGet;
  }
  var lbl = [];
  for (i = 0; i < names.length; i++)
    if (/\.lbl$/.test(names[i])) lbl.push(names[i]);
  assertTrue(lbl.length >= codes.length * 2, "label files read: " + lbl.length);
  for (i = 0; i < lbl.length; i++) assertTrue(known.test(lbl[i]), "read " + Assert.show(lbl[i]));
  LT.reset();
});

test("loadLabels: English, missing files and the default language", function () {
  // [process locale, stored record, loaded langCode, language, country, shortDate, time]
  var cases = [
    ["en_US.UTF-8", {}, "eng", "en", "us", "dd/mm/yyyy", "h:MM:ss tt"],
    ["C", {}, "eng", "default", "", "yyyy/mm/dd", "H:MM:ss"],
    ["nl_NL", {}, "eng", "default", "", "yyyy/mm/dd", "H:MM:ss"],
    ["C", {language: "fr", country: "ca"}, "eng", "default", "", "yyyy/mm/dd", "H:MM:ss"],
    // A format the user chose apart from the failed locale's survives the fallback.
    ["C", {language: "de", shortDate: "yyyy-mm-dd"}, "eng", "default", "", "yyyy-mm-dd", "H:MM:ss"]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    var record = LT.withLocale(c[0], function () {
      return loadLabels(c[1]);
    }, "ZELMAR");
    assertTrue(record, "loaded " + c[0]);
    assertEqual([record.langCode, record.language, record.country, record.shortDate, record.time],
                [c[2], c[3], c[4], c[5], c[6]], c[0] + " " + Assert.show(c[1]));
    assertEqual([L10N.masks.shortDate, L10N.masks.time], [c[5], c[6]], "masks follow the record");
    assertEqual(L("/Misc/Sunday"), "Sunday");
  }
  // The edition of a language with no file yet still ends with English texts.
  var zh = LT.withLocale("C", function () {
    return loadLabels({});
  }, "RUVENA");
  assertEqual([zh.language, zh.langCode, L("/Misc/Unit.s")], ["zh", "eng", "s"]);
  LT.reset();
});

test("loadLabels stores the record in the main settings and keeps the table on errors", function () {
  var saved = [], stored = {language: "en", country: "us", custom: "kept"};
  global.mainCfg = {
    get: function (path, def) {
      return path == "localization" ? stored : def;
    },
    set: function (path, value) {
      saved.push([path, value]);
    },
    save: function () {
      saved.push("save");
    }
  };
  try {
    var record = LT.withLocale("C", function () {
      return loadLabels();
    }, "ZELMAR");
    assertEqual(saved.length, 2);
    assertEqual(saved[0][0], "localization");
    assertEqual(LT.pick(saved[0][1], ["language", "country", "langCode", "custom", "temperatureUnit"]),
                {language: "en", country: "us", langCode: "eng", custom: "kept", temperatureUnit: "F"});
    assertEqual(saved[1], "save");
    assertTrue(saved[0][1] === record);

    // A label file that is no label table: logged, the table stays, nothing stored.
    var table = Labels, savedGet = File.get, results = [];
    var bad = ["{\"/Misc/Ok\": ", "[\"/Misc/Ok\"]", "null", "({a: alert(1)})", "\"text\""];
    saved = [];
    for (var i = 0; i < bad.length; i++) {
      File.get = function (name) {
        return /\.lbl$/.test(name) ? bad[i] : savedGet.apply(File, arguments);
      };
      var lines;
      try {
        lines = capturedErrors(function () {
          results.push(LT.withLocale("C", function () {
            return loadLabels({});
          }, "ZELMAR"));
        });
      } finally {
        File.get = savedGet;
      }
      assertEqual(results[i], false, bad[i]);
      assertEqual(lines.length, 1, "one line logged for " + bad[i]);
      assertTrue(lines[0].indexOf("labels.js: ") === 0 && lines[0].indexOf(" / ") > 0, lines[0]);
    }
    assertTrue(Labels === table, "previous table kept");
    assertEqual(saved, [], "nothing stored");
  } finally {
    delete global.mainCfg;
  }
  LT.reset();
});

test("the label file: a UTF-8 BOM is skipped", function () {
  var savedGet = File.get, record;
  File.get = function (name) {
    return /\.lbl$/.test(name) ? "\xef\xbb\xbf{\"/Misc/Ok\": \"Fine\"}" : savedGet.apply(File, arguments);
  };
  try {
    record = LT.withLocale("C", function () {
      return loadLabels({});
    }, "ZELMAR");
  } finally {
    File.get = savedGet;
  }
  assertTrue(record, "loaded");
  assertEqual(L("/Misc/Ok"), "Fine");
  LT.reset();
});

test("L: arguments, missing arguments and keys", function () {
  var cases = [
    [["/ActionSettings/AskTestAction", "X"], "Do you want to test the action 'X' now?"],
    [["/ActionSettings/AskTestAction"], "Do you want to test the action '{0}' now?"],
    [["/ActionSettings/AskTestAction", undefined], "Do you want to test the action '{0}' now?"],
    [["/ActionSettings/AskTestAction", null], "Do you want to test the action '{0}' now?"],
    [["/ActionSettings/AskTestAction", 0], "Do you want to test the action '0' now?"],
    [["/ActionSettings/AskTestAction", "{1}", "no"], "Do you want to test the action '{1}' now?"],
    [["/Event/ActionTest/Message", "A", "B"], "This is a test message from the action 'A' (B)."],
    [["/Misc/Ok", "unused"], "OK"],
    [["/No/Such/Key", "X"], "/No/Such/Key"],
    [["__proto__"], "__proto__"],
    [["toString"], "toString"],
    [[undefined], undefined]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(L.apply(null, cases[i][0]), cases[i][1], "case " + i);
});

test("getEventLabel: exact keys, indices and formatting", function () {
  var saved = Labels;
  Labels = {
    "/Event/A.B": "plain {value}",
    "/Event/A.B/1": "one",
    "/Event/A.C[3].D/0": "exact 3 {x}",
    "/Event/A.C[x].D/0": "indexed {x}",
    "/Event/A.C[x].D": "indexed {x} value {value}",
    "/Event/P[x].Q[y].R[z].S[4]/1": "{x}-{y}-{z} {w} {0}",
    "/Event/T": "in {time}",
    "/Event/U[x]/2": "no time {time} in {x}",
    "/Misc/Unit.h": "h", "/Misc/Unit.m": "min", "/Misc/Unit.s": "s"
  };
  try {
    var cases = [
      ["A.B", 1, "one"],
      ["A.B", 2, "plain 2"],
      ["A.B", undefined, "plain {value}"],
      ["A.C[3].D", 0, "exact 3 {x}".replace("{x}", "3")],
      ["A.C[7].D", 0, "indexed 7"],
      ["A.C[7].D", 5, "indexed 7 value 5"],
      ["P[1].Q[22].R[3].S[4]", 1, "1-22-3 {w} {0}"],
      ["T", 3725, "in 1 h 02 min 05 s"],
      ["T", "abc", "in "],
      ["U[9]", 2, "no time 2 s in 9"],
      ["A.C[7].E", 1, "/Event/A.C[x].E/1"],
      ["Z[1].Y[2]", "v", "/Event/Z[x].Y[y]/v"],
      ["Z", undefined, "/Event/Z"],
      ["A.B.C", null, "/Event/A.B.C"]
    ];
    for (var i = 0; i < cases.length; i++)
      assertEqual(getEventLabel(cases[i][0], cases[i][1]), cases[i][2], cases[i][0] + "/" + cases[i][1]);
  } finally {
    Labels = saved;
  }
  // The English table.
  assertEqual(getEventLabel("Environment.Humidity[2].PresentStatus.OverHumidity", 1), "Humidity too high on sensor #2");
  assertEqual(getEventLabel("Local.RunTimeToShutdown", 120), "Shutdown in 2 min 00 s");
  assertEqual(getEventLabel("Local.RunTimeToShutdown", 0), "Runtime Threshold Reached");
  assertEqual(getEventLabel("UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff", 0), "Load segment 2 switched off");
  assertEqual(getEventLabel("UPS.PowerConverter.Input[4].PresentStatus.Used", 1), "Manual bypass switched on");
});

test("L10N.time", function () {
  var cases = [
    [3725, "1 h 02 min 05 s"], [5, "5 s"], [0, "0 s"], [65, "1 min 05 s"], [600, "10 min 00 s"],
    [3600, "1 h 00 min 00 s"], [90061, "25 h 01 min 01 s"], [59.6, "1 min 00 s"], ["125", "2 min 05 s"],
    [-65, "-1 min 05 s"], [NaN, ""], [undefined, ""], [null, ""], ["", ""], ["x", ""], [Infinity, ""], [true, ""]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(L10N.time(cases[i][0]), cases[i][1], Assert.show(cases[i][0]));
});

test("L10N.format: every token", function () {
  var d = new Date(2024, 2, 5, 14, 7, 9, 45);   // Tuesday 5 March 2024, 14:07:09.045
  var am = new Date(2001, 11, 30, 0, 4, 3, 999); // Sunday 30 December 2001, 00:04:03.999
  L10N.init({});  // the default masks
  var cases = [
    [d, "{d|dd|ddd|dddd}", "5|05|Tue|Tuesday"],
    [d, "{m|mm|mmm|mmmm}", "3|03|Mar|March"],
    [d, "{yy|yyyy}", "24|2024"],
    [d, "{h|hh|H|HH}", "2|02|14|14"],
    [d, "{M|MM|s|ss|l|L}", "7|07|9|09|045|04"],
    [d, "{t|tt|T|TT}", "p|pm|P|PM"],
    [am, "{h|hh|H|HH|t|tt|T|TT}", "12|12|0|00|a|am|A|AM"],
    [am, "{l|L|dddd|mmmm}", "999|99|Sunday|December"],
    [new Date(5, 0, 1), "{yyyy}", "1905"],
    [d, "{'d' \"mm\" d}", "d mm 5"],
    [d, "{d 'de' mmmm 'de' yyyy}", "5 de March de 2024"],
    [d, "{isoDateTime}", "2024-03-05 14:07:09"],
    [d, "{isoDate}T{isoTime}", "2024-03-05T14:07:09"],
    [d, "from {shortDate} - {time}, or {}", "from 3/5/2024 - 2:07:09 PM, or "],
    [d, "no masks at all", "no masks at all"],
    [d, undefined, "2024-03-05 14:07:09"],
    [d.getTime(), "{default}", "2024-03-05 14:07:09"],
    [new Date(NaN), "[{default}]", "[]"],
    [d, "{pH:MM:ss}", "\xe4\xb8\x8b\xe5\x8d\x8814:07:09"],
    [am, "{pH:MM}", "\xe4\xb8\x8a\xe5\x8d\x880:04"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(L10N.format(cases[i][0], cases[i][1]), cases[i][2], "case " + i + " " + cases[i][1]);
});

test("L10N.format: the date fields agree with the engine's local date for any date", function () {
  L10N.init({});
  var mask = "{yyyy|mm|dd|HH|MM|ss|l|dddd}";
  function expected(d) {
    function pad(n, size) {
      var s = String(n);
      while (s.length < size) s = "0" + s;
      return s;
    }
    return [pad(d.getFullYear(), 4), pad(d.getMonth() + 1, 2), pad(d.getDate(), 2), pad(d.getHours(), 2),
            pad(d.getMinutes(), 2), pad(d.getSeconds(), 2), pad(d.getMilliseconds(), 3),
            L10N.dayKeys[d.getDay()].substring(6)].join("|");
  }
  var dates = [new Date(1970, 0, 1), new Date(1969, 11, 31, 23, 59, 59, 999), new Date(2000, 1, 29, 12),
               new Date(1900, 1, 28), new Date(1900, 2, 1), new Date(2100, 1, 28, 23),
               new Date(2024, 11, 31, 23, 59, 59),
               new Date(2025, 0, 1), new Date(1600, 1, 29), new Date(-1), new Date(0), new Date(2038, 0, 19, 3, 14, 8)];
  var seed = 12345;
  for (var i = 0; i < 600; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    // 1800 to 2200, any millisecond
    dates.push(new Date(-5364662400000 + Math.floor(seed / 2147483648 * 12623040000000)));
  }
  // Every 7 hours or so over two years, so any daylight saving change of the local zone is
  // crossed (for zones that have one).
  for (var t = new Date(2023, 0, 1).getTime(); t < new Date(2025, 0, 1).getTime(); t += 7 * 3600000 + 61001)
    dates.push(new Date(t));
  for (i = 0; i < dates.length; i++)
    assertEqual(L10N.format(dates[i], mask), expected(dates[i]), String(dates[i].getTime()));
});

test("L10N.init: record masks, names from the labels, UTF-8 names cut by character", function () {
  var saved = Labels, d = new Date(2024, 2, 5, 14, 7, 9);
  try {
    L10N.init({shortDate: "dd/mm/yyyy", time: "HH:MM:ss", longDate: "", isoDate: 5, other: "x"});
    assertEqual(L10N.format(d, "{shortDate} {time} {longDate} {isoDate}"),
                "05/03/2024 14:07:09 March 5, 2024 2024-03-05");
    Labels = {"/Misc/Tuesday": "\xc3\xa9t\xc3\xa9 long", "/Misc/March": "M\xc3\xa4rz"};
    L10N.init({});
    assertEqual(L10N.format(d, "{ddd}|{dddd}|{mmm}|{mmmm}|{shortDate}"),
                "\xc3\xa9t\xc3\xa9|\xc3\xa9t\xc3\xa9 long|M\xc3\xa4r|M\xc3\xa4rz|3/5/2024");
    assertEqual(L10N.dayNames[0], "/Misc/Sunday", "missing name shows its key");
    // A Japanese long date: the unit characters come from the locale table.
    L10N.init(L10N.langBase.ja);
    assertEqual(L10N.format(d, "{longDate}"), "2024\xe5\xb9\xb43\xe6\x9c\x885\xe6\x97\xa5");
    L10N.init(L10N.langBase.ko);
    assertEqual(L10N.format(d, "{longDate}"), "2024\xeb\x85\x84 3\xec\x9b\x94 5\xec\x9d\xbc");
  } finally {
    Labels = saved;
  }
  LT.reset();
  assertEqual(L10N.format(d, "{ddd} {mmm}"), "Tue Mar");
});

test("the locale tables", function () {
  var base = L10N.langBase, id, codes = {};
  var languages = ["cz", "de", "en", "es", "fr", "it", "ja", "ko", "nl", "pl", "pt", "ru", "zh", "zt", "default"];
  var variants = ["en-gb", "en-ca", "en-us", "es-es", "fr-ca", "pt-br"];
  assertEqual(Object.keys(base).sort(), languages.concat(variants).sort());
  for (id in base) {
    var e = base[id];
    assertTrue(typeof e.langName == "string" && e.langName.indexOf(" [" + id + "]") > 0, id + " langName");
    if (variants.indexOf(id) >= 0) {
      assertTrue(languages.indexOf(id.split("-")[0]) >= 0, id + " variant of a language");
      assertEqual(e.langCode, undefined, id + " keeps its language's langCode");
      continue;
    }
    assertTrue(/^[a-z]{3}$/.test(e.langCode), id + " langCode");
    codes[e.langCode] = true;
    assertEqual(e.temperatureUnit, "C", id + " temperature");
    assertTrue(L10N.dateFormatList.indexOf(e.shortDate) >= 0, id + " shortDate offered");
    assertTrue(L10N.timeFormatList.indexOf(e.time) >= 0 || e.time == "H:MM:ss", id + " time");
    assertTrue(e.firstWeekDay === 0 || e.firstWeekDay === 1, id + " firstWeekDay");
  }
  assertEqual(Object.keys(codes).sort(),
              ["chi", "cht", "cze", "dut", "eng", "fre", "ger", "ita", "jpn", "kor", "pol", "por", "rus", "spa"]);
  assertEqual(base.default.language, "english");
  assertEqual(L10N.langIDConv["chinese (traditional)"], "zt");
  assertEqual(L10N.dayKeys.length, 7);
  assertEqual(L10N.monthKeys.length, 12);
});

test("eng.lbl: a JSON object of well-formed keys holding every key the agent uses", function () {
  var text = File.get("scripts/lang/eng.lbl");
  assertTrue(text.length > 0, "eng.lbl packed");
  var table = JSON.parse(text);
  assertTrue(typeof table == "object" && !Array.isArray(table), "an object");
  var groups = ("ActionSettings Asset Config DatePicker Event Events EventsView GroupSettings Install Interval Log " +
                "Main Management Maps MetaDriver Misc Modules NodeConfig NodeDiscovery NodeUpgrade NodeView Object " +
                "Redundancy Settings ShutdownSettings StatSettings Stats Synoptic System Systray Uninstall " +
                "UserSettings View ViewFilter ViewSettings").split(" ");
  var keys = Object.keys(table);
  assertTrue(keys.length > 150, "keys: " + keys.length);
  for (var i = 0; i < keys.length; i++) {
    var k = keys[i], levels = k.split("/");
    assertTrue(k.charAt(0) == "/" && levels.length >= 3 && levels[1] !== "" && levels[levels.length - 1] !== "",
               "shape of " + k);
    assertTrue(groups.indexOf(levels[1]) >= 0, "group of " + k);
    assertTrue(typeof table[k] == "string" && table[k] !== "" && table[k] == table[k].replace(/^\s+|\s+$/g, ""),
               "text of " + k);
    // Event texts use only the event placeholders, the others only numbered ones or the action
    // placeholders of e-mails.
    var holders = table[k].match(/\{[^}]*\}/g) || [];
    for (var j = 0; j < holders.length; j++) {
      var ok = levels[1] == "Event" && k.indexOf("/Event/ActionTest/") !== 0 ?
          /^\{(x|y|z|value|time)\}$/.test(holders[j]) :
          /^\{(\d+|object|value|message|nodeName|hostName|date|ldate|x)\}$/.test(holders[j]);
      assertTrue(ok, "placeholder " + holders[j] + " in " + k);
    }
  }
  // The labels the code itself reads.
  var used = L10N.dayKeys.concat(L10N.monthKeys, ["/Misc/Unit.h", "/Misc/Unit.m", "/Misc/Unit.s",
      "/ActionSettings/ActionActive", "/ActionSettings/AskTestAction", "/Log/Shutdown/Executed", "/Log/Task/Error",
      "/Config/Action/Email/DefaultActionName", "/Config/Action/Email/DefaultSubject/PKA",
      "/Config/Action/Email/DefaultMessage", "/Config/Action/Notification/DefaultActionName"]);
  for (i = 0; i < used.length; i++) assertTrue(table.hasOwnProperty(used[i]), "missing " + used[i]);
  assertEqual(table["/Config/Email.Email[x]"], "Email #{x}");
  assertEqual(table["/Event/Local.RunTimeToShutdown"], "Shutdown in {time}");
  assertEqual(table["/ActionSettings/AskTestAction"].split("{0}").length, 2, "AskTestAction takes {0}");
  // What the agent loaded is this file.
  assertEqual(JSON.stringify(Labels), JSON.stringify(table));
});
