"""Every program and tool answers -h/--help (the background programs -help too) with its usage and
--version with its version, before it touches a folder, a log, a lock or the network; an unknown flag or
a stray argument gets one line saying so, the usage and the program's code for a bad command line. The
programs run against a temporary installation (and in an empty working folder) that must come out as it
went in."""
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

CERTS = os.path.join(harness.SOURCE_DIR, "scripts", "dev-certs")
GO_STYLE = ["gatherd", "ledgerd", "sweeperd", "sorterd", "lookoutd", "mirrord", "updater"]
# (program, the code of a bad command line or None where other arguments are the program's to ignore)
PROGRAMS = [("ostranyd", None), ("kestreld", None), ("kestrelu", None), ("tagprobe", 1), ("siftcheck", 1),
            ("verifier", 2), ("config", 2)] + [(p, 2) for p in GO_STYLE]


def snapshot(root):
    """Every path below root with its kind, size and modification time."""
    out = {}
    for folder, subfolders, files in os.walk(root):
        for name in subfolders + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


class ProgramWordsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = harness.make_installation()
        # What a start of the proxy would clear, and the folder its daemon log would be made in.
        os.makedirs(cls.inst.path("var/temp/adblock_1/inner"))
        shutil.rmtree(cls.inst.path("var/log"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.inst.root, ignore_errors=True)

    def run_program(self, command, *args):
        work = tempfile.mkdtemp(prefix="ostrany-words-")
        try:
            before = snapshot(self.inst.root)
            r = subprocess.run([*command, *args], cwd=work, env=self.inst.env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=harness.scaled(20))
            self.assertEqual(snapshot(self.inst.root), before, (command, args))
            self.assertEqual(os.listdir(work), [], (command, args))
            return r
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def commands(self):
        return [(name, [harness.program(name)], code) for name, code in PROGRAMS] + [("dev-certs", [CERTS], 2)]

    def test_help_and_version_answer_before_anything(self):
        for name, command, _ in self.commands():
            words = ["-h", "--help"] + (["-help"] if name in GO_STYLE or name == "verifier" else [])
            for word in words:
                with self.subTest(program=name, word=word):
                    r = self.run_program(command, word)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertRegex(r.stdout + r.stderr, r"^Usage(:| of) %s\b" % name)
            with self.subTest(program=name, word="--version"):
                r = self.run_program(command, "--version")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, r"^%s 4\.9\S*( \(\S+, \S+, \S+\))?\n$" % name)
                self.assertEqual(r.stderr, "")
        # A word after other arguments counts too where the program ignores those.
        r = self.run_program([harness.program("ostranyd")], "--console", "--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isdir(self.inst.path("var/temp/adblock_1/inner")))

    def test_unknown_flags_and_stray_arguments_are_refused(self):
        for name, command, code in self.commands():
            if code is None:
                continue
            go = name in GO_STYLE
            cases = [("-bogus" if go else "--bogus", "flag provided but not defined: -bogus" if go else
                      "unrecognised option '--bogus'" if name in ("tagprobe", "siftcheck") else None)]
            if name != "updater":
                cases.append(("stray", "unexpected argument: stray" if go else None))
            for arg, line in cases:
                with self.subTest(program=name, arg=arg):
                    if name in ("verifier", "dev-certs") and arg == "stray":
                        r = self.run_program(command, "a", arg)
                    elif name in ("tagprobe", "siftcheck", "config") and arg == "stray":
                        r = self.run_program(command, "--%s=x" % ("domain" if name == "tagprobe" else
                                                                  "path" if name == "config" else
                                                                  "definitions-sha256"), arg)
                    else:
                        r = self.run_program(command, arg)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertEqual(r.stdout, "")
                    lines = r.stderr.splitlines()
                    self.assertGreater(len(lines), 1, r.stderr)
                    if line:
                        self.assertEqual(lines[0], line)
                    self.assertRegex(lines[1], r"^Usage(:| of) %s\b" % name)


if __name__ == "__main__":
    unittest.main()
