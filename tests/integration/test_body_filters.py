"""What the body filters read, through the running ostranyd with curl as the browser: bodies in every
coding a browser decodes, types as browsers take them, page text with its character references
decoded, styles inserted where the head really ends, the antivirus with the real kestreld, and the
shared buffering budget, which makes a page wait rather than pass unscanned."""
import gzip
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

import harness
import test_filters
import test_html_filter
from test_html_filter import HEAD, PHRASES, answer, gzipped
from test_kestreld import TESTDATA
from tools import av_fake

# The phrases with every word begun by a character reference.
REFERENCED = b"<p>&#80;orn &#x58;XX &#104;ardcore &#118;ideos</p>"
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
RPC_TOOL = os.path.join(harness.BUILD_DIR, "tests", "kestrel-rpc")


def tool(name, data, *args):
    """`data` coded by a command line tool (brotli, zstd), which the test then needs."""
    if not shutil.which(name):
        raise unittest.SkipTest("%s is not installed" % name)
    return subprocess.run([name, *args, "-c"], input=data, capture_output=True, check=True).stdout


def deflated(data, raw=False):
    c = zlib.compressobj(6, zlib.DEFLATED, -15 if raw else 15)
    return c.compress(data) + c.flush()


def coded(data, codings):
    """`data` with the codings applied in their order."""
    for c in codings:
        data = {"gzip": gzipped, "deflate": deflated, "raw-deflate": lambda d: deflated(d, raw=True),
                "br": lambda d: tool("brotli", d), "zstd": lambda d: tool("zstd", d, "-q")}[c](data)
    return data


class RecordingOrigin(test_html_filter.Origin):
    """Answers as the HTML filter tests' origin does, keeping each request head it read."""

    def __init__(self, answers):
        self.heads = []
        super().__init__(answers)

    def handle(self, conn):
        with conn:
            conn.settimeout(60)
            try:
                head, _ = harness.read_head(conn)
                self.heads.append(head)
                path = head.split(b" ")[1].decode()
                conn.sendall(self.answers.get(path, answer(b"missing", status=b"404 Not Found")))
            except (OSError, EOFError, IndexError):
                pass


class PageFilters(test_html_filter.HtmlFilter):
    """The HTML filter tests' installation and origin, without their tests."""


for _name in dir(test_html_filter.HtmlFilter):
    if _name.startswith("test_"):
        setattr(PageFilters, _name, None)


