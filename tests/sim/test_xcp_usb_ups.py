"""test_xcp_usb_ups.py: the USB face of the simulated XCP UPS (sim/xcp_usb_ups.py) on its own: the
frame request of each vendor taken and the other's stalled, a whole answer of several blocks in
one interrupt read, an unread answer replaced by the next command, descriptors and strings, the
authorisation code inside a frame, silence, and the same UPS behind both faces."""
import pytest

from sim.test_xcp_ups import blocks_of, serve
from sim.xcp_ups import AUTH_CODE, XcpUps, frame
from sim.xcp_usb_ups import REPORT_DESCRIPTOR, XcpUsbUps


def packet(rt, rq, value, index, length):
    return bytes([rt, rq]) + b"".join(v.to_bytes(2, "little") for v in (value, index, length))


def send(device, command, request=None):
    rt, rq, value, index = request or device.frame_request()
    data = frame(command)
    return device.control(packet(rt, rq, value, index, len(data)), data)


VENDOR_REQUEST = (0x00, 0x07, 0x0304, 0)
OTHER_REQUEST = (0x42, 0x0D, 0, 0)


# [vendor, product, request taken, request stalled]
@pytest.mark.parametrize("vendor,product,taken,stalled", [
    (0x0592, 0x0002, VENDOR_REQUEST, OTHER_REQUEST),
    (0x0592, 0x0004, VENDOR_REQUEST, OTHER_REQUEST),
    (0x06DA, 0x0002, OTHER_REQUEST, VENDOR_REQUEST),
])
def test_each_vendor_takes_frames_on_its_own_request(vendor, product, taken, stalled):
    device = XcpUsbUps(vendor=vendor, product=product, block_size=16)
    assert send(device, [0x31], stalled) is None and device.pop_input() is None
    assert send(device, [0x31], taken) == b""
    answer = device.pop_input()
    blocks = blocks_of(answer)
    assert len(blocks) > 2, "several blocks in one read"
    assert b"".join(b[2] for b in blocks) == device.ups.id_block()
    assert device.pop_input() is None, "one read takes the whole answer"
    d = device.control(packet(0x80, 6, 0x0100, 0, 1000))
    assert (len(d), d[8] | d[9] << 8, d[10] | d[11] << 8, d[14:17]) == (18, vendor, product, bytes([1, 2, 3]))


def test_an_unread_answer_is_replaced_and_silence_leaves_nothing():
    device = XcpUsbUps()
    send(device, [0x31])
    send(device, [0x33])
    assert [b[0] for b in blocks_of(device.pop_input())] == [0x03]
    device.ups.silent = True
    assert send(device, [0x33]) == b"" and device.pop_input() is None, "taken, never answered"
    device.ups.silent = False
    send(device, [0x33])
    device.control(packet(0x80, 6, 0x0100, 0, 18))
    assert device.pop_input() is None, "a reset device holds no answer"


def test_control_commands_need_the_code_sent_in_a_frame():
    device = XcpUsbUps(outlets=2)
    send(device, [0x8A, 5, 0])
    assert blocks_of(device.pop_input())[0][2] == b"\x34"
    assert send(device, list(AUTH_CODE)) == b"" and device.pop_input() is None
    send(device, [0x8A, 5, 0, 1])
    assert blocks_of(device.pop_input())[0][2] == b"\x31"
    assert device.ups.commands_received(0x8A)[-1] == (0x8A, bytes([5, 0, 1]))
    assert device.frames[-1] == frame([0x8A, 5, 0, 1])


# [request type, request, value, index, length, answer (None: stall)]
DESCRIPTOR_CASES = [
    (0x80, 6, 0x0300, 0, 1000, bytes([4, 3, 0x09, 0x04])),
    (0x80, 6, 0x0302, 0x0409, 1000, bytes([26, 3]) + "Sim UPS 1500".encode("utf-16-le")),
    (0x80, 6, 0x0303, 0x0409, 1000, bytes([26, 3]) + "SIM123456789".encode("utf-16-le")),
    (0x80, 6, 0x0303, 0x0409, 4, bytes([26, 3]) + "S".encode("utf-16-le")),
    (0x80, 6, 0x0309, 0x0409, 1000, None),
    (0x81, 6, 0x0300, 0, 1000, None),          # strings are not the interface's
    (0x81, 6, 0x2200, 0, 1000, REPORT_DESCRIPTOR),
    (0x81, 6, 0x2100, 0, 9, bytes([9, 0x21, 0x10, 0x01, 0, 1, 0x22, len(REPORT_DESCRIPTOR), 0])),
    (0x81, 6, 0x2200, 1, 1000, None),          # interface 0 only
    (0x21, 0x0A, 0, 0, 0, b""),                # SET_IDLE of the HID driver
    (0xA1, 0x01, 0x0301, 0, 8, None),          # no reports to get
]


@pytest.mark.parametrize("rt,rq,value,index,length,expected", DESCRIPTOR_CASES)
def test_descriptors_and_other_requests(rt, rq, value, index, length, expected):
    assert XcpUsbUps().control(packet(rt, rq, value, index, length)) == expected


def test_both_faces_show_the_same_ups():
    ups = XcpUps(outlets=2)
    device = XcpUsbUps(ups)
    ups.on_battery = True
    send(device, [0x33])
    assert device.pop_input() == serve(ups, frame([0x33]))
    assert ups.commands_received(0x33) == [(0x33, b""), (0x33, b"")]
