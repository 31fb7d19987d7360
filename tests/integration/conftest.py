"""conftest.py: the integration tests' fixtures: `installation` (a fresh harness.Installation of
the packaged agent), `script_host` (a fresh directory holding the script-test executable),
`free_port` (a TCP port free on loopback) and `netns` (a network namespace of the test's own,
skipped unless root). The harness itself is harness.py. The device simulators of tests/sim are
imported as the package `sim`: tests/ goes on the import path here, once for every file of
this directory (pytest reads this file before it imports them)."""
import os
import shutil
import socket
import subprocess
import sys
import uuid

import pytest

from harness import BINARY_DIR, PACKAGED, TEST_EXE, Installation, Running, run  # noqa: F401 (re-exported)

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # tests/: `sim`


@pytest.fixture
def installation(tmp_path):
    """A fresh installation directory with the packaged agent, the recording bin/shutdown.sh
    and the stand-in sudo; no agent it started outlives the test."""
    inst = Installation(tmp_path)
    yield inst
    inst.kill_all()


@pytest.fixture
def script_host(tmp_path):
    """A fresh directory holding the script-test executable, which runs the .js files named
    on its command line inside the real host (working directory = its own directory). For
    script files only: a test that starts the agent or reaches System.shutdown uses an
    Installation (harness.Installation(path, exe=TEST_EXE) for the script-test executable)."""
    shutil.copy2(TEST_EXE, tmp_path / "rk2")
    return tmp_path


@pytest.fixture
def free_port():
    """A TCP port that was free on 127.0.0.1 a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def netns():
    """The name of a fresh network namespace with only its loopback interface, up; removed
    afterwards. Skips unless running as root with `ip` available."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if not shutil.which("ip"):
        pytest.skip("no ip command (iproute2)")
    name = "rk2test-" + uuid.uuid4().hex[:8]
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True)
    if r.returncode != 0:
        pytest.skip("ip netns add failed: " + r.stderr.decode(errors="replace").strip())
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True, capture_output=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "delete", name], capture_output=True)
