"""test_system_process.py: System's process side from outside: daemonize (the parent exits, the
daemon runs in a session of its own on /dev/null and still takes stop signals), the shutdown
launcher against a recording bin/shutdown.sh and a stand-in sudo, and exec's setup errors when
the descriptor limit is reached.

Safety: nothing here can shut the machine down. Every shutdown goes to a bin/shutdown.sh in a
temporary installation directory that only records its arguments; `sudo` is a stand-in first on
PATH that runs its arguments."""
import os
import re
import resource
import shutil
import signal
import stat
import time

import pytest

from conftest import TEST_EXE, run


def wait_for(ready, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if ready():
            return True
        time.sleep(0.05)
    return ready()


def write_exe(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# ---- daemonize ---------------------------------------------------------------------------------

DAEMON = r"""
System.openConsole();
System.control = function (name) { File.put("stopped.txt", name); System.nativeExit(0); };
System.print("before");
var ok = System.daemonize();
File.put("daemon.tmp", System.getPID() + " " + ok);
System.exec("mv daemon.tmp daemon.txt", null, true);  // the record appears whole
for (var i = 0; i < 1200; i++) System.sleep(50);
File.put("timeout.txt", "no stop signal");
"""


def test_daemonize_detaches_and_still_takes_stop_signals(script_host):
    (script_host / "daemon.js").write_text(DAEMON)
    r = run(["./rk2", "daemon.js"], cwd=script_host, timeout=60)
    assert r.returncode == 0
    assert r.stdout == b"before\n"  # flushed once, before the fork
    record = script_host / "daemon.txt"
    assert wait_for(record.exists), "the daemon did not start"
    pid_text, ok = record.read_text().split()
    pid = int(pid_text)
    try:
        assert ok == "true"
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        assert int(fields[3]) == pid, "a session of its own, led by the daemon"  # field 6: session
        for fd in (0, 1, 2):
            assert os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/null"
        os.kill(pid, signal.SIGTERM)
        stopped = script_host / "stopped.txt"
        assert wait_for(stopped.exists), "SIGTERM did not reach System.control in the daemon"
        assert stopped.read_text() == "SIGTERM"
        assert wait_for(lambda: not alive(pid))
    finally:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


# ---- shutdown ----------------------------------------------------------------------------------

RECORDER = """#!/bin/sh
# Records its arguments, one a line; never shuts anything down.
for a in "$@"; do printf '%s\\n' "$a"; done > "$(dirname "$0")/../shutdown.record"
"""
FAILING = """#!/bin/sh
echo "shutdown refused: no permission" >&2
exit 1
"""
STANDIN_SUDO = """#!/bin/sh
# Stand-in sudo: notes that it was used and runs its arguments (without -n).
printf '%s\\n' "$*" >> "$(dirname "$0")/sudo.log"
[ "$1" = "-n" ] && shift
exec "$@"
"""


@pytest.fixture
def standin_path(tmp_path_factory):
    d = tmp_path_factory.mktemp("standin")
    write_exe(d / "sudo", STANDIN_SUDO)
    return d


def shutdown_install(directory, script=RECORDER):
    """An installation directory holding the script-test executable and a bin/shutdown.sh."""
    directory.mkdir(parents=True, exist_ok=True)
    shutil.copy2(TEST_EXE, directory / "rk2")
    (directory / "bin").mkdir(exist_ok=True)
    write_exe(directory / "bin" / "shutdown.sh", script)
    return directory


def run_shutdown(install, standin, params, as_root):
    """Runs System.shutdown(params) in `install`; as_root None keeps the real root check."""
    override = "" if as_root is None else f"System.runningAsRoot = function () {{ return {str(as_root).lower()}; }};\n"
    # Debug mode: error() prints its trace lines on the console, where the test reads them.
    (install / "shut.js").write_text("Debug.enabled = true;\n" + override +
                                     f"System.print('result=' + System.shutdown({params!r}));\n")
    env = dict(os.environ, PATH=f"{standin}:{os.environ['PATH']}")
    r = run(["./rk2", "shut.js"], cwd=install, env=env)
    return r.stdout.decode()


def test_shutdown_runs_the_installation_script_with_the_words_of_params(tmp_path, standin_path):
    cases = [
        # (as root, params, expected record, sudo used)
        (True, "-h now", ["-h", "now"], False),
        (False, "-r  +5\tgrace", ["-r", "+5", "grace"], True),
        (False, "$(touch pwned) ;touch pwned `id`", ["$(touch", "pwned)", ";touch", "pwned", "`id`"], True),  # no shell
        (True, "", [], False),
    ]
    for i, (as_root, params, record, sudo_used) in enumerate(cases):
        install = shutdown_install(tmp_path / f"install{i}")
        out = run_shutdown(install, standin_path, params, as_root)
        assert "result=true" in out, (params, out)
        assert (install / "shutdown.record").read_text().splitlines() == record, params
        assert not (install / "pwned").exists()
        log = standin_path / "sudo.log"
        if sudo_used:
            assert log.read_text().splitlines()[-1] == " ".join(["-n", str(install / "bin/shutdown.sh")] + record)
            log.unlink()
        else:
            assert not log.exists()


def test_shutdown_real_root_check_runs_the_script(tmp_path, standin_path):
    install = shutdown_install(tmp_path / "install")
    out = run_shutdown(install, standin_path, "-h now", None)
    assert "result=true" in out, out
    assert (install / "shutdown.record").read_text().splitlines() == ["-h", "now"]
    assert (standin_path / "sudo.log").exists() == (os.getuid() != 0)


def test_shutdown_failures_return_false_and_log_the_cause(tmp_path, standin_path):
    cases = [
        # (installation directory, script, as root, params, expected log text)
        ("failing", FAILING, True, "-h now",
         "System.shutdown: '{dir}/bin/shutdown.sh -h now' failed with status 1: shutdown refused: no permission"),
        ("failing-sudo", FAILING, False, "-h",
         "System.shutdown: '/usr/bin/env sudo -n {dir}/bin/shutdown.sh -h' failed with status 1: "
         "shutdown refused: no permission"),
        ("too-many", RECORDER, False, "a b c d e f", "System.shutdown: refused, too many parameters: 'a b c d e f'"),
        ("with blank", RECORDER, True, "-h now",
         "System.shutdown: refused, the installation path holds a blank: '{dir}/bin/shutdown.sh'"),
        ("missing", None, True, "-h now", "System.shutdown: '{dir}/bin/shutdown.sh' not found"),
    ]
    for name, script, as_root, params, expected in cases:
        install = shutdown_install(tmp_path / name, script or RECORDER)
        if script is None:
            (install / "bin" / "shutdown.sh").unlink()
        out = run_shutdown(install, standin_path, params, as_root)
        assert "result=false" in out, (name, out)
        assert expected.format(dir=install) + "\n" in out, (name, out)
        assert not (install / "shutdown.record").exists(), name


# ---- exec setup errors -------------------------------------------------------------------------

FD_EXHAUSTION = r"""
var held = [];
for (;;) {
  var f = new File();
  if (!f.open("/dev/null", "rb") || held.length > 500) break;
  held.push(f);
}
// With n descriptors free, exec needs 2 per pipe: stderr, stdout, stdin, then its status pipe.
var free = 0;
for (var want = 0; want <= 8; want++) {
  while (free < want) { held.pop().close(); free++; }
  var text;
  try {
    text = "ok " + System.exec("exit 7", null, true).returnValue;
  } catch (e) {
    text = e.message;
  }
  System.print(want + ": " + text);
}
"""


def test_exec_setup_errors_at_the_descriptor_limit(script_host):
    (script_host / "fds.js").write_text(FD_EXHAUSTION)

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    r = run(["./rk2", "fds.js"], cwd=script_host, preexec_fn=low_limit)
    lines = [l for l in r.stdout.decode().splitlines() if re.match(r"\d+: ", l)]
    emfile = os.strerror(24)
    # A failed call releases what it made: each further pair of free descriptors moves one step on.
    assert lines == [
        "0: Unable to create pipe errfd",
        "1: Unable to create pipe errfd",
        "2: Unable to create pipe outfd",
        "3: Unable to create pipe outfd",
        f"4: Unable to create pipe infd {emfile}",
        f"5: Unable to create pipe infd {emfile}",
        f"6: Unable to create pipe statusfd {emfile}",
        "7: ok 7",  # the stdin pipe's write end is closed before the status pipe is made
        "8: ok 7",
    ], r.stdout.decode()
