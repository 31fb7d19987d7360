"""test_serial_device.py: the serial device test bench (serial_device.py) seen from the agent's
side, a plain descriptor opened on its port path: scripted expectations and answers (pieces,
partial frames, garbage, delays), a failed expectation reported with the transcript, unplugging
and plugging at the same path, a device model with fault hooks, and a device of one rate (bytes
altered at another speed, answers paced at the line's speed)."""
import os
import termios
import time

import pytest

from sim.faults import Faults
from sim.serial_device import (DeviceScriptError, SerialDevice, expect, expect_count, garbage, garbled, partial, plug,
                               send, silence, unplug)


@pytest.fixture
def device(tmp_path):
    with SerialDevice(tmp_path) as d:
        yield d


def open_port(path):
    return os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)


def read_agent(fd, size, timeout=2.0):
    """Up to `size` bytes on the agent's side within `timeout` seconds."""
    got, deadline = b"", time.monotonic() + timeout
    while len(got) < size and time.monotonic() < deadline:
        try:
            chunk = os.read(fd, size - len(got))
        except BlockingIOError:
            time.sleep(0.005)
            continue
        if not chunk:
            break
        got += chunk
    return got


def test_a_script_expects_and_answers_in_pieces_partly_and_with_noise(device):
    device.play([
        expect(b"\x01ping"),
        send(b"pong-pong", pieces=3, gap=0.1),
        expect_count(2),
        partial(b"ABCDEF", 2),
        garbage(5, seed=7),
        send(b"late", delay=0.3),
    ])
    fd = open_port(device.port)
    try:
        os.write(fd, b"\x01ping")
        t0 = time.monotonic()
        assert read_agent(fd, 9) == b"pong-pong"
        assert time.monotonic() - t0 >= 0.18, "two gaps of 0.1 s between the three pieces"
        os.write(fd, b"??")
        assert read_agent(fd, 2) == b"AB"
        noise = read_agent(fd, 5)
        assert len(noise) == 5 and noise == garbage(5, seed=7)[1], "garbage is repeatable by its seed"
        assert read_agent(fd, 4, timeout=0.1) == b"", "the delay holds the last answer back"
        assert read_agent(fd, 4) == b"late"
        device.wait()
    finally:
        os.close(fd)
    assert device.received() == b"\x01ping??"
    kinds = [kind for _, kind, _ in device.transcript]
    assert kinds[0] == "event" and "rx" in kinds and kinds.count("tx") == 6  # 3 pieces + 3 sends


def test_a_failed_expectation_names_the_step_and_shows_the_transcript(device):
    device.play([expect(b"abc", timeout=0.5), send(b"never")])
    fd = open_port(device.port)
    try:
        os.write(fd, b"abX")
        with pytest.raises(DeviceScriptError, match=r"(?s)step 0 .*got b'abX'.*rx +b'abX'"):
            device.wait()
        assert read_agent(fd, 5, timeout=0.3) == b"", "the script stops at the failed step"
    finally:
        os.close(fd)


def test_unplug_fails_the_open_descriptor_and_plug_brings_the_port_back_at_the_same_path(device):
    first = os.readlink(device.port)
    device.play([expect(b"1"), unplug(), silence(0.3), plug(), expect(b"2"), send(b"back")])
    fd = open_port(device.port)
    try:
        os.write(fd, b"1")
        deadline = time.monotonic() + 5
        while os.path.lexists(device.port) and os.readlink(device.port) == first and time.monotonic() < deadline:
            time.sleep(0.01)
        with pytest.raises(OSError):  # EIO: the device is gone
            for _ in range(50):
                os.write(fd, b"x")
                time.sleep(0.01)
    finally:
        os.close(fd)
    deadline = time.monotonic() + 5
    while not os.path.exists(device.port) and time.monotonic() < deadline:
        time.sleep(0.01)
    fd = open_port(device.port)
    try:
        os.write(fd, b"2")
        assert read_agent(fd, 4) == b"back"
        device.wait()
    finally:
        os.close(fd)
    events = [data for _, kind, data in device.transcript if kind == "event"]
    assert [e.split(b" ")[0] for e in events] == [b"plug", b"unplug", b"plug"]


def frames_of_three(buffer):
    """A model: each request is 3 bytes; the answer is the request reversed, framed."""
    if len(buffer) < 3:
        return None
    request = bytes(buffer[:3])
    del buffer[:3]
    return b"<" + request[::-1] + b">"


def test_a_model_answers_each_request_through_the_fault_hooks(device):
    faults = Faults()
    device.serve(frames_of_three, faults)
    fd = open_port(device.port)
    try:
        cases = [
            # (fault injected before the request, request, what reaches the agent)
            (None, b"abc", b"<cba>"),
            ("silence", b"def", b""),
            ("short_read", b"ghi", b"<i"),
            (None, b"jk", b""),  # incomplete: no answer yet
            (None, b"l", b"<lkj>"),
        ]
        for fault, request, answer in cases:
            if fault:
                faults.inject(fault)
            os.write(fd, request)
            assert read_agent(fd, 5, timeout=0.4) == answer, (fault, request)
        faults.inject("disconnect")
        os.write(fd, b"mno")
        deadline = time.monotonic() + 5
        while os.path.lexists(device.port) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not os.path.lexists(device.port), "a disconnect fault unplugs the device"
    finally:
        os.close(fd)
        device.stop()


def set_speed(fd, speed):
    a = termios.tcgetattr(fd)
    a[4] = a[5] = speed
    termios.tcsetattr(fd, termios.TCSANOW, a)


def test_a_device_of_one_rate_garbles_both_ways_at_another_and_paces_its_answers(tmp_path):
    with SerialDevice(tmp_path, rate=2400, paced=True) as device:
        fd = open_port(device.port)
        try:
            cases = [
                # (speed the agent sets, what the device hears of b"ping", what the agent gets of b"pong")
                (termios.B9600, garbled(b"ping"), garbled(b"pong")),
                (termios.B2400, b"ping", b"pong"),
            ]
            for speed, heard, answer in cases:
                set_speed(fd, speed)
                os.write(fd, b"ping")
                assert device.receive(1.0) == heard, speed
                device.write(b"pong")
                assert read_agent(fd, 4) == answer, speed
            assert garbled(b"ping") != b"ping" and device.line_rate() == 2400
            # 60 bytes at 2400 baud, 10 bits each: 0.25 s on the line.
            t0 = time.monotonic()
            device.write(bytes(60))
            assert read_agent(fd, 60) == bytes(60)
            assert time.monotonic() - t0 >= 0.24, "paced at the line's speed"
        finally:
            os.close(fd)
