"""test_module_sqlite.py: the SQLite module from outside: a fresh installation directory gets
bin/msqlite.so extracted from the package (by the packaged agent beside the recording
bin/shutdown.sh, and by several threads at once into a directory without bin/), a module file
already on disk wins, and the module's linkage (no engine symbol; initModule and classSQLite
exported, nothing else of its own)."""
import os
import sqlite3
import subprocess

from harness import BINARY_DIR, run
STAGED_MODULE = os.path.join(BINARY_DIR, "stage", "bin", "msqlite.so")
BUILT_MODULE = os.path.join(BINARY_DIR, "modules", "sqlite", "msqlite.so")

PROBE = rb"""
include("scripts/libs/core/sqlite.js");
var db = new SQLite("probe.db");
db.query("CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES ('caf\xE9 ''quoted''');");
System.print("rows " + JSON.stringify(db.query("SELECT count(*) AS n, hex(min(x)) AS h FROM t")));
db.close();
"""


def _bin_entries(directory):
    return sorted(os.listdir(directory / "bin"))


def test_the_packaged_agent_extracts_the_module_into_a_fresh_installation(installation):
    install_dir = installation.root
    installation.developer()
    installation.write("probe.js", PROBE)
    assert _bin_entries(install_dir) == ["shutdown.sh"], "only the recorder"
    r = installation.run("-run", "probe.js")
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out
    assert 'rows [{"n":"1","h":"636166E9202771756F74656427"}]' in out, out
    assert _bin_entries(install_dir) == ["msqlite.so", "shutdown.sh"], "written in place, no part left over"
    module = install_dir / "bin" / "msqlite.so"
    with open(STAGED_MODULE, "rb") as f:
        assert module.read_bytes() == f.read()
    # The second run finds the module on disk and leaves it alone.
    before = os.stat(module)
    r = installation.run("-run", "probe.js")
    assert r.returncode == 0, r.stdout
    assert b'rows [{"n":"2",' in r.stdout
    after = os.stat(module)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    # The file is an ordinary SQLite database.
    con = sqlite3.connect(install_dir / "probe.db")
    con.text_factory = bytes
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [(b"ok",)]
        assert con.execute("SELECT x FROM t").fetchall() == [(b"caf\xe9 'quoted'",)] * 2
    finally:
        con.close()


THREADS_PROBE = r"""
var results = [];
for (var i = 0; i < 4; i++)
  System.createThread("var ok = false; try { ok = System.loadPackagedModule('sqlite') &&" +
                      " new SQLite('t" + i + ".db').query('SELECT " + i + " AS i')[0].i === '" + i + "'; }" +
                      " catch (e) { System.print('thread error ' + e.message); } results.push(ok);");
for (var n = 0; n < 3000 && results.length < 4; n++) System.sleep(10);
System.print("results " + JSON.stringify(results));
"""


def test_threads_loading_at_once_write_the_module_once_and_all_use_it(script_host):
    (script_host / "probe.js").write_text(THREADS_PROBE)
    r = run(["./rk2", "probe.js"], cwd=script_host)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out
    assert "results [true,true,true,true]" in out, out
    assert "extracted" not in out and "error" not in out, out
    assert _bin_entries(script_host) == ["msqlite.so"]
    with open(STAGED_MODULE, "rb") as f:
        assert (script_host / "bin" / "msqlite.so").read_bytes() == f.read()


def test_a_module_file_on_disk_wins_and_a_broken_one_makes_the_loader_fail_clearly(script_host):
    (script_host / "bin").mkdir()
    broken = b"not a shared object\n" * 8
    (script_host / "bin" / "msqlite.so").write_bytes(broken)
    (script_host / "probe.js").write_text('include("scripts/libs/core/sqlite.js");\nSystem.print("loaded");\n')
    r = run(["./rk2", "probe.js"], cwd=script_host)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 1, out
    assert "Unable to init module 'bin/msqlite.so' (" in out, out
    assert "SQLite module unavailable: bin/msqlite.so could not be loaded" in out, out
    assert "loaded" not in out.replace("could not be loaded", ""), out
    assert (script_host / "bin" / "msqlite.so").read_bytes() == broken, "the file on disk is left alone"


def _symbols(path, *flags):
    out = subprocess.run(["nm", "-D", *flags, path], capture_output=True, check=True).stdout.decode()
    return [line.split() for line in out.splitlines() if line.strip()]


def test_the_module_links_no_engine_symbol_and_exports_only_its_entry_and_class():
    for path in (BUILT_MODULE, STAGED_MODULE):
        undefined = [s[-1] for s in _symbols(path, "--undefined-only")]
        engine = [s for s in undefined if s.startswith("duk_") or s.startswith("_ZN3rk2")]
        assert engine == [], (path, engine)
        assert "sqlite3_open_v2" in undefined, "SQLite comes from the system library"
        defined = {s[-1]: s[-2] for s in _symbols(path, "--defined-only")}
        assert defined.get("initModule") == "T", defined
        assert defined.get("classSQLite") in ("B", "D"), defined
        # Weak symbols are the C++ library's inline code (instrumented builds export more of
        # them); the module's own code is strong.
        own_code = sorted(name for name, kind in defined.items() if kind in ("T", "t"))
        assert own_code == ["initModule"], own_code
