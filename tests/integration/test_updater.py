"""updater run for real in a temporary installation: command line, configuration, start delay, the
modules' run and the exit codes.

A build with the developer tree takes its data folder from the source tree: there the program runs in
a private mount namespace whose src.res/opt/ostrany is the test's data folder (root's own, or an ordinary user's inside
a user namespace; without either those tests skip)."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

UPDATER = harness.program("updater")
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
MODULES = ["categories", "apps", "custom_categories", "privacy", "adblock", "ccadb", "geoip", "iwf", "ctiru"]


namespaces_available = harness.namespaces_available


def texts(stderr):
    out = []
    for line in stderr.splitlines():
        assert re.match("^" + STAMP, line), line
        out.append(re.sub("^" + STAMP, "", line))
    return out


class UpdaterTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrany-updater-")
        self.data = os.path.join(self.tmp, "pd", "Mervoss", "Ostrany", "4.9")
        for d in ("etc", "var/temp", "var/spool", "var/log"):
            os.makedirs(os.path.join(self.data, d))
        os.makedirs(os.path.join(self.tmp, "pf", "Mervoss", "Ostrany"))
        self.env = dict(os.environ, ProgramFiles=os.path.join(self.tmp, "pf"),
                        ProgramData=os.path.join(self.tmp, "pd"))
        self.env.pop("MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY", None)
        self.env.pop("MERVOSS_TESMARQ_UPDATER_IP2LOCATIONTOKEN", None)
        # The version notice asks a port nothing listens on, never the outside site.
        self.env["MERVOSS_TESMARQ_UPDATER_VERSIONURL"] = "http://127.0.0.1:1"
        # The data folder as the program sees it.
        self.seen_data = harness.IN_TREE if harness.IN_TREE and os.path.isdir(harness.IN_TREE) else self.data

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write_config(self, obj):
        with open(os.path.join(self.data, "etc", "updater.json"), "w") as f:
            f.write(obj if isinstance(obj, str) else json.dumps(obj))

    def run_updater(self, *args, env=None, timeout=30):
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        cmd = [*harness.unshare(), "sh", "-c", script, "sh", self.data, harness.IN_TREE, UPDATER, *args]
        r = subprocess.run(cmd, env=env or self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=harness.scaled(timeout))
        return r.returncode, r.stderr

    def test_command_line(self):
        for args, code in ((("-bogus",), 2), (("--nope=1",), 2), (("-product",), 2), (("-h",), 0),
                           (("--help",), 0)):
            r = subprocess.run([UPDATER, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=20)
            self.assertEqual(r.returncode, code, args)
            self.assertIn("Usage of updater:\n  -product string\n    \tostrany, halvane or pellaro (default "
                          "\"ostrany\")\n", r.stderr)
        for args in (("-product", "halvane"), ("--product=halvane",), ("-product=pellaro",)):
            r = subprocess.run([UPDATER, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=20)
            self.assertEqual(r.returncode, 1, args)
            lines = texts(r.stderr)
            self.assertEqual(len(lines), 1, r.stderr)
            self.assertTrue(lines[0].startswith("cannot determine path to installation folders, error: "), lines)

    @unittest.skipUnless(namespaces_available(), "needs a private mount namespace (unshare)")
    def test_missing_or_broken_config_is_fatal(self):
        code, err = self.run_updater()
        self.assertEqual(code, 1, err)
        lines = texts(err)
        self.assertRegex(lines[0], r"^Definition Updater 4\.9\S* \(\S+, \S+, \S+\) is starting\.\.\.$")
        self.assertEqual(lines[1:], [
            "command line arguments: {ostrany false}", "detected installation info:", "    Product : ostrany",
            lines[4], "    DataDir : " + self.seen_data,
            "Fatal error: cannot find config file: " + os.path.join(self.seen_data, "etc", "updater.json")])
        self.assertTrue(lines[4].startswith("    BinDir  : /"), lines[4])
        self.write_config('{"debug": tru')
        code, err = self.run_updater()
        self.assertEqual(code, 1, err)
        self.assertTrue(texts(err)[-1].startswith("Fatal error: "), err)
        self.assertNotIn("Running updater ...", err)

    @unittest.skipUnless(namespaces_available(), "needs a private mount namespace (unshare)")
    def test_everything_disabled_is_up_to_date(self):
        self.write_config({"debug": True})
        code, err = self.run_updater("-product", "whatever")
        self.assertEqual(code, 10, err)
        lines = texts(err)
        self.assertEqual(lines[1], "command line arguments: {whatever false}")
        self.assertEqual(lines[3], "    Product : ostrany")
        dump = lines.index("Configuration:")
        self.assertEqual(lines[dump + 1:dump + 8], [
            "    Product      : ostrany", lines[dump + 2], "    DataDir      : " + self.seen_data,
            "    TempDir      : " + self.seen_data + "/var/temp", "Module Params:", "    Debug       : true",
            "    RandomDelay : 0"])
        self.assertEqual(lines.count("module is disabled, nothing to do"), 9)
        self.assertEqual([l for l in lines if l.startswith(">>> updating")],
                         [">>> updating %s module ..." % m for m in MODULES])
        self.assertFalse([l for l in lines if "sleeping" in l], lines)
        self.assertFalse([l for l in lines if "failed" in l], lines)
        self.assertEqual(lines[-2:], ["Updater result is up-to-date, no need to do anything...",
                                      "Definition Updater is completed"])

    @unittest.skipUnless(namespaces_available(), "needs a private mount namespace (unshare)")
    def test_random_delay(self):
        for config in ({"random_delay": 1}, {"RANDOM_DELAY": 1}, {"Random_Delay": 1}):
            self.write_config(config)
            start = time.monotonic()
            code, err = self.run_updater()
            self.assertLess(time.monotonic() - start, 20)
            self.assertEqual(code, 10, err)
            lines = texts(err)
            self.assertIn("    RandomDelay : 1", lines)
            at = lines.index("Running updater ...")
            self.assertEqual(lines[at + 1], "Updater is sleeping for random 0 minutes...", config)
        # Skipped by any value of the variable; a delay of 5 minutes would end the test by its time-out.
        self.write_config({"random_delay": 5})
        code, err = self.run_updater(env=dict(self.env, MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY="1"))
        self.assertEqual(code, 10, err)
        self.assertNotIn("sleeping", err)

    @unittest.skipUnless(namespaces_available(), "needs a private mount namespace (unshare)")
    def test_a_failing_module_alone_fails_the_run(self):
        # An enabled module that cannot succeed; the disabled ones around it do not count as success.
        self.write_config({"runners": {"geoip": {"enable": True}}})
        code, err = self.run_updater()
        self.assertEqual(code, 1, err)
        lines = texts(err)
        at = lines.index(">>> updating geoip module ...")
        self.assertEqual(lines[at + 2], "warning: authentication token to download database from www.ip2location.com "
                                        "is empty")
        self.assertEqual(lines[at + 3], "warning:")
        self.assertEqual(lines[at + 4], "warning: geoip update failed, error 'authentication token is empty', "
                                        "ignoring and continuing ...")
        self.assertEqual(lines[at + 5], "warning:")
        self.assertIn("1 module(s) failed, see the warnings above", lines)
        self.assertTrue(lines[-2].startswith("Updater result is failure, 1 module(s) failed"), lines[-2])
        self.assertEqual(lines[-1], "Definition Updater is completed")


if __name__ == "__main__":
    unittest.main()
