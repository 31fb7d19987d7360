"""test_cli_service.py: the agent as a daemon (rk2 -service, and the installed rk2 started with no
words): the starting process exits 0, the daemon writes its pid into the fixed process-id file
/var/run/Zelmar-PKA.pid, and on SIGTERM runs the whole stop sequence, removes the file and ends.
The path is fixed, so these tests hold a lock file while a daemon runs and never touch a file
that belongs to another live process; each daemon is killed on every way out."""
import fcntl
import os
import signal
import time

import pytest

PID_FILE = "/var/run/Zelmar-PKA.pid"
LOCK_FILE = "/tmp/rk2_test_cli_service.lock"


def _alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def _wait(cond, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def _read_pid():
    try:
        with open(PID_FILE) as f:
            text = f.read().strip()
    except FileNotFoundError:
        return None
    return int(text) if text.isdigit() else None


def _is_ours(pid, install_dir):
    try:
        return os.readlink("/proc/%d/cwd" % pid).rstrip("/").startswith(str(install_dir))
    except OSError:
        return False


@pytest.fixture
def service_slot():
    """Holds the lock on the fixed pid file path; skips when another live process owns it."""
    if os.geteuid() != 0:
        pytest.skip("the process-id file lives in /var/run: needs root")
    with open(LOCK_FILE, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        pid = _read_pid()
        if pid is not None and _alive(pid):
            pytest.skip("%s belongs to a running process (%d)" % (PID_FILE, pid))
        if os.path.exists(PID_FILE):
            os.unlink(PID_FILE)  # stale
        yield


def _traces(install_dir):
    return "".join(f.read_text(errors="replace") for f in sorted(install_dir.glob("run_*.log")))


def _stop_messages(text):
    out = []
    for line in text.splitlines():
        parts = [p.strip() for p in line.split("|", 2)]
        if len(parts) == 3 and parts[1] == "Stop":
            out.append(parts[2])
    return out


@pytest.mark.parametrize("words", [["-service"], []], ids=["service", "no-words"])
def test_daemon_writes_and_removes_its_pid_file_and_stops_in_order(installation, service_slot, words):
    install_dir = installation.root
    installation.debug(enabled=True)
    pid = None
    try:
        r = installation.run(*words)
        assert r.returncode == 0, r.stdout
        _wait(lambda: _read_pid() is not None, "the pid file")
        pid = _read_pid()
        assert _is_ours(pid, install_dir), "the pid file names the daemon started here"
        assert _alive(pid)
        _wait(lambda: "Application started (service mode)" in _traces(install_dir), "the end of the start-up")
        assert open(PID_FILE).read() == "%d\n" % pid
        os.kill(pid, signal.SIGTERM)
        _wait(lambda: not _alive(pid), "the daemon to end")
        assert not os.path.exists(PID_FILE), "the pid file is removed"
        stop = _stop_messages(_traces(install_dir))
        assert stop[0] == "Ending program with message: 'SIGTERM'", stop
        assert stop[-2:] == ["===> Application has been successfully stopped !",
                             "Removing service pid file : " + PID_FILE], stop
        assert "Database has been closed" in stop, stop
    finally:
        if pid is not None and _alive(pid) and _is_ours(pid, install_dir):
            os.kill(pid, signal.SIGKILL)
            _wait(lambda: not _alive(pid), "the killed daemon", 10)
        if pid is not None and _read_pid() == pid:
            os.unlink(PID_FILE)

