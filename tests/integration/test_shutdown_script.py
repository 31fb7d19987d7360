"""test_shutdown_script.py: the shipped bin/shutdown.sh, run only with every platform command
replaced: SD_TOOLS_ROOT points at a temporary tree of recording stand-ins (shutdown, xe, xm,
virsh) and PATH starts with stand-ins of uname, sleep and sudo, so nothing can power the
machine off. Checks the command chosen per system and hypervisor, the guest steps, and that a
failing hypervisor step never keeps the host from shutting down."""
import os
import subprocess

import pytest

from harness import SOURCE_DIR

SCRIPT = os.path.join(SOURCE_DIR, "bin/shutdown.sh")

# A stand-in platform command: records "name args" in $SD_LOG, answers from its table.
STANDIN = r"""#!/bin/sh
name=$(basename "$0")
echo "$name $*" >> "$SD_LOG"
[ -n "$SD_FAIL" ] && case " $SD_FAIL " in *" $name "*) exit 1 ;; esac
state="$SD_STATE"
case "$name $1" in
  "virsh list")
    echo " Id   Name   State"; echo "----------------------"
    while read -r dom st; do echo " -    $dom    $st"; done < "$state" ;;
  "virsh domstate") awk -v d="$2" '$1 == d { print $2 }' "$state" ;;
  "virsh resume") sed -i "s/^$2 .*/$2 running/" "$state" ;;
  "virsh shutdown") sed -i "s/^$2 .*/$2 shut/" "$state" ;;
  "xm list") echo "Name ID"; echo "Domain-0 0" ;;
  "xe host-list") echo "host-uuid-1" ;;
esac
exit 0
"""


def tree(tmp_path, tools, system="Linux", fail=(), guests=()):
    """The stand-in tree and the environment to run the script with."""
    root = tmp_path / "root"
    for tool in tools:
        path = root / tool.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(STANDIN)
        path.chmod(0o755)
    bindir = tmp_path / "path"
    bindir.mkdir()
    for name, body in (("uname", '[ "$1" = -n ] && echo host1 || echo "%s"' % system), ("sleep", "exit 0"), ("sudo", 'exec "$@"')):
        (bindir / name).write_text("#!/bin/sh\n%s\n" % body)
        (bindir / name).chmod(0o755)
    state = tmp_path / "guests"
    state.write_text("".join("%s %s\n" % g for g in guests))
    env = {"PATH": "%s:/usr/bin:/bin" % bindir, "SD_TOOLS_ROOT": str(root), "SD_LOG": str(tmp_path / "calls.log"),
           "SD_STATE": str(state), "SD_FAIL": " ".join(fail)}
    return env


def run(tmp_path, env, *args):
    assert env["SD_TOOLS_ROOT"].startswith(str(tmp_path)), "never the real root"
    r = subprocess.run(["/bin/sh", SCRIPT] + list(args), env=env, capture_output=True, timeout=60, cwd=str(tmp_path))
    log = tmp_path / "calls.log"
    calls = log.read_text().splitlines() if log.exists() else []
    return r, calls


@pytest.mark.parametrize("system,tools,fail,guests,expected", [
    ("Linux", ["/sbin/shutdown", "/usr/sbin/shutdown"], (), (), ["shutdown -h +0"]),
    ("Linux", ["/usr/sbin/shutdown"], (), (), ["shutdown -h +0"]),
    ("SunOS", ["/usr/sbin/shutdown"], (), (), ["shutdown -y -g0 -i0"]),
    ("AIX", ["/usr/sbin/shutdown"], (), (), ["shutdown -h +0"]),
    ("Darwin", ["/sbin/shutdown"], (), (), ["shutdown -h +0"]),
    # KVM: the paused guest is resumed and asked to stop, the running one asked to stop.
    ("Linux", ["/usr/bin/virsh", "/sbin/shutdown"], (), (("vm1", "paused"), ("vm2", "running")),
     ["virsh list --all", "virsh domstate vm1", "virsh resume vm1", "virsh shutdown vm1", "virsh domstate vm2",
      "virsh shutdown vm2", "virsh list --all", "shutdown -h +0"]),
    # Every virsh step failing: the host still goes down.
    ("Linux", ["/usr/bin/virsh", "/sbin/shutdown"], ("virsh",), (("vm1", "running"),),
     ["virsh list --all", "virsh list --all", "shutdown -h +0"]),
    ("Linux", ["/usr/sbin/xm", "/sbin/shutdown"], (), (), ["xm shutdown -a", "xm list", "shutdown -h +0"]),
    # XenServer: the host shuts itself down through xe.
    ("Linux", ["/opt/xensource/bin/xe", "/sbin/shutdown"], (), (),
     ["xe host-list hostname=host1 --minimal",
      "xe vm-shutdown resident-on=host-uuid-1 power-state=running PV-drivers-up-to-date=true --multiple",
      "xe vm-shutdown resident-on=host-uuid-1 power-state=running force=true --multiple",
      "xe host-disable uuid=host-uuid-1", "xe host-shutdown uuid=host-uuid-1"]),
    # xe failing: the plain shutdown.
    ("Linux", ["/opt/xensource/bin/xe", "/sbin/shutdown"], ("xe",), (),
     ["xe host-list hostname=host1 --minimal", "shutdown -h +0"]),
])
def test_command_chosen_per_system_and_hypervisor(tmp_path, system, tools, fail, guests, expected):
    env = tree(tmp_path, tools, system, fail, guests)
    r, calls = run(tmp_path, env, "-hibernate")
    assert calls == expected, r.stderr.decode()
    assert r.returncode == 0, r.stderr.decode()


def test_without_stand_ins_nothing_runs_and_the_script_fails(tmp_path):
    env = tree(tmp_path, [])
    r, calls = run(tmp_path, env, "-shutdown", "-force")
    assert calls == []
    assert r.returncode != 0
    assert b"no shutdown command found" in r.stderr
