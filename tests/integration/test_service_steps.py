"""Filters that wait on a service run off the I/O thread: with one I/O thread, a request whose antivirus
scan or safe-browsing look-up the stand-in holds does not delay a plain request on another connection;
the held one is answered once the service answers."""
import json
import os
import shutil
import socket
import tempfile
import threading
import unittest

import harness
import test_html_filter
from tools import av_fake, gsb_fake

# The plain connections come from here: the first policy, which turns every filter off, is theirs.
PLAIN_SOURCE = "127.0.0.2"
BODY = b"scanned body " * 1000


class HeldAv(av_fake.AvFake):
    """The antivirus stand-in, each scan held until released."""

    def __init__(self, folder):
        self.arrived = threading.Event()
        self.release = threading.Event()
        super().__init__(folder)

    def _answer(self, opnum, body):
        self.arrived.set()
        self.release.wait(harness.scaled(30))
        return super()._answer(opnum, body)


class HeldGsb(gsb_fake.GsbFake):
    """The safe-browsing stand-in, each look-up held (its request read) until released."""

    def __init__(self):
        self.arrived = threading.Event()
        self.release = threading.Event()
        super().__init__(gsb_fake.json_answer({"safe": True}))

    def _handle(self, conn):
        conn.settimeout(30)
        self.arrived.set()
        self.release.wait(harness.scaled(30))
        super()._handle(conn)


def connect(port, source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", port), timeout=harness.scaled(20), source_address=(source, 0))


def status_of(sock):
    """The status line of the one answer on `sock` (the proxy closes after it)."""
    data = b""
    while b"\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            break
        data += part
    return data.split(b"\r\n", 1)[0].decode()


class ServiceSteps(harness.InstallationTest):

    def setUp(self):
        # A short root: the antivirus service's socket path must fit a socket address.
        self.inst = harness.make_installation(tempfile.mkdtemp(prefix="oss-", dir="/tmp"))
        self.addCleanup(shutil.rmtree, self.inst.root, True)
        cfg = json.loads(self.inst.read("etc/network.json"))
        cfg["threads"] = 1
        cfg["client"]["enable_limits"] = False
        self.inst.write("etc/network.json", json.dumps(cfg))
        self.answers = {"/file": test_html_filter.answer(BODY, content_type=b"application/octet-stream"),
                        "/plain": test_html_filter.answer(b"plain", content_type=b"text/plain")}
        self.origin = test_html_filter.Origin(self.answers)
        self.addCleanup(self.origin.close)

    def policies(self, rules):
        template = json.loads(self.inst.read("etc/policies.json"))[0]
        plain = json.loads(json.dumps(template))
        plain.update(name="plain", priority=9, schedules=[], use_global_exclusions=False,
                     members={"user_name": [], "user_ip": [{"value": PLAIN_SOURCE, "enable": True}],
                              "user_range": [], "user_subnet": [], "user_group": [], "local_addrs": False})
        default = json.loads(json.dumps(template))
        rules(default["rules"])
        self.inst.write("etc/policies.json", json.dumps([plain, default]))

    def start(self):
        proc = harness.start_ostranyd(self.inst.env, ["--console"])

        def stop():
            code, _, err = harness.stop(proc)
            self.assertEqual(code, 0, err)
        self.addCleanup(stop)
        self.assertTrue(self.inst.wait_for_log(harness.CREATED), self.inst.daemon_log())

    def get(self, sock, path):
        sock.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                     % (self.origin.port, path.encode(), self.origin.port))

    def assert_held_request_leaves_the_thread(self, fake, held_path):
        held = connect(self.inst.plain_port)
        self.addCleanup(held.close)
        self.get(held, held_path)
        self.assertTrue(fake.arrived.wait(harness.scaled(20)), self.inst.daemon_log())
        # The I/O thread answers the other connection while the service holds the first one's check.
        plain = connect(self.inst.plain_port, PLAIN_SOURCE)
        self.addCleanup(plain.close)
        self.get(plain, "/plain")
        self.assertEqual(status_of(plain), "HTTP/1.1 200 OK")
        self.assertFalse(fake.release.is_set())
        held.setblocking(False)
        with self.assertRaises(BlockingIOError):
            held.recv(1)
        held.setblocking(True)
        fake.release.set()
        self.assertEqual(status_of(held), "HTTP/1.1 200 OK")

    def test_a_held_antivirus_scan_leaves_the_io_thread_to_other_connections(self):
        folder = os.path.join(self.inst.var, "run", "rpc")
        os.makedirs(folder, mode=0o750, exist_ok=True)
        fake = HeldAv(folder)
        self.addCleanup(fake.close)
        self.addCleanup(fake.release.set)
        cfg = json.loads(self.inst.read("etc/av/avd.json"))
        cfg["mode"] = 1
        self.inst.write("etc/av/avd.json", json.dumps(cfg))
        self.policies(lambda r: r.update(av={"enable": True}))
        self.start()
        self.assert_held_request_leaves_the_thread(fake, "/file")
        self.assertEqual(fake.calls, [BODY])

    def test_a_held_safe_browsing_look_up_leaves_the_io_thread_to_other_connections(self):
        fake = HeldGsb()
        self.addCleanup(fake.close)
        self.addCleanup(fake.release.set)
        self.inst.write("etc/lookoutd.json", json.dumps({"api_key": "key", "daemon_addr": "127.0.0.1",
                                                         "daemon_port": fake.port, "cache_clean": 600}))
        self.policies(lambda r: r["safe_browsing"].update(enable=True))
        self.start()
        self.assert_held_request_leaves_the_thread(fake, "/plain")


if __name__ == "__main__":
    unittest.main()
