"""tagprobe, the category database checker, over small CSV folders written by the test: the categories it
prints, and the one-line failures it writes for bad command lines and bad folders."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

ADVERTISING = 1 << 2
TRANSPORTATION = 1 << 6
BANKING = 1 << 7
NEWS_MEDIA = 1 << 34
# Bits the category table leaves without a name.
UNNAMED = (1 << 0) | (1 << 4) | (1 << 31) | (1 << 39) | (1 << 48)


def write_folder(folder, files, module="cats", fmt="csv"):
    """A category database: index.json naming every label of `files` and <label>.csv with its rows."""
    os.makedirs(folder, exist_ok=True)
    index = {"module": module, "format": fmt, "created": "2026-12-01",
             "files": [{"name": label, "raw": "0" * 32, "pack": "0" * 32} for label in files]}
    with open(os.path.join(folder, "index.json"), "w") as f:
        json.dump(index, f)
    for label, rows in files.items():
        with open(os.path.join(folder, label + ".csv"), "w", newline="") as f:
            f.write("name,categories\n" + "".join("%s,%d\n" % row for row in rows))


def tagprobe(args, cwd=None, **run):
    p = subprocess.run([harness.program("tagprobe")] + args, cwd=cwd, capture_output=True, timeout=30, **run)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Tagprobe(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ostrany-tagprobe-")
        cls.db = os.path.join(cls.root, "db")
        # Rows sorted in byte order, as the database ships them.
        write_folder(cls.db, {
            "com": [("own.parent.com", TRANSPORTATION | BANKING),
                    ("parent.com", NEWS_MEDIA | ADVERTISING),
                    ("unnamed.com", UNNAMED)],
            # A label's own file that a single-label name must still never reach.
            "localhost": [("localhost", ADVERTISING)],
        })

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_categories_of_a_domain(self):
        cases = [
            # (domain, standard output)
            ("www.parent.com", "[advertising:news_media]"),                  # through the parent
            ("WWW.Parent.COM", "[advertising:news_media]"),                  # lower-cased first
            ("own.parent.com", "[banking_insurance_finance:transportation]"),  # its own mask; names sorted
            ("a.own.parent.com", "[banking_insurance_finance:transportation]"),
            ("www.parent.org", "[]"),                                        # no CSV for the label
            ("localhost", "[]"),                                             # one label: never looked up
            ("unnamed.com", "[]"),                                           # only bits without a name
        ]
        for domain, out in cases:
            with self.subTest(domain=domain):
                self.assertEqual(tagprobe(["--domain", domain, "--definitions", self.db]), (0, out, ""))

    def test_option_forms(self):
        for args in (["--dom", "www.parent.com", "--def", self.db],
                     ["--domain=www.parent.com", "--definitions=" + self.db],
                     ["--definitions", self.db, "--domain", "www.parent.com"]):
            with self.subTest(args=args):
                self.assertEqual(tagprobe(args), (0, "[advertising:news_media]", ""))

    def test_failures_are_one_line_on_standard_error(self):
        with open(os.path.join(self.root, "f.txt"), "w") as f:
            f.write("not a folder\n")
        apps = os.path.join(self.root, "apps")
        write_folder(apps, {"com": [("parent.com", ADVERTISING)]}, module="apps")
        no_csv = os.path.join(self.root, "no_csv")
        write_folder(no_csv, {"com": []})
        os.remove(os.path.join(no_csv, "com.csv"))
        cases = [
            # (arguments, standard error without its line feed)
            ([], "domain parameter is required"),
            (["--domain="], "domain parameter is required"),
            (["--domain=", "--definitions", self.db], "domain parameter is required"),
            (["--definitions", self.db], "domain parameter is required"),
            (["--domain", "www.parent.com"], "definitions parameter is required"),
            (["--domain", "www.parent.com", "--definitions="], "definitions parameter is required"),
            (["--domain", "x.com", "--definitions", "f.txt"], "the passed in path is not a folder:f.txt"),
            (["--domain", "x.com", "--definitions", apps],
             "index file of database folder at " + apps + " is invalid, module must be 'cats'"),
            (["--domain", "x.com", "--definitions", no_csv],
             "the passed in path is not a regular file:" + os.path.join(no_csv, "com.csv")),
            (["--domain", "x.com", "--definitions", self.db, "--verbose"], "unrecognised option '--verbose'"),
            (["--domain", "x.com", "--definitions", self.db, "extra"],
             "too many positional options have been specified on the command line"),
            (["--d", "x.com"], "option '--d' is ambiguous and matches '--definitions', and '--domain'"),
        ]
        # A command line the option parser refuses is followed by the usage.
        usage = ("Usage: tagprobe [options]\n  --definitions <value>\tfull path to definitions folder\n"
                 "  --domain <value>\tdomain name to categorize\n  --help\tthis text\n  --version\tthe version\n")
        for args, err in cases:
            with self.subTest(args=args):
                parser = err.startswith(("unrecognised", "too many", "option '"))
                self.assertEqual(tagprobe(args, cwd=self.root), (1, "", err + "\n" + (usage if parser else "")))

    def test_an_unreadable_csv_is_named(self):
        folder = os.path.join(self.root, "unreadable")
        write_folder(folder, {"com": [("parent.com", ADVERTISING)]})
        csv = os.path.join(folder, "com.csv")
        os.chmod(csv, 0)
        # Root reads every file: then the program runs as nobody, who may enter the folders but not read
        # the file.
        run = {}
        if os.geteuid() == 0:
            os.chmod(self.root, 0o755)
            run = {"user": 65534, "group": 65534, "extra_groups": []}
        self.assertEqual(tagprobe(["--domain", "parent.com", "--definitions", folder], **run),
                         (1, "", "the " + csv + " file does not exist or is not accessible\n"))


if __name__ == "__main__":
    unittest.main()
