"""xcp_usb_ups.py: the USB face of the simulated XCP UPS (tests/sim/xcp_ups.py), a device model for
the stand-in libusb's live devices (tests/sim/usb_live.py): `control(setup, data)` and
`pop_input()`. The UPS behind it is an `XcpUps`, the very model the serial bench serves, so the
same state, answers and command record show on both faces.

What it does like a real unit of this family:
- a HID-class interface 0 (the kernel's HID driver binds it) with a vendor-defined report
  descriptor and interrupt IN endpoint 0x81; device, configuration, HID, report and string
  descriptors (manufacturer, product, serial number; language list 0x0409);
- command frames arrive as the data of a vendor-specific control request that depends on the
  vendor: 0x0592 takes SET_DESCRIPTOR (request type 0x00, request 0x07) of string 4
  (value 0x0304, index 0); other vendors (0x06DA) take request type 0x42, request 0x0D, value 0,
  index 0. Any other host-to-device request stalls, as does a frame request of the other kind;
- the frame goes to the XCP model as on the serial line (start byte, count, checksum; the
  authorisation code inside a frame unlocks control commands); its whole answer, every block
  of it, waits in the device's one answer buffer and goes out through the interrupt pipe
  (a new command replaces an answer nobody read; a silent UPS leaves the buffer empty);
- GET_DESCRIPTOR of a string sent to the interface (request type 0x81) stalls: the interface
  only knows its HID class descriptors;
- the device descriptor read at enumeration empties the answer buffer (the device was reset).

The interrupt pipe behaves as on the wire: each answer block goes out in packets of
`packet_size` bytes (8 by default; the endpoint descriptor says so), its last packet short, or
followed by a zero-length packet when the block fills its last packet and `zlp` is on; with
`zlp` off such a block ends no transfer, so a host read runs on into the next block or to its
time-out. So a read usually brings one block. The transfer rules are usb_live's
(`pop_packet`). `packet_size=None` gives the whole answer, every block, in one read."""
import collections
import threading

from sim.xcp_ups import XcpUps

# USB identities of the family: vendor -> products.
IDENTITIES = {0x0592: (0x0000, 0x0002, 0x0004), 0x06DA: (0x0002,)}

# The control request carrying a command frame, by vendor: (request type, request, value, index).
FRAME_REQUESTS = {0x0592: (0x00, 0x07, 0x0304, 0)}
OTHER_FRAME_REQUEST = (0x42, 0x0D, 0, 0)

# Vendor page 0xFF00, application collection, 8 input and 8 output bytes.
REPORT_DESCRIPTOR = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
                           0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0])

MANUFACTURER = "Sim Power Systems"


class XcpUsbUps:
    def __init__(self, ups=None, vendor=0x0592, product=0x0002, release=0x0100, packet_size=8, zlp=True, **xcp):
        self.ups = ups if ups is not None else XcpUps(**xcp)
        self.vendor, self.product, self.release = vendor, product, release
        self.packet_size, self.zlp = packet_size, zlp
        self.lock = threading.Lock()
        self.pending = None   # the answer waiting for the next interrupt read
        self.packets = collections.deque()  # with packet_size: what the pipe still has to send
        self.requests = []    # (request type, request, value, index, length, data, answer or None)
        self.frames = []      # every command frame received, whole (request bytes as sent)

    @property
    def strings(self):
        return {1: MANUFACTURER, 2: self.ups.model, 3: self.ups.serial}

    def frame_request(self):
        return FRAME_REQUESTS.get(self.vendor, OTHER_FRAME_REQUEST)

    # ---- descriptors ---------------------------------------------------------------------------

    def hid_descriptor(self):
        n = len(REPORT_DESCRIPTOR)
        return bytes([9, 0x21, 0x10, 0x01, 0, 1, 0x22, n & 0xFF, n >> 8])

    def device_descriptor(self):
        return bytes([18, 1, 0x10, 0x01, 0, 0, 0, 8]) + self.vendor.to_bytes(2, "little") + \
            self.product.to_bytes(2, "little") + self.release.to_bytes(2, "little") + bytes([1, 2, 3, 1])

    def config_descriptor(self):
        size = self.packet_size or 8
        body = bytes([9, 4, 0, 0, 1, 3, 0, 0, 0]) + self.hid_descriptor() + bytes([7, 5, 0x81, 3, size & 0xFF, size >> 8, 10])
        total = 9 + len(body)
        return bytes([9, 2, total & 0xFF, total >> 8, 1, 1, 0, 0x80, 50]) + body

    def string_descriptor(self, number):
        if number == 0:
            return bytes([4, 3, 0x09, 0x04])
        if number not in self.strings:
            return None
        text = self.strings[number].encode("utf-16-le")[:252]
        return bytes([2 + len(text), 3]) + text

    # ---- the device interface ------------------------------------------------------------------

    def control(self, setup, data=b""):
        """The answer to one control transfer: bytes (device-to-host, cut at the length), b"" for
        an accepted host-to-device request, None for a stall."""
        rt, rq = setup[0], setup[1]
        value, index, length = (int.from_bytes(setup[i:i + 2], "little") for i in (2, 4, 6))
        with self.lock:
            answer = self.answer(rt, rq, value, index, length, bytes(data))
            if answer is not None and rt & 0x80:
                answer = answer[:length]
            self.requests.append((rt, rq, value, index, length, bytes(data), answer))
            del self.requests[:-10000]
            return answer

    def answer(self, rt, rq, value, index, length, data):
        kind, number = value >> 8, value & 0xFF
        if (rt, rq, value, index) == self.frame_request():
            return self.take_frame(data)
        if rt == 0x80 and rq == 0x06:
            if kind == 1 and number == 0:
                self.pending = None
                self.packets.clear()
                return self.device_descriptor()
            if kind == 2 and number == 0:
                return self.config_descriptor()
            if kind == 3:
                return self.string_descriptor(number)
            return None
        if index != 0:
            return None
        if rt == 0x81 and rq == 0x06 and value == 0x2100:
            return self.hid_descriptor()
        if rt == 0x81 and rq == 0x06 and value == 0x2200:
            return REPORT_DESCRIPTOR
        if rt == 0x21 and rq == 0x0A:  # SET_IDLE, sent by the kernel's HID driver
            return b""
        return None

    def take_frame(self, data):
        """A command frame for the XCP model; its answer waits for the interrupt pipe."""
        self.frames.append(data)
        buf, out = bytearray(data), b""
        while True:
            piece = self.ups.respond(buf)
            if piece is None:
                break
            out += piece
        self.pending = out or None
        self.packets = collections.deque(self.packetise(out))
        return b""

    def packetise(self, answer):
        """The packets of an answer, block by block."""
        size, out, at = self.packet_size or 8, [], 0
        while at < len(answer):
            end = at + 5 + answer[at + 2] if at + 2 < len(answer) else len(answer)
            block = answer[at:end]
            out += [block[i:i + size] for i in range(0, len(block), size)]
            if len(block) % size == 0 and self.zlp:
                out.append(b"")
            at = end
        return out

    def pop_packet(self):
        with self.lock:
            if not self.packets:
                return None
            self.pending = None
            return self.packets.popleft()

    def pop_input(self):
        with self.lock:
            out, self.pending = self.pending, None
            self.packets.clear()
            return out
