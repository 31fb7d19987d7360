"""test_hid_ups.py: the simulated HID Power Device UPSs (sim/hid_ups.py) on their own: each
report descriptor read back by a small decoder written here from the HID class (items, global
state, collections, report layouts), report lengths and values against the descriptor, the
standard and class requests and the stalls of a real device, countdowns of the whole output and
of outlets (a delay counted in minutes on the wire included), Input reports on state change,
the request record and the static model-file export; then the live server (sim/usb_live.py)
over its socket, as the stand-in libusb speaks to it."""
import os
import socket
import threading

import pytest

from sim.hid_ups import FEATURE, INPUT, MODELS, UNITS, ManualClock, budget_ups, desktop_ups, rack_ups
from sim.usb_live import LiveUsb


# ---- an independent decoder -----------------------------------------------------------------

def decode(descriptor):
    """Reads a report descriptor: {"fields": [(kind, report, offset, size, path, lmin, lmax,
    pmin, pmax, flags, unit, unit exponent, lmin and lmax read unsigned)], "sizes": set of item
    data sizes, "usages4": count of 4-byte usages}."""
    names = {(0x84, 0x04): "UPS", (0x84, 0x24): "PowerSummary", (0x84, 0x02): "PresentStatus",
             (0x84, 0x18): "OutletSystem", (0x84, 0x20): "Outlet", (0x84, 0x16): "PowerConverter",
             (0x84, 0x1A): "Input", (0x84, 0x1C): "Output", (0x84, 0x57): "DelayBeforeShutdown",
             (0x84, 0x56): "DelayBeforeStartup", (0x84, 0x55): "DelayBeforeReboot", (0x84, 0x6B): "SwitchOnOff",
             (0x85, 0xD0): "ACPresent", (0x85, 0x66): "RemainingCapacity", (0x84, 0x1F): "FlowID",
             (0x84, 0x10): "BatterySystem", (0x85, 0x29): "RemainingCapacityLimit", (0x84, 0x30): "Voltage",
             (0xFFFF, 0x5E): "StartupTimer", (0x84, 0x32): "Frequency", (0x84, 0x01): "iName",
             (0x84, 0xFE): "iProduct"}
    g = {"page": 0, "id": 0, "size": None, "count": None, "lmin": None, "lmax": None, "pmin": 0, "pmax": 0,
         "unit": 0, "exp": 0, "ulmin": None, "ulmax": None}
    usages, path, fields, ends, sizes, usages4 = [], [], [], {}, set(), 0
    span = None  # Usage Minimum and Maximum of the next main item
    at = 0
    while at < len(descriptor):
        prefix = descriptor[at]
        n = (0, 1, 2, 4)[prefix & 3]
        assert prefix != 0xFE, "long items are not used"
        assert at + 1 + n <= len(descriptor), "item at %d runs past the end" % at
        raw = descriptor[at + 1:at + 1 + n]
        u = int.from_bytes(raw, "little")
        s = int.from_bytes(raw, "little", signed=True) if n else 0
        sizes.add(n)
        tag = prefix & 0xFC
        at += 1 + n
        if tag == 0x04:
            g["page"] = u
        elif tag == 0x08:
            usages4 += n == 4
            usages.append((u >> 16, u & 0xFFFF) if n == 4 else (g["page"], u))
        elif tag == 0x18:
            span = (g["page"], u, None)
        elif tag == 0x28:
            span = span[:2] + (u,)
        elif tag in (0x14, 0x24, 0x34, 0x44):
            g[{0x14: "lmin", 0x24: "lmax", 0x34: "pmin", 0x44: "pmax"}[tag]] = s
            g[{0x14: "ulmin", 0x24: "ulmax"}.get(tag, "-")] = u
        elif tag in (0x54, 0x64, 0x74, 0x84, 0x94):
            g[{0x54: "exp", 0x64: "unit", 0x74: "size", 0x84: "id", 0x94: "count"}[tag]] = u
        elif tag == 0xA0:
            name = names.get(usages[0], "%x/%x" % usages[0]) if usages else "?"
            path.append(name + ("[%d]" % (u & 0x7F) if u >= 0x80 else ""))
            usages = []
        elif tag == 0xC0:
            assert path, "end of collection without a collection at %d" % at
            path.pop()
        elif tag in (0x80, 0xB0):
            assert g["size"] and g["count"] is not None and g["lmin"] is not None or not usages
            kind = FEATURE if tag == 0xB0 else INPUT
            offset = ends.get((kind, g["id"]), 0)
            for i in range(g["count"]):
                usage = usages[min(i, len(usages) - 1)] if usages else None
                name = ".".join(path + [names.get(usage, "%x/%x" % usage)]) if usage else ""
                if span and not u & 2:  # an Array item: each field selects a usage of the span
                    name = ".".join(path + ["%x/%x-%x" % span])
                fields.append((kind, g["id"], offset, g["size"], name, g["lmin"], g["lmax"], g["pmin"],
                               g["pmax"], u, g["unit"], g["exp"], g["ulmin"], g["ulmax"]))
                offset += g["size"]
            ends[(kind, g["id"])] = offset
            usages, span = [], None
    assert not path, "collections left open: %s" % path
    return {"fields": fields, "sizes": sizes, "usages4": usages4}


