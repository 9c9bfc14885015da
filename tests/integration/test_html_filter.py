"""The HTML filter through the running ostranyd, with curl as the browser and a loopback origin: an ad-block
list installed as the engines configuration reads it, the in-tree weighted phrases and one dynamic category.
Listed elements are hidden in decoded, rewritten pages; pages with nothing to change arrive as sent; phrases
and the dynamic category block pages with the 403 page and a block in the access log; pages the filter
cannot see whole are never rewritten but still classified."""
import gzip
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import test_filters

GAMBLING = 1 << 23
SCRAMBLE_KEY = bytes([0x7F, 0x3A, 0x04, 0xB6, 0x3F, 0xB5])
LIMIT = 65536  # the policy's body limit

HEAD = b"<html><head><title>Shop</title></head><body>"
BANNER = b'<div class="banner">ad</div>'
HIDDEN = b'<div style="display:none;" class="hvmangled">ad</div>'
PLAIN = HEAD + b"<p>hello world</p></body></html>"
WITH_BANNER = HEAD + BANNER + b"<p>hello world</p></body></html>"
PHRASES = b"<p>Porn XXX hardcore videos</p>"
GAMBLING_WORDS = b"<p>" + b"roulette slots " * 5 + b"jackpot</p>"
FILLER = b"<p>" + b"plain words " * 20000 + b"</p>"  # 240 KB, past the body limit


def scrambled(text):
    data = text.encode()
    return bytes(b ^ SCRAMBLE_KEY[i % 6] for i, b in enumerate(data))


def answer(body, content_type=b"text/html", status=b"200 OK", extra=b"", chunked=False):
    head = b"HTTP/1.1 " + status + b"\r\n"
    if content_type:
        head += b"Content-Type: " + content_type + b"\r\n"
    head += extra
    if chunked:
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 1000]), body[i:i + 1000]) for i in range(0, len(body), 1000))
        return head + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks + b"0\r\n\r\n"
    return head + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body


def gzipped(body):
    return gzip.compress(body, mtime=0)


class Origin(harness.LoopbackOrigin):
    """Answers each request with the answer stored for its path, then closes."""

    def __init__(self, answers):
        self.answers = answers
        super().__init__(backlog=64)

    def handle(self, conn):
        with conn:
            # A sendall's limit covers the whole answer: forty large pages at once take a while.
            conn.settimeout(180)
            try:
                head, _ = harness.read_head(conn)
                path = head.split(b" ")[1].decode()
                conn.sendall(self.answers.get(path, answer(b"missing", status=b"404 Not Found")))
            except (OSError, EOFError, IndexError):
                pass


