"""The first filters through the running ostranyd: a small category database, a domains and a hosts
custom list and a loopback origin. Blocked categories, unknown hosts and custom lists get the 403 page
and a block in the access log; a policy that skips filtering passes everything; bypass offers follow
the policy; a broken database fails the start and leaves the old generation blocking after a reload;
inside an intercepted tunnel the filters judge the CONNECT host."""
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness
import test_interception
import test_session

RELOADED = "filtering services reloaded successfully, new configuration applied."
KEPT = ("cannot reload filtering services and configuration, daemon will continue to run with previous "
        "configuration, error ")

DATING, GAMBLING, GAMES = 1 << 13, 1 << 23, 1 << 24
NAMES = ["blocked.test", "www.blocked.test", "dating.test", "free.test", "custom.test", "www.custom.test",
         "both.test", "listed.test"]
TIMING_KEYS = ["ads", "prv", "cats", "apph", "appe", "iwf", "ctiru", "cust", "protoh", "protoe", "advh", "adve",
               "advo", "heu", "gsb", "ten", "yt", "geo", "cnt", "av", "lang", "htm"]
PLAIN_BYPASS = "This page may be opened anyway"
TOKEN_BYPASS = "Enter a bypass token"


class Origin(harness.LoopbackOrigin):
    def handle(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                harness.read_head(conn)
                conn.sendall(harness.HELLO_PAGE)
            except (OSError, EOFError):
                pass


def page_value(body, label):
    """The text of one row of the 403 page's table."""
    m = re.search(r"<tr><th>%s</th><td>(.*?)</td></tr>" % re.escape(label), body.decode("utf-8", "replace"))
    return m.group(1) if m else None


def request_records(inst):
    """The request records of today's access log (complete once the daemon has stopped)."""
    name = datetime.date.today().strftime("%Y-%m-%d") + ".access.log"
    with open(os.path.join(inst.var, "log", name), "rb") as f:
        text = f.read()
    return [json.loads(line)["flow"]["request"] for line in text.split(b"\r\n")[:-1]]


class Filters(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (unshare -m)")
        self.origin = Origin()
        self.addCleanup(self.origin.sock.close)
        self.env = self.inst.env
        self.env[harness.NAMES_ENV] = json.dumps({n: ["127.0.0.1"] for n in NAMES})
        self.write_database("blocked.test,%d\ndating.test,%d\nlisted.test,%d\n" % (GAMBLING | DATING, DATING, GAMES))
        # Two custom lists; the domains list sorts first and the policy does not block it.
        self.inst.write("etc/custom.json", json.dumps([{"format": "domains", "id": "a_open"},
                                                       {"format": "hosts", "id": "b_closed"}]))
        self.inst.write("var/spool/categories_custom/a_open/domains", "both.test\nfree.test\n")
        self.inst.write("var/spool/categories_custom/b_closed/hosts",
                        "# blocked hosts\n0.0.0.0 custom.test\n0.0.0.0 both.test\n")
        self.edit_policy(lambda p: None)

    def write_database(self, rows, module="cats"):
        self.inst.write("var/spool/categories/index.json",
                        json.dumps({"module": module, "format": "csv", "created": "2026-12-16",
                                    "files": [{"name": "test", "raw": "0" * 32, "pack": "0" * 32}]}))
        self.inst.write("var/spool/categories/test.csv", "name,categories\n" + rows)

    def edit_policy(self, change, blocked=("gambling",), custom=("b_closed",)):
        policies = json.loads(self.inst.read("etc/policies.json"))
        p = policies[0]
        p["rules"]["block_categories"]["blocked_categories"] = list(blocked)
        p["rules"]["block_categories_custom"] = list(custom)
        change(p)
        self.inst.write("etc/policies.json", json.dumps(policies))

    def start(self, args=("--console",)):
        self.proc = harness.start_ostranyd(self.env, list(args))
        self.addCleanup(self.stop_daemon)
        self.starts = getattr(self, "starts", 0) + 1
        self.assertTrue(self.inst.wait_for_log(harness.CREATED, count=self.starts), self.inst.daemon_log())

    def stop_daemon(self):
        if getattr(self, "proc", None) is not None:
            code, _, err = harness.stop(self.proc)
            self.proc = None
            self.assertEqual(code, 0, err)

    def ask(self, host, header_host=None):
        """(status line, headers as dict, body) of one absolute-URL request for the host."""
        url = b"http://%s:%d/page" % (host.encode(), self.origin.port)
        hh = (header_host or host).encode()
        reply = test_session.exchange(self.inst.plain_port, b"GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                                      % (url, hh, self.origin.port))
        status, headers, body = test_session.split_reply(reply)
        return status, dict(h for h in headers if len(h) == 2), body

    def connect(self, authority):
        reply = test_session.exchange(self.inst.plain_port, b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                                      % (authority.encode(), authority.encode()))
        status, headers, body = test_session.split_reply(reply)
        return status, dict(h for h in headers if len(h) == 2), body

    def records(self):
        self.stop_daemon()
        return request_records(self.inst)

    def assert_blocked(self, reply, filter_name, info):
        status, headers, body = reply
        self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
        self.assertEqual(page_value(body, "Filter"), filter_name)
        self.assertEqual(page_value(body, "Details"), info)
        self.assertEqual(page_value(body, "Policy"), "default")

    def test_blocked_categories_by_url_connect_and_capital_host(self):
        self.start()
        why = "block_by_category %d in %d" % (GAMBLING | DATING, GAMBLING)
        reply = self.ask("blocked.test")
        self.assert_blocked(reply, "filter_cats", "what blocked: blocked.test and why: " + why)
        # The page lists every filter time, in the filter chain's key order.
        timings = reply[1]["X-Ostrany-ScanTimings"].split(",")
        self.assertEqual([t.split(" ")[0] for t in timings], TIMING_KEYS)
        self.assertTrue(all(re.fullmatch(r"\d+", t.split(" ")[1]) for t in timings), timings)
        self.assertNotIn(PLAIN_BYPASS.encode(), reply[2])
        self.assert_blocked(self.ask("BLOCKED.Test"), "filter_cats", "what blocked: blocked.test and why: " + why)
        self.assert_blocked(self.connect("blocked.test:443"), "filter_cats",
                            "what blocked: blocked.test and why: " + why)
        self.assertEqual(self.ask("dating.test")[0], "HTTP/1.1 200 OK")
        records = self.records()
        blocks = [r for r in records if r["verdict"]["type"] == "block"]
        self.assertEqual(len(blocks), 3, records)
        for r in blocks:
            self.assertEqual(r["verdict"]["info"]["param1"], "blocked.test")
            self.assertEqual(r["verdict"]["info"]["param2"], why)
            self.assertEqual(r["categories"], str(GAMBLING | DATING))
            self.assertEqual((r["policy"], r["reason"]), ("default", "default"))
        passed = [r for r in records if r["verdict"]["type"] == "forward"]
        self.assertEqual([(r["categories"], r["policy"], r["reason"]) for r in passed],
                         [(str(DATING), "default", "default")])

    def test_non_categorized_hosts_when_asked(self):
        self.edit_policy(lambda p: p["rules"]["block_categories"].update(block_noncategorized_domains=True))
        self.start()
        self.assert_blocked(self.ask("free.test"), "filter_cats",
                            "what blocked: free.test and why: block_non_categorized")
        self.assertEqual(self.ask("dating.test")[0], "HTTP/1.1 200 OK")

    def test_custom_lists_block_whatever_a_list_sorting_first_holds(self):
        self.start()
        self.assert_blocked(self.ask("custom.test"), "filter_cust", "what blocked: custom.test and why: b_closed")
        self.assert_blocked(self.ask("Both.TEST"), "filter_cust", "what blocked: both.test and why: b_closed")
        # Only on the list the policy does not block.
        self.assertEqual(self.ask("free.test")[0], "HTTP/1.1 200 OK")

    def test_skip_filter_passes_all_and_still_logs_categories(self):
        self.edit_policy(lambda p: p.update(skip_filter=True))
        self.start()
        for host in ("blocked.test", "custom.test"):
            self.assertEqual(self.ask(host)[0], "HTTP/1.1 200 OK", host)
        records = self.records()
        self.assertEqual([(r["verdict"]["type"], r["categories"]) for r in records],
                         [("forward", str(GAMBLING | DATING)), ("forward", "0")])

    def test_bypass_offers_follow_the_policy(self):
        cases = [
            ({"bypass_allowed": True, "validate_token": False, "filters": []}, PLAIN_BYPASS),
            ({"bypass_allowed": True, "validate_token": True, "filters": []}, TOKEN_BYPASS),
            ({"bypass_allowed": True, "validate_token": True, "filters": ["filter_cats"]}, None),
            ({"bypass_allowed": False, "validate_token": False, "filters": []}, None),
        ]
        for bypass, offered in cases:
            with self.subTest(bypass=bypass):
                self.edit_policy(lambda p: p.update(bypass=bypass))
                self.start()
                body = self.ask("blocked.test")[2]
                for text in (PLAIN_BYPASS, TOKEN_BYPASS):
                    self.assertEqual(text.encode() in body, text == offered, (text, body[-600:]))
                # The category filter is listed; the custom filter is not.
                if bypass["filters"]:
                    self.assertIn(TOKEN_BYPASS.encode(), self.ask("custom.test")[2])
                self.stop_daemon()

    def test_a_broken_database_keeps_the_old_generation_blocking_until_fixed(self):
        self.start(args=())
        self.assert_blocked(self.ask("blocked.test"), "filter_cats",
                            "what blocked: blocked.test and why: block_by_category %d in %d"
                            % (GAMBLING | DATING, GAMBLING))
        self.write_database("blocked.test,1\n", module="kats")
        self.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.inst.wait_for_log(KEPT), self.inst.daemon_log())
        self.assertIn("is invalid, module must be 'cats'", self.inst.daemon_log())
        self.assertEqual(self.ask("blocked.test")[0], "HTTP/1.1 403 Forbidden")
        # Fixed: the new masks apply.
        self.write_database("blocked.test,%d\nlisted.test,%d\n" % (DATING, GAMBLING))
        self.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
        self.assertEqual(self.ask("blocked.test")[0], "HTTP/1.1 200 OK")
        self.assert_blocked(self.ask("listed.test"), "filter_cats",
                            "what blocked: listed.test and why: block_by_category %d in %d" % (GAMBLING, GAMBLING))

    def test_a_broken_database_fails_a_cold_start(self):
        self.write_database("blocked.test,1\n", module="kats")
        code, _, err = harness.run_ostranyd(self.env, ["--console"])
        self.assertEqual(code, 1, err)
        self.assertIn("is invalid, module must be 'cats'", err)


class TunnelHost(test_session.SessionTest):
    """Decrypt everything: the block of a tunnel to a blocked host moves to its inner requests, which are
    judged by the CONNECT host whatever their Host says."""

    def setUp(self):
        super().setUp()
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed (scripts/install-deps)")
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (unshare -m)")
        self.work = tempfile.mkdtemp(prefix="ostrany-filters-")
        self.addCleanup(shutil.rmtree, self.work, True)
        test_interception.make_certificates(self.work)
        # A leaf for the blocked name under the same test root.
        with open(os.path.join(self.work, "blocked.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:blocked.test\n")
        test_interception.openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-subj", "/CN=blocked.test", "-keyout", "blocked.key", "-out", "blocked.csr",
                                  cwd=self.work)
        test_interception.openssl("x509", "-req", "-in", "blocked.csr", "-CA", "root.pem", "-CAkey", "root.key",
                                  "-CAcreateserial", "-days", "2", "-extfile", "blocked.ext", "-out", "blocked.pem",
                                  cwd=self.work)
        self.proxy_ca, self.env = test_interception.trust_test_root(self.inst, self.work)
        self.env[harness.NAMES_ENV] = json.dumps({"blocked.test": ["127.0.0.1"], "free.test": ["127.0.0.1"]})
        self.origin = test_interception.Origin(os.path.join(self.work, "blocked.pem"),
                                               os.path.join(self.work, "blocked.key"))
        self.addCleanup(self.origin.close)
        self.inst.write("var/spool/categories/index.json",
                        json.dumps({"module": "cats", "format": "csv", "created": "2026-12-16",
                                    "files": [{"name": "test", "raw": "0" * 32, "pack": "0" * 32}]}))
        self.inst.write("var/spool/categories/test.csv", "name,categories\nblocked.test,%d\n" % GAMBLING)
        cfg = json.loads(self.inst.read("etc/decrypt.json"))
        cfg["mode"] = 2
        cfg["targets"] = []
        self.inst.write("etc/decrypt.json", json.dumps(cfg))
        policies = json.loads(self.inst.read("etc/policies.json"))
        policies[0]["rules"]["block_categories"]["blocked_categories"] = ["gambling"]
        self.inst.write("etc/policies.json", json.dumps(policies))

    def test_the_inner_host_cannot_unblock_a_tunnel(self):
        self.proc = harness.start_ostranyd(self.env, ["--console"])
        self.starts = 1
        self.assertTrue(self.inst.wait_for_log(harness.CREATED), self.inst.daemon_log())
        body = os.path.join(self.work, "body")
        p = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", body, "-w", "%{http_code}", "--cacert",
                            self.proxy_ca, "--proxy", "http://127.0.0.1:%d" % self.inst.plain_port,
                            "-H", "Host: free.test", "https://blocked.test:%d/page" % self.origin.port],
                           capture_output=True, timeout=40)
        self.assertEqual(p.stdout.decode(), "403", p.stderr)
        with open(body, "rb") as f:
            page = f.read()
        self.assertEqual(page_value(page, "Filter"), "filter_cats")
        self.assertEqual(page_value(page, "Details"),
                         "what blocked: blocked.test and why: block_by_category %d in %d" % (GAMBLING, GAMBLING))
        inner = [r["flow"]["request"] for r in self.records() if r["flow"]["style"] == "origin"]
        self.assertEqual([(r["verdict"]["type"], r["categories"]) for r in inner], [("block", str(GAMBLING))])


if __name__ == "__main__":
    unittest.main()