class PageText(PageFilters):
    """The HTML and language filters with the in-tree phrases."""

    def setUp(self):
        super().setUp()
        self.origin.close()
        self.origin = RecordingOrigin(self.answers)
        self.addCleanup(self.origin.close)

    def curl_with(self, path, *options):
        out = os.path.join(self.work, "body")
        p = subprocess.run(["curl", "-s", "--raw", "--max-time", "30", "-x", "http://127.0.0.1:%d" % self.inst.plain_port,
                            "-D", "-", "-o", out, *options, self.url(path)], capture_output=True, timeout=60)
        with open(out, "rb") as f:
            return p.stdout.decode("latin-1").split("\r\n")[0], f.read()

    def test_every_coding_a_browser_decodes_is_scanned(self):
        page = HEAD + PHRASES + b"</body></html>"
        cases = [
            ("gzip", ["gzip"]), ("x-gzip", ["gzip"]), ("deflate", ["deflate"]), ("deflate", ["raw-deflate"]),
            ("br", ["br"]), ("zstd", ["zstd"]), ("gzip, gzip", ["gzip", "gzip"]),
            ("gzip\r\nContent-Encoding: gzip", ["gzip", "gzip"]), ("identity, gzip", ["gzip"]),
            ("gzip, br, zstd", ["gzip", "br", "zstd"]), ("Identity , X-Gzip", ["gzip"]),
        ]
        for i, (header, codings) in enumerate(cases):
            self.serve("/c%d" % i, coded(page, codings), extra=b"Content-Encoding: %s\r\n" % header.encode())
        self.serve("/unknown", b"<p>hello</p>", extra=b"Content-Encoding: compress\r\n")
        self.serve("/four", coded(b"<p>hello</p>", ["gzip"] * 4), extra=b"Content-Encoding: gzip, gzip, gzip, gzip\r\n")
        self.start()
        for i, (header, codings) in enumerate(cases):
            with self.subTest(coding=header, applied=codings):
                self.assert_blocked(self.curl("/c%d" % i), "filter_htm", r"lang \d+ &gt; 50")
        for path, coding in (("/unknown", "compress"), ("/four", "gzip")):
            with self.subTest(path=path):
                self.assert_blocked(self.curl(path), "filter_htm", "unscannable_content_coding - %s$" % coding)

    def test_the_origin_is_offered_only_codings_the_filters_undo(self):
        self.serve("/plain", HEAD + b"<p>hello</p></body></html>")
        self.start()
        status, _ = self.curl_with("/plain", "-H", "Accept-Encoding: gzip, deflate, br, zstd, dcb, dcz, compress",
                                   "-H", "Available-Dictionary: :pZGm1Av0IEBKARczz7exkNYsZb8LzaMrV7J32a2fFG4=:",
                                   "-H", "Range: bytes=0-10")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        lines = self.origin.heads[-1].decode().lower().split("\r\n")
        self.assertIn("accept-encoding: gzip, deflate, br, zstd", lines)
        self.assertEqual([l for l in lines if l.startswith(("accept-encoding", "available-dictionary"))],
                         ["accept-encoding: gzip, deflate, br, zstd"])
        self.assertIn("range: bytes=0-10", lines)  # ranges stay as the browser sent them

    def test_types_are_taken_as_browsers_take_them(self):
        page = HEAD + PHRASES + b"</body></html>"
        cases = [
            ("no type, sniffed as html", None, page, True),
            ("no type, sniffed after white space", None, b"  \n<!DOCTYPE html>" + page, True),
            ("no type, coded", None, gzipped(page), True),
            ("png, then html", b"image/png\r\nContent-Type: text/html", page, True),
            ("png and html in one line", b"image/png, text/html", page, True),
            ("html, then png", b"text/html\r\nContent-Type: image/png", page, False),
            ("an unparsable last value", b"text/html\r\nContent-Type: nonsense", page, True),
        ]
        for i, (what, media, body, blocked) in enumerate(cases):
            extra = b"Content-Encoding: gzip\r\n" if what.endswith("coded") else b""
            self.serve("/t%d" % i, body, content_type=media, extra=extra)
        self.start()
        for i, (what, media, body, blocked) in enumerate(cases):
            with self.subTest(what):
                reply = self.curl("/t%d" % i)
                if blocked:
                    self.assert_blocked(reply, "filter_htm", r"lang \d+ &gt; 50")
                else:
                    self.assertEqual(reply[0], "HTTP/1.1 200 OK")
                    self.assertEqual(reply[2], body)

    def test_character_references_hide_no_phrase(self):
        self.serve("/text", HEAD + REFERENCED + b"</body></html>")
        attribute = b'<img alt="&#80;orn &#x58;XX &#104;ardcore &#118;ideos">'
        self.serve("/attribute", HEAD + attribute + b"</body></html>")
        self.serve("/unchanged", HEAD + REFERENCED + b'<div class="banner">ad</div></body></html>')
        self.serve("/plain", REFERENCED, content_type=b"text/plain")  # not HTML: references are text
        self.start()
        self.assert_blocked(self.curl("/text"), "filter_htm", r"lang \d+ &gt; 50")
        self.assert_blocked(self.curl("/attribute"), "filter_htm", r"lang \d+ &gt; 50")
        self.assert_blocked(self.curl("/unchanged"), "filter_htm", r"lang \d+ &gt; 50")
        self.assertEqual(self.curl("/plain")[0], "HTTP/1.1 200 OK")

    def test_a_rewritten_page_keeps_its_references_as_written(self):
        page = HEAD + b"<p>caf&eacute; &amp; b&#97;r</p>" + test_html_filter.BANNER + b"</body></html>"
        self.serve("/page", page)
        self.start()
        status, _, body = self.curl("/page")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn(b"<p>caf&eacute; &amp; b&#97;r</p>" + test_html_filter.HIDDEN, body)

    def test_styles_go_where_the_head_ends_never_into_a_template(self):
        self.policy(lambda p: p["rules"]["adapt"].update(adapt_css=True))
        templated = (b"<html><head><title>Shop</title><template><p>x</p></head></template>"
                     b"<meta charset=utf-8></head><body><p>hello</p></body></html>")
        self.serve("/templated", templated)
        self.serve("/no-head-end", b"<html><head><title>Shop</title><body><p>hello</p></body></html>")
        self.start()
        status, _, body = self.curl("/templated")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        style = body.find(b".shop { color: red; }")
        self.assertGreater(style, body.find(b"</template>"), body)
        self.assertLess(style, body.rfind(b"</head>"), body)
        status, _, body = self.curl("/no-head-end")
        self.assertLess(body.find(b".shop { color: red; }"), body.find(b"<body>"), body)
        self.assertGreater(body.find(b".shop { color: red; }"), body.find(b"</title>"), body)


