"""ups_mib.py: UPS agents of the standard UPS MIB (RFC 1628) as data, and snmpsim serving them.

Recordings are written here from the MIB itself: each scenario is a dict OID -> (type, value)
that `snmprec()` turns into snmpsim's .snmprec text (sorted by OID). `SnmpSim` starts Debian's
snmpsimd on a free UDP port of 127.0.0.1 only, serving every recording of a directory: SNMPv1
and v2c select a recording by community (the file name), SNMPv3 users by context name, or the
recording named after the user when the context is empty (see `SnmpSim.users`).

Scenarios: ONLINE (single phase, on line), ON_BATTERY, LOW_BATTERY, OUTPUT_OFF, THREE_PHASE
(input, output and bypass tables), NO_IDENT (no upsIdent group), ALL_ZERO (every table zero),
ALARMS (alarm table rows naming well-known alarms, scalars of .6.3.N absent as on real cards).
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

UPS = "1.3.6.1.2.1.33.1"
SYS = "1.3.6.1.2.1.1"
WELL_KNOWN = {  # upsWellKnownAlarms (RFC 1628 section 6), N -> name
    1: "upsAlarmBatteryBad", 2: "upsAlarmOnBattery", 3: "upsAlarmLowBattery", 4: "upsAlarmDepletedBattery",
    5: "upsAlarmTempBad", 6: "upsAlarmInputBad", 7: "upsAlarmOutputBad", 8: "upsAlarmOutputOverload",
    9: "upsAlarmOnBypass", 10: "upsAlarmBypassBad", 11: "upsAlarmOutputOffAsRequested",
    12: "upsAlarmUpsOffAsRequested", 13: "upsAlarmChargerFailed", 14: "upsAlarmUpsOutputOff",
    15: "upsAlarmUpsSystemOff", 16: "upsAlarmFanFailure", 17: "upsAlarmFuseFailure", 18: "upsAlarmGeneralFault",
    19: "upsAlarmDiagnosticTestFailed", 20: "upsAlarmCommunicationsLost", 21: "upsAlarmAwaitingPower",
    22: "upsAlarmShutdownPending", 23: "upsAlarmShutdownImminent", 24: "upsAlarmTestInProgress",
}
# snmprec type tags (snmpsim's numbers: the ASN.1 tags)
INT, STR, OID, IP, COUNTER, GAUGE, TICKS, COUNTER64 = 2, 4, 6, 64, 65, 66, 67, 70


def u(suffix):
    return UPS + "." + suffix


def system_group(descr="UPS network card"):
    return {
        SYS + ".1.0": (STR, descr), SYS + ".2.0": (OID, "1.3.6.1.4.1.99999.1"), SYS + ".3.0": (TICKS, 123456),
        SYS + ".4.0": (STR, "ops@example.test"), SYS + ".5.0": (STR, "ups-1"), SYS + ".6.0": (STR, "Room 2, rack 4"),
    }


def ident(model="SIM 1500 RT"):
    return {u("1.1.0"): (STR, "Simulated Power"), u("1.2.0"): (STR, model), u("1.3.0"): (STR, "UPS 2.1"),
            u("1.4.0"): (STR, "Card 5.0"), u("1.5.0"): (STR, "ups-1"), u("1.6.0"): (STR, "servers")}


def single_phase(source=3, battery_status=2, minutes=42, charge=100, load=35, alarms=()):
    """A single-phase UPS; source: upsOutputSource (3 normal, 5 battery, 2 none, 4 bypass)."""
    r = system_group()
    r.update(ident())
    r.update({
        u("2.1.0"): (INT, battery_status), u("2.2.0"): (INT, 0 if source != 5 else 120), u("2.3.0"): (INT, minutes),
        u("2.4.0"): (INT, charge), u("2.5.0"): (INT, 545), u("2.7.0"): (INT, 27),
        u("3.1.0"): (COUNTER, 3), u("3.2.0"): (INT, 1),
        u("3.3.1.1.1"): (INT, 1), u("3.3.1.2.1"): (INT, 500 if source != 5 else 0),
        u("3.3.1.3.1"): (INT, 230 if source != 5 else 0), u("3.3.1.4.1"): (INT, 43 if source != 5 else 0),
        u("3.3.1.5.1"): (INT, 900),
        u("4.1.0"): (INT, source), u("4.2.0"): (INT, 0 if source == 2 else 500), u("4.3.0"): (INT, 1),
        u("4.4.1.1.1"): (INT, 1), u("4.4.1.2.1"): (INT, 0 if source == 2 else 230),
        u("4.4.1.3.1"): (INT, 0 if source == 2 else 37), u("4.4.1.4.1"): (INT, 0 if source == 2 else 780),
        u("4.4.1.5.1"): (INT, 0 if source == 2 else load),
        u("6.1.0"): (GAUGE, len(alarms)),
    })
    r.update(alarm_rows(alarms))
    return r


def alarm_rows(alarms):
    """upsAlarmTable rows: upsAlarmId, upsAlarmDescr (the well-known alarm's OID), upsAlarmTime."""
    r = {}
    for i, n in enumerate(alarms, 1):
        r[u("6.2.1.1.%d" % i)] = (INT, i)
        r[u("6.2.1.2.%d" % i)] = (OID, u("6.3.%d" % n))
        r[u("6.2.1.3.%d" % i)] = (TICKS, 1000 * i)
    return r


def three_phase():
    r = system_group("Three-phase UPS card")
    r.update(ident("SIM 40K 3:3"))
    r.update({u("2.1.0"): (INT, 2), u("2.3.0"): (INT, 25), u("2.4.0"): (INT, 97), u("3.1.0"): (COUNTER, 0),
              u("3.2.0"): (INT, 3), u("4.1.0"): (INT, 3), u("4.2.0"): (INT, 500), u("4.3.0"): (INT, 3),
              u("5.1.0"): (INT, 500), u("5.2.0"): (INT, 3), u("6.1.0"): (GAUGE, 0)})
    for line in (1, 2, 3):
        r.update({u("3.3.1.1.%d" % line): (INT, line), u("3.3.1.2.%d" % line): (INT, 499 + line),
                  u("3.3.1.3.%d" % line): (INT, 228 + line), u("3.3.1.4.%d" % line): (INT, 200 + line),
                  u("3.3.1.5.%d" % line): (INT, 4500 + line),
                  u("4.4.1.1.%d" % line): (INT, line), u("4.4.1.2.%d" % line): (INT, 230),
                  u("4.4.1.3.%d" % line): (INT, 180 + line), u("4.4.1.4.%d" % line): (INT, 4000 + line),
                  u("4.4.1.5.%d" % line): (INT, 60 + line),
                  u("5.3.1.1.%d" % line): (INT, line), u("5.3.1.2.%d" % line): (INT, 231),
                  u("5.3.1.3.%d" % line): (INT, 0), u("5.3.1.4.%d" % line): (INT, 0)})
    return r


def no_ident():
    r = single_phase()
    for k in [k for k in r if k.startswith(u("1."))]:
        del r[k]
    return r


def all_zero():
    r = single_phase()
    for k, (t, v) in list(r.items()):
        if k.startswith(UPS + ".") and t in (INT, GAUGE, COUNTER) and not k.startswith(u("1.")):
            r[k] = (t, 0)
    return r


SCENARIOS = {
    "online": lambda: single_phase(),
    "onbattery": lambda: single_phase(source=5, minutes=12, charge=80, alarms=(2,)),
    "lowbattery": lambda: single_phase(source=5, battery_status=3, minutes=2, charge=9, alarms=(2, 3)),
    "outputoff": lambda: single_phase(source=2, alarms=(14,)),
    "bypass": lambda: single_phase(source=4, alarms=(9,)),
    "threephase": three_phase,
    "noident": no_ident,
    "allzero": all_zero,
    "alarms": lambda: single_phase(alarms=(8, 1)),
}


# snmpsim's recording for an empty SNMPv3 context: the name of its first endpoint's transport.
V3_DEFAULT = "1.3.6.1.6.1.1.0"


def _key(oid):
    return tuple(int(p) for p in oid.split("."))


def snmprec(records):
    """The .snmprec text of records (OID -> (tag, value)), sorted by OID."""
    lines = []
    for oid in sorted(records, key=_key):
        tag, value = records[oid]
        if tag == STR and isinstance(value, bytes):
            lines.append("%s|%dx|%s" % (oid, tag, value.hex()))
        else:
            lines.append("%s|%d|%s" % (oid, tag, value))
    return "\n".join(lines) + "\n"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SnmpSim:
    """snmpsimd on 127.0.0.1:<free port> serving `recordings` ({name: records}) from directory.

    users: SNMPv3 users as (name, auth proto or None, auth key, priv proto or None, priv key).
    A v3 request reads the recording named by its context name; an empty context (what the
    agent sends) reads the recording V3_DEFAULT, a copy of recordings[v3_recording]."""

    def __init__(self, directory, recordings, users=(), v3_recording="online"):
        # snmpsimd drops root for nobody: its files live in a directory of their own that
        # nobody can reach (a test's tmp_path is not), removed by stop().
        self.dir = tempfile.mkdtemp(prefix="snmpsim-", dir=str(directory) if os.getuid() != 0 else None)
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        self.recordings = dict(recordings)
        self.users = list(users)
        self.v3_recording = v3_recording
        self.port = free_udp_port()
        self.proc = None

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def write(self, name, records):
        """(Re)writes one recording; served after the next restart()."""
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, name + ".snmprec"), "w") as f:
            f.write(snmprec(records))

    def start(self):
        if os.path.isdir(self.data):
            shutil.rmtree(self.data)
        for name, records in self.recordings.items():
            self.write(name, records)
        if self.users:
            self.write(V3_DEFAULT, self.recordings[self.v3_recording])
        self._launch()
        return self

    def _launch(self):
        cache = os.path.join(self.dir, "cache")
        shutil.rmtree(cache, ignore_errors=True)
        args = ["snmpsimd", "--data-dir=" + self.data, "--cache-dir=" + cache,
                "--agent-udpv4-endpoint=" + self.address, "--logging-method=file:" + os.path.join(self.dir, "snmpsim.log")]
        if os.getuid() == 0:
            args += ["--process-user=nobody", "--process-group=nogroup"]
            os.chmod(self.dir, 0o777)  # its log and cache
        for name, auth, akey, priv, pkey in self.users:
            args += ["--v3-user=" + name]
            if auth:
                args += ["--v3-auth-key=" + akey, "--v3-auth-proto=" + auth]
            if priv:
                args += ["--v3-priv-key=" + pkey, "--v3-priv-proto=" + priv]
        with open(os.path.join(self.dir, "snmpsim.err"), "ab") as err:
            self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
        self._wait_ready()

    def _wait_ready(self, timeout=60):
        """Ready once it answers a v1 GET of sysUpTime (any recording's community)."""
        community = next(iter(self.recordings))
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("snmpsimd ended: " + self.log())
            r = subprocess.run(["snmpget", "-v1", "-c", community, "-t", "0.5", "-r", "0", "-On", self.address,
                                SYS + ".3.0"], capture_output=True)
            if r.returncode == 0:
                return
            time.sleep(0.3)
        raise RuntimeError("snmpsimd not ready: " + self.log())

    def log(self):
        try:
            with open(os.path.join(self.dir, "snmpsim.log")) as f, open(os.path.join(self.dir, "snmpsim.err")) as e:
                return f.read()[-3000:] + e.read()[-3000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def start_again(self):
        """Stops and serves `recordings` as they are now on the same port (a UPS whose state
        changed, or an agent back after silence)."""
        self.stop()
        self.start()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
