"""shut_ups.py: a simulated UPS speaking SHUT, the serial link that carries USB HID control
transfers over RS-232, written from the public description of the link and from how such
devices behave on the line. `ShutUps(model)` is the link side of the device: attach it to a
serial bench device with `ups.serve(device)` (tests/sim/serial_device.py, device.serve(respond));
every reassembled USB setup packet goes to the device-level `model`:

    model.control(setup: 8 bytes, data: bytes) -> bytes (the answer of a device-to-host request,
        or b"" for an accepted host-to-device request), or None (the device stalls)
    model.pop_input() -> bytes or None (the next pending Input report, report ID first)

What it does like a device:
- a frame is type, length byte (n in both nibbles), n data bytes, checksum (exclusive-or of the
  data); host frames are acknowledged with OK, or NOK when the checksum is wrong or the length
  byte malformed; bytes that start no frame and are no token are dropped, and a frame that stays
  incomplete for `frame_timeout` seconds is dropped;
- SYNC (0x16), SYNC_LIGHT (0x17) and SYNC_OFF (0x18) are echoed; the first two turn
  notifications on, the last turns them off;
- a device-to-host request is answered in frames of 8 (type RESPONSE 0x04, 0x84 on the last);
  after each frame the device waits for the host's OK, sends it again on NOK or after
  `ack_timeout` seconds without one, and gives up after `attempts` sends; a stalled request is
  answered by an empty last frame; a host-to-device request gathers its data frames up to the
  one with LAST before the model sees it;
- ESC then GET_SPEED_CAPS is answered with 0x30 + `max_speed` (an index of SPEEDS); SET_SPEED,
  then 0x30 + i, is answered SET_SPEED_OK when i <= max_speed (SET_SPEED_NOK otherwise), after
  which the device speaks at SPEEDS[i] (the bench's `rate`: a host at another speed sees noise);
  with `keeps_speed` it acknowledges but stays where it is (a faulty unit);
- while notifications are on and no transfer runs, each Input report of the model is sent as a
  notification (type NOTIFY 0x05, 0x85 on the last frame) and sent again every `notify_retry`
  seconds until the host acknowledges it; while waiting for that OK, the device takes no request:
  a host frame that arrives meanwhile is dropped unanswered;
- `nok_always`: every host frame is refused (a unit whose receiver is broken);
- `corrupt(n)`: the next n answer frames go out with a wrong checksum (line noise; a frame sent
  again after the host's NOK is clean). The bench's `Faults` apply to every write, tokens and
  echoes included.

The test reads back `requests` [(setup, data)], `notifications_acked`, `noks_sent`, `noks_received`
and `rates` (every speed the device moved to)."""
import time

SEND, SET_SPEED, RESPONSE, NOTIFY, OK, GET_SPEED_CAPS = 0x01, 0x02, 0x04, 0x05, 0x06, 0x07
NOK, SYNC, SYNC_LIGHT, SYNC_OFF, ESC = 0x15, 0x16, 0x17, 0x18, 0x1B
SET_SPEED_OK, SET_SPEED_NOK, LAST = 0x2A, 0x21, 0x80
SPEEDS = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200]
FRAME_DATA = 8


def checksum(data):
    c = 0
    for b in data:
        c ^= b
    return c


def frame(kind, data):
    """One frame: type, length byte, data, checksum."""
    data = bytes(data)
    n = len(data)
    return bytes([kind, (n << 4) | n]) + data + bytes([checksum(data)])


def frames(kind, data, size=FRAME_DATA):
    """`data` split into frames of `size` with LAST on the last (one empty frame for b"")."""
    data = bytes(data)
    chunks = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
    return [frame(kind | (LAST if i == len(chunks) - 1 else 0), c) for i, c in enumerate(chunks)]


def setup_packet(request_type, request, value, index, length):
    return bytes([request_type, request, value & 0xFF, value >> 8, index & 0xFF, index >> 8,
                  length & 0xFF, length >> 8])


