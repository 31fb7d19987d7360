"""test_module_socket.py: the socket module (bin/msocket, class Socket, TCP client) in the
script-test executable against small TCP servers on 127.0.0.1 (an HTTP server, one that accepts
and never answers, one that answers garbage, one that closes at once, and a port where nothing
listens), and the rfc1628 driver's web-server probe through the real agent: UPSs served by
snmpsim on addresses of their own in 127.0.2.0/24, each with such a server on port 80."""
import json
import os
import random
import socket
import subprocess
import threading
import time

import pytest

from harness import wait_for
from sim.ups_mib import SCENARIOS, SnmpSim, free_udp_port

ANSWERS = {  # mode -> what the server does with a connection
    "http": b"HTTP/1.1 200 OK\r\nServer: card\r\nContent-Length: 5\r\n\r\nhello",
    "garbage": bytes(range(256)) * 8,
    "forbidden": b"HTTP/1.1 403 Forbidden\r\n\r\n",
}


class Server:
    """A TCP server on (host, port) in one of the modes: an ANSWERS key (reads the request,
    answers, closes), "slow" (accepts, reads, never answers) or "close" (closes at once)."""

    def __init__(self, mode, host="127.0.0.1", port=0):
        self.mode, self.requests, self.open = mode, [], []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.mode == "close":
                conn.close()
                continue
            conn.settimeout(5)
            try:
                self.requests.append(conn.recv(4096))
            except OSError:
                pass
            if self.mode == "slow":
                self.open.append(conn)  # held open, silent, until stop()
                continue
            conn.sendall(ANSWERS[self.mode])
            conn.close()

    def stop(self):
        self.sock.close()
        for c in self.open:
            c.close()


@pytest.fixture
def servers():
    made = {m: Server(m) for m in ("http", "garbage", "forbidden", "slow", "close")}
    yield made
    for s in made.values():
        s.stop()


def run_js(host, body, timeout=60):
    (host / "t.js").write_text('include("scripts/libs/core/socket.js");\n'
                               'function out(v) { System.print("R " + JSON.stringify(v)); }\n'
                               'function err(f) { try { return {ok: f()}; } catch (e) { return {error: String(e.message)}; } }\n'
                               + body, encoding="latin-1")
    r = subprocess.run(["./rk2", "t.js"], cwd=host, capture_output=True, timeout=timeout)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out + r.stderr.decode("latin-1")
    return [json.loads(line[2:]) for line in out.split("\n") if line.startswith("R ")]  # not splitlines: \x85 is data


GET_JS = r"""
function get(port) {
  var s = new Socket("TCP"), t0 = Date.now(), got = "", chunk;
  try {
    s.setTimeout(1);
    s.connect("127.0.0.1", port);
    var sent = s.send("GET / HTTP/1.0\r\n\r\n");
    while ((chunk = s.recv(100)) !== "") got += chunk;
    return {sent: sent, got: got, ms: Date.now() - t0, ip: s.ip, type: s.type};
  } catch (e) {
    return {error: String(e.message), ms: Date.now() - t0};
  } finally {
    s.close();
  }
}
"""


def test_client_against_present_absent_slow_garbage_and_closing_servers(script_host, servers):
    absent = servers["close"].port
    with socket.socket() as probe:  # a port where nothing listens
        probe.bind(("127.0.0.1", 0))
        nothing = probe.getsockname()[1]
    results = run_js(script_host, GET_JS + "".join(
        "out(get(%d));\n" % p for p in (servers["http"].port, servers["garbage"].port, servers["slow"].port, absent,
                                        nothing)))
    http, garbage, slow, closed, refused = results
    assert http["got"] == ANSWERS["http"].decode("latin-1") and http["sent"] == 18 and http["ip"] == "127.0.0.1"
    assert http["type"] == "TCP"
    assert servers["http"].requests == [b"GET / HTTP/1.0\r\n\r\n"]
    assert garbage["got"] == ANSWERS["garbage"].decode("latin-1"), "every byte value, read in pieces"
    assert slow["got"] == "" and 900 <= slow["ms"] < 3000, "a silent server: the read ends at the time-out"
    assert closed["got"] == ""
    assert refused == {"error": "Socket.connect: connect error on '127.0.0.1'", "ms": refused["ms"]}


