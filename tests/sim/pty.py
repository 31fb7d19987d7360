"""pty.py: PtyPair, a pseudo-terminal pair for serial device simulators. The simulator holds the
master side; the agent is configured with the slave's path (slave_path) as its serial port and
opens it itself. The slave is put in raw mode (no echo, no line editing, no signal characters,
no CR/NL translation, no flow-control characters), so that every byte passes unchanged; the
pair keeps a descriptor of the slave open so that the master reads nothing but what the agent
writes while the agent closes and reopens the port. Reads wait for a deadline, never for ever."""
import os
import select
import termios
import time
import tty


class PtyPair:
    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        self.slave_path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Closes both sides (the agent's descriptors then read end of file / EIO)."""
        for fd in (self.master, self.slave):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.master = self.slave = None

    def hang_up(self):
        """Closes the master side only: what a device pulled off the line looks like to the
        agent (its reads fail or end, its writes fail)."""
        os.close(self.master)
        self.master = None

    def write(self, data, timeout=5.0):
        """Writes every byte of `data` to the master side; fails after `timeout` seconds if the
        slave side does not take them."""
        view, deadline = memoryview(bytes(data)), time.monotonic() + timeout
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("%d bytes not taken by the slave side" % len(view))
            _, writable, _ = select.select([], [self.master], [], left)
            if writable:
                view = view[os.write(self.master, view):]

    def read(self, size=4096, timeout=1.0):
        """Up to `size` bytes the agent wrote: waits up to `timeout` seconds for the first one,
        then takes what is there. b"" after the timeout."""
        readable, _, _ = select.select([self.master], [], [], max(timeout, 0))
        if not readable:
            return b""
        try:
            return os.read(self.master, size)
        except BlockingIOError:
            return b""

    def read_exactly(self, size, timeout=1.0):
        """Exactly `size` bytes, within `timeout` seconds overall; TimeoutError (with what did
        arrive) otherwise."""
        return self.read_until(lambda got: len(got) >= size, timeout, size)

    def read_until(self, done, timeout=1.0, limit=65536):
        """The bytes read until done(bytes so far) holds (or `limit` bytes), within `timeout`
        seconds overall; TimeoutError (with what did arrive) otherwise."""
        got, deadline = b"", time.monotonic() + timeout
        while not done(got):
            if len(got) >= limit:
                raise TimeoutError("no end within %d bytes: %r" % (limit, got[:200]))
            left = deadline - time.monotonic()
            chunk = self.read(limit - len(got), left) if left > 0 else b""
            if not chunk:
                raise TimeoutError("after %.1f s got %r" % (timeout, got))
            got += chunk
        return got