class ShutUps:
    def __init__(self, model, max_speed=4, keeps_speed=False, nok_always=False, ack_timeout=1.0,
                 attempts=5, notify_retry=0.3, frame_timeout=0.5, clock=time.monotonic):
        self.model = model
        self.max_speed = max_speed
        self.keeps_speed = keeps_speed
        self.nok_always = nok_always
        self.ack_timeout = ack_timeout
        self.attempts = attempts
        self.notify_retry = notify_retry
        self.frame_timeout = frame_timeout
        self.clock = clock
        self.device = None
        self.notifications = False
        self.requests = []
        self.notifications_acked = []
        self.noks_sent = 0
        self.noks_received = 0
        self.rates = []
        self._out = []            # frames of the answer in progress
        self._out_at = 0          # index of the frame waiting for its OK
        self._out_sent = 0.0
        self._out_tries = 0
        self._notify = []         # frames of the notification in progress
        self._notify_at = 0
        self._notify_sent = 0.0
        self._setup = None        # setup packet of a host-to-device request gathering data
        self._data = b""
        self._partial_since = None
        self._speed_pending = None
        self._set_speed_wait = False
        self._notify_report = b""
        self._corrupt = 0

    def corrupt(self, n=1):
        """The next `n` answer frames are sent with a wrong checksum."""
        self._corrupt += n

    def serve(self, device):
        """Plugs the link into a serial bench device (which starts at 2400 baud)."""
        self.device = device
        device.rate = SPEEDS[1]
        device.serve(self.respond)

    # ---- one call of the bench: the bytes to write now, or None ----------------------------

    def respond(self, buffer):
        if self._speed_pending is not None:  # the SET_SPEED_OK went out at the old speed
            if self.device is not None and not self.keeps_speed:
                self.device.rate = self._speed_pending
            self.rates.append(self._speed_pending)
            self._speed_pending = None
        out = self._consume(buffer)
        if out is not None:
            return out
        return self._timers()

    def _consume(self, buf):
        while buf:
            b = buf[0]
            if self._set_speed_wait:
                del buf[0]
                self._set_speed_wait = False
                i = b - 0x30
                if 0 <= i <= self.max_speed:
                    self._speed_pending = SPEEDS[i]
                    return bytes([SET_SPEED_OK])
                return bytes([SET_SPEED_NOK])
            if b in (SYNC, SYNC_LIGHT, SYNC_OFF):
                del buf[0]
                self.notifications = b != SYNC_OFF
                return bytes([b])
            if b == OK or b == NOK:
                del buf[0]
                out = self._token(b)
                if out is not None:
                    return out
                continue
            if b == GET_SPEED_CAPS:
                del buf[0]
                return bytes([0x30 + self.max_speed])
            if b == SET_SPEED:
                del buf[0]
                self._set_speed_wait = True
                continue
            if b & 0x7F == SEND:
                if len(buf) < 2:
                    return self._wait_partial(buf)
                n = buf[1] & 0x0F
                if buf[1] >> 4 != n:
                    del buf[:2]
                    self.noks_sent += 1
                    return bytes([NOK])
                if len(buf) < n + 3:
                    return self._wait_partial(buf)
                self._partial_since = None
                kind, data, cks = buf[0], bytes(buf[2:2 + n]), buf[2 + n]
                del buf[:n + 3]
                out = self._host_frame(kind, data, cks)
                if out is not None:
                    return out
                continue
            del buf[0]  # ESC and noise
        return None

    def _wait_partial(self, buf):
        now = self.clock()
        if self._partial_since is None:
            self._partial_since = now
        elif now - self._partial_since > self.frame_timeout:
            del buf[0]
            self._partial_since = None
        return None

    def _token(self, b):
        if b == NOK:
            self.noks_received += 1
        if self._notify:
            if b == NOK:
                return self._send_notify()
            self._notify_at += 1
            if self._notify_at >= len(self._notify):
                self.notifications_acked.append(self._notify_report)
                self._notify = []
                return None
            return self._send_notify()
        if self._out:
            if b == NOK:
                return self._send_out()
            self._out_at += 1
            self._out_tries = 0
            if self._out_at >= len(self._out):
                self._out = []
                return None
            return self._send_out()
        return None

    def _host_frame(self, kind, data, cks):
        if self.nok_always or checksum(data) != cks:
            self.noks_sent += 1
            return bytes([NOK])
        if self._notify:
            return None  # busy waiting for the host's OK of its notification
        self._out = []   # a new request ends an answer the host gave up
        if self._setup is None:
            if len(data) != 8:
                return bytes([OK])
            if kind & LAST:
                return bytes([OK]) + self._request(data, b"")
            self._setup, self._data = data, b""
            return bytes([OK])
        self._data += data
        if kind & LAST:
            setup, self._setup = self._setup, None
            return bytes([OK]) + self._request(setup, self._data)
        return bytes([OK])

    def _request(self, setup, data):
        """Runs one request on the model; the first answer frame (b"" for host-to-device)."""
        self.requests.append((bytes(setup), bytes(data)))
        answer = self.model.control(bytes(setup), bytes(data))
        if not setup[0] & 0x80:
            return b""
        length = setup[6] | (setup[7] << 8)
        self._out = frames(RESPONSE, (answer or b"")[:length])
        self._out_at = 0
        self._out_tries = 0
        return self._send_out()

    def _send_out(self):
        self._out_sent = self.clock()
        self._out_tries += 1
        f = self._out[self._out_at]
        if self._corrupt and self._out_tries == 1:
            self._corrupt -= 1
            f = f[:-1] + bytes([f[-1] ^ 0x5A])
        return f

    def _send_notify(self):
        self._notify_sent = self.clock()
        return self._notify[self._notify_at]

    def _timers(self):
        now = self.clock()
        if self._out:
            if now - self._out_sent < self.ack_timeout:
                return None
            if self._out_tries >= self.attempts:
                self._out = []
                return None
            return self._send_out()
        if self._notify:
            if now - self._notify_sent < self.notify_retry:
                return None
            return self._send_notify()
        if self.notifications and self._setup is None and not self._set_speed_wait:
            report = self.model.pop_input()
            if report:
                self._notify_report = bytes(report)
                self._notify = frames(NOTIFY, report)
                self._notify_at = 0
                return self._send_notify()
        return None
