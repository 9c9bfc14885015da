"""CONNECT tunnels that the proxy does not decrypt: curl through the proxy to nginx and openssl s_server over
TLS with their own certificates (a test CA made here), the exact 200 answer, bytes behind the CONNECT head,
half-close in both orders and an origin reset against raw loopback origins, the access-log line with the byte
counts, and 100 MB through one tunnel."""
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

import harness
import test_session

TIMINGS = r"ttfbc -?\d+,parse -?\d+,auth -?\d+,scanc -?\d+,resolve -?\d+,endpoints -?\d+,ttfbo -?\d+," \
          r"connect -?\d+,handshake -?\d+,imitate -?\d+,upload -?\d+,buffering -?\d+,scano -?\d+,download -?\d+"
SCANS = r"ads \d+,prv \d+,cats \d+,apph \d+,appe \d+,iwf \d+,ctiru \d+,cust \d+,protoh \d+,protoe \d+," \
        r"advh \d+,adve \d+,advo \d+,heu \d+,gsb \d+,ten \d+,yt \d+,geo \d+,cnt \d+,av \d+,lang \d+,htm \d+"
CONNECT_OK = re.compile(
    r"HTTP/1\.1 200 Connection Established\r\n"
    r"X-Ostrany-Version: 4\.9\r\n"
    r"X-Ostrany-SessionID: \d+\r\n"
    r"X-Ostrany-RequestID: \d+\r\n"
    r"X-Ostrany-RequestTimings: " + TIMINGS + "\r\n"
    r"X-Ostrany-ScanTimings: " + SCANS + "\r\n"
    r"\r\n")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_test_ca(folder):
    """A CA and a leaf for localhost and 127.0.0.1 that it signs; answers (ca.pem, leaf.pem, leaf.key)."""
    os.makedirs(folder, exist_ok=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tunnel Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "leaf.key",
            "-out", "leaf.csr", "-subj", "/CN=localhost", cwd=folder)
    with open(os.path.join(folder, "leaf.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext", cwd=folder)
    return tuple(os.path.join(folder, n) for n in ("ca.pem", "leaf.pem", "leaf.key"))


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout * harness.TIME_SCALE
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def read_head(s):
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(1)
        if not chunk:
            break
        got += chunk
    return got


def read_to_end(s):
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return got, "reset"
        if not chunk:
            return got, "end"
        got += chunk


class RawOrigin:
    """A loopback TCP origin that runs `behaviour(conn)` on its one connection in a thread."""

    def __init__(self, behaviour):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        # The proxy may still be starting when the origin begins to wait.
        self.listener.settimeout(harness.scaled(30))
        self.port = self.listener.getsockname()[1]
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self.run, args=(behaviour,), daemon=True)
        self.thread.start()

    def run(self, behaviour):
        try:
            conn, _ = self.listener.accept()
            conn.settimeout(harness.scaled(10))
            with conn:
                self.result = behaviour(conn)
        except Exception as e:  # reported by join()
            self.error = e

    def join(self):
        self.thread.join(harness.scaled(40))
        harness.close_listener(self.listener)
        if self.error:
            raise self.error
        return self.result