def get(model, rt, rq, value, index=0, length=4096, data=b""):
    setup = bytes([rt, rq]) + value.to_bytes(2, "little") + index.to_bytes(2, "little") + length.to_bytes(2, "little")
    return model.control(setup, data)


def get_feature(model, rid):
    return get(model, 0xA1, 0x01, 0x0300 | rid)


def set_feature(model, rid, data):
    return get(model, 0x21, 0x09, 0x0300 | rid, length=len(data), data=data)


def write(model, path, value):
    """Read-modify-write of one field, as a host does; the device's answer."""
    f = model.field(path)
    report = bytearray(get_feature(model, f.report))
    raw = f.to_raw(value) & ((1 << f.size) - 1)
    for b in range(f.size):
        bit = f.offset + b
        report[1 + bit // 8] = report[1 + bit // 8] & ~(1 << bit % 8) | (raw >> b & 1) << bit % 8
    return set_feature(model, f.report, bytes(report))


# ---- descriptors and layouts ----------------------------------------------------------------

@pytest.mark.parametrize("make", [MODELS[name] for name in sorted(MODELS)])
def test_descriptor_decodes_to_the_model_layout_and_report_lengths_match(make):
    model = make()
    d = decode(model.descriptor)
    ends = {}
    quirky = "unsigned-bounds" in model.quirks
    for kind, rid, offset, size, _, lmin, lmax, pmin, pmax, flags, _, _, ulmin, ulmax in d["fields"]:
        ends[(kind, rid)] = max(ends.get((kind, rid), 0), offset + size)
        assert lmin is None or lmin <= lmax or quirky
    assert sorted(ends) == sorted(model.reports)
    for (kind, rid), bits in ends.items():
        answer = get(model, 0xA1, 0x01, (0x0300 if kind == FEATURE else 0x0100) | rid)
        assert len(answer) == 1 + (bits + 7) // 8 == model.report_length(kind, rid), (kind, rid)
        assert answer[0] == rid
    ours = [(f.kind, f.report, f.offset, f.size) for f in model.fields]
    assert [x[:4] for x in d["fields"]] == ours
    # the global items in effect at each named field are the model's (emitted only on change)
    # (a device writing its bounds unsigned has no negative minimum but where it says so)
    named = [((x[5], x[13] if quirky and x[5] >= 0 else x[6]) + x[7:9],
              (x[10], x[11] & 15)) for x in d["fields"] if x[4]]
    assert named == [((f.lmin, f.lmax, f.pmin, f.pmax), (UNITS[f.item.unit][0], f.item.exp & 15))
                     for f in model.fields if f.path]


def test_the_models_have_the_variety_of_real_devices():
    small, large = desktop_ups(), rack_ups()
    assert 20 <= len(small.feature_paths()) <= 30 and len(small.descriptor) < 600
    assert len(large.feature_paths()) >= 300 and len(large.report_ids()) >= 40 and len(large.descriptor) > 4096
    d = decode(large.descriptor)
    assert d["sizes"] == {0, 1, 2, 4} and d["usages4"] > 0
    fields = d["fields"]
    assert any(f[5] is not None and f[5] < 0 for f in fields), "a negative logical minimum"
    assert any(f[7:9] != (0, 0) and f[7:9] != (f[5], f[6]) for f in fields), "a physical range apart"
    assert any(not f[4] and f[9] & 1 for f in fields), "constant padding"
    feature_ids = {f[1] for f in fields if f[0] == FEATURE}
    input_ids = {f[1] for f in fields if f[0] == INPUT}
    assert len(input_ids & feature_ids) >= 5 and input_ids - feature_ids, "Input reports sharing Feature IDs, or not"
    pages = {p for p, _ in (f.item.names[0] if not isinstance(f.item.names[0], str) else (0, 0)
                            for f in large.fields if f.item.names)}
    assert 0xFFFF in pages
    arrays = [f for f in large.fields if f.item.names and len(f.item.names) < f.item.count]
    assert arrays, "an array of one usage"
    paths = set(large.feature_paths())
    for n in (1, 2, 3):
        for leaf in ("PresentStatus.SwitchOnOff", "DelayBeforeShutdown", "DelayBeforeStartup", "FlowID"):
            assert "UPS.OutletSystem.Outlet[%d].%s" % (n, leaf) in paths
    assert {"UPS.PowerConverter.Input[%d].Voltage" % n for n in (1, 2, 3)} <= paths
    # the decoder here names the same paths as the model
    decoded = {f[4] for f in fields if f[0] == FEATURE}
    assert "UPS.OutletSystem.Outlet[3].DelayBeforeShutdown" in decoded
    assert "UPS.PowerSummary.PresentStatus.ACPresent" in decoded


# ---- requests -------------------------------------------------------------------------------

@pytest.mark.parametrize("rt, rq, value, index, length, expect", [
    (0x80, 0x06, 0x0100, 0, 18, lambda m, a: a[:2] == b"\x12\x01" and a[8:14] == bytes([0x63, 0x04, 0xFF, 0xFF, 0, 1])),
    (0x80, 0x06, 0x0200, 0, 255, lambda m, a: len(a) == 34 and a[18:27] == m.hid_descriptor()),
    (0x80, 0x06, 0x0200, 0, 9, lambda m, a: a[:4] == bytes([9, 2, 34, 0])),          # header first, as hosts ask
    (0x80, 0x06, 0x0300, 0, 255, lambda m, a: a == b"\x04\x03\x09\x04"),
    (0x80, 0x06, 0x0302, 0x0409, 255, lambda m, a: a[2:].decode("utf-16-le") == "Sim Rack 3000" and a[0] == len(a)),
    (0x81, 0x06, 0x2100, 0, 9, lambda m, a: a[7] | a[8] << 8 == len(m.descriptor)),
    (0x81, 0x06, 0x2200, 0, 65535, lambda m, a: a == m.descriptor),                 # the whole, past 4096
    (0x81, 0x06, 0x2200, 0, 4096, lambda m, a: a == m.descriptor[:4096]),
    (0xA1, 0x01, 0x0303, 0, 2, lambda m, a: len(a) == 2 and a[0] == 3),             # cut at wLength
    (0x21, 0x0A, 0x0000, 0, 0, lambda m, a: a == b""),                              # SET_IDLE
    # stalls
    (0x81, 0x06, 0x2201, 0, 4096, None),   # no second report descriptor
    (0x81, 0x06, 0x2200, 4096, 4096, None),  # wIndex names interface 4096
    (0xA1, 0x01, 0x0303, 4, 8, None),      # a report of interface 4
    (0xA1, 0x01, 0x03FA, 0, 8, None),      # no such report
    (0xA1, 0x01, 0x0203, 0, 8, None),      # no Output reports
    (0x80, 0x06, 0x0363, 0, 255, None),    # no such string
    (0x80, 0x00, 0x0000, 0, 2, None),      # anything else
    (0xA1, 0x02, 0x0000, 0, 1, None),      # GET_IDLE
])
def test_standard_and_class_requests(rt, rq, value, index, length, expect):
    model = rack_ups()
    answer = get(model, rt, rq, value, index, length)
    if expect is None:
        assert answer is None
    else:
        assert answer is not None and expect(model, answer), answer
    assert model.requests[-1][:5] == (rt, rq, value, index, length) and model.requests[-1].answer == answer


def test_a_budget_descriptor_bends_the_rules_as_some_devices_do():
    model = budget_ups()
    d = decode(model.descriptor)
    by_path = {x[4]: x for x in d["fields"] if x[0] == FEATURE}
    limit = by_path["UPS.PowerSummary.RemainingCapacityLimit"]
    assert (limit[5], limit[6], limit[13]) == (0, -1, 255), "Logical Maximum 255 in the one byte 0xFF"
    assert by_path["UPS.PowerConverter.Input.Frequency"][11] == 0xFF, "Unit Exponent -1 as a whole byte"
    assert by_path["UPS.PowerSummary.DelayBeforeShutdown"][5:7] == (-1, 32767), "signed bounds stay signed"
    assert "UPS.PowerSummary.iProduct" not in by_path and "UPS.PowerSummary.iName" in by_path
    assert {x[9] for p, x in by_path.items() if p} == {0x02}, "every Feature field Data, Variable, Non Volatile"
    assert write(model, "UPS.PowerSummary.DesignCapacity", 90) is None, "read-only all the same"
    assert write(model, "UPS.PowerSummary.RemainingCapacityLimit", 200) == b"", "the device knows its bounds"
    assert model.value("UPS.PowerSummary.RemainingCapacityLimit") == 200
    string = get(model, 0x80, 0x06, 0x0303, 0x0409, 255)
    assert string[2:].decode("utf-16-le") == "000000000000"


def test_set_report_stalls_like_a_device():
    model = rack_ups()
    limit = model.field("UPS.PowerSummary.RemainingCapacityLimit")
    report = get_feature(model, limit.report)
    cases = [
        ("short", report[:-1]),
        ("long", report + b"\x00"),
        ("wrong id in data", bytes([report[0] + 1]) + report[1:]),
        ("above logical maximum", bytes([report[0], 101]) + report[2:]),
    ]
    for label, data in cases:
        assert set_feature(model, limit.report, data) is None, label
    assert write(model, "UPS.PowerSummary.DelayBeforeShutdown", -2) is None, "below logical minimum"
    const_report = model.field("UPS.PowerSummary.iProduct").report
    changed = bytearray(get_feature(model, const_report))
    changed[1] ^= 1
    assert set_feature(model, const_report, bytes(changed)) is None, "a constant field changed"
    assert set_feature(model, 2, get_feature(model, 2)) is None, "a report of constants only"
    assert get(model, 0x21, 0x09, 0x0103, length=4, data=get(model, 0xA1, 0x01, 0x0103)) is None, "Input report"
    assert write(model, "UPS.OutletSystem.Outlet[1].DelayBeforeShutdown", 10) is None, "the main outlet"
    assert model.writes() == []
    assert write(model, "UPS.PowerSummary.RemainingCapacityLimit", 30) == b""
    assert model.value("UPS.PowerSummary.RemainingCapacityLimit") == 30
    assert len(model.writes()) == 1
    assert write(model, "UPS.OutletSystem.Outlet[2].DelayBeforeShutdown", 10) == b""
    assert write(model, "UPS.OutletSystem.Outlet[2].Switchable", 0) == b""
    assert write(model, "UPS.OutletSystem.Outlet[2].DelayBeforeShutdown", -1) is None, "no longer switchable"


# ---- behaviour ------------------------------------------------------------------------------

def output(model):
    return (model.value("UPS.PowerConverter.Output.Voltage"),
            [model.value("UPS.OutletSystem.Outlet[%d].PresentStatus.SwitchOnOff" % n) for n in (1, 2, 3)])


@pytest.mark.parametrize("steps, expect", [
    # steps: ("w", path, value) a write, ("t", s) time passes, ("s", {state}); expect after the last
    ([("w", "UPS.PowerSummary.DelayBeforeShutdown", 30), ("t", 10)], (230, [1, 1, 1])),
    ([("w", "UPS.PowerSummary.DelayBeforeShutdown", 30), ("t", 31)], (0, [0, 0, 0])),
    ([("w", "UPS.PowerSummary.DelayBeforeShutdown", 30), ("t", 20), ("w", "UPS.PowerSummary.DelayBeforeShutdown", -1),
      ("t", 60)], (230, [1, 1, 1])),
    ([("w", "UPS.PowerSummary.DelayBeforeShutdown", 5), ("w", "UPS.PowerSummary.DelayBeforeStartup", 15),
      ("t", 16)], (230, [1, 1, 1])),
    ([("s", {"on_battery": True}), ("w", "UPS.PowerSummary.DelayBeforeShutdown", 5),
      ("w", "UPS.PowerSummary.DelayBeforeStartup", 15), ("t", 30)], (0, [0, 0, 0])),       # waits for mains
    ([("s", {"on_battery": True}), ("w", "UPS.PowerSummary.DelayBeforeShutdown", 5),
      ("w", "UPS.PowerSummary.DelayBeforeStartup", 15), ("t", 30), ("s", {"on_battery": False})], (230, [1, 1, 1])),
    ([("w", "UPS.PowerSummary.DelayBeforeReboot", 10), ("t", 12)], (0, [0, 0, 0])),
    ([("w", "UPS.PowerSummary.DelayBeforeReboot", 10), ("t", 21)], (230, [1, 1, 1])),
    ([("w", "UPS.OutletSystem.Outlet[2].DelayBeforeShutdown", 20), ("t", 21)], (230, [1, 0, 1])),
    ([("w", "UPS.OutletSystem.Outlet[2].DelayBeforeShutdown", 20), ("t", 21),
      ("w", "UPS.OutletSystem.Outlet[2].DelayBeforeStartup", 3), ("t", 3)], (230, [1, 1, 1])),
    ([("w", "UPS.OutletSystem.Outlet[3].DelayBeforeShutdown", 120), ("t", 119)], (230, [1, 1, 1])),
    ([("w", "UPS.OutletSystem.Outlet[3].DelayBeforeShutdown", 120), ("t", 120)], (230, [1, 1, 0])),
])
def test_countdowns_switch_the_output_and_outlets(steps, expect):
    clock = ManualClock()
    model = rack_ups(clock=clock)
    for step in steps:
        if step[0] == "w":
            assert write(model, step[1], step[2]) == b"", step
        elif step[0] == "t":
            clock.advance(step[1])
        else:
            model.set(**step[1])
    assert output(model) == expect


def test_a_delay_counted_in_minutes_on_the_wire_reads_back_the_time_left():
    clock = ManualClock()
    model = rack_ups(clock=clock)
    path = "UPS.OutletSystem.Outlet[3].DelayBeforeShutdown"
    f = model.field(path)
    assert (f.lmin, f.lmax, f.pmin, f.pmax) == (-1, 32767, -60, 1966020)
    assert write(model, path, 120) == b""
    assert model.writes()[-1][1][1 + f.offset // 8] == 2, "two minutes on the wire"
    seen = []
    for _ in range(3):
        seen.append(model.unpack(f, get_feature(model, f.report)))
        clock.advance(60)
    assert seen == [2, 1, -1]
    assert model.value(path) == -60  # the physical value of raw -1: no countdown


def test_an_array_item_lists_the_conditions_that_are_on():
    model = rack_ups()
    selector = [x for x in decode(model.descriptor)["fields"] if "/60-73" in x[4]]
    assert len(selector) == 4 and all(x[0] == INPUT and x[9] & 2 == 0 for x in selector)
    assert {x[5:7] for x in selector} == {(0x60, 0x73)}
    rid = selector[0][1]
    assert get(model, 0xA1, 0x01, 0x0100 | rid) == bytes([rid, 0, 0, 0, 0]), "none: empty slots"
    model.set(overload=True, internal_failure=True)
    assert get(model, 0xA1, 0x01, 0x0100 | rid) == bytes([rid, 0x62, 0x65, 0, 0])
    assert bytes([rid, 0x62, 0x65, 0, 0]) in [model.pop_input() for _ in range(8)]


def test_input_reports_follow_state_changes_only():
    model = desktop_ups()
    assert model.pop_input() is None
    status = model.field("UPS.PowerSummary.PresentStatus.ACPresent", INPUT)
    model.set(on_battery=True, charge=80)
    first = model.pop_input()
    assert first[0] == status.report and model.unpack(status, first) == 0
    capacity = model.field("UPS.PowerSummary.RemainingCapacity", INPUT)
    changed = {first[0]}
    while True:
        r = model.pop_input()
        if r is None:
            break
        changed.add(r[0])
        if r[0] == capacity.report:
            assert model.unpack(capacity, r) == 80
    assert changed == {status.report, capacity.report}
    model.set(on_battery=True)  # nothing changes
    assert model.pop_input() is None
    feature = model.field("UPS.PowerSummary.PresentStatus.ACPresent")
    assert model.unpack(feature, get_feature(model, feature.report)) == 0


@pytest.mark.parametrize("state, path, value", [
    ({"charge": 15}, "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit", 1),
    ({"load": 120}, "UPS.PowerSummary.PresentStatus.Overload", 1),
    ({"overload": True}, "UPS.PowerSummary.PresentStatus.Overload", 1),
    ({"internal_failure": True}, "UPS.PowerSummary.PresentStatus.InternalFailure", 1),
    ({"internal_failure": True}, "UPS.PowerSummary.PresentStatus.Good", 0),
    ({"need_replacement": True}, "UPS.PowerSummary.PresentStatus.NeedReplacement", 1),
    ({"runtime": 900}, "UPS.PowerSummary.RunTimeToEmpty", 900),
    ({"load": 40}, "UPS.PowerSummary.PercentLoad", 40),
    ({"on_battery": True}, "UPS.PowerConverter.Input[1].PresentStatus.Used", 0),
    ({"on_battery": True, "charge": 0}, "UPS.PowerConverter.Output.Voltage", 0),
])
def test_state_shows_in_the_fields(state, path, value):
    model = rack_ups()
    model.set(**state)
    assert model.value(path) == value


def test_state_file_drives_the_device_when_it_changes(tmp_path):
    path = tmp_path / "ups_state.json"
    model = rack_ups(state_file=str(path))
    acp = "UPS.PowerSummary.PresentStatus.ACPresent"
    status = model.field(acp)
    assert model.unpack(status, get_feature(model, status.report)) == 1, "no file: the state stays"
    path.write_text('{"on_battery": true, "charge": 60, "outlets": {"2": false}, "silent": false}')
    assert model.unpack(status, get_feature(model, status.report)) == 0
    assert model.value("UPS.PowerSummary.RemainingCapacity") == 60
    assert model.value("UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff") == 0
    assert model.pop_input()[0] == model.field(acp, INPUT).report
    model.set(on_battery=False)  # the test's own change holds until the file changes again
    assert model.value(acp) == 1
    path.write_text("not json")
    assert model.value(acp) == 1


def test_model_file_export_holds_descriptor_strings_and_reports():
    model = desktop_ups()
    model.set(on_battery=True, charge=42)
    lines = model.model_file(bus=2, address=7).splitlines()
    assert "device 2 7 0x0764 0x0501" in lines and "kernel-driver" in lines
    assert "hid %d" % len(model.descriptor) in lines
    assert "report-descriptor " + model.descriptor.hex() in lines
    assert "string 2 Sim Desk 650" in lines
    capacity = model.field("UPS.PowerSummary.RemainingCapacity")
    line = next(x for x in lines if x.startswith("control 0xa1 0x01 0x%04x 0 data" % (0x300 | capacity.report)))
    assert model.unpack(capacity, bytes.fromhex(line.split()[-1])) == 42
    assert sum(x.startswith("control 0xa1 0x01 0x03") for x in lines) == len(model.report_ids())


# ---- the live server ------------------------------------------------------------------------

def ask(path, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(path))
        s.sendall(line.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
        return data.decode().strip()


def test_live_server_answers_transfers_and_follows_plugging(tmp_path):
    model = desktop_ups()
    path = tmp_path / "ups.sock"
    with LiveUsb(model, path) as live:
        assert live.model_line(1, 4) == "live 1 4 0x0764 0x0501 %s\nkernel-driver\n" % path
        assert ask(path, "state") == "present 1"
        assert ask(path, "control 1 128 6 256 0 18") == "data " + model.device_descriptor().hex()
        assert ask(path, "control 1 161 1 %d 0 64" % 0x03FA) == "stall"
        assert ask(path, "control 1 33 10 0 0 0") == "ok"
        assert ask(path, "interrupt 1 129 8 50") == "timeout"
        threading.Timer(0.1, lambda: model.set(on_battery=True)).start()
        answer = ask(path, "interrupt 1 129 8 3000").split()
        assert answer[0] == "report" and bytes.fromhex(answer[1])[0] == model.field(
            "UPS.PowerSummary.PresentStatus.ACPresent", INPUT).report
        threading.Timer(0.1, live.unplug).start()
        assert ask(path, "interrupt 1 129 8 3000") == "nodevice", "a waiting read ends with the cable"
        assert ask(path, "state") == "absent"
        live.plug()
        assert ask(path, "state") == "present 2"
        assert ask(path, "control 1 128 6 256 0 18") == "nodevice", "the old attachment is gone"
        assert ask(path, "control 2 128 6 256 0 18").startswith("data ")


@pytest.mark.parametrize("name", sorted(MODELS))
def test_fixture_files_are_the_models_descriptors(name):
    fixture = os.path.join(os.path.dirname(__file__), "..", "fixtures", "hid", name + ".hex")
    with open(fixture) as f:
        text = "".join(line.split("#")[0] for line in f)
    assert bytes.fromhex("".join(text.split())) == MODELS[name]().descriptor, \
        "regenerate with: python3 -m sim.hid_ups --fixtures (from tests/)"
