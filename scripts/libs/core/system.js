// system.js: script extensions of the System object: constants, platform suffixes,
// command-line helpers and the default stop handler. The natives live in the host.
System.EXEC_WAIT = true;
System.EXEC_NOWAIT = false;
System.EXEC_SILENT = true;
System.EXEC_VERBOSE = false;
System.EXEC_USE_EXECV = true;
System.EXEC_USE_SYSTEM = false;

System.bin = "";
System.script = ".sh";
System.dll = ".so";

if (!System.os) System.os = System.getSysName();

// Index of the first command-line word equal to `name`; 0 when absent.
System.getArg = function (name) {
  for (var i = 1; i < argv.length; i++)
    if (argv[i] == name) return i;
  return 0;
};

// The word after `name`, or "" when `name` is absent or last.
System.getArgValue = function (name) {
  var i = System.getArg(name);
  return i && i + 1 < argv.length ? argv[i + 1] : "";
};

// Default stop handler; the running mode replaces it.
System.control = function (msg) {
  if (typeof debug == "function") debug("Receive control: " + msg);
  switch (msg) {
    case "CONTROL_STOP": case "CONTROL_LOGOFF": case "CONTROL_SHUTDOWN":
    case "SIGINT": case "SIGQUIT": case "SIGTERM": case "SIGHUP":
      System.exit(0);
  }
};

if (!System.nativeExit) System.nativeExit = System.exit;
System.exit = function (code) {
  if (typeof Service == "object" && Service && typeof Service.cleanup == "function") Service.cleanup();
  System.nativeExit(code);
};

// Replaces each {word} of `format` by the non-empty property of System.product, else "?".
System.getProductInfo = function (format) {
  return String(format).replace(/\{(\w+)\}/g, function (all, key) {
    var v = System.product[key];
    return v !== undefined && v !== null && v !== "" ? v : "?";
  });
};
