"""test_device_strings.py: a USB UPS whose serial number string holds characters outside ASCII
and a line feed followed by a would-be trace line, found by the real local scan through the
stand-in libusb: its node identifier, as db/rk2.db stores it, is well-formed UTF-8 (U+00E9 and
U+20AC as their own bytes) with the line feed escaped, every text the node stores is UTF-8,
and no line of the agent's traces starts with the text the device sent after its line feed."""
import os
import re
import sqlite3
import time

from harness import BINARY_DIR
from sim.hid_ups import HidUps, desktop_table
from sim.usb_live import LiveUsb

STANDIN = os.path.join(BINARY_DIR, "usbstandin")
FORGED = "2026/01/01-00:00:00.000 | Forged"
SERIAL = "SN-\u00e9\u20ac\n" + FORGED + "\u0085\u007f"
# Spaces removed, controls escaped, the rest as UTF-8.
NODE_ID = ("SN-\u00e9\u20ac\\n" + FORGED.replace(" ", "") + "\\x85\\x7F").encode("utf-8")
CONTROLS = re.compile(rb"[\x00-\x1f\x7f]|\xc2[\x80-\x9f]")


def rows(installation, sql):
    """Rows of a read-only query of db/rk2.db with every text as its bytes."""
    con = sqlite3.connect("file:%s?mode=ro" % installation.path("db/rk2.db"), uri=True, timeout=5)
    con.text_factory = bytes
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def wait_rows(installation, sql, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            found = rows(installation, sql)
        except sqlite3.Error:
            found = []
        if found:
            return found
        time.sleep(0.2)
    raise AssertionError("no rows for %s within %d s:\n%s" % (sql, timeout, installation.agent.output()[-6000:]))


def test_a_usb_serial_with_non_ascii_characters_and_a_line_feed_makes_a_clean_identifier(installation, tmp_path):
    model = HidUps("sim_strings", desktop_table(), vendor=0x0764, product=0x0501, release=0x0200,
                   strings={1: "Simtek\u00ae", 2: "Sim Desk 650", 3: SERIAL})
    with LiveUsb(model, tmp_path / "ups.sock") as live:
        installation.write("model.txt", live.model_line(bus=1, address=4))
        installation.env.update(LD_LIBRARY_PATH=STANDIN, RK2_USB_MODEL=str(installation.path("model.txt")))
        installation.config({"acquisition": {"flushInterval": 500},
                             "scan": {"firstScan": True, "udpScan": False, "usbScan": True, "serialScan": False}})
        installation.debug(verbose={"Scan": 1, "HIDLayer": 1, "NodeManager": 1})
        installation.start()
        nodes = wait_rows(installation, "SELECT nodeID, nodeClass FROM nodes WHERE nodeClass = 'ups_pdc'", 90)
        assert [n[0] for n in nodes] == [NODE_ID], nodes
        wait_rows(installation, "SELECT value FROM status WHERE object = 'System.iManufacturer'", 60)
        out = installation.stop()

    node_id = nodes[0][0]
    node_id.decode("utf-8")  # well-formed
    assert not CONTROLS.search(node_id), node_id
    status = dict((o, v) for n, o, v in rows(installation, "SELECT nodeID, object, value FROM status")
                  if n == node_id)
    assert status[b"System.SerialNumber"] == NODE_ID
    assert status[b"System.iManufacturer"] == "Simtek\u00ae".encode("utf-8")
    for obj, value in status.items():
        if isinstance(value, bytes):
            value.decode("utf-8")  # every text of the node is UTF-8
    # The agent's console is its trace: the device's line feed started no line of its own.
    assert "Node '%s' of class 'ups_pdc' created" % NODE_ID.decode("latin-1") in out, out[-6000:]
    forged = [line for line in out.split("\n") if line.startswith(FORGED)]
    assert not forged, forged
    for name in os.listdir(installation.root):
        if name.startswith("run_") and name.endswith(".log"):
            with open(installation.path(name), "rb") as f:
                trace = f.read()
            assert not re.search(rb"(^|\n)" + re.escape(FORGED.encode()), trace), name
