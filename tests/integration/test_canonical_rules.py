"""Rules and entries in the form of the requests they judge, through the running ostranyd: host entries
with non-ASCII letters in every list, rule and target match the A-labels browsers send; URL rules
written with escapes match every spelling of the URL they were written for, and one that can match
nothing is reported at load; a path with escaped separators, backslashes or ";" parameters is judged
as servers that decode before routing read it, and reaches the origin as the canonical view gives it."""
import base64
import json
import os
import shutil
import socket
import ssl
import tempfile
import unittest

import harness
import test_canonical_requests
import test_filters
import test_interception
import test_session

item = test_canonical_requests.item
excluded = test_canonical_requests.excluded
CAFE = "caf\u00e9.test"
CAFE_ASCII = b"xn--caf-dma.test"
DATING = 1 << 9
NAMES = ["xn--caf-dma.test", "plain.test", "ads.test", "excl.test", "iwf.test", "chatgpt.com"]


class Entries(test_canonical_requests.Canonical):

    def setUp(self):
        super().setUp()
        self.env[harness.NAMES_ENV] = json.dumps({n: ["127.0.0.1"] for n in NAMES})

    def cafe(self, path=b"/"):
        return self.get(b"http://%s:%d%s" % (CAFE_ASCII, self.origin.port, path))

    def plain(self, path=b"/", fields=b""):
        return self.get(b"http://plain.test:%d%s" % (self.origin.port, path), fields=fields)


class UnicodeEntries(Entries):

    def test_easylist_anchors_and_domain_options(self):
        self.inst.write("var/spool/adblock/mylist/easylist",
                        "[Adblock Plus 2.0]\n||%s^\n/banner/$domain=%s\n||x\u200dy.test^\n" % (CAFE, CAFE.upper()))
        self.inst.write("etc/adblock.json", json.dumps([{"id": "mylist", "format": "easylist"}]))
        self.policy(lambda p: p["rules"].update(block_ads=["mylist"]))
        self.start()
        self.assert_blocked(self.cafe(b"/page"), "filter_ads")
        # The domain option names the referring page's host.
        self.assert_blocked(self.plain(b"/banner/x", b"Referer: http://%s/\r\n" % CAFE_ASCII), "filter_ads")
        self.assertEqual(self.plain(b"/banner/x", b"Referer: http://plain.test/\r\n")[0], "HTTP/1.1 200 OK")
        # The engine reads a private copy of the list: the warning names the list and that copy.
        self.assertIn("ad-block rule entry 'x\u200dy.test' of list 'mylist' (", self.inst.daemon_log())

    def test_application_domains(self):
        self.inst.write("etc/apps.json", json.dumps([{"id": "vendor", "format": "json_v1"}]))
        detection = {"networks": [], "contents": {"method": [], "content_type": [], "cookie": [], "user-agent": []}}
        self.inst.write("var/spool/apps/vendor/apps.json", json.dumps([
            {"id": "cafe", "priority": 1, "name": "cafe", "description": "", "url": "",
             "detection": dict(detection, domains=["." + CAFE, "bad\u200d\u200dname.test"])}]))
        self.policy(lambda p: p["rules"].update(block_apps=[item("vendor/cafe")]))
        self.start()
        self.assert_blocked(self.cafe(), "filter_app")
        self.assertEqual(self.plain()[0], "HTTP/1.1 200 OK")
        self.assertIn("'bad\u200d\u200dname.test' in %s" % self.inst.path("var/spool/apps/vendor/apps.json"),
                      self.inst.daemon_log())

    def test_manual_and_ai_category_records(self):
        self.inst.write("var/spool/categories/index.json",
                        json.dumps({"module": "cats", "format": "csv", "created": "2026-12-16",
                                    "files": [{"name": "test", "raw": "0" * 32, "pack": "0" * 32}]}))
        self.inst.write("var/spool/categories/test.csv", "name,categories\nplain.test,0\n")
        self.policy(lambda p: p["rules"]["block_categories"].update(blocked_categories=["dating"]))
        record = [{"domain": CAFE.upper(), "categories": ["dating"], "confidence": 0.9},
                  {"domain": "x\u200dy.test", "categories": ["dating"], "confidence": 0.9}]
        for folder, other in (("categories_manual", "categories_ai"), ("categories_ai", "categories_manual")):
            with self.subTest(folder=folder):
                self.inst.write("var/spool/%s/test.json" % folder, json.dumps(record))
                self.inst.write("var/spool/%s/test.json" % other, "[]")
                self.start()
                self.assert_blocked(self.cafe(), "filter_cats", CAFE_ASCII.decode())
                self.assertEqual(self.plain()[0], "HTTP/1.1 200 OK")
                self.stop_daemon()
                self.assertIn("'x\u200dy.test' in %s" % self.inst.path("var/spool/%s/test.json" % folder),
                              self.inst.daemon_log())


