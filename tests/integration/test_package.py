"""test_package.py: the package appended to the packaged rk2, read by an independent reader,
and the start-up loader's behaviour with overriding, displaced, truncated or damaged packages."""
import os

import afs
from harness import BINARY_DIR, SOURCE_DIR, run

def _package(installation):
    return (installation.root / "rk2").read_bytes()


def test_independent_reader_walks_every_member(installation):
    exe, members = afs.read_package(_package(installation))
    assert exe == open(os.path.join(BINARY_DIR, "rk2"), "rb").read(), "executable part is the bare host"
    names = [m[0] for m in members]
    assert names[0] == "scripts/autorun.js"
    assert len(names) == len(set(names))
    for required in ("scripts/libs/core/file.js", "scripts/libs/core/system.js", "scripts/version.js"):
        assert required in names
    assert "packages/package.js" not in names, "the packaging tool is not part of the package"
    for name, entry, content in members:
        assert entry["module"] in ("app", "html", "bin")
        assert isinstance(entry["time"], (int, float)) and entry["time"] > 0
        origin = os.path.join(BINARY_DIR, "stage") if name.startswith("bin/m") and name.endswith(".so") else SOURCE_DIR
        with open(os.path.join(origin, name), "rb") as f:
            assert f.read() == content, name


def test_version_runs_from_the_package_and_writes_version_txt(installation):
    r = installation.run("-version")
    assert r.returncode == 0, r.stdout
    assert b'"vMajor": "1"' in r.stdout
    assert b'"vMajor": "1"' in (installation.root / "version.txt").read_bytes()


def test_disk_file_overrides_the_packaged_script(installation):
    (installation.root / "scripts").mkdir()
    (installation.root / "scripts/version.js").write_text('System.product = {name: "Disk", vMajor: "9"};\n')
    r = installation.run("-version")
    assert b'"vMajor": "9"' in r.stdout, r.stdout


def test_trailing_bytes_within_the_search_window(installation):
    with open(installation.root / "rk2", "ab") as f:
        f.write(b"\0" * 19000)
    r = installation.run("-version")
    assert b'"vMajor": "1"' in r.stdout, r.stdout


def _expect_no_package(installation):
    r = installation.run("-version")
    assert b"Unable to load 'scripts/autorun.js'" in r.stdout, r.stdout
    assert r.returncode == 1, "a start without its package fails"


def test_trailing_bytes_beyond_the_search_window_hide_the_package(installation):
    with open(installation.root / "rk2", "ab") as f:
        f.write(b"\0" * 30000)
    _expect_no_package(installation)


def test_truncated_package_is_not_found(installation):
    data = _package(installation)
    start, length = afs.find_package(data)
    (installation.root / "rk2").write_bytes(data[:start + length // 2])
    _expect_no_package(installation)


def _damage_member(installation, name):
    data = bytearray(_package(installation))
    start, _ = afs.find_package(bytes(data))
    exe, members = afs.read_package(bytes(data))
    dc = int.from_bytes(data[start:start + 4], "big")
    pos = start + 8 + dc
    for member, entry, _content in members:
        if member == name:
            for i in range(pos + 2, pos + entry["csize"] - 4):
                data[i] ^= 0x5A
            break
        pos += entry["csize"]
    (installation.root / "rk2").write_bytes(bytes(data))


def test_damaged_member_fails_with_its_cause(installation):
    _damage_member(installation, "scripts/version.js")
    r = installation.run("-version")
    out = r.stdout.decode("latin-1")
    assert "Unable to load 'scripts/version.js'" in out, out
    assert "File.extract: member 'scripts/version.js'" in out, out


def test_damaged_member_falls_back_to_the_disk_copy(installation):
    _damage_member(installation, "scripts/version.js")
    (installation.root / "scripts").mkdir()
    (installation.root / "scripts/version.js").write_text('System.product = {vMajor: "7"};\n')
    r = installation.run("-version")
    assert b'"vMajor": "7"' in r.stdout, r.stdout


def test_package_command_builds_an_executable_carrying_the_revision(tmp_path):
    import shutil
    stage = tmp_path / "stage"
    shutil.copytree(os.path.join(BINARY_DIR, "stage"), stage)
    r = run(["./rk2", "-package", "-path", str(tmp_path / "out"), "-gitRevision", "abc123"], cwd=stage)
    assert r.returncode == 0, r.stdout
    assert (tmp_path / "out/rk2").exists(), r.stdout
    os.chmod(tmp_path / "out/rk2", 0o755)
    r = run(["./rk2", "-version"], cwd=tmp_path / "out")
    assert b'"gitRevision": "abc123"' in r.stdout, r.stdout
    _exe, members = afs.read_package((tmp_path / "out/rk2").read_bytes())
    entry = dict((m[0], m[1]) for m in members)["scripts/version.js"]
    assert entry["gitRevision"] == "abc123"
