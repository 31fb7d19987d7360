"""bad_snmp_agent.py: a misbehaving SNMPv1/v2c agent on a free UDP port of 127.0.0.1, for the
module's defences against untrusted answers. It decodes each request with pysnmp's protocol
layer and answers by `mode`:

  same_oid          GETNEXT answers the requested OID again (a walk that never advances)
  smaller_oid       GETNEXT answers an OID smaller than the requested one, inside the subtree
  huge_string       an OCTET STRING of 65000 bytes (about the most a UDP datagram holds)
  long_oid          the answer's OID has 128 sub-identifiers
  other_request_id  the answer carries another request id (must be ignored: a time-out)
  wrong_type        a NULL value where a value is expected
  other_address     a correct answer, but sent from another port (another peer)
  slow              a correct answer after 1 s, each request on its own thread; `most_waiting`
                    tells how many requests were waiting for their answer at once
"""
import socket
import threading
import time

from pyasn1.codec.ber import decoder, encoder
from pysnmp.proto import api


class BadAgent:
    def __init__(self, mode="same_oid"):
        self.mode = mode
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.stopping = False
        self.waiting = 0
        self.most_waiting = 0
        self.lock = threading.Lock()
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.1", 0))
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _answer(self, data):
        version = int(api.decodeMessageVersion(data))
        p = api.protoModules[version]
        request, _ = decoder.decode(data, asn1Spec=p.Message())
        response = p.apiMessage.getResponse(request)
        req_pdu = p.apiMessage.getPDU(request)
        rsp_pdu = p.apiMessage.getPDU(response)
        binds = []
        for name, _ in p.apiPDU.getVarBinds(req_pdu):
            oid = tuple(name)
            value = p.Integer(1)
            if self.mode == "smaller_oid":
                oid = (1, 3, 6, 1, 2, 1, 33, 1, 2, 1, 0) if oid > (1, 3, 6, 1, 2, 1, 33, 1, 2, 1, 0) else \
                    (1, 3, 6, 1, 2, 1, 33, 1, 2, 2, 0)
                if tuple(name) == (1, 3, 6, 1, 2, 1, 33, 1, 2):
                    oid = (1, 3, 6, 1, 2, 1, 33, 1, 2, 5, 0)
            elif self.mode == "same_oid" and len(oid) < 11:
                oid = (1, 3, 6, 1, 2, 1, 33, 1, 2, 1, 0)
            elif self.mode == "huge_string":
                value = p.OctetString(b"y" * 65000)  # as much as one UDP datagram holds
            elif self.mode == "long_oid":
                oid = (1, 3, 6, 1, 2, 1, 33, 1, 2, 1, 0) + (7,) * (128 - 11)
            elif self.mode == "wrong_type":
                oid = oid + (1,) if len(oid) < 11 else oid
                value = p.Null("")
            binds.append((p.ObjectIdentifier(oid), value))
        p.apiPDU.setVarBinds(rsp_pdu, binds)
        if self.mode == "other_request_id":
            p.apiPDU.setRequestID(rsp_pdu, int(p.apiPDU.getRequestID(req_pdu)) + 1)
        return encoder.encode(response)

    def _serve(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if self.mode == "slow":
                threading.Thread(target=self._slow, args=(data, peer), daemon=True).start()
                continue
            try:
                (self.other if self.mode == "other_address" else self.sock).sendto(self._answer(data), peer)
            except Exception:  # noqa: BLE001 - a request it cannot decode gets no answer
                pass

    def _slow(self, data, peer):
        with self.lock:
            self.waiting += 1
            self.most_waiting = max(self.most_waiting, self.waiting)
        time.sleep(1)
        with self.lock:
            self.waiting -= 1
        try:
            self.sock.sendto(self._answer(data), peer)
        except Exception:  # noqa: BLE001
            pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()
        self.other.close()
