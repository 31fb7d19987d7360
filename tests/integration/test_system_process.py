"""test_system_process.py: System's process side from outside: daemonize (the parent exits, the
daemon runs in a session of its own on /dev/null and still takes stop signals), the shutdown
launcher against a recording bin/shutdown.sh and a stand-in sudo, and exec's setup errors when
the descriptor limit is reached.

Safety: nothing here can shut the machine down. Every shutdown runs in a harness Installation
(of the script-test executable): its bin/shutdown.sh only records its arguments and `sudo` is a
stand-in first on PATH that runs its arguments. A case that needs another bin/shutdown.sh
replaces the recorder by a script that fails."""
import os
import re
import resource
import signal
import stat
import time

from harness import TEST_EXE, Installation, run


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
        # The file is whole once the daemon ended (it is made, then written, then the exit).
        assert wait_for(lambda: not alive(pid))
        assert stopped.read_text() == "SIGTERM"
    finally:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


# ---- shutdown ----------------------------------------------------------------------------------

FAILING = """#!/bin/sh
echo "shutdown refused: no permission" >&2
exit 1
"""

# Tells what SD_TOOLS_ROOT (where bin/shutdown.sh looks its platform commands up) it was given.
TOOLS_ROOT_PROBE = """#!/bin/sh
echo "tools root: [${SD_TOOLS_ROOT:-}]" >&2
exit 1
"""


def run_shutdown(install, params, as_root):
    """Runs System.shutdown(params) in the Installation `install`; as_root None keeps the real
    root check."""
    override = "" if as_root is None else f"System.runningAsRoot = function () {{ return {str(as_root).lower()}; }};\n"
    # Debug mode: error() prints its trace lines on the console, where the test reads them.
    install.write("shut.js", "Debug.enabled = true;\n" + override +
                  f"System.print('result=' + System.shutdown({params!r}));\n")
    return install.run("shut.js").stdout.decode()


def test_shutdown_runs_the_installation_script_with_the_words_of_params(tmp_path):
    cases = [
        # (installation directory, as root, params, expected record, sudo used)
        ("install0", True, "-h now", ["-h", "now"], False),
        ("install1", False, "-r  +5\tgrace", ["-r", "+5", "grace"], True),
        ("install2", False, "$(touch pwned) ;touch pwned `id`", ["$(touch", "pwned)", ";touch", "pwned", "`id`"], True),  # no shell
        ("install3", True, "", [], False),
        # A blank in the installation path: the script's path stays one argument.
        ("with blank", True, "-h now", ["-h", "now"], False),
        ("with  blanks\tand tab", False, "-r now", ["-r", "now"], True),
    ]
    for name, as_root, params, record, sudo_used in cases:
        install = Installation(tmp_path / name, exe=TEST_EXE)
        out = run_shutdown(install, params, as_root)
        assert "result=true" in out, (params, out)
        assert install.shutdown_record() == [record], params
        assert not (install.root / "pwned").exists()
        expected_sudo = [" ".join(["-n", str(install.root / "bin/shutdown.sh")] + record)] if sudo_used else []
        assert install.sudo_log() == expected_sudo, params


def test_shutdown_real_root_check_runs_the_script(tmp_path):
    install = Installation(tmp_path / "install", exe=TEST_EXE)
    out = run_shutdown(install, "-h now", None)
    assert "result=true" in out, out
    assert install.shutdown_record() == [["-h", "now"]]
    assert bool(install.sudo_log()) == (os.getuid() != 0)


def test_shutdown_failures_return_false_and_log_the_cause(tmp_path):
    cases = [
        # (installation directory, script, as root, params, expected log text)
        ("failing", FAILING, True, "-h now",
         "System.shutdown: '/usr/bin/env -u SD_TOOLS_ROOT {dir}/bin/shutdown.sh -h now' failed with status 1: "
         "shutdown refused: no permission"),
        # Run as root, the script never sees a test's stand-in directory from the agent's environment.
        ("tools-root", TOOLS_ROOT_PROBE, True, "-h",
         "System.shutdown: '/usr/bin/env -u SD_TOOLS_ROOT {dir}/bin/shutdown.sh -h' failed with status 1: "
         "tools root: []"),
        ("failing-sudo", FAILING, False, "-h",
         "System.shutdown: '/usr/bin/env sudo -n {dir}/bin/shutdown.sh -h' failed with status 1: "
         "shutdown refused: no permission"),
        ("too-many", None, False, "a b c d e f", "System.shutdown: refused, too many parameters: 'a b c d e f'"),
        ("missing", "", True, "-h now", "System.shutdown: '{dir}/bin/shutdown.sh' not found"),
    ]
    for name, script, as_root, params, expected in cases:
        # script: None keeps the recorder, "" removes bin/shutdown.sh, text replaces it
        install = Installation(tmp_path / name, exe=TEST_EXE)
        install.env = dict(install.env, SD_TOOLS_ROOT=str(tmp_path / "stand-in-tools"))
        if script == "":
            (install.root / "bin" / "shutdown.sh").unlink()
        elif script is not None:
            write_exe(install.root / "bin" / "shutdown.sh", script)
        out = run_shutdown(install, params, as_root)
        assert "result=false" in out, (name, out)
        assert expected.format(dir=install.root) + "\n" in out, (name, out)
        assert install.shutdown_record() == [], name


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
