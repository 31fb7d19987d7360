"""test_node_agent.py: nodes through the real agent. The scripted test driver
(tests/drivers/test.js, copied into the installation as scripts/drivers/test.js) acquires
values, fails, hangs and throws on demand; the tests watch the node manager through the
harness's probe (the node view: nodes, recent events, status counts, index), the driver's own
state file (its session counters and command results), the trace output and the database.
Timings are shortened through settings only: polling rate, grace period, watchdog period and
timeout, reset interval, database flush period."""
import json
import os
import re
import time

SETTINGS = {
    "acquisition": {"pollingRate": 400, "initDispatch": 10, "comLostGracePeriod": 2, "hangTimeout": 8,
                    "resetInterval": 1, "watchdogInterval": 500, "flushInterval": 500},
    "scan": {"firstScan": False, "autoScan": False},
}

UPS = {"product": {"tags": "DEV,UPS", "values": {"System.Description": " UPS 3000 "}},
       "data": {"values": {"UPS.PowerSummary.PresentStatus.ACPresent": "1", "System.PercentLoad": 10}}}

AC = "UPS.PowerSummary.PresentStatus.ACPresent"
LOST = "System.CommunicationLost"
COMERR = "System.PresentStatus.CommunicationError"


class Agent:
    """An Installation with the test driver, the probe, a seeded database and a driver script;
    view() joins the probe's node view and the driver's counters and command results."""

    def __init__(self, installation, nodes, script, settings=SETTINGS):
        self.inst = installation
        self.root = installation.root
        installation.test_driver()
        installation.config(settings)
        installation.probe(interval=100)
        installation.seed(nodes)
        self.script(script)
        self.proc = None

    def _write(self, name, value):
        path = self.root / "test_driver" / name
        path.parent.mkdir(exist_ok=True)
        tmp = path.with_suffix(".part")
        # UTF-8 text, as the agent receives it from any outside source.
        tmp.write_text(json.dumps(value, ensure_ascii=False), encoding="utf-8")
        os.replace(tmp, path)

    def script(self, script):
        self._write("script.json", script)

    def command(self, *commands):
        self._write("commands.json", list(commands))

    def start(self):
        state = self.root / "test_driver/state.json"
        if state.exists():
            state.unlink()  # a snapshot of an earlier run must not be taken for this one's
        self.proc = self.inst.start(ready=r"Node manager started with \d+ nodes")
        return self

    def stop(self):
        self.inst.stop()

    def driver_state(self):
        try:
            return json.loads((self.root / "test_driver/state.json").read_text(encoding="utf-8"))
        except (FileNotFoundError, ValueError):
            return None

    def view(self):
        """The probe's node view with the driver's "counters" and "commands"; None until both
        wrote once."""
        snapshot, driver = self.inst.snapshot(), self.driver_state()
        if snapshot is None or driver is None:
            return None
        snapshot["counters"], snapshot["commands"] = driver["counters"], driver["commands"]
        return snapshot

    def wait(self, predicate, what, timeout=40):
        """The view once predicate(view) holds; fails with the last one after timeout."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.view()
            if last is not None:
                try:
                    if predicate(last):
                        return last
                except (KeyError, TypeError):
                    pass
            time.sleep(0.05)
        shown = {k: last[k] for k in ("nodes", "counters", "commands")} if last else None
        raise AssertionError("timed out waiting for %s; last view:\n%s\noutput:\n%s"
                             % (what, json.dumps(shown)[:8000], self.proc.output()[-5000:]))

    def rows(self, sql, args=()):
        return self.inst.rows(sql, args)


def node(state, node_id):
    return state["nodes"][node_id]


def status(state, node_id, obj):
    return state["nodes"][node_id]["status"].get(obj)


def events_of(agent, node_id, obj, tail):
    """(value, level) of every power event of the object that the log manager wrote to the
    logs table for the node, in order, once the list ends with `tail` (writes reach the file
    within a flush period); the list as it stands after 20 s otherwise."""
    part = 'object:"%s"' % obj
    value = re.compile(r'value:"?(.*?)"?\}\)$')
    deadline = time.monotonic() + 20
    while True:
        rows = agent.rows("SELECT event, level FROM logs WHERE module = ? AND type IN (0, 1) AND instr(event, ?) > 0 "
                          "ORDER BY logID", (node_id, part))
        found = [(value.search(e).group(1), level) for e, level in rows]
        if found[-len(tail):] == tail or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def test_nodes_acquire_raise_and_clear_events_and_communication_alarms(installation):
    installation.write("scripts/drivers/broken.js", "throw new Error('this driver is broken');\n")
    agent = Agent(installation, [("ups-1", "test"), ("ups-2", "test"), ("ghost", "missing", {"System.Location": "attic"}),
                             ("evil", "../../configs/config"), ("broken", "broken")],
                  {"defaults": UPS}).start()
    try:
        s = agent.wait(lambda s: node(s, "ups-1")["state"]["dataValid"] and node(s, "ups-2")["state"]["dataValid"],
                       "both UPSs to deliver data")
        ups1 = node(s, "ups-1")
        # Normalised values, tags sorted, MNG given to devices, status OK.
        assert ups1["status"]["System.Description"] == "UPS 3000"
        assert ups1["status"][AC] == 1 and ups1["status"]["System.PercentLoad"] == 10
        assert ups1["status"]["System.Tag"] == "DEV,UPS,MNG" and ups1["tags"] == ["DEV", "UPS", "MNG"]
        assert ups1["status"]["System.Status"] == 1 and ups1["level"] == 1
        # Classes without a usable driver: logged, kept as stored, never started.
        out = agent.proc.output()
        for cls in ("missing", "broken", "../../configs/config"):
            assert "Unable to load driver: 'scripts/drivers/%s.js'" % cls in out
        assert "this driver is broken" in out
        assert node(s, "ghost")["state"] is None and node(s, "evil")["state"] is None
        assert status(s, "ghost", "System.Location") == "attic"
        assert node(s, "ghost")["driver"] == "missing"
        assert any(e.get("id") == "start" and e["type"] == 4 and e["level"] == 1 for e in s["eventList"])

        # A power failure: level-2 event, status 2; its end: level-1 event, status 1.
        script = {"defaults": UPS, "nodes": {"ups-1": json.loads(json.dumps(UPS))}}
        script["nodes"]["ups-1"]["data"]["values"][AC] = 0
        agent.script(script)
        s = agent.wait(lambda s: status(s, "ups-1", "System.Status") == 2, "the power failure")
        assert node(s, "ups-1")["event"][AC]["level"] == 2 and node(s, "ups-1")["event"][AC]["value"] == 0
        assert status(s, "ups-2", "System.Status") == 1
        # Queued writes reach the database within a flush period, without stopping.
        deadline = time.monotonic() + 20
        while agent.rows("SELECT value FROM status WHERE nodeID = 'ups-1' AND object = ?", (AC,)) != [("0",)]:
            assert time.monotonic() < deadline, "the status row was not flushed"
            time.sleep(0.1)
        script["nodes"]["ups-1"]["data"]["values"][AC] = 1
        agent.script(script)
        s = agent.wait(lambda s: status(s, "ups-1", "System.Status") == 1, "the end of the power failure")
        assert node(s, "ups-1")["event"][AC]["level"] == 1
        assert events_of(agent, "ups-1", AC, [("0", 2), ("1", 1)])[-2:] == [("0", 2), ("1", 1)]

        # The summary session fails: error alarm after the grace period, never the lost alarm.
        script["nodes"]["ups-1"]["data"].update({"mode": "fail", "flag": "MAIN"})
        agent.script(script)
        s = agent.wait(lambda s: status(s, "ups-1", COMERR) == 1, "the communication error alarm")
        assert status(s, "ups-1", LOST) != 1
        assert "MAIN" in status(s, "ups-1", "System.CommunicationErrorState")
        assert status(s, "ups-1", "System.Status") == 2
        assert s["counters"]["ups-1"]["reset"] >= 1

        # The product session fails too: lost alarm, status 4; the other UPS keeps running.
        script["nodes"]["ups-1"]["product"] = {"mode": "throw"}
        agent.script(script)
        before = s["counters"]["ups-2"]["data"]
        s = agent.wait(lambda s: status(s, "ups-1", LOST) == 1, "the communication lost alarm")
        assert status(s, "ups-1", "System.Status") == 4
        assert "BASE" in status(s, "ups-1", "System.CommunicationErrorState")
        assert "session failed on purpose" in node(s, "ups-1")["lastError"]
        assert s["counters"]["ups-2"]["data"] > before and status(s, "ups-2", "System.Status") == 1

        # Recovery (each flag is cleared by its own session's success): both alarms end with
        # level-1 events, status back to 1.
        script["nodes"]["ups-1"] = json.loads(json.dumps(UPS))
        script["nodes"]["ups-1"]["data"]["flag"] = "MAIN,DATA"
        agent.script(script)
        s = agent.wait(lambda s: status(s, "ups-1", LOST) == 0 and status(s, "ups-1", COMERR) == 0 and
                       status(s, "ups-1", "System.Status") == 1, "the recovery")
        assert status(s, "ups-1", "System.CommunicationErrorState") == ""
        assert events_of(agent, "ups-1", LOST, [("1", 4), ("0", 1)])[-2:] == [("1", 4), ("0", 1)]
        assert events_of(agent, "ups-1", COMERR, [("1", 2), ("0", 1)])[-2:] == [("1", 2), ("0", 1)]
    finally:
        agent.stop()


def test_values_and_alarms_survive_a_restart(installation):
    down = json.loads(json.dumps(UPS))
    down["data"]["values"].update({AC: 0, "Test.Text": "  it's \"quoted\" ", "System.Password": 1234})
    agent = Agent(installation, [("ups-1", "test", {"System.Name": "Rack UPS"})], {"defaults": down}).start()
    try:
        agent.wait(lambda s: status(s, "ups-1", "System.Status") == 2, "the power failure")
    finally:
        agent.stop()
    rows = dict(agent.rows("SELECT object, value FROM status WHERE nodeID = 'ups-1'"))
    assert rows[AC] == "0" and rows["System.Status"] == "2" and rows["Test.Text"] == "it's \"quoted\""
    assert rows["System.Password"] != "1234" and rows["System.Password"].startswith("=")

    # Second start: the sessions hang, so everything seen comes from the database.
    agent.script({"defaults": {"product": {"mode": "hang"}}})
    agent.start()
    try:
        # The probe's view and the driver's counters are written apart: both must show the node.
        s = agent.wait(lambda s: s["counters"].get("ups-1", {}).get("product") and node(s, "ups-1"),
                       "the first session and the restored node in the view")
        ups1 = node(s, "ups-1")
        assert ups1["status"][AC] == 0 and ups1["status"]["System.PercentLoad"] == 10
        assert ups1["status"]["Test.Text"] == "it's \"quoted\""
        assert ups1["status"]["System.Password"] == "1234"
        assert ups1["status"]["System.Status"] == 2
        assert ups1["event"][AC]["level"] == 2, "the active alarm is restored"
        assert s["statusCount"]["2"] == 1
        assert s["index"]["name"] == ["rack ups"], "restored values are indexed"
    finally:
        agent.stop()


def test_nodes_created_and_deleted_while_their_sessions_run(installation):
    odd = "it's/a \"node\" \u00e9t\u00e9"
    slow = {"product": UPS["product"], "data": {"delay": 1500, "values": {"System.PercentLoad": 20}}}
    agent = Agent(installation, [("ctl", "test"), ("slow", "test")], {"defaults": UPS, "nodes": {"slow": slow}}).start()
    try:
        agent.wait(lambda s: s["counters"].get("slow", {}).get("data", 0) >= 2, "the slow node's sessions")
        agent.command({"op": "create", "nodeID": odd, "nodeClass": "test", "status": {"System.Location": "lab"}},
                      {"op": "create", "nodeID": "ctl", "nodeClass": "test", "status": {"System.Contact": "me"}})
        s = agent.wait(lambda s: node(s, odd)["state"]["dataValid"], "the created node's data")
        oddkey = odd
        assert status(s, oddkey, "System.Location") == "lab" and status(s, oddkey, "System.Name") == oddkey
        assert status(s, "ctl", "System.Contact") == "me"
        assert [c["created"] for c in s["commands"][:2]] == [True, True]
        assert any(e.get("id") == "nodeChange" and e.get("nodeID") == oddkey for e in s["eventList"])

        # Delete the slow node in the middle of a session: as soon as one has started (its
        # counter goes up at its start; it lasts 1.5 s).
        seen = agent.view()["counters"]["slow"]["data"]
        s = agent.wait(lambda s: s["counters"]["slow"]["data"] > seen, "the start of a slow session")
        started = s["counters"]["slow"]["data"]
        agent.command({"op": "delete", "nodeID": "slow"})
        s = agent.wait(lambda s: "slow" not in s["nodes"] and s["counters"]["slow"].get("close") == 1,
                       "the deletion and the driver's close")
        assert s["counters"]["slow"]["closeListed"] is False, "close runs after the node left the list"
        # No session starts after the deletion. Measured in the loop's own progress rather than
        # in wall time: while "ctl" runs six more data sessions (6 x 400 ms), the rest of the
        # slow session and two of its polling periods pass.
        ctl = s["counters"]["ctl"]["data"]
        s = agent.wait(lambda s: s["counters"]["ctl"]["data"] >= ctl + 6, "six more sessions of the other node")
        later = s["counters"]["slow"]
        assert later["data"] <= started + 1, "no session starts after the deletion: %r" % later
        assert later.get("close") == 1
        assert any(e.get("id") == "nodeChange" and "nodeID" not in e for e in s["eventList"])
    finally:
        agent.stop()
    assert agent.rows("SELECT * FROM nodes WHERE nodeID = 'slow'") == []
    assert agent.rows("SELECT * FROM status WHERE nodeID = 'slow'") == []
    assert agent.rows("SELECT nodeClass FROM nodes WHERE nodeID = ?", (odd,)) == [("test",)]
    assert agent.rows("SELECT value FROM status WHERE nodeID = ? AND object = 'System.Location'", (odd,)) == [("lab",)]


def test_a_hanging_throwing_or_failing_node_leaves_the_others_running(installation):
    script = {"defaults": UPS, "nodes": {
        "hang": {"product": UPS["product"], "data": {"mode": "hang"}},
        "escape": {"product": UPS["product"], "data": {"mode": "escape"}},
        "initfail": {"initThrows": True},
        "badvalues": {"product": UPS["product"],
                      "data": {"values": {"Test.Bool": True, "Test.Null": None, "Test.Object": {"a": 1},
                                          "Test.Number": " 0x1F ", "Test.Exp": "1e3", "Test.Unknown.Thing": "x"}}},
    }}
    agent = Agent(installation, [("good", "test"), ("hang", "test"), ("escape", "test"), ("initfail", "test"),
                             ("badvalues", "test")], script).start()
    try:
        s = agent.wait(lambda s: status(s, "hang", COMERR) == 1 and status(s, "escape", COMERR) == 1,
                       "the watchdog's error alarms")
        assert "HANG" in status(s, "hang", "System.CommunicationErrorState")
        assert "HANG" in status(s, "escape", "System.CommunicationErrorState")
        assert status(s, "hang", LOST) != 1
        assert status(s, "good", "System.Status") == 1
        assert status(s, "good", "System.CommunicationErrorState") in (None, "")
        assert s["counters"]["good"]["data"] >= 5
        assert node(s, "initfail")["state"] is None
        bad = node(s, "badvalues")["status"]
        assert "Test.Bool" not in bad and "Test.Null" not in bad and "Test.Object" not in bad
        assert bad["Test.Number"] == 31 and bad["Test.Exp"] == 1000 and bad["Test.Unknown.Thing"] == "x"
        out = agent.proc.output()
        assert "Error on task: [escape] -> getData" in out
        assert "Error on task: [initfail] -> init" in out
    finally:
        agent.stop()
