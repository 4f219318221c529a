"""quorvel-web against what a browser elsewhere or a hostile client may send,
inside the sandbox, beside the service and a simulated app: a foreign Origin
or Host is refused with 403; garbage, oversized requests and frames get a
clear refusal; floods of connections and WebSockets are refused beyond the
limits; and through all of it the app keeps its replies and its paging, and a
page opened afterwards works.

Usage (inside tests/e2e/sandbox.sh): safety_test.py BUILD_DIR ARTEFACTS_DIR
"""

import base64
import json
import os
import resource
import select
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_rig as rig  # noqa: E402

BUILD = ARTEFACTS = ""
HOST = f"127.0.0.1:{rig.WEB_PORT}"


def request(text, timeout=5):
    """Sends raw bytes and returns what came back until the server closed or
    went quiet."""
    with socket.create_connection(("127.0.0.1", rig.WEB_PORT), timeout) as s:
        s.sendall(text if isinstance(text, bytes) else text.encode())
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            if b"\r\n\r\n" in data and b"Upgrade" in data:
                break
        return data.decode("latin-1")


def upgrade(host=HOST, origin=f"http://{HOST}"):
    lines = [f"GET /ws HTTP/1.1", f"Host: {host}", "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)).decode(),
             "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    return "\r\n".join(lines) + "\r\n\r\n"


def status_of(response):
    return int(response.split(" ", 2)[1]) if response.startswith("HTTP/1.1 ") else 0


class Page:
    """A WebSocket as the page opens it, spoken by hand (frames from a client are masked)."""

    def __init__(self, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", rig.WEB_PORT), 5,
                                             source_address=(source, 0))
        self.sock.sendall(upgrade().encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            head += chunk
        self.status = status_of(head.decode("latin-1"))
        self.rest = head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b""

    def send(self, payload, opcode=1):
        data = payload.encode() if isinstance(payload, str) else payload
        mask = os.urandom(4)
        n = len(data)
        header = bytes([0x80 | opcode])
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        key = (mask * (n // 4 + 1))[:n]
        masked = (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
        self.sock.sendall(header + mask + masked)

    def _read(self, n):
        while len(self.rest) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.rest += chunk
        out, self.rest = self.rest[:n], self.rest[n:]
        return out

    def frame(self):
        """(opcode, payload) of the next frame."""
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return b0 & 0x0F, self._read(n)

    def message(self, kind, timeout=5):
        """The next text message of type kind, as JSON."""
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            opcode, payload = self.frame()
            if opcode == 1:
                m = json.loads(payload)
                if m.get("t") == kind:
                    return m
        return None

    def messages(self, seconds):
        """Every text message that comes within seconds, as JSON."""
        out = []
        until = time.monotonic() + seconds
        self.sock.settimeout(0.2)
        try:
            while time.monotonic() < until:
                try:
                    opcode, payload = self.frame()
                except socket.timeout:
                    continue
                if opcode == 1:
                    out.append(json.loads(payload))
        finally:
            self.sock.settimeout(5)
        return out

    def close(self):
        self.sock.close()


class SafetyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rig.require_sandbox()
        cls.rig = rig.Rig(BUILD, ARTEFACTS)
        cls.rig.start()
        cls.since = time.monotonic()

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def test_1_a_foreign_origin_or_host_is_refused(self):
        self.assertEqual(status_of(request(upgrade())), 101)
        for host, origin in ((HOST, "http://evil.example"), (HOST, "null"),
                             (HOST, f"http://127.0.0.1:{rig.WEB_PORT + 1}"),
                             ("evil.example", "http://evil.example"), ("evil.example", None)):
            response = request(upgrade(host, origin))
            self.assertEqual(status_of(response), 403, f"Host {host}, Origin {origin}")
        response = request(f"GET / HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n")
        self.assertEqual(status_of(response), 200)
        self.assertIn("X-Frame-Options: DENY", response)
        self.assertIn("<title>Quorvel</title>", response)
        self.assertEqual(status_of(request(
            "GET / HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n")), 403)

    def test_2_garbage_and_oversized_requests_get_a_clear_refusal(self):
        self.assertEqual(status_of(request(b"\x16\x03\x01 garbage\r\n\r\n")), 400)
        self.assertEqual(status_of(request(
            f"GET / HTTP/1.1\r\nHost: {HOST}\r\nX-Pad: {'a' * 20000}\r\n\r\n")), 431)
        self.assertEqual(status_of(request(
            f"POST / HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 3\r\n\r\nabc")), 405)
        page = Page()
        self.assertEqual(page.status, 101)
        self.assertIsNotNone(page.message("status"), "a page gets the status")
        page.send("rm -rf /")
        self.assertIn("not an action", page.message("refused")["why"])
        page.send(b"\x00\x01", opcode=2)
        self.assertIn("binary", page.message("refused")["why"])
        page.send("x" * 5000)
        # Closed with 1009, message too big.
        while True:
            opcode, payload = page.frame()
            if opcode == 8:
                break
        self.assertEqual(struct.unpack(">H", payload[:2])[0], 1009)
        page.close()

    def test_3_floods_leave_the_app_and_the_service_alone(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        start = time.monotonic()
        # Thousands of connections that send nothing: beyond the limit each is
        # answered 503 at once and closed.
        socks = []
        for _ in range(3000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", rig.WEB_PORT))
            socks.append(s)
        refused = 0
        poller = select.poll()
        by_fd = {s.fileno(): s for s in socks}
        for fd in by_fd:
            poller.register(fd, select.POLLIN)
        until = time.monotonic() + 5
        while by_fd and time.monotonic() < until:
            for fd, _ in poller.poll(200):
                try:
                    if by_fd[fd].recv(64).startswith(b"HTTP/1.1 503"):
                        refused += 1
                except OSError:
                    pass
                poller.unregister(fd)
                del by_fd[fd]
        for s in socks:
            s.close()
        self.assertGreater(refused, 2000, "connections beyond the limit answered 503")

        # A flood of pages: up to the limits they open (4 of one address, 16 in
        # all), beyond them 503 (once the companion has seen the closed
        # connections go).
        rig.wait_until(lambda: status_of(request(
            f"GET / HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n")) == 200, 15)
        pages = [Page() for _ in range(6)]
        opened = sum(1 for p in pages if p.status == 101)
        self.assertEqual(opened, 4, "pages of one address")
        pages += [Page(source=f"127.0.0.{10 + i % 15}") for i in range(54)]
        opened = sum(1 for p in pages if p.status == 101)
        busy = sum(1 for p in pages if p.status == 503)
        self.assertEqual((opened, busy), (16, 44))
        # Oversized frames from every open page.
        for p in pages:
            if p.status == 101:
                p.send("y" * 70000)
        for p in pages:
            p.close()
        flood_end = time.monotonic()

        # A page afterwards works (idle connections of the flood time out).
        fresh = rig.wait_until(lambda: (lambda p: p if p.status == 101 else p.close())(Page()), 15)
        self.assertTrue(fresh, "a page opens after the flood")
        self.assertIsNotNone(fresh.message("status"))
        fresh.close()

        self.assertEqual(self.rig.app.problems(since=start, until=flood_end + 1), [])
        self.assertEqual(self.rig.app.problems(since=self.since + 1), [])
        self.assertEqual(self.rig.web.sanitizer_report(), "")
        self.assertIsNone(self.rig.service.proc.poll(), "the service runs")
        self.assertIsNone(self.rig.web.proc.poll(), "quorvel-web runs")


    def test_4_a_page_sending_thousands_of_actions_leaves_another_its_turn(self):
        # Before, all pages shared one queue of 16 commands: the first filled
        # it, and the other's action was refused as "busy".
        flooder, other = Page(), Page()
        self.assertEqual((flooder.status, other.status), (101, 101))
        self.assertIsNotNone(other.message("status"))
        # 2,000 actions over 4 s, its answers read all along (so that it is
        # not closed as a page gone).
        done = threading.Event()

        def flood():
            for _ in range(2000):
                flooder.send("out-left 3")
                time.sleep(0.002)
            done.set()

        def drain():
            while not done.is_set():
                flooder.messages(0.2)

        threads = [threading.Thread(target=flood), threading.Thread(target=drain)]
        for t in threads:
            t.start()
        time.sleep(1)
        other.send("out-right 7")
        refused = [m for m in other.messages(1.5) if m.get("t") == "refused"]
        self.assertTrue(self.rig.service.wait_for_line('Server-Packet contains "play_R_6"', 5),
                        "the other page's command reached the service")
        for t in threads:
            t.join()
        self.assertEqual(refused, [])
        flooder.close()
        other.close()

    def test_5_one_address_cannot_take_every_connection(self):
        # 64 connections that send nothing from one address used to leave a
        # user elsewhere with 503 until they timed out.
        idle = [socket.create_connection(("127.0.0.1", rig.WEB_PORT), 5) for _ in range(64)]
        time.sleep(0.3)
        with socket.create_connection(("127.0.0.1", rig.WEB_PORT), 5,
                                      source_address=("127.0.0.2", 0)) as s:
            s.sendall(f"GET / HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
            response = b""
            while chunk := s.recv(65536):
                response += chunk
        self.assertEqual(status_of(response.decode("latin-1")), 200)
        page = Page(source="127.0.0.2")
        self.assertEqual(page.status, 101)
        self.assertIsNotNone(page.message("status"))
        page.close()
        # From the crowded address, beyond its share: 503 at once.
        self.assertEqual(status_of(request(f"GET / HTTP/1.1\r\nHost: {HOST}\r\n\r\n")), 503)
        for s in idle:
            s.close()


if __name__ == "__main__":
    BUILD, ARTEFACTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
