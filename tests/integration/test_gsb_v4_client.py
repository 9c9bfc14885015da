"""The Safe Browsing v4 client, run for real through its probe against a stand-in of the v4 service on
loopback: list updates raw and Rice-encoded, look-ups by database, cache and full-hash request, checksum
recovery, the database file across restarts, failures with their back-off, and the key's hygiene."""
import base64
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "tools"))
from sbv4_fake import Sbv4Fake  # noqa: E402

PROBE = os.path.join(harness.BUILD_DIR, "tests", "sbv4_probe")
KEY = "k3y-SECRET-4711"


def sha(text):
    return hashlib.sha256(text.encode()).digest()


def noise(count, seed):
    return [hashlib.sha256(b"%s-%d" % (seed.encode(), i)).digest()[:4] for i in range(count)]


class Probe:
    def __init__(self, fake, db, period_ms=60000, lists=None):
        env = dict(os.environ, MERVOSS_TESMARQ_LOOKOUTD_SBURL=" %s " % fake.base_url)
        args = [PROBE, "-key", KEY, "-db", db, "-period-ms", str(period_ms)]
        if lists:
            args += ["-lists", lists]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.out = []
        self.reader = threading.Thread(target=lambda: self.out.extend(self.proc.stdout), daemon=True)
        self.reader.start()
        self.err = []

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        text = self.proc.stderr.readline()
        self.err.append(text)
        return json.loads(text)

    def lookup(self, url):
        return self.ask("lookup " + url)

    def status(self):
        return self.ask("status")

    def wait_ready(self, seconds=10):
        deadline = time.time() + harness.scaled(seconds)
        while time.time() < deadline:
            st = self.status()
            if st["Error"] == "":
                return st
            time.sleep(0.05)
        raise AssertionError("the database never became usable: %s" % st)

    def stop(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=harness.scaled(20))
        self.err.extend(self.proc.stderr)
        self.proc.stderr.close()
        self.reader.join()
        self.proc.stdout.close()
        return rc


def database_file(updated, lists):
    """The client's database file, byte for byte: magic, version, update time, per list its three type numbers,
    state, four-byte and longer prefixes and checksum, then a SHA-256 over all of it (integers little-endian)."""
    out = b"OSBV4DB\n" + struct.pack("<IQI", 1, updated, len(lists))
    for (t, p, e), state, prefixes in lists:
        four = sorted(x for x in prefixes if len(x) == 4)
        longer = sorted(x for x in prefixes if len(x) != 4)
        out += struct.pack("<IIII", t, p, e, len(state)) + state + struct.pack("<I", len(four)) + b"".join(four)
        out += struct.pack("<I", len(longer)) + b"".join(bytes([len(x)]) + x for x in longer)
        out += hashlib.sha256(b"".join(sorted(prefixes))).digest()
    return out + hashlib.sha256(out).digest()


