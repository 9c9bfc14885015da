"""The skip report of `make test` (tests/tools/skips.py) over a real ctest run of a small project whose
entries skip as this suite's do: a GoogleTest-style skip and a module of run.py that skips one test."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPS = os.path.join(HERE, "..", "tools", "skips.py")
RUN = os.path.join(HERE, "run.py")


class SkipReport(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ostrany-skips-")
        src, build = os.path.join(cls.work, "src"), os.path.join(cls.work, "build")
        os.makedirs(src)
        with open(os.path.join(src, "test_sample.py"), "w") as f:
            f.write(textwrap.dedent('''\
                import unittest
                class Sample(unittest.TestCase):
                    def test_runs(self):
                        pass
                    def test_needs_a_peer(self):
                        self.skipTest("the peer is not installed")
                '''))
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(textwrap.dedent('''\
                cmake_minimum_required(VERSION 3.20)
                project(sample NONE)
                enable_testing()
                add_test(NAME integration.test_sample COMMAND %s %s test_sample WORKING_DIRECTORY %s)
                set_tests_properties(integration.test_sample PROPERTIES SKIP_RETURN_CODE 77)
                add_test(NAME Suite.Skipped COMMAND sh -c "printf 'x.cpp:3: Skipped\\\\nno IPv6 here\\\\n[  SKIPPED ] Suite.Skipped\\\\n'")
                set_tests_properties(Suite.Skipped PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
                add_test(NAME Suite.Passes COMMAND true)
                ''' % (sys.executable, RUN, src)))
        shutil.copy(RUN, src)
        subprocess.run(["cmake", "-S", src, "-B", build], check=True, capture_output=True)
        cls.ctest = subprocess.run(["ctest", "--output-junit", "results.xml"], cwd=build, capture_output=True,
                                   text=True)
        cls.junit = os.path.join(build, "results.xml")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def report(self, allowed, ci):
        path = os.path.join(self.work, "allowed")
        with open(path, "w") as f:
            f.write(allowed)
        env = dict(os.environ)
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        p = subprocess.run([sys.executable, SKIPS, self.junit, path], env=env, capture_output=True, text=True)
        return p.returncode, p.stdout

    def test_ctest_shows_both_skips_as_skips_and_passes_the_run(self):
        self.assertEqual(self.ctest.returncode, 0, self.ctest.stdout)
        self.assertIn("integration.test_sample (Skipped)", self.ctest.stdout)
        self.assertIn("Suite.Skipped (Skipped)", self.ctest.stdout)

    def test_every_skip_is_named_with_its_reason(self):
        code, out = self.report("", ci=False)
        self.assertEqual(code, 0, out)
        self.assertIn("Skipped checks (2):", out)
        self.assertIn("test_sample.Sample.test_needs_a_peer: the peer is not installed", out)
        self.assertIn("Suite.Skipped: no IPv6 here", out)

    def test_with_ci_set_only_listed_skips_pass(self):
        cases = [
            ("", 1),
            ("anyone test_sample.*.test_needs_a_peer\n", 1),
            ("anyone test_sample.*.test_needs_a_peer  # why\nanyone Suite.Skipped\n", 0),
            ("ordinary-user test_sample.*\nordinary-user Suite.*\n", 0 if os.geteuid() != 0 else 1),
        ]
        for allowed, code in cases:
            with self.subTest(allowed=allowed):
                self.assertEqual(self.report(allowed, ci=True)[0], code)

    def test_a_malformed_list_fails_the_report(self):
        code, out = self.report("sometimes Suite.Skipped\n", ci=False)
        self.assertNotEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
