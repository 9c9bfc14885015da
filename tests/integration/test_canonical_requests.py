"""Requests as the filters see them, through the running ostranyd: every spelling of a URL that an origin
reads as a blocked resource is blocked by each URL filter and reaches the origin normalised; exclusions
cannot be stretched by dot segments; intercepted tunnels are judged by their CONNECT host and by an
inner Host that names another; numeric hosts in every spelling; hosts no name server answers; list
entries with non-ASCII letters; the bypass cookie; safe search that the browser cannot switch off."""
import base64
import html
import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import unittest

import harness
import test_filters
import test_interception
import test_restrictions
import test_session
import test_text_filters

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "tools"))
import blocklist_dat  # noqa: E402

GAMBLING = 1 << 23
IWF = os.path.join("var", "spool", "iwf", "iwflist.dat")
NAMES = ["iwf.test", "ads.test", "chatgpt.com", "plain.test", "excl.test", "ok.test", "other.test", "casino.test",
         "listed.test", "www.google.com", "xn--caf-dma.test", "xn--n-0fa.test"]


def item(value):
    return {"value": value, "comment": "", "enable": True}


def excluded(value):
    return {"value": value, "enable": True, "referer": False,
            "exclude": {"filter": True, "decrypt": False, "auth": False, "cache": False}}


class Canonical(harness.InstallationTest):
    """A policy with every URL filter on, a loopback origin that echoes the head it got."""

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (root and unshare -m)")
        self.origin = test_restrictions.EchoOrigin()
        self.addCleanup(self.origin.close)
        self.env = self.inst.env
        self.env[harness.NAMES_ENV] = json.dumps({n: ["127.0.0.1"] for n in NAMES})
        self.proc = None

    start = test_filters.Filters.start
    stop_daemon = test_filters.Filters.stop_daemon

    def policy(self, change):
        policies = json.loads(self.inst.read("etc/policies.json"))
        change(policies[0])
        self.inst.write("etc/policies.json", json.dumps(policies))

    def send(self, head):
        status, _, body = test_session.split_reply(test_session.exchange(self.inst.plain_port, head))
        return status, body

    def get(self, url, host=None, fields=b""):
        host = host or url.split(b"/")[2].split(b"@")[-1]
        return self.send(b"GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n" % (url, host, fields))

    def assert_blocked(self, reply, name, what=None):
        status, body = reply
        self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
        self.assertEqual(test_filters.page_value(body, "Filter"), name)
        if what is not None:
            self.assertTrue(html.unescape(test_filters.page_value(body, "Details")).startswith("what blocked: " + what),
                            test_filters.page_value(body, "Details"))

    def access_urls(self):
        self.stop_daemon()
        return [r["url"] for r in test_filters.request_records(self.inst)]


