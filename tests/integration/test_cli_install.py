"""test_cli_install.py: -install and -uninstall. The agent's package is rebuilt here with extra
members in the installed groups ("bin", "user"), in another group, and one whose name leaves
the directory, so the tests see exactly what is extracted, what is removed, what is refused,
and that the user's data (configs/, db/) is never touched."""
import struct
import zlib

import afs
from harness import PACKAGED, run

EXTRA = [
    # (name, group, content)
    ("bin/shutdown.sh", "bin", b"#!/bin/sh\necho recorded \"$@\" >> shutdown.log\n"),
    ("bin/tools/helper.txt", "bin", b"helper"),
    ("samples/user_sample.js", "user", b"// sample\n"),
    ("docs/notes.txt", "doc", b"not installed"),
]


def _literal(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def _repack(extra, drop=()):
    """The packaged agent with the members of the groups `drop` left out and `extra` members
    appended to its package."""
    exe, members = afs.read_package(open(PACKAGED, "rb").read())
    replaced = {n for n, _, _ in extra}  # an extra member takes the place of a shipped one of its name
    members = [(n, e, c) for n, e, c in members if e.get("module") not in drop and n not in replaced] + \
        [(n, {"module": g, "time": 1}, c) for n, g, c in extra]
    entries, streams = [], []
    for name, entry, content in members:
        packed = zlib.compress(content)
        attrs = ["size:%d" % len(content), "csize:%d" % len(packed), "time:%d" % entry.get("time", 1)]
        for key, value in entry.items():
            if key not in ("size", "csize", "time"):
                if isinstance(value, bool):
                    value = "true" if value else "false"
                elif isinstance(value, str):
                    value = '"%s"' % value
                attrs.append("%s:%s" % (key, value))
        entries.append("%s:{%s}" % (_literal(name), ", ".join(attrs)))
        streams.append(packed)
    text = ("({" + ", ".join(entries) + "})").encode("latin-1")
    directory = zlib.compress(text)
    body = struct.pack(">II", len(directory), len(text)) + directory + b"".join(streams) + afs.SIGNATURE
    return exe + body + struct.pack(">I", len(body) + 4)


def _installed_count(extra=EXTRA):
    """Files -install writes: the package's own members of the groups "bin" and "user" (its
    native modules) and those of `extra`."""
    _, members = afs.read_package(open(PACKAGED, "rb").read())
    names = {n for n, e, _ in members if e.get("module") in ("bin", "user")}
    return len(names | {n for n, g, _ in extra if g in ("bin", "user")})


def _installer(tmp_path, extra=EXTRA, drop=()):
    tmp_path.mkdir()
    exe = tmp_path / "rk2"
    exe.write_bytes(_repack(extra, drop))
    exe.chmod(0o755)
    return tmp_path


def test_install_extracts_the_bin_and_user_groups_only(tmp_path):
    d = _installer(tmp_path / "pkg")
    target = tmp_path / "target"
    r = run(["./rk2", "-install", "-dir", str(target), "-pwd", "secret", "-silent"], cwd=d)
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert "Option '-pwd' is not supported by this installer and was ignored" in out, out
    for name, group, content in EXTRA:
        path = target / name
        if group in ("bin", "user"):
            assert path.read_bytes() == content, name
        else:
            assert not path.exists(), name
    assert not (target / "scripts").exists(), "scripts stay in the package"
    assert "Installed %d files into '%s'" % (_installed_count(), target) in out, out
    assert (d / "install.log").exists(), "the installer traces to install.log"


def test_install_defaults_to_the_executables_directory_and_another_name_installs(tmp_path):
    d = _installer(tmp_path / "pkg")
    (d / "rk2").rename(d / "pka-setup")
    r = run(["./pka-setup"], cwd=d)
    assert r.returncode == 0, r.stdout
    assert (d / "bin/shutdown.sh").read_bytes() == EXTRA[0][2]


def test_uninstall_removes_what_install_wrote_and_keeps_user_data(tmp_path):
    d = _installer(tmp_path / "pkg")
    target = tmp_path / "target"
    assert run(["./rk2", "-install", "-dir", str(target)], cwd=d).returncode == 0
    (target / "configs").mkdir()
    (target / "configs/config.js").write_text("cfg = {};\n")
    (target / "db").mkdir()
    (target / "db/data.db").write_bytes(b"data")
    (target / "bin/mine.txt").write_text("the user's own file")
    r = run(["./rk2", "-uninstall", "-dir", str(target)], cwd=d)
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert "Removed %d files from '%s'" % (_installed_count(), target) in out, out
    assert not (target / "bin/shutdown.sh").exists()
    assert not (target / "bin/tools").exists(), "emptied directories are removed"
    assert not (target / "samples").exists()
    assert (target / "bin/mine.txt").exists(), "files install did not write stay"
    assert (target / "configs/config.js").read_text() == "cfg = {};\n"
    assert (target / "db/data.db").read_bytes() == b"data"
    assert (d / "uninstall.log").exists()


def test_members_and_directories_leaving_the_installation_directory_are_refused(tmp_path):
    d = _installer(tmp_path / "pkg", EXTRA + [("../escaped.txt", "bin", b"outside")])
    target = tmp_path / "target"
    r = run(["./rk2", "-install", "-dir", str(target)], cwd=d)
    assert r.returncode == 1, r.stdout
    assert not (tmp_path / "escaped.txt").exists()
    assert (target / "bin/shutdown.sh").exists(), "the safe members are still written"
    r = run(["./rk2", "-install", "-dir", ""], cwd=d)
    assert r.returncode == 1, r.stdout
    assert b"Invalid installation directory: ''" in r.stdout, r.stdout


def test_the_root_directory_is_refused(tmp_path):
    # A package with nothing in the installed groups: even a wrong answer here could not write
    # or remove anything outside the temporary directory.
    d = _installer(tmp_path / "pkg", extra=[], drop=("bin", "user"))
    for words in (["-install", "-dir", "/"], ["-uninstall", "-dir", "//"]):
        r = run(["./rk2"] + words, cwd=d)
        assert r.returncode == 1, (words, r.stdout)
        assert b"Invalid installation directory: '/" in r.stdout, r.stdout
