"""The two programs the background programs run from their executables folder: `verifier <file>`, the
updater's check of an ad-block or privacy list, and `config --path=<folder>`, a cluster node's check of an
unpacked configuration, run for real against files and a temporary installation."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

VERIFIER = harness.program("verifier")
CONFIG = harness.program("config")
TESTDATA = os.environ.get("OSTRANY_TESTDATA_DIR", os.path.join(harness.SOURCE_DIR, "..", "shared", "testdata"))

RULES = "".join("||ads%d.example^\n" % i for i in range(200))
PAGE = ("<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n<body>\n<h1>Not Found</h1>\n"
        "<p>The requested URL was not found on this server.</p>\n</body></html>\n")


class VerifierTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrany-verifier-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def verify(self, content):
        path = os.path.join(self.tmp, "list")
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        r = subprocess.run([VERIFIER, path], capture_output=True, text=True, timeout=harness.scaled(30))
        return r.returncode, r.stderr, path

    def test_lists_and_what_is_no_list(self):
        cases = [
            # (content, exit code, a piece of the reason)
            ("[Adblock Plus 2.0]\n! Title: small\n" + RULES, 0, None),
            ("example.com##.banner\n", 0, None),
            ("@@||good.example^$script\r\n||bad.example^$third-party\r\n", 0, None),
            # A rule with options these engines leave aside is still list text.
            ("||a.example^$popup\n||b.example^\n", 0, None),
            # One unreadable line in 200 is 0.5 %: a list with a flaw, still a list.
            (RULES[:-1] + "\n\x01\x02\n", 0, None),
            ("", 1, "holds no EasyList rule"),
            ("! only a comment\n[Adblock Plus 2.0]\n\n", 1, "holds no EasyList rule"),
            ("||only.example^$popup\n", 1, "holds no EasyList rule"),
            (PAGE, 1, "4 of its 6 lines are unreadable (more than 1 %), the first is line 1"),
            (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\n", 1, "lines are unreadable"),
            ("||a.example^\n||b\u00fccher.example^\n", 0, None),
            (b"||a.example^\n" + b"||b\xff.example^\n" * 2, 1, "2 of its 3 lines are unreadable"),
            ("||a.example^\n$script\n", 1, "1 of its 2 lines are unreadable"),
        ]
        for content, code, reason in cases:
            with self.subTest(content=content[:40]):
                got, err, path = self.verify(content)
                self.assertEqual(got, code, err)
                if reason:
                    self.assertIn(reason, err)
                    self.assertTrue(err.startswith("verifier: "), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                else:
                    self.assertEqual(err, "")

    def test_files_it_cannot_read(self):
        for path, reason in ((os.path.join(self.tmp, "missing"), "cannot read"), (self.tmp, "is not a regular file")):
            r = subprocess.run([VERIFIER, path], capture_output=True, text=True, timeout=harness.scaled(30))
            self.assertEqual(r.returncode, 1)
            self.assertIn(reason, r.stderr)

    def test_the_published_lists_pass(self):
        folder = os.path.join(TESTDATA, "adblock", "easylist")
        for name in ("easylist.txt", "easyprivacy.txt"):
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                self.skipTest("the public EasyList files are not in the test data")
            r = subprocess.run([VERIFIER, path], capture_output=True, text=True, timeout=harness.scaled(60))
            self.assertEqual((r.returncode, r.stderr), (0, ""), name)


class ConfigTest(unittest.TestCase):
    def setUp(self):
        self.inst = harness.make_installation()
        # An unpacked archive: the master's etc without what a node never takes from it.
        self.archive = os.path.join(self.inst.root, "unpacked")
        shutil.copytree(self.inst.etc, self.archive,
                        ignore=lambda folder, names: [n for n in names if n.endswith(".pem") or n == "cluster.json"])
        with open(os.path.join(self.archive, "config.json"), "w") as f:
            json.dump({"timestamp": 1, "version": 1}, f)

    def tearDown(self):
        shutil.rmtree(self.inst.root, ignore_errors=True)

    def check(self, folder=None):
        r = subprocess.run([CONFIG, "--path=" + (folder or self.archive)], env=self.inst.env, capture_output=True,
                           text=True, timeout=harness.scaled(60))
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.returncode, 0)
        # Nothing left behind in the installation.
        self.assertEqual([n for n in os.listdir(self.inst.path("var/temp")) if n.startswith("config_check")], [])
        return r.stdout

    def test_a_loadable_configuration_passes(self):
        etc_before = sorted(os.listdir(self.inst.etc))
        self.assertEqual(self.check(), '{"success":"true","message":""}\n')
        self.assertEqual(sorted(os.listdir(self.inst.etc)), etc_before)

    def test_what_a_start_would_refuse_is_refused_with_the_loaders_text(self):
        cases = [
            ("policies.json", "[{", "policies.json"),
            ("network.json", json.dumps({"plain_proxy": 1}), "network.json"),
            ("auth.json", "{", "auth.json"),
        ]
        for name, text, named in cases:
            with self.subTest(file=name):
                path = os.path.join(self.archive, name)
                with open(path) as f:
                    good = f.read()
                with open(path, "w") as f:
                    f.write(text)
                answer = json.loads(self.check())
                with open(path, "w") as f:
                    f.write(good)
                self.assertEqual(sorted(answer), ["message", "success"])
                self.assertEqual(answer["success"], "false")
                self.assertIn(named, answer["message"])
                self.assertNotIn("config_check", answer["message"])

    def test_a_path_that_is_no_folder_is_invalid(self):
        answer = json.loads(self.check(os.path.join(self.inst.root, "missing")))
        self.assertEqual(answer["success"], "false")
        self.assertIn("is not a folder", answer["message"])


if __name__ == "__main__":
    unittest.main()
