"""test_driver_rfc1628.py: the UPS MIB driver (scripts/drivers/rfc1628.js) through the real agent
in a fresh installation, against snmpsim on 127.0.0.1 serving recordings written from RFC 1628
(tests/sim/ups_mib.py). A node of class rfc1628 is seeded with its SNMP credentials as status
objects; the tests watch the probe's node view while the served recording changes (on battery,
low battery, output off, alarm table, three phases, no identity) and while the agent is silent.
A node named by a host name stores the address it resolves to; wrong SNMPv3 credentials give the
library's own cause in the node's last error and the system log, never as a raw line of output.
Timings are shortened through settings only."""
import time

import pytest

from harness import wait_for
from sim.ups_mib import SCENARIOS, SnmpSim

AC = "UPS.PowerSummary.PresentStatus.ACPresent"
GOOD = "UPS.PowerSummary.PresentStatus.Good"
LOW = "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit"
OVERLOAD = "UPS.PowerSummary.PresentStatus.Overload"
REPLACE = "UPS.PowerSummary.PresentStatus.NeedReplacement"
BYPASS = "UPS.PowerConverter.Input[2].PresentStatus.Used"
LOST = "System.CommunicationLost"
COMERR = "System.PresentStatus.CommunicationError"
V3_USER = ("upsadmin", "SHA", "auth-secret-1", "AES", "priv-secret-1")


def settings(port):
    return {
        "acquisition": {"pollingRate": 1000, "initDispatch": 10, "comLostGracePeriod": 2, "hangTimeout": 30,
                        "resetInterval": 1, "watchdogInterval": 500, "flushInterval": 500},
        "scan": {"firstScan": False, "autoScan": False},
        "snmp": {"requestPort": port, "timeout": 500},
    }


V1_NODE = {"System.Protocol.Enabled": "SNMPv1", "System.Network.SNMP.CommunityName": "ups"}
V3_NODE = {"System.Protocol.Enabled": "SNMPv3", "System.Network.SNMP.UserName": V3_USER[0],
           "System.Network.SNMP.SecurityLevel": 2, "System.Network.SNMP.AuthenticationMethod": "SHA1",
           "System.Network.SNMP.AuthenticationPassword": V3_USER[2],
           "System.Network.SNMP.PrivacyMethod": "AES", "System.Network.SNMP.PrivacyPassword": V3_USER[4]}


class Ups:
    """snmpsim serving one UPS ("ups" for v1, the empty context for v3) and an agent
    supervising it as node 127.0.0.1."""

    def __init__(self, installation, tmp_path, node_status, scenario="online"):
        self.sim = SnmpSim(tmp_path, {"ups": SCENARIOS[scenario]()}, users=[V3_USER], v3_recording="ups")
        self.sim.start()
        self.inst = installation
        installation.config(settings(self.sim.port))
        installation.probe(interval=100)
        if node_status is not None:
            installation.seed([("127.0.0.1", "rfc1628", node_status)])

    def serve(self, scenario):
        self.sim.recordings["ups"] = SCENARIOS[scenario]()
        self.sim.start_again()

    def node(self):
        snap = self.inst.snapshot()
        return snap["nodes"].get("127.0.0.1") if snap else None

    def status(self):
        n = self.node()
        return n["status"] if n else {}

    def wait(self, what, predicate, timeout=40):
        wait_for(lambda: predicate(self.status()), what, timeout=timeout, interval=0.2)
        return self.status()

    def close(self):
        self.sim.stop()
        self.sim.__exit__()


@pytest.fixture
def ups_v1(installation, tmp_path):
    u = Ups(installation, tmp_path, V1_NODE)
    yield u
    u.close()


def test_v1_node_identity_measures_and_alarm_cycle(ups_v1):
    u = ups_v1
    u.inst.start()
    s = u.wait("identity and measures", lambda s: s.get("System.Description") == "SIM 1500 RT" and AC in s)
    assert s["System.Protocol.Used"] == "SNMPv1"
    assert s["System.CommunicationDescription"] == "IETF 1628 Mib 2 - SNMP Device"
    assert s["System.Contact"] == "ops@example.test" and s["System.Location"] == "Room 2, rack 4"
    assert s["UPS.PowerSummary.RunTimeToEmpty"] == 42 * 60
    assert s["UPS.PowerConverter.Input[1].Frequency"] == 50 and s["UPS.PowerConverter.Output.Current"] == 3.7
    assert s["System.PercentLoad"] == 35 and "UPS.PowerSummary.PercentLoad" not in s
    assert abs(s["System.ApparentPower"] - 3.7 * 230) < 1e-6
    assert (s[AC], s[GOOD], s[LOW], s[OVERLOAD], s[REPLACE], s[BYPASS]) == (1, 1, 0, 0, 0, 0)
    assert s["UPS.PowerSummary.PresentStatus.Discharging"] == 0 and s["UPS.PowerSummary.PresentStatus.Charging"] == 1
    assert "DEV" in u.node()["tags"] and "UPS" in u.node()["tags"]
    assert u.node()["level"] == 1

    # (recording, expected flags, node level) in sequence, and back
    for scenario, expected, level in [
        ("onbattery", {AC: 0, GOOD: 1, LOW: 0, "UPS.PowerSummary.RunTimeToEmpty": 720}, 2),
        ("lowbattery", {AC: 0, LOW: 1}, 3),
        ("outputoff", {GOOD: 0, AC: 1}, 3),
        ("bypass", {BYPASS: 1, GOOD: 1}, 2),
        ("alarms", {OVERLOAD: 1, REPLACE: 1}, 3),  # only the alarm table names them
        ("online", {AC: 1, GOOD: 1, LOW: 0, BYPASS: 0, OVERLOAD: 0, REPLACE: 0}, 1),
    ]:
        u.serve(scenario)
        u.wait(scenario, lambda s: all(s.get(k) == v for k, v in expected.items()))
        wait_for(lambda: u.node()["level"] == level, "%s: level %d" % (scenario, level), timeout=20)