class EscapedRules(Entries):

    def test_rules_written_with_escapes_match_both_spellings(self):
        self.inst.write("var/spool/adblock/mylist/easylist", "[Adblock Plus 2.0]\n||ads.test/ad%7Euser/\n")
        self.inst.write("etc/adblock.json", json.dumps([{"id": "mylist", "format": "easylist"}]))
        rule = "acl tilde url_regex .*/acl%7Euser/.*\nacl slash url_regex .*/p%2fq/.*\nhttp_access deny tilde\n" \
               "http_access deny slash\n"
        port = self.origin.port

        def change(p):
            r = p["rules"]
            r["block_urls"] = [item(".*/bu%7Euser/.*")]
            r["block_ads"] = ["mylist"]
            r["block_advanced"] = {"value": base64.b64encode(rule.encode()).decode()}
            r["block_domains"] = [item("excl.test")]
            p["use_global_exclusions"] = False
            p["exclusions"]["request_uri"] = [excluded(r"http://excl\.test:%d/%%7eallowed/.*" % port)]
        self.policy(change)
        self.start()
        for host, path, name in ((b"plain.test", b"bu%s", "filter_proto"), (b"ads.test", b"ad%s", "filter_ads"),
                                 (b"plain.test", b"acl%s", "filter_adv")):
            for tilde in (b"~", b"%7E", b"%7e"):
                url = b"http://%s/%s/x" % (host, path % (tilde + b"user"))
                with self.subTest(url=url):
                    self.assert_blocked(self.get(url), name)
        for slash in (b"%2f", b"%2F"):
            with self.subTest(slash=slash):
                self.assert_blocked(self.get(b"http://plain.test/p%sq/x" % slash), "filter_adv")
        self.assertEqual(self.origin.heads, [])
        for tilde in (b"~", b"%7E"):
            with self.subTest(exclusion=tilde):
                self.assertEqual(self.get(b"http://excl.test:%d/%sallowed/x" % (port, tilde))[0], "HTTP/1.1 200 OK")
        self.assert_blocked(self.get(b"http://excl.test:%d/other/x" % port), "filter_proto", "excl.test")

    def test_a_rule_no_request_can_match_is_reported(self):
        self.inst.write("var/spool/adblock/mylist/easylist", "[Adblock Plus 2.0]\n||ads.test/a%zz/\n")
        self.inst.write("etc/adblock.json", json.dumps([{"id": "mylist", "format": "easylist"}]))
        rule = "acl dead url_regex .*/x%7e+/.*\nhttp_access deny dead\n"

        def change(p):
            r = p["rules"]
            r["block_urls"] = [item(".*/y%2f?z"), item(".*/fine%2f/.*")]
            r["block_ads"] = ["mylist"]
            r["block_advanced"] = {"value": base64.b64encode(rule.encode()).decode()}
            p["exclusions"]["request_uri"] = [excluded(r".*/%zzallowed/.*")]
        self.policy(change)
        self.start()
        log = self.inst.daemon_log()
        for text in ("acl url_regex pattern '.*/x%7e+/.*' of the advanced rules in policies.json",
                     "the rule '||ads.test/a%zz/' of list 'mylist' (",
                     "request_uri exclusion '.*/%zzallowed/.*' in policies.json or exclusions.json can never match"):
            self.assertIn(text, log)
        # Case-insensitive patterns match the upper-case escape whatever their hex: nothing to report.
        self.assertNotIn("'.*/y%2f?z'", log)
        self.assertNotIn("fine%2f", log)
        self.assert_blocked(self.plain(b"/fine%2F/x"), "filter_proto")


