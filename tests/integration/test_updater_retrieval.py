"""The updater's retrieval machinery run for real (through tests/updater_probe) against a fake download
site on loopback: downloads and their failures, the daily gate and the state file, local sources, secrets
kept out of the output, and hostile zip archives."""
import datetime
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import harness

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "tools"))
from download_site import DownloadSite, NOT_FOUND_PAGE  # noqa: E402

PROBE = os.path.join(harness.BUILD_DIR, "tests", "updater_probe")
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
CONTENT = b"||ads.example^\n||track.example^\n"


def md5(data):
    return hashlib.md5(data).hexdigest().upper()


def texts(stderr):
    out = []
    for line in stderr.splitlines():
        assert re.match("^" + STAMP, line), line
        out.append(re.sub("^" + STAMP, "", line))
    return out


class RetrievalTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrany-retrieval-")
        self.www = os.path.join(self.tmp, "www")
        self.spool = os.path.join(self.tmp, "spool", "adblock")
        os.makedirs(self.www)
        os.makedirs(self.spool)
        self.local = os.path.join(self.spool, "list.txt")
        self.state = os.path.join(self.spool, "state.json")
        self.site = DownloadSite(self.www)
        self.publish("list.txt", CONTENT)

    def tearDown(self):
        self.site.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def publish(self, name, data):
        with open(os.path.join(self.www, name), "wb") as f:
            f.write(data)

    def install(self, data, hours_ago):
        """An installed file with a matching state whose time lies hours_ago in the past."""
        with open(self.local, "wb") as f:
            f.write(data)
        when = datetime.datetime.now().astimezone() - datetime.timedelta(hours=hours_ago)
        with open(self.state, "w") as f:
            json.dump({"checksum": md5(data), "when": when.isoformat()}, f)

    def probe(self, *args, timeout=30):
        r = subprocess.run([PROBE, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=harness.scaled(timeout))
        return r.returncode, texts(r.stderr)

    def retrieve(self, source, fmt="txt", stall=None):
        args = ["-stall", str(stall)] if stall else []
        return self.probe(*args, "retrieve", source, self.local, fmt)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_download_lines(self):
        url = self.site.url("/files/list.txt")
        target = os.path.join(self.tmp, "out.txt")
        code, lines = self.probe("download", url, target)
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines, [
            "downloading remote URL '%s' to local file '%s'" % (url, target),
            "warning: '%s' is downloaded over plain http, nothing protects it on the way" % url,
            "sending HTTP request...", "receiving HTTP response...", "analyzing HTTP response code...",
            "file '%s' was downloaded successfully from URL '%s'" % (target, url)])
        self.assertEqual(self.read(target), CONTENT)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o644)
        # No headers of its own beside libcurl's two.
        self.assertEqual(sorted(self.site.requests[0]["headers"]), ["accept", "host"])

    def test_error_statuses_keep_the_page_and_the_installed_data(self):
        self.install(b"old list\n", 30)
        state = self.read(self.state)
        for path, code, page in (("/files/missing.txt", 404, NOT_FOUND_PAGE), ("/status/500", 500, None)):
            rc, lines = self.retrieve(self.site.url(path))
            self.assertEqual(rc, 1, lines)
            self.assertEqual(lines[-1], "error: HTTP response code invalid (%d instead of 200) , see more info in "
                                        "'%s.temp'" % (code, self.local))
            if page:
                self.assertEqual(self.read(self.local + ".temp"), page)
            self.assertIn(b"Error %d" % code if not page else b"Not Found", self.read(self.local + ".temp"))
            self.assertEqual(self.read(self.local), b"old list\n")
            self.assertEqual(self.read(self.state), state)
        # The next run tries again at once, and installs.
        rc, lines = self.retrieve(self.site.url("/files/list.txt"))
        self.assertEqual(rc, 0, lines)
        self.assertEqual(self.read(self.local), CONTENT)

    def test_cut_short_stalled_and_looping_transfers_install_nothing(self):
        cases = (("/truncated", None), ("/stall", 2), ("/loop", None))
        for path, stall in cases:
            start = time.monotonic()
            rc, lines = self.retrieve(self.site.url(path), stall=stall)
            self.assertEqual(rc, 1, (path, lines))
            self.assertLess(time.monotonic() - start, harness.scaled(20), path)
            self.assertTrue(lines[-1].startswith("error: GET " + self.site.url(path) + ": "), lines[-1])
            self.assertFalse(os.path.exists(self.local), path)
            self.assertFalse(os.path.exists(self.state), path)
        self.assertEqual(self.site.paths().count("/loop"), 11)  # the first request and 10 redirects
        rc, lines = self.retrieve(self.site.url("/redirect/files/list.txt"))
        self.assertEqual(rc, 0, lines)
        self.assertEqual(self.read(self.local), CONTENT)

    def test_the_daily_gate_and_the_state_file(self):
        # 23 hours after the last check: nothing is asked.
        self.install(CONTENT, 23)
        rc, lines = self.retrieve(self.site.url("/files/list.txt"))
        self.assertEqual(rc, 0, lines)
        self.assertRegex(lines[0], r"^less than 24 hour\(s\) have elapsed since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? "
                                   r"[+-]\d{4} \S+, no need to update yet\.$")
        self.assertEqual(lines[1], "replaced: false")
        self.assertEqual(self.site.requests, [])

        # 25 hours after: fetched, unchanged, only the time renewed.
        self.install(CONTENT, 25)
        before = json.loads(self.read(self.state))["when"]
        rc, lines = self.retrieve(self.site.url("/files/list.txt"))
        self.assertEqual(rc, 0, lines)
        self.assertIn("checksum of the downloaded file is the same as checksum of existing file (%s), no need to "
                      "update." % md5(CONTENT), lines)
        self.assertEqual(lines[-1], "replaced: false")
        state = json.loads(self.read(self.state))
        self.assertEqual(sorted(state), ["checksum", "when"])
        self.assertEqual(state["checksum"], md5(CONTENT))
        renewed = datetime.datetime.fromisoformat(state["when"])
        self.assertGreater(renewed, datetime.datetime.fromisoformat(before) + datetime.timedelta(hours=24))

        # No state file: replaced, although the content is the same.
        os.unlink(self.state)
        rc, lines = self.retrieve(self.site.url("/files/list.txt"))
        self.assertEqual(rc, 0, lines)
        self.assertEqual(lines[-1], "replaced: true")
        self.assertIn("renaming %s.temp -> %s" % (self.local, self.local), lines)
        self.assertEqual(json.loads(self.read(self.state))["checksum"], md5(CONTENT))

        # A state file that does not parse: warned about, the data is due.
        with open(self.state, "w") as f:
            f.write("{not json")
        rc, lines = self.retrieve(self.site.url("/files/list.txt"))
        self.assertEqual(rc, 0, lines)
        self.assertTrue(lines[0].startswith("warning: cannot read state file %s, the data is due" % self.state), lines)
        self.assertEqual(sum(l.startswith("warning: cannot read state file") for l in lines), 1, lines)
        self.assertEqual(lines[-1], "replaced: true")

        # A hand-edited installed file: its state no longer corresponds, so it is due at once.
        self.install(CONTENT, 1)
        with open(self.local, "ab") as f:
            f.write(b"||mine.example^\n")
        requests = len(self.site.requests)
        rc, lines = self.retrieve(self.site.url("/files/list.txt"))
        self.assertEqual(rc, 0, lines)
        self.assertEqual(lines[-1], "replaced: true")
        self.assertEqual(len(self.site.requests), requests + 1)
        self.assertEqual(self.read(self.local), CONTENT)

    def test_local_sources_are_copied_and_verified(self):
        source = os.path.join(self.www, "list.txt")
        rc, lines = self.retrieve("file://" + source, fmt="reject")
        self.assertEqual(rc, 1, lines)
        self.assertFalse(os.path.exists(self.local))
        rc, lines = self.retrieve("file://" + source)
        self.assertEqual(rc, 0, lines)
        self.assertEqual(lines[-1], "replaced: true")
        self.assertEqual(self.read(self.local), CONTENT)
        self.assertNotEqual(os.stat(self.local).st_ino, os.stat(source).st_ino)
        self.assertEqual(os.stat(source).st_nlink, 1)
        rc, lines = self.probe("download", "file://" + source, os.path.join(self.tmp, "x"))  # the client is HTTP only
        self.assertEqual(rc, 1, lines)

    def test_credentials_and_tokens_stay_out_of_the_output(self):
        port = self.site.port
        for path in ("/files/list.txt", "/files/missing.txt", "/loop"):
            url = "http://operator:s3cr3tpass@127.0.0.1:%d%s?token=T0KEN99&user=operator" % (port, path)
            rc, lines = self.retrieve(url)
            out = "\n".join(lines)
            self.assertNotIn("s3cr3tpass", out)
            self.assertNotIn("T0KEN99", out)
            self.assertIn("http://operator:*** masked ***@127.0.0.1:%d%s?token=*** masked ***&user=*** masked ***"
                          % (port, path), out)
            os.path.exists(self.state) and os.unlink(self.state)
        # The real values did reach the site.
        self.assertIn("token=T0KEN99", self.site.requests[0]["path"])
        self.assertIn("authorization", self.site.requests[0]["headers"])
        # Unreachable: the transport error masks them too.
        rc, lines = self.probe("download", "http://operator:s3cr3tpass@127.0.0.1:1/x?token=T0KEN99",
                               os.path.join(self.tmp, "y"))
        self.assertEqual(rc, 1, lines)
        self.assertNotIn("s3cr3tpass", "\n".join(lines))
        self.assertNotIn("T0KEN99", "\n".join(lines))

    def test_hostile_archives_write_nothing_outside(self):
        def archive(name, entries):
            path = os.path.join(self.tmp, name)
            with zipfile.ZipFile(path, "w") as z:
                for entry, mode, data in entries:
                    info = zipfile.ZipInfo(entry)
                    info.create_system = 3
                    info.external_attr = mode << 16
                    z.writestr(info, data)
            return path

        target = os.path.join(self.tmp, "unpacked", "db")
        cases = (("../x", stat.S_IFREG | 0o644, "lies outside the target folder"),
                 ("../../x", stat.S_IFREG | 0o644, "lies outside the target folder"),
                 (os.path.join(self.tmp, "x"), stat.S_IFREG | 0o644, "has an absolute name"),
                 ("x", stat.S_IFLNK | 0o777, "is a symbolic link"),
                 ("sub/x", stat.S_IFREG | 0o644, "cannot be written"))
        for entry, mode, why in cases:
            zip_path = archive("bad.zip", [("ok.csv", stat.S_IFREG | 0o644, "a,b\n"), (entry, mode, "escaped\n")])
            rc, lines = self.probe("unzip", zip_path, target)
            self.assertEqual(rc, 1, (entry, lines))
            self.assertEqual(lines[0], "unpacking %s into %s ..." % (zip_path, target))
            self.assertTrue(lines[-1].startswith("error: zip entry '%s' %s" % (entry, why)), lines[-1])
            for p in (os.path.join(self.tmp, "x"), os.path.join(self.tmp, "unpacked", "x"),
                      os.path.join(target, "x"), os.path.join(target, "sub")):
                self.assertFalse(os.path.lexists(p), (entry, p))
            self.assertEqual(self.read(os.path.join(target, "ok.csv")), b"a,b\n")
        good = archive("good.zip", [("sub/", stat.S_IFDIR | 0o700, ""), ("sub/x", stat.S_IFREG | 0o4777, "fine\n")])
        rc, lines = self.probe("unzip", good, target)
        self.assertEqual(rc, 0, lines)
        self.assertEqual(self.read(os.path.join(target, "sub", "x")), b"fine\n")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(target, "sub", "x")).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(target, "sub")).st_mode), 0o755)


if __name__ == "__main__":
    unittest.main()
