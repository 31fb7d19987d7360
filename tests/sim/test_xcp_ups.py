"""test_xcp_ups.py: the simulated XCP UPS (sim/xcp_ups.py) on its own: frames and checksums of
its answers, answers split into blocks with their sequence bytes, noise and the authorisation
code dropped before frames, control commands refused without the code, shut-off with a delay
and a load segment, state from the state file, and silence."""
import json
import time

from sim.xcp_ups import AUTH_CODE, XcpUps, frame


def blocks_of(answer):
    """[(block number, sequence, data)] of an answer, checking every checksum."""
    out, at = [], 0
    while at < len(answer):
        assert answer[at] == 0xAB
        n = answer[at + 2]
        block = answer[at:at + n + 5]
        assert sum(block) & 0xFF == 0, block
        out.append((block[1], block[3], block[4:4 + n]))
        at += n + 5
    return out


def serve(ups, data):
    buf, out = bytearray(data), b""
    while True:
        a = ups.respond(buf)
        if a is None:
            return out
        out += a


def test_answers_are_split_into_numbered_blocks():
    ups = XcpUps(block_size=16)
    blocks = blocks_of(serve(ups, frame([0x31])))
    assert len(blocks) > 2
    assert [b[0] for b in blocks] == [0x01] * len(blocks)
    assert [b[1] & 0x07 for b in blocks] == [(i + 1) & 7 for i in range(len(blocks))]
    assert [b[1] & 0x80 for b in blocks] == [0] * (len(blocks) - 1) + [0x80]
    assert b"".join(b[2] for b in blocks) == ups.id_block()


def test_noise_wakeup_and_bad_frames():
    ups = XcpUps()
    assert serve(ups, b"\x1d\x00\x13") == b""
    bad = bytearray(frame([0x33]))
    bad[-1] ^= 1
    assert serve(ups, bytes(bad)) == b""
    assert blocks_of(serve(ups, b"\x1d" + frame([0x33])))[0][0] == 0x03
    assert ups.commands_received() == [(0x33, b"")]


def test_control_commands_need_the_authorisation_code():
    ups = XcpUps(outlets=2)
    assert blocks_of(serve(ups, frame([0x8A, 5, 0])))[0][1:] == (0x81, b"\x34")
    assert blocks_of(serve(ups, AUTH_CODE + frame([0x8A, 0, 0, 1])))[0][2] == b"\x31"
    time.sleep(0.05)
    outlets = ups.outlet_block()
    assert outlets[2 + 1] == 2 and outlets[2 + 8 + 1] == 1, "outlet 1 (load segment 1) off at once"
    assert blocks_of(serve(ups, AUTH_CODE + frame([0x8A, 0, 0, 3])))[0][2] == b"\x35"
    assert blocks_of(serve(ups, frame([0xA0])))[0][:2] == (0x01, 0x81)


def test_state_file_and_silence(tmp_path):
    path = tmp_path / "state.json"
    ups = XcpUps(state_file=str(path))
    path.write_text(json.dumps({"on_battery": True, "charge": 15}))
    status = blocks_of(serve(ups, frame([0x33])))[0][2]
    assert status[0] == 0xF0 and status[1] & 0x80 == 0 and status[1] & 0x20
    assert "AID_BATTERY_LOW" in ups.active_alarms() and "AID_UTILITY_FAIL" in ups.active_alarms()
    path.write_text(json.dumps({"silent": True}))
    assert serve(ups, frame([0x33])) == b""
