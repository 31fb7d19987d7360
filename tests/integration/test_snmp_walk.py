"""test_snmp_walk.py: a walk of the SNMP module (class Snmp) ends even when the agent's subtree
never does: an SNMPv1 agent on 127.0.0.1 answers every GETNEXT inside .1.3.6.1.4.1.99999 with a
greater OID of that subtree, for ever. Without a bound from the caller the walk fails once it
holds the module's most variables (100,000); with one it returns that many."""
import json
import socket
import threading

from harness import run

ROOT = (1, 3, 6, 1, 4, 1, 99999)
LIMIT = 100000


def tlv(data, pos):
    """(tag, start of the value, end of the value) of the BER element at pos."""
    tag, length = data[pos], data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, pos, pos + length


def encode(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + content


def oid_decode(raw):
    parts, value = [raw[0] // 40, raw[0] % 40], 0
    for b in raw[1:]:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            parts.append(value)
            value = 0
    return tuple(parts)


def oid_encode(parts):
    out = bytearray([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(reversed(chunk))
    return bytes(out)


class EndlessAgent:
    """Answers GETNEXT(oid) with ROOT + (n + 1,) where n is the last sub-identifier of a
    requested OID below ROOT (0 for ROOT itself): a subtree without end."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def answer(self, data):
        _, body, _ = tlv(data, 0)
        _, _, version_end = tlv(data, body)
        _, _, community_end = tlv(data, version_end)
        _, pdu, _ = tlv(data, community_end)               # GetNextRequest-PDU
        _, _, reqid_end = tlv(data, pdu)                   # request-id, kept as it is
        _, _, errstat_end = tlv(data, reqid_end)
        _, _, errindex_end = tlv(data, errstat_end)
        _, binds, _ = tlv(data, errindex_end)
        _, bind, _ = tlv(data, binds)
        _, o0, o1 = tlv(data, bind)
        asked = oid_decode(data[o0:o1])
        n = asked[len(ROOT)] if len(asked) > len(ROOT) and asked[:len(ROOT)] == ROOT else 0
        var = encode(0x30, encode(0x06, oid_encode(ROOT + (n + 1,))) + encode(0x02, b"\x01"))
        pdu_out = encode(0xA2, data[pdu:reqid_end] + encode(0x02, b"\x00") + encode(0x02, b"\x00") +
                         encode(0x30, var))
        return encode(0x30, data[body:community_end] + pdu_out)

    def _serve(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                self.sock.sendto(self.answer(data), peer)
            except (IndexError, ValueError):  # not a request it understands: no answer
                pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


def test_a_walk_of_an_endless_subtree_ends(script_host):
    with EndlessAgent() as agent:
        (script_host / "t.js").write_text(r"""
include("scripts/libs/core/snmp.js");
function out(v) { System.print("R " + JSON.stringify(v)); }
var s = new Snmp();
s.open({ipAddress: "%s", name: "public", timeout: 5000, retries: 2});
out(s.walk(".1.3.6.1.4.1.99999", 3));
try { out({ok: s.walk(".1.3.6.1.4.1.99999").length}); } catch (e) { out({error: String(e.message)}); }
""" % agent.address)
        r = run(["./rk2", "t.js"], cwd=script_host, timeout=280)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out + r.stderr.decode("latin-1")
    results = [json.loads(line[2:]) for line in out.splitlines() if line.startswith("R ")]
    assert results == [
        [{"oid": ".1.3.6.1.4.1.99999.%d" % n, "value": "1"} for n in (1, 2, 3)],
        {"error": "Walk of .1.3.6.1.4.1.99999 stopped after %d variables" % LIMIT},
    ]
