"""The safe-browsing client against a stand-in of the lookup service, through the probe program."""
import json
import os
import subprocess
import time
import unittest

import harness
import test_html_filter
import test_session
from tools import gsb_fake

PROBE = os.path.join(harness.BUILD_DIR, "tests", "clients_probe")


def probe(port, urls, addr="127.0.0.1", cache=600, timeout=30):
    """(answers, stderr, exit code) of checking the URLs in order in one process."""
    p = subprocess.run([PROBE, "gsb", "--addr", addr, "--port", str(port), "--cache", str(cache), *urls],
                       capture_output=True, text=True, timeout=timeout * harness.TIME_SCALE, stdin=subprocess.DEVNULL)
    return [json.loads(line) for line in p.stdout.splitlines()], p.stderr, p.returncode


def json_of_size(size):
    """A 200 answer {"safe":false} padded with blanks to a body of `size` bytes."""
    body = b'{"safe":false' + b" " * (size - 14) + b"}"
    return gsb_fake.raw_answer("200 OK", [("Content-Type", "application/json")], body)


THREAT = {"threat_type": 1, "platform_type": 6, "threat_entry_type": 1}


class Exchange(unittest.TestCase):
    def fake(self, answer):
        f = gsb_fake.GsbFake(answer)
        self.addCleanup(f.close)
        return f

    def test_the_request_is_sent_byte_for_byte_with_the_quote_escaped(self):
        f = self.fake(gsb_fake.json_answer({"safe": True}))
        url = 'http://example.test/a"b?q=1'
        answers, _, rc = probe(f.port, [url])
        self.assertEqual(rc, 0)
        body = b'{"request":{"url":"http://example.test/a\\"b?q=1"}}'
        self.assertEqual(f.requests, [b"POST /check/request HTTP/1.0\r\nContent-Type: application/json\r\n"
                                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body])
        self.assertEqual(answers, [{"safe": True, "url": "", "threats": "", "error": ""}])

    def test_answers(self):
        cases = [
            ("only safe", gsb_fake.json_answer({"safe": True}), True, "", ""),
            ("empty object", gsb_fake.json_answer({}), True, "", ""),
            ("unsafe without threats", gsb_fake.json_answer({"safe": False, "url": "u"}), False,
             "threats_array_empty", ""),
            ("one threat", gsb_fake.json_answer({"safe": False, "threats": [THREAT]}), False,
             "no_pattern:threat_malware:platform_any:threat_url", ""),
            ("two threats", gsb_fake.json_answer({"safe": False, "threats": [
                {"pattern": "evil.test/", "threat_type": 2, "platform_type": 99, "threat_entry_type": 3}, {}]}),
             False, "evil.test/:threat_social_engineering:platform_generic:threat_ip_range|"
                    "no_pattern:threat_unspecified:platform_unspecified:threat_unspecified", ""),
            ("mixed-case content type with a charset", gsb_fake.mixed_case_answer({"safe": False}), False,
             "threats_array_empty", ""),
            ("503 with a body", gsb_fake.failure_answer(503, b"database is not ready"), True, "",
             "hvlookoutd replied with failure. Status code 503. Error: database is not ready"),
            ("text/plain", gsb_fake.plain_answer(), True, "",
             "HTTP response from the server does not seem to be JSON (Content-Type header is missing)"),
            ("not a status line", b"FOO 200 OK\r\n\r\n{}", True, "",
             "invalid response from remote endpoint; status: 200, message: OK\r"),
            ("a body of 1 MiB", json_of_size(1 << 20), False, "threats_array_empty", ""),
            ("a body over 1 MiB", json_of_size((1 << 20) + 1), True, "", "read: the answer is larger than 1 MiB"),
        ]
        for name, answer, safe, threats, error in cases:
            with self.subTest(name):
                f = self.fake(answer)
                answers, _, _ = probe(f.port, ["http://a.test/"])
                self.assertEqual(answers[0]["safe"], safe)
                self.assertEqual(answers[0]["threats"], threats)
                self.assertEqual(answers[0]["error"], error)
                if error:
                    self.assertEqual(answers[0]["url"], "http://a.test/")

    def test_a_wrong_kind_of_member_is_a_failure_and_never_cached(self):
        f = self.fake(gsb_fake.json_answer({"safe": "no"}))
        answers, _, _ = probe(f.port, ["http://a.test/", "http://a.test/"])
        for a in answers:
            self.assertTrue(a["safe"])
            self.assertIn("safe", a["error"])
        self.assertEqual(f.exchanges, 2)

    def test_failures_are_never_cached_and_warned_once_per_ten_seconds(self):
        f = self.fake(gsb_fake.failure_answer(503, b"x"))
        answers, err, _ = probe(f.port, ["http://a.test/"] * 3)
        self.assertEqual(len(answers), 3)
        self.assertEqual(f.exchanges, 3)
        self.assertEqual(err.count("[warning]"), 1, err)
        self.assertIn("Status code 503", err)

    def test_nothing_listening_answers_safe_at_once(self):
        answers, _, _ = probe(gsb_fake.unused_port(), ["http://a.test/"])
        self.assertTrue(answers[0]["safe"])
        self.assertTrue(answers[0]["error"].startswith("connect: "), answers[0])

    def test_silence_answers_safe_within_the_limit(self):
        f = self.fake(gsb_fake.SILENCE)
        start = time.monotonic()
        answers, _, _ = probe(f.port, ["http://a.test/"])
        self.assertLess(time.monotonic() - start, 10 * harness.TIME_SCALE)
        self.assertTrue(answers[0]["safe"])
        self.assertEqual(answers[0]["error"], "read_until: timed out")
        self.assertEqual(f.exchanges, 1)


