"""node_bench_agent.py: what the node benchmarks (node_loop_bench.py, node_restart_bench.py)
share: a fresh installation directory for the packaged agent with the scripted test driver, a
database seeded with nodes and realistic status objects (the tables as scripts/libs/db.js
declares them), and a running agent watched from outside (output lines with their arrival
time, CPU time, memory and threads from /proc)."""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import threading
import time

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


def seed_db(path, nodes, objects, node_class="test", stored=None):
    """A database with `nodes` nodes of `node_class`, each with `objects` status objects
    (`stored`: see status_rows)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    con = sqlite3.connect(path)
    try:
        con.execute("CREATE TABLE nodes (nodeID, nodeClass, UNIQUE (nodeID))")
        con.execute("CREATE TABLE status (nodeID, object, value, UNIQUE (nodeID, object))")
        con.executemany("INSERT INTO nodes VALUES (?, ?)", ((node_id(i), node_class) for i in range(nodes)))
        for i in range(nodes):
            con.executemany("INSERT INTO status VALUES (?, ?, ?)",
                            ((node_id(i), obj, value) for obj, value in status_rows(i, objects, stored)))
        con.commit()
    finally:
        con.close()


def make_install(root, exe, test_driver, settings, script):
    """A fresh installation directory: the agent, the test driver as scripts/drivers/test.js,
    configs/config.js holding `settings`, and the driver's test_driver/script.json."""
    for d in ("scripts/drivers", "configs", "db", "test_driver"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    shutil.copy2(exe, os.path.join(root, "rk2"))
    shutil.copy(test_driver, os.path.join(root, "scripts/drivers/test.js"))
    with open(os.path.join(root, "configs/config.js"), "w") as f:
        f.write("cfg = %s;\n" % json.dumps(settings))
    with open(os.path.join(root, "test_driver/script.json"), "w") as f:
        json.dump(script, f)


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


class Agent:
    """The agent started in `root` with `args`; output lines kept with their arrival time
    (time.monotonic); `started` is the monotonic time just before the process was made."""

    def __init__(self, root, args, env=None):
        self.lines = []
        self.cond = threading.Condition()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["./rk2"] + list(args), cwd=root, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            with self.cond:
                self.lines.append((now, raw.decode("latin-1").rstrip("\r\n")))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pattern, timeout):
        """(arrival time, match) of the first line matching `pattern`, or None when the process
        ended or the timeout passed without it."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            seen = 0
            while True:
                for at, line in self.lines[seen:]:
                    m = rx.search(line)
                    if m:
                        return at, m
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return None
                self.cond.wait(min(left, 0.1))

    def output(self):
        with self.cond:
            return "\n".join(line for _, line in self.lines)

    def alive(self):
        return self.proc.poll() is None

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
        """SIGTERM, then the exit status (the process is killed after `timeout` seconds)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            self.reader.join(10)