def test_silent_agent_gives_communication_error_then_lost_and_recovers_without_clearing_alarms(ups_v1):
    u = ups_v1
    u.serve("onbattery")
    u.inst.start()
    u.wait("on battery", lambda s: s.get(AC) == 0)
    u.sim.stop()  # silent: every request times out
    u.wait("communication lost", lambda s: s.get(LOST) == 1, timeout=60)
    s = u.status()
    assert s[AC] == 0, "a silent agent must not clear the on-battery state"
    assert "Timeout" in str(u.node()["lastError"]), u.node()["lastError"]
    u.sim.recordings["ups"] = SCENARIOS["online"]()
    u.sim.start_again()
    u.wait("recovered", lambda s: s.get(LOST) == 0 and s.get(AC) == 1, timeout=60)


def test_v3_node_added_by_address_and_wrong_credentials(installation, tmp_path):
    """The node comes from the maintenance word -addNode (passwords from the environment,
    stored encoded); then wrong credentials give a failure with its cause."""
    u = Ups(installation, tmp_path, None)
    try:
        for args, env, message in [
            (["-addNode", "127.0.0.1", "-user", "u", "-secLevel", "1"], {}, "RK2_SNMP_AUTH_PASSWORD must hold"),
            (["-addNode", "127.0.0.1"], {}, "give -community"),
            (["-addNode", "a b"], {}, "give the device's address"),
        ]:
            r = u.inst.run(*args, env=dict(u.inst.env, **env))
            assert r.returncode == 1 and message in r.stdout.decode(), r.stdout
        r = u.inst.run("-addNode", "127.0.0.1", "-user", V3_USER[0], "-secLevel", "2", "-authMethod", "sha",
                       "-privMethod", "aes128",
                       env=dict(u.inst.env, RK2_SNMP_AUTH_PASSWORD=V3_USER[2], RK2_SNMP_PRIV_PASSWORD=V3_USER[4]))
        assert r.returncode == 0, r.stdout
        stored = dict(u.inst.rows("SELECT object, value FROM status WHERE nodeID = '127.0.0.1'"))
        assert stored["System.Network.SNMP.UserName"] == V3_USER[0]
        assert V3_USER[2] not in str(stored) and V3_USER[4] not in str(stored), "passwords are stored encoded"
        u.inst.start()
        s = u.wait("v3 identity", lambda s: s.get("System.Description") == "SIM 1500 RT" and AC in s)
        assert s["System.Protocol.Used"] == "SNMPv3"
        out = u.inst.stop()
        assert "Timeout" not in out
        # wrong credentials: the session fails with the library's cause in lastError (snmpsim
        # answers what it cannot authenticate or decrypt with nothing Net-SNMP accepts: a
        # time-out with the library's reason)
        for key in ("AuthenticationPassword", "PrivacyPassword"):
            inst = u.inst
            inst.seed([("127.0.0.1", "rfc1628", dict(V3_NODE, **{"System.Network.SNMP." + key: "wrong-secret"}))])
            inst.start()
            wait_for(lambda: u.node() and u.node()["lastError"], "a failure is recorded", timeout=30)
            assert any(c in u.node()["lastError"] for c in ("Timeout", "Bad parse", "Authentication")), \
                u.node()["lastError"]
            assert u.node()["state"]["reset"] is True
            if key == "AuthenticationPassword":
                # The library tells why only in its log: with the failure, logged once, not raw.
                cause = "Authentication failed for %s" % V3_USER[0]
                assert cause in u.node()["lastError"], u.node()["lastError"]
                wait_for(lambda: [r for r in inst.rows("SELECT event FROM logs WHERE instr(event, ?) > 0",
                                                       ("/Log/Snmp/AuthenticationFailure",)) if cause in r[0]],
                         "the cause in the system log", timeout=30)
            out = inst.stop()
            assert not [line for line in out.splitlines() if line.startswith("Authentication failed")], \
                "no raw line of the SNMP library on the agent's output"
    finally:
        u.close()


def test_agent_without_ident_or_with_zero_tables(installation, tmp_path):
    u = Ups(installation, tmp_path, V1_NODE, scenario="noident")
    try:
        u.inst.start()
        u.wait("communication lost", lambda s: s.get(LOST) == 1, timeout=30)
        assert u.node()["state"]["reset"] is True
        assert "System.Description" not in u.status()
        u.serve("allzero")
        s = u.wait("zero tables", lambda s: s.get("System.Description") == "SIM 1500 RT" and AC in s)
        assert s["UPS.PowerSummary.RunTimeToEmpty"] == 0 and s["UPS.PowerConverter.Input[1].Frequency"] == 0
        assert s[AC] == 1 and s[GOOD] == 1  # upsOutputSource 0 is no known source: no alarm
    finally:
        u.close()


def test_node_named_by_a_host_name_stores_the_address_it_resolves_to(installation, tmp_path):
    u = Ups(installation, tmp_path, None)
    try:
        u.inst.seed([("localhost", "rfc1628", V1_NODE)])
        u.inst.start()
        node = u.inst.wait_node("localhost", lambda n: n["status"].get("System.Description") == "SIM 1500 RT" and
                                AC in n["status"], 40, "identity and a summary")
        assert node["status"]["System.IPAddress"] == "127.0.0.1"
        assert "SDN" in node["tags"], "a UPS read over SNMP may be the power source"
        u.inst.stop()
    finally:
        u.close()
