"""The request filters through the running ostranyd: the protocol filter (ports, destination lists in
both phases, domain fronting, a Host or URL the parser refuses), IWF prefixes (a CONNECT as
https://<host>, the canonical second form), EasyList and EasyPrivacy (dataset requests they block or
except), applications by host and by network, safe browsing against a stand-in of its service, and a geo
table covering the loopback origin."""
import html
import json
import os
import re
import sys
import unittest

import harness
import test_filters
import test_session
from tools import gsb_fake

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "tools"))
import blocklist_dat  # noqa: E402
import geo_table  # noqa: E402

NAMES = ["origin.test", "front.test", "listed.test", "far.test"]
DB4 = os.path.join("var", "spool", "geoip", "ip2location", "db", "ip4", "IP2LOCATION-LITE-DB1.CSV")
DB6 = os.path.join("var", "spool", "geoip", "ip2location", "db", "ip6", "IP2LOCATION-LITE-DB1.IPV6.CSV")
IWF = os.path.join("var", "spool", "iwf", "iwflist.dat")
CTIRU = os.path.join("var", "spool", "ctiru", "ctiru.dat")


def item(value):
    return {"value": value, "comment": "", "enable": True}


class RequestFilters(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (unshare -m)")
        self.origin = test_filters.Origin()
        self.addCleanup(self.origin.sock.close)
        self.env = self.inst.env
        self.env[harness.NAMES_ENV] = json.dumps({n: ["127.0.0.1"] for n in NAMES})

    def policy(self, change):
        policies = json.loads(self.inst.read("etc/policies.json"))
        change(policies[0]["rules"])
        self.inst.write("etc/policies.json", json.dumps(policies))

    def start(self):
        self.proc = harness.start_ostranyd(self.env, ["--console"])
        self.addCleanup(self.stop_daemon)
        self.assertTrue(self.inst.wait_for_log(harness.CREATED), self.inst.daemon_log())

    def stop_daemon(self):
        if getattr(self, "proc", None) is not None:
            code, _, err = harness.stop(self.proc)
            self.proc = None
            self.assertEqual(code, 0, err)

    def send(self, head):
        status, headers, body = test_session.split_reply(test_session.exchange(self.inst.plain_port, head))
        return status, body

    def get(self, url, host=None, extra=b""):
        host = host or url.split(b"/")[2]
        return self.send(b"GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n" % (url, host, extra))

    def assert_blocked(self, reply, name, param1, param2):
        status, body = reply
        self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
        self.assertEqual(test_filters.page_value(body, "Filter"), name)
        self.assertEqual(html.unescape(test_filters.page_value(body, "Details")),
                         "what blocked: %s and why: %s" % (param1, param2))

    def records(self):
        """The access log's request records, once the daemon has stopped and written them all."""
        self.stop_daemon()
        return test_filters.request_records(self.inst)

    def test_protocol_ports_lists_and_fronting(self):
        port = self.origin.port
        bad = "192.0.2.0/24"

        def rules(r):
            r["http"].update(http_ports="80, %d" % port, https_ports="443", block_domain_fronting=True)
            r["block_domains"] = [item("Blocked.test")]
            r["block_useragents"] = [item(".*EvilBot.*")]
            r["block_urls"] = [item(".*/Forbidden/.*")]
            r["block_domains_ip"] = [item(bad), item("::1")]
        self.policy(rules)
        self.start()
        origin = b"http://origin.test:%d/page" % port
        self.assertEqual(self.get(origin)[0], "HTTP/1.1 200 OK")
        # A port the policy does not list, plain and tunnelled.
        self.assert_blocked(self.get(b"http://origin.test:%d/page" % (port + 1)), "filter_proto",
                            "http_port_disallowed", str(port + 1))
        self.assert_blocked(self.send(b"CONNECT origin.test:8443 HTTP/1.1\r\nHost: origin.test:8443\r\n\r\n"),
                            "filter_proto", "https_port_disallowed", "8443")
        self.assert_blocked(self.get(b"http://blocked.test/"), "filter_proto", "blocked.test", "blocked.test")
        self.assert_blocked(self.get(origin, extra=b"User-Agent: an evilbot/1\r\n"), "filter_proto", ".*EvilBot.*",
                            "origin.test")
        self.assert_blocked(self.get(b"http://origin.test:%d/FORBIDDEN/x" % port), "filter_proto", ".*/Forbidden/.*",
                            "origin.test")
        self.assert_blocked(self.get(b"http://192.0.2.7/"), "filter_proto", bad, "192.0.2.7")
        self.assert_blocked(self.get(b"http://[::1]/", host=b"[::1]"), "filter_proto", "::1", "::1")
        # Fronting: another host is; a case or default-port difference is not.
        self.assert_blocked(self.get(origin, host=b"front.test:%d" % port), "filter_proto", "domain_fronting",
                            "origin.test:%d != front.test:%d" % (port, port))
        self.assertEqual(self.get(b"http://ORIGIN.test:%d/page" % port, host=b"origin.test:%d" % port)[0],
                         "HTTP/1.1 200 OK")
        # Port 80 written out on one side only: no fronting, the request goes on (to a port where nothing listens).
        status, body = self.get(b"http://origin.test/page", host=b"origin.test:80")
        self.assertNotEqual(status, "HTTP/1.1 403 Forbidden", body[:300])

    def test_numeric_hosts_and_a_host_or_url_the_parser_refuses(self):
        port = self.origin.port
        self.policy(lambda r: r["http"].update(http_ports="%d" % port, block_domain_fronting=True,
                                               block_numeric_addrs=True))
        self.start()
        self.assert_blocked(self.get(b"http://127.0.0.1:%d/page" % port), "filter_proto", "numeric_addr", "127.0.0.1")
        self.assert_blocked(self.get(b"http://[::1]:%d/page" % port), "filter_proto", "numeric_addr", "::1")
        # A Host the URL parser refuses gets the 400 page.
        origin = b"http://origin.test:%d/page" % port
        # (The head's reader takes a percent-encoded name; decoded, this one holds a "/".)
        for head in (b"GET %s HTTP/1.1\r\nHost: origin%%2F.test\r\nConnection: close\r\n\r\n" % origin,
                     b"CONNECT origin.test:443 HTTP/1.1\r\nHost: origin%2F.test:443\r\n\r\n"):
            with self.subTest(head=head):
                status, body = self.send(head)
                self.assertEqual(status, "HTTP/1.1 400 Bad Request", body[:300])
                self.assertIn("http::get_host_from_header - cannot parse the Host header", html.unescape(body.decode()))
        # A URL the parser refuses is turned away by the session's reader before any filter sees it.
        for url in (b"http://origin%%2F.test:%d/page" % port, b"http://origin.test:8x/page", b"http://[::1/page"):
            with self.subTest(url=url):
                status, body = self.get(url, host=b"origin.test:%d" % port)
                self.assertEqual(status, "HTTP/1.1 400 Bad Request", body[:300])
                self.assertIn("whose origin server address is not valid", html.unescape(body.decode()))
        self.assertEqual(self.get(origin, host=b"origin.test:%d" % self.origin.port)[0], "HTTP/1.1 200 OK")

    def test_address_rules_in_the_endpoint_phase(self):
        port = self.origin.port
        # 0.0.0.0 is an address like any other: the subnet that covers it blocks a name resolving to it.
        self.policy(lambda r: r.update(block_domains_ip=[item("127.0.0.0-127.0.0.9"), item("0.0.0.0/8")]))
        self.env[harness.NAMES_ENV] = json.dumps({"origin.test": ["127.0.0.1"], "nowhere.test": ["0.0.0.0"],
                                                  "other.test": ["127.0.0.10"]})
        self.start()
        self.assert_blocked(self.get(b"http://origin.test:%d/page" % port), "filter_proto", "127.0.0.0-127.0.0.9",
                            "endpoint addr of origin.test")
        self.assert_blocked(self.get(b"http://nowhere.test:%d/page" % port), "filter_proto", "0.0.0.0/8",
                            "endpoint addr of nowhere.test")
        # Just past the range's end: forwarded.
        past = test_filters.Origin(address="127.0.0.10")
        self.addCleanup(past.sock.close)
        self.assertEqual(self.get(b"http://other.test:%d/page" % past.port)[0], "HTTP/1.1 200 OK")

    def test_iwf_and_ctiru_prefixes(self):
        os.makedirs(os.path.dirname(self.inst.path(IWF)), exist_ok=True)
        blocklist_dat.write(self.inst.path(IWF), ["http://listed.test/bad", "https://listed.test"])
        os.makedirs(os.path.dirname(self.inst.path(CTIRU)), exist_ok=True)
        blocklist_dat.write(self.inst.path(CTIRU), ["http://far.test/x"])
        self.policy(lambda r: r["block_categories"].update(block_iwf=True, block_ctiru=True))
        self.start()
        self.assert_blocked(self.get(b"http://far.test/x/y"), "filter_ctiru", "http://far.test/x/y",
                            blocklist_dat.digest_hex("http://far.test/x"))
        for url in (b"http://listed.test/bad/page", b"HTTP://LISTED.test:80/bad"):
            self.assert_blocked(self.get(url, host=b"listed.test"), "filter_iwf", url.decode(),
                                blocklist_dat.digest_hex("http://listed.test/bad"))
        self.assert_blocked(self.send(b"CONNECT listed.test:443 HTTP/1.1\r\nHost: listed.test:443\r\n\r\n"),
                            "filter_iwf", "https://listed.test", blocklist_dat.digest_hex("https://listed.test"))
        self.assertEqual(self.get(b"http://listed.test:%d/good" % self.origin.port)[0], "HTTP/1.1 200 OK")

    def lists(self):
        """The two peer lists installed as definitions easylist and easyprivacy: {id: set of lines}."""
        folder = os.path.join(os.environ.get("OSTRANY_TESTDATA_DIR", os.path.join(harness.SOURCE_DIR, "..", "shared",
                                                                               "testdata")), "adblock")
        if not os.path.isdir(os.path.join(folder, "easylist")):
            self.skipTest("the peer lists are absent: " + folder)
        self.dataset = os.path.join(folder, "matching-test-requests.json")
        lines = {}
        for module, name in (("adblock", "easylist"), ("privacy", "easyprivacy")):
            with open(os.path.join(folder, "easylist", name + ".txt"), encoding="utf-8") as f:
                text = f.read()
            lines[name] = set(text.splitlines())
            self.inst.write("var/spool/%s/%s/easylist" % (module, name), text)
            self.inst.write("etc/%s.json" % module, json.dumps([{"id": name, "format": "easylist"}]))
        self.policy(lambda r: r.update(block_ads=["easylist"], protect_privacy=["easyprivacy"]))
        return lines

    def test_lists_a_policy_names_without_data_are_named_at_load(self):
        self.inst.write("var/spool/adblock/held/easylist", "||held.test^\n")
        self.inst.write("etc/adblock.json", json.dumps([{"id": "held", "format": "easylist"},
                                                        {"id": "main", "format": "easylist"}]))
        self.policy(lambda r: r.update(block_ads=["held", "main"], protect_privacy=["tracking"],
                                       block_categories_custom=["mine"]))
        self.start()
        log = self.inst.daemon_log()
        for kind, name in (("ad-block", "main"), ("privacy", "tracking"), ("custom category", "mine")):
            self.assertIn("[warning] policy 'default' names the %s list '%s', which has no data: the policy blocks "
                          "nothing by it until the list is downloaded" % (kind, name), log)
        self.assertNotIn("list 'held'", log)
        # The list that is there still blocks.
        self.assertEqual(self.get(b"http://held.test/x")[0], "HTTP/1.1 403 Forbidden")

    def test_easylist_and_easyprivacy(self):
        self.lists()
        self.env[harness.NAMES_ENV] = json.dumps({"bam.nr-data.net": ["127.0.0.1"]})
        self.start()
        self.assert_blocked(self.get(b"http://0019x.com/x"), "filter_ads", "easylist", "||0019x.com^")
        tracker = b"http://bam.nr-data.net:%d/events" % self.origin.port
        self.assert_blocked(self.get(tracker, extra=b"Referer: https://www.page.test/\r\n"), "filter_prv",
                            "easyprivacy", "||nr-data.net^")
        # The exception needs the XMLHttpRequest header and the Referer's domain.
        excepted = b"Referer: https://abema.tv/\r\nX-Requested-With: XMLHttpRequest\r\n"
        self.assertEqual(self.get(tracker, extra=excepted)[0], "HTTP/1.1 200 OK")
        verdicts = [r["verdict"] for r in self.records()]
        self.assertEqual([v["type"] for v in verdicts], ["block", "block", "forward"])

    @staticmethod
    def seen_by_the_proxy(r, rule, lines):
        """Whether the proxy sees all a rule of the lists looks at in dataset request r: no resource
        type, and a referring host only where the rule asks about one; no rule that names a scheme, as
        https:// URLs are sent as http://."""
        if not any(rule in lines[n] for n in lines) or "http" in rule.lower():
            return False
        body = rule[2:] if rule.startswith("@@") else rule
        if body.startswith("|") and not body.startswith("||"):
            return False
        options = [o.split("=")[0] for o in body.split("$", 1)[1].split(",")] if "$" in body else []
        if not set(options) <= {"third-party", "domain"}:
            return False
        return not options or bool(re.match(r"https?://[^/]", r["sourceUrl"]))

    def send_dataset_request(self, r):
        url = re.sub(r"^https://", "http://", r["url"])
        if re.match(r"^http://[^/?]+$", url):
            url += "/"
        extra = b""
        if re.match(r"https?://[^/]", r["sourceUrl"]):
            extra += b"Referer: %s\r\n" % r["sourceUrl"].encode()
        if r["type"] == "xhr":
            extra += b"X-Requested-With: XMLHttpRequest\r\n"
        return url, self.get(url.encode(), extra=extra)

    def test_dataset_requests_the_lists_block_or_except(self):
        lines = self.lists()
        with open(self.dataset, encoding="utf-8") as f:
            dataset = [r for r in json.load(f) if re.match(r"https?://[a-z0-9.-]+(?:[/?]|$)", r["url"])]
        blocked = [r for r in dataset if not any(f.startswith("@@") for f in r["filters"]) and
                   any(self.seen_by_the_proxy(r, f, lines) for f in r["filters"])]
        excepted = [r for r in dataset if any(f.startswith("@@") and self.seen_by_the_proxy(r, f, lines)
                                              for f in r["filters"])]
        self.assertGreater(len(blocked), 900)
        self.assertGreater(len(excepted), 4)
        # A forwarded request is resolved (blocked ones never are): its host names the loopback, where
        # port 80 answers or refuses; either way the proxy's verdict is logged "forward".
        self.env[harness.NAMES_ENV] = json.dumps({re.match(r"https?://([^/?]+)", r["url"]).group(1): ["127.0.0.1"]
                                                  for r in excepted})
        self.start()
        for r in blocked[::25]:
            url, (status, body) = self.send_dataset_request(r)
            with self.subTest(url=url):
                self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
                name = test_filters.page_value(body, "Filter")
                self.assertIn(name, ("filter_ads", "filter_prv"))
                details = html.unescape(test_filters.page_value(body, "Details"))
                m = re.match(r"what blocked: (\w+) and why: (.*)$", details)
                self.assertEqual(m.group(1), "easylist" if name == "filter_ads" else "easyprivacy")
                # The reported rule is its pattern: no options, no "*" at either end, at most 64 bytes.
                why = m.group(2)
                self.assertLessEqual(len(why), 64)
                patterns = {l.split("$", 1)[0].strip("*") for l in lines[m.group(1)]}
                self.assertTrue(why in patterns or (len(why) == 64 and any(p.startswith(why) for p in patterns)), why)
        for r in excepted:
            url, (status, body) = self.send_dataset_request(r)
            with self.subTest(url=url):
                self.assertNotEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
        verdicts = [rec["verdict"]["type"] for rec in self.records()]
        self.assertEqual(verdicts, ["block"] * len(blocked[::25]) + ["forward"] * len(excepted))

    def test_applications_by_host_in_the_request_phase_and_by_network_in_the_endpoint_phase(self):
        def app(app_id, domains=(), networks=()):
            return {"id": app_id, "priority": 1, "name": app_id, "description": "", "url": "",
                    "detection": {"domains": list(domains), "networks": list(networks),
                                  "contents": {"method": [], "content_type": [], "cookie": [], "user-agent": []}}}
        self.inst.write("etc/apps.json", json.dumps([{"id": "vendor", "format": "json_v1"},
                                                     {"id": "other", "format": "json_v1"}]))
        self.inst.write("var/spool/apps/vendor/apps.json", json.dumps([
            app("chat", [".chat.test"]), app("mail", [".mail.test"]), app("legacy", [".legacy.test"]),
            app("intranet", networks=["127.0.0.2/32"])]))
        self.inst.write("var/spool/apps/other/apps.json", json.dumps([app("video", [".video.test"])]))
        self.policy(lambda r: r.update(block_apps=[item(v) for v in ("vendor/chat", "other/*", "*/mail", "legacy",
                                                                      "vendor/intranet")]))
        self.env[harness.NAMES_ENV] = json.dumps({"portal.test": ["127.0.0.2"], "origin.test": ["127.0.0.1"]})
        self.start()
        port = self.origin.port
        for host, app_id, why in (("chat.test", "vendor/chat", "exact vendor/chat"),
                                  ("www.video.test", "other/video", "anyapp other"),
                                  ("mail.test", "vendor/mail", "anylist mail"),
                                  # The older form without "/" shares the table of */app.
                                  ("legacy.test", "vendor/legacy", "anylist legacy")):
            with self.subTest(host=host):
                reply = self.get(b"http://%s:%d/" % (host.encode(), port))
                self.assert_blocked(reply, "filter_app", app_id, why)
                self.assertIn("The browser sent the proxy a complete request that must be blocked.", reply[1].decode())
        # Known by its network only: the endpoint phase blocks it, before any connection.
        reply = self.get(b"http://portal.test:%d/" % port)
        self.assert_blocked(reply, "filter_app", "vendor/intranet", "exact vendor/intranet")
        self.assertIn("Browser asked the proxy to establish a connection to origin server 'portal.test' at port "
                      "'%d'. The proxy resolved the name of the origin server to the following list of IP addresses: "
                      "[127.0.0.2]. After scanning of these addresses the policy indicates these must be blocked"
                      % port, html.unescape(reply[1].decode()))
        self.assertEqual(self.get(b"http://origin.test:%d/" % port)[0], "HTTP/1.1 200 OK")
        self.assertEqual([r["app"] for r in self.records()],
                         ["vendor/chat", "other/video", "vendor/mail", "vendor/legacy", "vendor/intranet", ""])

    def safe_browsing(self, port, cache_clean=600):
        self.inst.write("etc/lookoutd.json", json.dumps({"api_key": "key", "daemon_addr": "127.0.0.1",
                                                         "daemon_port": port, "cache_clean": cache_clean}))
        self.policy(lambda r: r["safe_browsing"].update(enable=True))

    def test_safe_browsing_blocks_what_the_service_calls_unsafe(self):
        threat = {"threat_type": 1, "platform_type": 6, "threat_entry_type": 1}
        fake = gsb_fake.GsbFake(gsb_fake.json_answer({"safe": False, "threats": [threat]}))
        self.addCleanup(fake.close)
        self.safe_browsing(fake.port)
        self.start()
        url = b"http://evil.test/page?q=1"
        one_threat = "GSB blocking: no_pattern:threat_malware:platform_any:threat_url"
        self.assert_blocked(self.get(url), "filter_gsb", one_threat, "none")
        body = b'{"request":{"url":"http://evil.test/page?q=1"}}'
        self.assertEqual(fake.requests, [b"POST /check/request HTTP/1.0\r\nContent-Type: application/json\r\n"
                                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body])
        # Within cache_clean the answer is the cached one: no second exchange.
        self.assert_blocked(self.get(url), "filter_gsb", one_threat, "none")
        self.assertEqual(fake.exchanges, 1)
        # A tunnel is asked about as https://<host>; every threat is described.
        fake.answer = gsb_fake.json_answer({"safe": False, "threats": [
            {"pattern": "evil.test/", "threat_type": 2, "platform_type": 99, "threat_entry_type": 3}, {}]})
        self.assert_blocked(self.send(b"CONNECT evil.test:443 HTTP/1.1\r\nHost: evil.test:443\r\n\r\n"),
                            "filter_gsb", "GSB blocking: evil.test/:threat_social_engineering:platform_generic:"
                            "threat_ip_range|no_pattern:threat_unspecified:platform_unspecified:threat_unspecified",
                            "none")
        self.assertEqual(fake.exchanges, 2)
        self.assertIn(b'{"request":{"url":"https://evil.test"}}', fake.requests[1])
        fake.answer = gsb_fake.json_answer({"safe": False})
        self.assert_blocked(self.get(b"http://other.test/"), "filter_gsb", "GSB blocking: threats_array_empty", "none")

    def test_safe_browsing_with_its_service_stopped_forwards_with_the_error_logged(self):
        self.safe_browsing(gsb_fake.unused_port())
        self.start()
        self.assertEqual(self.get(b"http://origin.test:%d/page" % self.origin.port)[0], "HTTP/1.1 200 OK")
        [record] = self.records()
        self.assertEqual(record["verdict"]["type"], "forward")
        self.assertRegex(record["verdict"]["info"]["debug"], r"^connect: ")
        self.assertIn("gsb::checker - lookup failed, the URL counts as safe: connect: ", self.inst.daemon_log())

    def geo(self, key):
        os.makedirs(os.path.dirname(self.inst.path(DB4)), exist_ok=True)
        with open(self.inst.path(DB4), "w", newline="") as f:
            f.write(geo_table.rows_text([(2130706432, 2147483647, "ZZ")], crlf=True))
        os.makedirs(os.path.dirname(self.inst.path(DB6)), exist_ok=True)
        with open(self.inst.path(DB6), "w", newline="") as f:
            f.write(geo_table.rows_text([(281470698520576, 281470698520831, "AU")], crlf=True))
        self.policy(lambda r: r.update(block_geoip=[item("zz")]))
        self.inst.write("etc/geoip.json", json.dumps({"apikey": key}))

    def test_geo_blocks_the_loopback_origin(self):
        self.geo("key")
        self.start()
        self.assert_blocked(self.get(b"http://far.test:%d/page" % self.origin.port), "filter_geoip",
                            "GEOIP blocked ZZ", "127.0.0.1")

    def test_a_blank_geo_key_turns_it_off(self):
        self.geo("")
        self.start()
        self.assertEqual(self.get(b"http://far.test:%d/page" % self.origin.port)[0], "HTTP/1.1 200 OK")


if __name__ == "__main__":
    unittest.main()
