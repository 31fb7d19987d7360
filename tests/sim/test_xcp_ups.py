"""test_xcp_ups.py: the simulated XCP UPS (sim/xcp_ups.py) on its own: frames and checksums of
its answers, answers split into blocks with their sequence bytes, noise and the authorisation
code dropped before frames, control commands refused without the code, shut-off with a delay
and a load segment, state from the state file, silence, a damaged line (chosen answers fail
their checksum) and a forged alarm block sent once."""
import json
import time

import pytest

from sim.serial_device import talk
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


def test_answers_are_split_into_numbered_blocks():
    ups = XcpUps(block_size=16)
    blocks = blocks_of(talk(ups, frame([0x31])))
    assert len(blocks) > 2
    assert [b[0] for b in blocks] == [0x01] * len(blocks)
    assert [b[1] & 0x07 for b in blocks] == [(i + 1) & 7 for i in range(len(blocks))]
    assert [b[1] & 0x80 for b in blocks] == [0] * (len(blocks) - 1) + [0x80]
    assert b"".join(b[2] for b in blocks) == ups.id_block()


def test_noise_wakeup_and_bad_frames():
    ups = XcpUps()
    assert talk(ups, b"\x1d\x00\x13") == b""
    bad = bytearray(frame([0x33]))
    bad[-1] ^= 1
    assert talk(ups, bytes(bad)) == b""
    assert blocks_of(talk(ups, b"\x1d" + frame([0x33])))[0][0] == 0x03
    assert ups.commands_received() == [(0x33, b"")]


def test_control_commands_need_the_authorisation_code():
    ups = XcpUps(outlets=2)
    assert blocks_of(talk(ups, frame([0x8A, 5, 0])))[0][1:] == (0x81, b"\x34")
    assert blocks_of(talk(ups, AUTH_CODE + frame([0x8A, 0, 0, 1])))[0][2] == b"\x31"
    time.sleep(0.05)
    outlets = ups.outlet_block()
    assert outlets[2 + 1] == 2 and outlets[2 + 8 + 1] == 1, "outlet 1 (load segment 1) off at once"
    assert blocks_of(talk(ups, AUTH_CODE + frame([0x8A, 0, 0, 3])))[0][2] == b"\x35"
    assert blocks_of(talk(ups, frame([0xA0])))[0][:2] == (0x01, 0x81)


def test_state_file_and_silence(tmp_path):
    path = tmp_path / "state.json"
    ups = XcpUps(state_file=str(path))
    path.write_text(json.dumps({"on_battery": True, "charge": 15}))
    status = blocks_of(talk(ups, frame([0x33])))[0][2]
    assert status[0] == 0xF0 and status[1] & 0x80 == 0 and status[1] & 0x20
    assert "AID_BATTERY_LOW" in ups.active_alarms() and "AID_UTILITY_FAIL" in ups.active_alarms()
    path.write_text(json.dumps({"silent": True}))
    assert talk(ups, frame([0x33])) == b""


def checksum_ok(answer):
    """Whether every block of an answer sums to 0 (blocks_of without the assertion)."""
    at = 0
    while at < len(answer):
        n = answer[at + 2]
        if sum(answer[at:at + n + 5]) & 0xFF:
            return False
        at += n + 5
    return True


# [damage, damage_codes, commands in order, which answers arrive damaged]
DAMAGE_CASES = [
    (None, None, [0x33] * 4, [False] * 4),
    ((3, 1), None, [0x33] * 7, [False, False, True, False, False, True, False]),
    ((5, 3), None, [0x33] * 10, [False, False, True, True, True] * 2),
    ((2, 2), None, [0x33, 0x35, 0x34], [True, True, True]),
    # Only alarm blocks are counted and damaged; the others pass untouched.
    ((1, 1), {0x35}, [0x33, 0x35, 0x3B, 0x35, 0x34], [False, True, False, True, False]),
    ((2, 1), {0x35}, [0x35, 0x33, 0x35, 0x35, 0x35], [False, False, True, False, True]),
]


@pytest.mark.parametrize("damage,codes,commands,expected", DAMAGE_CASES)
def test_damage_alters_a_data_byte_of_the_chosen_answers(damage, codes, commands, expected):
    ups = XcpUps(block_size=16)
    ups.damage, ups.damage_codes = damage, codes
    got = []
    for code in commands:
        answer = talk(ups, frame([code]))
        got.append(not checksum_ok(answer))
        # Only the data are touched: start byte, block number, length and sequence intact.
        assert answer[0] == 0xAB and answer[1] == code - 0x30 and answer[3] & 0x07 == 1
        assert len(answer) == len(ups.blocks(*ups.data_for(code, b"")))
    assert got == expected
    assert ups.damaged == sum(expected)


def test_forged_alarm_block_goes_out_once_with_a_valid_checksum():
    ups = XcpUps()
    index = ups.supported_alarms.index
    true_block = blocks_of(talk(ups, frame([0x35])))[0][2]
    assert not any(true_block)
    ups.forge_alarms_once(["AID_SHUTDOWN_IMMINENT"])
    assert ups.forged
    ups.commands.clear()
    talk(ups, frame([0x33]))  # other answers leave it pending
    assert ups.forged
    forged = blocks_of(talk(ups, frame([0x35])))[0][2]  # blocks_of checks the checksum
    assert [i for i, b in enumerate(forged) if b] == [index(55)]
    assert not ups.forged
    assert blocks_of(talk(ups, frame([0x35])))[0][2] == true_block
    # The chosen set replaces the true one: on battery, only the forged alarm shows.
    ups.on_battery = True
    ups.forge_alarms_once(["AID_BATTERY_LOW", "AID_CHECK_FAN"])
    forged = blocks_of(talk(ups, frame([0x35])))[0][2]
    assert [i for i, b in enumerate(forged) if b] == sorted([index(56), index(193)])
    after = blocks_of(talk(ups, frame([0x35])))[0][2]
    assert after[index(57)] and after[index(168)] and not after[index(56)]
    with pytest.raises(ValueError):
        ups.forge_alarms_once(["AID_NO_SUCH_ALARM"])
