"""serial_device.py: the serial device test bench. A SerialDevice is one simulated device on a
pseudo-terminal (sim.pty.PtyPair): the agent (or the script-test executable) opens `port`, a
stable path in the test's directory that links to the pair's slave side, as its serial port;
the test drives the device side on the master. Two ways to drive it:

- a byte-level script (play): a list of steps run in order on a thread, each expecting bytes
  from the agent or answering, with delays, garbage, silence, partial frames, and unplugging
  and plugging the device (the link then dangles, and comes back on a new pair at the same
  path, as a USB adapter does);
- a device model (serve): a function that takes the bytes received so far and returns the answer
  to a complete request, each answer passing through the fault hooks (sim.faults.Faults:
  short_read, silence, corrupt_checksum, disconnect).

Like a real device, it can speak at one rate only (`rate`): while the agent's line is set to
another speed, every byte crossing is altered both ways, as a UART at the wrong rate sees
framing noise. With `paced`, its answers take the time they take on a real line at the line's
speed (10 bits a byte). Everything the agent sent and the device wrote is kept, timed, in
`transcript`. Protocol simulators (XCP, SHUT) are built on serve(). See tests/sim/README.md."""
import os
import random
import termios
import threading
import time

from sim.faults import Faults
from sim.pty import PtyPair

# ---- script steps -----------------------------------------------------------------------------
# A step is a tuple whose first item names it; build them with these functions.


def expect(data, timeout=2.0):
    """The next bytes from the agent are exactly `data`, within `timeout` seconds."""
    return ("expect", bytes(data), timeout)


def expect_count(n, timeout=2.0):
    """The next `n` bytes from the agent, whatever they are (kept in the transcript)."""
    return ("expect_count", n, timeout)


def send(data, delay=0.0, pieces=1, gap=0.0):
    """Writes `data` after `delay` seconds, in `pieces` parts `gap` seconds apart."""
    return ("send", bytes(data), delay, pieces, gap)


def partial(data, keep):
    """Writes only the first `keep` bytes of `data` (a frame cut short)."""
    return ("send", bytes(data)[:keep], 0.0, 1, 0.0)


def garbage(n, seed=1):
    """Writes `n` bytes of noise (the same for the same seed)."""
    return ("send", random.Random(seed).randbytes(n), 0.0, 1, 0.0)


def silence(seconds):
    """Answers nothing for `seconds`; what the agent sends meanwhile is kept in the transcript."""
    return ("silence", seconds)


def unplug():
    """The device goes away: the master side is closed (the agent's reads and writes fail) and
    the port's link removed."""
    return ("unplug",)


def plug():
    """The device comes back on a new pseudo-terminal, at the same port path."""
    return ("plug",)


class DeviceScriptError(AssertionError):
    pass


# Line speeds of the terminal interface -> bits per second.
SPEEDS = {termios.B1200: 1200, termios.B2400: 2400, termios.B4800: 4800, termios.B9600: 9600,
          termios.B19200: 19200, termios.B38400: 38400, termios.B57600: 57600, termios.B115200: 115200}


def garbled(data):
    """What crosses a line whose two ends run at different rates: every byte altered."""
    return bytes(b ^ 0xA5 for b in data)


def talk(model, data=b""):
    """Everything a device model writes in answer to `data`, without a line: its respond hook
    called as serve() calls it, until it has nothing more to say (its timers as they stand).
    For the protocol simulators' own tests."""
    buf, out = bytearray(data), b""
    while True:
        answer = model.respond(buf)
        if answer is None:
            return out
        out += answer


