"""siftcheck, the blocklist hash file validator, over .dat files made by tests/tools/blocklist_dat.py: a
valid file passes silently, and the first entry with the wrong verdict, a damaged file or a bad command
line fails with one line on standard error and exit code 1."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "tools"))
import blocklist_dat  # noqa: E402

LISTED = "http://listed.invalid/"
NOT_DETECTED = "unexpected verdict - should_NOT_detect but did; info: "
NOT_FOUND = "unexpected verdict - should_detect but could not; info: "


def info(entry, digest=""):
    return "domain: %s, result: matched:   %s, entry_id:  %s" % (entry, "true" if digest else "false", digest)


def siftcheck(args):
    p = subprocess.run([harness.program("siftcheck")] + args, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=30)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Siftcheck(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrany-siftcheck-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def dat(self, name, entries, **defects):
        blocklist_dat.write(self.path(name), entries, **defects)
        return self.path(name)

    def text(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)
        return self.path(name)

    def assert_fails(self, args, message):
        # A command line the option parser refuses is followed by the usage.
        usage = ("Usage: siftcheck [options]\n  --definitions-sha256 <value>\tpath\n"
                 "  --urls-found <value>\tpath to file with entries to be found\n"
                 "  --urls-not-found <value>\tpath to file with entries NOT to be found\n"
                 "  --help\tthis text\n  --version\tthe version\n")
        parser = message.startswith(("unrecognised", "too many", "option '", "the required argument"))
        self.assertEqual(siftcheck(args), (1, "", message + "\n" + (usage if parser else "")))

    def test_a_valid_file_passes_without_output(self):
        good = self.dat("good.dat", [LISTED, "http://other.invalid/path/"])
        found = self.text("found.txt", b"http://listed.invalid/\r\n\r\n  http://other.invalid/path/page \t\r\n")
        clean = self.text("clean.txt", b"http://clean.invalid/\nwww.example.org\n")
        for args in (["--definitions-sha256", good],
                     # The form the updater passes: one argument per option.
                     ["--definitions-sha256=" + good, "--urls-not-found=" + clean],
                     # CR LF line ends, a line of a CR only and blanks around an entry.
                     ["--definitions-sha256", good, "--urls-found", found, "--urls-not-found", clean],
                     # An empty value means no list.
                     ["--definitions-sha256", good, "--urls-found=", "--urls-not-found="],
                     ["--def", good, "--urls-f", found]):
            with self.subTest(args=args):
                self.assertEqual(siftcheck(args), (0, "", ""))

    def test_built_in_names_are_never_listed(self):
        cases = [
            # (entries of the file, lengths, the built-in entry that matches)
            (["www.wikipedia.org", LISTED], None, "www.wikipedia.org"),
            (["www.mervoss.example"], None, "www.mervoss.example"),
            # Lengths 4 and 22: the other names' first four bytes are not listed, the bare suffix is.
            ([".com", LISTED], None, ".com"),
            (["w3.org"], None, "w3.org"),
        ]
        for entries, lengths, hit in cases:
            with self.subTest(entries=entries, lengths=lengths):
                path = self.dat("builtin.dat", entries, lengths=lengths)
                self.assert_fails(["--definitions-sha256=" + path],
                                  NOT_DETECTED + info(hit, blocklist_dat.digest_hex(hit)))

    def test_the_first_wrong_verdict_ends_the_run(self):
        path = self.dat("list.dat", [LISTED, "www.debian.org"])
        absent = self.text("absent.txt", b"http://listed.invalid/\nhttp://absent.invalid/\nhttp://never.invalid/\n")
        blank = self.text("blank.txt", b"   \n")
        listed = self.text("listed.txt", b"http://clean.invalid/\nhttp://listed.invalid/page\n")
        cases = [
            # The must-find list runs before the built-in names, and they before the must-not list.
            (["--urls-found", absent, "--urls-not-found", listed], NOT_FOUND + info("http://absent.invalid/")),
            (["--urls-found", blank], NOT_FOUND + info("")),
            (["--urls-not-found", listed], NOT_DETECTED + info("www.debian.org", blocklist_dat.digest_hex("www.debian.org"))),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_fails(["--definitions-sha256", path] + args, message)
        # Without the built-in hit, the must-not list's entry is found through its listed prefix.
        path = self.dat("list.dat", [LISTED])
        self.assert_fails(["--definitions-sha256", path, "--urls-not-found", listed],
                          NOT_DETECTED + info("http://listed.invalid/page", blocklist_dat.digest_hex(LISTED)))

    def test_damaged_files_fail_with_the_loaders_text(self):
        cases = [
            ({"bad_magic": True}, "Invalid magic file format"),
            ({"bad_trailer": True}, "Invalid magic file format"),
            ({"version": 2}, "Invalid magic file format"),
            ({"truncate": 100}, "Invalid magic file format"),
            ({"lengths": [22, 0]}, "Invalid file format length"),
            ({"lengths": [22, 12001]}, "Invalid file format length"),
        ]
        for defects, message in cases:
            with self.subTest(defects=defects):
                self.assert_fails(["--definitions-sha256", self.dat("bad.dat", [LISTED], **defects)], message)
        self.assert_fails(["--definitions-sha256", self.dat("empty.dat", [], lengths=[10])],
                          "Black list cannot be empty")
        missing = self.path("missing.dat")
        self.assert_fails(["--definitions-sha256", missing], "blacklist loader can not file " + missing)
        self.assert_fails(["--definitions-sha256="], "blacklist loader can not file ")

    def test_command_line_failures(self):
        good = self.dat("good.dat", [LISTED])
        missing = self.path("missing.txt")
        cases = [
            ([], "required option is missing"),
            (["--urls-found", missing], "required option is missing"),
            (["--definitions-sha256", good, "--urls-not-found=" + missing], "cannot open list file " + missing),
            (["--definitions-sha256", good, "--urls-found", missing], "cannot open list file " + missing),
            # A folder opens, but holds no lines.
            (["--definitions-sha256", good, "--urls-not-found", self.dir], "cannot open list file " + self.dir),
            (["--definitions-sha256", good, "--verbose"], "unrecognised option '--verbose'"),
            (["--definitions-sha256", good, "--urls", missing],
             "option '--urls' is ambiguous and matches '--urls-found', and '--urls-not-found'"),
            (["--definitions-sha256", good, good], "too many positional options have been specified on the command line"),
            (["--definitions-sha256"], "the required argument for option '--definitions-sha256' is missing"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_fails(args, message)


if __name__ == "__main__":
    unittest.main()
