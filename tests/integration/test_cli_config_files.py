"""test_cli_config_files.py: what the agent does with configuration files that are not what
they should be. Only a regular file of a readable size is read: a FIFO, a device or a file
beyond the heap's reach is reported, kept as it is and never written, and the agent runs on
its defaults. A configuration file that is a symbolic link is saved through to its target, and
the copy of a broken file kept aside keeps the original's permissions. Text in a configuration
file written with backslash-u escapes (as JSON tools write it) is saved back as UTF-8."""
import hashlib
import os
import re
import signal
import stat

import pytest

STARTED = r"\| Start +\| Application started"


def _fifo(installation, path):
    os.mkfifo(installation.path(path))


def _huge(installation, path):
    # Beyond the 32 MiB heap.
    with open(installation.path(path), "wb") as f:
        f.write(b"cfg = {sysInfo: {contact: \"")
        f.write(b"x" * (40 * 1024 * 1024))
        f.write(b"\"}};\n")


def _digest(path):
    if stat.S_ISFIFO(os.lstat(path).st_mode):
        return "fifo"
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.mark.parametrize("path", ["configs/config.js", "configs/debug.js"])
@pytest.mark.parametrize("make,cause", [
    (_fifo, r"it is not a regular file \(fifo\)"),
    (_huge, r"it is too large \(\d+ bytes; at most \d+ are read\)"),
])
def test_a_file_that_cannot_be_read_is_reported_kept_and_the_agent_runs_on_defaults(installation, path, make, cause):
    os.makedirs(installation.path("configs"), exist_ok=True)
    make(installation, path)
    before = _digest(installation.path(path))
    agent = installation.start("-start", "-debug", ready=STARTED, timeout=30)
    rc = agent.stop()
    out = agent.output()
    assert re.search(r"Settings file '%s' is not read: %s; it is kept as it is" % (re.escape(path), cause), out), out
    assert _digest(installation.path(path)) == before, "the file is kept as it is"
    assert not list(installation.path("configs").glob("*.broken-*")), "no copy of an unreadable file"
    # The settings could not be saved into that file: the stop says so.
    if path == "configs/config.js":
        assert rc == 1, out
        assert re.search(r"Unable to save settings file 'configs/config\.js': the file was not read", out), out
    else:
        assert rc == 0, out


def test_a_configuration_file_that_is_a_symbolic_link_is_saved_through_to_its_target(installation):
    target = installation.write("shared/agent.js", "cfg = {sysInfo: {contact: \"me\"}};\n")
    os.chmod(target, 0o640)
    os.makedirs(installation.path("configs"), exist_ok=True)
    os.symlink("../shared/agent.js", installation.path("configs/config.js"))
    installation.start()
    installation.stop()  # the defaults the agent read are saved at the stop
    link = installation.path("configs/config.js")
    assert os.path.islink(link) and os.readlink(link) == "../shared/agent.js"
    text = target.read_text()
    assert text.startswith("cfg =") and "\"me\"" in text and "httpServers" in text, text
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert not list(installation.path("shared").glob("*.tmp"))


def test_the_copy_of_a_broken_configuration_keeps_the_original_permissions(installation):
    broken = installation.write("configs/config.js", "cfg = {password: \"secret\",\n")
    os.chmod(broken, 0o600)
    installation.start()
    out = installation.stop()
    kept = list(installation.path("configs").glob("config.js.broken-*"))
    assert len(kept) == 1, out
    assert kept[0].read_text() == "cfg = {password: \"secret\",\n"
    assert stat.S_IMODE(os.stat(kept[0]).st_mode) == 0o600


def test_text_written_with_unicode_escapes_is_saved_back_as_utf8(installation):
    # json.dumps writes e acute and the euro sign as backslash-u escapes.
    installation.config({"sysInfo": {"location": "Salle \u00e9 \u20ac", "contact": "ops \U0001F600"}})
    assert b"\\u00e9" in installation.path("configs/config.js").read_bytes()
    for _ in range(2):  # the agent's own file read again keeps the same bytes
        installation.start()
        installation.stop()  # the defaults the agent read are saved at the stop
        text = installation.path("configs/config.js").read_bytes()
        assert b'"location": "Salle \xc3\xa9 \xe2\x82\xac"' in text, text
        assert b'"contact": "ops \xf0\x9f\x98\x80"' in text, text
        assert b"\\u" not in text, text
        text.decode("utf-8")