class HtmlFilter(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        self.work = tempfile.mkdtemp(prefix="ostrany-htm-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = self.inst.env
        self.answers = {}
        self.origin = Origin(self.answers)
        self.addCleanup(self.origin.close)
        # The ad-block list as the engines configuration reads it.
        self.inst.write("etc/adblock.json", json.dumps([{"id": "easylist", "format": "easylist"}]))
        self.inst.write("var/spool/adblock/easylist/easylist", "[Adblock Plus 2.0]\n! test list\n##.banner\n")
        # One dynamic category.
        self.inst.write("etc/dynamic.json", json.dumps({"classifiers": ["gambling"], "token_proximity": 4,
                                                        "check_delimiters": False}))
        os.makedirs(self.inst.path("var/spool/categories_dynamic"), exist_ok=True)
        with open(self.inst.path("var/spool/categories_dynamic/gambling.dat"), "wb") as f:
            f.write(scrambled("__BIAS,0,-5,N\nroulette,1,0.1,S\nslots,1,0.1,S\njackpot,1,0.1,W\n"))
        self.inst.write("var/spool/adapt/shop.css",
                        "// ==UserScript==\n// @match http://127.0.0.1/*\n// ==/UserScript==\n.shop { color: red; }\n")
        self.policy()

    def policy(self, change=None):
        policies = json.loads(self.inst.read("etc/policies.json"))
        rules = policies[0]["rules"]
        rules["block_ads"] = ["easylist"]
        rules["block_adult"].update(fulltext_detection_enable=True, fulltext_detection_maximum_weight=50,
                                    fulltext_detection_maximum_size=LIMIT)
        rules["dynamic_categorization"].update(enabled=True, classify_type=2, probability=40,
                                               classifiers=["gambling"])
        rules["block_categories"]["blocked_categories"] = ["gambling"]
        if change:
            change(policies[0])
        self.inst.write("etc/policies.json", json.dumps(policies))

    start = test_filters.Filters.start
    stop_daemon = test_filters.Filters.stop_daemon
    records = test_filters.Filters.records

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin.port, path)

    def curl(self, path):
        """(status, headers as a dict of lower-case names, body as received) of one request through the proxy."""
        out = os.path.join(self.work, "body")
        if os.path.exists(out):
            os.unlink(out)
        p = subprocess.run(["curl", "-s", "--raw", "--max-time", "30", "-x", "http://127.0.0.1:%d" % self.inst.plain_port,
                            "-D", "-", "-o", out, self.url(path)], capture_output=True, timeout=60)
        lines = p.stdout.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ": " in line:
                name, value = line.split(": ", 1)
                headers[name.lower()] = value
        body = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        return lines[0], headers, body

    def serve(self, path, *args, **kwargs):
        self.answers[path] = answer(*args, **kwargs)

    def assert_blocked(self, reply, filter_name, details):
        status, _, body = reply
        self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
        self.assertEqual(test_filters.page_value(body, "Filter"), filter_name)
        self.assertRegex(test_filters.page_value(body, "Details"), details)

    def test_listed_elements_are_hidden_in_decoded_rewritten_pages(self):
        digests = b'ETag: "v1"\r\nContent-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\r\nDigest: sha-256=X48E9q=\r\nRepr-Digest: sha-256=:X48E9q=:\r\n'
        self.serve("/gzip", gzipped(WITH_BANNER), extra=b"Content-Encoding: gzip\r\n" + digests)
        self.serve("/chunked", WITH_BANNER, chunked=True)
        cp1251 = HEAD + "<p>Привет, мир</p>".encode("cp1251") + BANNER + b"</body></html>"
        self.serve("/cp1251", cp1251, content_type=b"text/html; charset=windows-1251")
        self.start()
        for path in ("/gzip", "/chunked"):
            with self.subTest(path=path):
                status, headers, body = self.curl(path)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertTrue(body.startswith(HEAD + HIDDEN + b"<p>hello world</p></body></html>"), body[:300])
                self.assertIn(b"This HTML was scanned by HTML filtering module, matched filters:", body)
                self.assertIn(b"\teasylist:easylist:##.banner\r\n", body)
                self.assertNotIn("content-encoding", headers)
                for name in ("etag", "content-md5", "digest", "repr-digest"):
                    self.assertNotIn(name, headers)
                self.assertNotIn("transfer-encoding", headers)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertEqual(headers["content-length"], str(len(body)))
        status, headers, body = self.curl("/cp1251")
        self.assertEqual(headers["content-type"], "text/html; charset=windows-1251")
        self.assertIn("<p>Привет, мир</p>".encode("cp1251") + HIDDEN, body)

    def test_styles_are_inserted_and_untouched_pages_arrive_as_sent(self):
        self.policy(lambda p: p["rules"]["adapt"].update(adapt_css=True))
        self.serve("/styled", PLAIN)
        # A page that ends inside its head: the head never ends, so there is no place to insert at.
        sent = gzipped(b"<html><HEAD><title>Shop</title><meta name=x content=y>")
        self.serve("/untouched", sent, extra=b"Content-Encoding: gzip\r\nETag: \"v2\"\r\n")
        self.start()
        status, headers, body = self.curl("/styled")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        at = body.find(b"</head>")
        self.assertGreater(at, 0, body)
        self.assertIn(b".shop { color: red; }", body[:at])
        self.assertNotIn(b"matched filters", body)
        status, headers, body = self.curl("/untouched")
        self.assertEqual(body, sent)
        self.assertEqual(headers["content-encoding"], "gzip")
        self.assertEqual(headers["etag"], '"v2"')

    def test_phrases_and_the_dynamic_category_block_the_page(self):
        self.serve("/phrases", HEAD + PHRASES + b"</body></html>")
        self.serve("/dynamic", HEAD + GAMBLING_WORDS + b"</body></html>")
        self.serve("/both", HEAD + GAMBLING_WORDS + PHRASES + b"</body></html>")
        self.start()
        lang = r"^what and why: lang \d+ &gt; 50 - .*porn"
        self.assert_blocked(self.curl("/phrases"), "filter_htm", lang)
        self.assert_blocked(self.curl("/dynamic"), "filter_htm",
                            r"^what and why: dyn %d - gambling:100:\+roulette,\+slots,\+jackpot," % GAMBLING)
        self.assert_blocked(self.curl("/both"), "filter_htm", lang)
        blocks = [r["verdict"]["info"]["param1"] for r in self.records() if r["verdict"]["type"] == "block"]
        self.assertEqual(len(blocks), 3, blocks)
        self.assertRegex(blocks[0], r"^lang \d+ > 50$")
        self.assertEqual(blocks[1], "dyn %d" % GAMBLING)

    def test_markup_inside_a_word_leaves_the_phrase_whole(self):
        # One phrase that reaches the maximum weight alone.
        self.inst.write("var/spool/adult/weighted.json",
                        json.dumps([{"enable": True, "weight": 50, "words": ["casino"]}]))
        spellings = [b"<b>cas</b>ino", b"ca<span>sino</span>", b"c<!-- -->asino", b"ca<wbr>sino", b"c&shy;asino",
                     b"c&#8203;asino", b'cas<span title="tip">ino</span>', b"cas<script>x()</script>ino"]
        for i, spelling in enumerate(spellings):
            self.serve("/split%d" % i, HEAD + b"<p>Play " + spelling + b" games</p></body></html>")
        # Two paragraphs are two lines on the screen: no word runs across them.
        apart = HEAD + b"<p>cas</p><p>ino</p></body></html>"
        self.serve("/apart", apart)
        self.start()
        for i, spelling in enumerate(spellings):
            with self.subTest(spelling=spelling):
                self.assert_blocked(self.curl("/split%d" % i), "filter_htm", r"^what and why: lang 50 &gt; 50 - casino")
        status, _, body = self.curl("/apart")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", apart))
        verdicts = [r["verdict"]["type"] for r in self.records()]
        self.assertEqual(verdicts.count("block"), len(spellings), verdicts)

    def test_pages_the_filter_cannot_see_whole_are_classified_but_never_rewritten(self):
        long_banner = gzipped(WITH_BANNER + FILLER)
        self.serve("/long-gzip", long_banner, extra=b"Content-Encoding: gzip\r\n")
        self.serve("/long-gzip-phrases", gzipped(HEAD + PHRASES + BANNER + FILLER), extra=b"Content-Encoding: gzip\r\n")
        damaged = gzipped(WITH_BANNER + b"<p>" + b"more text " * 100 + b"</p>")[:-20]
        self.serve("/damaged", damaged, extra=b"Content-Encoding: gzip\r\n")
        self.serve("/damaged-phrases", gzipped(HEAD + PHRASES + BANNER + b"more text " * 100)[:-20],
                   extra=b"Content-Encoding: gzip\r\n")
        self.serve("/nul", HEAD + b"<p>a\0b</p>" + PHRASES + b"</body></html>")
        # A part of a page: never rewritten, still classified.
        part = b"Content-Range: bytes 0-%d/99999\r\n" % (len(WITH_BANNER) - 1)
        self.serve("/part", WITH_BANNER, status=b"206 Partial Content", extra=part)
        self.serve("/ranged", WITH_BANNER, extra=part)
        self.serve("/part-phrases", HEAD + PHRASES + BANNER, status=b"206 Partial Content", extra=part)
        self.start()
        status, headers, body = self.curl("/long-gzip")
        self.assertEqual((status, body, headers.get("content-encoding")), ("HTTP/1.1 200 OK", long_banner, "gzip"))
        self.assert_blocked(self.curl("/long-gzip-phrases"), "filter_htm", r"lang \d+ &gt; 50")
        status, headers, body = self.curl("/damaged")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", damaged))
        self.assert_blocked(self.curl("/damaged-phrases"), "filter_htm", r"lang \d+ &gt; 50")
        self.assert_blocked(self.curl("/nul"), "filter_htm", r"lang \d+ &gt; 50")
        for path, status in (("/part", "HTTP/1.1 206 Partial Content"), ("/ranged", "HTTP/1.1 200 OK")):
            with self.subTest(path=path):
                got, headers, body = self.curl(path)
                self.assertEqual((got, body), (status, WITH_BANNER))
                self.assertEqual(headers["content-range"], "bytes 0-%d/99999" % (len(WITH_BANNER) - 1))
        self.assert_blocked(self.curl("/part-phrases"), "filter_htm", r"lang \d+ &gt; 50")

    def test_a_page_longer_than_the_buffer_is_judged_by_the_language_filter(self):
        self.serve("/longer-than-the-buffer", HEAD + PHRASES + FILLER)
        self.start()
        self.assert_blocked(self.curl("/longer-than-the-buffer"), "filter_lang", r"lang \d+ &gt; 50")

    def test_answers_outside_the_filters_reach_pass_untouched(self):
        self.policy(lambda p: p["exclusions"].update(request_uri=[{
            "value": r"http://127\.0\.0\.1:\d+/excluded/.*", "enable": True, "referer": False,
            "exclude": {"filter": True, "decrypt": False, "auth": False, "cache": False}}]))
        self.serve("/not-found", WITH_BANNER, status=b"404 Not Found")
        self.serve("/xhtml", WITH_BANNER, content_type=b"application/xhtml+xml")
        self.serve("/excluded/page", WITH_BANNER + PHRASES)
        self.answers["/not-modified"] = b"HTTP/1.1 304 Not Modified\r\nETag: \"v3\"\r\nConnection: close\r\n\r\n"
        self.start()
        for path, status in (("/not-found", "HTTP/1.1 404 Not Found"), ("/xhtml", "HTTP/1.1 200 OK"),
                             ("/excluded/page", "HTTP/1.1 200 OK")):
            with self.subTest(path=path):
                got, headers, body = self.curl(path)
                self.assertEqual(got, status)
                self.assertEqual(body, self.answers[path].partition(b"\r\n\r\n")[2])
        got, headers, body = self.curl("/not-modified")
        self.assertEqual((got, headers.get("etag"), body), ("HTTP/1.1 304 Not Modified", '"v3"', b""))

    def test_many_large_pages_at_once_stay_within_the_buffering_budget(self):
        page_size = 30 << 20
        browsers = 12
        self.policy(lambda p: p["rules"]["block_adult"].update(fulltext_detection_maximum_size=32 << 20))
        line = b'<p class="text">Some ordinary words of a page, with <a href="/next">a link</a>.</p>\n'
        page = HEAD + line * ((page_size - len(HEAD)) // len(line)) + b"</body></html>"
        self.serve("/big", page)
        # Many browsers from one address: no per-client limit in the way.
        cfg = json.loads(self.inst.read("etc/network.json"))
        cfg["client"]["enable_limits"] = False
        self.inst.write("etc/network.json", json.dumps(cfg))
        harness.lean_sanitizer(self.env)
        self.start()
        results = [None] * browsers

        def fetch(i):
            p = subprocess.run(["curl", "-s", "--max-time", "280", "-x", "http://127.0.0.1:%d" % self.inst.plain_port,
                                "-o", "/dev/null", "-w", "%{http_code} %{size_download}", self.url("/big")],
                               capture_output=True, timeout=300)
            results[i] = p.stdout.decode()

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(browsers)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = harness.peak_rss_kib(self.proc.pid)
        print("%d pages of %d MiB in %.1f s; ostranyd peak RSS %d MiB" %
              (browsers, page_size >> 20, time.monotonic() - started, peak >> 10))
        # Each page is held whole in its turn, or, when no room comes within the body inactivity limit,
        # answered with the 503 page; none passes scanned on a part.
        whole = "200 %d" % len(page)
        self.assertIn(whole, results)
        for r in results:
            self.assertTrue(r == whole or r.startswith("503 "), results)
        self.assertLess(peak, 400 * 1024)


if __name__ == "__main__":
    unittest.main()
