"""The header-adding and delegating filters through the running ostranyd, to a loopback origin that
echoes the request head it got: the YouTube and tenant headers, anonymous-chat blocks and safe search;
the advanced rules in the request, endpoint and response phases and a rule text that cannot be built;
the antivirus filter against a stand-in of the scanning service."""
import base64
import gzip
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import unittest

import harness
import test_filters
import test_interception
import test_session
from test_filters import KEPT, PLAIN_BYPASS, TOKEN_BYPASS, page_value
from tools import av_fake

NAMES = ["www.youtube.com", "m.youtube.com", "chatgpt.com", "mail.google.com", "www.google.com",
         "notgoogle.com", "login.microsoftonline.com", "login.live.com", "plain.test", "denied.test",
         "far.test"]


class EchoOrigin(harness.LoopbackOrigin):
    """Answers every request with its head as the body; `answer` (status line, fields, body) replaces
    that when set."""

    def __init__(self):
        self.answer = None
        self.heads = []
        super().__init__()

    def handle(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                head, rest = harness.read_head(conn)
                harness.read_body(conn, head, rest)
                self.heads.append(head)
                if self.answer:
                    status, fields, body = self.answer
                else:
                    status, fields, body = b"200 OK", b"Content-Type: text/plain\r\n", head
                length = b"" if status.startswith(b"304") else b"Content-Length: %d\r\n" % len(body)
                conn.sendall(b"HTTP/1.1 " + status + b"\r\n" + fields + length + b"Connection: close\r\n\r\n" +
                             (b"" if status.startswith(b"304") else body))
            except (OSError, EOFError):
                pass


def fields_of(head):
    """The echoed head's fields as (name, value) pairs."""
    lines = head.decode("latin-1").split("\r\n")[1:]
    return [tuple(line.split(": ", 1)) for line in lines if ": " in line]


def values(head, name):
    return [v for n, v in fields_of(head) if n.lower() == name.lower()]


class Restrictions(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (unshare -m)")
        self.origin = EchoOrigin()
        self.addCleanup(self.origin.close)
        self.env = self.inst.env
        self.env[harness.NAMES_ENV] = json.dumps({n: ["127.0.0.1"] for n in NAMES})
        self.inst.write("etc/tenants.json", json.dumps({
            "google_apps_allowed_domains": "corp.example",
            "ms_restrict_context": "ctx-1",
            "ms_restrict_tenants": "contoso.example",
            "ms_restrict_policy": "pol-2",
            "chatgpt_anonymous_urls": ["http://chatgpt.com:%d/anon" % self.origin.port],
            "chatgpt_allowed_workspaces": "ws-9"}))

    def policy(self, change):
        policies = json.loads(self.inst.read("etc/policies.json"))
        change(policies[0])
        self.inst.write("etc/policies.json", json.dumps(policies))

    def tenants(self, **kw):
        self.policy(lambda p: p["rules"]["tenants"].update(kw))

    def advanced(self, text):
        self.policy(lambda p: p["rules"].update(block_advanced={"value": base64.b64encode(text.encode()).decode()}))

    start = test_filters.Filters.start
    stop_daemon = test_filters.Filters.stop_daemon
    records = test_filters.Filters.records

    def ask(self, host, method="GET", path="/page", fields=b"", port=None):
        """(status line, headers, body) of one absolute-URL request."""
        port = port or self.origin.port
        body = b"x=1" if method.upper() == "POST" else b""
        length = b"Content-Length: %d\r\n" % len(body) if body else b""
        request = (b"%s http://%s:%d%s HTTP/1.1\r\nHost: %s:%d\r\n%s%sConnection: close\r\n\r\n%s"
                   % (method.encode(), host.encode(), port, path.encode(), host.encode(), port, fields, length, body))
        status, headers, rest = test_session.split_reply(test_session.exchange(self.inst.plain_port, request))
        return status, dict(h for h in headers if len(h) == 2), rest

    def echoed(self, *args, **kw):
        """The head the origin got for one request."""
        status, _, body = self.ask(*args, **kw)
        self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
        return body

    def assert_blocked(self, reply, filter_name, details=None, what_and_why=None):
        status, _, body = reply
        self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
        self.assertEqual(page_value(body, "Filter"), filter_name)
        if details is not None:
            self.assertEqual(page_value(body, "Details"), details)
        if what_and_why is not None:
            self.assertEqual(page_value(body, "Details"), what_and_why)
        return body

    def test_youtube_modes_methods_and_browser_copies(self):
        for mode, value in ((2, "Strict"), (1, "Moderate")):
            with self.subTest(mode=mode):
                self.tenants(restrict_youtube=mode)
                self.start()
                for method in ("GET", "post", "Post"):
                    head = self.echoed("www.youtube.com", method=method,
                                       fields=b"YouTube-Restrict: Off\r\nyoutube-restrict: none\r\n"
                                              b"Connection: YouTube-Restrict\r\n")
                    self.assertEqual(values(head, "YouTube-Restrict"), [value], head)
                self.assertEqual(values(self.echoed("m.youtube.com"), "YouTube-Restrict"), [value])
                # HEAD gets nothing, nor does a host outside the set.
                status, _, _ = self.ask("www.youtube.com", method="HEAD")
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertNotIn(b"YouTube-Restrict", self.origin.heads[-1])
                self.assertEqual(values(self.echoed("plain.test"), "YouTube-Restrict"), [])
                self.stop_daemon()

    def test_microsoft_tenant_headers(self):
        self.tenants(enable_ms_tentant_restrictions=True, block_ms_consumer_applications=True)
        self.start()
        head = self.echoed("login.microsoftonline.com",
                           fields=b"Restrict-Access-To-Tenants: evil.example\r\nConnection: Restrict-Access-Context\r\n")
        self.assertEqual(values(head, "Restrict-Access-To-Tenants"), ["contoso.example"])
        self.assertEqual(values(head, "Restrict-Access-Context"), ["ctx-1"])
        self.assertEqual(values(head, "sec-Restrict-Tenant-Access-Policy"), ["ctx-1:pol-2"])
        head = self.echoed("login.live.com")
        self.assertEqual(values(head, "sec-Restrict-Tenant-Access-Policy"), ["ctx-1:pol-2"])
        self.assertEqual(values(head, "Restrict-Access-To-Tenants"), [])

    def test_chat_google_and_safe_search_even_when_excluded(self):
        self.tenants(chatgpt_enable_restrictions=True, chatgpt_block_anonymous=True, enable_google_apps=True,
                     enable_safe_search=True)
        # Every host excluded from filtering: the headers come all the same.
        excluded = [{"value": host, "enable": True, "referer": False,
                     "exclude": {"filter": True, "decrypt": False, "auth": False, "cache": False}}
                    for host in ("chatgpt.com", "mail.google.com", "notgoogle.com", "www.google.com")]

        def exclude(p):
            p["use_global_exclusions"] = False
            p["exclusions"]["domain_name"] = excluded
        self.policy(exclude)
        self.start()
        body = self.assert_blocked(self.ask("chatgpt.com", path="/ANON/x"), "filter_tenants")
        url = "http://chatgpt.com:%d/ANON/x" % self.origin.port
        self.assertEqual(page_value(body, "Details"),
                         "what blocked: chatgpt_anon_block and why: url %s starts with http://chatgpt.com:%d/anon"
                         % (url, self.origin.port))
        self.assertEqual(values(self.echoed("chatgpt.com", path="/c/1"), "ChatGPT-Allowed-Workspace-Id"), ["ws-9"])
        self.assertEqual(values(self.echoed("mail.google.com"), "X-GoogApps-Allowed-Domains"), ["corp.example"])
        self.assertEqual(values(self.echoed("notgoogle.com"), "X-GoogApps-Allowed-Domains"), [])
        head = self.echoed("www.google.com", path="/search?q=cats")
        self.assertTrue(head.startswith(b"GET /search?q=cats&safe=active HTTP/1.1\r\n"), head)
        head = self.echoed("www.google.com", path="/search?q=cats&safe=active")
        self.assertTrue(head.startswith(b"GET /search?q=cats&safe=active HTTP/1.1\r\n"), head)
        records = self.records()
        self.assertTrue(all(r["excludes"] == "4" for r in records), records)  # the filter bit
        blocks = [r for r in records if r["verdict"]["type"] == "block"]
        self.assertEqual([r["verdict"]["info"]["param1"] for r in blocks], ["chatgpt_anon_block"])

    def test_advanced_rules_in_each_phase(self):
        self.advanced("acl bad dstdomain denied.test\nhttp_access deny bad\n"
                      "acl far dst 127.0.0.1\nacl farname dstdomain far.test\nhttp_access deny far farname\n"
                      "acl html rep_mime_type text/html\nhttp_reply_access deny html\n")
        self.policy(lambda p: p.update(bypass={"bypass_allowed": True, "validate_token": False, "filters": []}))
        self.start()
        body = self.assert_blocked(self.ask("denied.test"), "filter_adv",
                                   "what blocked: adv_http_access deny bad and why: denied.test")
        self.assertNotIn(PLAIN_BYPASS.encode(), body)
        self.assertNotIn(TOKEN_BYPASS.encode(), body)
        self.assert_blocked(self.ask("far.test"), "filter_adv",
                            "what blocked: adv_http_access deny far farname and why: far.test")
        self.origin.answer = (b"200 OK", b"Content-Type: text/html\r\n", b"<html>hi</html>")
        self.assert_blocked(self.ask("plain.test"), "filter_adv",
                            what_and_why="what and why: adv_http_reply_access deny html - plain.test")
        self.origin.answer = (b"404 Not Found", b"Content-Type: text/html\r\n", b"<html>no</html>")
        self.assertEqual(self.ask("plain.test")[0], "HTTP/1.1 404 Not Found")
        self.origin.answer = None
        self.assertEqual(self.ask("plain.test")[0], "HTTP/1.1 200 OK")
        blocks = [r for r in self.records() if r["verdict"]["type"] == "block"]
        self.assertEqual([r["verdict"]["info"]["param1"] for r in blocks],
                         ["adv_http_access deny bad", "adv_http_access deny far farname",
                          "adv_http_reply_access deny html"])

    def test_safe_port_rule_denies_other_ports(self):
        self.advanced("acl safe port %d\nhttp_access deny !safe\n" % self.origin.port)
        self.start()
        self.assertEqual(self.ask("plain.test")[0], "HTTP/1.1 200 OK")
        self.assert_blocked(self.ask("plain.test", port=self.origin.port + 1 if self.origin.port < 65535 else 1),
                            "filter_adv")

    def test_a_rule_text_that_cannot_be_built(self):
        error = "acls::factory::create - unknown type of acl in line:acl x srcx 10.0.0.1"
        self.advanced("acl x srcx 10.0.0.1")
        code, _, err = harness.run_ostranyd(self.env, ["--console"])
        self.assertEqual(code, 1, err)
        self.assertIn(error, self.inst.daemon_log())
        # At a reload the previous policies keep serving.
        self.advanced("acl bad dstdomain denied.test\nhttp_access deny bad\n")
        self.start(args=())
        self.assert_blocked(self.ask("denied.test"), "filter_adv")
        self.advanced("acl x srcx 10.0.0.1")
        self.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.inst.wait_for_log(KEPT), self.inst.daemon_log())
        failure = [line for line in self.inst.daemon_log().splitlines() if KEPT in line]
        self.assertIn(error, failure[-1])
        self.assert_blocked(self.ask("denied.test"), "filter_adv")


class TlsEchoOrigin(EchoOrigin):
    def __init__(self, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        super().__init__()

    def handle(self, conn):
        try:
            conn = self.context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        super().handle(conn)


class Tunnels(harness.InstallationTest):
    """Everything decrypted: the requests inside a tunnel get the headers and the tunnel's port counts
    for the advanced rules; the CONNECT itself gets no header."""

    def setUp(self):
        super().setUp()
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed (scripts/install-deps)")
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (unshare -m)")
        self.work = tempfile.mkdtemp(prefix="ostrany-restrictions-")
        self.addCleanup(shutil.rmtree, self.work, True)
        test_interception.make_certificates(self.work)
        with open(os.path.join(self.work, "names.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.youtube.com,DNS:plain.test\n")
        test_interception.openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-subj", "/CN=www.youtube.com", "-keyout", "names.key", "-out", "names.csr",
                                  cwd=self.work)
        test_interception.openssl("x509", "-req", "-in", "names.csr", "-CA", "root.pem", "-CAkey", "root.key",
                                  "-CAcreateserial", "-days", "2", "-extfile", "names.ext", "-out", "names.pem",
                                  cwd=self.work)
        self.proxy_ca, self.env = test_interception.trust_test_root(self.inst, self.work)
        self.env[harness.NAMES_ENV] = json.dumps({n: ["127.0.0.1"] for n in ("www.youtube.com", "plain.test")})
        self.origin = TlsEchoOrigin(os.path.join(self.work, "names.pem"), os.path.join(self.work, "names.key"))
        self.addCleanup(self.origin.close)
        cfg = json.loads(self.inst.read("etc/decrypt.json"))
        cfg["mode"] = 2
        cfg["targets"] = []
        self.inst.write("etc/decrypt.json", json.dumps(cfg))

    policy = Restrictions.policy
    advanced = Restrictions.advanced
    start = test_filters.Filters.start
    stop_daemon = test_filters.Filters.stop_daemon
    records = test_filters.Filters.records

    def curl(self, url, *options):
        body = os.path.join(self.work, "body")
        p = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", body, "-w", "%{http_code}", "--cacert",
                            self.proxy_ca, "--proxy", "http://127.0.0.1:%d" % self.inst.plain_port, *options, url],
                           capture_output=True, timeout=40)
        with open(body, "rb") as f:
            return p.stdout.decode(), f.read()

    def test_youtube_inside_a_tunnel_not_on_the_connect(self):
        self.policy(lambda p: p["rules"]["tenants"].update(restrict_youtube=2))
        self.start()
        code, body = self.curl("https://www.youtube.com:%d/watch" % self.origin.port,
                               "-H", "YouTube-Restrict: Off")
        self.assertEqual(code, "200", body)
        self.assertEqual(values(body, "YouTube-Restrict"), ["Strict"], body)
        records = self.records()
        connects = [r for r in records if r["method"] == "CONNECT"]
        self.assertEqual(len(connects), 1, records)
        self.assertNotIn("youtube-restrict", [h["name"].lower() for h in connects[0]["headers"]])

    def test_safe_port_counts_the_tunnels_port(self):
        self.advanced("acl safe port %d\nhttp_access deny !safe\n" % self.origin.port)
        self.start()
        code, body = self.curl("https://plain.test:%d/page" % self.origin.port)
        self.assertEqual(code, "200", body)


