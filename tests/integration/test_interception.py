"""Intercepted CONNECT tunnels of ostranyd on loopback: curl and openssl s_client as browsers, local TLS
origins whose certificates (a test root and a stranger's self-signed one) are made at test time."""
import concurrent.futures
import contextlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
import test_session

PAGE = b"<html><body>intercepted origin page</body></html>"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(folder):
    """An origin root with a leaf for localhost and 127.0.0.1, and a self-signed leaf of a stranger."""
    ext = os.path.join(folder, "leaf.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Interception Test Origin Root", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", "root.key", "-out", "root.pem", cwd=folder)
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=localhost", "-keyout", "origin.key", "-out", "origin.csr", cwd=folder)
    openssl("x509", "-req", "-in", "origin.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
            "-days", "2", "-extfile", ext, "-out", "origin.pem", cwd=folder)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout", "stranger.key", "-out", "stranger.pem", cwd=folder)


# A keep-alive browser asking for a plain page over and over until told on standard input that the burst
# is over, then three more times; prints the seconds each answer took as JSON.
PLAIN_ASKER = r"""
import json, select, socket, sys, time
port, origin = int(sys.argv[1]), int(sys.argv[2])
request = b"GET http://127.0.0.1:%d/p HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (origin, origin)
waits, after = [], 0
with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
    while after < 3:
        start = time.monotonic()
        s.sendall(request)
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                sys.exit(1)
            got += chunk
        head, _, body = got.partition(b"\r\n\r\n")
        length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
        while len(body) < length:
            body += s.recv(65536)
        waits.append(time.monotonic() - start)
        if len(waits) == 1:
            # The burst starts once this process is answered: its own start-up is no part of the burst.
            print("ready", flush=True)
        if after or select.select([sys.stdin], [], [], 0)[0]:
            after += 1
print(json.dumps(waits))
"""


class PlainOrigin:
    """A plain keep-alive origin on a free loopback port answering every GET with PAGE; with `context`,
    the same over TLS."""

    def __init__(self, context=None, content_type=None):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                if content_type:
                    self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(PAGE)))
                self.end_headers()
                self.wfile.write(PAGE)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if context:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Origin(PlainOrigin):
    """A TLS origin on a free loopback port answering every GET with PAGE (HTTP/1.1, keep-alive)."""

    def __init__(self, cert, key, configure=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        if configure:
            configure(context)
        super().__init__(context, content_type="text/html")


def trust_test_root(inst, work):
    """Writes the proxy CA's certificate alone into `work`, as a browser would trust it, and points the
    daemon's system store at the test root of make_certificates only: (that certificate's path, the
    environment to start the daemon with)."""
    with open(os.path.join(inst.etc, "myca.pem")) as f:
        text = f.read()
    begin = text.index("-----BEGIN CERTIFICATE-----")
    end = text.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----")
    proxy_ca = os.path.join(work, "proxy-ca.pem")
    with open(proxy_ca, "w") as f:
        f.write(text[begin:end] + "\n")
    os.makedirs(os.path.join(work, "no-roots"))
    env = inst.env
    env["SSL_CERT_FILE"] = os.path.join(work, "root.pem")
    env["SSL_CERT_DIR"] = os.path.join(work, "no-roots")
    return proxy_ca, env


class Interception(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed (scripts/install-deps)")
        self.work = tempfile.mkdtemp(prefix="ostrany-intercept-")
        self.addCleanup(shutil.rmtree, self.work, True)
        make_certificates(self.work)
        # The proxy verifies origins against the system store, pointed at the test root.
        self.proxy_ca, self.env = trust_test_root(self.inst, self.work)
        self.origin = Origin(os.path.join(self.work, "origin.pem"), os.path.join(self.work, "origin.key"))
        self.addCleanup(self.origin.close)

    def start_with(self, mode, targets=(), skip_decrypt=False):
        cfg = json.loads(self.inst.read("etc/decrypt.json"))
        cfg["mode"] = mode
        cfg["targets"] = list(targets)
        self.inst.write("etc/decrypt.json", json.dumps(cfg))
        policies = json.loads(self.inst.read("etc/policies.json"))
        policies[0]["skip_decrypt"] = skip_decrypt
        self.inst.write("etc/policies.json", json.dumps(policies))
        self.proc = harness.start_ostranyd(self.env, ["--console"])
        self.starts = getattr(self, "starts", 0) + 1
        self.assertTrue(self.inst.wait_for_log("Ostrany is started", count=self.starts), self.inst.daemon_log())

    def curl(self, url, *args, proxy=None):
        """(exit code, status, body, verbose text) of one curl through the plain port."""
        body = os.path.join(self.work, "body")
        p = subprocess.run(["curl", "-sS", "-v", "--max-time", "20", "-o", body, "-w", "%{http_code}",
                            "--proxy", proxy or "http://127.0.0.1:%d" % self.inst.plain_port, *args, url],
                           capture_output=True, timeout=40)
        data = b""
        if os.path.exists(body):
            with open(body, "rb") as f:
                data = f.read()
            os.remove(body)
        return p.returncode, p.stdout.decode(), data, p.stderr.decode(errors="replace")

    def s_client(self, host, port):
        """Text of openssl s_client through the proxy's CONNECT, checking the proxy CA."""
        p = subprocess.run(["openssl", "s_client", "-proxy", "127.0.0.1:%d" % self.inst.plain_port,
                            "-connect", "%s:%d" % (host, port), "-servername", host, "-CAfile", self.proxy_ca,
                            "-verify_return_error", "-verify_hostname", host],
                           input=b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                           capture_output=True, timeout=30)
        return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")

    def url(self, host="localhost", port=None):
        return "https://%s:%d/page" % (host, port or self.origin.port)

    def test_a_target_is_intercepted_under_the_proxy_ca_and_read_in_origin_style(self):
        self.start_with(1, ["localhost"])
        # Two requests: the second one goes over the same intercepted tunnel.
        code, status, body, verbose = self.curl(self.url(), "--cacert", self.proxy_ca)
        self.assertEqual(code, 0, verbose)
        self.assertIn("X-Ostrany-PeekReason: to_decrypt", verbose)
        self.assertIn("Ostrany Development CA", verbose)  # the issuer curl saw
        self.assertEqual(status, "200")
        self.assertEqual(body, PAGE)
        p = subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", self.proxy_ca,
                            "--proxy", "http://127.0.0.1:%d" % self.inst.plain_port, self.url(), self.url()],
                           capture_output=True, timeout=40)
        self.assertEqual(p.stdout, PAGE + PAGE, p.stderr)
        code, text = self.s_client("localhost", self.origin.port)
        self.assertIn("Verify return code: 0 (ok)", text)
        self.assertRegex(text, r"i:.*CN ?= ?Ostrany Development CA")
        self.assertRegex(text, r"s:.*CN ?= ?localhost")
        records = self.records()
        by_session = {}
        for r in records:
            by_session.setdefault(r["session"], []).append(r["flow"])
        flows = by_session[min(by_session)]
        self.assertEqual(flows[0]["id"], 1)
        self.assertEqual(flows[0]["request"]["method"], "CONNECT")
        self.assertEqual(flows[0]["response"]["code"], 200)
        self.assertEqual(flows[1]["id"], 2)
        self.assertEqual(flows[1]["style"], "origin")
        self.assertEqual(flows[1]["response"]["code"], 200)
        kept = [f for f in sorted(by_session.values(), key=len)[-1]]
        self.assertEqual([(f["id"], f["style"]) for f in kept], [(1, "proxy"), (2, "origin"), (3, "origin")])

    def test_tls_inside_tls_on_the_tls_listener(self):
        self.start_with(1, ["localhost"])
        code, status, body, verbose = self.curl(self.url(), "--cacert", self.proxy_ca, "--proxy-cacert", self.proxy_ca,
                                                proxy="https://127.0.0.1:%d" % self.inst.secure_port)
        self.assertEqual(code, 0, verbose)
        self.assertIn("X-Ostrany-PeekReason: to_decrypt", verbose)
        self.assertIn("Ostrany Development CA", verbose)
        self.assertEqual(status, "200")
        self.assertEqual(body, PAGE)

    def test_an_untrusted_origin_gets_the_handshake_page_inside_tls(self):
        stranger = Origin(os.path.join(self.work, "stranger.pem"), os.path.join(self.work, "stranger.key"))
        self.addCleanup(stranger.close)
        self.start_with(1, ["localhost"])
        code, status, body, verbose = self.curl(self.url(port=stranger.port), "--cacert", self.proxy_ca)
        self.assertEqual(code, 0, verbose)  # the certificate made for the host verifies
        self.assertIn("X-Ostrany-PeekReason: to_decrypt", verbose)
        self.assertEqual(status, "502")
        self.assertIn(b"Proxy was not able to establish the secure connection to the origin server.", body)
        self.assertIn(b"Origin errors: ", body)
        records = self.records()
        self.assertEqual([r["flow"]["response"].get("code") for r in records], [200, 502], records)

    def client_certificates(self, mode, version, tickets=2):
        """A configure step for Origin: ask browsers for a certificate of the test root."""
        def configure(context):
            context.verify_mode = mode
            context.load_verify_locations(os.path.join(self.work, "root.pem"))
            context.minimum_version = context.maximum_version = version
            context.num_tickets = tickets
        return configure

    def test_an_origin_that_demands_a_client_certificate_gets_the_handshake_page_inside_tls(self):
        self.start_with(1, ["localhost"])
        proxies = [None, "https://127.0.0.1:%d" % self.inst.secure_port]
        for version in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):
            demanding = Origin(os.path.join(self.work, "origin.pem"), os.path.join(self.work, "origin.key"),
                               self.client_certificates(ssl.CERT_REQUIRED, version))
            self.addCleanup(demanding.close)
            for proxy in proxies:
                with self.subTest(version=version.name, proxy=proxy):
                    code, status, body, verbose = self.curl(self.url(port=demanding.port), "--cacert", self.proxy_ca,
                                                            "--proxy-cacert", self.proxy_ca, proxy=proxy)
                    self.assertEqual(code, 0, verbose)
                    self.assertIn("X-Ostrany-PeekReason: to_decrypt", verbose)
                    self.assertEqual(status, "502")
                    self.assertIn(b"Proxy was not able to establish the secure connection to the origin server.", body)
                    self.assertIn(b"the origin server asked for a client certificate", body)
        self.assertEqual([r["flow"]["response"]["code"] for r in self.records()], [200, 502] * 4)

    def test_an_origin_that_only_asks_for_a_client_certificate_is_served(self):
        self.start_with(1, ["localhost"])
        # With and without the session tickets by which a TLS 1.3 origin shows it went on without one.
        for version, tickets in ((ssl.TLSVersion.TLSv1_3, 2), (ssl.TLSVersion.TLSv1_3, 0), (ssl.TLSVersion.TLSv1_2, 2)):
            with self.subTest(version=version.name, tickets=tickets):
                asking = Origin(os.path.join(self.work, "origin.pem"), os.path.join(self.work, "origin.key"),
                                self.client_certificates(ssl.CERT_OPTIONAL, version, tickets))
                self.addCleanup(asking.close)
                code, status, body, verbose = self.curl(self.url(port=asking.port), "--cacert", self.proxy_ca)
                self.assertEqual(code, 0, verbose)
                self.assertIn("X-Ostrany-PeekReason: to_decrypt", verbose)
                self.assertEqual(status, "200")
                self.assertEqual(body, PAGE)

    def test_an_unreachable_target_gets_its_page_inside_tls(self):
        self.start_with(1, ["localhost"])
        closed = harness.free_port()
        code, status, body, verbose = self.curl(self.url(port=closed), "--cacert", self.proxy_ca)
        self.assertEqual(code, 0, verbose)
        self.assertIn("X-Ostrany-PeekReason: to_fail", verbose)
        self.assertEqual(status, "504")
        self.assertIn(b"The proxy was not able to connect to the origin server.", body)

    def test_an_unresolvable_target_gets_the_dns_page_inside_tls(self):
        if not harness.private_names_available():
            self.skipTest("names cannot be kept from the machine's name server here")
        self.start_with(1, [".invalid"])
        code, status, body, verbose = self.curl("https://nosuch.invalid/", "--cacert", self.proxy_ca)
        self.assertEqual(code, 0, verbose)  # a certificate made for the host
        self.assertIn("X-Ostrany-PeekReason: to_fail", verbose)
        self.assertEqual(status, "502")
        self.assertIn(b"The proxy tried to resolve the name of the origin server", body)

    def test_a_burst_of_new_hosts_leaves_plain_requests_answered(self):
        """200 intercepted tunnels to hosts the authority has never seen (each needs a certificate signed
        for it) start at once on the daemon's one I/O thread, while one browser keeps asking for a plain page
        on a keep-alive connection. The signing happens off that thread, so the plain answers keep coming
        while the certificates are made instead of waiting for them."""
        cfg = json.loads(self.inst.read("etc/network.json"))
        cfg["threads"] = 1
        cfg["client"]["enable_limits"] = False
        self.inst.write("etc/network.json", json.dumps(cfg))
        hosts = ["127.0.1.%d" % i for i in range(1, 201)]
        closed = harness.free_port()
        # A 4096-bit authority key: each signature takes milliseconds, so 200 of them on the I/O thread
        # would hold the plain answers for a good part of the burst.
        key = os.path.join(harness.SOURCE_DIR, "tests", "fixtures", "tls", "rsa4096-test-ca.key")
        openssl("req", "-x509", "-key", key, "-days", "2", "-subj", "/CN=Interception Test Slow CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-addext", "subjectKeyIdentifier=hash", "-out", "slow-ca.pem", cwd=self.work)
        with open(key) as f, open(os.path.join(self.work, "slow-ca.pem")) as g:
            key_text, ca_text = f.read(), g.read()
        self.inst.write("etc/myca.pem", key_text + ca_text)
        with open(self.proxy_ca, "w") as f:
            f.write(ca_text)
        self.start_with(1, hosts)
        plain = PlainOrigin()
        self.addCleanup(plain.close)
        port = self.inst.plain_port
        context = ssl.create_default_context(cafile=self.proxy_ca)
        context.check_hostname = False  # the certificates name IP hosts as DNS names; the chain is checked

        def tunnel(host):
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(b"CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host.encode(), closed, host.encode(), closed))
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(4096)
                    if not chunk:
                        return "no CONNECT answer", None
                    head += chunk
                with context.wrap_socket(s, server_hostname=host) as t:
                    subject = dict(x[0] for x in t.getpeercert()["subject"])
                    t.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % host.encode())
                    page = b""
                    while b"\r\n" not in page:
                        chunk = t.recv(4096)
                        if not chunk:
                            break
                        page += chunk
                return page.split(b"\r\n")[0].decode(), subject.get("commonName")

        # The plain browser runs in a process of its own: in this one it would share the interpreter's lock
        # with the 200 handshaking threads, and its waits would measure them instead of the proxy.
        asker = subprocess.Popen([sys.executable, "-c", PLAIN_ASKER, str(port), str(plain.port)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(asker.kill)
        self.assertEqual(asker.stdout.readline(), "ready\n")
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(hosts)) as pool:
            results = list(pool.map(tunnel, hosts))
        burst = time.monotonic() - started
        out, _ = asker.communicate("done\n", timeout=60)
        waits = sorted(json.loads(out))
        self.assertEqual(results, [("HTTP/1.1 504 Gateway Timeout", h) for h in hosts])
        # One answer before the burst and three after it: the rest came while it ran.
        self.assertGreater(len(waits), 4)
        p99 = waits[min(len(waits) - 1, int(len(waits) * 0.99))]
        print("\n%d new hosts in %.2f s; %d plain answers meanwhile, p99 %.1f ms, longest %.1f ms"
              % (len(hosts), burst, len(waits), p99 * 1000, waits[-1] * 1000))
        # Not a figure (the benchmark has those): no plain answer waited for the bulk of the signing, as
        # it did when the signing ran on the I/O thread (a wait of well over half the burst).
        self.assertLess(waits[-1], burst / 3)

    def test_modes_and_the_policy_decide_between_opaque_and_intercepted(self):
        named = harness.private_names_available()
        if named:
            self.env[harness.NAMES_ENV] = json.dumps({"w.intercept.test": ["127.0.0.1"]})
        cases = [
            # (mode, targets, skip_decrypt, host, intercepted)
            (0, ["localhost"], False, "localhost", False),
            (1, [".localhost"], False, "localhost", False),  # a one-label suffix does not name the bare host
            (1, ["LocalHost"], False, "localhost", True),
            (2, [], False, "127.0.0.1", True),
            (2, [], True, "127.0.0.1", False),
            (2, ["localhost"], True, "localhost", True),  # a target is intercepted whatever the policy says
        ]
        if named:
            cases += [
                (1, [".Intercept.test"], False, "w.intercept.test", True),
                (1, ["intercept.test"], False, "w.intercept.test", False),  # an exact name has no sub-domains
            ]
        for mode, targets, skip, host, intercepted in cases:
            with self.subTest(mode=mode, targets=targets, skip=skip, host=host):
                self.start_with(mode, targets, skip)
                ca = self.proxy_ca if intercepted else os.path.join(self.work, "root.pem")
                # The origin's certificate names localhost and 127.0.0.1 only.
                insecure = ["-k"] if host.endswith(".test") else []
                code, status, body, verbose = self.curl(self.url(host), "--cacert", ca, *insecure)
                self.stop_daemon()
                self.assertEqual(code, 0, verbose)
                if intercepted:
                    self.assertIn("X-Ostrany-PeekReason: to_decrypt", verbose)
                    self.assertIn("Ostrany Development CA", verbose)
                else:
                    self.assertNotIn("X-Ostrany-PeekReason", verbose)
                    self.assertIn("Interception Test Origin Root", verbose)
                    self.assertEqual(body, PAGE)

    def test_every_spelling_of_a_target_address_is_intercepted(self):
        self.start_with(1, ["127.0.0.1", "localhost"])
        port = self.origin.port
        for host in ["127.1", "2130706433", "0x7f000001", "0177.0.0.1", "127.0.0.01", "[::ffff:127.0.0.1]",
                     "LocalHost."]:
            with self.subTest(host=host):
                with self.intercepted(b"%s:%d" % (host.encode(), port)) as tls:
                    tls.sendall(b"GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    data = b""
                    while True:
                        chunk = tls.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                self.assertIn(PAGE, data)


    @contextlib.contextmanager
    def intercepted(self, authority):
        """A TLS connection through a tunnel to `authority`, which verifies under the proxy CA only when
        the proxy intercepts the tunnel."""
        context = ssl.create_default_context(cafile=self.proxy_ca)
        context.check_hostname = False
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=20) as raw:
            raw.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority))
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = raw.recv(1)  # byte by byte: what follows the head is the origin's TLS
                if not chunk:
                    break
                head += chunk
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            with context.wrap_socket(raw) as tls:
                yield tls

    def inside_tunnel(self, authority, data):
        """What the proxy answers `data` sent inside an intercepted tunnel to `authority`, up to its close."""
        with self.intercepted(authority) as tls:
            tls.sendall(data)
            got = b""
            while True:
                try:
                    chunk = tls.recv(65536)
                except (ssl.SSLError, ConnectionResetError):
                    break
                if not chunk:
                    break
                got += chunk
        return got

    def test_an_absolute_url_inside_a_tunnel_is_served_only_for_the_tunnels_origin(self):
        self.start_with(1, ["localhost"])
        port = self.origin.port
        tunnel = b"localhost:%d" % port
        for url in (b"https://localhost:%d/page" % port, b"HTTPS://LocalHost:%d/page?q=1" % port):
            with self.subTest(url=url):
                reply = self.inside_tunnel(tunnel, b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                           % (url, tunnel))
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:300])
                self.assertTrue(reply.endswith(PAGE), reply[-300:])
        # Another host, port or scheme than the tunnel's names another origin.
        refused = [b"https://127.0.0.1:%d/page" % port, b"https://localhost:%d/page" % (port + 1),
                   b"https://localhost/page", b"http://localhost:%d/page" % port]
        for url in refused:
            with self.subTest(url=url):
                reply = self.inside_tunnel(tunnel, b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url, tunnel))
                self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:300])
                self.assertIn(b"which names another origin server", reply)
        inner = [r["flow"] for r in self.records() if r["flow"]["style"] == "origin"]
        self.assertEqual([f["response"]["code"] for f in inner], [200, 200] + [400] * len(refused), inner)


if __name__ == "__main__":
    unittest.main()
