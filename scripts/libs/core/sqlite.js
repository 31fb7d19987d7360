// sqlite.js: makes the class SQLite available: loads the native module bin/msqlite (extracted
// from the package when the installation does not hold it yet) unless SQLite is already
// defined (a test may define its own). Included by the database layer.
include("scripts/libs/core/system.js");
if (typeof SQLite == "undefined") System.loadPackagedModule("sqlite");
if (typeof SQLite == "undefined")
  throw new Error("SQLite module unavailable: bin/msqlite" + System.dll + " could not be loaded");
