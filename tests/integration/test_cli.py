"""test_cli.py: the command line of the packaged agent: -version and version.txt, the usage texts
and the dispatch table's fall-through, -run with and without developer mode, test mode (-tm)
filling TestLogger, the commands this build cannot carry out, starts that fail (exit status and
cause), and starts through PATH or a symbolic link."""
import json
import os
import re
import shutil
import subprocess

import pytest

from harness import DEVELOPER_CODE

FULL_NAME = "Zelmar Powerkeep Agent"

AGENT_USAGE = ("Available commands:\n"
               "\t-version\t display version\n"
               "\t-start\t\tlaunches the application.\n"
               "\t-uninstall\tlaunches the uninstallation process\n"
               "\n"
               "Available options:\n"
               "\t-debug\t\tdisplays debugging information on the console.")


def _usage_output(argv0, usage):
    return "\n%s v1.75.183\n\nUsage: %s [COMMAND] [OPTION]...\n%s\n" % (FULL_NAME, argv0, usage)


def test_version_prints_the_dumped_product_record_and_writes_version_txt(installation):
    r = installation.run("-version")
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out
    written = (installation.root / "version.txt").read_bytes().decode("latin-1")
    assert out == written + "\n", "the printed text and version.txt are the same dump"
    assert written.startswith("\r\n{"), repr(written[:20])
    for key, value in [("name", "Powerkeep Agent"), ("code", "PKA"), ("manufacturer", "Zelmar"),
                       ("vMajor", "1"), ("vMinor", "75"), ("vBuild", "183"), ("vRelease", "release"),
                       ("fullName", FULL_NAME), ("spidermonkey", "1.7")]:
        assert re.search(r'"%s": "%s"' % (key, re.escape(value)), written), (key, written)
    assert not list(installation.root.glob("configs")), "-version creates no settings"


def test_help_words_and_unknown_words_print_the_agent_usage(installation):
    argv0 = str(installation.root / "rk2")
    for words in (["-help"], ["--help"], ["/?"], ["bogus"], ["-debugx", "x"], ["-tm"]):
        r = installation.call([argv0] + words)
        assert r.returncode == 0, (words, r.stdout)
        assert r.stdout.decode() == _usage_output(argv0, AGENT_USAGE), words


def test_another_file_name_runs_the_installer_usage_with_help(installation):
    shutil.copy2(installation.root / "rk2", installation.root / "pka-setup")
    argv0 = str(installation.root / "pka-setup")
    for words in (["-help"], ["/?"], ["-install", "--help"]):
        r = installation.call([argv0] + words)
        out = r.stdout.decode()
        assert r.returncode == 0, (words, out)
        assert out.startswith(_usage_output(argv0, "Available commands:\n\t-install\tLaunches the installation process (default).")[:-1]), out
        for option in ("-debug", "-silent", "-dir <installPath>", "-sdn <login>:<password>@<address>,<loadSegment>,"
                       "<shutdownDuration>,<shutdownTimer>,<shutoffControl>", "-pwd <password>", "-noAutoLaunch"):
            assert "\n\t" + option in out, (option, out)
    # The agent's own name with -install -help: the installer usage too.
    r = installation.call([str(installation.root / "rk2"), "-install", "-help"])
    assert b"Launches the installation process (default)." in r.stdout


def test_run_refuses_without_developer_mode(installation):
    (installation.root / "probe.js").write_text('File.put("probe.ran", "yes");\n')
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
            installation.debug(**settings)
        r = installation.run("-run", "probe.js", *words)
        out = r.stdout.decode()
        assert r.returncode == 0, (settings, out)
        assert message in out, (settings, out)
        if traced:
            assert re.search(r"ERROR : " + message, out), out
        assert not (installation.root / "probe.ran").exists(), settings


def test_run_in_developer_mode_includes_the_file(installation):
    installation.developer()
    (installation.root / "probe.js").write_text('File.put("probe.ran", "yes"); System.print("probe says " + argv.length);\n')
    r = installation.run("-run", "probe.js")
    assert r.returncode == 0, r.stdout
    assert b"probe says 3" in r.stdout
    assert (installation.root / "probe.ran").read_text() == "yes"
    # An exception escaping the file: printed, exit status 1.
    (installation.root / "bad.js").write_text('throw new Error("probe failure");\n')
    r = installation.run("-run", "bad.js")
    assert r.returncode == 1
    assert b"probe failure" in r.stdout