class EscapedSeparators(Entries):

    def test_decoded_separators_are_judged_by_every_url_filter(self):
        test_canonical_requests.UrlSpellings.url_filters(self)
        self.start()
        filters = [(b"plain.test", b"secret", "filter_proto"), (b"iwf.test", b"abuse", "filter_iwf"),
                   (b"ads.test", b"banner", "filter_ads"), (b"plain.test", b"acl", "filter_adv"),
                   (b"chatgpt.com", b"anon", "filter_tenants")]
        for host, path, name in filters:
            for spelling in (b"/%s%%2Fx", b"/%s%%2fx", b"/%s\\x", b"/%s%%5cx", b"/pub%%5C..%%5C%s/x",
                             b"/pub%%2F..%%2F%s/x", b"/%s;a=b/x", b"/pub/..;x/%s/x"):
                url = b"http://%s%s" % (host, spelling % path)
                with self.subTest(url=url):
                    self.assert_blocked(self.get(url), name)
        self.assertEqual(self.origin.heads, [])

    def test_the_origin_gets_the_canonical_form(self):
        self.policy(lambda p: p["rules"].update(block_urls=[item(".*/secret/.*")]))
        self.start()
        cases = [(b"/open%2fx", b"/open%2Fx"), (b"/open\\x", b"/open%5Cx"), (b"/open;a=b/x", b"/open;a=b/x"),
                 (b"/pub%5C..%5Copen/x", b"/pub%5C..%5Copen/x")]
        for path, forwarded in cases:
            with self.subTest(path=path):
                status, body = self.plain(path)
                self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
                self.assertTrue(body.startswith(b"GET %s HTTP/1.1\r\n" % forwarded), body[:200])

    def test_an_exclusion_holds_only_when_both_forms_are_excluded(self):
        port = self.origin.port

        def change(p):
            p["rules"]["block_domains"] = [item("excl.test")]
            p["use_global_exclusions"] = False
            p["exclusions"]["request_uri"] = [excluded(r"http://excl\.test:%d/allowed/.*" % port)]
        self.policy(change)
        self.start()
        for path in (b"/allowed/..%2Fsecret", b"/allowed/..%5Csecret", b"/allowed/..;x/secret", b"/allowed\\..\\secret"):
            with self.subTest(path=path):
                self.assert_blocked(self.get(b"http://excl.test:%d%s" % (port, path)), "filter_proto", "excl.test")
        for path in (b"/allowed/x;v=1", b"/allowed/a%2Fb"):
            with self.subTest(path=path):
                self.assertEqual(self.get(b"http://excl.test:%d%s" % (port, path))[0], "HTTP/1.1 200 OK")


class UnicodeDecryptionTarget(test_session.SessionTest):
    """Only the decryption targets are intercepted; the one target is written with a non-ASCII letter."""

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (root and unshare -m)")
        self.work = tempfile.mkdtemp(prefix="ostrany-canonical-rules-")
        self.addCleanup(shutil.rmtree, self.work, True)
        test_interception.make_certificates(self.work)
        with open(os.path.join(self.work, "cafe.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:xn--caf-dma.test,DNS:plain.test\n")
        test_interception.openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-subj", "/CN=xn--caf-dma.test", "-keyout", "cafe.key", "-out", "cafe.csr",
                                  cwd=self.work)
        test_interception.openssl("x509", "-req", "-in", "cafe.csr", "-CA", "root.pem", "-CAkey", "root.key",
                                  "-CAcreateserial", "-days", "2", "-extfile", "cafe.ext", "-out", "cafe.pem",
                                  cwd=self.work)
        self.proxy_ca, self.env = test_interception.trust_test_root(self.inst, self.work)
        self.env[harness.NAMES_ENV] = json.dumps({n: ["127.0.0.1"] for n in NAMES})
        self.origin = test_interception.Origin(os.path.join(self.work, "cafe.pem"), os.path.join(self.work, "cafe.key"))
        self.addCleanup(self.origin.close)
        cfg = json.loads(self.inst.read("etc/decrypt.json"))
        cfg["mode"] = 1
        cfg["targets"] = [CAFE.upper(), "x\u200dy.test"]
        self.inst.write("etc/decrypt.json", json.dumps(cfg))
        policies = json.loads(self.inst.read("etc/policies.json"))
        policies[0]["rules"]["block_urls"] = [item(r"https://xn--caf-dma\.test:\d+/secret/.*")]
        self.inst.write("etc/policies.json", json.dumps(policies))

    def inner(self, path):
        """The status line and body of one request inside a tunnel to the target."""
        port = self.origin.port
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=20) as s:
            s.sendall(b"CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (CAFE_ASCII, port, CAFE_ASCII, port))
            answer, _ = harness.read_head(s)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
            # Only a tunnel the proxy opened to its filters shows the proxy's own authority.
            context = ssl.create_default_context(cafile=self.proxy_ca)
            with context.wrap_socket(s, server_hostname=CAFE_ASCII.decode()) as t:
                t.sendall(b"GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (path, CAFE_ASCII, port))
                answer, rest = harness.read_head(t)
                body, _ = harness.read_body(t, answer, rest)
        return answer.split(b"\r\n", 1)[0].decode("latin-1"), body

    def test_the_tunnel_to_a_unicode_target_is_intercepted(self):
        self.start(env=self.env)
        status, body = self.inner(b"/page")
        self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
        self.assertEqual(body, test_interception.PAGE)
        for path in (b"/secret/x", b"/secret%2Fx"):
            with self.subTest(path=path):
                status, body = self.inner(path)
                self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
                self.assertEqual(test_filters.page_value(body, "Filter"), "filter_proto")
        self.assertIn("decryption target 'x\u200dy.test' in decrypt.json", self.inst.daemon_log())


if __name__ == "__main__":
    unittest.main()
