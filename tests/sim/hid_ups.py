"""hid_ups.py: USB HID Power Device UPSs, written from the USB HID 1.11 class and the "Usage
Tables for HID Power Devices" 1.0. Each model is a table of fields (collections, usages, report
IDs, sizes, logical and physical ranges, units); a small encoder turns the table into the report
descriptor, and the same table lays out and packs the reports, so descriptor, report lengths and
values always agree. A model is a live device: the test drives its state (mains, charge, runtime,
load, alarms, outlets), and it answers control requests as a device does:

    model.control(setup, data) -> bytes (device-to-host answer), b"" (host-to-device accepted)
                                  or None (the device stalls)
    model.pop_input()          -> the next pending Input report (report ID first) or None
    model.requests             -> every request received: Request(setup fields, data, answer)

Like a real device: GET_DESCRIPTOR (device, configuration, string, HID, report), GET_REPORT of
Feature and Input reports, SET_REPORT of Feature reports and SET_IDLE are answered; everything
else stalls, and so do requests naming another interface than 0 in wIndex, unknown report IDs, a
SET_REPORT whose length is not the report's, a value outside its field's logical range, or a
change to a constant field. A written DelayBeforeShutdown counts down (seconds, read back as the
time left) and switches the whole output (UPS.PowerSummary) or its outlet off at zero; -1
cancels; DelayBeforeStartup switches it back on at zero (once mains is present);
DelayBeforeReboot switches off then on again after `restart_delay` seconds. Input reports are
queued whenever the values of their fields change.

Models: `desktop_ups()` (about 20 Feature fields, one switchable outlet, the layout of a small
desktop unit), `rack_ups()` (several hundred fields over many reports, three inputs, three
outlets, vendor usages, a descriptor of more than 4,000 bytes) and `budget_ups()` (a low-cost
unit whose descriptor bends the class's rules as some devices do). `model_file()` exports a model as
a static model file of the USB stand-in and script replayer (tests/sim/README.md)."""
import json
import math
import os
import re
import threading
import time
from collections import namedtuple

PAGE_POWER = 0x84
PAGE_BATTERY = 0x85
PAGE_VENDOR = 0xFFFF

# Usage names -> (page, usage) of the HID Power Device and Battery System pages, and the vendor
# usages the models use.
USAGES = {
    # Power Device page
    "iName": (0x84, 0x01), "PresentStatus": (0x84, 0x02), "ChangedStatus": (0x84, 0x03), "UPS": (0x84, 0x04),
    "BatterySystem": (0x84, 0x10), "BatterySystemID": (0x84, 0x11), "Battery": (0x84, 0x12),
    "BatteryID": (0x84, 0x13), "Charger": (0x84, 0x14), "ChargerID": (0x84, 0x15), "PowerConverter": (0x84, 0x16),
    "PowerConverterID": (0x84, 0x17), "OutletSystem": (0x84, 0x18), "OutletSystemID": (0x84, 0x19),
    "Input": (0x84, 0x1A), "InputID": (0x84, 0x1B), "Output": (0x84, 0x1C), "OutputID": (0x84, 0x1D),
    "Flow": (0x84, 0x1E), "FlowID": (0x84, 0x1F), "Outlet": (0x84, 0x20), "OutletID": (0x84, 0x21),
    "PowerSummary": (0x84, 0x24), "PowerSummaryID": (0x84, 0x25), "Voltage": (0x84, 0x30),
    "Current": (0x84, 0x31), "Frequency": (0x84, 0x32), "ApparentPower": (0x84, 0x33),
    "ActivePower": (0x84, 0x34), "PercentLoad": (0x84, 0x35), "Temperature": (0x84, 0x36),
    "Humidity": (0x84, 0x37), "BadCount": (0x84, 0x38), "ConfigVoltage": (0x84, 0x40),
    "ConfigCurrent": (0x84, 0x41), "ConfigFrequency": (0x84, 0x42), "ConfigApparentPower": (0x84, 0x43),
    "ConfigActivePower": (0x84, 0x44), "ConfigPercentLoad": (0x84, 0x45), "ConfigTemperature": (0x84, 0x46),
    "ConfigHumidity": (0x84, 0x47), "SwitchOnControl": (0x84, 0x50), "SwitchOffControl": (0x84, 0x51),
    "ToggleControl": (0x84, 0x52), "LowVoltageTransfer": (0x84, 0x53), "HighVoltageTransfer": (0x84, 0x54),
    "DelayBeforeReboot": (0x84, 0x55), "DelayBeforeStartup": (0x84, 0x56), "DelayBeforeShutdown": (0x84, 0x57),
    "Test": (0x84, 0x58), "ModuleReset": (0x84, 0x59), "AudibleAlarmControl": (0x84, 0x5A),
    "Present": (0x84, 0x60), "Good": (0x84, 0x61), "InternalFailure": (0x84, 0x62),
    "VoltageOutOfRange": (0x84, 0x63), "FrequencyOutOfRange": (0x84, 0x64), "Overload": (0x84, 0x65),
    "OverCharged": (0x84, 0x66), "OverTemperature": (0x84, 0x67), "ShutdownRequested": (0x84, 0x68),
    "ShutdownImminent": (0x84, 0x69), "SwitchOnOff": (0x84, 0x6B), "Switchable": (0x84, 0x6C),
    "Used": (0x84, 0x6D), "Boost": (0x84, 0x6E), "Buck": (0x84, 0x6F), "Initialized": (0x84, 0x70),
    "Tested": (0x84, 0x71), "AwaitingPower": (0x84, 0x72), "CommunicationLost": (0x84, 0x73),
    "iManufacturer": (0x84, 0xFD), "iProduct": (0x84, 0xFE), "iSerialNumber": (0x84, 0xFF),
    # Battery System page
    "RemainingCapacityLimit": (0x85, 0x29), "RemainingTimeLimit": (0x85, 0x2A), "CapacityMode": (0x85, 0x2C),
    "BelowRemainingCapacityLimit": (0x85, 0x42), "RemainingTimeLimitExpired": (0x85, 0x43),
    "Charging": (0x85, 0x44), "Discharging": (0x85, 0x45), "FullyCharged": (0x85, 0x46),
    "FullyDischarged": (0x85, 0x47), "NeedReplacement": (0x85, 0x4B), "AverageTimeToFull": (0x85, 0x6A),
    "RemainingCapacity": (0x85, 0x66), "FullChargeCapacity": (0x85, 0x67), "RunTimeToEmpty": (0x85, 0x68),
    "CycleCount": (0x85, 0x6B), "DesignCapacity": (0x85, 0x83), "ManufacturerDate": (0x85, 0x85),
    "iDeviceChemistery": (0x85, 0x89), "Rechargeable": (0x85, 0x8B), "WarningCapacityLimit": (0x85, 0x8C),
    "CapacityGranularity1": (0x85, 0x8D), "CapacityGranularity2": (0x85, 0x8E), "iOEMInformation": (0x85, 0x8F),
    "ACPresent": (0x85, 0xD0), "BatteryPresent": (0x85, 0xD1), "VoltageNotRegulated": (0x85, 0xDB),
    # vendor page
    "Environment": (0xFFFF, 0x02), "Statistic": (0xFFFF, 0x03), "PowerModule": (0xFFFF, 0x25),
    "RedundancyLost": (0xFFFF, 0x2A), "ProtectionLost": (0xFFFF, 0x2C), "Internal": (0xFFFF, 0x3A),
    "AutomaticRestart": (0xFFFF, 0x43), "EnergySaving": (0xFFFF, 0x46), "StartOnBattery": (0xFFFF, 0x47),
    "SensitivityMode": (0xFFFF, 0x4C), "StartupTimer": (0xFFFF, 0x5E), "RestartLevel": (0xFFFF, 0x5F),
    "EmergencyStop": (0xFFFF, 0x68), "PowerFactor": (0xFFFF, 0x69), "FanFailure": (0xFFFF, 0x77),
    "Energy": (0xFFFF, 0x7C), "ECOControl": (0xFFFF, 0x85), "Efficiency": (0xFFFF, 0x86), "Count": (0xFFFF, 0x90),
    "iModel": (0xFFFF, 0xF0), "iVersion": (0xFFFF, 0xF1), "iPartNumber": (0xFFFF, 0xF3),
}