class UrlSpellings(Canonical):

    def url_filters(self):
        os.makedirs(os.path.dirname(self.inst.path(IWF)), exist_ok=True)
        blocklist_dat.write(self.inst.path(IWF), ["http://iwf.test/abuse/"])
        self.inst.write("var/spool/adblock/mylist/easylist", "[Adblock Plus 2.0]\n||ads.test/banner/\n")
        self.inst.write("etc/adblock.json", json.dumps([{"id": "mylist", "format": "easylist"}]))
        self.inst.write("var/spool/adult/heuristics.json", test_text_filters.phrase_list([("pokerwin", 50)]))
        tenants = json.loads(self.inst.read("etc/tenants.json"))
        tenants["chatgpt_anonymous_urls"] = ["http://chatgpt.com/anon/"]
        tenants["chatgpt_allowed_workspaces"] = "ws-1"
        self.inst.write("etc/tenants.json", json.dumps(tenants))
        rule = "acl bad url_regex .*/acl/.*\nhttp_access deny bad\n"
        port = self.origin.port

        def change(p):
            r = p["rules"]
            r["block_urls"] = [item(".*/secret/.*")]
            r["block_categories"].update(block_iwf=True)
            r["block_ads"] = ["mylist"]
            r["block_advanced"] = {"value": base64.b64encode(rule.encode()).decode()}
            r["block_adult"].update(enable_heuristics=True, heuristics_maximum_weight=40)
            r["tenants"].update(chatgpt_enable_restrictions=True, chatgpt_block_anonymous=True)
            r["block_domains"] = [item("excl.test")]
            p["use_global_exclusions"] = False
            p["exclusions"]["request_uri"] = [excluded(r"http://excl\.test:%d/allowed/.*" % port)]
        self.policy(change)

    def test_every_spelling_of_a_blocked_url_is_blocked_by_each_url_filter(self):
        self.url_filters()
        self.start()
        filters = [(b"plain.test", b"secret", b"%73ecret", "filter_proto"),
                   (b"iwf.test", b"abuse", b"%61buse", "filter_iwf"),
                   (b"ads.test", b"banner", b"b%61nner", "filter_ads"),
                   (b"plain.test", b"acl", b"%61cl", "filter_adv"),
                   (b"chatgpt.com", b"anon", b"%61non", "filter_tenants"),
                   (b"plain.test", b"h/POKERWIN", b"h/pokerwin", "filter_heu")]
        sent = []
        for host, path, escaped, name in filters:
            spellings = [b"http://%s/%s/x" % (host, path), b"http://%s./%s/x" % (host, path),
                         b"http://u@%s/%s/x" % (host, path), b"http://u:pw@%s.:80/%s/x" % (host.upper(), path),
                         b"http://%s/./%s/x" % (host, path), b"http://%s/z/../%s/x" % (host, path),
                         b"http://%s//%s/x" % (host, path), b"http://%s/z/%%2e%%2E/%s/x" % (host, path),
                         b"http://%s/%s/x" % (host, escaped)]
            for url in spellings:
                with self.subTest(url=url):
                    self.assert_blocked(self.get(url), name)
                sent.append(url.decode())
        self.assertEqual(self.origin.heads, [])
        # The access log keeps each URL as the browser sent it (its password masked).
        self.assertEqual(self.access_urls(), [u.replace("u:pw@", "u:***@") for u in sent])

    def test_an_exclusion_cannot_be_stretched_by_dot_segments(self):
        self.url_filters()
        self.start()
        port = self.origin.port
        self.assertEqual(self.get(b"http://excl.test:%d/allowed/x" % port)[0], "HTTP/1.1 200 OK")
        for path in (b"/allowed/../secret", b"/allowed/%2e%2e/secret", b"/allowed/./../secret"):
            with self.subTest(path=path):
                self.assert_blocked(self.get(b"http://excl.test:%d%s" % (port, path)), "filter_proto", "excl.test")

    def test_the_origin_gets_the_normalised_path_and_query(self):
        self.start()
        port = self.origin.port
        cases = [(b"/%7Ea/%2fb/./c/../d", b"/~a/%2Fb/d"),
                 (b"//x//y/../z?q=%61%2f&r", b"//x//z?q=a%2F&r"),
                 (b"/a/b/..", b"/a/"),
                 (b"/../../..", b"/")]
        for path, forwarded in cases:
            with self.subTest(path=path):
                status, body = self.get(b"http://plain.test:%d%s" % (port, path))
                self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
                self.assertTrue(body.startswith(b"GET %s HTTP/1.1\r\n" % forwarded), body[:200])
        self.assertEqual(self.access_urls(), ["http://plain.test:%d%s" % (port, p.decode()) for p, _ in cases])


class NumericAndLongHosts(Canonical):

    def test_every_spelling_of_an_address_is_numeric(self):
        port = self.origin.port
        self.policy(lambda p: p["rules"]["http"].update(http_ports="80, %d" % port, https_ports="443, %d" % port,
                                                        block_numeric_addrs=True))
        self.start()
        cases = [("2130706433", "127.0.0.1"), ("0x7f000001", "127.0.0.1"), ("127.1", "127.0.0.1"),
                 ("0177.0.0.1", "127.0.0.1"), ("127.0.0.1.", "127.0.0.1"), ("[::1]", "::1"),
                 ("[0:0:0::1]", "::1"), ("[::ffff:127.0.0.1]", "127.0.0.1")]
        for spelling, canonical in cases:
            authority = b"%s:%d" % (spelling.encode(), port)
            with self.subTest(spelling=spelling):
                self.assert_blocked(self.get(b"http://%s/page" % authority, host=b"plain.test:%d" % port),
                                    "filter_proto", "numeric_addr and why: " + canonical)
                self.assert_blocked(self.send(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority)),
                                    "filter_proto", "numeric_addr and why: " + canonical)
        # A name is no address.
        self.assertEqual(self.get(b"http://plain.test:%d/page" % port)[0], "HTTP/1.1 200 OK")

    def test_hosts_no_name_server_answers_get_the_400_page(self):
        self.start()
        labels = ".".join(["a"] * 32000)
        cases = [labels.encode(), b"x" * 64 + b".test", b"abcd." * 51 + b"test"]
        for host in cases:
            with self.subTest(host=host[:80]):
                for head in (b"GET http://%s/ HTTP/1.1\r\nHost: plain.test\r\n\r\n" % host,
                             b"CONNECT %s:443 HTTP/1.1\r\nHost: plain.test\r\n\r\n" % host):
                    status, body = self.send(head)
                    self.assertEqual(status, "HTTP/1.1 400 Bad Request", body[:300])
        self.assertEqual(self.origin.heads, [])
        # 63 bytes in a label is still a name.
        port = self.origin.port
        status, body = self.send(b"GET http://plain.test:%d/ HTTP/1.1\r\nHost: %s.test\r\n\r\n" % (port, b"x" * 63))
        self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])


