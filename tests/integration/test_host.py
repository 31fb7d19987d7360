"""test_host.py: the host process from outside: working directory and argv[0], argv and envp,
stop signals delivered as System.control calls, the crash report, the error reporter."""
import glob
import os
import re
import signal

from harness import Running, run

PROBE = r"""
System.print("cwd=" + File.getCurrentWorkingDir());
System.print("argv0=" + argv[0]);
"""


def test_working_directory_and_argv0_follow_the_start_rules(script_host, tmp_path_factory):
    (script_host / "probe.js").write_text(PROBE)
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    d = str(script_host)
    cases = [
        # (argv[0] as started, cwd, PATH, expected argv[0])
        ("./rk2", d, None, d + "/./rk2"),
        (d + "/rk2", str(elsewhere), None, d + "/rk2"),
        ("rk2", d, d, d + "/rk2"),  # found on PATH, started in its own directory
    ]
    for argv0, cwd, path, expected in cases:
        env = dict(os.environ)
        if path:
            env["PATH"] = path + ":" + env["PATH"]
        exe = argv0 if not argv0.startswith("./") else os.path.join(cwd, argv0)
        r = run([argv0, "probe.js"], cwd=cwd, env=env, executable=exe if argv0 != "rk2" else None)
        out = r.stdout.decode()
        assert "argv0=" + expected + "\n" in out, (argv0, out)
        assert "cwd=" + d + "\n" in out, (argv0, out)


def test_argv_and_envp_are_hidden_and_read_only(script_host):
    (script_host / "env.js").write_text(r"""
var names = [];
for (var k in global) names.push(k);
System.print("hidden=" + (names.indexOf("argv") < 0 && names.indexOf("envp") < 0));
argv[1] = "changed"; envp.LOWER = "changed";
System.print("argv1=" + argv[1]);
System.print("lower=" + envp.LOWER + " a=" + envp.A + " has=" + ("lower" in envp));
var keys = []; for (var e in envp) keys.push(e);
System.print("enumerable=" + (keys.indexOf("A") >= 0));
""")
    env = {"lower": "/x", "A": "b=c"}
    r = run(["./rk2", "env.js"], cwd=script_host, env=env)
    out = r.stdout.decode()
    assert "hidden=true" in out
    assert "argv1=env.js" in out
    assert "lower=/x a=b=c has=false" in out
    assert "enumerable=true" in out


def _start(script_host, body):
    (script_host / "sig.js").write_text(body + r"""
System.print("ready");
for (var i = 0; i < 600; i++) System.sleep(50);
System.print("timeout");
""")
    p = Running(script_host, ["sig.js"])
    p.wait_line(r"^ready$")
    assert p.lines[0] == "ready", p.output()
    return p


def test_sigterm_calls_system_control_on_the_root_context(script_host):
    p = _start(script_host, r"""
System.openConsole();
System.control = function (name) { System.print("control " + name); System.exit(3); };
""")
    p.signal(signal.SIGTERM)
    assert p.finish(20) == 3
    assert p.lines == ["ready", "control SIGTERM"], p.output()


def test_stop_signals_without_a_handler_do_nothing_visible(script_host):
    (script_host / "quiet.js").write_text(r"""
System.openConsole();
delete System.control;
System.print("ready");
for (var i = 0; i < 20; i++) System.sleep(50);
System.print("still running");
""")
    p = Running(script_host, ["quiet.js"])
    p.wait_line(r"^ready$")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGPIPE):
        p.signal(sig)
    assert p.finish(20) == 0
    assert "still running" in p.lines, p.output()


def test_sigsegv_writes_the_crash_report_and_exits_with_1(script_host):
    p = _start(script_host, "System.openConsole();\n")
    p.signal(signal.SIGSEGV)
    assert p.finish(20) == 1
    reports = glob.glob(str(script_host / "core_dump_*.log"))
    assert len(reports) == 1
    assert re.search(r"/core_dump_\d{8}_\d{6}\.log$", reports[0])
    text = open(reports[0], "rb").read().decode("latin-1")
    assert text.startswith("Core exception (0x0000000B) in '")
    # The innermost script frame: the sleeping loop of sig.js.
    assert re.search(r"from 'sig\.js' -> \d+\nfrom \(0x[0-9A-F]{8}\)$", text), text


def test_uncaught_syntax_error_prints_location_source_line_and_caret(script_host):
    p = _start(script_host, r"""
System.openConsole();
System.control = function () { System.evaluate("bad.js", "var a = 1;\nvar b = ;\n"); };
""")
    p.signal(signal.SIGTERM)
    p.wait_line(r"^-+\^$", 20)  # the caret line ends the report
    p.stop(signal.SIGKILL)
    text = p.output() + "\n"
    # The error's own text comes from its toString: the engine's "SyntaxError: ..." or, with
    # scripts/libs/utils.js loaded (as the script-test runner and the agent do), "ERROR
    # SyntaxError : ..." followed by the file and the stack.
    assert re.search(r"bad\.js:2 (ERROR )?SyntaxError ?: empty expression not allowed \(line 2\)\n", text), text
    assert "\nvar b = ;\n--------^\n" in text, text
