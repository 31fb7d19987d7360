"""harness.py: the integration harness. An Installation is a fresh installation directory for
the packaged agent that cannot reach a real shutdown: it always holds the recording
bin/shutdown.sh and a stand-in sudo first on the PATH of everything it runs (both from
tests/integration/standin/, which tools/demo.sh installs too). It writes the settings, seeds
the database through the agent's own code, starts the agent (Running: its output line by
line), stops it cleanly, and reads the node view that agent_probe.js writes from inside.
Used by the integration tests (fixtures in conftest.py) and by the node benchmarks; needs
nothing beyond Python's standard library."""
import json
import os
import pathlib
import re
import shutil
import signal
import sqlite3
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("RK2_SOURCE_DIR", os.path.join(HERE, "../.."))
BINARY_DIR = os.environ.get("RK2_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
PACKAGED = os.environ.get("RK2_BIN", os.path.join(BINARY_DIR, "out/rk2"))
TEST_EXE = os.path.join(BINARY_DIR, "test/rk2")
STANDIN_DIR = os.path.join(HERE, "standin")
PROBE_SCRIPT = os.path.join(HERE, "agent_probe.js")
TEST_DRIVER = os.path.join(SOURCE_DIR, "tests/drivers/test.js")

# The default developerKey of scripts/configs/debug_cfg.js: the setting `developer` holding it
# turns developer mode on (-run, developer.hook).
DEVELOPER_CODE = 52764819

SIGTERM = signal.SIGTERM
STARTED = r"\| Start +\| Application started"
CLEAN_STOP = "Application has been successfully stopped"

# Where the harness keeps its own files inside an installation directory.
STANDIN_PATH = "stand-in"           # the stand-in sudo (first on PATH)
PROBE_PATH = "probe/agent_probe.js"
SNAPSHOT_PATH = "probe/nodes.json"
SEED_PATH = "probe/seed.js"
SEED_DATA = "probe/seed.jsonl"

# Seeds db/rk2.db through scripts/libs/db.js (the agent's own schema and writes); reads one node
# a line from the data file: [nodeID, nodeClass, [[object, value], ...]].
SEED_SCRIPT = r"""
include("scripts/libs/db.js");
if (!DB.init()) System.exit(2);
var text = File.get("%(data)s") || "", at = 0, count = 0;
while (at < text.length) {
  var end = text.indexOf("\n", at);
  if (end < 0) end = text.length;
  var line = text.substring(at, end);
  at = end + 1;
  if (!line) continue;
  var row = JSON.parse(line);
  DB.insert("nodes", {nodeID: row[0], nodeClass: row[1]});
  for (var i = 0; i < row[2].length; i++) DB.insert("status", {nodeID: row[0], object: row[2][i][0], value: row[2][i][1]});
  if (++count %% 200 == 0 && !DB.flush()) System.exit(3);
}
System.exit(DB.close() ? 0 : 4);
"""


def run(args, cwd, env=None, timeout=60, **kw):
    return subprocess.run(args, cwd=cwd, env=env, timeout=timeout, capture_output=True, **kw)


def wait_for(ready, what, timeout=30.0, interval=0.05):
    """ready()'s first true value; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = ready()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def install_standins(root):
    """bin/shutdown.sh (the recorder) and stand-in/sudo in `root`; returns the stand-in
    directory to put first on PATH."""
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    os.makedirs(os.path.join(root, STANDIN_PATH), exist_ok=True)
    shutil.copy2(os.path.join(STANDIN_DIR, "shutdown.sh"), os.path.join(root, "bin/shutdown.sh"))
    shutil.copy2(os.path.join(STANDIN_DIR, "sudo"), os.path.join(root, STANDIN_PATH, "sudo"))
    return os.path.join(root, STANDIN_PATH)


def safe_env(standin, base=None):
    """`base` (the process's environment by default) with `standin` first on PATH."""
    env = dict(os.environ if base is None else base)
    env["PATH"] = standin + os.pathsep + env.get("PATH", os.defpath)
    return env


class Running:
    """A process started with `args` in `cwd`, its output collected line by line with the
    arrival time of each line (time.monotonic) in `times`; `started` is the time just before
    the process was made."""

    def __init__(self, cwd, args, env=None, prefix=()):
        self.lines = []
        self.times = []
        self.changed = threading.Condition()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(list(prefix) + ["./rk2"] + list(args), cwd=cwd, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            with self.changed:
                self.lines.append(raw.decode("latin-1").rstrip("\r\n"))
                self.times.append(now)
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def find_line(self, pattern, timeout=30):
        """(arrival time, match) of the first output line matching `pattern`, or None when the
        process ended or `timeout` seconds passed without one."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self.changed:
            while True:
                for i in range(seen, len(self.lines)):
                    m = rx.search(self.lines[i])
                    if m:
                        return self.times[i], m
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return None
                self.changed.wait(min(left, 0.1))

    def wait_line(self, pattern, timeout=30):
        """The match of the first output line matching `pattern`; fails after `timeout` seconds
        or when the process ended without it."""
        found = self.find_line(pattern, timeout)
        if found is None:
            raise AssertionError("no line matching %r in:\n%s" % (pattern, self.output()))
        return found[1]

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        try:
            os.kill(self.proc.pid, sig)
            return True
        except ProcessLookupError:
            return False

    def finish(self, timeout=30):
        """The exit status once the process ended; killed after `timeout` seconds (then the
        wait fails)."""
        try:
            rc = self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)
        return rc

    def stop(self, sig=SIGTERM, timeout=60):
        """`sig`, then the exit status (None when it had to be killed after `timeout` s)."""
        self.signal(sig)
        try:
            return self.finish(timeout)
        except subprocess.TimeoutExpired:
            return None

    def output(self):
        with self.changed:
            return "\n".join(self.lines)


class Installation:
    """A fresh installation directory `root` holding a copy of `exe` (the packaged agent by
    default) as rk2, the recording bin/shutdown.sh and the stand-in sudo. `env` is what every
    process it starts runs with (the stand-in first on PATH)."""

    def __init__(self, root, exe=None):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        shutil.copy2(exe or PACKAGED, self.root / "rk2")
        self.env = safe_env(install_standins(self.root))
        self.settings = None       # the tree of configs/config.js, once written
        self.probe_interval = None  # ms, once the probe is installed
        self.agent = None          # the last Running started
        self.started = []          # every Running started (see kill_all)

    def path(self, relative):
        return self.root / relative

    def write(self, relative, content):
        """Writes a file of the installation (text as UTF-8, or bytes); returns its path."""
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode("utf-8"))
        return path

    # ---- settings ---------------------------------------------------------------------------

    def config(self, tree):
        """configs/config.js holding `tree` (JSON is a valid object literal), with the probe's
        settings when it is installed."""
        self.settings = json.loads(json.dumps(tree))
        self._write_config()

    def _write_config(self):
        tree = json.loads(json.dumps(self.settings or {}))
        # The local scan probes only the ports a test names (never the machine's own serial
        # ports or USB devices) unless the test says otherwise.
        scan = tree.setdefault("scan", {})
        scan.setdefault("serialRange", "")
        scan.setdefault("usbScan", False)
        if self.probe_interval is not None:
            developer = tree.setdefault("developer", {})
            developer["hook"] = PROBE_PATH
            developer["probe"] = {"file": SNAPSHOT_PATH, "interval": self.probe_interval}
        self.write("configs/config.js", "cfg = %s;\n" % json.dumps(tree))

    def debug(self, **values):
        """configs/debug.js holding exactly `values`."""
        self.write("configs/debug.js", "debug = %s;\n" % json.dumps(values))

    def developer(self, **values):
        """Developer mode on (configs/debug.js), with further debug settings `values`."""
        self.debug(developer=DEVELOPER_CODE, **values)

    def probe(self, interval=200):
        """Installs agent_probe.js through the developer hook and turns developer mode on (keep
        it on: call developer(), not debug(), for other debug settings): the started agent
        writes its node view every `interval` ms (see snapshot)."""
        os.makedirs(os.path.dirname(self.path(PROBE_PATH)), exist_ok=True)
        shutil.copy(PROBE_SCRIPT, self.path(PROBE_PATH))
        self.probe_interval = interval
        self._write_config()
        self.developer()

    def test_driver(self):
        """The scripted test driver as scripts/drivers/test.js."""
        os.makedirs(self.path("scripts/drivers"), exist_ok=True)
        shutil.copy(TEST_DRIVER, self.path("scripts/drivers/test.js"))

    # ---- running ----------------------------------------------------------------------------

    def call(self, argv, timeout=60, **kw):
        """Runs `argv` in the installation directory to its end (CompletedProcess, output
        captured)."""
        return run(list(argv), cwd=self.root, env=kw.pop("env", self.env), timeout=timeout, **kw)

    def run(self, *args, **kw):
        """Runs ./rk2 with `args` to its end (see call)."""
        return self.call(["./rk2"] + list(args), **kw)

    def seed(self, nodes, heap_mb=256):
        """Seeds db/rk2.db through the agent's own database code: `nodes` are (nodeID, nodeClass)
        or (nodeID, nodeClass, status) with status {object: value} or [(object, value)]; values
        are stored as text. Needs the packaged agent (-run in developer mode); the debug
        settings are left as they were."""
        os.makedirs(os.path.dirname(self.path(SEED_DATA)), exist_ok=True)
        with open(self.path(SEED_DATA), "w", encoding="utf-8") as f:
            for n in nodes:
                status = n[2] if len(n) > 2 else {}
                items = status.items() if isinstance(status, dict) else status
                f.write(json.dumps([n[0], n[1], [[o, str(v)] for o, v in items]], ensure_ascii=False) + "\n")
        self.write(SEED_PATH, SEED_SCRIPT % {"data": SEED_DATA})
        debug_file = self.path("configs/debug.js")
        before = open(debug_file, "rb").read() if os.path.exists(debug_file) else None
        self.developer()
        try:
            env = dict(self.env, RK2_HEAP_LIMIT_MB=str(heap_mb))
            r = self.run("-run", SEED_PATH, env=env, timeout=600)
        finally:
            if before is None:
                os.unlink(debug_file)
            else:
                self.write("configs/debug.js", before)
            os.unlink(self.path(SEED_DATA))
        assert r.returncode == 0, "seeding failed (%d):\n%s" % (r.returncode, r.stdout.decode("latin-1"))

    def start(self, *args, ready=STARTED, timeout=60, netns=None):
        """Starts ./rk2 `args` ("-start -debug" by default) and waits for a line matching
        `ready` (None: no wait). In the network namespace `netns` when given."""
        if os.path.exists(self.path(SNAPSHOT_PATH)):
            os.unlink(self.path(SNAPSHOT_PATH))  # a view of an earlier run is not this one's
        prefix = ["ip", "netns", "exec", netns] if netns else []
        self.agent = Running(self.root, args or ("-start", "-debug"), env=self.env, prefix=prefix)
        self.started.append(self.agent)
        if ready:
            try:
                self.agent.wait_line(ready, timeout)
            except AssertionError:
                self.agent.stop(signal.SIGKILL, 10)
                raise
        return self.agent

    def stop(self, agent=None, sig=SIGTERM, timeout=60):
        """Stops the agent (the last one started by default) with `sig`; asserts exit status 0
        and the clean-stop line. Returns its output."""
        agent = agent or self.agent
        rc = agent.stop(sig, timeout)
        out = agent.output()
        assert rc == 0, "exit status %r:\n%s" % (rc, out[-8000:])
        assert CLEAN_STOP in out, out[-8000:]
        return out

    def kill_all(self):
        """Kills every process started here that still runs (a test that failed half-way)."""
        for agent in self.started:
            if agent.alive():
                agent.stop(signal.SIGKILL, 10)

    # ---- what the agent left --------------------------------------------------------------------

    def shutdown_record(self):
        """Every call of bin/shutdown.sh so far, in order: the list of its arguments."""
        try:
            with open(self.path("shutdown.record")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [line.split("\t") if line else [] for line in lines]

    def sudo_log(self):
        """Every command line the stand-in sudo was given, in order."""
        try:
            with open(self.path(os.path.join(STANDIN_PATH, "sudo.log"))) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def snapshot(self):
        """The probe's latest node view, or None before its first one: {seq, time, running,
        stopped, nodeCount, nodes: {nodeID: {nodeClass, driver, status, level, tags, event,
        state, comState, lastError}}, statusCount, eventList, index}."""
        try:
            with open(self.path(SNAPSHOT_PATH), encoding="utf-8") as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return None

    def wait_node(self, node_id, check, timeout=60, what="condition", detail=None):
        """The node `node_id` of the probe's view once check(node) holds; fails after `timeout`
        seconds with the last view of that node (or detail(node) when given) and the end of the
        agent's output."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            snap = self.snapshot()
            if snap:
                last = snap
                node = snap["nodes"].get(node_id)
                if node is not None and check(node):
                    return node
            time.sleep(0.1)
        node = (last or {}).get("nodes", {}).get(node_id)
        shown = detail(node) if detail and node is not None else node
        out = self.agent.output() if self.agent else ""
        raise AssertionError("%s not reached; last view of %s: %s\nagent output (end):\n%s" %
                             (what, node_id, repr(shown)[:3000], out[-6000:]))

    def rows(self, sql, args=()):
        """The rows of a read-only query of db/rk2.db."""
        con = sqlite3.connect("file:%s?mode=ro" % self.path("db/rk2.db"), uri=True, timeout=5)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()
