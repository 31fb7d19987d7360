"""test_harness.py: the safety net every agent under test runs in. An installation's
bin/shutdown.sh only records, `sudo` on its PATH is the stand-in (which refuses options it does
not know), and an agent started in a test's network namespace runs there, seeing only its own
loopback interface."""
import os
import shutil
import subprocess


def test_the_recorder_and_the_standin_sudo_are_what_the_agent_reaches(installation):
    env, root = installation.env, installation.root
    assert shutil.which("sudo", path=env["PATH"]) == str(root / "stand-in/sudo")
    cases = [
        # (command, exit status, calls recorded so far)
        (["bin/shutdown.sh", "-h", "now"], 0, [["-h", "now"]]),
        (["bin/shutdown.sh"], 0, [["-h", "now"], []]),
        (["sudo", "-n", str(root / "bin/shutdown.sh"), "-r", "+5"], 0, [["-h", "now"], [], ["-r", "+5"]]),
        (["sudo", "-u", "root", "bin/shutdown.sh", "-h"], 1, [["-h", "now"], [], ["-r", "+5"]]),  # refused
    ]
    for command, status, record in cases:
        r = subprocess.run(command, cwd=root, env=env, capture_output=True, timeout=20)
        assert r.returncode == status, (command, r.stderr)
        assert installation.shutdown_record() == record, command
    assert installation.sudo_log() == ["-n %s -r +5" % (root / "bin/shutdown.sh"), "-u root bin/shutdown.sh -h"]


def test_an_agent_started_in_a_network_namespace_runs_there(installation, netns):
    links = subprocess.run(["ip", "-n", netns, "-o", "link"], capture_output=True, check=True).stdout.decode()
    assert [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]
    agent = installation.start(netns=netns)
    try:
        its = os.stat("/proc/%d/ns/net" % agent.proc.pid).st_ino
        assert its != os.stat("/proc/self/ns/net").st_ino
        assert its == os.stat("/run/netns/" + netns).st_ino
    finally:
        installation.stop()