class Antivirus(Restrictions):
    """The scanning service's stand-in listens in the proxy's RPC folder."""

    def setUp(self):
        super().setUp()
        self.sockets = os.path.join(self.inst.var, "run", "rpc")
        os.makedirs(self.sockets, 0o750, exist_ok=True)
        self.policy(lambda p: p["rules"].update(av={"enable": True}))

    def avd(self, **kw):
        cfg = json.loads(self.inst.read("etc/av/avd.json"))
        cfg.update(mode=1, **kw)
        self.inst.write("etc/av/avd.json", json.dumps(cfg))

    def fake(self, **kw):
        f = av_fake.AvFake(self.sockets, **kw)
        self.addCleanup(f.close)
        return f

    def serve(self, status, media, body, fields=b""):
        self.origin.answer = (status, b"Content-Type: " + media + b"\r\n" + fields, body)
        return self.ask("plain.test")

    # The inherited tests run in the parent class only.
    test_youtube_modes_methods_and_browser_copies = None
    test_microsoft_tenant_headers = None
    test_chat_google_and_safe_search_even_when_excluded = None
    test_advanced_rules_in_each_phase = None
    test_safe_port_rule_denies_other_ports = None
    test_a_rule_text_that_cannot_be_built = None

    def test_infection_targets_and_answers_never_sent(self):
        self.avd()
        fake = self.fake(status=1, reason="Eicar-Test-Signature")
        self.start()
        self.assert_blocked(self.serve(b"200 OK", b"application/pdf", b"%PDF bad"), "filter_av",
                            what_and_why="what and why: antivirus_block - Eicar-Test-Signature")
        self.assertEqual(fake.calls, [b"%PDF bad"])
        for status, media in ((b"200 OK", b"text/plain"), (b"200 OK", b"application/json"),
                              (b"404 Not Found", b"application/pdf"), (b"304 Not Modified", b"application/pdf")):
            self.assertEqual(self.serve(status, media, b"data")[0], "HTTP/1.1 " + status.decode())
        self.assertEqual(len(fake.calls), 1)

    def test_the_service_gets_the_decoded_body_and_never_a_part_of_it(self):
        self.avd(maxsize=0)
        fake = self.fake(status=0, reason="")
        self.start()
        small = gzip.compress(b"hello " * 100)
        self.assertEqual(self.serve(b"200 OK", b"application/octet-stream", small,
                                    b"Content-Encoding: gzip\r\n")[0], "HTTP/1.1 200 OK")
        self.assertEqual(fake.calls[-1], b"hello " * 100)
        # Longer than the scan limit: not scanned in part; without fail_safe it passes.
        calls = len(fake.calls)
        big = os.urandom(1048576 + 300000)
        reply = self.serve(b"200 OK", b"application/octet-stream", big)
        self.assertEqual(reply[0], "HTTP/1.1 200 OK")
        self.assertEqual(reply[2], big)
        self.assertEqual(len(fake.calls), calls)

    def test_service_down_passes_or_fails_safe(self):
        for fail_safe in (False, True):
            with self.subTest(fail_safe=fail_safe):
                self.avd(fail_safe=fail_safe)
                self.start()
                reply = self.serve(b"200 OK", b"application/pdf", b"%PDF")
                if fail_safe:
                    self.assert_blocked(reply, "filter_av",
                                        what_and_why="what and why: antivirus_failsafe - rpc scan error: 1722")
                else:
                    self.assertEqual(reply[0], "HTTP/1.1 200 OK")
                self.stop_daemon()


if __name__ == "__main__":
    unittest.main()
