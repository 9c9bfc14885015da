"""The hash blocklists and the geo-IP tables through the real daemon: loaded when a policy uses them, and a
defect in any of them ends the start, or at a reload keeps the previous generation."""
import json
import os
import signal
import sys
import unittest

import harness

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "tools"))
import blocklist_dat  # noqa: E402
import geo_table  # noqa: E402

CREATED = "filtering services created successfully."
RELOADED = "filtering services reloaded successfully, new configuration applied."
KEPT = ("cannot reload filtering services and configuration, daemon will continue to run with previous "
        "configuration, error ")
DB4 = os.path.join("var", "spool", "geoip", "ip2location", "db", "ip4", "IP2LOCATION-LITE-DB1.CSV")
DB6 = os.path.join("var", "spool", "geoip", "ip2location", "db", "ip6", "IP2LOCATION-LITE-DB1.IPV6.CSV")
IWF = os.path.join("var", "spool", "iwf", "iwflist.dat")
CTIRU = os.path.join("var", "spool", "ctiru", "ctiru.dat")






class Lists(harness.InstallationTest):

    def use(self, iwf=False, ctiru=False, countries=()):
        """The default policy blocks by the lists and countries given; a country needs the geo-IP key."""
        policies = json.loads(self.inst.read("etc/policies.json"))
        rules = policies[0]["rules"]
        rules["block_categories"]["block_iwf"] = iwf
        rules["block_categories"]["block_ctiru"] = ctiru
        rules["block_geoip"] = [{"value": c, "comment": "", "enable": True} for c in countries]
        self.inst.write("etc/policies.json", json.dumps(policies, indent=4))
        self.inst.write("etc/geoip.json", json.dumps({"apikey": "key" if countries else ""}))

    def tables(self, db4_header=False, db6=True):
        os.makedirs(os.path.dirname(self.inst.path(DB4)), exist_ok=True)
        with open(self.inst.path(DB4), "w", newline="") as f:
            f.write(geo_table.rows_text([(16777216, 16777471, "AU")], header=db4_header, crlf=True))
        path6 = self.inst.path(DB6)
        if db6:
            os.makedirs(os.path.dirname(path6), exist_ok=True)
            with open(path6, "w", newline="") as f:
                f.write(geo_table.rows_text([(281470698520576, 281470698520831, "AU")], crlf=True))
        elif os.path.exists(path6):
            os.remove(path6)

    def hash_list(self, rel, **defects):
        blocklist_dat.write(self.inst.path(rel), ["http://listed.invalid/"], **defects)

    def start_fails_with(self, text):
        code, _, err = harness.run_ostranyd(self.inst.env, ["--console"])
        self.assertEqual(code, 1, err)
        self.assertEqual(err, harness.fatal_line(text))
        log = self.inst.daemon_log()
        self.assertIn(text, log)
        self.assertNotIn(CREATED, log)

    def starts(self):
        self.assert_console_start()

    def test_valid_lists_and_tables_start(self):
        self.use(iwf=True, ctiru=True, countries=["au"])
        self.tables()
        self.starts()

    def test_a_list_no_policy_uses_is_not_read(self):
        self.use(iwf=False, ctiru=False)
        self.hash_list(IWF, bad_trailer=True)
        self.hash_list(CTIRU, truncate=10)
        self.starts()

    def test_a_corrupted_list_ends_the_start(self):
        for rel, flags, defect in ((IWF, {"iwf": True}, {"bad_trailer": True}),
                                   (CTIRU, {"ctiru": True}, {"truncate": 100}),
                                   (IWF, {"iwf": True}, {"digest_count": 2 ** 31 - 1})):
            with self.subTest(rel=rel, defect=defect):
                self.use(**flags)
                self.hash_list(rel, **defect)
                self.start_fails_with("Invalid magic file format")
                self.hash_list(rel)
                os.remove(self.inst.daemon_log_path())

    def test_a_db4_table_starting_with_a_header_line_ends_the_start(self):
        self.use(countries=["AU"])
        self.tables(db4_header=True)
        self.start_fails_with("invalid stoul argument")

    def test_a_missing_db6_table_ends_the_start(self):
        self.use(countries=["AU"])
        self.tables(db6=False)
        self.start_fails_with("geoip::factory::get_engine - db6 does not exist or not accessible")

    def test_a_defect_at_a_reload_keeps_the_previous_generation(self):
        self.use(iwf=True, countries=["AU"])
        self.tables()
        proc = harness.start_ostranyd(self.inst.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            served = harness.answer_head(self.inst.plain_port)
            self.assertTrue(served[0].startswith(b"HTTP/1.1 "), served)
            defects = (
                (lambda: self.hash_list(IWF, bad_magic=True), "Invalid magic file format"),
                (lambda: self.tables(db4_header=True), "invalid stoul argument"),
                (lambda: self.tables(db6=False), "geoip::factory::get_engine - db6 does not exist or not accessible"),
            )
            for spoil, text in defects:
                spoil()
                proc.send_signal(signal.SIGHUP)
                self.assertTrue(self.inst.wait_for_log(KEPT + text), self.inst.daemon_log())
                self.assertEqual(harness.answer_head(self.inst.plain_port), served)
                self.hash_list(IWF)
                self.tables()
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
            self.assertEqual(harness.answer_head(self.inst.plain_port), served)
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.inst.daemon_log().count(KEPT), 3)


if __name__ == "__main__":
    unittest.main()