def wait_for(predicate, seconds=10):
    deadline = time.time() + harness.scaled(seconds)
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Sbv4ClientTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.db = os.path.join(self.folder.name, "var", "spool", "safe_browsing", "safe_browsing.db4")
        self.fakes = []

    def tearDown(self):
        for f in self.fakes:
            f.close()
        self.folder.cleanup()

    def fake(self, **kw):
        f = Sbv4Fake(**kw)
        self.fakes.append(f)
        evil = sha("evil.test/")
        f.set_list("MALWARE", [evil[:4]] + noise(200, "m"))
        f.set_list("SOCIAL_ENGINEERING", noise(50, "s") + [sha("long.test/")[:10]])
        f.set_list("UNWANTED_SOFTWARE", [])
        f.full_hashes[evil] = ["MALWARE"]
        f.full_hashes[sha("long.test/")] = ["SOCIAL_ENGINEERING"]
        return f

    def assert_key_hygiene(self, fake, probe):
        for path, query, body, _ in fake.log:
            self.assertEqual(query.get("key"), [KEY], path)
        lines = probe.out + probe.err
        self.assertTrue(lines)
        for line in lines:
            self.assertNotIn(KEY, line)
        for line in probe.out:
            self.assertRegex(line, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")

    def test_lookups_by_database_cache_and_api_for_both_encodings(self):
        for encoding in ("raw", "rice"):
            with self.subTest(encoding=encoding):
                fake = self.fake(encoding=encoding)
                db = self.db + "." + encoding
                probe = Probe(fake, db)
                try:
                    probe.wait_ready()
                    evil = probe.lookup("http://evil.test/a")
                    self.assertEqual(evil, {"error": "", "matches": [
                        {"pattern": "evil.test/", "threat_type": 1, "platform_type": 6, "threat_entry_type": 1}]})
                    self.assertEqual(probe.lookup("http://good.test/")["matches"], [])
                    self.assertEqual(probe.lookup("http://www.EVIL.test/b/c?d")["matches"][0]["pattern"], "evil.test/")
                    # A ten-byte prefix of the social-engineering list.
                    self.assertEqual(probe.lookup("http://long.test/x")["matches"],
                                     [{"pattern": "long.test/", "threat_type": 2, "platform_type": 6,
                                       "threat_entry_type": 1}])
                    empty = probe.lookup("")
                    self.assertNotEqual(empty["error"], "")
                    st = probe.status()
                    self.assertEqual(st["Stats"], {"QueriesByDatabase": 1, "QueriesByCache": 1, "QueriesByAPI": 2,
                                                   "QueriesFail": 1, "DatabaseUpdateLag": 0})
                    self.assertEqual(st["Error"], "")
                    fetch = fake.requests("threatListUpdates:fetch")[0][2]
                    self.assertEqual(fetch["client"]["clientId"], "mervoss-halvane-hvlookoutd")
                    self.assertRegex(fetch["client"]["clientVersion"], r"^4\.9\.")
                    self.assertEqual([(r["threatType"], r["platformType"], r["threatEntryType"], r["state"])
                                      for r in fetch["listUpdateRequests"]],
                                     [("MALWARE", "ANY_PLATFORM", "URL", ""),
                                      ("SOCIAL_ENGINEERING", "ANY_PLATFORM", "URL", ""),
                                      ("UNWANTED_SOFTWARE", "ANY_PLATFORM", "URL", "")])
                    self.assertEqual(fetch["listUpdateRequests"][0]["constraints"]["supportedCompressions"],
                                     ["RAW", "RICE"])
                    finds = fake.requests("fullHashes:find")
                    self.assertEqual(len(finds), 2)
                    self.assertIn({"hash": base64.b64encode(sha("evil.test/")[:4]).decode()},
                                  finds[0][2]["threatInfo"]["threatEntries"])
                finally:
                    self.assertEqual(probe.stop(), 0)
                self.assert_key_hygiene(fake, probe)

    def test_partial_updates_and_a_wrong_checksum_leads_to_a_whole_fetch(self):
        for encoding in ("raw", "rice"):
            with self.subTest(encoding=encoding):
                fake = self.fake(encoding=encoding)
                probe = Probe(fake, self.db + "." + encoding, period_ms=300, lists="1,6,1")
                try:
                    probe.wait_ready()
                    self.assertEqual(len(probe.lookup("http://evil.test/")["matches"]), 1)
                    # A partial update: the evil prefix removed, a new one added.
                    fresh = sha("fresh.test/")
                    fake.full_hashes[fresh] = ["MALWARE"]
                    fake.set_list("MALWARE", noise(200, "m")[5:] + [fresh[:4]])
                    self.assertTrue(wait_for(lambda: probe.lookup("http://fresh.test/")["matches"]))
                    before = probe.status()["Stats"]["QueriesByDatabase"]
                    self.assertEqual(probe.lookup("http://evil.test/")["matches"], [])
                    self.assertEqual(probe.status()["Stats"]["QueriesByDatabase"], before + 1)
                    states = [r[2]["listUpdateRequests"][0]["state"] for r in fake.requests("threatListUpdates:fetch")]
                    self.assertEqual(states[0], "")
                    self.assertNotIn("", states[1:])
                    # Now a partial answer with a wrong checksum: the very next request asks for the whole list.
                    count = len(states)
                    fake.corrupt_next_partial = True
                    other = sha("other.test/")
                    fake.full_hashes[other] = ["MALWARE"]
                    fake.set_list("MALWARE", noise(200, "m")[5:] + [fresh[:4], other[:4]])
                    self.assertTrue(wait_for(lambda: probe.lookup("http://other.test/")["matches"]))
                    states = [r[2]["listUpdateRequests"][0]["state"] for r in fake.requests("threatListUpdates:fetch")]
                    self.assertFalse(fake.corrupt_next_partial)
                    corrupt = next(i for i in range(count, len(states)) if states[i] != "")
                    self.assertEqual(states[corrupt + 1], "")
                    self.assertEqual(probe.lookup("http://fresh.test/")["matches"][0]["pattern"], "fresh.test/")
                    self.assertEqual(probe.status()["Error"], "")
                finally:
                    self.assertEqual(probe.stop(), 0)

    def test_saved_database_is_used_after_a_restart(self):
        fake = self.fake()
        probe = Probe(fake, self.db)
        probe.wait_ready()
        self.assertEqual(probe.stop(), 0)
        self.assertTrue(os.path.isfile(self.db))
        self.assertFalse(os.path.exists(self.db + ".temp"))
        fetches = len(fake.requests("threatListUpdates:fetch"))

        probe = Probe(fake, self.db, period_ms=500)
        try:
            st = probe.status()
            self.assertEqual(st["Error"], "")
            self.assertEqual(probe.lookup("http://evil.test/a")["matches"][0]["pattern"], "evil.test/")
            # The first update after the restart names the saved states: no list is fetched whole. (A
            # count of fetches here would race with the 500 ms period on a loaded machine.)
            self.assertTrue(wait_for(lambda: len(fake.requests("threatListUpdates:fetch")) > fetches))
            later = fake.requests("threatListUpdates:fetch")[fetches][2]
            self.assertNotIn("", [r["state"] for r in later["listUpdateRequests"]])
        finally:
            self.assertEqual(probe.stop(), 0)

    def test_damaged_database_file_is_ignored_and_replaced(self):
        fake = self.fake()
        probe = Probe(fake, self.db)
        probe.wait_ready()
        self.assertEqual(probe.stop(), 0)
        with open(self.db, "rb") as f:
            good = f.read()
        for name, damaged in (("truncated", good[:-5]), ("altered", good[:40] + bytes([good[40] ^ 1]) + good[41:])):
            with self.subTest(name):
                with open(self.db, "wb") as f:
                    f.write(damaged)
                fetches = len(fake.requests("threatListUpdates:fetch"))
                probe = Probe(fake, self.db)
                try:
                    probe.wait_ready()
                    first = fake.requests("threatListUpdates:fetch")[fetches][2]
                    self.assertEqual({r["state"] for r in first["listUpdateRequests"]}, {""})
                    self.assertEqual(probe.lookup("http://evil.test/")["matches"][0]["pattern"], "evil.test/")
                finally:
                    self.assertEqual(probe.stop(), 0)
                with open(self.db, "rb") as f:
                    replaced = f.read()
                self.assertNotEqual(replaced, damaged)
                self.assertEqual(replaced[:8], good[:8])
                self.assertEqual(len(replaced), len(good))
                self.assertTrue(any("not usable" in line for line in probe.out), probe.out)

    def test_failed_updates_give_an_error_and_back_off(self):
        fake = self.fake()
        fake.fail_updates = True
        probe = Probe(fake, self.db, period_ms=200)
        try:
            self.assertTrue(wait_for(lambda: "500" in probe.status()["Error"]))
            error = probe.status()["Error"]
            self.assertIn("no update has succeeded", error)
            answer = probe.lookup("http://evil.test/")
            self.assertEqual(answer["error"], error)
            self.assertEqual(probe.lookup("http://good.test/")["error"], error)
            st = probe.status()["Stats"]
            self.assertEqual((st["QueriesFail"], st["QueriesByDatabase"], st["QueriesByAPI"]), (2, 0, 0))
            # The update period is 200 ms, but a failure waits at least 15 minutes before the next try.
            time.sleep(harness.scaled(1.5))
            self.assertEqual(len(fake.requests("threatListUpdates:fetch")), 1)
            self.assertFalse(os.path.exists(self.db))
            self.assertTrue(any("next try in" in line for line in probe.out) or wait_for(
                lambda: any("next try in" in line for line in probe.out), 2))
        finally:
            self.assertEqual(probe.stop(), 0)
        self.assert_key_hygiene(fake, probe)

    def test_database_age_gives_the_lag_and_a_day_old_file_is_fetched_anew(self):
        fake = self.fake()
        fake.fail_updates = True
        os.makedirs(os.path.dirname(self.db))
        lists = [((1, 6, 1), b"0", [sha("evil.test/")[:4]]), ((2, 6, 1), b"0", []), ((3, 6, 1), b"0", [])]
        # Two hours old: usable through an outage of the service, 90 minutes beyond the update period.
        with open(self.db, "wb") as f:
            f.write(database_file(int(time.time()) - 7200, lists))
        probe = Probe(fake, self.db)
        try:
            st = probe.status()
            self.assertEqual(st["Error"], "")
            self.assertAlmostEqual(st["Stats"]["DatabaseUpdateLag"] / 1e9, 5400, delta=30)
            self.assertEqual(probe.lookup("http://evil.test/")["matches"][0]["pattern"], "evil.test/")
            self.assertTrue(wait_for(lambda: fake.requests("threatListUpdates:fetch")))
            self.assertTrue(wait_for(lambda: any("update failed" in line for line in probe.out)))
            self.assertEqual(probe.status()["Error"], "")
        finally:
            self.assertEqual(probe.stop(), 0)
        # A day and a minute old: not used; the lists are fetched whole first.
        fake.fail_updates = False
        with open(self.db, "wb") as f:
            f.write(database_file(int(time.time()) - 86460, lists))
        fetches = len(fake.requests("threatListUpdates:fetch"))
        probe = Probe(fake, self.db)
        try:
            probe.wait_ready()
            first = fake.requests("threatListUpdates:fetch")[fetches][2]
            self.assertEqual({r["state"] for r in first["listUpdateRequests"]}, {""})
            self.assertEqual(probe.status()["Stats"]["DatabaseUpdateLag"], 0)
        finally:
            self.assertEqual(probe.stop(), 0)

    def test_failed_full_hash_request_fails_the_lookup(self):
        fake = self.fake()
        probe = Probe(fake, self.db)
        try:
            probe.wait_ready()
            fake.fail_finds = True
            answer = probe.lookup("http://evil.test/")
            self.assertIn("fullHashes:find", answer["error"])
            self.assertIn("500", answer["error"])
            self.assertEqual(probe.lookup("http://good.test/")["error"], "")
            fake.fail_finds = False
            self.assertEqual(len(probe.lookup("http://evil.test/")["matches"]), 1)
            st = probe.status()["Stats"]
            self.assertEqual((st["QueriesFail"], st["QueriesByAPI"], st["QueriesByDatabase"]), (1, 2, 1))
        finally:
            self.assertEqual(probe.stop(), 0)
        self.assert_key_hygiene(fake, probe)


if __name__ == "__main__":
    unittest.main()
