"""The protocol, hash-blocklist and geo-IP filters through the running ostranyd: ports, destination
lists in both phases, domain fronting, IWF prefixes (a CONNECT as https://<host>, the canonical second
form) and a geo table covering the loopback origin."""
import json
import os
import sys
import unittest

import harness
import test_filters
import test_session

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "tools"))
import blocklist_dat  # noqa: E402
import geo_table  # noqa: E402

NAMES = ["origin.test", "front.test", "listed.test", "far.test"]
DB4 = os.path.join("var", "spool", "geoip", "ip2location", "db", "ip4", "IP2LOCATION-LITE-DB1.CSV")
DB6 = os.path.join("var", "spool", "geoip", "ip2location", "db", "ip6", "IP2LOCATION-LITE-DB1.IPV6.CSV")
IWF = os.path.join("var", "spool", "iwf", "iwflist.dat")


def item(value):
    return {"value": value, "comment": "", "enable": True}


class RequestFilters(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (root and unshare -m)")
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
        self.assertEqual(test_filters.page_value(body, "Details"), "what blocked: %s and why: %s" % (param1, param2))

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

    def test_address_rules_in_the_endpoint_phase(self):
        port = self.origin.port
        self.policy(lambda r: r.update(block_domains_ip=[item("127.0.0.0-127.0.0.9"), item("0.0.0.0")]))
        self.env[harness.NAMES_ENV] = json.dumps({"origin.test": ["127.0.0.1"], "nowhere.test": ["0.0.0.0"]})
        self.start()
        self.assert_blocked(self.get(b"http://origin.test:%d/page" % port), "filter_proto", "127.0.0.0-127.0.0.9",
                            "endpoint addr of origin.test")
        self.assert_blocked(self.get(b"http://nowhere.test:%d/page" % port), "filter_proto", "0.0.0.0",
                            "endpoint addr of nowhere.test")

    def test_iwf_prefixes(self):
        os.makedirs(os.path.dirname(self.inst.path(IWF)), exist_ok=True)
        blocklist_dat.write(self.inst.path(IWF), ["http://listed.test/bad", "https://listed.test"])
        self.policy(lambda r: r["block_categories"].update(block_iwf=True))
        self.start()
        for url in (b"http://listed.test/bad/page", b"HTTP://LISTED.test:80/bad"):
            self.assert_blocked(self.get(url, host=b"listed.test"), "filter_iwf", url.decode(),
                                blocklist_dat.digest_hex("http://listed.test/bad"))
        self.assert_blocked(self.send(b"CONNECT listed.test:443 HTTP/1.1\r\nHost: listed.test:443\r\n\r\n"),
                            "filter_iwf", "https://listed.test", blocklist_dat.digest_hex("https://listed.test"))
        self.assertEqual(self.get(b"http://listed.test:%d/good" % self.origin.port)[0], "HTTP/1.1 200 OK")

    def test_easylist_and_easyprivacy(self):
        lists = os.path.join(os.environ.get("OSTRANY_TESTDATA_DIR", os.path.join(harness.SOURCE_DIR, "..", "shared",
                                                                              "testdata")), "adblock", "easylist")
        if not os.path.isdir(lists):
            self.skipTest("the peer lists are absent: " + lists)
        for module, name in (("adblock", "easylist"), ("privacy", "easyprivacy")):
            with open(os.path.join(lists, name + ".txt"), encoding="utf-8") as f:
                self.inst.write("var/spool/%s/%s/easylist" % (module, name), f.read())
            self.inst.write("etc/%s.json" % module, json.dumps([{"id": name, "format": "easylist"}]))
        self.policy(lambda r: r.update(block_ads=["easylist"], protect_privacy=["easyprivacy"]))
        self.env[harness.NAMES_ENV] = json.dumps({"bam.nr-data.net": ["127.0.0.1"]})
        self.start()
        self.assert_blocked(self.get(b"http://0019x.com/x"), "filter_ads", "easylist", "||0019x.com^")
        tracker = b"http://bam.nr-data.net:%d/events" % self.origin.port
        self.assert_blocked(self.get(tracker, extra=b"Referer: https://www.page.test/\r\n"), "filter_prv",
                            "easyprivacy", "||nr-data.net^")
        # The exception needs the XMLHttpRequest header and the Referer's domain.
        excepted = b"Referer: https://abema.tv/\r\nX-Requested-With: XMLHttpRequest\r\n"
        self.assertEqual(self.get(tracker, extra=excepted)[0], "HTTP/1.1 200 OK")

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