def test_usage_errors_closed_sockets_and_a_read_bounded_by_its_size(script_host, servers):
    results = run_js(script_host, """
out(err(function () { return new Socket("foo"); }));
out(err(function () { return new Socket(); }));
var s = new Socket("tcp");
out(err(function () { return s.connect("127.0.0.1"); }));
out(err(function () { return s.setTimeout("x"); }));
out(err(function () { return s.connect("127.0.0.1", %d); }));
s.send("GET / HTTP/1.0\\r\\n\\r\\n");
out(err(function () { return s.recv(1); }));
out(s.close());
out([s.host, s.peer, s.port]);
out(s.close());
out(err(function () { return s.send("x"); }));
out(err(function () { return s.recv(); }));
""" % servers["garbage"].port)
    assert results == [
        {"error": "Socket: Unable to create socket"},
        {"error": "Native function format error: Socket(<type>)"},
        {"error": "Native function format error: Socket.connect(<host>, <port>)"},
        {"error": "Native function format error: Socket.setTimeout(<timeout>)"},
        {"ok": True},
        {"ok": "\u0000"},
        True,
        [None, None, None],
        True,
        {"error": "Socket.send: Socket not initialized"},
        {"error": "Socket.recv: Socket not initialized"},
    ]


def test_a_waiting_read_lets_other_script_threads_run(script_host, servers):
    results = run_js(script_host, """
global.count = 0; global.done = false;
System.createThread("while (!done) { count++; System.sleep(10); }");
System.sleep(200);
var s = new Socket("tcp");
s.setTimeout(1);
s.connect("127.0.0.1", %d);
s.send("GET / HTTP/1.0\\r\\n\\r\\n");
var before = count;
out(s.recv());
out(count - before);
done = true;
s.close();
System.sleep(50);
""" % servers["slow"].port)
    assert results[0] == "" and results[1] >= 20, results


def test_the_constructor_run_again_on_a_socket_closes_the_socket_it_replaces(script_host, servers):
    results = run_js(script_host, r"""
function openFds() {
  return File.openDir("/proc/self/fd/*").filter(function (e) { return e.name != "." && e.name != ".."; }).length;
}
var fds = openFds();
var s = new Socket("tcp");
s.connect("127.0.0.1", %d);
for (var i = 0; i < 20; i++) Socket.call(s, "tcp");
out(openFds() - fds);
s.setTimeout(1);
s.connect("127.0.0.1", %d);
s.send("GET / HTTP/1.0\r\n\r\n");
out(s.recv(15));
s.close();
out(openFds() - fds);
""" % (servers["slow"].port, servers["http"].port))
    assert results == [1, "HTTP/1.1 200 OK", 0], "only the last socket stays open, and it works"


# ---- the driver's web-server probe through the real agent ------------------------------------


class HostSim(SnmpSim):
    """snmpsim serving the on-line UPS on host:port."""

    def __init__(self, directory, host, port):
        super().__init__(directory, {"ups": SCENARIOS["online"]()})
        self.host, self.port = host, port

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)


def free_hosts(count, udp_port):
    """`count` addresses of 127.0.2.0/24 where TCP port 80 and UDP udp_port are free."""
    found = []
    for k in random.sample(range(2, 255), 254 - 2):
        host = "127.0.2.%d" % k
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                t.bind((host, 80))
                u.bind((host, udp_port))
        except OSError:
            continue
        found.append(host)
        if len(found) == count:
            return found
    pytest.skip("no free addresses in 127.0.2.0/24")


@pytest.mark.skipif(os.getuid() != 0, reason="port 80 needs root")
def test_driver_probe_stores_the_url_only_for_a_web_server_answering_200(installation, tmp_path):
    modes = ["http", "forbidden", "garbage", "slow", "absent"]
    port = free_udp_port()
    hosts = dict(zip(modes, free_hosts(len(modes), port)))
    sims, web = [], []
    try:
        for mode, host in hosts.items():
            sims.append(HostSim(tmp_path, host, port).start())
            if mode != "absent":
                web.append(Server(mode, host, 80))
        installation.config({
            "acquisition": {"pollingRate": 1000, "initDispatch": 10, "flushInterval": 500},
            "scan": {"firstScan": False, "autoScan": False},
            "snmp": {"requestPort": port, "timeout": 1000}})
        installation.probe(interval=100)
        installation.seed([(host, "rfc1628", {"System.Protocol.Enabled": "SNMPv1",
                                              "System.Network.SNMP.CommunityName": "ups"}) for host in hosts.values()])
        installation.start()

        def nodes():
            snap = installation.snapshot()
            return snap["nodes"] if snap else {}

        wait_for(lambda: len(nodes()) == len(modes) and all(
            n["status"].get("System.Description") == "SIM 1500 RT" for n in nodes().values()),
            "every node identified, the slow web server included", timeout=40)
        time.sleep(1.5)  # the probe's store, written after the session's own values
        urls = {mode: nodes()[host]["status"].get("System.URL") for mode, host in hosts.items()}
        assert urls == {"http": "http://" + hosts["http"], "forbidden": None, "garbage": None, "slow": None,
                        "absent": None}
        assert web[0].requests and web[0].requests[0].startswith(b"GET / HTTP/1.0\r\nHost: %s\r\n" %
                                                                 hosts["http"].encode())
        installation.stop()
    finally:
        for s in web:
            s.stop()
        for s in sims:
            s.stop()
            s.__exit__()
