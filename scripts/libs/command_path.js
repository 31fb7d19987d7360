// command_path.js: CommandPath, the one rule for command lines that users configure (the
// shutdown script, the command actions): how such a line becomes an argument vector, where its
// program may live, and how it is run. The shutdown manager applies it when the line is stored
// and again when it runs; the action handlers call the same functions.
//
// Terms: the *allowed directory* is the real path (every symbolic link resolved) of the
// directory named by the setting security.commandPathConstraint, "{appPath}" standing for the
// process's working directory (default "{appPath}/configs/actions").
// Invariants:
//  1. A line is split into words the way a POSIX shell splits plain words, '...' and "..."
//     (no expansion of any kind); a line that a shell would read differently (an unquoted
//     ; & | < > ( ) $ ` \ * ? [ ] { } ~, a $ ` or \ inside double quotes, an unterminated quote)
//     is refused, so the words run are the words a reader of the line expects.
//  2. A line holding a NUL byte, a carriage return or a line feed is refused.
//  3. The program (first word) is accepted only when its real path lies strictly inside the
//     allowed directory and names an existing regular file; ".." and symbolic links are
//     resolved before the comparison, so neither can lead out of the directory.
//  4. An accepted line is run without a shell (execv), with its real program path as the
//     first word; System.exec refuses more than 9 words, so longer lines are refused here.
include("scripts/libs/utils.js");

var CommandPath = (function () {
  var MAX_WORDS = 9;
  var MAX_LINKS = 40;
  var DEFAULT_CONSTRAINT = "{appPath}/configs/actions";
  // Characters a shell would treat specially outside quotes, and inside double quotes.
  var UNQUOTED_SPECIAL = ";&|<>()$`\\*?[]{}~";
  var DOUBLE_QUOTED_SPECIAL = "$`\\";

  function workingDir() {
    return String(File.getCurrentWorkingDir()).replace(/\/+$/, "") || "/";
  }

  // The words of `line` ({words}) or the reason it is refused ({error}); invariants 1 and 2.
  function split(line) {
    if (typeof line != "string") return {error: "the command is not a text"};
    if (/[\0\r\n]/.test(line)) return {error: "the command holds a NUL byte or a line break"};
    var words = [], word = null, quote = "", i, c;
    for (i = 0; i < line.length; i++) {
      c = line.charAt(i);
      if (quote == "'") {
        if (c == "'") quote = "";
        else word += c;
      } else if (quote == "\"") {
        if (c == "\"") quote = "";
        else if (DOUBLE_QUOTED_SPECIAL.indexOf(c) >= 0) return {error: S("'{0}' inside double quotes is not accepted", c)};
        else word += c;
      } else if (c == " " || c == "\t") {
        if (word !== null) words.push(word);
        word = null;
      } else if (c == "'" || c == "\"") {
        quote = c;
        if (word === null) word = "";
      } else if (UNQUOTED_SPECIAL.indexOf(c) >= 0) {
        return {error: S("'{0}' outside quotes is not accepted (no shell runs the command)", c)};
      } else {
        word = (word === null ? "" : word) + c;
      }
    }
    if (quote) return {error: "unterminated quote"};
    if (word !== null) words.push(word);
    if (words.length == 0 || words[0] === "") return {error: "no program"};
    if (words.length > MAX_WORDS) return {error: S("more than {0} words", MAX_WORDS)};
    return {words: words};
  }

  // The real path of `path` (relative to the working directory), every symbolic link and "."
  // or ".." resolved, or null when some component does not exist or the links loop.
  function realPath(path) {
    path = String(path);
    if (path.charAt(0) != "/") path = workingDir() + "/" + path;
    var pending = path.split("/"), done = [], links = 0;
    while (pending.length > 0) {
      var part = pending.shift();
      if (part === "" || part == ".") continue;
      if (part == "..") {
        done.pop();
        continue;
      }
      var candidate = "/" + done.concat([part]).join("/");
      var st = File.status(candidate);
      if (!st) return null;
      if (st.kind == "link") {
        if (++links > MAX_LINKS || !st.link) return null;
        if (st.link.charAt(0) == "/") done = [];
        pending = st.link.split("/").concat(pending);
        continue;
      }
      done.push(part);
    }
    return "/" + done.join("/");
  }

  // The setting security.commandPathConstraint with {appPath} replaced (not resolved).
  function constraint(settings) {
    var value = DEFAULT_CONSTRAINT;
    var source = settings || Config.settings();
    try {
      if (source && typeof source.get == "function") value = source.get("security.commandPathConstraint", DEFAULT_CONSTRAINT);
    } catch (e) {
      value = DEFAULT_CONSTRAINT;
    }
    if (typeof value != "string" || value === "") value = DEFAULT_CONSTRAINT;
    return value.replace(/\{appPath\}/g, function () { return workingDir(); });
  }

  // The allowed directory (real path), or null when it does not exist.
  function allowedDir(settings) {
    var dir = realPath(constraint(settings));
    if (!dir) return null;
    var st = File.status(dir);
    return st && st.kind == "dir" ? dir : null;
  }

  // Checks a command line: {ok: true, words (the program as its real path first), program} or
  // {ok: false, reason, dir (the directory the program must lie in)}. Invariants 1-3.
  function check(line, settings) {
    var dir = constraint(settings), parsed = split(line);
    if (parsed.error) return {ok: false, reason: parsed.error, dir: dir};
    var allowed = allowedDir(settings);
    if (!allowed) return {ok: false, reason: S("the directory '{0}' does not exist", dir), dir: dir};
    var program = realPath(parsed.words[0]);
    if (!program) return {ok: false, reason: S("'{0}' does not exist", parsed.words[0]), dir: dir};
    var prefix = allowed == "/" ? "/" : allowed + "/";
    if (program.length <= prefix.length || program.substring(0, prefix.length) != prefix)
      return {ok: false, reason: S("'{0}' lies outside '{1}'", program, allowed), dir: dir};
    var st = File.status(program);
    if (!st || st.kind != "file") return {ok: false, reason: S("'{0}' is not a regular file", program), dir: dir};
    return {ok: true, words: [program].concat(parsed.words.slice(1)), program: program, dir: dir};
  }

  // Runs an accepted command line without a shell (invariant 4) and waits for it:
  // {ok, returnValue, output} or {ok: false, reason} when it is refused or cannot start.
  function run(line, settings) {
    var c = check(line, settings);
    if (!c.ok) return {ok: false, reason: c.reason};
    var r;
    try {
      r = System.exec(c.words, null, System.EXEC_WAIT, System.EXEC_SILENT, System.EXEC_USE_EXECV);
    } catch (e) {
      return {ok: false, reason: describeError(e)};
    }
    var output = String(r.stderr || "") + String(r.stdout || "");
    return {ok: r.returnValue === 0, returnValue: r.returnValue, output: output.replace(/\s+$/, ""),
            reason: r.returnValue === 0 ? undefined : S("exit status {0}", r.returnValue)};
  }

  return {split: split, realPath: realPath, constraint: constraint, allowedDir: allowedDir, check: check, run: run,
          MAX_WORDS: MAX_WORDS};
})();
