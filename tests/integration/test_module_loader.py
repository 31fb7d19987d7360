"""test_module_loader.py: System.loadModule from outside: what a failed load prints on standard
output, relative and absolute module paths, and the test modules' own linkage (they reach the
engine only through the table: no engine symbol, the two exported names)."""
import os
import shutil
import subprocess

from harness import BINARY_DIR, run

MODULE_DIR = os.path.join(BINARY_DIR, "test", "bin")

PROBE = r"""
function show(path) { System.print("result " + path + " " + System.loadModule(path)); }
show("bin/nothere.so");
show("bin/noinit.so");
show("bin/garbage.so");
show("libm.so.6");
show(ABSOLUTE);
System.print("class " + typeof TestThing + " " + new TestThing("x", 2).describe());
System.print("after");
"""


def _host_with_modules(script_host):
    bin_dir = script_host / "bin"
    bin_dir.mkdir()
    for name in ("mtest.so", "noinit.so"):
        shutil.copy2(os.path.join(MODULE_DIR, name), bin_dir / name)
    (bin_dir / "garbage.so").write_bytes(b"this is not a shared object\n" * 4)
    return script_host


def test_failed_loads_print_the_loader_reason_and_the_script_goes_on(script_host):
    host = _host_with_modules(script_host)
    absolute = str(host / "bin" / "mtest.so")
    (host / "probe.js").write_text(PROBE.replace("ABSOLUTE", repr(absolute)))
    r = run(["./rk2", "probe.js"], cwd=host)
    lines = r.stdout.decode().splitlines()
    assert r.returncode == 0, lines
    expected = [
        "Unable to init module 'bin/nothere.so' (bin/nothere.so: cannot open shared object file: "
        "No such file or directory)",
        "result bin/nothere.so false",
        "Unable to init module 'bin/noinit.so' (bin/noinit.so: undefined symbol: initModule)",
        "result bin/noinit.so false",
        None,  # the loader's words for a file that is no shared object vary
        "result bin/garbage.so false",
        # A bare name is a file of the installation directory, never a system library.
        "Unable to init module 'libm.so.6' (./libm.so.6: cannot open shared object file: "
        "No such file or directory)",
        "result libm.so.6 false",
        "result " + absolute + " true",
        "class function x=2",
        "after",
    ]
    assert len(lines) >= len(expected), lines
    for got, want in zip(lines, expected):
        if want is None:
            assert got.startswith("Unable to init module 'bin/garbage.so' (") and got.endswith(")"), got
            assert "garbage.so" in got[len("Unable to init module 'bin/garbage.so' ("):], got
        else:
            assert got == want, lines


def _symbols(path, *flags):
    out = subprocess.run(["nm", "-D", *flags, path], capture_output=True, check=True).stdout.decode()
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def test_test_modules_link_no_engine_symbol_and_export_the_module_names():
    for name in ("mtest.so", "skel.so", "noinit.so"):
        undefined = _symbols(os.path.join(MODULE_DIR, name), "--undefined-only")
        engine = [s for s in undefined if s.startswith("duk_") or s.startswith("_ZN3rk2")]
        assert engine == [], (name, engine)
    defined = _symbols(os.path.join(MODULE_DIR, "mtest.so"), "--defined-only")
    assert "initModule" in defined
    assert "classTestThing" in defined
    skel = _symbols(os.path.join(MODULE_DIR, "skel.so"), "--defined-only")
    assert "initModule" in skel and "classProbe" in skel
    assert "initModule" not in _symbols(os.path.join(MODULE_DIR, "noinit.so"), "--defined-only")
