"""The updater's data modules run for real: the real updater, the real siftcheck and the real verifier in
a temporary bin folder, a temporary data folder, and a fake download site on loopback.

A build with the developer tree takes its folders from the source tree: the program runs in a private
mount namespace in which build/bin and src.res/opt/ostrany are the test's folders (needs root; without
it the tests skip)."""
import datetime
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
import zlib

import harness

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "tools"))
sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "tools"))
from download_site import DownloadSite, NOT_FOUND_PAGE  # noqa: E402
import blocklist_dat  # noqa: E402
import geo_table  # noqa: E402
from test_updater import namespaces_available  # noqa: E402
from test_updater_retrieval import md5, texts  # noqa: E402

SHIPPED_YES = os.path.join(harness.IN_TREE, "bin", "categories_yes.txt")
RUNNER_NAMES = ["ccadb", "privacy", "apps", "categories", "custom_categories", "adblock", "geoip", "iwf", "ctiru"]


def tree(folder):
    """{relative path: bytes} of every file below the folder."""
    out = {}
    for root, _, files in os.walk(folder):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, folder)] = fh.read()
    return out


def certificate(tmp, name="ca"):
    """A self-signed certificate and its key (PEM texts), made now."""
    key, crt = os.path.join(tmp, name + ".key"), os.path.join(tmp, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=" + name], check=True,
                   capture_output=True)
    with open(crt) as c, open(key) as k:
        return c.read(), k.read()


