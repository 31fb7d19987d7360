"""test_sim_base.py: the simulator base: a raw pseudo-terminal round trip in both directions,
reads with a deadline, malformed faults refused, and each fault hook's effect on the bytes that
reach the agent's side."""
import os
import time

import pytest

from sim.faults import FAULTS, Faults
from sim.pty import PtyPair

# Every byte value, the ones a cooked terminal would change first: NUL, CR, NL, ^C (signal),
# ^D (end of file), ^Q/^S (flow control), DEL, 0xFF.
EVERY_BYTE = b"\x00\r\n\x03\x04\x11\x13\x7f\xff" + bytes(range(256))


@pytest.fixture
def pair():
    with PtyPair() as p:
        yield p


@pytest.fixture
def agent_side(pair):
    """The slave side as the agent opens it: by its path."""
    fd = os.open(pair.slave_path, os.O_RDWR | os.O_NOCTTY)
    yield fd
    os.close(fd)


def read_agent(fd, size, timeout=2.0):
    """Up to `size` bytes from the agent's side within `timeout` seconds."""
    got, deadline = b"", time.monotonic() + timeout
    os.set_blocking(fd, False)
    while len(got) < size and time.monotonic() < deadline:
        try:
            got += os.read(fd, size - len(got))
        except BlockingIOError:
            time.sleep(0.01)
    return got


def test_bytes_pass_unchanged_both_ways(pair, agent_side):
    assert pair.slave_path.startswith("/dev/pts/")
    pair.write(EVERY_BYTE)
    assert read_agent(agent_side, len(EVERY_BYTE)) == EVERY_BYTE
    os.write(agent_side, EVERY_BYTE)
    assert pair.read_exactly(len(EVERY_BYTE), timeout=2) == EVERY_BYTE
    assert pair.read(timeout=0.05) == b"", "no echo of what the simulator wrote"


def test_reads_keep_their_deadline(pair, agent_side):
    t0 = time.monotonic()
    assert pair.read(timeout=0.2) == b""
    os.write(agent_side, b"\x02ab")
    with pytest.raises(TimeoutError, match=r"\\x02ab"):
        pair.read_exactly(4, timeout=0.2)
    assert time.monotonic() - t0 < 1.5
    os.write(agent_side, b"cd\x03")
    assert pair.read_until(lambda got: got.endswith(b"\x03"), timeout=1) == b"cd\x03"


@pytest.mark.parametrize("name,frames", [("melt", 1), ("silence", 0), ("silence", True), ("silence", 1.5)],
                         ids=["unknown-fault", "no-frames", "bool-frames", "fraction-frames"])
def test_malformed_faults_are_refused(name, frames):
    faults = Faults()
    with pytest.raises(ValueError):
        faults.inject(name, frames)
    assert faults.pending == []


FRAME = b"\x02\x10\x20\x30\x55"  # the last byte is the checksum


@pytest.mark.parametrize("fault,frames,first,second", [
    # (fault, frames it lasts, what reaches the agent for the first frame, then the second)
    ("short_read", 1, FRAME[:2], FRAME),
    ("silence", 2, b"", b""),
    ("silence", 1, b"", FRAME),
    ("corrupt_checksum", 1, FRAME[:-1] + b"\xaa", FRAME),
])
def test_fault_hooks_change_the_next_frames_written(pair, agent_side, fault, frames, first, second):
    faults = Faults()
    faults.inject(fault, frames)
    for expected in (first, second):
        pair.write(faults.apply(FRAME))
        assert read_agent(agent_side, len(FRAME), timeout=0.3) == expected, fault
    pair.write(faults.apply(FRAME))
    assert read_agent(agent_side, len(FRAME)) == FRAME, "back to normal"


def test_corrupt_checksum_at_the_protocol_position_and_disconnect(pair, agent_side):
    faults = Faults(checksum_at=1)
    faults.inject("corrupt_checksum")
    faults.inject("disconnect")
    assert faults.apply(FRAME) == FRAME[:1] + b"\xef" + FRAME[2:]
    assert faults.apply(FRAME) is None
    pair.hang_up()
    os.set_blocking(agent_side, True)
    assert os.read(agent_side, 1) == b"", "the agent's reads end"
    with pytest.raises(OSError):  # EIO: the device is gone
        os.write(agent_side, b"\x01")
    assert set(FAULTS) == {"short_read", "silence", "corrupt_checksum", "disconnect"}
