"""xcp_ups.py: a simulated UPS speaking XCP, written from the public description of the protocol
and from how such UPSs behave on the line. `XcpUps` is the device model: `respond(buffer)` plugs
into SerialDevice.serve() (tests/sim/serial_device.py), and `answer(command)` gives the answer
bytes for the USB model. The test drives its state (on line / on battery, charge, runtime, load,
alarms, outlets) through attributes or a JSON state file read on each request (the demo uses
that), and reads back every command it received in `commands`.

What it does like a real unit:
- a frame is AB, count, command bytes, checksum; bytes before a start byte are dropped (the
  wake-up byte 0x1D and the 4-byte authorisation code arrive that way); a frame whose checksum
  does not sum to 0 is ignored (no answer);
- answers are split into blocks of at most `block_size` data bytes (sequence 1, 2, ...; bit 7 on
  the last); the block number is the command code - 0x30 for requests, 0x09 for control
  commands and 0x01 for request-only mode;
- control commands (0x89 and above, except 0xA0) are only accepted in the 5 s after the
  authorisation code was received; otherwise their result code is 0x34 (unrecognised);
- variants: single-phase or three-phase meter sets, 0 or 2 switchable load segments, the
  status block of a UPS without outlets (12 bytes) that ignores per-outlet requests;
- `silent` answers nothing; `noise` bytes of garbage go before each answer.

Line faults and forged answers (deterministic, for tests):
- `damage = (every, burst)`: a noisy line. The answers that carry data are counted (1, 2, 3
  ...); in each run of `every` answers the last `burst` are damaged: one data byte of their first
  block is altered, so that block fails its checksum (the length is intact: the reader reads the
  whole block and finds the error). (10, 1) damages every tenth answer; (10, 3) damages three
  in a row, which defeats a reader's three attempts at one command; (n, n) damages them all.
  `damage_codes`: when not None, only answers to these command codes are counted and damaged
  (for example {0x35}: no alarm block ever arrives intact). `damaged` counts the answers damaged.
- `forge_alarms_once(names)`: the next alarm block (answer to 0x35) shows exactly the alarms
  `names` as active (names of ALARM_IDS; the others inactive) with a valid checksum: what a
  frame corrupted on the line in a way an 8-bit sum does not catch looks like. The answers after
  it show the true state again. `forged` is True from the call until that block went out."""
import json
import os
import random
import struct
import time

START = 0xAB
WAKE_UP = 0x1D
AUTH_CODE = bytes([0xCF, 0x69, 0xE8, 0xD5])

# Identifier tables (positions) of the meters and alarms the model uses.
METER_IDS = {
    "MID_AB_OUTPUTVOLTS": 0, "MID_AB_INPUTVOLTS": 3, "MID_BC_INPUTVOLTS": 4, "MID_CA_INPUTVOLTS": 5,
    "MID_PHASEA_INPUTCURRENT": 18, "MID_PHASEB_INPUTCURRENT": 19, "MID_PHASEC_INPUTCURRENT": 20,
    "MID_OUTPUTWATTS": 21, "MID_OUTPUTVA": 23, "MID_OUTPUTFREQUENCY": 27, "MID_INPUTFREQUENCY": 28,
    "MID_BATTERYVOLTAGE": 33, "MID_PERCENTBATTERYLEFT": 34, "MID_BATTERYTIMEREMAINING": 35,
    "MID_PHASEA_PERCENTLOAD": 47, "MID_PHASEB_PERCENTLOAD": 48, "MID_PHASEC_PERCENTLOAD": 49,
    "MID_PHASEA_INPUTVOLTS": 56, "MID_PHASEB_INPUTVOLTS": 57, "MID_PHASEC_INPUTVOLTS": 58,
    "MID_AMBIENTTEMPERATURE": 62, "MID_PHASEA_LOADCURRENT": 65, "MID_PHASEB_LOADCURRENT": 66,
    "MID_PHASEC_LOADCURRENT": 67, "MID_BATTERYTEMPERATURE": 77, "MID_PHASEA_OUTPUTVOLTS": 78,
    "MID_PHASEB_OUTPUTVOLTS": 79, "MID_PHASEC_OUTPUTVOLTS": 80,
}
ALARM_IDS = {
    "AID_REMOTE_EMERGENCYPOWEROFF": 12, "AID_OUTPUT_OVERLOAD": 25, "AID_INVERTER_FAULT": 31,
    "AID_CHARGER_FAILURE": 34, "AID_SHUTDOWN_IMMINENT": 55, "AID_BATTERY_LOW": 56, "AID_UTILITY_FAIL": 57,
    "AID_INTERNAL_COMM_FAILURE": 63, "AID_HEATSINK_OVERTEMPERATURE": 73, "AID_LOSS_OF_REDUNDANCY": 132,
    "AID_UPS_ON_BATTERY": 168,
    "AID_UPS_ON_BYPASS": 169, "AID_BATTERY_TEST_FAILED": 191, "AID_CHECK_FAN": 193,
    "AID_ON_BUCK_VOLTAGE_REDUCER": 196, "AID_ON_BOOST_VOLTAGE_STEPUP": 197, "AID_BATTERIES_DISCONNECTED": 199,
}

