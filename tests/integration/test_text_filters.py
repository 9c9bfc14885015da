"""The heuristics, content and language filters through the running ostranyd, with a loopback origin
serving canned answers, phrase lists of the shipped list format and one dynamic category whose
definition file is written in its shipped, scrambled form: request words against the limit, the four
content checks in their order, full-text matching of coded, charset-converted and prefix-held bodies,
and a file-name pattern that cannot be built failing a start and a reload."""
import gzip
import html
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import unittest

import harness
import test_filters
import test_session
from test_filters import KEPT, page_value

NAMES = ["casino.test", "plain.test", "files.test", "text.test"]
SCRAMBLER = os.path.join(harness.BUILD_DIR, "tests", "classifier_scrambler")
GAMBLING = 1 << 23
# One strong row: a text with "roulette" scores 1 / (1 + e^-(4 - 1)).
GAMBLING_DEFINITION = b"__BIAS,0,-1.0,N\nroulette,1.0,4.0,S\n"
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + b"\x00\x00\x00\x10" * 40
GROESSE_LATIN1 = "Gr\u00f6\u00dfe".encode("latin-1")


def item(value):
    return {"value": value, "comment": "", "enable": True}


def phrase_list(words):
    """A phrase list in the shipped format: one enabled element of one word per (word, weight)."""
    return json.dumps([{"enable": True, "weight": w, "words": [word]} for word, w in words], ensure_ascii=False)


def chunked(body, size=4096):
    out = b""
    for i in range(0, len(body), size):
        part = body[i:i + size]
        out += b"%x\r\n%s\r\n" % (len(part), part)
    return out + b"0\r\n\r\n"


def unchunk(data):
    out = b""
    while True:
        line, _, data = data.partition(b"\r\n")
        n = int(line.split(b";")[0], 16)
        if n == 0:
            return out
        out += data[:n]
        data = data[n + 2:]


