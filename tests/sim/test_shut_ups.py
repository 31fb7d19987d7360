"""test_shut_ups.py: the simulated SHUT UPS (sim/shut_ups.py) on its own, driven byte by byte
through respond() with a clock of the test's: frames and checksums, acknowledgements and NOK,
answers in frames of 8 each waiting for the host's OK (resent on NOK and on time-out), data
stages gathered, stalls, synchronisation modes, speed capabilities and the speed change,
notifications repeated until acknowledged and host frames dropped meanwhile."""
from sim.serial_device import talk
from sim.shut_ups import (LAST, NOK, NOTIFY, OK, RESPONSE, SEND, SYNC, SYNC_OFF, ShutUps, frame,
                          frames, setup_packet)

GET_DEVICE = setup_packet(0x80, 0x06, 0x0100, 0, 18)


class Model:
    """A device that answers every device-to-host request with `answer` (None: stall)."""

    def __init__(self, answer=b"\x12\x01" + bytes(16)):
        self.answer = answer
        self.inputs = []
        self.seen = []

    def control(self, setup, data):
        self.seen.append((setup, data))
        return self.answer if setup[0] & 0x80 else b""

    def pop_input(self):
        return self.inputs.pop(0) if self.inputs else None


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_frame_layout_table():
    for data, expected in [
        (b"", b"\x84\x00\x00"),
        (b"\x01", b"\x84\x11\x01\x01"),
        (b"\x0f\xf0\xff", b"\x84\x33\x0f\xf0\xff\x00"),
        (bytes(range(8)), b"\x84\x88" + bytes(range(8)) + b"\x00"),
    ]:
        assert frame(RESPONSE | LAST, data) == expected
    assert [f[:2] for f in frames(RESPONSE, bytes(20))] == [b"\x04\x88", b"\x04\x88", b"\x84\x44"]


def test_request_answered_in_frames_each_waiting_for_ok():
    clock, model = Clock(), Model(bytes(range(20)))
    ups = ShutUps(model, clock=clock)
    out = talk(ups, frame(SEND | LAST, GET_DEVICE))
    assert out == bytes([OK]) + frame(RESPONSE, bytes(range(8)))
    assert talk(ups) == b"", "nothing more before the host's OK"
    assert talk(ups, bytes([NOK])) == frame(RESPONSE, bytes(range(8))), "NOK: the same frame again"
    assert talk(ups, bytes([OK])) == frame(RESPONSE, bytes(range(8, 16)))
    clock.now += 1.5
    assert talk(ups) == frame(RESPONSE, bytes(range(8, 16))), "no OK in time: sent again"
    assert talk(ups, bytes([OK])) == frame(RESPONSE | LAST, bytes(range(16, 18))), "cut to the length asked"
    assert talk(ups, bytes([OK])) == b""
    assert model.seen == [(GET_DEVICE, b"")]


def test_answer_abandoned_after_its_attempts():
    clock = Clock()
    ups = ShutUps(Model(), clock=clock, attempts=3)
    talk(ups, frame(SEND | LAST, GET_DEVICE))
    resent = 0
    for _ in range(5):
        clock.now += 1.1
        resent += talk(ups) != b""
    assert resent == 2


def test_bad_checksum_and_malformed_length_are_refused():
    ups = ShutUps(Model())
    bad = bytearray(frame(SEND | LAST, GET_DEVICE))
    bad[-1] ^= 0x40
    assert talk(ups, bytes(bad)) == bytes([NOK])
    assert talk(ups, b"\x81\x85") == bytes([NOK]), "unequal nibbles"
    assert ups.requests == [] and ups.noks_sent == 2


def test_data_stage_gathered_and_stall_answered_empty():
    model = Model(answer=None)
    ups = ShutUps(model)
    set_report = setup_packet(0x21, 0x09, 0x0302, 0, 20)
    out = talk(ups, frame(SEND, set_report))
    for f in frames(SEND, bytes(range(20))):
        out += talk(ups, f)
    assert out == bytes([OK]) * 4
    assert model.seen == [(set_report, bytes(range(20)))]
    assert talk(ups, frame(SEND | LAST, GET_DEVICE)) == bytes([OK]) + b"\x84\x00\x00"


def test_noise_and_incomplete_frames_are_dropped():
    clock = Clock()
    ups = ShutUps(Model(), clock=clock)
    assert talk(ups, b"\x00\x33\xff") == b""
    buf = bytearray(b"\x81\x88\x80\x06")
    assert ups.respond(buf) is None
    clock.now += 1.0
    talk(ups, b"")
    ups.respond(buf)
    assert buf[:1] != b"\x81", "a frame cut short is given up"
    assert ups.requests == []


def test_synchronisation_and_speed_negotiation():
    ups = ShutUps(Model(), max_speed=3)
    assert talk(ups, bytes([SYNC])) == bytes([SYNC]) and ups.notifications
    assert talk(ups, bytes([SYNC_OFF])) == bytes([SYNC_OFF]) and not ups.notifications
    assert talk(ups, b"\x1b\x07") == b"\x33"
    assert talk(ups, b"\x02\x35") == b"\x21", "above its capability: refused"
    assert talk(ups, b"\x02\x32") == b"\x2a"
    talk(ups)
    assert ups.rates == [4800]


def test_notification_repeated_until_acknowledged_and_requests_dropped_meanwhile():
    clock, model = Clock(), Model()
    ups = ShutUps(model, clock=clock)
    model.inputs.append(b"\x01\x0d\x00")
    assert talk(ups) == b"", "notifications are off until SYNC"
    note = frame(NOTIFY | LAST, b"\x01\x0d\x00")
    assert talk(ups, bytes([SYNC])) == bytes([SYNC]) + note
    assert talk(ups, frame(SEND | LAST, GET_DEVICE)) == b"", "busy: the request is dropped"
    clock.now += 0.35
    assert talk(ups) == note
    assert talk(ups, bytes([NOK])) == note
    assert talk(ups, bytes([OK])) == b""
    assert ups.notifications_acked == [b"\x01\x0d\x00"]
    assert talk(ups, frame(SEND | LAST, GET_DEVICE))[:1] == bytes([OK])
    assert len(model.seen) == 1


def test_long_notification_in_several_frames():
    model = Model()
    ups = ShutUps(model)
    model.inputs.append(bytes(range(12)))
    assert talk(ups, bytes([SYNC]))[1:] == frame(NOTIFY, bytes(range(8)))
    assert talk(ups, bytes([OK])) == frame(NOTIFY | LAST, bytes(range(8, 12)))
    talk(ups, bytes([OK]))
    assert ups.notifications_acked == [bytes(range(12))]


def test_nok_always_refuses_every_frame():
    ups = ShutUps(Model(), nok_always=True)
    assert talk(ups, frame(SEND | LAST, GET_DEVICE) * 3) == bytes([NOK]) * 3