class NonAsciiEntries(Canonical):

    def test_list_entries_match_the_a_labels_browsers_send(self):
        self.inst.write("etc/custom.json", json.dumps([{"format": "domains", "id": "mine"}]))
        self.inst.write("var/spool/categories_custom/mine/domains", "n\u00e4.test\nbad\u200d\u200dname.test\n")

        def change(p):
            p["rules"]["block_domains"] = [item("Caf\u00e9.test"), item("x\u200dy.test")]
            p["rules"]["block_categories_custom"] = ["mine"]
        self.policy(change)
        self.start()
        port = self.origin.port
        self.assert_blocked(self.get(b"http://xn--caf-dma.test:%d/" % port), "filter_proto")
        self.assert_blocked(self.get(b"http://xn--n-0fa.test:%d/" % port), "filter_cust", "xn--n-0fa.test")
        self.assertEqual(self.get(b"http://plain.test:%d/" % port)[0], "HTTP/1.1 200 OK")
        log = self.inst.daemon_log()
        self.assertIn("'x\u200dy.test' in policies.json", log)
        self.assertIn("'bad\u200d\u200dname.test' in %s" % self.inst.path("var/spool/categories_custom/mine/domains"),
                      log)


class BypassCookie(Canonical):

    def test_the_cookie_is_found_by_its_exact_name_and_not_forwarded(self):
        self.inst.write("etc/custom.json", json.dumps([{"format": "domains", "id": "mine"}]))
        self.inst.write("var/spool/categories_custom/mine/domains", "listed.test\n")

        def change(p):
            p["rules"]["block_categories_custom"] = ["mine"]
            p["bypass"] = {"bypass_allowed": True, "validate_token": False, "filters": []}
        self.policy(change)
        self.start()
        url = b"http://listed.test:%d/page" % self.origin.port
        for cookie in (b"aX-Tesmarq-ByPass=yes", b"X-Tesmarq-ByPassed=yes", b"a=X-Tesmarq-ByPass=yes"):
            with self.subTest(cookie=cookie):
                self.assert_blocked(self.get(url, fields=b"Cookie: %s\r\n" % cookie), "filter_cust")
        status, body = self.get(url, fields=b"Cookie: a=1; X-Tesmarq-ByPass=yes; b=2\r\n")
        self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
        self.assertEqual(test_restrictions.values(body, "Cookie"), ["a=1; b=2"])


class SafeSearch(Canonical):

    def test_the_browser_cannot_switch_safe_search_off(self):
        self.inst.write("var/spool/adult/safesearch.json", json.dumps(
            [{"name": "google", "host": ["google."], "query": ["/search"], "append": "&safe=strict"}]))
        self.policy(lambda p: p["rules"]["tenants"].update(enable_safe_search=True))
        self.start()
        cases = [(b"/search?q=x&safe=strict&safe=off", b"/search?q=x&safe=strict"),
                 (b"/search?q=x#&safe=strict", b"/search?q=x&safe=strict"),
                 (b"/search?safe=off&q=x", b"/search?q=x&safe=strict"),
                 (b"/search?q=x&%73afe=off", b"/search?q=x&safe=strict"),
                 (b"/search?q=x&safe=strict", b"/search?q=x&safe=strict"),
                 (b"/search", b"/search?safe=strict"),
                 (b"/search?safe=off", b"/search?safe=strict")]
        port = self.origin.port
        for path, forwarded in cases:
            with self.subTest(path=path):
                status, body = self.get(b"http://www.google.com:%d%s" % (port, path))
                self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
                self.assertTrue(body.startswith(b"GET %s HTTP/1.1\r\n" % forwarded), body[:200])


