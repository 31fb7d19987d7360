"""test_cli.py: the command line of the packaged agent: -version and version.txt, the usage texts
and the dispatch table's fall-through, -run with and without developer mode, test mode (-tm)
filling TestLogger, and the commands this build cannot carry out."""
import json
import re
import shutil

from conftest import run

FULL_NAME = "Zelmar Powerkeep Agent"
DEVELOPER_CODE = 52764819  # the default developerKey setting

AGENT_USAGE = ("Available commands:\n"
               "\t-version\t display version\n"
               "\t-start\t\tlaunches the application.\n"
               "\t-uninstall\tlaunches the uninstallation process\n"
               "\n"
               "Available options:\n"
               "\t-debug\t\tdisplays debugging information on the console.")


def _usage_output(argv0, usage):
    return "\n%s v1.75.183\n\nUsage: %s [COMMAND] [OPTION]...\n%s\n" % (FULL_NAME, argv0, usage)


def _debug_settings(install_dir, **values):
    """Writes configs/debug.js holding `values` (JSON is a valid object literal)."""
    (install_dir / "configs").mkdir(exist_ok=True)
    (install_dir / "configs/debug.js").write_text("debug = %s;\n" % json.dumps(values))


def test_version_prints_the_dumped_product_record_and_writes_version_txt(install_dir):
    r = run(["./rk2", "-version"], cwd=install_dir)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out
    written = (install_dir / "version.txt").read_bytes().decode("latin-1")
    assert out == written + "\n", "the printed text and version.txt are the same dump"
    assert written.startswith("\r\n{"), repr(written[:20])
    for key, value in [("name", "Powerkeep Agent"), ("code", "PKA"), ("manufacturer", "Zelmar"),
                       ("vMajor", "1"), ("vMinor", "75"), ("vBuild", "183"), ("vRelease", "release"),
                       ("fullName", FULL_NAME), ("spidermonkey", "1.7")]:
        assert re.search(r'"%s": "%s"' % (key, re.escape(value)), written), (key, written)
    assert not list(install_dir.glob("configs")), "-version creates no settings"


def test_help_words_and_unknown_words_print_the_agent_usage(install_dir):
    argv0 = str(install_dir / "rk2")
    for words in (["-help"], ["--help"], ["/?"], ["bogus"], ["-debugx", "x"], ["-tm"]):
        r = run([argv0] + words, cwd=install_dir)
        assert r.returncode == 0, (words, r.stdout)
        assert r.stdout.decode() == _usage_output(argv0, AGENT_USAGE), words


def test_another_file_name_runs_the_installer_usage_with_help(install_dir):
    shutil.copy2(install_dir / "rk2", install_dir / "pka-setup")
    argv0 = str(install_dir / "pka-setup")
    for words in (["-help"], ["/?"], ["-install", "--help"]):
        r = run([argv0] + words, cwd=install_dir)
        out = r.stdout.decode()
        assert r.returncode == 0, (words, out)
        assert out.startswith(_usage_output(argv0, "Available commands:\n\t-install\tLaunches the installation process (default).")[:-1]), out
        for option in ("-debug", "-silent", "-dir <installPath>", "-sdn <login>:<password>@<address>,<loadSegment>,"
                       "<shutdownDuration>,<shutdownTimer>,<shutoffControl>", "-pwd <password>", "-noAutoLaunch"):
            assert "\n\t" + option in out, (option, out)
    # The agent's own name with -install -help: the installer usage too.
    r = run([str(install_dir / "rk2"), "-install", "-help"], cwd=install_dir)
    assert b"Launches the installation process (default)." in r.stdout


def test_run_refuses_without_developer_mode(install_dir):
    (install_dir / "probe.js").write_text('File.put("probe.ran", "yes");\n')
    message = "Unable to launch specific file from command line with developer mode inactive"
    cases = [
        # debug settings (None: no file), extra words, shown as a debug trace
        (None, [], False),
        (None, ["-debug"], True),
        ({"developer": 12345}, ["-debug"], True),
        ({"developer": str(DEVELOPER_CODE) + "0"}, [], False),
    ]
    for settings, words, traced in cases:
        if settings is not None:
            _debug_settings(install_dir, **settings)
        r = run(["./rk2", "-run", "probe.js"] + words, cwd=install_dir)
        out = r.stdout.decode()
        assert r.returncode == 0, (settings, out)
        assert message in out, (settings, out)
        if traced:
            assert re.search(r"ERROR : " + message, out), out
        assert not (install_dir / "probe.ran").exists(), settings


def test_run_in_developer_mode_includes_the_file(install_dir):
    _debug_settings(install_dir, developer=DEVELOPER_CODE)
    (install_dir / "probe.js").write_text('File.put("probe.ran", "yes"); System.print("probe says " + argv.length);\n')
    r = run(["./rk2", "-run", "probe.js"], cwd=install_dir)
    assert r.returncode == 0, r.stdout
    assert b"probe says 3" in r.stdout
    assert (install_dir / "probe.ran").read_text() == "yes"
    # An exception escaping the file: printed, exit status 1.
    (install_dir / "bad.js").write_text('throw new Error("probe failure");\n')
    r = run(["./rk2", "-run", "bad.js"], cwd=install_dir)
    assert r.returncode == 1
    assert b"probe failure" in r.stdout


def test_test_mode_collects_every_log_record_in_TestLogger(install_dir):
    _debug_settings(install_dir, developer=DEVELOPER_CODE)
    (install_dir / "probe.js").write_text(
        'var x = 41 + 1;\n'
        '//#TRC:Probe:value {x}\n'
        '//#ERR:Probe:failed {x}\n'
        'System.print("records " + JSON.stringify(TestLogger.map(function (r) {\n'
        '  return [r.type, r.module, r.msg, r.params]; })));\n')
    r = run(["./rk2", "-tm", "-run", "probe.js"], cwd=install_dir)
    out = r.stdout.decode()
    assert r.returncode == 0, out
    m = re.search(r"^records (.*)$", out, re.M)
    assert m, out
    records = json.loads(m.group(1))
    assert records == [["TRC", "Probe", "value {x}", {"x": 42}], ["ERR", "Probe", "failed {x}", {"x": 42}]], records
    # Without -tm the tags stay comments and TestLogger does not exist.
    (install_dir / "probe2.js").write_text('//#TRC:Probe:value\nSystem.print("defined " + (typeof TestLogger));\n')
    r = run(["./rk2", "-run", "probe2.js"], cwd=install_dir)
    assert b"defined undefined" in r.stdout, r.stdout


def test_commands_this_build_cannot_carry_out_say_so_and_fail(install_dir):
    for word in ("-startService", "-stopService", "-systray", "-installUSB", "-uninstallUSB"):
        r = run(["./rk2", word], cwd=install_dir)
        out = r.stdout.decode()
        assert r.returncode == 1, (word, out)
        assert "%s: not available on this system" % word in out, out


def test_launch_reports_an_opener_that_could_not_start(install_dir):
    r = run(["./rk2", "-launch", "nothing.txt", "-debug"], cwd=install_dir)
    assert r.returncode == 0, r.stdout
    assert b"Command could not be launched" in r.stdout, r.stdout
