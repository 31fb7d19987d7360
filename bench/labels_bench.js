// labels_bench.js: throughput of the label functions on the English table: L with one and two
// arguments (the common case), without arguments and for a missing key; getEventLabel for an
// exact key, an indexed key and a {time} text; L10N.format of the date forms the agent writes
// and L10N.time. Run inside the host by bench/labels_bench.sh; prints its figures.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/settings.js");
include("scripts/libs/labels.js");

// Bench (rate, compare, pair, show, group, loop) comes from bench/lib/bench.js.

var record = loadLabels({language: "en", country: "us"});
if (!record || L("/Misc/Sunday") != "Sunday") throw new Error("the English labels did not load");
System.print("Label table: " + Object.keys(Labels).length + " keys (scripts/lang/" + record.langCode + ".lbl)");

var rows = [
  ["L, one argument", Bench.loop(function (i) {
    return L("/ActionSettings/AskTestAction", "Email alert");
  }, "Do you want to test the action 'Email alert' now?")],
  ["L, two arguments", Bench.loop(function (i) {
    return L("/Event/ActionTest/Message", "Email alert", "2024-03-05 14:07:09");
  }, "This is a test message from the action 'Email alert' (2024-03-05 14:07:09).")],
  ["L, no argument", Bench.loop(function (i) {
    return L("/Log/Shutdown/Executed");
  }, "Shutdown executed")],
  ["L, missing key with an argument", Bench.loop(function (i) {
    return L("/No/Such/Key", "x");
  }, "/No/Such/Key")],
  ["getEventLabel, exact key", Bench.loop(function (i) {
    return getEventLabel("UPS.PowerSummary.PresentStatus.ACPresent", 0);
  }, "Utility power failure: UPS on battery")],
  ["getEventLabel, indexed key with {x}", Bench.loop(function (i) {
    return getEventLabel("Environment.Humidity[2].PresentStatus.OverHumidity", 1);
  }, "Humidity too high on sensor #2")],
  ["getEventLabel, {time}", Bench.loop(function (i) {
    return getEventLabel("Local.RunTimeToShutdown", 3725);
  }, "Shutdown in 1 h 02 min 05 s")],
  ["getEventLabel, no label (key returned)", Bench.loop(function (i) {
    return getEventLabel("UPS.PowerConverter.Input[1].Voltage", 230);
  }, "/Event/UPS.PowerConverter.Input[x].Voltage/230")]
];

var when = new Date(2024, 2, 5, 14, 7, 9);
rows.push(["L10N.format \"{shortDate} - {time}\"", Bench.loop(function (i) {
  return L10N.format(when, "{shortDate} - {time}");
}, "05/03/2024 - 2:07:09 pm")]);
rows.push(["L10N.format \"{isoDateTime}\"", Bench.loop(function (i) {
  return L10N.format(when, "{isoDateTime}");
}, "2024-03-05 14:07:09")]);
rows.push(["L10N.time(3725)", Bench.loop(function (i) {
  return L10N.time(3725);
}, "1 h 02 min 05 s")]);

System.print("");
for (var r = 0; r < rows.length; r++) Bench.show(rows[r][0], Bench.rate(rows[r][1]), "calls/s");