class CannedOrigin(harness.LoopbackOrigin):
    """Answers each path from `answers`: (content fields, body, framing); framing "length" declares the
    length, "chunked" sends chunks without one, "held" declares the length but sends the body's second
    half only once `release` is set."""

    def __init__(self):
        self.answers = {}
        self.release = threading.Event()
        super().__init__()

    def handle(self, conn):
        with conn:
            conn.settimeout(20)
            try:
                head, _ = harness.read_head(conn)
                fields, body, framing = self.answers[head.split(b" ")[1]]
                start = b"HTTP/1.1 200 OK\r\n" + fields + b"Connection: close\r\n"
                if framing == "chunked":
                    conn.sendall(start + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(body))
                    return
                conn.sendall(start + b"Content-Length: %d\r\n\r\n" % len(body))
                if framing == "held":
                    conn.sendall(body[:len(body) // 2])
                    self.release.wait(20)
                    conn.sendall(body[len(body) // 2:])
                else:
                    conn.sendall(body)
            except (OSError, EOFError, KeyError):
                pass


class TextFilters(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (unshare -m)")
        if not os.path.exists(SCRAMBLER):
            self.skipTest("the definition scrambler is not built: " + SCRAMBLER)
        self.origin = CannedOrigin()
        self.addCleanup(self.origin.close)
        self.env = self.inst.env
        self.env[harness.NAMES_ENV] = json.dumps({n: ["127.0.0.1"] for n in NAMES})
        scrambled = subprocess.run([SCRAMBLER], input=GAMBLING_DEFINITION, stdout=subprocess.PIPE, check=True).stdout
        self.assertNotEqual(scrambled, GAMBLING_DEFINITION)
        with open(self.inst.path("var/spool/categories_dynamic/gambling.dat"), "wb") as f:
            f.write(scrambled)
        self.inst.write("etc/dynamic.json", json.dumps({"classifiers": ["gambling"], "token_proximity": 4,
                                                        "check_delimiters": False}))

    def policy(self, change):
        policies = json.loads(self.inst.read("etc/policies.json"))
        change(policies[0]["rules"])
        self.inst.write("etc/policies.json", json.dumps(policies))

    def dynamic(self, rules):
        rules["dynamic_categorization"].update(enabled=True, classify_type=2, probability=40)
        rules["block_categories"]["blocked_categories"] = ["gambling"]

    start = test_filters.Filters.start
    stop_daemon = test_filters.Filters.stop_daemon

    def get(self, host, path):
        request = (b"GET http://%s:%d%s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                   % (host.encode(), self.origin.port, path.encode(), host.encode(), self.origin.port))
        status, headers, body = test_session.split_reply(test_session.exchange(self.inst.plain_port, request))
        return status, dict(h for h in headers if len(h) == 2), body

    def serve(self, path, fields, body, framing="length"):
        self.origin.answers[path.encode()] = (fields, body, framing)
        return path

    def assert_blocked(self, reply, filter_name, details):
        status, _, body = reply
        self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
        self.assertEqual(page_value(body, "Filter"), filter_name)
        self.assertEqual(html.unescape(page_value(body, "Details")), details)

    def assert_passed(self, reply, body):
        status, headers, got = reply
        self.assertEqual(status, "HTTP/1.1 200 OK", got[:300])
        if headers.get("Transfer-Encoding") == "chunked":
            got = unchunk(got)
        self.assertEqual(got, body)

    def test_heuristics_words_of_the_request(self):
        self.inst.write("var/spool/adult/heuristics.json",
                        phrase_list([("casino", 25), ("poker", 15), ("dice", 14)]))

        def rules(r):
            r["block_adult"].update(enable_heuristics=True, heuristics_maximum_weight=40)
            self.dynamic(r)
        self.policy(rules)
        self.start()
        page = b"hello"
        for path in ("/casino/poker", "/casino/dice", "/roulette", "/plain"):
            self.serve(path, b"Content-Type: text/plain\r\n", page)
        self.assert_blocked(self.get("plain.test", "/casino/poker"), "filter_heu",
                            "what blocked: casino,poker, and why: 40 more than 40")
        # One point below the limit, and no word the classifier knows.
        self.assert_passed(self.get("plain.test", "/casino/dice"), page)
        # The host counts twice: as the request's and as the URL's.
        self.assert_blocked(self.get("casino.test", "/plain"), "filter_heu",
                            "what blocked: casino, and why: 50 more than 40")
        self.assert_blocked(self.get("plain.test", "/roulette"), "filter_heu",
                            "what blocked: dynamic_%d and why: gambling:95:+roulette," % GAMBLING)
        self.assert_passed(self.get("plain.test", "/plain"), page)

    def content_rules(self, r):
        r["block_file_size"] = {"enable": True}
        r["max_size"] = 1
        r["block_content_type"] = [item("application/zip"), item("video/mp4")]
        r["block_file_name"] = [item(r".*\.exe")]
        r["block_file_content"] = [item("png")]
        r["try_unpacking_files"] = True

    def test_content_checks_in_their_order(self):
        self.policy(self.content_rules)
        self.start()
        mib = 1 << 20
        big = b"z" * mib
        self.assert_blocked(self.get("files.test", self.serve("/big", b"Content-Type: text/plain\r\n", big)),
                            "filter_size", "what and why: files.test - %d_ge_%d" % (mib, mib))
        # Without a declared length there is no size to judge.
        self.assert_passed(self.get("files.test", self.serve("/chunked", b"Content-Type: text/plain\r\n", big,
                                                             "chunked")), big)
        small = b"z" * (mib - 1)
        self.assert_passed(self.get("files.test", self.serve("/below", b"Content-Type: text/plain\r\n", small)), small)
        # The size block wins over the type block.
        self.assert_blocked(self.get("files.test", self.serve("/bigvideo", b"Content-Type: video/mp4\r\n", big)),
                            "filter_size", "what and why: files.test - %d_ge_%d" % (mib, mib))
        self.assert_blocked(self.get("files.test", self.serve("/zip", b"Content-Type: Application/ZIP; charset=x\r\n",
                                                              b"PK")),
                            "filter_ctype", "what and why: files.test - application/zip")
        fields = b"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"Setup.EXE\"\r\n"
        self.assert_blocked(self.get("files.test", self.serve("/setup", fields, b"MZ")),
                            "filter_fname", r"what and why: setup.exe - .*\.exe")
        reply = self.get("files.test", self.serve("/png", b"Content-Type: application/octet-stream\r\n", PNG))
        self.assertEqual(page_value(reply[2], "Filter"), "filter_ftype", reply[2][:300])
        self.assertTrue(page_value(reply[2], "Details").startswith("what and why: png - "), reply[2][:300])
        packed = gzip.compress(PNG)
        reply = self.get("files.test", self.serve("/png.gz", b"Content-Type: application/octet-stream\r\n"
                                                  b"Content-Encoding: gzip\r\n", packed))
        self.assertEqual(page_value(reply[2], "Filter"), "filter_ftype", reply[2][:300])
        self.assertTrue(page_value(reply[2], "Details").startswith("what and why: png - "), reply[2][:300])
        text = b"just text"
        self.assert_passed(self.get("files.test", self.serve("/text", b"Content-Type: application/octet-stream\r\n",
                                                             text)), text)

    def language_rules(self, r, size=65536):
        r["block_adult"].update(fulltext_detection_enable=True, fulltext_detection_maximum_weight=50,
                                fulltext_detection_maximum_size=size)
        self.dynamic(r)

    def test_language_of_the_body(self):
        self.inst.write("var/spool/adult/weighted.json", phrase_list([("gr\u00f6\u00dfe", 25), ("casino", 25)]))
        self.policy(self.language_rules)
        self.start()
        latin1 = b"Text/Plain; charset=ISO-8859-1\r\n"
        text = b"Die " + GROESSE_LATIN1 + b" des CASINO. " + b"filler " * 2000
        blocked = "what and why: lang 50 > 50 - gr\u00f6\u00dfe,casino,"
        self.assert_blocked(self.get("text.test", self.serve("/latin1", b"Content-Type: " + latin1, text)),
                            "filter_lang", blocked)
        self.assert_blocked(self.get("text.test", self.serve("/latin1.gz", b"Content-Type: " + latin1 +
                                                             b"Content-Encoding: gzip\r\n", gzip.compress(text))),
                            "filter_lang", blocked)
        with self.subTest("br"):
            brotli = shutil.which("brotli")
            if not brotli:
                self.skipTest("the brotli program is not installed (scripts/install-deps)")
            packed = subprocess.run([brotli, "-c"], input=text, stdout=subprocess.PIPE, check=True).stdout
            self.assert_blocked(self.get("text.test", self.serve("/latin1.br", b"Content-Type: " + latin1 +
                                                                 b"Content-Encoding: br\r\n", packed)),
                                "filter_lang", blocked)
        self.assert_blocked(self.get("text.test", self.serve("/dyn", b"Content-Type: application/json\r\n",
                                                             b'{"game": "Roulette"}')),
                            "filter_lang", "what and why: dynamic_%d - gambling:95:+roulette," % GAMBLING)
        # Longer than the buffer: judged by its prefix, and a word past it goes unseen; both arrive whole.
        head_word = b"casino " * 2 + b"x" * (1 << 20)
        self.assert_blocked(self.get("text.test", self.serve("/long1", b"Content-Type: text/plain\r\n", head_word)),
                            "filter_lang", "what and why: lang 50 > 50 - casino,")
        tail_word = b"x" * (1 << 20) + b" casino casino"
        self.assert_passed(self.get("text.test", self.serve("/long2", b"Content-Type: text/plain\r\n", tail_word)),
                           tail_word)
        # A gzip body held only in part decodes to its prefix.
        self.assert_blocked(self.get("text.test", self.serve("/long.gz", b"Content-Type: text/plain\r\n"
                                                             b"Content-Encoding: gzip\r\n",
                                                             gzip.compress(head_word))),
                            "filter_lang", "what and why: lang 50 > 50 - casino,")
        # An HTML page held only in part is judged here.
        page = b"<html><body>casino casino " + b"<p>x</p>" * 20000 + b"</body></html>"
        self.assert_blocked(self.get("text.test", self.serve("/page", b"Content-Type: text/html\r\n", page)),
                            "filter_lang", "what and why: lang 50 > 50 - casino,")
        # Such a page is read as the HTML filter reads one: markup inside a word leaves it whole, blocks
        # stand apart.
        filler = b"<p>x</p>" * 20000 + b"</body></html>"
        split = b"<html><body><b>cas</b>ino c&shy;asino " + filler
        self.assert_blocked(self.get("text.test", self.serve("/split", b"Content-Type: text/html\r\n", split)),
                            "filter_lang", "what and why: lang 50 > 50 - casino,")
        apart = b"<html><body><p>cas</p><p>ino</p><div>cas</div>ino " + filler
        self.assert_passed(self.get("text.test", self.serve("/apart", b"Content-Type: text/html\r\n", apart)), apart)
        # A damaged gzip body: what decoded is checked, then it passes as it came.
        damaged = gzip.compress(b"harmless words " * 100)[:60] + b"\x00garbage" * 50
        self.assert_passed(self.get("text.test", self.serve("/damaged", b"Content-Type: text/plain\r\n"
                                                            b"Content-Encoding: gzip\r\n", damaged)), damaged)
        damaged = gzip.compress(b"casino casino " + b"harmless words " * 100)[:60] + b"\x00garbage" * 50
        self.assert_blocked(self.get("text.test", self.serve("/damaged2", b"Content-Type: text/plain\r\n"
                                                             b"Content-Encoding: gzip\r\n", damaged)),
                            "filter_lang", "what and why: lang 50 > 50 - casino,")

    def test_images_are_not_held_for_the_language_filter(self):
        self.inst.write("var/spool/adult/weighted.json", phrase_list([("casino", 50)]))
        self.policy(self.language_rules)
        self.start()
        body = b"casino " * 20000
        self.serve("/image", b"Content-Type: image/png\r\n", body, "held")
        request = (b"GET http://text.test:%d/image HTTP/1.1\r\nHost: text.test:%d\r\nConnection: close\r\n\r\n"
                   % (self.origin.port, self.origin.port))
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=10) as s:
            s.sendall(request)
            got = b""
            # The head comes while the origin still holds half the body back.
            while b"\r\n\r\n" not in got:
                part = s.recv(65536)
                self.assertTrue(part, got)
                got += part
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK"), got[:200])
            self.origin.release.set()
            while True:
                part = s.recv(65536)
                if not part:
                    break
                got += part
        self.assertEqual(got.partition(b"\r\n\r\n")[2], body)

    def test_a_file_name_pattern_that_cannot_be_built(self):
        error = 'contents::regex_factory - invalid pattern "(setup"'

        def bad(r):
            r["block_file_name"] = [item(r".*\.exe"), item("(setup")]
        self.policy(bad)
        code, _, err = harness.run_ostranyd(self.env, ["--console"])
        self.assertEqual(code, 1, err)
        self.assertIn(error, self.inst.daemon_log())
        self.policy(lambda r: r.update(block_file_name=[item(r".*\.exe")]))
        self.start(args=())
        fields = b"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.exe\"\r\n"
        self.serve("/a", fields, b"MZ")
        self.assert_blocked(self.get("files.test", "/a"), "filter_fname", r"what and why: a.exe - .*\.exe")
        self.policy(bad)
        self.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.inst.wait_for_log(KEPT), self.inst.daemon_log())
        failure = [line for line in self.inst.daemon_log().splitlines() if KEPT in line]
        self.assertIn(error, failure[-1])
        self.assert_blocked(self.get("files.test", "/a"), "filter_fname", r"what and why: a.exe - .*\.exe")


if __name__ == "__main__":
    unittest.main()
