// test_labels_env.js: the locale of a real process environment. The test runs this same
// file in a child host whose environment names a locale (RK2_LABELS_PROBE set), where it
// prints what scripts/libs/labels.js chose at load time and what a reload gives; the parent
// compares. The locales need not be installed on the machine.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/settings.js");
include("scripts/libs/labels.js");

var LE = {
  fields: ["language", "country", "langCode", "shortDate", "time", "temperatureUnit"],

  describe: function (record) {
    var out = [];
    for (var i = 0; i < LE.fields.length; i++) out.push(record ? record[LE.fields[i]] : "?");
    return out.join(" ");
  },

  // Runs this file in a child host with only `env` (and PATH) in its environment; returns the
  // probe's line.
  probe: function (env) {
    var command = "env -i PATH=/usr/bin:/bin RK2_LABELS_PROBE=1 " + env + " ./rk2 tests/script/test_labels_env.js";
    var r = System.exec(command, null, true);
    assertEqual(r.returnValue, 0, env + ": " + r.stdout + r.stderr);
    var m = /^PROBE (.*)$/m.exec(r.stdout);
    assertTrue(m, "probe line for " + env + " in " + Assert.show(r.stdout));
    return m[1];
  }
};

if (typeof envp == "object" && envp !== null && envp.RK2_LABELS_PROBE) {
  // Child: the table loaded at include, the formats in use, and the record of a reload.
  var reloaded = loadLabels({});
  System.print("PROBE " + L("/Misc/Sunday") + " | " + L10N.masks.shortDate + " | " + LE.describe(reloaded));
} else {
  test("the process locale from the environment decides language, formats and label file", function () {
    // [environment, expected probe line]
    var cases = [
      ["LANG=en_US.UTF-8", "Sunday | dd/mm/yyyy | en us eng dd/mm/yyyy h:MM:ss tt F"],
      ["LANG=C", "Sunday | yyyy/mm/dd | default  eng yyyy/mm/dd H:MM:ss C"],
      ["LANG=nl_NL.UTF-8", "Sunday | yyyy/mm/dd | default  eng yyyy/mm/dd H:MM:ss C"],
      ["LC_ALL=en_GB.UTF-8 LANG=de_DE.UTF-8", "Sunday | mm/dd/yyyy | en gb eng mm/dd/yyyy h:MM:ss tt C"],
      ["LC_MESSAGES=fr_CA.UTF-8", "Sunday | yyyy/mm/dd | default  eng yyyy/mm/dd H:MM:ss C"]
    ];
    for (var i = 0; i < cases.length; i++) assertEqual(LE.probe(cases[i][0]), cases[i][1], cases[i][0]);
  });
}
