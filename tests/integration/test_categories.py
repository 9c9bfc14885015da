"""Category masks through the running ostranyd: a small database, manual and AI folders, and a loopback
origin; every request's mask reaches its access-log line, each engines build maps a private copy of the
database that goes with its generation, and a broken source fails the start or keeps the old generation."""
import datetime
import glob
import json
import os
import re
import signal
import time
import unittest

import harness
import test_session

CREATED = "filtering services created successfully."
RELOADED = "filtering services reloaded successfully, new configuration applied."
KEPT = ("cannot reload filtering services and configuration, daemon will continue to run with previous "
        "configuration, error ")

LISTED, MANUAL_DB, DATING, GAMES = 4, 8, 1 << 13, 1 << 24
NAMES = ["listed.test", "www.listed.test", "zero.listed.test", "manual.test", "ai-only.test", "unknown.test"]


class Origin(harness.LoopbackOrigin):
    def handle(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                harness.read_head(conn)
                conn.sendall(harness.HELLO_PAGE)
            except (OSError, EOFError):
                pass


class Categories(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("names for the loopback origin need a private /etc/hosts (unshare -m)")
        self.origin = Origin()
        self.addCleanup(self.origin.sock.close)
        self.env = self.inst.env
        self.env[harness.NAMES_ENV] = json.dumps({n: ["127.0.0.1"] for n in NAMES})
        # Rows in byte order; a zero mask counts as absent, so zero.listed.test gets its parent's.
        self.write_database("listed.test,%d\nmanual.test,%d\nzero.listed.test,0\n" % (LISTED, MANUAL_DB))
        self.inst.write("var/spool/categories_manual/test.json",
                        json.dumps([{"domain": "manual.test", "categories": ["dating"]}]))
        self.inst.write("var/spool/categories_ai/test.json",
                        json.dumps([{"domain": "ai-only.test", "categories": [" Games "], "confidence": 0.9}]))

    def write_database(self, rows, module="cats"):
        self.inst.write("var/spool/categories/index.json",
                        json.dumps({"module": module, "format": "csv", "created": "2026-12-16",
                                    "files": [{"name": "test", "raw": "0" * 32, "pack": "0" * 32}]}))
        self.inst.write("var/spool/categories/test.csv", "name,categories\n" + rows)

    def copies(self):
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.inst.var, "temp", "cats_*")))

    def copies_become(self, count, timeout=10):
        end = time.monotonic() + timeout * harness.TIME_SCALE
        while time.monotonic() < end:
            if len(self.copies()) == count:
                return True
            time.sleep(0.05)
        return False

    def ask(self, host):
        url = "http://%s:%d/" % (host, self.origin.port)
        reply = test_session.exchange(self.inst.plain_port,
                                      b"GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (url.encode(), host.encode(),
                                                                                  self.origin.port))
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), (host, reply[:300]))
        return url

    def records(self):
        name = datetime.date.today().strftime("%Y-%m-%d") + ".access.log"
        with open(os.path.join(self.inst.var, "log", name), "rb") as f:
            text = f.read()
        return [json.loads(line) for line in text.split(b"\r\n")[:-1]]

    def masks(self):
        return [(r["flow"]["request"]["url"], r["flow"]["request"]["categories"]) for r in self.records()]

    def test_requests_carry_the_mask_of_the_first_source_that_knows_their_host(self):
        proc = harness.start_ostranyd(self.env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            asked = [self.ask(h) for h in ["listed.test", "WWW.Listed.TEST", "zero.listed.test", "manual.test",
                                           "ai-only.test", "unknown.test"]]
        finally:
            code, _, err = harness.stop(proc)
        self.assertEqual(code, 0, err)
        expected = [LISTED, LISTED, LISTED, DATING, GAMES, 0]
        self.assertEqual(self.masks(), list(zip(asked, [str(m) for m in expected])))

    def test_each_generation_maps_its_own_copy_and_a_broken_reload_keeps_the_old_one(self):
        proc = harness.start_ostranyd(self.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            # The start's minimal bundle is gone with its copy once the full one took over.
            self.assertTrue(self.copies_become(1), self.copies())
            first = self.copies()
            self.ask("listed.test")

            # A new database takes effect with the next generation only.
            self.write_database("listed.test,%d\n" % (LISTED | 2))
            self.ask("listed.test")
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
            self.assertTrue(self.copies_become(1), self.copies())
            second = self.copies()
            self.assertNotEqual(first, second)
            self.ask("listed.test")

            # A broken database: the reload fails, leaves no copy, and the old generation categorises on.
            self.write_database("listed.test,1\n", module="kats")
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(KEPT), self.inst.daemon_log())
            self.assertEqual(self.copies(), second)
            self.ask("listed.test")
            log = self.inst.daemon_log()
            self.assertRegex(log, re.escape(KEPT) + r"index file of database folder at " +
                             re.escape(os.path.join(self.inst.var, "temp", "cats_")) +
                             r"[0-9a-f-]{36} is invalid, module must be 'cats'")
        finally:
            code, _, err = harness.stop(proc)
        self.assertEqual(code, 0, err)
        self.assertEqual([m for _, m in self.masks()], [str(LISTED), str(LISTED), str(LISTED | 2), str(LISTED | 2)])

    def test_a_broken_source_fails_the_start_and_leaves_no_copy(self):
        def spool(*parts):
            return os.path.join(self.inst.var, "spool", *parts)

        def temp_copy():
            return re.escape(os.path.join(self.inst.var, "temp", "cats_")) + r"[0-9a-f-]{36}"

        def module():
            self.write_database("listed.test,4\n", module="Cats")
            return temp_copy() + re.escape(" is invalid, module must be 'cats'")

        def manual_missing():
            os.rename(spool("categories_manual"), spool("manual.old"))
            return re.escape("the passed in path is not a folder:" + spool("categories_manual"))

        def ai_not_json():
            self.inst.write("var/spool/categories_ai/test.json", '[{"domain": "a.test",]')
            return re.escape("load_json - cannot parse contents as json, file: " + spool("categories_ai", "test.json") +
                             ", error: ")

        def csv_missing():
            os.remove(spool("categories", "test.csv"))
            return re.escape("the passed in path is not a regular file:") + temp_copy() + re.escape("/test.csv")

        for breaks in (module, manual_missing, ai_not_json, csv_missing):
            with self.subTest(breaks.__name__):
                # A fresh installation for each defect.
                self.tearDown()
                self.setUp()
                expected = breaks()
                code, _, err = harness.run_ostranyd(self.env, ["--console"])
                self.assertEqual(code, 1, err)
                self.assertRegex(err, expected)
                self.assertEqual(self.copies(), [])


if __name__ == "__main__":
    unittest.main()