def kestrel_databases():
    db = os.path.join(TESTDATA, "db")
    if not os.path.isdir(db):
        raise unittest.SkipTest("the shared ClamAV test data is absent (%s)" % TESTDATA)
    return [os.path.join(db, n) for n in ("eicar-test.hdb", "eicar-test.ndb")]


class AntivirusWithKestreld(unittest.TestCase):
    """The proxy's antivirus filter against the real kestreld, both in one installation (its folder's
    name holds "clamav-", so the unsigned test signatures load)."""

    def setUp(self):
        databases = kestrel_databases()
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        # A short folder name: the service's socket path must fit a socket address.
        self.inst = harness.make_installation(tempfile.mkdtemp(prefix="clamav-"))
        self.addCleanup(shutil.rmtree, self.inst.root, True)
        spool = os.path.join(self.inst.var, "spool", "clamav")
        os.makedirs(spool, exist_ok=True)
        for d in databases:
            shutil.copy(d, spool)
        # The test signature anywhere in a buffer, not only at its start, as in a piece of a file.
        with open(os.path.join(spool, "eicar-anywhere.ndb"), "w") as f:
            f.write("Test.EICAR.Anywhere:0:*:%s\n" % EICAR.hex())
        self.env = self.inst.env
        self.answers = {}
        self.origin = RecordingOrigin(self.answers)
        self.addCleanup(self.origin.close)
        self.kestreld = subprocess.Popen([harness.program("kestreld"), "--console"], env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_kestreld)
        self.wait_for_kestreld()
        policies = json.loads(self.inst.read("etc/policies.json"))
        policies[0]["rules"]["av"] = {"enable": True}
        self.inst.write("etc/policies.json", json.dumps(policies))

    def stop_kestreld(self):
        if self.kestreld.poll() is None:
            harness.stop(self.kestreld)
        self.kestreld.stderr.close()

    def wait_for_kestreld(self):
        clean = os.path.join(self.inst.root, "clean.txt")
        with open(clean, "wb") as f:
            f.write(b"nothing to see here\n")
        deadline = time.monotonic() + harness.scaled(60)
        while time.monotonic() < deadline:
            p = subprocess.run([RPC_TOOL, "scan-buf", clean], env=self.env, capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=harness.scaled(30))
            if "rpc-status 0" in p.stdout and "scanner not ready" not in p.stdout:
                return
            self.assertIsNone(self.kestreld.poll(), "kestreld stopped")
            time.sleep(0.2)
        self.fail("kestreld did not get ready")

    def avd(self, **kw):
        cfg = json.loads(self.inst.read("etc/av/avd.json"))
        cfg.update(mode=1, **kw)
        self.inst.write("etc/av/avd.json", json.dumps(cfg))

    start = test_filters.Filters.start
    stop_daemon = test_filters.Filters.stop_daemon

    def serve(self, path, body, extra=b"", status=b"200 OK"):
        self.answers[path] = answer(body, content_type=b"application/octet-stream", status=status, extra=extra)

    def curl(self, path, *options, out_name="body"):
        out = os.path.join(self.inst.root, out_name)
        if os.path.exists(out):
            os.unlink(out)
        p = subprocess.run(["curl", "-s", "--raw", "--max-time", "60", "-x", "http://127.0.0.1:%d" % self.inst.plain_port,
                            "-D", "-", "-o", out, *options, "http://127.0.0.1:%d%s" % (self.origin.port, path)],
                           capture_output=True, timeout=90)
        body = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        return p.stdout.decode("latin-1").split("\r\n")[0], body

    def assert_av(self, reply, what_and_why):
        status, body = reply
        self.assertEqual(status, "HTTP/1.1 403 Forbidden", body[:300])
        self.assertEqual(test_filters.page_value(body, "Filter"), "filter_av")
        self.assertRegex(test_filters.page_value(body, "Details"), what_and_why)

    def test_the_decoded_body_is_scanned(self):
        self.avd(fail_safe=True)
        cases = [("deflate", ["deflate"]), ("deflate", ["raw-deflate"]), ("br", ["br"]), ("zstd", ["zstd"]),
                 ("x-gzip", ["gzip"]), ("gzip, gzip", ["gzip", "gzip"])]
        for i, (header, codings) in enumerate(cases):
            self.serve("/e%d" % i, coded(EICAR, codings), extra=b"Content-Encoding: %s\r\n" % header.encode())
        self.serve("/clean", coded(b"nothing to see here\n" * 50, ["br"]), extra=b"Content-Encoding: br\r\n")
        self.start()
        for i, (header, codings) in enumerate(cases):
            with self.subTest(coding=header, applied=codings):
                self.assert_av(self.curl("/e%d" % i), "^what and why: antivirus_block - .*EICAR")
        self.assertEqual(self.curl("/clean")[0], "HTTP/1.1 200 OK")

    def test_fail_safe_blocks_what_has_no_clean_answer(self):
        self.avd(fail_safe=True, maxsize=1 << 20)
        late = os.urandom(1536 << 10) + EICAR + os.urandom(512 << 10)
        self.serve("/late", late)
        self.serve("/late-coded", gzipped(late), extra=b"Content-Encoding: gzip\r\n")
        self.serve("/unknown", EICAR, extra=b"Content-Encoding: compress\r\n")
        whole = b"Content-Range: bytes 0-%d/%d\r\n" % (len(EICAR) - 1, len(EICAR))
        self.serve("/whole-range", EICAR, status=b"206 Partial Content", extra=whole)
        piece = b"Content-Range: bytes 0-9/%d\r\n" % len(EICAR)
        self.serve("/first-piece", EICAR[:10], status=b"206 Partial Content", extra=piece)
        later = b"Content-Range: bytes 10-%d/%d\r\n" % (len(EICAR) - 1, len(EICAR))
        self.serve("/later-piece", EICAR[10:], status=b"206 Partial Content", extra=later)
        self.start()
        for path in ("/late", "/late-coded"):
            with self.subTest(path=path):
                self.assert_av(self.curl(path), "^what and why: antivirus_failsafe - larger than the scan limit$")
        self.assert_av(self.curl("/unknown"),
                       "^what and why: antivirus_failsafe - unscannable content coding compress$")
        self.assert_av(self.curl("/whole-range", "-H", "Range: bytes=0-"), "^what and why: antivirus_block - .*EICAR")
        for path in ("/first-piece", "/later-piece"):
            with self.subTest(path=path):
                self.assert_av(self.curl(path, "-H", "Range: bytes=0-9"),
                               "^what and why: antivirus_failsafe - partial content$")
        ranges = [h for h in self.origin.heads if b"/first-piece" in h.split(b"\r\n")[0]]
        self.assertIn(b"\r\nRange: bytes=0-9", ranges[0])

    def test_without_fail_safe_such_bodies_pass_and_the_reason_is_noted(self):
        self.avd(fail_safe=False, maxsize=1 << 20)
        late = os.urandom(1536 << 10) + EICAR + os.urandom(512 << 10)
        self.serve("/late", late)
        self.start()
        status, body = self.curl("/late")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, late)
        self.assertTrue(self.inst.wait_for_log("larger than the scan limit"), self.inst.daemon_log())

    # The marked file: the test signature inside 231 bytes, so that pieces of it can be told apart.
    MARKED = bytes(range(32, 132)) + EICAR + bytes(range(40, 103))

    def serve_pieces(self):
        """Answers that hold the marked file (or a clean one) in pieces: {path: what the filter must do}."""
        marked, n = self.MARKED, len(self.MARKED)
        piece = b"206 Partial Content"
        self.serve("/on-a-200", marked, extra=b"Content-Range: bytes 5-10/%d\r\n" % n)
        self.serve("/signature-piece", marked[90:200], status=piece, extra=b"Content-Range: bytes 90-199/%d\r\n" % n)
        self.serve("/unknown-length", marked, status=piece, extra=b"Content-Range: bytes 0-%d/*\r\n" % (n - 1))
        split = 130  # inside the signature, which runs from byte 100 to 167

        def byteranges(parts):
            body = b""
            for first, last in parts:
                body += (b"--PIECES\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                         % (first, last, n)) + marked[first:last + 1] + b"\r\n"
            return body + b"--PIECES--\r\n"
        for path, parts in (("/split", [(0, split - 1), (split, n - 1)]),
                            ("/split-reversed", [(split, n - 1), (0, split - 1)])):
            self.answers[path] = answer(byteranges(parts), content_type=b"multipart/byteranges; boundary=PIECES",
                                        status=piece)
        clean = bytes(range(256))
        self.serve("/clean-piece", clean[10:100], status=piece, extra=b"Content-Range: bytes 10-99/256\r\n")
        return ["/on-a-200", "/signature-piece", "/unknown-length", "/split", "/split-reversed"], "/clean-piece"

    def assert_pieces(self, fail_safe):
        self.avd(fail_safe=fail_safe)
        blocked, clean = self.serve_pieces()
        self.start()
        for path in blocked:
            with self.subTest(path=path):
                self.assert_av(self.curl(path, "-H", "Range: bytes=0-129,130-230"),
                               "^what and why: antivirus_block - Test\\.EICAR")
        reply = self.curl(clean, "-H", "Range: bytes=10-99")
        if fail_safe:
            self.assert_av(reply, "^what and why: antivirus_failsafe - partial content$")
        else:
            self.assertEqual(reply, ("HTTP/1.1 206 Partial Content", bytes(range(10, 100))))

    def test_pieces_holding_the_signature_are_blocked_and_a_clean_piece_passes_without_fail_safe(self):
        self.assert_pieces(fail_safe=False)

    def test_pieces_holding_the_signature_are_blocked_and_a_clean_piece_is_blocked_with_fail_safe(self):
        self.assert_pieces(fail_safe=True)

    def test_one_client_s_slow_scans_leave_calls_to_another(self):
        slots, half = call_slots()
        relay = SlowRelay(os.path.join(self.inst.var, "run", "rpc"), b"SLOW-SCAN")
        self.addCleanup(relay.close)
        self.avd(fail_safe=False)
        first = ["/slow%d" % i for i in range(half + 4)]
        for i, path in enumerate(first):
            self.serve(path, b"SLOW-SCAN %d " % i + b"x" * 1000)
        self.serve("/marked", EICAR)
        self.serve("/clean", b"nothing to see here\n")
        self.start()
        replies = {}

        def fetch(path):
            replies[path] = self.curl(path, "--interface", "127.0.0.2", out_name=path.strip("/"))
        threads = [threading.Thread(target=fetch, args=(p,)) for p in first]
        for t in threads:
            t.start()
        try:
            # The first client's scans fill its share of the calls; its other downloads wait for them.
            self.assertTrue(relay.wait_held(half, harness.scaled(30)), self.inst.daemon_log())
            began = time.monotonic()
            self.assert_av(self.curl("/marked", "--interface", "127.0.0.3"), "^what and why: antivirus_block - .*EICAR")
            self.assertEqual(self.curl("/clean", "--interface", "127.0.0.3")[0], "HTTP/1.1 200 OK")
            self.assertLess(time.monotonic() - began, harness.scaled(5))
            self.assertEqual(relay.peak, half)
            self.assertEqual(replies, {})
        finally:
            relay.release()
            for t in threads:
                t.join(harness.scaled(60))
        self.assertEqual({p: r[0] for p, r in replies.items()}, {p: "HTTP/1.1 200 OK" for p in first})
        self.assertEqual(relay.peak, half)


def call_slots():
    """The antivirus client's calls at once and one client's share, read from the source: half the
    services pool's threads, within the service's own cap on calls served at once."""
    def constant(path, pattern):
        with open(os.path.join(harness.SOURCE_DIR, *path.split("/"))) as f:
            return int(re.search(pattern, f.read()).group(1))
    slots = min(constant("src/include.core/records/services.hpp", r"service_threads = (\d+);") // 2,
                constant("src/platform/rpc/server.hpp", r"max_calls = (\d+);"))
    return slots, slots // 2


class SlowRelay:
    """Stands between the proxy and kestreld on the service's endpoint: kestreld's socket is moved aside
    and each call is passed on to it, those whose body holds `marker` only once released. So the real
    service scans everything, and the marked scans are as slow as the test wants."""

    def __init__(self, folder, marker):
        self.path = av_fake.endpoint(folder)
        self.real = os.path.join(folder, "kestreld-aside.sock")
        os.rename(self.path, self.real)
        self.marker = marker
        self.cond = threading.Condition()
        self.held = 0
        self.peak = 0
        self.released = False
        self.conns = []
        self.sock = av_fake.listen_at(self.path, 64)
        harness.accept_each(self.sock, self._relay)

    def _relay(self, conn):
        up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        with self.cond:
            self.conns += [conn, up]
        try:
            up.connect(self.real)
            while True:
                head = av_fake.recv_exact(conn, 32)
                body = av_fake.recv_exact(conn, int.from_bytes(head[28:32], "little"))
                if self.marker in body:
                    with self.cond:
                        self.held += 1
                        self.peak = max(self.peak, self.held)
                        self.cond.notify_all()
                        self.cond.wait_for(lambda: self.released, harness.scaled(60))
                        self.held -= 1
                up.sendall(head + body)
                reply = av_fake.recv_exact(up, 12)
                conn.sendall(reply + av_fake.recv_exact(up, int.from_bytes(reply[8:12], "little")))
        except (EOFError, OSError):
            pass
        finally:
            conn.close()
            up.close()

    def wait_held(self, count, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: self.held >= count, timeout)

    def release(self):
        with self.cond:
            self.released = True
            self.cond.notify_all()

    def close(self):
        self.release()
        harness.close_listener(self.sock)
        with self.cond:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        try:
            os.unlink(self.path)
        except OSError:
            pass


def held_share(stalls):
    """The body bytes each of `stalls` held answers may take for all of them to fill the buffering
    budget to its last few bytes, read from the source: the budget, and the working memory a held byte
    counts with."""
    def constant(path, name):
        with open(os.path.join(harness.SOURCE_DIR, *path.split("/"))) as f:
            m = re.search(r"\b%s = ([0-9 *]+)" % name, f.read())
        product = 1
        for factor in m.group(1).split("*"):
            product *= int(factor)
        return product
    budget = constant("src/libs/network_session/limits.hpp", "response_buffer_budget")
    factor = 1 + constant("src/libs.core/flt/body_format.hpp", "working_memory_factor")
    return budget // (factor * stalls)


class StalledOrigin(harness.LoopbackOrigin):
    """Answers /stall with the first `share` bytes of a chunked page and then waits for `release`;
    other paths get their stored answer."""

    def __init__(self, answers, share):
        self.answers = answers
        self.share = share
        self.release = threading.Event()
        self.stalled = 0
        self.lock = threading.Lock()
        super().__init__(backlog=128)

    def handle(self, conn):
        with conn:
            conn.settimeout(300)
            try:
                head, _ = harness.read_head(conn)
                path = head.split(b" ")[1].decode()
                if path.startswith("/stall"):
                    # Chunked: a body of unknown length is held as it comes.
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n")
                    data = HEAD + b"x" * (self.share - len(HEAD))
                    conn.sendall(b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + 16384]), data[i:i + 16384])
                                          for i in range(0, len(data), 16384)))
                    with self.lock:
                        self.stalled += 1
                    self.release.wait()
                    return  # closed before its end: that answer is cut
                conn.sendall(self.answers[path])
            except (OSError, EOFError, IndexError, KeyError):
                pass