# Meter formats: 0xF0 integer, 0xF1..0xFF fixed point (value * 2^n), 0x01..0x97 single float,
# 0xE2 seconds.
SINGLE_PHASE_METERS = [
    ("MID_AB_OUTPUTVOLTS", 0xF8), ("MID_OUTPUTWATTS", 0xF0), ("MID_OUTPUTVA", 0xF0),
    ("MID_OUTPUTFREQUENCY", 0xF4), ("MID_INPUTFREQUENCY", 0xF4), ("MID_BATTERYVOLTAGE", 0x01),
    ("MID_PERCENTBATTERYLEFT", 0xF0), ("MID_BATTERYTIMEREMAINING", 0xE2), ("MID_PHASEA_PERCENTLOAD", 0xF0),
    ("MID_PHASEA_INPUTVOLTS", 0x01), ("MID_AMBIENTTEMPERATURE", 0xF0), ("MID_PHASEA_LOADCURRENT", 0xF8),
    ("MID_PHASEA_OUTPUTVOLTS", 0x01),
]
THREE_PHASE_METERS = SINGLE_PHASE_METERS + [
    ("MID_AB_INPUTVOLTS", 0x01), ("MID_BC_INPUTVOLTS", 0x01), ("MID_CA_INPUTVOLTS", 0x01),
    ("MID_PHASEA_INPUTCURRENT", 0xF8), ("MID_PHASEB_INPUTCURRENT", 0xF8), ("MID_PHASEC_INPUTCURRENT", 0xF8),
    ("MID_PHASEB_PERCENTLOAD", 0xF0), ("MID_PHASEC_PERCENTLOAD", 0xF0), ("MID_PHASEB_INPUTVOLTS", 0x01),
    ("MID_PHASEC_INPUTVOLTS", 0x01), ("MID_PHASEB_LOADCURRENT", 0xF8), ("MID_PHASEC_LOADCURRENT", 0xF8),
    ("MID_BATTERYTEMPERATURE", 0x01), ("MID_PHASEB_OUTPUTVOLTS", 0x01), ("MID_PHASEC_OUTPUTVOLTS", 0x01),
]

REQUEST_COMMANDS = [0x31, 0x33, 0x34, 0x35, 0x36, 0x3B, 0x3C, 0x40, 0x41, 0x43]
CONTROL_COMMANDS = [0x89, 0x8A, 0x8B, 0xA0]
STATE_KEYS = ("on_battery", "charge", "runtime", "load", "alarms", "outlets", "silent", "input_volts")


def checksum(data):
    return (-sum(data)) & 0xFF


def frame(command_bytes):
    body = bytes([START, len(command_bytes)]) + bytes(command_bytes)
    return body + bytes([checksum(body)])


