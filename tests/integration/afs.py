"""afs.py: an independent reader of the package appended to the rk2 executable.

Written from the byte format alone (big-endian lengths, zlib streams, the AB CD AB CD trailer)
and a data-only parser of the directory's literal text, so the tests can check that what the
packager writes is readable by anyone, not only by the host that wrote it.
"""
import re
import struct
import zlib

SIGNATURE = b"\xab\xcd\xab\xcd"


def find_package(data):
    """Returns (start, length) of the package, or None. Trailer first, then the last 20,000 bytes."""
    candidates = []
    if len(data) >= 16 and data[-8:-4] == SIGNATURE:
        candidates.append(len(data) - 8)
    window = data[-20000:]
    base = len(data) - len(window)
    i = window.find(SIGNATURE)
    while i >= 0:
        candidates.append(base + i)
        i = window.find(SIGNATURE, i + 1)
    for sig in candidates:
        if sig + 8 > len(data):
            continue
        (length,) = struct.unpack(">I", data[sig + 4:sig + 8])
        start = sig + 8 - length
        if length >= 16 and start >= 0:
            return start, length
    return None


_TOKEN = re.compile(r"""\s*(?:
    (?P<punct>[(){}\[\]:,])
  | (?P<str>'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*")
  | (?P<num>-?(?:0x[0-9a-fA-F]+|\d+(?:\.\d*)?(?:[eE][-+]?\d+)?|Infinity)|NaN)
  | (?P<word>[A-Za-z_$][A-Za-z0-9_$]*)
)""", re.X | re.S)

_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "b": "\b", "f": "\f", "v": "\v", "0": "\0"}


def _unquote(s):
    out, i, body = [], 0, s[1:-1]
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        n = body[i + 1]
        if n == "x":
            out.append(chr(int(body[i + 2:i + 4], 16)))
            i += 4
        elif n == "u":
            out.append(chr(int(body[i + 2:i + 6], 16)))
            i += 6
        else:
            out.append(_ESCAPES.get(n, n))
            i += 2
    return "".join(out)


def parse_literal(text):
    """Parses the literal form of a directory: objects, arrays, strings, numbers, words."""
    tokens, pos = [], 0
    while pos < len(text.rstrip()):
        m = _TOKEN.match(text, pos)
        if not m:
            raise ValueError("bad literal at %d" % pos)
        kind = m.lastgroup
        tokens.append((kind, m.group(kind)))
        pos = m.end()
    it = iter(tokens + [("end", None)])
    look = [next(it)]

    def take():
        t = look[0]
        look[0] = next(it)
        return t

    def value():
        kind, tok = take()
        if tok == "(":
            v = value()
            assert take()[1] == ")"
            return v
        if tok == "{":
            obj = {}
            while look[0][1] != "}":
                k_kind, key = take()
                key = _unquote(key) if k_kind == "str" else key
                assert take()[1] == ":"
                obj[key] = value()
                if look[0][1] == ",":
                    take()
            take()
            return obj
        if tok == "[":
            arr = []
            while look[0][1] != "]":
                arr.append(value())
                if look[0][1] == ",":
                    take()
            take()
            return arr
        if kind == "str":
            return _unquote(tok)
        if kind == "num":
            return float(tok) if any(c in tok for c in ".eEIN") else int(tok, 0)
        if kind == "word":
            return {"true": True, "false": False, "null": None}.get(tok)
        raise ValueError("unexpected token %r" % (tok,))

    v = value()
    if look[0][0] != "end":
        raise ValueError("trailing text")
    return v


def read_package(data):
    """Returns (executable part, ordered list of (name, entry, content))."""
    found = find_package(data)
    if not found:
        raise ValueError("no package")
    start, _length = found
    dc, du = struct.unpack(">II", data[start:start + 8])
    text = zlib.decompress(data[start + 8:start + 8 + dc]).decode("latin-1")
    assert len(text) == du
    directory = parse_literal(text if text.startswith("(") else "(" + text + ")")
    pos = start + 8 + dc
    members = []
    for name, entry in directory.items():
        stream = data[pos:pos + entry["csize"]]
        content = zlib.decompress(stream)
        assert len(content) == entry["size"], name
        members.append((name, entry, content))
        pos += entry["csize"]
    return data[:start], members
