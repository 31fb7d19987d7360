"""usb_live.py: serves a device model to the stand-in libusb (tests/sim/usb) as a `live` device,
so the shipped USB module talks to it through its real libusb calls. The model is any object
with `control(setup, data)` and `pop_input()` (tests/sim/hid_ups.py). One Unix socket; the
stand-in connects once per exchange and sends one line, the server answers one line:

    state                                          -> "present <plug>" | "absent"
    control <plug> <rt> <rq> <value> <index> <length> [hex data]
                                                   -> "data <hex>" | "ok" | "stall" | "nodevice"
    interrupt <plug> <endpoint> <length> <timeout ms>
                                                   -> "report <hex>" | "timeout" | "nodevice"

`plug` counts attachments: `unplug()` makes the device absent (transfers in progress and every
later one on the old attachment fail with NO_DEVICE), `plug()` brings it back as a new
attachment, which the stand-in sees at its next look (a new device number, the kernel driver
bound again). An interrupt read waits for the model's next Input report up to its time-out.

A model with a `packet_size` (not None) is read as the pipe of a real device: `pop_packet()`
gives its next packet (None while it has none); a transfer gathers packets until a short one
(a zero-length packet included), until its buffer is full, or until its time-out, which gives
the bytes gathered so far with the time-out ("partial <hex>"); a packet that does not fit in
what is left of the buffer overflows it (babble, reported by the stand-in).

    with LiveUsb(model, tmp_path / "ups.sock") as live:
        model_file = live.model_line(bus=1, address=4)   # "live 1 4 0x.... 0x.... <socket>"
"""
import os
import socket
import threading
import time

POLL_S = 0.005  # how often a waiting interrupt read looks for an Input report


class LiveUsb:
    def __init__(self, model, path, plugged=True):
        self.model, self.path = model, str(path)
        self.plug_number = 1 if plugged else 0
        self.plugged = plugged
        self.lock = threading.Lock()
        self.sock = None
        self.thread = None
        self.exchanges = 0

    # ---- the test's side ---------------------------------------------------------------------

    def start(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
            self.sock = None
        if self.thread:
            self.thread.join(5)
        if os.path.exists(self.path):
            os.unlink(self.path)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def unplug(self):
        with self.lock:
            self.plugged = False

    def plug(self):
        with self.lock:
            if not self.plugged:
                self.plugged = True
                self.plug_number += 1

    def model_line(self, bus=1, address=4, kernel_driver=True):
        """The model-file lines of this device for RK2_USB_MODEL."""
        text = "live %d %d 0x%04x 0x%04x %s\n" % (bus, address, self.model.vendor, self.model.product, self.path)
        return text + ("kernel-driver\n" if kernel_driver else "")

    # ---- the stand-in's side -----------------------------------------------------------------

    def _serve(self):
        sock = self.sock  # stop() clears the attribute while this thread may still be in accept()
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                piece = conn.recv(65536)
                if not piece:
                    return
                data += piece
            try:
                answer = self.answer(data.decode("ascii").split())
            except (ValueError, IndexError):
                answer = "stall"
            with self.lock:
                self.exchanges += 1  # answered so far (the test waits on it)
            try:
                conn.sendall(answer.encode("ascii") + b"\n")
            except OSError:
                pass

    def current(self, plug):
        with self.lock:
            return self.plugged and plug == self.plug_number

    def answer(self, words):
        if words[0] == "state":
            with self.lock:
                return "present %d" % self.plug_number if self.plugged else "absent"
        plug = int(words[1])
        if not self.current(plug):
            return "nodevice"
        if words[0] == "control":
            rt, rq, value, index, length = (int(w) for w in words[2:7])
            data = bytes.fromhex(words[7]) if len(words) > 7 else b""
            setup = bytes([rt, rq]) + b"".join(v.to_bytes(2, "little") for v in (value, index, length))
            result = self.model.control(setup, data)
            if not self.current(plug):
                return "nodevice"
            if result is None:
                return "stall"
            return "data " + result.hex() if rt & 0x80 else "ok"
        if words[0] == "interrupt":
            endpoint, length, timeout_ms = int(words[2]), int(words[3]), int(words[4])
            end = time.monotonic() + timeout_ms / 1000.0
            if getattr(self.model, "packet_size", None):
                return self._packets(plug, endpoint, length, end)
            while True:
                if not self.current(plug):
                    return "nodevice"
                report = self.model.pop_input() if endpoint == 0x81 else None
                if report is not None:
                    return "report " + report.hex()
                if time.monotonic() >= end:
                    return "timeout"
                time.sleep(POLL_S)
        return "stall"

    def _packets(self, plug, endpoint, length, end):
        """One interrupt transfer of at most `length` bytes from a packet pipe."""
        got, size = b"", self.model.packet_size
        while True:
            if not self.current(plug):
                return "nodevice"
            packet = self.model.pop_packet() if endpoint == 0x81 else None
            if packet is not None:
                got += packet
                if len(got) >= length or len(packet) < size:
                    return "report " + got.hex()  # longer than the buffer: the stand-in's babble
                continue
            if time.monotonic() >= end:
                return "partial " + got.hex() if got else "timeout"
            time.sleep(POLL_S)