class BufferingBudget(PageFilters):

    def test_a_page_waits_for_room_and_never_passes_unscanned(self):
        stalls = 50
        self.policy(lambda p: p["rules"]["block_adult"].update(fulltext_detection_maximum_size=4 << 20))
        self.origin.close()
        page = HEAD + b"<p>" + b"plain words " * 17000 + b"</p>" + PHRASES + b"</body></html>"  # the phrases 200 KB in
        self.origin = StalledOrigin({"/page": answer(page)}, held_share(stalls))
        self.addCleanup(self.origin.close)
        self.addCleanup(self.origin.release.set)
        cfg = json.loads(self.inst.read("etc/network.json"))
        cfg["client"]["enable_limits"] = False
        self.inst.write("etc/network.json", json.dumps(cfg))
        self.start()
        proxy = ("127.0.0.1", self.inst.plain_port)
        browsers = []
        for i in range(stalls):
            s = socket.create_connection(proxy)
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (self.url("/stall%d" % i).encode(), self.origin.port))
            browsers.append(s)
        self.addCleanup(lambda: [s.close() for s in browsers])
        deadline = time.monotonic() + harness.scaled(60)
        while self.origin.stalled < stalls and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.origin.stalled, stalls)
        # Sent is not held: wait until the proxy has read every byte the stalled answers sent (nothing
        # left unacknowledged on the origin's side, nothing unread on the proxy's).
        port = self.origin.port
        while time.monotonic() < deadline and any(
                (s.local == port and s.unsent) or (s.remote == port and s.unread) for s in harness.tcp_sockets()):
            time.sleep(0.1)
        # The held starts fill the budget: this page cannot be held as far as its phrases.
        result = {}

        def fetch():
            result["reply"] = self.curl("/page")

        t = threading.Thread(target=fetch)
        t.start()
        t.join(harness.scaled(3))
        self.assertTrue(t.is_alive(), "the page was answered while the budget was full: %r" % (result,))
        # Room comes back as the stalled answers end; the page is then read and scanned whole.
        self.origin.release.set()
        t.join(harness.scaled(120))
        status, _, body = result["reply"]
        self.assertNotIn(b"hardcore videos", body)
        self.assert_blocked(result["reply"], "filter_htm", r"lang \d+ &gt; 50")


if __name__ == "__main__":
    unittest.main()