def secure_site_context(tmp):
    """A throw-away CA (the path of its certificate) and the TLS context of a site on 127.0.0.1 it signed."""
    ca_key, ca_crt = os.path.join(tmp, "ca.key"), os.path.join(tmp, "ca.crt")
    key, csr, crt = (os.path.join(tmp, n) for n in ("site.key", "site.csr", "site.crt"))
    ext = os.path.join(tmp, "site.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName = IP:127.0.0.1\nextendedKeyUsage = serverAuth\n")
    for args in (["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=Updater Test CA"],
                 ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                  "-out", csr, "-subj", "/CN=127.0.0.1"],
                 ["x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                  "-extfile", ext, "-out", crt]):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(crt, key)
    return ca_crt, context


@unittest.skipUnless(namespaces_available(), "needs a private mount namespace (unshare)")
class RunnerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrany-runners-")
        self.data = os.path.join(self.tmp, "data")
        for d in ("etc", "var/temp", "var/spool", "var/log"):
            os.makedirs(os.path.join(self.data, d))
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        # The bin folder the updater finds: the programs it runs, and ostranyd, by which it is found.
        for program in ("updater", "siftcheck", "verifier"):
            try:
                os.link(harness.program(program), os.path.join(self.bin, program))
            except OSError:
                shutil.copy2(harness.program(program), os.path.join(self.bin, program))
        open(os.path.join(self.bin, "ostranyd"), "w").close()
        shutil.copy(SHIPPED_YES, os.path.join(self.bin, "categories_yes.txt"))
        self.www = os.path.join(self.tmp, "www")
        os.makedirs(self.www)
        self.site = DownloadSite(self.www)
        self.env = dict(os.environ, MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY="1",
                        MERVOSS_TESMARQ_UPDATER_VERSIONURL=self.site.url("/version"))
        for name in list(self.env):
            if name.startswith("MERVOSS_TESMARQ_UPDATER_") and name not in (
                    "MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY", "MERVOSS_TESMARQ_UPDATER_VERSIONURL"):
                del self.env[name]

    def tearDown(self):
        self.site.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # The paths as the program sees them.
    def seen(self, *parts):
        return os.path.join(harness.IN_TREE, *parts)

    def path(self, *parts):
        return os.path.join(self.data, *parts)

    def write(self, rel, content):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content if isinstance(content, (bytes, str)) else json.dumps(content))

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def publish(self, rel, data):
        p = os.path.join(self.www, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def age_state(self, rel, hours):
        """Sets the `when` of a state file hours back."""
        p = self.path(rel)
        with open(p) as f:
            state = json.load(f)
        when = datetime.datetime.now().astimezone() - datetime.timedelta(hours=hours)
        state["when"] = when.isoformat()
        with open(p, "w") as f:
            json.dump(state, f)

    def run_updater(self, *modules, env=None, product=None, ca_bundle=None):
        """ca_bundle: a file the run takes for the system's trusted authorities."""
        self.write("etc/updater.json", {"runners": {m: {"enable": m in modules} for m in RUNNER_NAMES}})
        script = 'mount --bind "$1" "$2" && mount --bind "$3" "$4" && shift 4 && exec "$@"'
        if ca_bundle:
            script = 'mount --bind "%s" /etc/ssl/certs/ca-certificates.crt && %s' % (ca_bundle, script)
        args = ["-product", product] if product else []
        cmd = [*harness.unshare(), "sh", "-c", script, "sh", self.data, harness.IN_TREE, self.bin, harness.BIN_DIR,
               harness.program("updater"), *args]
        r = subprocess.run(cmd, env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=harness.scaled(60))
        return r.returncode, texts(r.stderr)

    def run_updater_on_a_small_disk(self, *modules, env=None, size="4m"):
        """As run_updater, with var/spool on a file system of `size`; also gives the files left there
        after the run (relative paths with their sizes), listed inside the run's namespace."""
        self.write("etc/updater.json", {"runners": {m: {"enable": m in modules} for m in RUNNER_NAMES}})
        spool = os.path.join(harness.IN_TREE, "var", "spool")
        script = ('mount --bind "$1" "$2" && mount --bind "$3" "$4" && mount -t tmpfs -o size=%s tmpfs "%s" && '
                  'shift 4 && "$@"; code=$?; find "%s" -type f -printf "%%P %%s\\n"; exit $code' % (size, spool, spool))
        cmd = [*harness.unshare(), "sh", "-c", script, "sh", self.data, harness.IN_TREE, self.bin, harness.BIN_DIR,
               harness.program("updater")]
        r = subprocess.run(cmd, env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=harness.scaled(120))
        return r.returncode, texts(r.stderr), sorted(r.stdout.splitlines())

    def fetched(self, since=0):
        """Paths the modules asked the site for (the version notice's request left out)."""
        return [r["path"] for r in self.site.requests[since:] if not r["path"].startswith("/version/")]

    def assert_triplet(self, lines, warning):
        at = lines.index(warning)
        self.assertEqual(lines[at - 1], "warning:", lines)
        self.assertEqual(lines[at + 1], "warning:", lines)


class CategoriesTest(RunnerTest):
    CSVS = {"com": b"name,categories\nexample.com,4\nnews.example.com,6\n",
            "org": b"name,categories\nexample.org,8\n"}

    def publish_db(self, csvs=None, lower=False, module="cats", entries=None, packs=None):
        csvs = csvs or self.CSVS
        files = []
        for name, data in csvs.items():
            pack = (packs or {}).get(name, zlib.compress(data))
            self.publish("db/%s.pack" % name, pack)
            raw_d, pack_d = md5(data), md5(zlib.compress(data))
            if lower:
                raw_d, pack_d = raw_d.lower(), pack_d.lower()
            files.append({"name": name, "raw": raw_d, "pack": pack_d})
        index = {"module": module, "format": "csv", "created": "2026-12-01", "files": entries or files}
        self.publish("db/index.json", json.dumps(index))
        return index

    def read_published(self, rel):
        with open(os.path.join(self.www, rel), "rb") as f:
            return f.read()

    def use_site(self):
        return {"MERVOSS_TESMARQ_UPDATER_CATEGORIESURL": "  " + self.site.url("/files/db") + " \t"}

    def test_install_rerun_and_a_changed_file(self):
        for lower in (False, True):
            with self.subTest(lower=lower):
                shutil.rmtree(self.path("var/spool/categories"), ignore_errors=True)
                shutil.rmtree(self.path("var/spool/categories.bak"), ignore_errors=True)
                self.publish_db(lower=lower)
                code, lines = self.run_updater("categories", env=self.use_site())
                self.assertEqual(code, 0, lines)
                self.assertIn("categories database is updated, web filtering services are to be reloaded", lines)
                self.assertIn("actually downloaded some category definitions, need to reload", lines)
                installed = tree(self.path("var/spool/categories"))
                self.assertEqual(sorted(installed), ["com.csv", "index.json", "org.csv", "state.json"])
                self.assertEqual(installed["com.csv"], self.CSVS["com"])
                state = json.loads(installed["state.json"])
                self.assertEqual(state["checksum"], md5(installed["index.json"]))
                self.assertFalse(os.path.exists(self.path("var/spool/categories.temp")))
                self.assertTrue(os.path.isdir(self.path("var/spool/categories.bak")))

                # At once again: valid (whatever the letter case of its digests) and not yet due.
                asked = len(self.site.requests)
                code, lines = self.run_updater("categories", env=self.use_site())
                self.assertEqual(code, 10, lines)
                self.assertTrue(any(re.match(r"less than 4 hour\(s\) have elapsed since ", l) for l in lines), lines)
                self.assertFalse([l for l in lines if "contains invalid" in l], lines)
                self.assertEqual(self.fetched(asked), [])

        # Due, with one file changed: only its packed form is fetched.
        changed = dict(self.CSVS, org=b"name,categories\nexample.org,8\nmore.org,16\n")
        self.publish_db(csvs=changed)
        self.age_state("var/spool/categories/state.json", 5)
        asked = len(self.site.requests)
        code, lines = self.run_updater("categories", env=self.use_site())
        self.assertEqual(code, 0, lines)
        self.assertEqual(self.fetched(asked), ["/files/db/index.json", "/files/db/org.pack"])
        self.assertIn("reusing the local file %s as checksum %s is the same as that of remote file."
                      % (self.seen("var/spool/categories/com.csv"), md5(self.CSVS["com"])), lines)
        self.assertEqual(self.read("var/spool/categories/org.csv"), changed["org"])

        # Due and unchanged: everything reused, swapped, 10.
        self.age_state("var/spool/categories/state.json", 5)
        code, lines = self.run_updater("categories", env=self.use_site())
        self.assertEqual(code, 10, lines)
        self.assertIn("no category definitions were actually downloaded, just reused everything, we are up-to-date",
                      lines)

    def test_bad_downloads_leave_the_installed_database(self):
        self.publish_db()
        code, lines = self.run_updater("categories", env=self.use_site())
        self.assertEqual(code, 0, lines)
        before = tree(self.path("var/spool/categories"))
        good = zlib.compress(self.CSVS["org"])
        site_org = self.site.url("/files/db/org.pack")
        temp_org = self.seen("var/spool/categories.temp/org.csv")
        cases = [
            ("a wrong pack", {"org": zlib.compress(b"name,categories\nevil.org,1\n")},
             "failed to download remote file from %s to %s, checksums are not valid %s != %s"
             % (site_org, temp_org, md5(zlib.compress(b"name,categories\nevil.org,1\n")), md5(good))),
            ("a truncated pack", {"org": good[:len(good) // 2]},
             "failed to download remote file from %s to %s, checksums are not valid %s != %s"
             % (site_org, temp_org, md5(good[:len(good) // 2]), md5(good))),
        ]
        changed = dict(self.CSVS, org=b"name,categories\nexample.org,8\nnew.org,2\n")
        for name, packs, error in cases:
            with self.subTest(name):
                self.publish_db(csvs=changed, packs=packs)
                self.age_state("var/spool/categories/state.json", 5)
                state = self.read("var/spool/categories/state.json")
                code, lines = self.run_updater("categories", env=self.use_site())
                self.assertEqual(code, 1, lines)
                expected = error.replace(md5(good), md5(zlib.compress(changed["org"])))
                self.assertIn("warning: ignoring failed categories update, error: " + expected, lines)
                self.assert_triplet(lines, "warning: categories database update failed, error '%s', ignoring and "
                                           "continuing ..." % expected)
                now = tree(self.path("var/spool/categories"))
                self.assertEqual(now.pop("state.json"), state)
                self.assertEqual(now, {k: v for k, v in before.items() if k != "state.json"})

        # A pack whose digest is right but whose stream is cut short.
        cut = zlib.compress(changed["org"])[:-6]
        self.publish_db(csvs=changed, packs={"org": cut})
        index = json.loads(open(os.path.join(self.www, "db/index.json")).read())
        index["files"][1]["pack"] = md5(cut)
        self.publish("db/index.json", json.dumps(index))
        code, lines = self.run_updater("categories", env=self.use_site())
        self.assertEqual(code, 1, lines)
        self.assertIn("warning: ignoring failed categories update, error: failed to decompress data: unexpected EOF",
                      lines)

        # Beside a healthy module that finds nothing new, the run is up to date.
        self.write("etc/definitions.json", [{"id": "mine", "title": "Mine", "format": "list.json",
                                             "source_url": "file://" + self.seen("var/temp/mine.json")}])
        self.write("var/temp/mine.json", "[]")
        code, lines = self.run_updater("custom_categories")
        self.assertEqual(code, 0, lines)
        self.age_state("var/spool/categories_custom/mine/state.json", 25)
        code, lines = self.run_updater("categories", "custom_categories", env=self.use_site())
        self.assertEqual(code, 10, lines)
        self.assertIn("1 module(s) failed, see the warnings above", lines)

    def test_a_pack_that_inflates_without_end_and_an_endless_body_leave_nothing_behind(self):
        # 64 MiB of zeros packs into some 64 KiB and matches its index; the spool holds 4 MiB, of which
        # 5 % stay free: both stop there, before the disk is full.
        bomb = b"\0" * (64 << 20)
        self.publish_db(csvs={"com": bomb})
        self.assertLess(len(self.read_published("db/com.pack")), 1 << 20)
        cases = [
            ("a zlib bomb", self.use_site(), "failed to decompress data: "),
            ("an endless index", {"MERVOSS_TESMARQ_UPDATER_CATEGORIESURL": self.site.url("/endless/db")}, "GET "),
        ]
        for name, env, error in cases:
            with self.subTest(name):
                code, lines, left = self.run_updater_on_a_small_disk("categories", env=env)
                self.assertEqual(code, 1, lines)
                failure = [l for l in lines if l.startswith("warning: ignoring failed categories update, error: ")]
                self.assertEqual(len(failure), 1, lines)
                self.assertIn(error, failure[0])
                self.assertIn("not enough free space", failure[0])
                self.assertIn("bytes would leave less than the %d bytes kept free on the disk" % ((4 << 20) // 20),
                              failure[0])
                self.assertNotIn("no space left on device", failure[0])
                # Nothing of what the failed update wrote stays on the full disk.
                self.assertEqual(left, [], lines)

    def test_two_runs_at_once_take_turns(self):
        self.publish_db()
        # Each pack comes slowly, so that the two runs would overlap.
        for name in self.CSVS:
            data = self.read_published("db/%s.pack" % name)
            self.site.answers["/files/db/%s.pack" % name] = (
                lambda data=data: lambda query: (time.sleep(0.5), (200, [], data))[1])()
        results = []

        def one():
            results.append(self.run_updater("categories", env=self.use_site()))
        threads = [threading.Thread(target=one) for _ in range(2)]
        for t in threads:
            t.start()
            time.sleep(0.2)
        for t in threads:
            t.join()
        codes = sorted(code for code, _ in results)
        self.assertEqual(codes, [0, 10], results)
        waited = [lines for code, lines in results if code == 10][0]
        self.assertTrue(any(l.startswith("another updater run holds ") for l in waited), waited)
        installed = tree(self.path("var/spool/categories"))
        self.assertIn("index.json", installed)
        self.assertEqual(installed["com.csv"], self.CSVS["com"])
        self.assertFalse(os.path.exists(self.path("var/spool/categories.temp")))

    def test_refused_indexes_and_files(self):
        seen_temp = self.seen("var/spool/categories.temp")
        three = {"com": b"name,categories\nexample.com,4,9\n"}
        mask = {"com": b"name,categories\nexample.com,12a\n"}
        cases = [
            ("module apps", dict(module="apps"), "module field found in categories index is not 'cats' - it is 'apps'"),
            ("three fields", dict(csvs=three), "failed to read record in file %s/com.csv: record on line 2: wrong "
                                               "number of fields (3 instead of 2)" % seen_temp),
            ("mask 12a", dict(csvs=mask), "cannot parse categories 12a of the domain example.com record in file "
                                          "%s/com.csv as int64, error: parsing \"12a\": invalid syntax" % seen_temp),
            ("name ../x", dict(entries=[{"name": "../x", "raw": md5(b"a"), "pack": md5(b"b")}]),
             "bad file name '../x' in categories index, it must be a plain file name"),
        ]
        self.publish("x.pack", zlib.compress(b"name,categories\nx.com,1\n"))
        for name, kwargs, error in cases:
            with self.subTest(name):
                self.publish_db(**kwargs)
                code, lines = self.run_updater("categories", env=self.use_site())
                self.assertEqual(code, 1, lines)
                self.assertIn("warning: ignoring failed categories update, error: " + error, lines)
                self.assertEqual(tree(self.path("var/spool/categories")), {})
                # Nothing of the failed update stays beside the installed folder.
                self.assertEqual(sorted(os.listdir(self.path("var/spool"))), ["categories"])
                self.assertFalse(os.path.exists(self.path("var/spool/x.csv")))
                self.assertFalse(os.path.exists(self.path("var/spool/x.pack")))

    def test_no_location(self):
        code, lines = self.run_updater("categories")
        self.assertEqual(code, 1, lines)
        self.assertIn("warning: URL to download categories database is empty", lines)
        self.assert_triplet(lines, "warning: categories database update failed, error 'db URL is empty', ignoring "
                                   "and continuing ...")


class HashListTest(RunnerTest):
    def publish_list(self, module, entries, name=None, index_module=None):
        name = name or ("iwflist.dat" if module == "iwf" else "ctiru.dat")
        path = os.path.join(self.www, module, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        blocklist_dat.write(path, entries)
        with open(path, "rb") as f:
            data = f.read()
        index = {"module": index_module or module, "format": "dat", "created": "today",
                 "files": [{"name": name, "checksum": md5(data).lower(), "created": 1}]}
        self.publish(module + "/index.json", json.dumps(index))
        return data

    def test_siftcheck_decides_and_the_twins_install(self):
        for module, title in (("iwf", "IWF"), ("ctiru", "CTIRU")):
            with self.subTest(module):
                env = {"MERVOSS_TESMARQ_UPDATER_%sURL" % title: self.site.url("/files/" + module)}
                data = self.publish_list(module, ["http://bad.invalid/a", "http://bad.invalid/b"])
                code, lines = self.run_updater(module, env=env)
                self.assertEqual(code, 0, lines)
                self.assertIn("%s database is updated, web filtering services are to be reloaded" % title, lines)
                name = "iwflist.dat" if module == "iwf" else "ctiru.dat"
                self.assertEqual(self.read("var/spool", module, name), data)
                installed = tree(self.path("var/spool", module))

                # A new list that holds a name every blocklist must leave alone.
                self.publish_list(module, ["http://bad.invalid/c", "www.wikipedia.org"])
                self.age_state("var/spool/%s/state.json" % module, 5)
                code, lines = self.run_updater(module, env=env)
                self.assertEqual(code, 1, lines)
                self.assertIn("warning: ignoring failed %s update, error: exit status 1" % title, lines)
                self.assert_triplet(lines, "warning: %s update failed, error 'exit status 1', ignoring and continuing "
                                           "..." % title)
                now = tree(self.path("var/spool", module))
                self.assertEqual({k: v for k, v in now.items() if k != "state.json"},
                                 {k: v for k, v in installed.items() if k != "state.json"})

    def test_an_index_of_the_other_twin(self):
        self.publish_list("iwf", ["http://bad.invalid/a"], index_module="ctiru")
        code, lines = self.run_updater("iwf", env={"MERVOSS_TESMARQ_UPDATER_IWFURL": self.site.url("/files/iwf")})
        self.assertEqual(code, 1, lines)
        self.assertIn("warning: ignoring failed IWF update, error: module field found in IWF index is not 'iwf' - it "
                      "is 'ctiru'", lines)
        self.assertEqual(tree(self.path("var/spool/iwf")), {})

    def test_settings_file_of_the_edition(self):
        self.publish_list("iwf", ["http://bad.invalid/a"])
        self.write("etc/iwf.json", {"db_url": self.site.url("/files/iwf")})
        code, lines = self.run_updater("iwf")
        self.assertEqual(code, 0, lines)


class ListsTest(RunnerTest):
    def definition(self, id_, fmt="easylist", path=None, title=None):
        return {"id": id_, "title": title or id_, "format": fmt,
                "source_url": self.site.url(path or "/files/%s.txt" % id_)}

    def test_one_missing_list_beside_a_fine_one(self):
        self.publish("A.txt", "||ads.example^\n")
        self.write("etc/adblock.json", [self.definition("A"), self.definition("B", path="/files/missing.txt")])
        code, lines = self.run_updater("adblock")
        self.assertEqual(code, 0, lines)
        self.assertEqual(self.read("var/spool/adblock/A/easylist"), b"||ads.example^\n")
        self.assertEqual(self.read("var/spool/adblock/B/easylist.temp"), NOT_FOUND_PAGE)
        self.assertFalse(os.path.exists(self.path("var/spool/adblock/B/easylist")))
        self.assertIn("warning: ignoring failed definition, updated: false, error: HTTP response code invalid (404 "
                      "instead of 200) , see more info in '%s'" % self.seen("var/spool/adblock/B/easylist.temp"), lines)

    def test_the_verifier_refuses(self):
        # An error page served with 200 where the list should be.
        self.publish("p.txt", "<html><head><title>Moved</title></head>\n<body>\n<p>This list has moved to a new "
                              "address.</p>\n</body></html>\n")
        self.write("etc/privacy.json", [self.definition("p", title="Privacy P")])
        code, lines = self.run_updater("privacy")
        self.assertEqual(code, 10, lines)
        temp = self.seen("var/spool/privacy/p/easylist.temp")
        self.assertIn("PANIC: file %s is NOT valid!" % temp, lines)
        reason = ("exit status 1: verifier: %s is not an EasyList list: 1 of its 4 lines are unreadable (more than "
                  "1 %%), the first is line 3" % temp)
        self.assertIn("error: definition 'p' (Privacy P) failed verification and was not installed: " + reason, lines)
        self.assertIn("warning: ignoring failed definition, updated: false, error: " + reason, lines)
        self.assertEqual(os.listdir(self.path("var/spool/privacy/p")), [])

    def test_a_new_list_from_an_https_source_is_installed(self):
        ca_crt, context = secure_site_context(self.tmp)
        secure = DownloadSite(self.www, tls=context)
        try:
            listed = "[Adblock Plus 2.0]\n! Title: test\n||ads.example^\nexample.org##.banner\n"
            self.publish("ads.txt", listed)
            self.write("etc/adblock.json", [{"id": "main", "title": "Main", "format": "easylist",
                                             "source_url": secure.url("/files/ads.txt")}])
            code, lines = self.run_updater("adblock", ca_bundle=ca_crt)
            self.assertEqual(code, 0, lines)
            self.assertIn("definition file %s is valid." % self.seen("var/spool/adblock/main/easylist.temp"), lines)
            self.assertEqual(self.read("var/spool/adblock/main/easylist"), listed.encode())
            self.assertEqual(sorted(os.listdir(self.path("var/spool/adblock/main"))), ["easylist", "state.json"])
            self.assertEqual([r["path"] for r in secure.requests], ["/files/ads.txt"])
        finally:
            secure.close()

    def test_trusted_ca_bundles(self):
        cert, key = certificate(self.tmp)
        other, _ = certificate(self.tmp, "other")
        self.publish("with-key.pem", cert + key)
        self.publish("good.pem", cert + other)
        self.write("etc/ccadb.json", [self.definition("ccadb", "ccadb.pem", "/files/with-key.pem")])
        code, lines = self.run_updater("ccadb")
        self.assertEqual(code, 10, lines)
        self.assertIn("warning: ignoring failed definition, updated: false, error: private key found in ccadb: "
                      "PRIVATE KEY", lines)
        self.assertFalse(os.path.exists(self.path("var/spool/ccadb/ccadb.pem")))
        self.assertNotIn(key.splitlines()[1], "\n".join(lines))

        self.write("etc/ccadb.json", [self.definition("ccadb", "ccadb.pem", "/files/good.pem")])
        code, lines = self.run_updater("ccadb")
        self.assertEqual(code, 5, lines)
        self.assertEqual(self.read("var/spool/ccadb/ccadb.pem"), (cert + other).encode())

    def test_ids_and_formats_are_plain_names(self):
        self.publish("x.txt", "||x.example^\n")
        cases = [
            ("adblock", self.definition("../x", path="/files/x.txt"),
             "invalid definition id '../x', it must be a plain name of letters, digits, '.', '_' and '-'"),
            ("adblock", self.definition("x", "../../easylist", "/files/x.txt"),
             "invalid definition format '../../easylist', it must be a plain name of letters, digits, '.', '_' and "
             "'-'"),
            ("ccadb", self.definition("iwf", "iwflist.dat", "/files/x.txt"),
             "invalid definition id 'iwf', it names a folder that another module keeps in %s"
             % self.seen("var/spool")),
            ("ccadb", self.definition("categories.bak", "x", "/files/x.txt"),
             "invalid definition id 'categories.bak', it names a folder that another module keeps in %s"
             % self.seen("var/spool")),
        ]
        for module, definition, error in cases:
            with self.subTest(error):
                before = tree(self.data)
                self.write("etc/%s.json" % module, [definition])
                code, lines = self.run_updater(module)
                self.assertEqual(code, 10, lines)
                self.assertIn("warning: ignoring failed definition, updated: false, error: " + error, lines)
                after = tree(self.data)
                for gone in ("etc/updater.json", "etc/%s.json" % module, "var/log/product.version"):
                    after.pop(gone, None)
                    before.pop(gone, None)
                self.assertEqual(after, before)
        self.assertEqual([r for r in self.site.requests if r["path"] == "/files/x.txt"], [])

    def test_applications_and_custom_lists(self):
        self.publish("apps.json", json.dumps([{"id": "a", "name": "", "detection": {"domains": ["a.example"]}}]))
        self.write("etc/apps.json", [self.definition("apps", "apps.json", "/files/apps.json")])
        code, lines = self.run_updater("apps")
        self.assertEqual(code, 10, lines)
        self.assertIn("warning: ignoring failed definition, updated: false, error: name is empty", lines)
        self.publish("apps.json", json.dumps([{"ID": "a", "Name": "A", "detection": {"domains": ["a.example"]}}]))
        code, lines = self.run_updater("apps")
        self.assertEqual(code, 5, lines)
        # Custom categories: etc/custom.json when there is no definitions.json.
        self.publish("c.json", "{}")
        self.write("etc/custom.json", [self.definition("c", "custom.json", "/files/c.json")])
        code, lines = self.run_updater("custom_categories")
        self.assertEqual(code, 0, lines)
        self.assertEqual(self.read("var/spool/categories_custom/c/custom.json"), b"{}")


class GeoIpTest(RunnerTest):
    TOKEN = "S3cr3tT0k3n"

    def archive(self, name, text):
        p = os.path.join(self.tmp, "a.zip")
        with zipfile.ZipFile(p, "w") as z:
            z.writestr(name, text)
            z.writestr("LICENSE-CC-BY-SA-4.0.TXT", "licence\n")
        with open(p, "rb") as f:
            return f.read()

    def serve(self, v4, v6):
        """The download service: the archive of the kind asked for, only with the right token."""
        tables = {"DB1LITECSV": v4, "DB1LITECSVIPV6": v6}

        def answer(query):
            if query.get("token") != self.TOKEN:
                return 403, [], b"bad token\n"
            body = tables.get(query.get("file"))
            return (200, [], body) if body is not None else (404, [], b"no such file\n")
        self.site.answers["/download/"] = answer

    def env_for(self):
        return {"MERVOSS_TESMARQ_UPDATER_GEOIPURL": self.site.url(""),
                "MERVOSS_TESMARQ_UPDATER_IP2LOCATIONTOKEN": " " + self.TOKEN + " "}

    def v4(self, rows):
        return self.archive("IP2LOCATION-LITE-DB1.CSV", geo_table.rows_text(rows))

    def v6(self, rows):
        return self.archive("IP2LOCATION-LITE-DB1.IPV6.CSV", geo_table.rows_text(rows))

    def test_tables_installed_with_a_token_from_the_environment(self):
        four = [(0, 16777215, "-"), (16777216, 16777471, "US")]
        six = [(0, 100, "-"), (281470681743360, 281474976710655, "DE")]
        self.serve(self.v4(four), self.v6(six))
        code, lines = self.run_updater("geoip", env=self.env_for())
        self.assertEqual(code, 0, lines)
        out = "\n".join(lines)
        self.assertNotIn(self.TOKEN, out)
        self.assertIn("token=*** masked ***", out)
        self.assertEqual(self.fetched(), ["/download/?token=%s&file=DB1LITECSV" % self.TOKEN,
                                          "/download/?token=%s&file=DB1LITECSVIPV6" % self.TOKEN])
        base = "var/spool/geoip/ip2location/db/"
        self.assertEqual(self.read(base + "ip4/IP2LOCATION-LITE-DB1.CSV"), geo_table.rows_text(four).encode())
        self.assertEqual(self.read(base + "ip6/IP2LOCATION-LITE-DB1.IPV6.CSV"), geo_table.rows_text(six).encode())
        self.assertIn("verified 2 records in CSV file '%s'" % self.seen(base + "ip4/temp/IP2LOCATION-LITE-DB1.CSV"),
                      lines)

        # A day later: IPv4 unchanged, IPv6 new.
        six2 = six + [(281474976710656, 281474976710700, "FR")]
        self.serve(self.v4(four), self.v6(six2))
        self.age_state(base + "ip4/state.json", 25)
        self.age_state(base + "ip6/state.json", 25)
        code, lines = self.run_updater("geoip", env=self.env_for())
        self.assertEqual(code, 0, lines)
        self.assertIn("checksum of the downloaded file is the same as checksum of existing file (%s), no need to "
                      "update." % md5(geo_table.rows_text(four).encode()), lines)
        self.assertEqual(self.read(base + "ip6/IP2LOCATION-LITE-DB1.IPV6.CSV"), geo_table.rows_text(six2).encode())

    def test_bad_tables_and_answers(self):
        good4 = self.v4([(0, 10, "US")])
        cases = [
            ("country X", good4, self.v6([(0, 5, "-"), (6, 9, "X")]), "geoip_v6", "wrong country code 'X'",
             "record 1 is not valid '[6 9 X Country X]', error: wrong country code 'X'"),
            ("dotted start", self.v4([("1.2.3.4", 10, "US")]), None, "geoip_v4",
             'parsing "1.2.3.4": invalid syntax', "unable to parse 'from' in column '1.2.3.4'"),
            ("three fields", self.archive("IP2LOCATION-LITE-DB1.CSV", '"1","2","US"\n'), None, "geoip_v4",
             "record has less than 4 fileds, CSV is not valid '[1 2 US]'", None),
            ("no zip", b"You have reached the download limit.\n", None, "geoip_v4", "", None),
        ]
        for name, v4, v6, table, error, line in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("var/spool/geoip"), ignore_errors=True)
                self.serve(v4, v6 or self.v6([(0, 1, "-")]))
                code, lines = self.run_updater("geoip", env=self.env_for())
                failed = [l for l in lines if l.startswith("warning: ignoring failed %s update, error: " % table)]
                self.assertEqual(len(failed), 1, lines)
                self.assertTrue(failed[0].endswith(error), failed)
                if name == "no zip":
                    self.assertIn("zip", failed[0].lower())
                if line:
                    self.assertIn(line, lines)
                self.assertEqual(code, 0, lines)  # the other table was installed
                installed = self.path("var/spool/geoip/ip2location/db", "ip4" if table == "geoip_v4" else "ip6")
                self.assertEqual([f for f in os.listdir(installed) if f.endswith(".CSV")], [])

    def test_no_token(self):
        for settings in (None, {"apikey": ""}, {"ip2location_api_key": "K"}):
            if settings:
                self.write("etc/geoip.json", settings)
            code, lines = self.run_updater("geoip", env={"MERVOSS_TESMARQ_UPDATER_GEOIPURL": self.site.url("")})
            self.assertEqual(code, 1, lines)
            self.assertIn("warning: authentication token to download database from www.ip2location.com is empty",
                          lines)
            self.assert_triplet(lines, "warning: geoip update failed, error 'authentication token is empty', "
                                       "ignoring and continuing ...")


class VersionNoticeTest(RunnerTest):
    def build(self, lines):
        m = re.match(r"^Definition Updater (\S+) \((\S+), (\S+), (\S+)\) is starting\.\.\.$", lines[0])
        return m.group(1), m.group(4)

    def notice(self, lines):
        start = [i for i, l in enumerate(lines) if l.startswith("checking if a new version")][0] - 1
        end = lines.index(">>> updating categories module ...") - 1
        return lines[start + 1:end]

    def test_versions(self):
        _, lines = self.run_updater()
        version, distrib = self.build(lines)
        path = "/ostrany/version/%s/version.json" % distrib
        self.site.answers["/version" + path] = (200, [], json.dumps({"id": distrib, "current": version}).encode())
        self.write("var/log/product.version", "left from before")
        code, lines = self.run_updater()
        self.assertEqual(code, 10, lines)
        notice = self.notice(lines)
        self.assertEqual(notice[0], "checking if a new version of the product is available (current version is "
                                    "'%s')..." % version)
        self.assertEqual(notice[1], "removing status file '%s'..." % self.seen("var/log/product.version"))
        self.assertEqual(notice[-3:], ["\tlatest Distrib: '%s'" % distrib, "\tlatest Version: '%s'" % version,
                                       "your product version is up-to-date."])
        self.assertEqual(json.loads(self.read("var/log/product.version"))["current"], version)

        self.site.answers["/version" + path] = (200, [], json.dumps({"id": distrib, "current": "9.9.9"}).encode())
        code, lines = self.run_updater()
        self.assertEqual(self.notice(lines)[-3:], [
            "WARNING:", "WARNING: another version 9.9.9 is now available, consider upgrading at "
                        "https://www.mervoss.example.", "WARNING:"])

        code, lines = self.run_updater(env={"MERVOSS_TESMARQ_UPDATER_VERSIONURL": "http://127.0.0.1:1"})
        self.assertEqual(code, 10, lines)
        notice = self.notice(lines)
        self.assertTrue(notice[-1].startswith("cannot check the version of the product, error: "), notice)
        self.assertFalse([l for l in lines if "WARNING" in l], lines)


if __name__ == "__main__":
    unittest.main()