# Units: name -> (HID unit code, the exponent that makes the raw value count whole units).
UNITS = {
    None: (0, 0), "V": (0x00F0D121, 7), "A": (0x00100001, 0), "Hz": (0x0000F001, 0), "VA": (0x0000D121, 7),
    "W": (0x0000D121, 7), "s": (0x00001001, 0), "K": (0x00010001, 0), "As": (0x00101001, 0), "J": (0x0000E121, 7),
}

# Main item flags (HID 1.11, 6.2.2.5): bit 0 Constant, bit 1 Variable, bit 7 Volatile.
DATA_VOL = 0x82      # a setting the host writes, changing on its own (countdowns)
DATA = 0x02          # a stored setting
CONST_VOL = 0x83     # a measure or status bit: read-only, changing
CONST = 0x03         # a fixed value (string indices, ratings)
PADDING = 0x01       # constant padding without usage (Cnst, Array)

FEATURE, INPUT = "F", "I"
REPORT_TYPES = {1: INPUT, 3: FEATURE}  # high byte of wValue in GET_REPORT/SET_REPORT

Request = namedtuple("Request", "request_type request value index length data answer")


# ---- the model table ------------------------------------------------------------------------

class Coll:
    """A collection: `name` (usage name or (page, usage)), `kind` (0 physical, 1 application,
    2 logical, 0x81.. numbered), children in order."""

    def __init__(self, name, children, kind=0x00, usage4=False):
        self.name, self.children, self.kind, self.usage4 = name, children, kind, usage4


class Item:
    """One main item: `names` (one usage per field; fewer names than `count`: the last names the
    rest as an array; none: padding), its report and layout, logical and physical ranges, unit
    and unit exponent, flags, whether Input fields of the same usages follow it in the same
    report ID, and the initial raw `value` (one for all fields, or a list, one per field)."""

    def __init__(self, names, report, size=8, count=None, lmin=0, lmax=None, pmin=0, pmax=0, unit=None,
                 exp=None, flags=CONST_VOL, kind=FEATURE, input=False, usage4=False, value=0):
        self.names = [names] if isinstance(names, (str, tuple)) else list(names)
        self.report, self.size = report, size
        self.count = count if count is not None else max(1, len(self.names))
        self.lmin = lmin
        self.lmax = lmax if lmax is not None else (1 << size) - 1 if lmin >= 0 else (1 << (size - 1)) - 1
        self.pmin, self.pmax, self.unit, self.flags, self.kind = pmin, pmax, unit, flags, kind
        self.exp = exp if exp is not None else UNITS[unit][1]
        self.input, self.usage4, self.value = input, usage4, value


def F(names, report, **kw):
    return Item(names, report, **kw)


class Selector(Item):
    """A HID Array main item (flags bit 1 clear): `count` slots of `size` bits, each holding the
    usage ID, from `first` to `last` of `page` (Usage Minimum and Maximum), of a condition that
    is on; a value outside that range (0) is an empty slot. Named `label` in the model's paths."""

    def __init__(self, label, page, first, last, report, count, size=8, kind=INPUT):
        Item.__init__(self, [], report, size=size, count=count, lmin=first, lmax=last, flags=0x00, kind=kind)
        self.label, self.page, self.first, self.last = label, page, first, last


def pad(report, size, kind=FEATURE):
    return Item([], report, size=size, count=1, flags=PADDING, kind=kind)


class Field:
    """One field of a report as the device lays it out: `path` (dotted usage names, "" for
    padding), bit `offset` after the report ID byte, `size`, logical and physical range, the
    engineering scale, flags and the raw value."""

    def __init__(self, path, kind, report, offset, item):
        self.path, self.kind, self.report, self.offset, self.item = path, kind, report, offset, item
        self.size, self.lmin, self.lmax = item.size, item.lmin, item.lmax
        self.pmin, self.pmax = item.pmin, item.pmax
        self.scale = 10.0 ** (_signed_nibble(item.exp) - UNITS[item.unit][1])
        self.source = None  # what sets the raw value from the device's state (HidUps.bind)
        self.raw = item.value

    constant = property(lambda self: bool(self.item.flags & 1))
    signed = property(lambda self: self.lmin < 0)

    def to_value(self, raw):
        """Raw logical value -> engineering value (physical scaling, then the unit exponent)."""
        if self.pmin or self.pmax:
            raw = self.pmin + (raw - self.lmin) * (self.pmax - self.pmin) / float(self.lmax - self.lmin)
        v = raw * self.scale
        return int(round(v)) if abs(v - round(v)) < 1e-9 else v

    def to_raw(self, value):
        v = value / self.scale
        if self.pmin or self.pmax:  # a coarser unit on the wire: a time left rounds up
            v = self.lmin + (v - self.pmin) * (self.lmax - self.lmin) / float(self.pmax - self.pmin)
            return int(math.ceil(v - 1e-9))
        return int(round(v))

    def value(self):
        return self.to_value(self.raw)


def _signed_nibble(e):
    return e - 16 if e > 7 else e


# ---- the descriptor encoder -----------------------------------------------------------------

def _item(prefix, value, signed, allow_empty=False):
    """A short item: prefix (tag and type, size bits clear) and its data in the fewest bytes
    (0 when allowed and the value is 0; then 1, 2 or 4 bytes, signed or unsigned)."""
    if allow_empty and value == 0:
        return bytes([prefix])
    for n, code in ((1, 1), (2, 2), (4, 3)):
        lo, hi = (-(1 << (8 * n - 1)), (1 << (8 * n - 1)) - 1) if signed else (0, (1 << (8 * n)) - 1)
        if lo <= value <= hi:
            return bytes([prefix | code]) + (value & ((1 << (8 * n)) - 1)).to_bytes(n, "little")
    raise ValueError("value %d does not fit an item" % value)


TAG = {"umin": 0x18, "umax": 0x28, "page": 0x04, "lmin": 0x14, "lmax": 0x24, "pmin": 0x34, "pmax": 0x44, "exp": 0x54, "unit": 0x64,
       "size": 0x74, "id": 0x84, "count": 0x94, "usage": 0x08, "collection": 0xA0, "end": 0xC0,
       FEATURE: 0xB0, INPUT: 0x80}


# Ways some devices write their items apart from the HID class's rules, which hosts meet:
#   "unsigned-bounds"  logical bounds written unsigned in the fewest bytes (255 as the one byte
#                      0xFF, which the class reads as -1; 65535 as 0xFFFF)
#   "exponent-byte"    the unit exponent as a whole signed byte (-1 as 0xFF, not the nibble 0x0F)
#   "non-volatile"     every named Feature field flagged 0x02 (Data, Variable, Absolute, Non
#                      Volatile), constants and changing measures alike; the device still
#                      refuses writes to its read-only fields
QUIRKS = ("unsigned-bounds", "exponent-byte", "non-volatile")


