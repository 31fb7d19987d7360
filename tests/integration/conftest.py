"""conftest.py: fixtures for running the packaged rk2 in fresh installation directories."""
import os
import shutil
import subprocess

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