class XcpUps:
    def __init__(self, three_phase=False, outlets=0, serial="SIM123456789", model="Sim UPS 1500",
                 block_size=64, state_file=None, status_mask=0xFF):
        self.three_phase = three_phase
        self.outlet_count = outlets
        self.serial = serial
        self.model = model
        self.block_size = block_size
        self.state_file = state_file
        self.status_mask = status_mask
        self.rating_va = 10000 if three_phase else 1500
        self.nominal_watts = 9000 if three_phase else 1350
        # State driven by the test.
        self.on_battery = False
        self.charge = 100
        self.runtime = 1800
        self.load = 30
        self.input_volts = 230.0
        self.alarms = set()   # names of active alarms (besides those the state implies)
        self.outlets = [True] * outlets  # outlet on/off
        self.silent = False
        self.noise = 0
        self.damage = None     # (every, burst): see the file header
        self.damage_codes = None
        self.damaged = 0       # answers damaged so far
        self._counted = 0      # answers counted for `damage`
        self._forged = None    # alarm names of the next alarm block (forge_alarms_once)
        self.commands = []    # (seconds, command code, parameter bytes)
        self.auth_at = None
        self.pending_off = {}  # segment (0 = whole UPS) -> due time
        self.meters = THREE_PHASE_METERS if three_phase else SINGLE_PHASE_METERS
        self.stall = {}        # command code -> seconds the answer stops halfway through its data
        self._rest = None      # the second half of a stalled answer
        self.supported_alarms = sorted(ALARM_IDS.values())

    # ---- state --------------------------------------------------------------------------------

    def load_state(self):
        """Applies the JSON state file when there is one (keys of STATE_KEYS)."""
        if not self.state_file or not os.path.exists(self.state_file):
            return
        try:
            with open(self.state_file) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return
        for key in STATE_KEYS:
            if key in data:
                value = data[key]
                setattr(self, key, set(value) if key == "alarms" else value)

    def active_alarms(self):
        active = set(self.alarms)
        if self.on_battery:
            active |= {"AID_UTILITY_FAIL", "AID_UPS_ON_BATTERY"}
        if self.charge <= 20:
            active.add("AID_BATTERY_LOW")
        if self.load > 100:
            active.add("AID_OUTPUT_OVERLOAD")
        return active

    def commands_received(self, code=None):
        return [(c, p) for _, c, p in self.commands if code is None or c == code]

    # ---- blocks -------------------------------------------------------------------------------

    def meter_value(self, name):
        phases = 3 if self.three_phase else 1
        in_v = 0.0 if self.on_battery else float(self.input_volts)
        va = self.rating_va * self.load / 100.0
        values = {
            "MID_AB_OUTPUTVOLTS": 230.0, "MID_OUTPUTWATTS": int(self.nominal_watts * self.load / 100),
            "MID_OUTPUTVA": int(va), "MID_OUTPUTFREQUENCY": 50.0, "MID_INPUTFREQUENCY": 0.0 if self.on_battery else 50.0,
            "MID_BATTERYVOLTAGE": 27.2 if not self.on_battery else 24.8, "MID_PERCENTBATTERYLEFT": int(self.charge),
            "MID_BATTERYTIMEREMAINING": int(self.runtime), "MID_AMBIENTTEMPERATURE": 24,
            "MID_BATTERYTEMPERATURE": 26.5,
        }
        for i, p in enumerate("ABC"):
            values["MID_PHASE%s_PERCENTLOAD" % p] = int(self.load)
            values["MID_PHASE%s_INPUTVOLTS" % p] = in_v
            values["MID_PHASE%s_OUTPUTVOLTS" % p] = 230.0
            values["MID_PHASE%s_LOADCURRENT" % p] = round(va / phases / 230.0, 2)
            values["MID_PHASE%s_INPUTCURRENT" % p] = 0.0 if self.on_battery else round(va / phases / 230.0, 2)
        for n in ("AB", "BC", "CA"):
            values["MID_%s_INPUTVOLTS" % n] = round(in_v * 1.732, 1)
        return values[name]

    @staticmethod
    def encode(value, fmt):
        if fmt == 0xF0 or fmt == 0xE2:
            return struct.pack("<i" if fmt == 0xF0 else "<I", int(value))
        if fmt > 0xF0:
            return struct.pack("<i", int(round(value * (1 << (fmt & 0x0F)))))
        return struct.pack("<f", float(value))

    def meter_map(self):
        formats = {METER_IDS[name]: fmt for name, fmt in self.meters}
        return bytes(formats.get(i, 0) for i in range(max(formats) + 1))

    def alarm_map(self):
        size = max(self.supported_alarms) // 8 + 1
        m = bytearray(size)
        for a in self.supported_alarms:
            m[a >> 3] |= 1 << (a & 7)
        return bytes(m)

    def id_block(self):
        desc = self.model.encode()
        mm, am = self.meter_map(), self.alarm_map()
        rating = bytes([0]) + struct.pack("<H", self.rating_va // 50) if self.rating_va % 1000 else \
            bytes([self.rating_va // 1000])
        return (bytes([1, 3, 12]) + rating + bytes([3 if self.three_phase else 1, 0, len(desc)]) + desc +
                bytes([len(mm)]) + mm + bytes([len(am)]) + am)

    def config_block(self):
        b = bytearray(80)
        b[2:4] = struct.pack("<H", 0x1234)
        b[8:10] = struct.pack("<H", 230)
        b[10:12] = struct.pack("<H", 50)
        b[16:18] = struct.pack("<H", self.status_mask)
        b[64:80] = self.serial.encode().ljust(16, b" ")[:16]
        return bytes(b)

    def overall(self):
        if 0 in self.off_segments():
            return 0x10
        if self.on_battery:
            return 0xF0
        if self.load > 100:
            return 0xE0
        return 0x50

    def off_segments(self):
        now = time.monotonic()
        return {seg for seg, due in self.pending_off.items() if now >= due}

    def status_block(self, outlet=None):
        if outlet is not None:
            if self.outlet_count == 0 or outlet > self.outlet_count:
                return None
            off = self.off_segments()
            on = self.outlets[outlet - 1] and outlet not in off and 0 not in off
            b = bytearray(20)
            b[0] = 0x50 if on else 0x21
            pending = outlet in self.pending_off and outlet not in self.off_segments()
            if pending:
                left = max(0, int(self.pending_off[outlet] - time.monotonic()))
                b[4] = 0x02 | 0x01 | 0x20
                b[11:13] = struct.pack("<H", left)
            b[19] = outlet
            return bytes(b)
        topo = 0x02 | 0x10
        if not self.on_battery:
            topo |= 0x80 | 0x40
        else:
            topo |= 0x08
        if self.charge <= 20:
            topo |= 0x20
        b = bytearray(20 if self.outlet_count else 12)
        b[0], b[1] = self.overall(), topo
        return bytes(b)

    def meter_block(self):
        out = b""
        for name, fmt in sorted(self.meters, key=lambda m: METER_IDS[m[0]]):
            out += self.encode(self.meter_value(name), fmt)
        return out

    def alarm_block(self):
        names = self.active_alarms()
        if self._forged is not None:
            names, self._forged = self._forged, None
        active = {ALARM_IDS[n] for n in names if n in ALARM_IDS}
        return bytes(1 if a in active else 0 for a in self.supported_alarms)

    def forge_alarms_once(self, names):
        """The next alarm block shows exactly `names` as active, with a valid checksum; the
        following ones the true state (see the file header)."""
        unknown = [n for n in names if n not in ALARM_IDS]
        if unknown:
            raise ValueError("alarms unknown to the model: %s" % ", ".join(unknown))
        self._forged = set(names)

    @property
    def forged(self):
        return self._forged is not None

    def damaging(self, code):
        """Whether the answer to `code` about to go out is damaged (counts it; see `damage`)."""
        if not self.damage or (self.damage_codes is not None and code not in self.damage_codes):
            return False
        every, burst = self.damage
        self._counted += 1
        return (self._counted - 1) % every >= every - burst

    @staticmethod
    def damage_block(answer):
        """The answer with one data byte of its first block altered (its checksum then fails)."""
        out = bytearray(answer)
        out[4] ^= 0x5A
        return bytes(out)

    def battery_block(self):
        b = bytearray(21)
        b[18] = 0
        b[19] = 1
        b[20] = 2 if self.on_battery else (1 if self.charge < 100 else 3)
        return bytes(b)

    def limit_block(self):
        b = bytearray(32)
        b[4:6] = struct.pack("<H", self.nominal_watts // 50)
        b[31] = 1
        return bytes(b) + bytes([17]) + struct.pack("<H", 3)

    def outlet_block(self):
        out = bytes([self.outlet_count, 8])
        for i in range(self.outlet_count):
            off = self.off_segments()
            on = self.outlets[i] and (i + 1) not in off and 0 not in off
            out += bytes([i + 1, 1 if on else 2]) + struct.pack("<hh", -1, -1) + b"\x00\x00"
        return out

    def command_list(self):
        cmds = [c for c in REQUEST_COMMANDS if c != 0x41 or self.outlet_count] + CONTROL_COMMANDS
        return bytes([len(cmds), 1]) + bytes(cmds)

    # ---- commands -----------------------------------------------------------------------------

    def data_for(self, code, params):
        """(block number, answer data) for a command, or None for no answer."""
        if code <= 0x43:
            handlers = {0x31: self.id_block, 0x36: self.config_block, 0x34: self.meter_block,
                        0x35: self.alarm_block, 0x3B: self.battery_block, 0x3C: self.limit_block,
                        0x40: self.command_list, 0x43: lambda: struct.pack("<H", 0x0032 if self.three_phase else 0x0020)}
            if code == 0x33:
                data = self.status_block(params[0] if params else None)
            elif code == 0x41 and self.outlet_count:
                data = self.outlet_block()
            elif code in handlers:
                data = handlers[code]()
            else:
                return None
            return (code - 0x30, data) if data is not None else None
        if code == 0xA0:
            return (0x01, bytes([0x31]))
        authorised = self.auth_at is not None and time.monotonic() - self.auth_at < 5.0
        if not authorised:
            return (0x09, bytes([0x34]))
        if code == 0x8A:
            if len(params) < 2:
                return (0x09, bytes([0x36]))
            delay = params[0] | (params[1] << 8)
            # The optional byte names the outlet (1, 2); without it (or 0) the whole UPS.
            outlet = params[2] if len(params) > 2 else 0
            if outlet > self.outlet_count:
                return (0x09, bytes([0x35]))
            self.pending_off[outlet] = time.monotonic() + delay
            return (0x09, bytes([0x31]))
        if code in (0x89, 0x8B):
            return (0x09, bytes([0x31]))
        return (0x09, bytes([0x32]))

    def blocks(self, number, data):
        """The answer bytes: data split into blocks of at most block_size bytes."""
        pieces = [data[i:i + self.block_size] for i in range(0, len(data), self.block_size)] or [b"\x00"]
        out = b""
        for i, piece in enumerate(pieces):
            seq = ((i + 1) & 0x07) | (0x80 if i == len(pieces) - 1 else 0)
            body = bytes([START, number, len(piece), seq]) + piece
            out += body + bytes([checksum(body)])
        return out

    def answer(self, command_bytes):
        """Answer bytes for one command (code first), b"" for none; records the command."""
        self.load_state()
        code, params = command_bytes[0], bytes(command_bytes[1:])
        self.commands.append((time.monotonic(), code, params))
        if self.silent:
            return b""
        result = self.data_for(code, params)
        if result is None:
            return b""
        noise = random.Random(len(self.commands)).randbytes(self.noise).replace(bytes([START]), b"\x00")
        answer = self.blocks(*result)
        if self.damaging(code):
            answer = self.damage_block(answer)
            self.damaged += 1
        return noise + answer

    def respond(self, buf):
        """SerialDevice.serve() hook: takes one complete frame (or noise) off `buf`."""
        if self._rest is not None:  # the second half of a stalled answer, after the pause
            rest, self._rest = self._rest, None
            time.sleep(rest[0])
            return rest[1]
        if not buf:
            return None
        if buf[0] != START:
            # Wake-up byte, authorisation code, noise: dropped; the code unlocks control commands.
            end = buf.find(bytes([START]))
            junk = bytes(buf[:end if end >= 0 else len(buf)])
            if AUTH_CODE in junk:
                self.auth_at = time.monotonic()
            del buf[:len(junk)]
            return b""
        if len(buf) < 2 or len(buf) < buf[1] + 3:
            return None
        n = buf[1]
        frame_bytes = bytes(buf[:n + 3])
        if sum(frame_bytes) & 0xFF or n == 0:
            del buf[:1]  # not a frame: resynchronise on the next start byte
            return b""
        del buf[:n + 3]
        if frame_bytes[2:6] == AUTH_CODE:  # the code sent inside a frame
            self.auth_at = time.monotonic()
            return b""
        answer = self.answer(frame_bytes[2:n + 2])
        seconds = self.stall.get(frame_bytes[2])
        if seconds and len(answer) > 8:
            half = len(answer) // 2
            self._rest = (seconds, answer[half:])
            return answer[:half]
        return answer