class TunnelTest(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        self.certs = make_test_ca(os.path.join(self.inst.root, "certs"))
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        super().tearDown()

    def start(self, network=None, env=None):
        # Decryption stays off (mode 0 of the shipped settings); no client limits or throttling here.
        cfg = {"client": {"enable_limits": False}}
        cfg.update(network or {})
        super().start(cfg, env)
        self.assertTrue(wait_port(self.inst.plain_port), self.inst.daemon_log())

    def nginx(self, www):
        if shutil.which("nginx") is None:
            self.skipTest("nginx is not installed (scripts/install-deps)")
        port = harness.free_port()
        # Run as root, nginx serves from unprivileged workers: they must be able to reach the files.
        for d in (self.inst.root, www):
            os.chmod(d, 0o755)
        folder = os.path.join(self.inst.root, "nginx")
        os.makedirs(folder, exist_ok=True)
        _, leaf, key = self.certs
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
worker_processes 1;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events {}
http {
    access_log off;
    client_body_temp_path %(d)s/body; proxy_temp_path %(d)s/proxy; fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi; scgi_temp_path %(d)s/scgi;
    server {
        listen 127.0.0.1:%(port)d ssl;
        ssl_certificate %(leaf)s;
        ssl_certificate_key %(key)s;
        root %(www)s;
    }
}
""" % {"d": folder, "port": port, "leaf": leaf, "key": key, "www": www})
        p = subprocess.Popen(["nginx", "-c", conf, "-p", folder, "-e", os.path.join(folder, "error.log")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.peers.append(p)
        self.assertTrue(wait_port(port), "nginx did not start")
        return port

    def curl(self, url, *args):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed (scripts/install-deps)")
        return subprocess.run(["curl", "-sS", "--max-time", "%d" % harness.scaled(60), "--cacert", self.certs[0],
                               "-x", "http://127.0.0.1:%d" % self.inst.plain_port, *args, url],
                              capture_output=True, timeout=harness.scaled(90))

    def connect(self, port, host="127.0.0.1"):
        s = socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=harness.scaled(10))
        head = ("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, port, host, port)).encode()
        s.sendall(head)
        answer = read_head(s)
        self.assertRegex(answer.decode("latin-1"), CONNECT_OK)
        return s, head, answer

    def connect_records(self):
        return [r for r in self.records() if r["flow"]["request"].get("method") == "CONNECT"]


class OriginsOverTls(TunnelTest):

    def test_curl_reaches_nginx_with_the_origins_own_certificate(self):
        www = os.path.join(self.inst.root, "www")
        os.makedirs(www)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("hello through the tunnel\n")
        port = self.nginx(www)
        self.start()
        p = self.curl("https://localhost:%d/index.html" % port, "-v")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"hello through the tunnel\n")
        # The certificate curl verified is the origin's, issued by the test CA.
        self.assertIn(b"issuer: CN=Tunnel Test CA", p.stderr)
        self.assertIn(b"HTTP/1.1 200 Connection Established", p.stderr)
        records = self.connect_records()
        self.assertEqual(len(records), 1)
        flow = records[0]["flow"]
        self.assertEqual(flow["request"]["url"], "localhost:%d" % port)
        self.assertEqual(flow["response"]["code"], 200)
        self.assertEqual(flow["response"]["code_str"], "Connection Established")
        meta = flow["meta"]
        # Both connections carried the TLS exchange; the browser side also carried the CONNECT and its answer.
        self.assertGreater(int(meta["oread"]), 1000)
        self.assertGreater(int(meta["owritten"]), 100)
        self.assertTrue(0 < int(meta["cread"]) - int(meta["owritten"]) < 1000, meta)
        self.assertTrue(0 < int(meta["cwritten"]) - int(meta["oread"]) < 1000, meta)

    def test_curl_through_the_tls_listener_reaches_nginx(self):
        www = os.path.join(self.inst.root, "www")
        os.makedirs(www)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("tunnel inside TLS\n")
        port = self.nginx(www)
        self.start()
        p = self.curl("https://localhost:%d/index.html" % port, "--proxy-cacert",
                      os.path.join(self.inst.etc, "myca.pem"), "-x", "https://127.0.0.1:%d" % self.inst.secure_port)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"tunnel inside TLS\n")
        records = self.connect_records()
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]["flow"]["response"]["code"], 200)

    def test_curl_reaches_openssl_s_server(self):
        _, leaf, key = self.certs
        port = harness.free_port()
        p = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", leaf, "-key", key,
                              "-www"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.peers.append(p)
        self.assertTrue(wait_port(port), "openssl s_server did not start")
        self.start()
        got = self.curl("https://localhost:%d/" % port)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn(b"s_server", got.stdout)

    def test_100_megabytes_arrive_intact_with_bounded_memory(self):
        www = os.path.join(self.inst.root, "www")
        os.makedirs(www)
        digest = hashlib.sha256()
        with open(os.path.join(www, "big.bin"), "wb") as f:
            for _ in range(100):
                chunk = os.urandom(1 << 20)
                digest.update(chunk)
                f.write(chunk)
        port = self.nginx(www)
        self.start(env=harness.lean_sanitizer(self.inst.env))
        before = harness.peak_rss_kib(self.proc.pid)
        out = os.path.join(self.inst.root, "got.bin")
        started = time.monotonic()
        p = self.curl("https://localhost:%d/big.bin" % port, "-o", out)
        elapsed = time.monotonic() - started
        self.assertEqual(p.returncode, 0, p.stderr)
        after = harness.peak_rss_kib(self.proc.pid)
        got = hashlib.sha256()
        with open(out, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                got.update(chunk)
        self.assertEqual(got.hexdigest(), digest.hexdigest())
        print("\ntunnel 100 MiB: peak RSS %d KiB before, %d KiB after, %.2f s" % (before, after, elapsed))
        # A few reads per direction, not the transfer: far below what 100 MB would take.
        self.assertLess(after - before, 32 * 1024)
        records = self.connect_records()
        self.assertEqual(len(records), 1)
        self.assertGreater(int(records[0]["flow"]["meta"]["cwritten"]), 100 * (1 << 20))


class RawOrigins(TunnelTest):

    def test_the_200_answer_is_exact_and_counted_in_the_access_log(self):
        def behaviour(conn):
            data = conn.recv(100)
            conn.sendall(b"pong:" + data)
            got, _ = read_to_end(conn)
            return data + got

        origin = RawOrigin(behaviour)
        self.start()
        s, head, answer = self.connect(origin.port)
        with s:
            s.sendall(b"ping")
            self.assertEqual(s.recv(100), b"pong:ping")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(read_to_end(s), (b"", "end"))
        self.assertEqual(origin.join(), b"ping")
        records = self.connect_records()
        self.assertEqual(len(records), 1)
        flow = records[0]["flow"]
        self.assertEqual(flow["request"]["url"], "127.0.0.1:%d" % origin.port)
        self.assertEqual((flow["response"]["version"], flow["response"]["code"], flow["response"]["code_str"]),
                         ("HTTP/1.1", 200, "Connection Established"))
        self.assertEqual(flow["meta"]["cread"], str(len(head) + 4))
        self.assertEqual(flow["meta"]["cwritten"], str(len(answer) + 9))
        self.assertEqual(flow["meta"]["owritten"], "4")
        self.assertEqual(flow["meta"]["oread"], "9")

    def test_bytes_behind_the_connect_head_get_the_400_page(self):
        origin = RawOrigin(lambda conn: read_to_end(conn)[0])
        self.start()
        head = b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (origin.port, origin.port)
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=harness.scaled(10)) as s:
            s.sendall(head + b"early<bytes>")
            reply, _ = read_to_end(s)
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:200])
        self.assertIn(b"additional data after connect request for opaque tunnel was found in the client socket: "
                      b"early&lt;bytes&gt;", reply)
        self.assertNotIn(b"200 Connection Established", reply)
        self.assertEqual(origin.join(), b"")  # nothing reached the origin
        records = self.connect_records()
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]["flow"]["response"]["code"], 400)

    def test_half_close_in_both_orders(self):
        # The browser ends first: the origin sees the end, answers, and its answer still arrives.
        def origin_answers_after_the_end(conn):
            got, how = read_to_end(conn)
            conn.sendall(b"late answer")
            return got, how

        origin = RawOrigin(origin_answers_after_the_end)
        self.start()
        s, _, _ = self.connect(origin.port)
        with s:
            s.sendall(b"request")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(read_to_end(s), (b"late answer", "end"))
        self.assertEqual(origin.join(), (b"request", "end"))

        # The origin ends first: the browser sees the end and can still send.
        def origin_ends_first(conn):
            conn.sendall(b"bye")
            conn.shutdown(socket.SHUT_WR)
            return read_to_end(conn)

        origin = RawOrigin(origin_ends_first)
        s, _, _ = self.connect(origin.port)
        with s:
            self.assertEqual(read_to_end(s), (b"bye", "end"))
            s.sendall(b"still talking")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(origin.join(), (b"still talking", "end"))
        records = self.connect_records()
        self.assertEqual([r["flow"]["response"]["code"] for r in records], [200, 200])

    def test_an_origin_reset_closes_the_browser_connection(self):
        delivered = threading.Event()

        def reset(conn):
            # The reset comes once the browser has what came before it, as a reset cannot take it back.
            conn.sendall(b"partial")
            delivered.wait(harness.scaled(10))
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return None

        origin = RawOrigin(reset)
        self.start()
        s, _, _ = self.connect(origin.port)
        with s:
            # The browser sends nothing: the tunnel ends on the origin's error alone.
            got = b""
            while len(got) < len(b"partial"):
                part = s.recv(100)
                if not part:
                    break
                got += part
            delivered.set()
            rest, _ = read_to_end(s)
        self.assertEqual(got + rest, b"partial")
        origin.join()
        self.assertEqual(len(self.connect_records()), 1)


if __name__ == "__main__":
    unittest.main()