class Encoder:
    """Walks a model table: emits the report descriptor (global items only when they change, as
    devices do) and lays out the fields of every report."""

    def __init__(self, quirks=()):
        self.quirks = set(quirks)
        assert self.quirks <= set(QUIRKS), quirks
        self.out = bytearray()
        self.globals = {"pmin": 0, "pmax": 0, "unit": 0, "exp": 0}  # their initial state
        self.fields = []
        self.ends = {}  # (kind, report) -> bits used

    def emit_global(self, key, value, signed=False, allow_empty=False):
        if self.globals.get(key) != value:
            self.globals[key] = value
            self.out += _item(TAG[key], value, signed, allow_empty)

    def emit_usage(self, name, usage4):
        page, usage = USAGES[name] if isinstance(name, str) else name
        if usage4:  # a 4-byte usage carrying its own page; the page in effect stays
            self.out += bytes([TAG["usage"] | 3]) + ((page << 16) | usage).to_bytes(4, "little")
            return
        self.emit_global("page", page)
        self.out += _item(TAG["usage"], usage, False)

    def walk(self, node, path):
        if isinstance(node, Coll):
            self.emit_usage(node.name, node.usage4)
            self.out += _item(TAG["collection"], node.kind, False)
            name = node.name if isinstance(node.name, str) else "(0x%04x/0x%02x)" % node.name
            if node.kind >= 0x80:
                name += "[%d]" % (node.kind & 0x7F)
            for child in node.children:
                self.walk(child, path + [name])
            self.out += bytes([TAG["end"]])
        else:
            self.main(node, path)
            if node.input:
                twin = Item(node.names, node.report, size=node.size, count=node.count, lmin=node.lmin,
                            lmax=node.lmax, pmin=node.pmin, pmax=node.pmax, unit=node.unit, exp=node.exp,
                            flags=0x02, kind=INPUT, usage4=node.usage4, value=node.value)
                self.main(twin, path)

    def main(self, it, path):
        # Usages of one main item from several pages carry their own page (4-byte usages): the
        # page in effect when the main item comes would otherwise name them all.
        pages = {(USAGES[n] if isinstance(n, str) else n)[0] for n in it.names}
        for name in it.names:
            self.emit_usage(name, it.usage4 or len(pages) > 1)
        selector = isinstance(it, Selector)
        if selector:
            self.emit_global("page", it.page)
            self.out += _item(TAG["umin"], it.first, False) + _item(TAG["umax"], it.last, False)
        self.emit_global("id", it.report)
        self.emit_global("size", it.size)
        self.emit_global("count", it.count)
        if it.names or selector:
            unsigned = "unsigned-bounds" in self.quirks and it.lmin >= 0
            self.emit_global("lmin", it.lmin, not unsigned, allow_empty=True)
            self.emit_global("lmax", it.lmax, not unsigned)
            self.emit_global("pmin", it.pmin, True, allow_empty=True)
            self.emit_global("pmax", it.pmax, True, allow_empty=True)
            code = UNITS[it.unit][0]
            self.emit_global("unit", code, False, allow_empty=True)
            if "exponent-byte" in self.quirks:
                self.emit_global("exp", _signed_nibble(it.exp & 0x0F), True, allow_empty=True)
            else:
                self.emit_global("exp", it.exp & 0x0F, False, allow_empty=True)
        flags = it.flags
        if "non-volatile" in self.quirks and it.kind == FEATURE and it.names and not selector:
            flags = 0x02
        self.out += _item(TAG[it.kind], flags, False)
        key = (it.kind, it.report)
        at = self.ends.get(key, 0)
        for i in range(it.count):
            name = it.names[min(i, len(it.names) - 1)] if it.names else None
            if selector:
                label = ".".join(path + [it.label])
            elif name is None:
                label = ""
            else:
                label = name if isinstance(name, str) else "(0x%04x/0x%02x)" % name
                label = ".".join(path + [label])  # the elements of an array share it
            field = Field(label, it.kind, it.report, at, it)
            if isinstance(it.value, (list, tuple)):
                field.raw = it.value[min(i, len(it.value) - 1)]
            self.fields.append(field)
            at += it.size
        self.ends[key] = at


# ---- the device -----------------------------------------------------------------------------

