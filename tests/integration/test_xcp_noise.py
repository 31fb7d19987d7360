"""test_xcp_noise.py: a serial XCP UPS on a noisy line, through the real agent. The simulator
(tests/sim/xcp_ups.py, `damage`) damages chosen answers so that they fail their checksum. A line
where now and then a whole command fails (its three attempts damaged) keeps the alarms flowing:
the alarm block is read without long gaps and mains failure and return reach the node within a
few seconds, although each failed poll may reset the communication. A line where no alarm
block ever arrives intact raises the communication alarm once the grace period has passed, not
before, and the alarm ends when the line is clean again."""
import time

from sim.serial_device import SerialDevice
from sim.xcp_ups import XcpUps

AC = "UPS.PowerSummary.PresentStatus.ACPresent"
ERROR = "System.PresentStatus.CommunicationError"
LOST = "System.CommunicationLost"
ID = "SIM123456789"
ALARM_REQUEST = 0x35
REQUEST_ONLY = 0xA0  # sent each time the port is opened


def settings(port, grace):
    return {
        # A failed report resets the communication at most every 10 s (20 s by default): a reset
        # is what used to stop the polls.
        "acquisition": {"pollingRate": 2000, "comLostGracePeriod": grace, "resetInterval": 10, "flushInterval": 500},
        "scan": {"firstScan": True, "udpScan": False, "usbScan": False, "serialScan": True,
                 "serialRange": "", "serialPorts": [port]},
        "xcp": {"alarmPeriod": 500},
    }


def start(installation, device, grace):
    installation.config(settings(device.port, grace))
    installation.probe(interval=100)
    installation.developer(verbose={"NodeManager": 1, "XCPSerial": 1, "ups_xcp": 1})
    installation.start()
    return installation.wait_node(ID, lambda n: n["status"].get(AC) == 1 and (n["state"] or {}).get("dataValid"),
                                  90, "node supervised")


def alarm_requests(ups, since):
    return [t for t, code, _ in list(ups.commands) if code == ALARM_REQUEST and t >= since]


def test_failed_commands_on_a_noisy_line_do_not_stop_the_alarm_polls(installation, tmp_path):
    ups = XcpUps(block_size=32)
    (tmp_path / "dev").mkdir()
    with SerialDevice(tmp_path / "dev") as device:
        device.serve(ups.respond)
        start(installation, device, grace=180)
        # Three damaged answers in a row out of every 30: one command in about ten fails all of
        # its attempts (some alarm polls fail, and a failed poll may reset the communication,
        # at most every 10 s), everything else gets through. Half a minute of it, with mains
        # failing and returning every 5 s.
        noisy_from = time.monotonic()
        ups.damage = (30, 3)
        for i in range(6):
            on_battery = i % 2 == 0
            changed = time.monotonic()
            ups.on_battery = on_battery
            installation.wait_node(ID, lambda n: n["status"].get(AC) == (0 if on_battery else 1), 4,
                                   "mains %s seen on the noisy line" % ("failure" if on_battery else "return"))
            time.sleep(max(0.0, changed + 5 - time.monotonic()))
        noisy_until = time.monotonic()
        ups.damage = None
        polls = alarm_requests(ups, noisy_from)
        gaps = [b - a for a, b in zip([noisy_from] + polls, polls + [noisy_until])]
        assert max(gaps) < 4, "the alarm polls stopped for %.1f s on the noisy line" % max(gaps)
        assert ups.damaged >= 3 * 5, "the noise made commands fail (%d damaged answers)" % ups.damaged
        reopened = [t for t, code, _ in list(ups.commands) if code == REQUEST_ONLY and t >= noisy_from]
        assert reopened, "a failed poll reset the communication and the port was opened again"
        node = installation.wait_node(ID, lambda n: True, 5)
        assert node["status"].get(LOST) != 1 and node["status"].get(ERROR) != 1
        installation.stop()


def test_a_line_where_no_alarm_block_arrives_intact_raises_the_alarm_after_the_grace_period(installation, tmp_path):
    grace = 8
    ups = XcpUps(block_size=32)
    (tmp_path / "dev").mkdir()
    with SerialDevice(tmp_path / "dev") as device:
        device.serve(ups.respond)
        start(installation, device, grace)
        ups.damage, ups.damage_codes = (1, 1), {ALARM_REQUEST}
        broken_at = time.monotonic()
        # Identification and measures still answer: only the alarm reads fail.
        node = installation.wait_node(ID, lambda n: n["status"].get(ERROR) == 1 or n["status"].get(LOST) == 1,
                                      grace + 40, "communication alarm")
        raised_after = time.monotonic() - broken_at
        assert raised_after >= grace - 1, "raised %.1f s after the alarm reads stopped" % raised_after
        assert "MAIN" in str(node["status"].get("System.CommunicationErrorState", ""))
        assert node["status"].get(AC) == 1, "no alarm read: mains presence stays as last read"
        ups.damage = None
        installation.wait_node(ID, lambda n: n["status"].get(ERROR) == 0 and n["status"].get(LOST) != 1, 30,
                               "alarm ended on a clean line")
        installation.stop()
