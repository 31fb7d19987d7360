"""test_xcp_agent.py: a simulated XCP UPS on a pseudo-terminal (tests/sim/xcp_ups.py) through the
real agent in a fresh installation: the first-start local scan finds it on the port named by
scan.serialPorts, it becomes an ups_xcp node with its identity, measures and status; mains
failure, low battery and overload raise and clear their events; a silent UPS falls into
communication error and comes back, also after the port is unplugged and plugged in again.
Watched through the harness's probe (the node view)."""
from sim.serial_device import SerialDevice
from sim.xcp_ups import XcpUps

AC = "UPS.PowerSummary.PresentStatus.ACPresent"
LOW = "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit"
OVERLOAD = "UPS.PowerSummary.PresentStatus.Overload"
ID = "SIM123456789"

# Mains failure, low battery, back on mains, overload and back, as the serial and the USB face
# of the simulated UPS (test_xcp_usb_agent.py) both play them.
# [what the test sets on the XcpUps (its state keys), the node status that must follow, step]
POWER_STEPS = [
    ({"on_battery": True}, {AC: 0}, "on battery"),
    ({"charge": 15}, {LOW: 1}, "low battery"),
    ({"on_battery": False, "charge": 90}, {AC: 1, LOW: 0}, "back on mains"),
    ({"load": 110}, {OVERLOAD: 1}, "overload"),
    ({"load": 30}, {OVERLOAD: 0}, "overload cleared"),
]


def play_steps(installation, node_id, ups, steps, timeout, after_each=None):
    """Each step in turn: its changes set on `ups`, then a wait (up to `timeout` s) until the
    node shows its status; `after_each()` then runs, if given."""
    for changes, status, what in steps:
        for key, value in changes.items():
            setattr(ups, key, value)
        installation.wait_node(node_id, lambda n, status=status: all(n["status"].get(k) == v for k, v in status.items()),
                               timeout, what)
        if after_each:
            after_each()


def settings(port):
    return {
        "acquisition": {"pollingRate": 2000, "comLostGracePeriod": 2, "resetInterval": 1, "flushInterval": 500},
        "scan": {"firstScan": True, "udpScan": False, "usbScan": False, "serialScan": True,
                 "serialRange": "", "serialPorts": [port]},
        "xcp": {"alarmPeriod": 500},
    }


def test_found_identified_supervised_and_following_the_ups(installation, tmp_path):
    ups = XcpUps(block_size=32)
    (tmp_path / "dev").mkdir()
    with SerialDevice(tmp_path / "dev") as device:
        device.serve(ups.respond)
        installation.config(settings(device.port))
        installation.probe(interval=100)
        installation.developer(verbose={"NodeManager": 1, "Scan": 1, "XCPSerial": 1, "XCP": 1, "ups_xcp": 1})
        installation.start()
        node = installation.wait_node(ID, lambda n: n["status"].get(AC) == 1, 90, "node with mains present")
        assert node["nodeClass"] == "ups_xcp"
        s = node["status"]
        assert s["System.Description"] == "Sim UPS 1500"
        assert s["System.SerialNumber"] == ID
        assert s["System.CommunicationDescription"] == "RS-232 device"
        installation.wait_node(ID, lambda n: n["status"].get("UPS.PowerSummary.RemainingCapacity") == 100, 30, "measures")
        # Mains failure and back, low battery, overload.
        play_steps(installation, ID, ups, POWER_STEPS, 20)
        # What a newcomer reads on the console (the demo's traces).
        out = installation.agent.output()
        for line in ["Node '%s' of class 'ups_xcp' created" % ID,
                     "Node '%s' (ups_xcp) supervised: model Sim UPS 1500, serial %s, mains 1, charge %% 100" % (ID, ID),
                     "Event '%s' %s = 0 (level 2, type 0)" % (ID, AC), "Event '%s' %s = 1 (level 1, type 0)" % (ID, AC)]:
            assert line in out, line
        # Silent: communication error; answering again: back.
        ups.silent = True
        installation.wait_node(ID, lambda n: n["status"].get("System.PresentStatus.CommunicationError") == 1, 60,
                               "communication error")
        ups.silent = False
        installation.wait_node(ID, lambda n: n["status"].get("System.PresentStatus.CommunicationError") == 0 and
                               n["status"].get(AC) == 1, 90, "recovered")
        # Unplugged, then plugged in again (a new pseudo-terminal at the same path).
        device.unplug()
        installation.wait_node(ID, lambda n: n["status"].get("System.CommunicationLost") == 1, 60,
                               "communication lost after unplugging")
        device.plug()
        installation.wait_node(ID, lambda n: n["status"].get("System.CommunicationLost") == 0 and
                               n["status"].get("System.PresentStatus.CommunicationError") == 0 and
                               n["status"].get(AC) == 1, 90, "recovered after plugging in again")
        installation.stop()
