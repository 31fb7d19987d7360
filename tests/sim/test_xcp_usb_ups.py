"""test_xcp_usb_ups.py: the USB face of the simulated XCP UPS (sim/xcp_usb_ups.py) on its own: the
frame request of each vendor taken and the other's stalled, a whole answer of several blocks in
one interrupt read, an unread answer replaced by the next command, descriptors and strings, the
authorisation code inside a frame, silence, and the same UPS behind both faces."""
import pytest

from sim.serial_device import talk
from sim.test_xcp_ups import blocks_of
from sim.xcp_ups import AUTH_CODE, XcpUps, frame
from sim.usb_live import LiveUsb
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
    assert device.pop_input() == talk(ups, frame([0x33]))
    assert ups.commands_received(0x33) == [(0x33, b""), (0x33, b"")]


def transfers(device, length=1000, timeout_ms=50):
    """The interrupt transfers of the pipe until it is empty: [(answer word, bytes)]."""
    live, out = LiveUsb(device, "unused"), []
    while True:
        words = live.answer(["interrupt", "1", str(0x81), str(length), str(timeout_ms)]).split()
        if words[0] == "timeout":
            return out
        out.append((words[0], bytes.fromhex(words[1])))


# [packet size, zero-length packets, block size, command, what each transfer of 1000 bytes holds]
@pytest.mark.parametrize("size,zlp,block_size,command,shape", [
    (8, True, 16, 0x31, "one block each"),        # 21-byte blocks end on a short packet
    (8, True, 3, 0x33, "one block each"),         # 8-byte blocks end on a zero-length packet
    (8, False, 3, 0x33, "everything, then the time-out"),
    (64, False, 16, 0x31, "one block each"),
    (8, False, 11, 0x31, "blocks run on until a short packet"),
])
def test_packet_pipe_ends_transfers_as_usb_does(size, zlp, block_size, command, shape):
    device = XcpUsbUps(packet_size=size, zlp=zlp, block_size=block_size)
    assert device.config_descriptor()[-3:-1] == size.to_bytes(2, "little")
    send(device, [command])
    got = transfers(device)
    blocks = blocks_of(b"".join(data for _, data in got))
    expected = blocks_of(talk(device.ups, frame([command])))
    assert [b[2] for b in blocks] == [b[2] for b in expected] and len(blocks) > 2
    if shape == "one block each":
        assert [w for w, _ in got] == ["report"] * len(blocks) and [len(blocks_of(d)) for _, d in got] == [1] * len(blocks)
    elif shape == "everything, then the time-out":
        assert [w for w, _ in got] == ["partial"]
    else:
        assert all(w == "report" and len(d) % size for w, d in got) and len(got) < len(blocks)


def test_a_read_shorter_than_the_answer_takes_whole_packets():
    device = XcpUsbUps(packet_size=8, block_size=16)
    send(device, [0x31])
    first = transfers(device, length=8)
    assert [len(d) for _, d in first[:3]] == [8, 8, 5], "one packet per read of one packet's length"