class Cache(unittest.TestCase):
    def test_a_url_asked_twice_within_the_cache_time_makes_one_exchange(self):
        f = gsb_fake.GsbFake(gsb_fake.json_answer({"safe": False, "threats": [THREAT]}))
        self.addCleanup(f.close)
        answers, _, _ = probe(f.port, ["http://a.test/", "http://b.test/", "http://a.test/"])
        self.assertEqual(f.exchanges, 2)
        self.assertEqual(answers[2], answers[0])

    def test_an_expired_entry_is_asked_again_and_a_negative_cache_time_counts_as_zero(self):
        f = gsb_fake.GsbFake(gsb_fake.json_answer({"safe": True}))
        self.addCleanup(f.close)
        p = subprocess.Popen([PROBE, "gsb", "--addr", "127.0.0.1", "--port", str(f.port), "--cache", "-1"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        p.stdin.write("http://a.test/\n")
        p.stdin.flush()
        p.stdout.readline()
        # The subject is time: the entry's whole second has passed when the URL is asked again.
        time.sleep(1.1)
        p.stdin.write("http://a.test/\n")
        p.stdin.flush()
        p.stdout.readline()
        p.stdin.close()
        p.wait(timeout=10)
        p.stdout.close()
        self.assertEqual(f.exchanges, 2)


class Factory(unittest.TestCase):
    def test_construction_errors(self):
        for addr, port, text in [
            ("", "0", "gsb::factory::create - daemon address is empty"),
            ("127.0.0.1", "0", "gsb::factory::create - daemon port is zero"),
            ("127.0.0.1", "65536", "gsb::factory::create - daemon port is out of range"),
            ("127.0.0.1", "-1", "gsb::factory::create - daemon port is out of range"),
        ]:
            with self.subTest(port=port, addr=addr):
                p = subprocess.run([PROBE, "gsb", "--addr", addr, "--port", port], capture_output=True, text=True,
                                   stdin=subprocess.DEVNULL, timeout=10)
                self.assertEqual(p.returncode, 2)
                self.assertIn("error: " + text, p.stderr)

    def test_an_address_off_loopback_is_warned_about(self):
        # Nothing is asked: the probe gets no URL.
        p = subprocess.run([PROBE, "gsb", "--addr", "192.0.2.1", "--port", "18890"], capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=10)
        self.assertEqual(p.returncode, 0)
        self.assertIn("[warning] gsb::factory::create - daemon address 192.0.2.1 is not a loopback address", p.stderr)


if __name__ == "__main__":
    unittest.main()


class ThroughTheProxy(harness.InstallationTest):
    """The client as the proxy's engines build makes it from lookoutd.json."""

    def write_settings(self, **changes):
        path = self.inst.path("etc", "lookoutd.json")
        settings = {}
        if os.path.exists(path):
            with open(path) as f:
                settings = json.load(f)
        settings.update({"api_key": "key", "daemon_addr": "127.0.0.1", "daemon_port": 18890, "cache_clean": 600})
        settings.update(changes)
        self.inst.write("etc/lookoutd.json", json.dumps(settings))

    def test_an_empty_address_means_loopback_and_the_start_completes(self):
        self.write_settings(daemon_addr="")
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log("filtering services created successfully."), self.inst.daemon_log())
        finally:
            code, _, err = harness.stop(proc)
        self.assertEqual(code, 0, err)
        self.assertNotIn("gsb::factory::create", self.inst.daemon_log())

    def silent_nameserver(self):
        """A name server on a loopback address of its own that takes the questions and answers none."""
        if not harness.private_names_available():
            self.skipTest("a private resolver for the daemon needs unshare -m")
        return harness.silent_nameserver(self)

    def test_a_check_against_a_name_server_that_never_answers_ends_within_its_limit(self):
        server, address = self.silent_nameserver()
        fake = gsb_fake.GsbFake(gsb_fake.json_answer({"safe": True}))
        self.addCleanup(fake.close)
        self.write_settings(daemon_addr="lookout.test", daemon_port=fake.port)
        policies = json.loads(self.inst.read("etc/policies.json"))
        policies[0]["rules"]["safe_browsing"]["enable"] = True
        self.inst.write("etc/policies.json", json.dumps(policies))
        origin = test_html_filter.Origin({"/page": test_html_filter.answer(b"page", content_type=b"text/plain")})
        self.addCleanup(origin.close)
        env = self.inst.env
        env[harness.NAMESERVER_ENV] = address  # asked once, with a 12 s time-out
        proc = harness.start_ostranyd(env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log(harness.CREATED), self.inst.daemon_log())
            start = time.monotonic()
            reply = test_session.exchange(self.inst.plain_port, b"GET http://127.0.0.1:%d/page HTTP/1.1\r\n"
                                          b"Host: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                                          % (origin.port, origin.port), timeout=30)
            elapsed = time.monotonic() - start
            self.assertEqual(test_session.split_reply(reply)[0], "HTTP/1.1 200 OK")
            self.assertTrue(self.inst.wait_for_log("resolve: timed out"), self.inst.daemon_log())
        finally:
            code, _, err = harness.stop(proc)
        self.assertEqual(code, 0, err)
        # The name server was asked, and the check gave up on it at its 2 s limit.
        server.settimeout(5)
        self.assertIn(b"lookout", server.recvfrom(512)[0])
        self.assertLess(elapsed, harness.scaled(2) + 1.5)
        self.assertEqual(fake.requests, [])

    def test_a_bad_port_ends_the_start(self):
        for port, text in [(0, "gsb::factory::create - daemon port is zero"),
                           (70000, "gsb::factory::create - daemon port is out of range")]:
            with self.subTest(port=port):
                self.write_settings(daemon_port=port)
                code, _, err = harness.run_ostranyd(self.inst.env, ["--console"])
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)
