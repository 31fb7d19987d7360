"""conftest.py: fixtures for running the packaged rk2 in fresh installation directories."""
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

BINARY_DIR = os.environ.get("RK2_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
PACKAGED = os.environ.get("RK2_BIN", os.path.join(BINARY_DIR, "out/rk2"))
TEST_EXE = os.path.join(BINARY_DIR, "test/rk2")


@pytest.fixture
def install_dir(tmp_path):
    """A fresh installation directory holding a copy of the packaged agent."""
    shutil.copy2(PACKAGED, tmp_path / "rk2")
    return tmp_path


@pytest.fixture
def script_host(tmp_path):
    """A fresh directory holding the script-test executable, which runs the .js files named
    on its command line inside the real host (working directory = its own directory)."""
    shutil.copy2(TEST_EXE, tmp_path / "rk2")
    return tmp_path


def run(args, cwd, env=None, timeout=60, **kw):
    return subprocess.run(args, cwd=cwd, env=env, timeout=timeout, capture_output=True, **kw)


class Running:
    """An rk2 process started with `args` in `cwd`, its output collected line by line."""

    def __init__(self, cwd, args, env=None):
        self.lines = []
        self.changed = threading.Condition()
        self.proc = subprocess.Popen(["./rk2"] + list(args), cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.changed:
                self.lines.append(raw.decode("latin-1").rstrip("\r\n"))
                self.changed.notify_all()

    def wait_line(self, pattern, timeout=30):
        """The match of the first output line matching `pattern`; fails after `timeout` seconds
        or when the process ended without it."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("no line matching %r in:\n%s" % (pattern, self.output()))
                self.changed.wait(min(left, 0.1))

    def signal(self, sig):
        try:
            os.kill(self.proc.pid, sig)
            return True
        except ProcessLookupError:
            return False

    def finish(self, timeout=30):
        try:
            rc = self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)
        return rc

    def output(self):
        return "\n".join(self.lines)