class ManualClock:
    """A clock the test moves: `advance(seconds)`."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


# Values the device shows, from its state: (path pattern, value of the state). A field whose
# path matches takes the value (in engineering units); fields no pattern names keep their own.
STATE_TABLE = [
    (r"UPS\.PowerSummary\.PresentStatus\.ACPresent", lambda u: int(not u.on_battery)),
    (r"UPS\.PowerSummary\.PresentStatus\.Discharging", lambda u: int(u.on_battery and u.output_on)),
    (r"UPS\.PowerSummary\.PresentStatus\.Charging", lambda u: int(not u.on_battery and u.charge < 100)),
    (r"UPS\.PowerSummary\.PresentStatus\.FullyCharged", lambda u: int(not u.on_battery and u.charge >= 100)),
    (r"UPS\.PowerSummary\.PresentStatus\.BelowRemainingCapacityLimit", lambda u: int(u.low_battery())),
    (r"UPS\.PowerSummary\.PresentStatus\.ShutdownImminent", lambda u: int(u.on_battery and u.low_battery())),
    (r"UPS\.PowerSummary\.PresentStatus\.Overload", lambda u: int(u.overload or u.load > 100)),
    (r"UPS\.PowerSummary\.PresentStatus\.InternalFailure", lambda u: int(u.internal_failure)),
    (r"UPS\.PowerSummary\.PresentStatus\.NeedReplacement", lambda u: int(u.need_replacement)),
    (r"UPS\.PowerSummary\.PresentStatus\.Good", lambda u: int(not u.internal_failure)),
    (r"UPS\.PowerSummary\.PresentStatus\.BatteryPresent", lambda u: 1),
    (r"UPS\.PowerSummary\.PresentStatus\.(RemainingTimeLimitExpired|FullyDischarged)",
     lambda u: int(u.on_battery and u.charge <= 0)),
    (r"UPS\.PowerSummary\.RemainingCapacity|UPS\.BatterySystem\.Battery\.RemainingCapacity", lambda u: u.charge),
    (r"UPS\.PowerSummary\.RunTimeToEmpty|UPS\.BatterySystem\.Battery\.RunTimeToEmpty", lambda u: u.runtime),
    (r"UPS\.PowerSummary\.PercentLoad|UPS\.PowerConverter\.Output\.PercentLoad",
     lambda u: u.load if u.output_on else 0),
    (r"UPS\.PowerConverter\.Output\.ActivePower", lambda u: int(u.load * 9) if u.output_on else 0),
    (r"UPS\.PowerConverter\.Output\.ApparentPower", lambda u: int(u.load * 15) if u.output_on else 0),
    (r"UPS\.PowerConverter\.Output\.Voltage", lambda u: 230 if u.output_on else 0),
    (r"UPS\.PowerConverter\.Output\.Current", lambda u: u.load * 0.065 if u.output_on else 0),
    (r"UPS\.PowerConverter\.Input(\[1\])?\.Voltage", lambda u: 0 if u.on_battery else 231),
    (r"UPS\.PowerConverter\.Input(\[1\])?\.Frequency", lambda u: 0 if u.on_battery else 50),
    (r"UPS\.PowerConverter\.Input(\[1\])?\.PresentStatus\.(Used|Good)", lambda u: int(not u.on_battery)),
    (r"UPS\.PowerConverter\.Input(\[1\])?\.PresentStatus\.VoltageOutOfRange", lambda u: int(u.on_battery)),
    (r"UPS\.PowerConverter\.PresentStatus\.(Overload)", lambda u: int(u.overload or u.load > 100)),
    (r"UPS\.PowerConverter\.PresentStatus\.InternalFailure", lambda u: int(u.internal_failure)),
    (r"UPS\.BatterySystem\.Battery\.PresentStatus\.NeedReplacement", lambda u: int(u.need_replacement)),
    (r"UPS\.BatterySystem\.Charger\.PresentStatus\.Used", lambda u: int(not u.on_battery and u.charge < 100)),
    (r"UPS\.BatterySystem\.Battery\.Voltage", lambda u: round(24 + 3.2 * u.charge / 100.0, 1)),
]

# Output groups whose countdowns the device runs: (path of the group's collection, outlet key).
# The whole output is key 0; outlet n is key n.
GROUP_PATTERN = re.compile(r"^(UPS\.PowerSummary|UPS\.OutletSystem\.Outlet(?:\[(\d+)\])?)\."
                           r"(DelayBeforeShutdown|DelayBeforeStartup|DelayBeforeReboot)$")


class HidUps:
    """A HID Power Device UPS built from `table` (a Coll tree). State the test drives:
    on_battery, charge, runtime, load, overload, internal_failure, need_replacement (use `set()`),
    `outlet(n, on)`; `clock` (default time.monotonic; a ManualClock for tests that move time)."""

    def __init__(self, name, table, vendor, product, strings, release=0x0100, clock=None, restart_delay=10,
                 input_queue=32, quirks=(), state_file=None):
        self.name, self.vendor, self.product, self.release = name, vendor, product, release
        self.strings = dict(strings)
        self.clock = clock or time.monotonic
        self.restart_delay = restart_delay
        self.quirks = tuple(quirks)
        self.state_file, self.state_stamp = state_file, None
        enc = Encoder(quirks)
        enc.walk(table, [])
        self.descriptor = bytes(enc.out)
        self.fields = enc.fields
        self.reports = {}  # (kind, id) -> [fields]
        for f in self.fields:
            self.reports.setdefault((f.kind, f.report), []).append(f)
        self.by_path = {}
        for f in self.fields:
            if f.path:
                self.by_path.setdefault(f.path, []).append(f)
        self.lock = threading.RLock()
        self.requests = []
        self.request_limit = 100000  # the most recent kept (long runs)
        self.inputs = []
        self.input_queue = input_queue
        self.on_battery, self.charge, self.runtime, self.load = False, 100, 2400, 30
        self.overload = self.internal_failure = self.need_replacement = False
        self.output_on = True
        self.outlets = {n: True for n in self.outlet_numbers()}
        self.timers = {}  # (group key, "shutdown" | "startup") -> deadline
        self.awaiting_power = set()  # groups to switch on when mains comes back
        self.bind()
        self.sync(queue=False)
        self.last_inputs = {rid: self.report(INPUT, rid) for (kind, rid) in self.reports if kind == INPUT}

    # ---- layout ------------------------------------------------------------------------------

    def outlet_numbers(self):
        keys = set()
        for f in self.fields:
            m = GROUP_PATTERN.match(f.path)
            if m and m.group(1) != "UPS.PowerSummary":
                keys.add(int(m.group(2) or 1))
        return sorted(keys)

    def report_ids(self, kind=FEATURE):
        return sorted(rid for (k, rid) in self.reports if k == kind)

    def report_length(self, kind, rid):
        fields = self.reports[(kind, rid)]
        return 1 + (max(f.offset + f.size for f in fields) + 7) // 8

    def feature_paths(self):
        return [f.path for f in self.fields if f.kind == FEATURE and f.path]

    def field(self, path, kind=FEATURE):
        found = next((f for f in self.by_path.get(path, ()) if f.kind == kind), None)
        if found is None:
            raise KeyError("%s (%s)" % (path, kind))
        return found

    def hid_descriptor(self):
        n = len(self.descriptor)
        return bytes([9, 0x21, 0x11, 0x01, 0, 1, 0x22, n & 0xFF, n >> 8])

    def device_descriptor(self):
        return bytes([18, 1, 0x00, 0x02, 0, 0, 0, 8]) + self.vendor.to_bytes(2, "little") + \
            self.product.to_bytes(2, "little") + self.release.to_bytes(2, "little") + \
            bytes([1 if 1 in self.strings else 0, 2 if 2 in self.strings else 0, 3 if 3 in self.strings else 0, 1])

    def config_descriptor(self):
        body = bytes([9, 4, 0, 0, 1, 3, 0, 0, 0]) + self.hid_descriptor() + bytes([7, 5, 0x81, 3, 8, 0, 10])
        total = 9 + len(body)
        return bytes([9, 2, total & 0xFF, total >> 8, 1, 1, 0, 0x80, 50]) + body

    # ---- reports -----------------------------------------------------------------------------

    def report(self, kind, rid):
        out = bytearray(self.report_length(kind, rid))
        out[0] = rid
        for f in self.reports[(kind, rid)]:
            raw = f.raw & ((1 << f.size) - 1)
            for b in range(f.size):
                if raw >> b & 1:
                    bit = f.offset + b
                    out[1 + bit // 8] |= 1 << (bit % 8)
        return bytes(out)

    @staticmethod
    def unpack(field, data):
        raw = 0
        for b in range(field.size):
            bit = field.offset + b
            if data[1 + bit // 8] >> (bit % 8) & 1:
                raw |= 1 << b
        if field.signed and raw >> (field.size - 1) & 1:
            raw -= 1 << field.size
        return raw

    # ---- what the test drives and reads ------------------------------------------------------

    STATE_KEYS = ("on_battery", "charge", "runtime", "load", "overload", "internal_failure", "need_replacement")

    def set(self, **state):
        """Changes the state (STATE_KEYS); Input reports of changed fields are queued."""
        with self.lock:
            for key, value in state.items():
                if key not in self.STATE_KEYS:
                    raise KeyError(key)
                setattr(self, key, value)
            if not self.on_battery:
                for group in sorted(self.awaiting_power):
                    self.switch(group, True)
                self.awaiting_power.clear()
            self.tick()

    def load_state(self):
        """Applies the JSON state file, when one is given and it changed since last read: keys
        of STATE_KEYS (others, such as those of other simulators sharing the file, are left),
        and "outlets": {"2": false, ...}."""
        if not self.state_file:
            return
        try:
            st = os.stat(self.state_file)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
            if stamp == self.state_stamp:
                return
            with open(self.state_file) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return
        self.state_stamp = stamp
        for n, on in dict(data.get("outlets", {})).items():
            self.outlets[int(n)] = bool(on)
        self.set(**{k: v for k, v in data.items() if k in self.STATE_KEYS})

    def outlet(self, n, on):
        with self.lock:
            self.outlets[n] = on
            self.tick()

    def value(self, path, kind=FEATURE):
        """The engineering value of a field, as the device would report it now."""
        with self.lock:
            self.tick()
            return self.field(path, kind).value()

    def writes(self):
        """[(report ID, bytes)] of the SET_REPORT requests the device accepted."""
        return [(r.value & 0xFF, r.data) for r in self.requests if r.request_type == 0x21 and r.request == 0x09
                and r.answer is not None]

    def low_battery(self):
        limit = self.by_path.get("UPS.PowerSummary.RemainingCapacityLimit")
        return self.charge <= (limit[0].value() if limit else 20)

    def pop_input(self):
        with self.lock:
            self.load_state()
            if self.timers:  # only countdowns change the device between requests
                self.tick()
            return self.inputs.pop(0) if self.inputs else None

    # ---- time and countdowns -----------------------------------------------------------------

    def switch(self, group, on):
        if group == 0:
            self.output_on = on
        else:
            self.outlets[group] = on

    def tick(self):
        """Runs the countdowns that are due, in the order they fall due, then refreshes the
        fields and queues Input reports."""
        now = self.clock()
        while True:
            due = [(t, key) for key, t in self.timers.items() if t <= now]
            if not due:
                break
            at, (group, what) = min(due)
            del self.timers[(group, what)]
            if what == "shutdown":
                self.switch(group, False)
                self.awaiting_power.discard(group)
            elif what == "reboot":
                self.switch(group, False)
                self.timers[(group, "startup")] = at + self.restart_delay
            elif self.on_battery:
                self.awaiting_power.add(group)
            else:
                self.switch(group, True)
        if self.on_battery and self.charge <= 0:
            self.output_on = False
            self.awaiting_power.add(0)
        self.sync()

    def group_of(self, path):
        m = GROUP_PATTERN.match(path)
        if not m:
            return None, None
        group = 0 if m.group(1) == "UPS.PowerSummary" else int(m.group(2) or 1)
        return group, {"DelayBeforeShutdown": "shutdown", "DelayBeforeStartup": "startup",
                       "DelayBeforeReboot": "reboot"}[m.group(3)]

    def bind(self):
        """Ties each field to what sets it: a countdown, an outlet's switch, a row of STATE_TABLE,
        or nothing (the field keeps what it holds or what the host wrote)."""
        for f in self.fields:
            group, what = self.group_of(f.path)
            m = re.match(r"^UPS\.OutletSystem\.Outlet(?:\[(\d+)\])?\.PresentStatus\.SwitchOnOff$", f.path)
            if isinstance(f.item, Selector):
                f.source = ("selector", f.item)
            elif what:
                f.source = ("timer", group, what)
            elif m:
                f.source = ("outlet", int(m.group(1) or 1))
            else:
                f.source = next((("state", fn) for pattern, fn in STATE_TABLE if re.fullmatch(pattern, f.path)), None)

    def conditions(self):
        """Usage IDs (Power Device page) of the conditions that are on, in usage order."""
        table = ((0x62, self.internal_failure), (0x63, self.on_battery), (0x65, self.overload or self.load > 100),
                 (0x69, self.on_battery and self.low_battery()), (0x72, 0 in self.awaiting_power))
        return [usage for usage, on in table if on]

    def switchable(self, path):
        """False for a countdown of an outlet whose `Switchable` setting is 0 (the main outlet of
        a unit cannot be switched on its own: the device refuses its delays)."""
        outlet = path.rsplit(".", 1)[0]
        if outlet == "UPS.PowerSummary":
            return True
        setting = [f for f in self.by_path.get(outlet + ".Switchable", ()) if f.kind == FEATURE]
        return not setting or setting[0].raw != 0

    def sync(self, queue=True):
        now = self.clock()
        for f in self.fields:
            if f.source is None:
                continue
            if f.source[0] == "timer":
                deadline = self.timers.get(f.source[1:])
                f.raw = f.lmin if deadline is None else f.to_raw(max(0, math.ceil(deadline - now - 1e-9)))
            elif f.source[0] == "outlet":
                f.raw = int(self.output_on and self.outlets.get(f.source[1], True))
            elif f.source[0] == "selector":
                slots = self.reports[(f.kind, f.report)]
                on = [u for u in self.conditions() if f.item.first <= u <= f.item.last]
                i = [x for x in slots if x.item is f.item].index(f)
                f.raw = on[i] if i < len(on) else 0
            else:
                f.raw = max(f.lmin, min(f.lmax, f.to_raw(f.source[1](self))))
        if queue:
            for (kind, rid) in self.reports:
                if kind != INPUT:
                    continue
                now_bytes = self.report(INPUT, rid)
                if now_bytes != self.last_inputs.get(rid):
                    self.last_inputs[rid] = now_bytes
                    self.inputs.append(now_bytes)
                    del self.inputs[:-self.input_queue]

    # ---- control requests --------------------------------------------------------------------

    def control(self, setup, data=b""):
        """The answer to one control transfer (8 setup bytes, host-to-device data)."""
        rt, rq = setup[0], setup[1]
        value, index, length = (int.from_bytes(setup[i:i + 2], "little") for i in (2, 4, 6))
        with self.lock:
            self.load_state()
            self.tick()
            answer = self.answer(rt, rq, value, index, length, bytes(data))
            if answer is not None and rt & 0x80:
                answer = answer[:length]
            self.requests.append(Request(rt, rq, value, index, length, bytes(data), answer))
            del self.requests[:-self.request_limit]
            return answer

    def answer(self, rt, rq, value, index, length, data):
        kind, number = value >> 8, value & 0xFF
        if rt == 0x80 and rq == 0x06:  # standard GET_DESCRIPTOR
            if kind == 1 and number == 0:
                return self.device_descriptor()
            if kind == 2 and number == 0:
                return self.config_descriptor()
            if kind == 3 and number == 0:
                return bytes([4, 3, 0x09, 0x04])
            if kind == 3 and number in self.strings:
                text = self.strings[number].encode("utf-16-le")[:252]
                return bytes([2 + len(text), 3]) + text
            return None
        if index != 0:  # interface requests name interface 0, the only one
            return None
        if rt == 0x81 and rq == 0x06 and value == 0x2100:
            return self.hid_descriptor()
        if rt == 0x81 and rq == 0x06 and value == 0x2200:
            return self.descriptor
        if rt == 0xA1 and rq == 0x01 and REPORT_TYPES.get(kind) and (REPORT_TYPES[kind], number) in self.reports:
            return self.report(REPORT_TYPES[kind], number)
        if rt == 0x21 and rq == 0x09 and kind == 3 and (FEATURE, number) in self.reports:
            return self.set_report(number, data)
        if rt == 0x21 and rq == 0x0A:  # SET_IDLE: reports go out on change only, as they do
            return b""
        return None

    def set_report(self, rid, data):
        fields = self.reports[(FEATURE, rid)]
        if len(data) != self.report_length(FEATURE, rid) or data[0] != rid:
            return None
        if all(f.constant for f in fields):
            return None
        new = {}
        for f in fields:
            if f.source and f.source[0] == "timer" and not self.switchable(f.path):
                return None
            raw = self.unpack(f, data)
            if f.constant:
                if raw != self.unpack(f, self.report(FEATURE, rid)):
                    return None
                continue
            if not f.lmin <= raw <= f.lmax:
                return None
            new[id(f)] = raw
        for f in fields:
            if id(f) not in new:
                continue
            group, what = self.group_of(f.path)
            if what:
                seconds = f.to_value(new[id(f)])
                if seconds < 0:
                    self.timers.pop((group, what), None)
                    if what != "shutdown":
                        self.awaiting_power.discard(group)
                else:
                    self.timers[(group, what)] = self.clock() + seconds
            else:
                f.raw = new[id(f)]
        self.tick()
        return b""

    # ---- export ------------------------------------------------------------------------------

    def model_file(self, bus=1, address=4, kernel_driver=True):
        """This device in its current state as a static model file of the USB stand-in and the
        script replayer: descriptors, strings, and GET_REPORT answers of every report."""
        with self.lock:
            self.tick()
            lines = ["# %s, exported by tests/sim/hid_ups.py" % self.name,
                     "device %d %d 0x%04x 0x%04x" % (bus, address, self.vendor, self.product),
                     "hid %d" % len(self.descriptor), "report-descriptor " + self.descriptor.hex()]
            lines += ["string %d %s" % (i, s.replace("#", " ")) for i, s in sorted(self.strings.items())]
            if kernel_driver:
                lines.append("kernel-driver")
            lines.append("control 0x21 0x0a 0x0000 0 ok")
            for kind, code in ((FEATURE, 3), (INPUT, 1)):
                for rid in self.report_ids(kind):
                    lines.append("control 0xa1 0x01 0x%04x 0 data %s" % (code << 8 | rid, self.report(kind, rid).hex()))
            return "\n".join(lines) + "\n"


# ---- the models -----------------------------------------------------------------------------

MINUTES = dict(lmin=-1, lmax=32767, pmin=-60, pmax=1966020, unit="s", exp=0)  # a delay in minutes on the wire


def desktop_table():
    """A small desktop UPS: one Input+Feature status report, a handful of feature reports, one
    switchable outlet (a physical collection, no index), 2- and 3-byte items."""
    status = ["ACPresent", "Charging", "Discharging", "BelowRemainingCapacityLimit", "ShutdownImminent",
              "Overload", "NeedReplacement", "InternalFailure"]
    return Coll("UPS", [
        Coll("PowerSummary", [
            F("iProduct", 1, flags=CONST, value=2), F("iSerialNumber", 1, flags=CONST, value=3),
            F("iManufacturer", 1, flags=CONST, value=1),
            F("iName", 2, flags=CONST, value=2),
            Coll("PresentStatus", [F(status, 3, size=1, lmax=1, input=True), ], kind=0x02),
            F("RemainingCapacity", 3, lmax=100, input=True),
            F("RunTimeToEmpty", 3, size=16, lmax=0xFFFF, unit="s", input=True),
            F("PercentLoad", 4, lmax=100),
            F("Voltage", 4, size=16, lmax=0xFFFF, unit="V", exp=5, value=2400),  # hundredths of a volt
            F("RemainingCapacityLimit", 5, lmax=100, flags=DATA, value=20),
            F("DelayBeforeShutdown", 6, size=16, lmin=-1, lmax=32767, unit="s", flags=DATA_VOL, value=-1),
            F("DelayBeforeStartup", 7, size=16, lmin=-1, lmax=32767, unit="s", flags=DATA_VOL, value=-1),
            F("AudibleAlarmControl", 8, size=2, lmin=1, lmax=3, flags=DATA, value=2), pad(8, 6),
        ], kind=0x00),
        Coll("PowerConverter", [
            Coll("Input", [F("Voltage", 9, size=16, lmax=0xFFFF, unit="V", exp=7),
                           F("Frequency", 9, lmax=100, unit="Hz")]),
            Coll("Output", [F("Voltage", 10, size=16, lmax=0xFFFF, unit="V", exp=7),
                            F("ConfigVoltage", 10, size=16, lmax=0xFFFF, unit="V", exp=7, flags=CONST, value=230)]),
        ]),
        Coll("OutletSystem", [
            Coll("Outlet", [
                F("Switchable", 11, size=1, lmax=1, flags=CONST, value=1),
                pad(11, 7),
                Coll("PresentStatus", [F("SwitchOnOff", 12, size=1, lmax=1, input=True), pad(12, 7)], kind=0x02),
            ]),
        ]),
    ], kind=0x01)


def desktop_ups(clock=None, state_file=None):
    return HidUps("sim_desktop", desktop_table(), vendor=0x0764, product=0x0501, release=0x0200, clock=clock,
                  strings={1: "Simtek", 2: "Sim Desk 650", 3: "SD650A0001"}, state_file=state_file)


def budget_table():
    """A low-cost unit of yet another make: unnumbered physical collections, the product named
    only by `UPS.PowerSummary.iName` (no iProduct), several measures and limits in one report,
    battery status bits in an Input report of their own, no outlet."""
    status = ["ACPresent", "Charging", "Discharging", "BelowRemainingCapacityLimit", "FullyCharged",
              "ShutdownImminent", "Overload", "NeedReplacement"]
    return Coll("UPS", [
        Coll("PowerSummary", [
            F(["iName", "iManufacturer", "iSerialNumber"], 1, flags=CONST, value=[2, 1, 3]),
            F("Rechargeable", 1, size=1, lmax=1, flags=CONST, value=1), pad(1, 7),
            F(["DesignCapacity", "FullChargeCapacity", "WarningCapacityLimit"], 2, lmax=255, flags=CONST,
              value=[100, 100, 50]),
            F("RemainingCapacityLimit", 2, lmax=255, flags=DATA, value=10),
            Coll("PresentStatus", [F(status, 3, size=1, lmax=1, input=True)], kind=0x02),
            F("RemainingCapacity", 4, lmax=255, input=True),
            F("RunTimeToEmpty", 4, size=16, lmax=0xFFFF, unit="s", input=True),
            F("DelayBeforeShutdown", 5, size=16, lmin=-1, lmax=32767, unit="s", flags=DATA_VOL, value=-1),
            F("DelayBeforeStartup", 6, size=16, lmin=-1, lmax=32767, unit="s", flags=DATA_VOL, value=-1),
            F("Voltage", 7, size=16, lmax=0xFFFF, unit="V", exp=5, value=1320),
        ]),
        Coll("PowerConverter", [
            Coll("Input", [F("Voltage", 8, size=16, lmax=0xFFFF, unit="V", exp=7),
                           F("Frequency", 8, size=16, lmax=0xFFFF, unit="Hz", exp=0x0F)]),
            Coll("Output", [F("Voltage", 9, size=16, lmax=0xFFFF, unit="V", exp=7),
                            F("PercentLoad", 9, lmax=255)]),
        ]),
    ], kind=0x01)


def budget_ups(clock=None, state_file=None):
    """Its descriptor bends rules of the class (QUIRKS: bounds, exponent, and every Feature
    field flagged Non Volatile), and its serial string is all zeros, as many low-cost units
    ship."""
    return HidUps("sim_budget", budget_table(), vendor=0x0D9F, product=0x0004, release=0x0001, clock=clock,
                  strings={1: "Budget Power", 2: "BP 800", 3: "000000000000"},
                  quirks=("unsigned-bounds", "exponent-byte", "non-volatile"), state_file=state_file)


def _converter_input(n, report):
    """Input[n] of the rack model: measures, transfer settings and status bits."""
    return Coll("Input", [
        F("InputID", report, flags=CONST, value=n), F("FlowID", report, flags=CONST, value=n),
        F("Voltage", report + 1, size=16, lmax=0xFFFF, unit="V", exp=6),  # tenths of a volt
        F("Frequency", report + 1, size=16, lmax=0xFFFF, unit="Hz", exp=0x0E),  # hundredths
        F("Current", report + 1, size=16, lmin=-32768, lmax=32767, unit="A", exp=0x0F),
        F("ActivePower", report + 1, size=24, lmax=0xFFFFFF, unit="W", exp=7),
        F("LowVoltageTransfer", report + 2, size=16, lmax=0xFFFF, unit="V", exp=7, flags=DATA, value=160 + n),
        F("HighVoltageTransfer", report + 2, size=16, lmax=0xFFFF, unit="V", exp=7, flags=DATA, value=280 - n),
        F("ConfigVoltage", report + 2, size=16, lmax=0xFFFF, unit="V", exp=7, flags=CONST, value=230),
        F("ConfigFrequency", report + 2, lmax=255, unit="Hz", flags=CONST, value=50),
        Coll("PresentStatus", [
            F(["Used", "Good", "VoltageOutOfRange", "FrequencyOutOfRange", "Buck", "Boost"], report + 3, size=1,
              lmax=1, input=True),
            pad(report + 3, 2), pad(report + 3, 2, kind=INPUT),
        ], kind=0x02),
    ], kind=0x80 | n)


def _outlet(n, report):
    switchable = CONST if n == 1 else DATA
    return Coll("Outlet", [
        F("OutletID", report, flags=CONST, value=n), F("FlowID", report, flags=CONST, value=4 if n > 1 else 1),
        F("iName", report, flags=CONST, value=4 + n),
        Coll("PresentStatus", [
            F(["SwitchOnOff", "Switchable"], report + 1, size=1, lmax=1, input=True, value=[1, int(n > 1)]),
            pad(report + 1, 6), pad(report + 1, 6, kind=INPUT)], kind=0x02),
        F("DelayBeforeShutdown", report + 2, size=16, **dict(MINUTES, flags=DATA_VOL, value=-1)) if n == 3 else
        F("DelayBeforeShutdown", report + 2, size=16, lmin=-1, lmax=32767, unit="s", flags=DATA_VOL, value=-1),
        F("DelayBeforeStartup", report + 3, size=16, lmin=-1, lmax=32767, unit="s", flags=DATA_VOL, value=-1),
        F("StartupTimer", report + 4, size=16, lmin=-1, lmax=32767, unit="s", flags=DATA, value=3 * n,
          usage4=True),
        F("ActivePower", report + 5, size=16, lmax=0xFFFF, unit="W", exp=7),
        F("ApparentPower", report + 5, size=16, lmax=0xFFFF, unit="VA", exp=7),
        F("ECOControl", report + 6, size=2, lmax=2, flags=DATA, value=0, usage4=True), pad(report + 6, 6),
        F("Switchable", report + 7, size=1, lmax=1, flags=switchable, value=int(n > 1)), pad(report + 7, 7),
    ], kind=0x80 | n)


def _vendor_block(n, report):
    """A block of vendor measures and counters (page 0xFFFF), as large units carry for their
    service software: mixed sizes, signed values, an array, named and unnamed usages."""
    return Coll("Statistic", [
        F(["Count", "Energy", "Efficiency"], report, size=16, lmax=0xFFFF),
        F("Temperature", report, size=16, lmin=-2732, lmax=32767, unit="K", exp=0x0F, value=2981),
        F((0xFFFF, 0x3B), report + 1, size=8, count=8, lmax=255),  # an array of 8 unnamed counters
        F([(0xFFFF, 0xD0 + i) for i in range(6)], report + 2, size=32, lmin=-(1 << 31), lmax=(1 << 31) - 1,
          value=-5 * n),
        F([(0xFFFF, 0xD8 + i) for i in range(8)], report + 3, size=4, lmax=15, flags=DATA, value=n % 16),
        F([(0xFFFF, 0xCB + i) for i in range(4)], report + 4, size=12, lmin=-2048, lmax=2047, flags=CONST_VOL),
    ], kind=0x80 | n)


def rack_table():
    """A large rack UPS: every group of the Power Device class, three numbered inputs, output,
    battery system, three outlets (the first not switchable), power modules and vendor blocks."""
    status = ["ACPresent", "Charging", "Discharging", "BelowRemainingCapacityLimit", "FullyCharged",
              "RemainingTimeLimitExpired", "NeedReplacement", "BatteryPresent"]
    status2 = ["ShutdownImminent", "Overload", "InternalFailure", "Good", "CommunicationLost", "FanFailure",
               "EmergencyStop", "OverTemperature", "VoltageOutOfRange", "FrequencyOutOfRange", "Initialized",
               "Tested", "AwaitingPower"]
    summary = Coll("PowerSummary", [
        F("PowerSummaryID", 1, flags=CONST, value=1),
        F(["iProduct", "iSerialNumber", "iManufacturer", "iName", "iModel", "iVersion", "iPartNumber",
           "iDeviceChemistery", "iOEMInformation"], 1, flags=CONST, value=[2, 3, 1, 4, 8, 9, 10, 11, 12]),
        F("Rechargeable", 1, size=1, lmax=1, flags=CONST, value=1), pad(1, 7),
        F("CapacityMode", 1, flags=CONST, value=2),
        F(["DesignCapacity", "FullChargeCapacity"], 1, lmax=100, flags=CONST, value=100),
        F("ConfigVoltage", 2, size=16, lmax=0xFFFF, unit="V", exp=7, flags=CONST, value=230),
        F("ConfigApparentPower", 2, size=32, lmax=0x7FFFFFFF, unit="VA", exp=7, flags=CONST, value=3000),
        F("ConfigActivePower", 2, size=24, lmax=0xFFFFFF, unit="W", exp=7, flags=CONST, value=2700),
        F("ManufacturerDate", 2, size=16, lmax=0xFFFF, flags=CONST, value=(46 << 9) | (3 << 5) | 14),
        F(["CapacityGranularity1", "CapacityGranularity2"], 2, lmax=100, flags=CONST, value=1),
        Coll("PresentStatus", [
            F(status, 3, size=1, lmax=1, input=True), F(status2, 3, size=1, lmax=1, input=True),
            pad(3, 3), pad(3, 3, kind=INPUT)], kind=0x02),
        Selector("Conditions", PAGE_POWER, 0x60, 0x73, 11, count=4),
        F("RemainingCapacity", 4, lmax=100, input=True),
        F("RunTimeToEmpty", 4, size=32, lmax=0x7FFFFFFF, unit="s", input=True),
        F("AverageTimeToFull", 4, size=16, lmax=0xFFFF, unit="s"),
        F("PercentLoad", 5, lmax=255),
        F("Voltage", 5, size=16, lmax=0xFFFF, unit="V", exp=5, value=2700),
        F("Current", 5, size=16, lmin=-32768, lmax=32767, unit="A", exp=0x0E),
        F("Temperature", 5, size=16, lmax=0xFFFF, unit="K", exp=0x0F, value=2981),
        F("RemainingCapacityLimit", 6, lmax=100, flags=DATA, value=20),
        F("WarningCapacityLimit", 6, lmax=100, flags=DATA, value=35),
        F("RemainingTimeLimit", 6, size=16, lmax=0xFFFF, unit="s", flags=DATA, value=120),
        F("DelayBeforeShutdown", 7, size=16, lmin=-1, lmax=32767, unit="s", flags=DATA_VOL, value=-1),
        F("DelayBeforeStartup", 8, size=16, lmin=-1, lmax=32767, unit="s", flags=DATA_VOL, value=-1),
        F("DelayBeforeReboot", 9, size=16, lmin=-1, lmax=32767, unit="s", flags=DATA_VOL, value=-1),
        F("AudibleAlarmControl", 10, size=2, lmin=1, lmax=3, flags=DATA, value=2),
        F("Test", 10, size=3, lmax=6, flags=DATA_VOL, value=0), pad(10, 3),
    ])
    battery = Coll("BatterySystem", [
        F("BatterySystemID", 20, flags=CONST, value=1),
        Coll("Battery", [
            F("BatteryID", 20, flags=CONST, value=1),
            F("Voltage", 21, size=16, lmax=0xFFFF, unit="V", exp=6),
            F("Current", 21, size=16, lmin=-32768, lmax=32767, unit="A", exp=0x0F),
            F("Temperature", 21, size=16, lmax=0xFFFF, unit="K", exp=0x0F, value=2991),
            F("RemainingCapacity", 21, lmax=100),
            F("RunTimeToEmpty", 21, size=32, lmax=0x7FFFFFFF, unit="s"),
            F("CycleCount", 22, size=16, lmax=0xFFFF, value=12),
            F("ConfigVoltage", 22, size=16, lmax=0xFFFF, unit="V", exp=7, flags=CONST, value=72),
            F("ManufacturerDate", 22, size=16, lmax=0xFFFF, flags=CONST, value=(45 << 9) | (11 << 5) | 2),
            Coll("PresentStatus", [F(["Present", "Good", "NeedReplacement", "OverTemperature", "VoltageNotRegulated"],
                                     23, size=1, lmax=1, input=True), pad(23, 3), pad(23, 3, kind=INPUT)],
                 kind=0x02),
        ]),
        Coll("Charger", [
            F("ChargerID", 24, flags=CONST, value=1),
            F("Voltage", 24, size=16, lmax=0xFFFF, unit="V", exp=6, value=810),
            F("Current", 24, size=16, lmin=-32768, lmax=32767, unit="A", exp=0x0F, value=5),
            Coll("PresentStatus", [F(["Used", "Good", "InternalFailure"], 25, size=1, lmax=1), pad(25, 5)],
                 kind=0x02),
        ]),
    ])
    output = Coll("Output", [
        F("OutputID", 40, flags=CONST, value=1), F("FlowID", 40, flags=CONST, value=3),
        F("Voltage", 41, size=16, lmax=0xFFFF, unit="V", exp=6),
        F("Current", 41, size=16, lmin=-32768, lmax=32767, unit="A", exp=0x0F),
        F("Frequency", 41, size=16, lmax=0xFFFF, unit="Hz", exp=0x0E, value=5000),
        F("PercentLoad", 42, lmax=255), F("ActivePower", 42, size=24, lmax=0xFFFFFF, unit="W", exp=7),
        F("ApparentPower", 42, size=24, lmax=0xFFFFFF, unit="VA", exp=7),
        F("PowerFactor", 42, lmax=100, exp=0x0E, value=90, usage4=True),
        F("ConfigVoltage", 43, size=16, lmax=0xFFFF, unit="V", exp=7, flags=DATA, value=230),
        F("ConfigFrequency", 43, lmax=255, unit="Hz", flags=DATA, value=50),
        Coll("PresentStatus", [F(["Overload", "Boost", "Buck", "Good", "Used"], 44, size=1, lmax=1),
                               pad(44, 3)], kind=0x02),
    ])
    converter = Coll("PowerConverter", [
        F("PowerConverterID", 30, flags=CONST, value=1),
        _converter_input(1, 31), _converter_input(2, 35), _converter_input(3, 50),
        output,
        Coll("PresentStatus", [F(["Overload", "InternalFailure", "OverTemperature"], 45, size=1, lmax=1),
                               pad(45, 5)], kind=0x02),
    ])
    outlets = Coll("OutletSystem", [F("OutletSystemID", 60, flags=CONST, value=1)] +
                   [_outlet(n, 60 + 8 * (n - 1) + 1) for n in (1, 2, 3)])
    flows = [Coll("Flow", [
        F("FlowID", 90 + n, flags=CONST, value=n),
        F("ConfigVoltage", 90 + n, size=16, lmax=0xFFFF, unit="V", exp=7, flags=CONST, value=230),
        F("ConfigFrequency", 90 + n, lmax=255, unit="Hz", flags=CONST, value=50),
        F("ConfigApparentPower", 90 + n, size=16, lmax=0xFFFF, unit="VA", exp=7, flags=CONST, value=3000),
        F("ConfigCurrent", 90 + n, size=16, lmax=0xFFFF, unit="A", exp=0x0F, flags=CONST, value=130),
    ], kind=0x80 | n) for n in (1, 2, 3, 4)]
    modules = [Coll("PowerModule", [
        Coll("PresentStatus", [F(["RedundancyLost", "ProtectionLost", "Present", "Good"], 100 + n, size=1, lmax=1),
                               pad(100 + n, 4)], kind=0x02),
        F("Efficiency", 100 + n, lmax=100, exp=0x0E, value=94),
        F("Temperature", 100 + n, size=16, lmax=0xFFFF, unit="K", exp=0x0F, value=3031),
        F("Energy", 100 + n, size=32, lmax=0x7FFFFFFF, unit="J", exp=0x0A, value=123456 * n),
    ], kind=0x80 | n) for n in (1, 2)]
    settings = Coll("Internal", [
        F(["AutomaticRestart", "EnergySaving", "StartOnBattery"], 110, size=1, lmax=1, flags=DATA, value=1),
        pad(110, 5),
        F("SensitivityMode", 111, size=2, lmax=2, flags=DATA, value=0), pad(111, 6),
        F("RestartLevel", 111, lmax=100, flags=DATA, value=0),
        F("iName", 111, flags=CONST, value=0),
        F((0xFFFF, 0x07), 112, size=8, count=16, lmax=255, flags=CONST, value=0x41),  # a vendor text array
    ])
    vendors = [_vendor_block(n, 120 + 5 * (n - 1)) for n in range(1, 15)]
    return Coll("UPS", [summary, battery, converter, outlets] + flows + modules + [settings] + vendors +
                [Coll("Environment", [
                    F("Temperature", 200, size=16, lmin=-2732, lmax=32767, unit="K", exp=0x0F, value=2961),
                    F("Humidity", 200, lmax=100, value=40),
                    Coll("PresentStatus", [F("CommunicationLost", 201, size=1, lmax=1, value=1), pad(201, 7)],
                         kind=0x02),
                ], usage4=True)], kind=0x01)


RACK_STRINGS = {1: "Simtek", 2: "Sim Rack 3000", 3: "SR3K0000042", 4: "Sim Rack 3000 RT", 5: "Outlet 1",
                6: "Outlet 2", 7: "Outlet 3", 8: "SR3K-RT", 9: "FW 02.14", 10: "66071", 11: "PbAc", 12: "Simtek"}


def rack_ups(clock=None, state_file=None):
    return HidUps("sim_rack", rack_table(), vendor=0x0463, product=0xFFFF, release=0x0100, clock=clock,
                  strings=RACK_STRINGS, state_file=state_file)


MODELS = {"sim_budget": budget_ups, "sim_desktop": desktop_ups, "sim_rack": rack_ups}


def write_fixtures(directory):
    """Writes each model's report descriptor as <directory>/<model>.hex (32 bytes a line)."""
    import os
    os.makedirs(directory, exist_ok=True)
    for name, make in sorted(MODELS.items()):
        d = make().descriptor
        lines = ["# %s.hex: report descriptor of the %s model of tests/sim/hid_ups.py (%d bytes)" % (name, name, len(d))]
        lines += [d[i:i + 32].hex() for i in range(0, len(d), 32)]
        with open(os.path.join(directory, name + ".hex"), "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    import argparse
    import os
    import sys
    parser = argparse.ArgumentParser(description="HID UPS models: descriptor fixtures and static model files")
    parser.add_argument("--fixtures", nargs="?", const=os.path.join(os.path.dirname(__file__), "..", "fixtures", "hid"),
                        help="write <model>.hex report descriptors into this directory (default tests/fixtures/hid)")
    parser.add_argument("--model-file", choices=sorted(MODELS), help="print this model as a static model file")
    args = parser.parse_args()
    if args.fixtures:
        write_fixtures(args.fixtures)
    if args.model_file:
        sys.stdout.write(MODELS[args.model_file]().model_file())
