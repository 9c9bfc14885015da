"""ostranyd connecting to origins on loopback: names that do not resolve, closed ports, names with several
addresses of which only some answer, tunnels, and requests that name no origin. Names resolve from a private
/etc/hosts and resolver (a mount namespace of the daemon's own), so no name query leaves the machine."""
import concurrent.futures
import json
import shutil
import socket
import subprocess
import threading
import time
import unittest

import harness
import test_session


class Origin:
    """A loopback listener that accepts connections, reads what comes and answers each head with a small page."""

    def __init__(self, address="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.peers = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            self.peers.append(peer)
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    @staticmethod
    def answer(conn):
        with conn:
            conn.settimeout(10)
            try:
                harness.read_head(conn)
                conn.sendall(harness.HELLO_PAGE)
            except (OSError, EOFError):
                pass

    def close(self):
        harness.close_listener(self.sock, self.thread)


def closed_port(address="127.0.0.1"):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def curl_code(proxy_port, url):
    p = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                        "-x", "http://127.0.0.1:%d" % proxy_port, url], capture_output=True, text=True)
    return p.stdout


class OriginConnect(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        self.origins = []

    def tearDown(self):
        for o in self.origins:
            o.close()
        super().tearDown()

    def origin(self, *args):
        o = Origin(*args)
        self.origins.append(o)
        return o

    def start_with(self, hosts=(), parallel_n=None, nameserver=None):
        if parallel_n is not None:
            cfg = json.loads(self.inst.read("etc/network.json"))
            cfg["origin"]["parallel_n"] = parallel_n
            self.inst.write("etc/network.json", json.dumps(cfg))
        env = self.inst.env
        names = {}
        for address, name in hosts:
            names.setdefault(name, []).append(address)
        env[harness.NAMES_ENV] = json.dumps(names)
        if nameserver:
            env[harness.NAMESERVER_ENV] = nameserver
        self.proc = harness.start_ostranyd(env, ["--console"])
        self.starts = getattr(self, "starts", 0) + 1
        self.assertTrue(self.inst.wait_for_log("Ostrany is started", count=self.starts), self.inst.daemon_log())

    def need_private_names(self):
        if not harness.private_names_available():
            self.skipTest("a private /etc/hosts and resolver need unshare -m; without them names would "
                          "reach the real name servers")

    def test_a_name_that_does_not_resolve_gets_the_502_page(self):
        self.need_private_names()
        self.start_with()
        reply = test_session.exchange(self.inst.plain_port,
                                      b"GET http://nowhere.test:8080/a HTTP/1.1\r\nHost: nowhere.test:8080\r\n\r\n")
        status, _, body = test_session.split_reply(reply)
        self.assertEqual(status, "HTTP/1.1 502 Bad Gateway")
        self.assertIn(b"Browser asked the proxy to establish a connection to origin server &#39;nowhere.test&#39; at "
                      b"port &#39;8080&#39;. The proxy tried to resolve the name of the origin server to at least one "
                      b"IP address but was unable to do that. The connection between the browser and the proxy will "
                      b"now be terminated. System-wide DNS request failed with error: ", body)
        if shutil.which("curl"):
            self.assertEqual(curl_code(self.inst.plain_port, "http://nowhere.test/"), "502")
        records = self.records()
        self.assertEqual(records[0]["flow"]["response"]["code"], 502)
        self.assertEqual(records[0]["flow"]["meta"]["origin_ip"], "")

    def silent_nameserver(self):
        """A name server on a loopback address of its own that takes the questions and answers none."""
        self.need_private_names()
        return harness.silent_nameserver(self)

    def test_a_name_server_that_never_answers_gets_the_502_page_after_10_seconds(self):
        server, address = self.silent_nameserver()
        self.start_with(nameserver=address)
        start = time.monotonic()
        reply = test_session.exchange(self.inst.plain_port,
                                      b"GET http://silent.test/ HTTP/1.1\r\nHost: silent.test\r\n\r\n", timeout=30)
        elapsed = time.monotonic() - start
        status, _, body = test_session.split_reply(reply)
        self.assertEqual(status, "HTTP/1.1 502 Bad Gateway")
        self.assertIn(b"System-wide DNS request failed with error: Connection timed out.", body)
        self.assertGreater(elapsed, 9)
        self.assertLess(elapsed, 12)
        server.settimeout(1)
        question, _ = server.recvfrom(4096)
        self.assertIn(b"\x06silent\x04test\x00", question)

    def test_names_that_wait_for_a_dead_name_server_hold_up_no_other_look_up(self):
        server, address = self.silent_nameserver()
        live = self.origin("127.0.0.1")
        good = ["good%d.test" % i for i in range(100)]
        cfg = json.loads(self.inst.read("etc/network.json"))
        cfg["threads"] = 1
        cfg["client"]["enable_limits"] = False
        self.inst.write("etc/network.json", json.dumps(cfg))
        self.start_with(hosts=[("127.0.0.1", name) for name in good], nameserver=address)
        port = self.inst.plain_port

        def ask(name):
            reply = test_session.exchange(port, b"GET http://%s:%d/ HTTP/1.1\r\nHost: %s:%d\r\n\r\n"
                                          % (name.encode(), live.port, name.encode(), live.port), timeout=30)
            return test_session.split_reply(reply)[0], time.monotonic()

        dead = ["dead%d.test" % i for i in range(3)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(dead) + len(good)) as pool:
            waiting = [pool.submit(ask, name) for name in dead]
            # Every dead name's question has reached the name server: their look-ups are under way.
            asked = set()
            server.settimeout(5)
            while len(asked) < len(dead):
                try:
                    question, _ = server.recvfrom(4096)
                except socket.timeout:
                    break
                asked.update(n for n in dead if (b"\x05" + n.split(".")[0].encode() + b"\x04test\x00") in question)
            self.assertEqual(len(asked), len(dead), "the dead names were not looked up at the same time")
            answered = list(pool.map(ask, good))
            ended = [f.result() for f in waiting]
        self.assertEqual([status for status, _ in answered], ["HTTP/1.1 200 OK"] * len(good))
        self.assertEqual([status for status, _ in ended], ["HTTP/1.1 502 Bad Gateway"] * len(dead))
        # The good names were all answered while the dead ones still waited out their time limit.
        self.assertLess(max(t for _, t in answered), min(t for _, t in ended))

    def test_a_closed_port_gets_the_504_page_with_the_connection_error(self):
        port = closed_port()
        self.start_with()
        reply = test_session.exchange(self.inst.plain_port,
                                      b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, port))
        status, _, body = test_session.split_reply(reply)
        self.assertEqual(status, "HTTP/1.1 504 Gateway Timeout")
        self.assertIn(b"Browser asked the proxy to connect to remote origin server &#39;127.0.0.1&#39; at port &#39;"
                      + str(port).encode() + b"&#39;. The proxy was not able to connect to the origin server. "
                      b"Connection error: 111, additional info: Connection refused. Connection between the browser "
                      b"and the proxy will now be terminated.", body)
        # A tunnel to a closed port is answered the same way, as a plain page.
        reply = test_session.exchange(self.inst.plain_port,
                                      b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, port))
        self.assertTrue(reply.startswith(b"HTTP/1.1 504 Gateway Timeout\r\n"), reply[:200])
        self.assertIn(b"Connection error: 111, additional info: Connection refused.", reply)
        if shutil.which("curl"):
            self.assertEqual(curl_code(self.inst.plain_port, "http://127.0.0.1:%d/x" % port), "504")
        self.assertEqual([r["flow"]["response"]["code"] for r in self.records()][:2], [504, 504])

    def test_a_name_with_a_dead_first_address_connects_to_a_live_one(self):
        self.need_private_names()
        live = self.origin("127.0.0.3")
        port = live.port
        self.start_with(hosts=[("127.0.0.2", "multi.test"), ("127.0.0.3", "multi.test")])
        reply = test_session.exchange(self.inst.plain_port,
                                      b"GET http://multi.test:%d/ HTTP/1.1\r\nHost: multi.test:%d\r\n\r\n" % (port, port))
        self.assertFalse(reply.startswith(b"HTTP/1.1 504"), reply[:300])
        self.assertFalse(reply.startswith(b"HTTP/1.1 502"), reply[:300])
        (record,) = self.records()
        self.assertEqual(record["flow"]["meta"]["origin_ip"], "127.0.0.3")
        self.assertEqual(len(live.peers), 1)

    def test_later_batches_are_tried_one_address_at_a_time(self):
        self.need_private_names()
        live = self.origin("127.0.0.3")
        port = live.port
        self.start_with(hosts=[("127.0.0.2", "batches.test"), ("127.0.0.4", "batches.test"),
                               ("127.0.0.3", "batches.test")], parallel_n=0)
        reply = test_session.exchange(self.inst.plain_port, b"GET http://batches.test:%d/ HTTP/1.1\r\n"
                                                            b"Host: batches.test:%d\r\n\r\n" % (port, port))
        self.assertFalse(reply.startswith(b"HTTP/1.1 504"), reply[:300])
        (record,) = self.records()
        self.assertEqual(record["flow"]["meta"]["origin_ip"], "127.0.0.3")

    def test_a_tunnel_connects_to_its_origin(self):
        live = self.origin("127.0.0.1")
        self.start_with()
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=10) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (live.port, live.port))
            first = s.recv(4096)
        self.assertNotIn(first[:12], (b"HTTP/1.1 502", b"HTTP/1.1 504"), first[:300])
        records = self.records()
        self.assertEqual(records[0]["flow"]["meta"]["origin_ip"], "127.0.0.1")
        self.assertEqual(len(live.peers), 1)

    def test_a_request_that_names_no_origin_gets_the_400_page(self):
        live = self.origin("127.0.0.1")
        self.start_with()
        reply = test_session.exchange(self.inst.plain_port, b"GET /x HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % live.port)
        status, _, body = test_session.split_reply(reply)
        self.assertEqual(status, "HTTP/1.1 400 Bad Request")
        self.assertIn(b"which is not an absolute URL", body)
        self.assertEqual(live.peers, [])


if __name__ == "__main__":
    unittest.main()
