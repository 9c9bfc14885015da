"""The folder of user styles and scripts: required at start and at reload once a policy adapts pages;
its unusable files are passed over, a file that cannot be read fails the build."""
import json
import os
import shutil
import signal
import subprocess

import harness

CREATED = harness.CREATED
RELOADED = "filtering services reloaded successfully, new configuration applied."
KEPT = ("cannot reload filtering services and configuration, daemon will continue to run with previous "
        "configuration, error ")
HEADER = "// ==UserScript==\n// @match https://www.example.com/*\n// ==/UserScript=="


def missing_folder(folder):
    return "adb::adapt::engine_factory - passed in folder does not exist or not accessible: " + folder


class Adapt(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.inst.var, "spool", "adapt")

    def adapt_css(self, on=True):
        policies = json.loads(self.inst.read("etc/policies.json"))
        policies[0]["rules"]["adapt"]["adapt_css"] = on
        self.inst.write("etc/policies.json", json.dumps(policies, indent=4))

    def write_user_file(self, name, text):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write(text)

    def test_the_shipped_folder_holds_only_its_placeholder(self):
        self.assertEqual(os.listdir(self.folder), [".keep"])
        self.adapt_css()
        self.assert_console_start()

    def test_a_missing_folder_stops_a_console_start(self):
        self.adapt_css()
        shutil.rmtree(self.folder)
        code, out, err = harness.run_ostranyd(self.inst.env, ["--console"])
        self.assertEqual(code, 1, "stdout: %s\nstderr: %s" % (out, err))
        self.assertIn(harness.fatal_line(missing_folder(self.folder)), err)

    def test_without_a_policy_that_adapts_the_folder_is_not_read(self):
        shutil.rmtree(self.folder)
        self.assert_console_start()

    def test_a_folder_removed_before_a_reload_keeps_the_previous_generation(self):
        self.adapt_css()
        # Unusable files are passed over without a word.
        self.write_user_file("no_marker.css", "// @match https://www.example.com/*\np {}")
        self.write_user_file("no_match.css", "// ==UserScript==\n// ==/UserScript==\np {}")
        self.write_user_file("wildcard.css", HEADER.replace("www.example.com", "*.example.com") + "\np {}")
        self.write_user_file("empty.js", HEADER)
        self.write_user_file("good.css", HEADER + "\np { color: red; }")
        proc = harness.start_ostranyd(self.inst.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            served = harness.answer_head(self.inst.plain_port)
            self.assertTrue(served[0].startswith(b"HTTP/1.1 "), served)
            for name in ("no_marker", "no_match", "wildcard", "empty.js"):
                self.assertNotIn(name, self.inst.daemon_log())

            saved = self.folder + ".saved"
            os.rename(self.folder, saved)
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(KEPT + missing_folder(self.folder) + "\n"),
                            self.inst.daemon_log())
            self.assertIsNone(proc.poll())
            self.assertEqual(harness.answer_head(self.inst.plain_port), served)

            os.rename(saved, self.folder)
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)

    def test_a_style_that_cannot_be_opened_fails_the_start(self):
        self.adapt_css()
        path = os.path.join(self.folder, "locked.css")
        self.write_user_file("locked.css", HEADER + "\np {}")
        os.chmod(path, 0)
        # The start ends before any name is looked up: no private names are needed.
        p = subprocess.run([harness.program("ostranyd"), "--console"], env=self.inst.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=harness.scaled(30),
                           **harness.unprivileged(self.inst.root))
        code, out, err = p.returncode, p.stdout, p.stderr
        self.assertEqual(code, 1, "stdout: %s\nstderr: %s" % (out, err))
        self.assertIn(harness.fatal_line("ads::adapt::read_file - file not found at " + path), err)


if __name__ == "__main__":
    import unittest
    unittest.main()