class TunnelHosts(test_session.SessionTest):
    """Decrypt everything; inner requests whose Host names another host than the CONNECT target."""

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (root and unshare -m)")
        self.work = tempfile.mkdtemp(prefix="ostrany-canonical-")
        self.addCleanup(shutil.rmtree, self.work, True)
        test_interception.make_certificates(self.work)
        with open(os.path.join(self.work, "ok.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:ok.test,DNS:casino.test,IP:127.0.0.1\n")
        test_interception.openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-subj", "/CN=ok.test", "-keyout", "ok.key", "-out", "ok.csr", cwd=self.work)
        test_interception.openssl("x509", "-req", "-in", "ok.csr", "-CA", "root.pem", "-CAkey", "root.key",
                                  "-CAcreateserial", "-days", "2", "-extfile", "ok.ext", "-out", "ok.pem", cwd=self.work)
        self.proxy_ca, self.env = test_interception.trust_test_root(self.inst, self.work)
        self.env[harness.NAMES_ENV] = json.dumps({n: ["127.0.0.1"] for n in NAMES})
        self.origin = test_interception.Origin(os.path.join(self.work, "ok.pem"), os.path.join(self.work, "ok.key"))
        self.addCleanup(self.origin.close)
        self.inst.write("var/spool/categories/index.json",
                        json.dumps({"module": "cats", "format": "csv", "created": "2026-12-16",
                                    "files": [{"name": "test", "raw": "0" * 32, "pack": "0" * 32}]}))
        self.inst.write("var/spool/categories/test.csv", "name,categories\ncasino.test,%d\n" % GAMBLING)
        self.inst.write("etc/custom.json", json.dumps([{"format": "domains", "id": "mine"}]))
        self.inst.write("var/spool/categories_custom/mine/domains", "listed.test\n")
        cfg = json.loads(self.inst.read("etc/decrypt.json"))
        cfg["mode"] = 2
        cfg["targets"] = []
        self.inst.write("etc/decrypt.json", json.dumps(cfg))

    def policy(self, fronting=False):
        policies = json.loads(self.inst.read("etc/policies.json"))
        p = policies[0]
        r = p["rules"]
        r["block_categories"]["blocked_categories"] = ["gambling"]
        r["block_categories_custom"] = ["mine"]
        r["block_urls"] = [item(r"https://ok\.test:\d+/secret/.*")]
        r["http"].update(block_domain_fronting=fronting)
        p["use_global_exclusions"] = False
        # An exclusion of the inner host alone lifts nothing.
        p["exclusions"]["domain_name"] = [excluded("other.test")]
        self.inst.write("etc/policies.json", json.dumps(policies))

    def inner(self, connect, sni, head):
        """The status line and body of one inner request of an intercepted tunnel."""
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=20) as s:
            s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (connect, connect))
            answer, _ = harness.read_head(s)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
            context = ssl.create_default_context(cafile=self.proxy_ca)
            context.check_hostname = False
            with context.wrap_socket(s, server_hostname=sni) as t:
                t.sendall(head)
                answer, rest = harness.read_head(t)
                body, _ = harness.read_body(t, answer, rest)
        status = answer.split(b"\r\n", 1)[0].decode("latin-1")
        return status, body

    def test_both_hosts_are_judged_and_either_blocks(self):
        self.policy()
        self.start(env=self.env)
        port = self.origin.port
        ok = b"ok.test:%d" % port
        numeric = b"127.0.0.1:%d" % port
        cases = [
            (ok, "ok.test", b"/secret/x", b"other.test", "filter_proto"),
            (ok, "ok.test", b"/%73ecret/x", b"ok.test", "filter_proto"),
            (ok, "ok.test", b"/page", b"listed.test", "filter_cust"),
            (ok, "ok.test", b"/page", b"casino.test", "filter_cats"),
            (numeric, "casino.test", b"/page", b"casino.test", "filter_cats"),
            (ok, "ok.test", b"/page", b"other.test:%d" % port, None),
            (ok, "ok.test", b"/page", b"OK.test.:%d" % port, None),
        ]
        for connect, sni, path, host, name in cases:
            with self.subTest(connect=connect, path=path, host=host):
                head = b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)
                status, body = self.inner(connect, sni, head)
                if name is None:
                    self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
                    self.assertEqual(body, test_interception.PAGE)
                else:
                    self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
                    self.assertEqual(test_filters.page_value(body, "Filter"), name)
        # The access log keeps each inner URL as the browser sent it.
        inner = [r for r in self.records() if r["flow"]["style"] == "origin"]
        self.assertEqual([r["flow"]["request"]["url"] for r in inner], [c[2].decode() for c in cases])

    def test_domain_fronting_inside_a_tunnel(self):
        self.policy(fronting=True)
        self.start(env=self.env)
        port = self.origin.port
        ok = b"ok.test:%d" % port
        for host, name in ((b"other.test:%d" % port, "filter_proto"), (b"ok.test:1%d" % port, "filter_proto"),
                           (b"OK.test:%d" % port, None), (b"ok.test.:%d" % port, None)):
            with self.subTest(host=host):
                status, body = self.inner(ok, "ok.test", b"GET /page HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                          % host)
                if name is None:
                    self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
                else:
                    self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
                    self.assertEqual(test_filters.page_value(body, "Filter"), name)
                    self.assertIn("domain_fronting", html.unescape(test_filters.page_value(body, "Details")))


if __name__ == "__main__":
    unittest.main()
