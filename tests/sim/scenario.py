"""scenario.py: one scenario format for every device simulator (serial XCP and SHUT simulators
in Python, the script-side USB replayer in the agent's tests): a device as data, in JSON.

    {"name": "...", "description": "...",
     "snapshot": {object: value, ...},                 the device's state at the start
     "sequences": {name: [[ms, {object: value, ...}, [fault, ...]?], ...]}}

A sequence is a list of timed steps: `ms` after the start of the sequence (non-decreasing),
the objects that change then, and optionally faults to apply to the simulator's next frames,
each {"name": one of FAULTS, "frames": n (default 1)}. Objects are the names the simulator maps
onto its protocol; values are JSON numbers or strings.

Player plays one sequence against a clock (seconds, time.monotonic by default; tests give a fake
one); Faults holds the pending faults and applies them to outgoing frames (the bytes a
simulator is about to write)."""
import json
import time


def _corrupt_checksum(frame, at):
    if not frame:
        return frame
    i = at % len(frame)
    return frame[:i] + bytes([frame[i] ^ 0xFF]) + frame[i + 1:]


# Named fault hooks: what each does to the bytes of one outgoing frame. A frame that comes out
# as None is not written, and the simulator disconnects (PtyPair.hang_up).
FAULTS = {
    # the first half of the frame only (the reader times out waiting for the rest)
    "short_read": lambda frame, checksum_at: frame[:len(frame) // 2],
    # nothing at all (no answer to this request)
    "silence": lambda frame, checksum_at: b"",
    # the checksum byte inverted; everything else unchanged
    "corrupt_checksum": _corrupt_checksum,
    # the line goes away: nothing more is written
    "disconnect": lambda frame, checksum_at: None,
}


class ScenarioError(ValueError):
    pass


def _check_fault(spec, where):
    if not isinstance(spec, dict) or spec.get("name") not in FAULTS:
        raise ScenarioError("%s: a fault is {name: one of %s, frames: n}, got %r" % (where, sorted(FAULTS), spec))
    frames = spec.get("frames", 1)
    if not isinstance(frames, int) or isinstance(frames, bool) or frames < 1:
        raise ScenarioError("%s: frames must be a positive whole number, got %r" % (where, frames))


def _check_values(values, where):
    if not isinstance(values, dict):
        raise ScenarioError("%s: values must be an object, got %r" % (where, values))
    for name, v in values.items():
        if isinstance(v, bool) or not isinstance(v, (int, float, str)):
            raise ScenarioError("%s: %s must be a number or a text, got %r" % (where, name, v))


class Scenario:
    """A checked scenario: name, description, snapshot, sequences (see the file header)."""

    def __init__(self, data):
        if not isinstance(data, dict):
            raise ScenarioError("a scenario is an object")
        self.name = data.get("name", "")
        self.description = data.get("description", "")
        self.snapshot = data.get("snapshot", {})
        _check_values(self.snapshot, "snapshot")
        self.sequences = data.get("sequences", {})
        if not isinstance(self.sequences, dict):
            raise ScenarioError("sequences must be an object of named step lists")
        for name, steps in self.sequences.items():
            last = 0
            for i, step in enumerate(steps):
                where = "sequence %r step %d" % (name, i)
                if not isinstance(step, list) or len(step) not in (2, 3):
                    raise ScenarioError("%s: a step is [ms, {object: value}, [faults]?], got %r" % (where, step))
                ms = step[0]
                if isinstance(ms, bool) or not isinstance(ms, (int, float)) or ms < last:
                    raise ScenarioError("%s: ms must be a number not below the previous step's, got %r" % (where, ms))
                last = ms
                _check_values(step[1], where)
                for spec in step[2] if len(step) == 3 else []:
                    _check_fault(spec, where)

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f))

    def play(self, sequence, clock=None, faults=None):
        return Player(self, sequence, clock, faults)


class Faults:
    """Faults pending for the next outgoing frames, applied in the order they were injected.
    `checksum_at` is the index of the checksum byte in a frame of the simulator's protocol
    (-1: the last byte)."""

    def __init__(self, checksum_at=-1):
        self.checksum_at = checksum_at
        self.pending = []  # [name, frames left]

    def inject(self, name, frames=1):
        _check_fault({"name": name, "frames": frames}, "inject")
        self.pending.append([name, frames])

    def apply(self, frame):
        """The bytes to write for `frame` (None: disconnect instead), using up one frame of the
        oldest pending fault."""
        if not self.pending:
            return frame
        entry = self.pending[0]
        entry[1] -= 1
        if entry[1] == 0:
            self.pending.pop(0)
        return FAULTS[entry[0]](bytes(frame), self.checksum_at)


class Player:
    """One sequence of a scenario played against `clock` (seconds). state() is the snapshot with
    every step due so far applied; each step's faults go to `faults` once, when it falls due."""

    def __init__(self, scenario, sequence, clock=None, faults=None):
        self.steps = scenario.sequences[sequence]
        self.clock = clock or time.monotonic
        self.faults = faults if faults is not None else Faults()
        self.values = dict(scenario.snapshot)
        self.start = self.clock()
        self.applied = 0

    def elapsed_ms(self):
        return (self.clock() - self.start) * 1000.0

    def advance(self):
        """Applies the steps that fell due; returns the objects they changed ({} when none)."""
        now, changed = self.elapsed_ms(), {}
        while self.applied < len(self.steps) and self.steps[self.applied][0] <= now:
            step = self.steps[self.applied]
            self.values.update(step[1])
            changed.update(step[1])
            for spec in step[2] if len(step) == 3 else []:
                self.faults.inject(spec["name"], spec.get("frames", 1))
            self.applied += 1
        return changed

    def state(self):
        self.advance()
        return dict(self.values)

    def done(self):
        self.advance()
        return self.applied == len(self.steps)
