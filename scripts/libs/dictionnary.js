// dictionnary.js: Dictionnary, the map between long names (node identifiers, status object
// paths) and small integers, so that the measures table stores numbers. Loaded from the
// dictionnary table by init; new names get the next number and are queued for that table
// through DB.insert. Not locked: two threads registering the same new name at once may give it
// two numbers, the later one replacing the earlier in the maps.
// Invariants:
//  1. No number is handed out before the table has been read (init returned true): a number
//     given while the table is unknown could be one already stored for another name.
//  2. A new name's row is inserted, never replaced: an existing row keeps its name, so stored
//     measures are never relabelled (a clash is logged by the database and the row dropped).
include("scripts/libs/utils.js");
include("scripts/libs/db.js");

var Dictionnary = {
  mapID: Object.create(null),    // name -> number
  mapName: Object.create(null),  // number (as text) -> name
  currentMaxID: 1,               // highest number in use; new numbers start at 2
  loaded: false,                 // the table has been read (invariant 1)
  refusalLogged: false,          // a refusal before the load has been logged

  // Loads every row of the table into both maps; true when the table could be read. A failed
  // read leaves the dictionary unknown (no number is handed out) until a later init succeeds.
  init: function () {
    Dictionnary.clear();
    var rows = DB.query("SELECT ID, name FROM dictionnary;");
    if (rows === false) {
      error("Dictionnary", "Unable to read the dictionnary table");
      return false;
    }
    for (var i = 0; i < rows.length; i++) {
      var id = Number(rows[i].ID), name = rows[i].name;
      if (name === undefined || !isFinite(id)) continue;
      Dictionnary.mapID[name] = id;
      Dictionnary.mapName[String(id)] = name;
      if (id > Dictionnary.currentMaxID) Dictionnary.currentMaxID = id;
    }
    Dictionnary.loaded = true;
    return true;
  },

  // The number of a name; a new name gets currentMaxID + 1 and is queued for the table. A name
  // the database refuses (DB.format rules, e.g. a NUL byte) gets no number, and neither does
  // a new name while the table has not been read: undefined (logged).
  getID: function (name) {
    name = String(name);
    var d = Dictionnary;
    if (name in d.mapID) return d.mapID[name];
    if (!d.loaded) {
      if (!d.refusalLogged) error("Dictionnary", "No number for new names until the dictionnary table has been read");
      d.refusalLogged = true;
      return undefined;
    }
    var id = d.currentMaxID + 1;
    if (!DB.insert("INSERT INTO dictionnary (ID, name) VALUES ({0}, '{1}');", id, name)) {
      error("Dictionnary", "Name refused by the database: {0}", uneval(name).substring(0, 80));
      return undefined;
    }
    d.currentMaxID = id;
    d.mapID[name] = id;
    d.mapName[String(id)] = name;
    return id;
  },

  // The name of a number (given as number or text), or undefined.
  getName: function (id) {
    var key = String(Number(id));
    return key in Dictionnary.mapName ? Dictionnary.mapName[key] : undefined;
  },

  // Empties both maps and forgets the load (the table is left as it is).
  clear: function () {
    Dictionnary.mapID = Object.create(null);
    Dictionnary.mapName = Object.create(null);
    Dictionnary.currentMaxID = 1;
    Dictionnary.loaded = false;
    Dictionnary.refusalLogged = false;
  }
};
