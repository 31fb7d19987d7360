"""node_bench_agent.py: what the node benchmarks (node_loop_bench.py, node_restart_bench.py)
share, on top of the integration harness (tests/integration/harness.py): installation
directories for the packaged agent with the scripted test driver, databases seeded (through the
agent's own database code) with nodes and realistic status objects, and a running agent watched
from outside (output lines with their arrival time, CPU time, memory and threads from /proc)."""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/integration"))
import harness  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Status objects of a UPS-like node: name and a value maker (node index i, object index k).
# Numbers are stored as text, as the agent stores them; the node's identity objects feed the
# lookup index (name, host name, address).
PS = "UPS.PowerSummary."
PC = "UPS.PowerConverter."
STATUS_TABLE = [
    ("System.Name", lambda i, k: "ups-%04d" % i),
    ("System.HostName", lambda i, k: "ups-%04d.racks.example" % i),
    ("System.IPAddress", lambda i, k: "10.%d.%d.%d" % (i // 65536 % 256, i // 256 % 256, i % 256)),
    ("System.Description", lambda i, k: "UPS 3000 RT 2U"),
    ("System.Location", lambda i, k: "Room %d, rack %d" % (i // 40, i % 40)),
    ("System.Contact", lambda i, k: "facilities@example.com"),
    ("System.Tag", lambda i, k: "DEV,UPS,MNG"),
    ("System.Status", lambda i, k: "1"),
    ("System.CommunicationLost", lambda i, k: "0"),
    ("System.PresentStatus.CommunicationError", lambda i, k: "0"),
    ("System.PercentLoad", lambda i, k: str(20 + i % 60)),
    ("System.ActivePower", lambda i, k: str(600 + i % 900)),
    ("System.Protocol.Available", lambda i, k: "XMLPDC,SNMPv1"),
    ("System.Protocol.Enabled", lambda i, k: "XMLPDC"),
    ("System.Protocol.Used", lambda i, k: "XMLPDC"),
    ("System.Network.SNMP.CommunityName", lambda i, k: "public"),  # a password object
    (PS + "iManufacturer", lambda i, k: "Zelmar"),
    (PS + "iProduct", lambda i, k: "UPS 3000"),
    (PS + "iSerialNumber", lambda i, k: "ZX%08d" % (i * 7919)),
    (PS + "iVersion", lambda i, k: "02.14.0005"),
    (PS + "RemainingCapacity", lambda i, k: "100"),
    (PS + "RunTimeToEmpty", lambda i, k: str(1200 + i % 1800)),
    (PS + "Voltage", lambda i, k: "54.2"),
    (PS + "Current", lambda i, k: "0.0"),
    (PS + "ConfigVoltage", lambda i, k: "230"),
    (PS + "ConfigActivePower", lambda i, k: "2700"),
    (PS + "ConfigApparentPower", lambda i, k: "3000"),
    (PS + "PresentStatus.ACPresent", lambda i, k: "1"),
    (PS + "PresentStatus.Good", lambda i, k: "1"),
    (PS + "PresentStatus.Charging", lambda i, k: "0"),
    (PS + "PresentStatus.Discharging", lambda i, k: "0"),
    (PS + "PresentStatus.FullyCharged", lambda i, k: "1"),
    (PS + "PresentStatus.Overload", lambda i, k: "0"),
    (PS + "PresentStatus.ShutdownImminent", lambda i, k: "0"),
    (PS + "PresentStatus.BelowRemainingCapacityLimit", lambda i, k: "0"),
    (PS + "PresentStatus.InternalFailure", lambda i, k: "0"),
    (PS + "PresentStatus.NeedReplacement", lambda i, k: "0"),
    (PS + "PresentStatus.VoltageOutOfRange", lambda i, k: "0"),
    (PS + "PresentStatus.FrequencyOutOfRange", lambda i, k: "0"),
    (PS + "PresentStatus.Boost", lambda i, k: "0"),
    (PS + "PresentStatus.Buck", lambda i, k: "0"),
    (PS + "PresentStatus.EmergencyStop", lambda i, k: "0"),
    (PS + "PresentStatus.FanFailure", lambda i, k: "0"),
    (PS + "PresentStatus.Bypass", lambda i, k: "0"),
    (PC + "Input[1].Voltage", lambda i, k: "%.1f" % (228 + i % 7 * 0.5)),
    (PC + "Input[1].Frequency", lambda i, k: "50.0"),
    (PC + "Input[1].Current", lambda i, k: "%.1f" % (3 + i % 9 * 0.3)),
    (PC + "Input[1].PresentStatus.Used", lambda i, k: "1"),
    (PC + "Input[2].Voltage", lambda i, k: "229.0"),
    (PC + "Input[2].Frequency", lambda i, k: "50.0"),
    (PC + "Input[2].Current", lambda i, k: "0.0"),
    (PC + "Input[2].PresentStatus.Used", lambda i, k: "0"),
    (PC + "Input[2].PresentStatus.Good", lambda i, k: "1"),
    (PC + "Output.Voltage", lambda i, k: "230.0"),
    (PC + "Output.Frequency", lambda i, k: "50.0"),
    (PC + "Output.Current", lambda i, k: "%.1f" % (2.5 + i % 11 * 0.4)),
    (PC + "Output.PowerFactor", lambda i, k: "0.92"),
    (PC + "Output.ApparentPower", lambda i, k: str(700 + i % 900)),
    ("UPS.BatterySystem.Battery.Voltage", lambda i, k: "54.2"),
    ("UPS.BatterySystem.Battery.Temperature", lambda i, k: "25"),
    ("UPS.BatterySystem.Battery.Test", lambda i, k: "1"),
    ("UPS.BatterySystem.Battery.TestPeriod", lambda i, k: "604800"),
    ("UPS.BatterySystem.Battery.ManufacturerDate", lambda i, k: "2024/03/11"),
    ("UPS.OutletSystem.Outlet[1].PresentStatus.SwitchOnOff", lambda i, k: "1"),
    ("UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff", lambda i, k: "1"),
    ("UPS.OutletSystem.Outlet[3].PresentStatus.SwitchOnOff", lambda i, k: "1"),
    ("UPS.OutletSystem.Outlet[1].iName", lambda i, k: "Primary"),
    ("UPS.OutletSystem.Outlet[2].iName", lambda i, k: "Group 1"),
    ("UPS.OutletSystem.Outlet[3].iName", lambda i, k: "Group 2"),
    ("UPS.OutletSystem.Outlet[2].FlowID", lambda i, k: "2"),
    ("UPS.OutletSystem.Outlet[3].FlowID", lambda i, k: "2"),
    ("UPS.OutletSystem.Outlet[2].DelayBeforeShutdown", lambda i, k: "-1"),
    ("UPS.OutletSystem.Outlet[3].DelayBeforeShutdown", lambda i, k: "-1"),
    ("UPS.OutletSystem.Outlet[2].DelayBeforeStartup", lambda i, k: "-1"),
    ("UPS.OutletSystem.Outlet[3].DelayBeforeStartup", lambda i, k: "-1"),
    ("Environment.Temperature", lambda i, k: "%.1f" % (21 + i % 8 * 0.5)),
    ("Environment.Humidity", lambda i, k: str(35 + i % 20)),
    ("Environment.PresentStatus.CommunicationLost", lambda i, k: "0"),
    ("Environment.PresentStatus.HighTemperature", lambda i, k: "0"),
    ("Environment.PresentStatus.LowTemperature", lambda i, k: "0"),
    ("Environment.PresentStatus.HighHumidity", lambda i, k: "0"),
    ("Environment.PresentStatus.LowHumidity", lambda i, k: "0"),
    ("Environment.Input[1].PresentStatus.State", lambda i, k: "0"),
    ("Environment.Input[2].PresentStatus.State", lambda i, k: "0"),
    ("Environment.iName", lambda i, k: "EMP sensor"),
]


def status_rows(index, count, stored=None):
    """(object, value) of `count` status objects of node `index`: the table above, then
    per-cell battery measures. `stored` maps password objects to their stored form (as the
    agent writes them; without it the clear text stands, which the agent also reads)."""
    stored = stored or {}
    rows = [(name, stored.get(name, make(index, k))) for k, (name, make) in enumerate(STATUS_TABLE[:count])]
    cell = 1
    while len(rows) < count:
        rows.append(("UPS.BatterySystem.Battery.Cell[%d].Voltage" % cell, "%.3f" % (2.25 + (index + cell) % 7 * 0.005)))
        cell += 1
    return rows


def node_id(index):
    return "ups-%04d" % index


def seed_rows(nodes, objects, node_class="test", stored=None):
    """(nodeID, nodeClass, status rows) of `nodes` nodes, each with `objects` status objects
    (`stored`: see status_rows)."""
    for i in range(nodes):
        yield node_id(i), node_class, status_rows(i, objects, stored)


def seed_db(path, exe, work, nodes, objects, node_class="test", stored=None):
    """A database file at `path` with `nodes` nodes of `node_class`, each with `objects` status
    objects, written by the packaged agent `exe` itself (harness.Installation.seed) in
    `work`/seeder."""
    seeder = harness.Installation(os.path.join(work, "seeder"), exe=exe)
    seeder.seed(seed_rows(nodes, objects, node_class, stored))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    shutil.move(str(seeder.path("db/rk2.db")), path)
    shutil.rmtree(seeder.root, ignore_errors=True)


def make_install(root, exe, test_driver, settings, script):
    """A fresh harness.Installation: the agent, the test driver as scripts/drivers/test.js,
    configs/config.js holding `settings`, and the driver's test_driver/script.json."""
    inst = harness.Installation(root, exe=exe)
    os.makedirs(inst.path("scripts/drivers"), exist_ok=True)
    shutil.copy(test_driver, inst.path("scripts/drivers/test.js"))
    inst.config(settings)
    inst.write("test_driver/script.json", json.dumps(script))
    return inst


def db_count(path, sql, args=()):
    """The first column of the first row of a read-only query; None while the database or the
    table is not there or is locked."""
    if not os.path.exists(path):
        return None
    try:
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=2)
        try:
            return con.execute(sql, args).fetchone()[0]
        finally:
            con.close()
    except sqlite3.Error:
        return None


class Agent(harness.Running):
    """The agent started in the installation `inst` with `args` (harness.Running: output lines
    with their arrival times, `started`), with readers of its /proc figures."""

    def __init__(self, inst, args, env=None):
        super().__init__(inst.root, args, env=env or inst.env)

    def cpu_seconds(self):
        """utime + stime of the whole process (every thread), in seconds."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # fields 14 and 15 of stat(5)

    def status(self):
        """/proc/<pid>/status as {field: first word}."""
        out = {}
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                out[key] = value.split()[0] if value.split() else ""
        return out

    def context_switches(self):
        """Voluntary + involuntary context switches summed over the threads alive now (a thread
        that ended takes its count with it)."""
        total = 0
        base = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(base):
            try:
                with open("%s/%s/status" % (base, tid)) as f:
                    for line in f:
                        if "ctxt_switches:" in line:  # voluntary_ and nonvoluntary_
                            total += int(line.split()[1])
            except (OSError, ValueError, IndexError):
                pass  # the thread ended meanwhile
        return total

    def heap_in_use(self):
        """Bytes the engine heap holds now, read from the host's allocation counter with gdb
        (the counter is not exposed to scripts); None without gdb or the build's symbols."""
        if not shutil.which("gdb"):
            return None
        try:
            r = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-nx",
                                "-ex", "p (unsigned long) 'rk2::(anonymous namespace)::gInUse'"],
                               capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return None
        m = re.search(rb"^\$1 = (\d+)", r.stdout, re.M)
        return int(m.group(1)) if m else None

    def stop(self, timeout=120):
        """SIGTERM, then the exit status (None when it had to be killed after `timeout` s)."""
        return super().stop(timeout=timeout)