def test_test_mode_collects_every_log_record_in_TestLogger(installation):
    installation.developer()
    (installation.root / "probe.js").write_text(
        'var x = 41 + 1;\n'
        '//#TRC:Probe:value {x}\n'
        '//#ERR:Probe:failed {x}\n'
        'System.print("records " + JSON.stringify(TestLogger.map(function (r) {\n'
        '  return [r.type, r.module, r.msg, r.params]; })));\n')
    r = installation.run("-tm", "-run", "probe.js")
    out = r.stdout.decode()
    assert r.returncode == 0, out
    m = re.search(r"^records (.*)$", out, re.M)
    assert m, out
    records = json.loads(m.group(1))
    assert records == [["TRC", "Probe", "value {x}", {"x": 42}], ["ERR", "Probe", "failed {x}", {"x": 42}]], records
    # Without -tm the tags stay comments and TestLogger does not exist.
    (installation.root / "probe2.js").write_text('//#TRC:Probe:value\nSystem.print("defined " + (typeof TestLogger));\n')
    r = installation.run("-run", "probe2.js")
    assert b"defined undefined" in r.stdout, r.stdout


def test_commands_this_build_cannot_carry_out_say_so_and_fail(installation):
    for word in ("-startService", "-stopService", "-systray"):
        r = installation.run(word)
        out = r.stdout.decode()
        assert r.returncode == 1, (word, out)
        assert "%s: not available on this system" % word in out, out


def test_usb_driver_installation_loads_the_module_and_has_nothing_else_to_do_here(installation):
    for word in ("-installUSB", "-uninstallUSB"):
        r = installation.run(word)
        out = r.stdout.decode()
        assert r.returncode == 0, (word, out)
        assert "not available" not in out, out
    assert (installation.root / "bin" / "musb.so").exists()
    # a module that cannot load: said so, and failure
    (installation.root / "bin" / "musb.so").write_bytes(b"not a library")
    r = installation.run("-installUSB")
    assert r.returncode == 1, r.stdout
    assert b"-installUSB: not available on this system (the USB module could not be loaded)" in r.stdout


def test_launch_reports_an_opener_that_could_not_start(installation):
    r = installation.run("-launch", "nothing.txt", "-debug")
    assert r.returncode == 0, r.stdout
    assert b"Command could not be launched" in r.stdout, r.stdout


def _damage_package(installation):
    # The package's index at the end of the executable is cut off.
    exe = installation.path("rk2")
    data = exe.read_bytes()
    exe.write_bytes(data[:-2000])


def _throwing_override(installation):
    installation.write("scripts/libs/utils.js", "throw new Error(\"broken override of utils\");\n")


@pytest.mark.parametrize("damage,cause", [
    (_damage_package, r"Error|Unable to load"),
    (_throwing_override, r"broken override of utils"),
])
def test_a_start_that_fails_exits_non_zero_with_its_cause(installation, damage, cause):
    damage(installation)
    for args in (["-version"], ["-start", "-debug"]):
        r = installation.run(*args, timeout=30)
        out = (r.stdout + r.stderr).decode("latin-1")
        assert r.returncode != 0, (args, out)
        assert re.search(cause, out), (args, out)


def test_a_start_through_path_or_a_symbolic_link_works_in_the_real_installation_directory(installation, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink(installation.path("rk2"), elsewhere / "powerkeep")
    starts = [
        (["rk2", "-version"], dict(installation.env, PATH=str(installation.root) + os.pathsep + installation.env["PATH"])),
        ([str(elsewhere / "powerkeep"), "-version"], installation.env),
    ]
    for argv, env in starts:
        version = installation.path("version.txt")
        if version.exists():
            version.unlink()
        r = subprocess.run(argv, cwd=elsewhere, env=env, capture_output=True, timeout=30)
        out = r.stdout.decode("latin-1")
        assert r.returncode == 0, (argv, out)
        assert "vMajor" in out, out
        assert version.is_file(), (argv, out)
        assert sorted(p.name for p in elsewhere.iterdir()) == ["powerkeep"], "nothing created beside the link or in the working directory"