class SerialDevice:
    """One simulated serial device; `port` is the path the agent opens. Use it as a context
    manager, or call close()."""

    def __init__(self, directory, name="ttySIM0", rate=None, paced=False):
        self.port = os.path.join(str(directory), name)
        self.rate = rate      # the only speed the device speaks (bits per second); None: any
        self.paced = paced    # answers take their time on the line
        self.transcript = []  # (seconds since creation, "rx" agent -> device | "tx" | "event", bytes)
        self.failures = []
        self.pair = None
        self._lock = threading.Lock()
        self._t0 = time.monotonic()
        self._rx = bytearray()  # received, not yet taken by a step or the model
        self._thread = None
        self._stop = threading.Event()
        self.plug()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- the line ---------------------------------------------------------------------------

    def plug(self):
        """A new pseudo-terminal pair, linked at `port` (replacing the link atomically)."""
        with self._lock:
            if self.pair is not None:
                self.pair.close()
            self.pair = PtyPair()
            tmp = self.port + ".new"
            if os.path.lexists(tmp):
                os.unlink(tmp)
            os.symlink(self.pair.slave_path, tmp)
            os.replace(tmp, self.port)
            self._rx.clear()
        self._note("event", b"plug " + self.pair.slave_path.encode())

    def unplug(self):
        """Closes the master side (the agent's descriptor hangs up), then the slave side, and
        removes the link: opening `port` fails until plug()."""
        with self._lock:
            if self.pair is None:
                return
            self.pair.hang_up()
            self.pair.close()
            self.pair = None
            if os.path.lexists(self.port):
                os.unlink(self.port)
        self._note("event", b"unplug")

    def close(self):
        self.stop()
        with self._lock:
            if self.pair is not None:
                self.pair.close()
                self.pair = None
            if os.path.lexists(self.port):
                os.unlink(self.port)

    @property
    def slave(self):
        """The pair's own descriptor of the slave side: termios.tcgetattr on it shows the line
        settings the agent applied (speeds; a pseudo-terminal always reports 8 bits, no parity)."""
        return self.pair.slave

    def line_rate(self):
        """The speed the agent set on the line (bits per second), None when unplugged or not in
        SPEEDS."""
        with self._lock:
            pair = self.pair
        try:
            return SPEEDS.get(termios.tcgetattr(pair.slave)[5]) if pair else None
        except (termios.error, TypeError):
            return None

    def _mismatched(self):
        return self.rate is not None and self.line_rate() != self.rate

    def write(self, data):
        """Writes `data` to the agent: altered while the line's speed is not the device's
        rate, and at the line's pace when `paced`."""
        with self._lock:
            pair = self.pair
        if pair is None:
            raise DeviceScriptError("write while unplugged")
        data = garbled(data) if self._mismatched() else bytes(data)
        self._note("tx", data)
        baud = self.line_rate() if self.paced else None
        if not baud:
            pair.write(data)
            return
        per_byte = 10.0 / baud
        step = max(1, int(0.005 / per_byte))  # about 5 ms of the line at a time
        due = time.monotonic()
        for at in range(0, len(data), step):
            pair.write(data[at:at + step])
            due += len(data[at:at + step]) * per_byte
            time.sleep(max(0.0, due - time.monotonic()))

    def receive(self, timeout):
        """Bytes the agent wrote within `timeout` seconds (b"" when none came), added to the
        transcript and to the receive buffer."""
        with self._lock:
            pair = self.pair
        if pair is None:
            time.sleep(timeout)
            return b""
        try:
            chunk = pair.read(timeout=timeout)
        except (OSError, TypeError):  # unplugged meanwhile
            return b""
        if chunk:
            if self._mismatched():
                chunk = garbled(chunk)
            self._note("rx", chunk)
            self._rx += chunk
        return chunk

    def received(self):
        """Everything the agent sent so far, in one byte string."""
        return b"".join(data for _, kind, data in self.transcript if kind == "rx")

    def _note(self, kind, data):
        self.transcript.append((time.monotonic() - self._t0, kind, data))

    # ---- byte-level scripts -------------------------------------------------------------------

    def play(self, steps):
        """Runs the steps in order on a thread; wait() ends it and reports the first failure."""
        self._start(self._play, steps)

    def _take(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self._rx) < n:
            left = deadline - time.monotonic()
            if left <= 0 or self._stop.is_set():
                return None
            self.receive(min(left, 0.05))
        data = bytes(self._rx[:n])
        del self._rx[:n]
        return data

    def _play(self, steps):
        for i, step in enumerate(steps):
            if self._stop.is_set():
                return
            kind = step[0]
            if kind in ("expect", "expect_count"):
                n = len(step[1]) if kind == "expect" else step[1]
                got = self._take(n, step[2])
                if got is None:
                    return self._fail(i, step, "got only %r" % bytes(self._rx))
                if kind == "expect" and got != step[1]:
                    return self._fail(i, step, "got %r" % got)
            elif kind == "send":
                _, data, delay, pieces, gap = step
                self._pause(delay)
                size = max(1, -(-len(data) // max(1, pieces)))
                for at in range(0, len(data), size):
                    if at:
                        self._pause(gap)
                    self.write(data[at:at + size])
            elif kind == "silence":
                self._pause(step[1])
            elif kind == "unplug":
                self.unplug()
            elif kind == "plug":
                self.plug()
            else:
                return self._fail(i, step, "unknown step")

    def _pause(self, seconds):
        """Waits `seconds`, receiving meanwhile (so the transcript shows what came)."""
        deadline = time.monotonic() + seconds
        while not self._stop.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.receive(min(left, 0.05))

    def _fail(self, index, step, what):
        self.failures.append("step %d %r: %s" % (index, step, what))

    # ---- device models ------------------------------------------------------------------------

    def serve(self, respond, faults=None):
        """Answers requests until stop(): respond(buffer) looks at the bytes received so far (a
        bytearray), removes those of one complete request and returns its answer (bytes), or
        returns None while no request is complete. Each answer goes through `faults`
        (sim.faults.Faults); a disconnect fault unplugs the device."""
        self.faults = faults if faults is not None else Faults()
        self._start(self._serve, respond)

    def _serve(self, respond):
        while not self._stop.is_set():
            if self.pair is None:
                time.sleep(0.02)
                continue
            self.receive(0.05)
            while True:
                answer = respond(self._rx)
                if answer is None:
                    break
                frame = self.faults.apply(answer)
                if frame is None:
                    self.unplug()
                    break
                if frame:
                    self.write(frame)

    # ---- threads ------------------------------------------------------------------------------

    def _start(self, target, arg):
        self.stop()
        self._stop.clear()

        def run():
            try:
                target(arg)
            except Exception as e:  # reported by wait()
                self.failures.append("%s: %s" % (type(e).__name__, e))

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()

    def wait(self, timeout=30.0):
        """Waits for the script to end; raises DeviceScriptError with the first failure and the
        transcript when a step failed or the script did not end in time."""
        if self._thread is not None:
            self._thread.join(timeout)
            if self._thread.is_alive():
                self.failures.append("the script did not end within %.0f s" % timeout)
                self.stop()
        if self.failures:
            raise DeviceScriptError("%s\ntranscript:\n%s" % (self.failures[0], self.describe()))

    def stop(self):
        """Ends a script or a model."""
        self._stop.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(10)
        self._thread = None

    def describe(self):
        return "\n".join("%8.3f %-5s %r" % entry for entry in self.transcript)
