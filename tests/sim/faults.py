"""faults.py: the fault hooks of the device simulators, applied to the frames a simulator is about
to write: `Faults` holds the faults a test injected (each lasting a number of frames) and turns
each outgoing frame into what reaches the agent. SerialDevice.serve() (serial_device.py) passes
every answer of a device model through it; a test injects with `faults.inject(name, frames)`.
Device state (on line, on battery, charge ...) is not here: each simulator keeps its own."""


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


class Faults:
    """Faults pending for the next outgoing frames, applied in the order they were injected.
    `checksum_at` is the index of the checksum byte in a frame of the simulator's protocol
    (-1: the last byte)."""

    def __init__(self, checksum_at=-1):
        self.checksum_at = checksum_at
        self.pending = []  # [name, frames left]

    def inject(self, name, frames=1):
        if name not in FAULTS:
            raise ValueError("a fault is one of %s, got %r" % (sorted(FAULTS), name))
        if not isinstance(frames, int) or isinstance(frames, bool) or frames < 1:
            raise ValueError("frames must be a positive whole number, got %r" % (frames,))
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
