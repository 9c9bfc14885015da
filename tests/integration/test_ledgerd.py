"""ledgerd run for real over day databases that the real gatherd collected from the proxy's access-log
writer; the trees read with Python's json, the databases with the sqlite3 shell."""
import datetime
import json
import os
import re
import shutil
import subprocess
import threading
import unittest
from zoneinfo import ZoneInfo

import harness
import test_gatherd as gathering
from test_gatherd import assert_busy, held_lock, line, read_json, sql, texts

LEDGERD = os.path.join(harness.BIN_DIR, "ledgerd")
KEY = "KEY-7f3a9c-never-printed"
DAY_ENTRIES = {"generated.json", "summary.json", "graph.json", "downloaded_files.json", "uploaded_files.json",
               "users", "domains"}
# Past days across a month and a year boundary; the collector keeps them all.
FIXED_DAYS = (datetime.date(2025, 12, 30), datetime.date(2025, 12, 31), datetime.date(2026, 1, 2))


def zone_far_from_midnight():
    """A zone whose local time is near noon, so that "today" stays today for the whole test."""
    now = datetime.datetime.now(datetime.timezone.utc)
    zones = ("UTC", "Europe/Berlin", "Asia/Kolkata", "Asia/Tokyo", "Pacific/Auckland", "America/New_York",
             "America/Los_Angeles", "Pacific/Honolulu")
    return min(zones, key=lambda z: abs(now.astimezone(ZoneInfo(z)).hour - 12))


@unittest.skipUnless(gathering.SQLITE3, "the sqlite3 shell is not installed")
class LedgerdTest(unittest.TestCase):
    def setUp(self):
        self.tz = zone_far_from_midnight()
        gathering.program_data(self, "ostrany-ledgerd-", ("etc", "var/log", "var/stats", "var/reports"))
        self.logs = os.path.join(self.data, "var", "log")
        self.stats = os.path.join(self.data, "var", "stats")
        self.reports = os.path.join(self.data, "var", "reports")
        self.collector = os.path.join(self.data, "etc", "collector.json")
        with open(self.collector, "w") as f:
            json.dump({"dialect": "ofx", "log_dirs": [self.logs], "history": {"enable": True, "retention_days": 36500},
                       "realtime": {"seconds_count": 0}, "stats_dir": self.stats}, f)
        self.config = os.path.join(self.data, "etc", "reporter.json")
        self.write_config()

    def tearDown(self):
        self.tmp.cleanup()

    def write_config(self, **changes):
        c = {"stats_dir": "%ProgramData%/Mervoss/Ostrany/4.9/var/stats",
             "reports_dir": "%ProgramData%/Mervoss/Ostrany/4.9/var/reports",
             "history": {"enable": True, "retention_days": 60},
             "options": {"limit": 10, "seconds": 120, "ytapi_key": KEY, "cache": "", "ytlocal": False,
                         "ytapi_base_url": "http://127.0.0.1:9"}}
        for k, v in changes.items():
            if isinstance(v, dict):
                c[k].update(v)
            else:
                c[k] = v
        with open(self.config, "w") as f:
            json.dump(c, f)

    def env(self):
        return dict(os.environ, ProgramData=os.path.join(self.root, "ProgramData"), TZ=self.tz)

    def run_ledgerd(self, *args):
        r = subprocess.run([LEDGERD, *args], env=self.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=120)
        self.assertNotIn(KEY, r.stderr)
        return r

    def history(self, expect=0):
        r = self.run_ledgerd("-product", "ofx", "-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, expect, r.stderr)
        return texts(r.stderr)

    def today(self, days_ago=0):
        return (datetime.datetime.now(ZoneInfo(self.tz)) - datetime.timedelta(days=days_ago)).date()

    def collect(self, days, action="history"):
        """Writes a log for every day through the proxy's writer and lets gatherd collect them."""
        text = ""
        for i, d in enumerate(days):
            for h in range(8, 8 + 3 + i):
                t = datetime.datetime(d.year, d.month, d.day, h, 15, 0)
                for r in (line(t, url="http://www.example.com/%d" % h),
                          line(t, url="http://news.example.org/", user="bob", ip="10.1.2.4")):
                    text += "%s\t%s\t%s\t%s\t%d\n" % (r[0].strftime("%Y-%m-%d %H:%M:%S.%f"), *r[1:])
        subprocess.run([gathering.WRITER, self.logs], input=text, text=True, check=True, timeout=60, env=self.env())
        r = subprocess.run([gathering.GATHERD, "-action", action, "-config", self.collector], env=self.env(),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def db(self, name):
        return os.path.join(self.stats, "%s.sqlite" % name)

    def tree(self, name):
        return os.path.join(self.reports, name)

    def summary(self, name):
        return read_json(os.path.join(self.tree(name), "summary.json"))

    def figures(self, dbs):
        """Requests, response bytes and request bytes over the databases, by the sqlite3 shell."""
        total = [0, 0, 0]
        for db in dbs:
            row = sql(db, "select count(request_url), total(response_size), total(request_size) from records")
            total = [a + int(float(b)) for a, b in zip(total, row.split("|"))]
        return total

    def assert_figures(self, tree, dbs):
        s = self.summary(tree)
        self.assertEqual([s["request_url"], s["response_size"], s["request_size"]], self.figures(dbs), tree)

    # -- history

    def test_history_builds_days_months_and_years_and_rebuilds_what_changed(self):
        yesterday = self.today(1)
        self.collect(FIXED_DAYS + (yesterday,))
        # Records of today reach today's database (through yesterday's log, after midnight).
        shutil.copy(self.db(yesterday), self.db(self.today()))
        days = [d.isoformat() for d in FIXED_DAYS + (yesterday,)]

        out = self.history()
        self.assertIn("%s.sqlite report is still today and probably logs are being written to, skipping report..." %
                      self.today().isoformat(), out)
        for d in days:
            self.assertIn("%s day report is starting..." % d, out)
            self.assertTrue(any(re.fullmatch(r"%s database size \d+(\.\d)? kB" % d, l) for l in out), out)
            self.assertTrue(any(re.fullmatch(r"%s day report finished successfully, took \d+\.\d\d seconds" % d, l)
                                for l in out), out)
            self.assertTrue(DAY_ENTRIES <= set(os.listdir(self.tree(d))), d)
            self.assertTrue(read_json(os.path.join(self.tree(d), "generated.json"))["success"])
            self.assert_figures(d, [self.db(d)])
        self.assertFalse(os.path.exists(self.tree(self.today().isoformat())))
        self.assertRegex(out[-2], r"^History action finished successfully, took \d+\.\d\d seconds$")
        self.assertEqual(out[-1], "Traffic Reporter is stopped")
        self.assertFalse(os.path.exists(os.path.join(self.reports, "reporter.history.lock")))
        self.assertEqual([n for n in os.listdir(self.reports) if n.endswith(".temp")], [])

        dates = sorted(days + [self.today().isoformat()])
        months = sorted({d[:7] for d in dates})
        for m in months:
            in_month = [d for d in dates if d.startswith(m)]
            self.assertEqual(read_json(os.path.join(self.tree(m), "days.json")), in_month)
            self.assertFalse(os.path.exists(os.path.join(self.tree(m), "months.json")))
            # Today's database has no tree yet: the month holds the days that have one.
            self.assert_figures(m, [self.db(d) for d in in_month if d != self.today().isoformat()])
        for y in sorted({d[:4] for d in dates}):
            self.assertEqual(read_json(os.path.join(self.tree(y), "months.json")),
                             [m for m in months if m.startswith(y)])
            self.assertFalse(os.path.exists(os.path.join(self.tree(y), "days.json")))
        self.assert_figures("2025", [self.db(d) for d in days if d.startswith("2025")])

        # Nothing changed: every tree is skipped.
        out = self.history()
        for d in days:
            self.assertIn("%s daily report skipped (already generated)" % d, out)
        for m in months:
            self.assertIn("%s monthly report skipped (already includes all days available in the database)" % m, out)
        for y in sorted({d[:4] for d in dates}):
            self.assertIn("%s yearly report skipped (already includes all months available in the database)" % y, out)
        self.assertFalse(any(l.endswith(" report is starting...") for l in out), out)

        # A day short of one file, with the leftover of an interrupted build.
        os.remove(os.path.join(self.tree("2025-12-30"), "uploaded_files.json"))
        os.makedirs(os.path.join(self.tree("2025-12-30.temp"), "junk"))
        # A record added to a past day's database after its tree was built.
        columns = sql(self.db("2026-01-02"), "select group_concat(name) from pragma_table_info('records') "
                                             "where name <> 'id'")
        subprocess.run([gathering.SQLITE3, self.db("2026-01-02"),
                        "insert into records (%s) select %s from records limit 1" % (columns, columns)], check=True)
        out = self.history()
        for started in ("2025-12-30 day", "2026-01-02 day", "2026-01 month", "2025-12 month", "2026 year"):
            self.assertIn("%s report is starting..." % started, out)
        self.assertIn("2025-12-31 daily report skipped (already generated)", out)
        self.assertTrue(os.path.exists(os.path.join(self.tree("2025-12-30"), "uploaded_files.json")))
        self.assertFalse(os.path.exists(self.tree("2025-12-30.temp")))
        self.assertFalse(os.path.exists(os.path.join(self.tree("2025-12-30"), "junk")))
        self.assert_figures("2026-01-02", [self.db("2026-01-02")])
        self.assert_figures("2026-01", [self.db("2026-01-02")] +
                            [self.db(d) for d in days if d.startswith("2026-01") and d != "2026-01-02"])

    def test_a_reader_always_finds_a_complete_tree(self):
        day = FIXED_DAYS[0].isoformat()
        self.collect(FIXED_DAYS[:1])
        self.history()
        stop = threading.Event()
        seen = []

        def poll():
            while not stop.is_set():
                try:
                    names = set(os.listdir(self.tree(day)))
                    read_json(os.path.join(self.tree(day), "summary.json"))
                    seen.append(DAY_ENTRIES <= names)
                except (OSError, ValueError) as e:
                    seen.append(e)

        reader = threading.Thread(target=poll)
        reader.start()
        try:
            for _ in range(5):
                os.utime(self.db(day))  # newer than the tree: rebuilt on each run
                self.assertIn("%s day report is starting..." % day, self.history())
        finally:
            stop.set()
            reader.join()
        self.assertTrue(seen)
        self.assertEqual([s for s in seen if s is not True], [])

    def test_broken_databases_and_names_keep_the_trees(self):
        good, broken, tableless = (d.isoformat() for d in FIXED_DAYS)
        self.collect(FIXED_DAYS[:2])
        self.history()
        before = self.summary(broken)

        with open(self.db(broken), "wb") as f:
            f.write(b"this is no database" * 100)
        subprocess.run([gathering.SQLITE3, self.db(tableless), "create table other (x)"], check=True)
        open(self.db("2026-02-30"), "w").close()
        # A records table without the columns the reports read: the tree is put in place as far as it got.
        subprocess.run([gathering.SQLITE3, self.db("2026-01-03"), "create table records (x)"], check=True)
        out = self.history()
        self.assertTrue(any(re.fullmatch(r"2026-01-03 day report finished with errors, took \d+\.\d\d seconds: "
                                         r".*no such column.*", l) for l in out), out)
        generated = read_json(os.path.join(self.tree("2026-01-03"), "generated.json"))
        self.assertFalse(generated["success"])
        self.assertIn("no such column", generated["error"])
        self.assertIn("%s day report failed: file is not a database" % broken, out)
        self.assertIn("%s day report failed: no such table: records" % tableless, out)
        self.assertIn("2026-02-30.sqlite is not a valid date, skipping...", out)
        self.assertIn("%s daily report skipped (already generated)" % good, out)
        self.assertEqual(self.summary(broken), before)
        self.assertFalse(os.path.exists(self.tree(tableless)))
        self.assertEqual([n for n in os.listdir(self.reports) if n.endswith(".temp")], [])

        # A stats folder that cannot be listed ends the run; no tree is lost.
        trees = sorted(os.listdir(self.reports))
        not_a_folder = os.path.join(self.data, "var", "stats.txt")
        open(not_a_folder, "w").close()
        self.write_config(stats_dir=not_a_folder)
        out = self.history(expect=1)
        self.assertEqual(out[-1], "Fatal error: open %s: not a directory" % not_a_folder)
        self.assertNotIn("Building monthly reports...", out)
        self.assertEqual(sorted(os.listdir(self.reports)), trees)
        self.assertEqual(self.summary(broken), before)

    def test_a_tree_dated_in_the_future_and_a_records_view(self):
        day, viewed = FIXED_DAYS[0].isoformat(), FIXED_DAYS[1].isoformat()
        self.collect(FIXED_DAYS[:2])
        self.history()
        # Built while the clock ran a day fast: the database is older than the tree, yet the tree is rebuilt.
        generated = os.path.join(self.tree(day), "generated.json")
        ahead = datetime.datetime.now().timestamp() + 86400
        os.utime(generated, (ahead, ahead))
        # A records view with every column, that never ends.
        subprocess.run([gathering.SQLITE3, self.db(viewed),
                        "alter table records rename to base; create view records as with recursive n(x) as "
                        "(select 1 union all select x + 1 from n) select base.* from n, base"], check=True)
        before = self.summary(viewed)
        out = self.history()
        self.assertIn("%s day report is starting..." % day, out)
        self.assertLess(os.stat(generated).st_mtime, ahead - 3600)
        self.assertIn("%s day report failed: no such table: records (records is a view)" % viewed, out)
        self.assertEqual(self.summary(viewed), before)

    def test_a_user_id_that_is_not_utf8_names_its_folder_as_the_tables_show_it(self):
        self.collect(FIXED_DAYS[:2])
        for d in FIXED_DAYS[:2]:
            subprocess.run([gathering.SQLITE3, self.db(d.isoformat()),
                            "update records set user_id = cast(x'62ff6f62' as text) where user_id = 'bob'"], check=True)
        # The log lines name the id as it is.
        r = subprocess.run([LEDGERD, "-action", "history", "-config", self.config], env=self.env(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = "b\ufffdob"
        for tree in (FIXED_DAYS[0].isoformat(), FIXED_DAYS[0].isoformat()[:7]):
            users = read_json(os.path.join(self.tree(tree), "users", "top_users_by_request_url.table.json"))
            self.assertIn(shown, [u["user_id"] for u in users], tree)
            folders = os.listdir(os.path.join(self.tree(tree), "users").encode())
            self.assertIn(shown.encode(), folders, tree)
            self.assertNotIn(b"b\xffob", folders, tree)
            self.assertTrue(os.path.exists(os.path.join(self.tree(tree), "users", shown, "summary.json")), tree)

    def private_mounts(self):
        """The command that runs a shell in a mount namespace of its own, as root or as a mapped user; None
        when neither is allowed here."""
        probe = os.path.join(self.root, "probe")
        os.makedirs(probe)
        for prefix in (["unshare", "-m"], ["unshare", "-rm"]):
            try:
                r = subprocess.run(prefix + ["sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0"', probe],
                                   capture_output=True, timeout=30)
            except OSError:
                return None
            if r.returncode == 0:
                return prefix
        return None

    def test_a_full_disk_keeps_the_old_trees_and_fails_the_run_until_there_is_room(self):
        prefix = self.private_mounts()
        if prefix is None:
            self.skipTest("neither unshare -m nor unshare -rm may mount a tmpfs here")
        day = FIXED_DAYS[0].isoformat()
        self.collect(FIXED_DAYS[:1])
        self.collect([self.today()], action="realtime")
        out = os.path.join(self.root, "out")
        os.makedirs(os.path.join(out, "before"))
        os.makedirs(os.path.join(out, "after"))
        os.makedirs(os.path.join(out, "again"))
        # Both actions fill the trees on a small disk of their own, which is then filled up; the trees
        # are copied out before and after the second runs, and after third runs with room again.
        script = """
            mount -t tmpfs -o size=8m tmpfs "$REPORTS" || exit 90
            for action in history realtime; do "$LEDGERD" -action $action -config "$CONFIG" 2>"$OUT/first.$action"; done
            cp -a "$REPORTS/." "$OUT/before/"
            dd if=/dev/zero of="$REPORTS/filler" bs=4096 2>/dev/null
            touch "$DB"
            for action in history realtime; do
                "$LEDGERD" -action $action -config "$CONFIG" 2>"$OUT/second.$action"; echo $? >"$OUT/rc.$action"
            done
            rm "$REPORTS/filler"
            cp -a "$REPORTS/." "$OUT/after/"
            for action in history realtime; do
                "$LEDGERD" -action $action -config "$CONFIG" 2>"$OUT/third.$action"; echo $? >"$OUT/rc3.$action"
            done
            cp -a "$REPORTS/." "$OUT/again/"
        """
        env = dict(self.env(), REPORTS=self.reports, LEDGERD=LEDGERD, CONFIG=self.config, OUT=out, DB=self.db(day))
        r = subprocess.run(prefix + ["sh", "-c", script], env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)

        def files(top):
            found = {}
            for folder, _, names in os.walk(top):
                for n in names:
                    with open(os.path.join(folder, n), "rb") as f:
                        found[os.path.relpath(os.path.join(folder, n), top)] = f.read()
            return found

        before, after = files(os.path.join(out, "before")), files(os.path.join(out, "after"))
        self.assertIn(os.path.join(day, "generated.json"), before)
        self.assertIn(os.path.join("realtime", "summary.json"), before)
        self.assertEqual(sorted(after), sorted(before))
        self.assertEqual([n for n, b in after.items() if b != before[n]], [])
        for action in ("history", "realtime"):
            with open(os.path.join(out, "rc." + action)) as f:
                self.assertEqual(f.read().strip(), "1", action)
            with open(os.path.join(out, "second." + action)) as f:
                lines = texts(f.read())
            self.assertRegex(lines[-1], r"^Fatal error: the %s report tree could not be written: .*no space left on "
                                        r"device$" % (day + " day" if action == "history" else "realtime"))
        with open(os.path.join(out, "second.history")) as f:
            self.assertTrue(any(re.fullmatch(r"%s day report failed: .*no space left on device" % day, l)
                                for l in texts(f.read())))
        # With room again the day is built anew, and nothing of the failed runs is left beside the trees.
        again = files(os.path.join(out, "again"))
        for action in ("history", "realtime"):
            with open(os.path.join(out, "third." + action)) as f:
                lines = texts(f.read())
            with open(os.path.join(out, "rc3." + action)) as f:
                self.assertEqual(f.read().strip(), "0", lines)
        with open(os.path.join(out, "third.history")) as f:
            lines = texts(f.read())
        self.assertTrue(any(re.fullmatch(r"%s day report finished successfully, took \d+\.\d\d seconds" % day, l)
                            for l in lines), lines)
        self.assertEqual(sorted(again), sorted(before))
        self.assertNotEqual(again[os.path.join(day, "generated.json")], before[os.path.join(day, "generated.json")])

    def test_queries_short_of_disk_keep_the_old_tree_and_fail_the_run_until_there_is_room(self):
        prefix = self.private_mounts()
        if prefix is None:
            self.skipTest("neither unshare -m nor unshare -rm may mount a tmpfs here")
        d = FIXED_DAYS[0]
        # Enough rows that the day's queries spill their sorts into SQLite's temporary files.
        text = "".join("%s\thttp://h%d.example.com/%d/%s\tuser%d\t10.1.%d.%d\t200\n"
                       % ((datetime.datetime(d.year, d.month, d.day, 8) + datetime.timedelta(seconds=i))
                          .strftime("%Y-%m-%d %H:%M:%S.%f"), i % 5000, i, "x" * 80, i % 3, i % 200, i % 250)
                       for i in range(20000))
        subprocess.run([gathering.WRITER, self.logs], input=text, text=True, check=True, timeout=60, env=self.env())
        r = subprocess.run([gathering.GATHERD, "-action", "history", "-config", self.collector], env=self.env(),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.history()
        day = d.isoformat()
        out = os.path.join(self.root, "out")
        temp = os.path.join(self.root, "sqlite-temp")
        for folder in (os.path.join(out, "after"), temp):
            os.makedirs(folder)
        # The temporary files go to a small disk of their own, full for the second run, empty for the third.
        script = """
            mount -t tmpfs -o size=64m tmpfs "$TEMP" || exit 90
            dd if=/dev/zero of="$TEMP/filler" bs=4096 2>/dev/null
            touch "$DB"
            SQLITE_TMPDIR="$TEMP" "$LEDGERD" -action history -config "$CONFIG" 2>"$OUT/second"; echo $? >"$OUT/rc.second"
            cp -a "$REPORTS/." "$OUT/after/"
            rm "$TEMP/filler"
            SQLITE_TMPDIR="$TEMP" "$LEDGERD" -action history -config "$CONFIG" 2>"$OUT/third"; echo $? >"$OUT/rc.third"
        """
        before = {n: self.read_tree_file(n) for n in self.tree_files(self.reports)}
        env = dict(self.env(), REPORTS=self.reports, LEDGERD=LEDGERD, CONFIG=self.config, OUT=out, DB=self.db(day),
                   TEMP=temp)
        r = subprocess.run(prefix + ["sh", "-c", script], env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "second")) as f:
            second = texts(f.read())
        with open(os.path.join(out, "rc.second")) as f:
            self.assertEqual(f.read().strip(), "1", second)
        self.assertEqual(second[-1], "Fatal error: the %s day report tree could not be written: database or disk is "
                                     "full" % day)
        after = os.path.join(out, "after")
        self.assertEqual(sorted(self.tree_files(after)), sorted(before))
        self.assertEqual([n for n in before if self.read_tree_file(n, after) != before[n]], [])
        with open(os.path.join(out, "third")) as f:
            third = texts(f.read())
        with open(os.path.join(out, "rc.third")) as f:
            self.assertEqual(f.read().strip(), "0", third)
        self.assertTrue(any(re.fullmatch(r"%s day report finished successfully, took \d+\.\d\d seconds" % day, l)
                            for l in third), third)

    def tree_files(self, top):
        return [os.path.relpath(os.path.join(folder, n), top) for folder, _, names in os.walk(top) for n in names]

    def read_tree_file(self, name, top=None):
        with open(os.path.join(top or self.reports, name), "rb") as f:
            return f.read()

    # -- real time

    def test_realtime_tree_and_a_missing_database(self):
        self.collect([self.today()], action="realtime")
        r = self.run_ledgerd("-action", "realtime", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = texts(r.stderr)
        self.assertRegex(out[-2], r"^Realtime action finished successfully, took \d+\.\d\d seconds$")
        tree = self.tree("realtime")
        names = set(os.listdir(tree))
        self.assertTrue(DAY_ENTRIES - {"generated.json"} <= names, names)
        self.assertNotIn("generated.json", names)
        self.assert_figures("realtime", [os.path.join(self.stats, "realtime.sqlite")])
        self.assertFalse(os.path.exists(tree + ".temp"))
        self.assertFalse(os.path.exists(os.path.join(self.reports, "reporter.realtime.lock")))

        before = self.summary("realtime")
        os.remove(os.path.join(self.stats, "realtime.sqlite"))
        r = self.run_ledgerd("-action", "realtime", "-config", self.config)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(texts(r.stderr)[-1], "Fatal error: cannot open realtime database, file %s does not exist" %
                         os.path.join(self.stats, "realtime.sqlite"))
        self.assertEqual(self.summary("realtime"), before)
        self.assertEqual(set(os.listdir(tree)), names)
        self.assertFalse(os.path.exists(tree + ".temp"))

    # -- program

    def test_command_line_configuration_and_exit_codes(self):
        for flag in ("-h", "-help"):
            r = self.run_ledgerd(flag)
            self.assertEqual(r.returncode, 0)
            self.assertIn("Usage of ledgerd:", r.stderr)
        for args in (("-bogus",), ("-action",)):
            self.assertEqual(self.run_ledgerd(*args).returncode, 2, args)

        r = self.run_ledgerd("-product", "anything", "-action", "History", "--config=" + self.config)
        self.assertEqual(r.returncode, 1)
        out = texts(r.stderr)
        self.assertRegex(out[0], r"^Traffic Reporter 4\.9\S* \(\S+, \S+, \S+\) is starting\.\.\.$")
        self.assertEqual(out[1:], [
            "Command line arguments:", "    Product    : anything", "    Action     : History",
            "    ConfigFile : " + self.config,
            "Reporter configuration:", "  StatsDir   : " + self.stats, "  ReportsDir : " + self.reports,
            "  History:", "    Enable: true", "    RetentionDays: 60",
            "  Options:", "    Limit    : 10", "    Seconds  : 120 sec", "    YtApiKey : *** masked ***",
            "    YtCache  : ", "    YtLocal  : false",
            "Fatal error: Cannot determine action based on History"])

        self.write_config(options={"limit": -1})
        out = self.history(expect=1)
        self.assertEqual(out[-1], "Fatal error: json: cannot unmarshal number into field options.limit of type uint64")
        self.assertNotIn("Running history action...", out)

        self.write_config(reports_dir="")
        out = self.history(expect=1)
        self.assertEqual(out[-1], "Fatal error: reports_dir is empty")
        self.assertNotIn("Running history action...", out)
        self.write_config(stats_dir="")
        self.assertEqual(self.history(expect=1)[-1], "Fatal error: stats_dir is empty")
        r = self.run_ledgerd("-action", "realtime", "-config", self.config)
        self.assertEqual((r.returncode, texts(r.stderr)[-1]), (1, "Fatal error: stats_dir is empty"))

        # Disabled, the history action needs no stats folder and touches no tree.
        self.write_config(stats_dir="", history={"enable": False})
        out = self.history()
        self.assertEqual(out[-3:], ["Running history action...", "History is disabled, nothing to do.",
                                    "Traffic Reporter is stopped"])
        self.assertEqual(os.listdir(self.reports), [])

    def test_a_held_lock_gives_the_busy_text_and_blocks_only_its_action(self):
        self.collect([self.today()], action="realtime")
        lock = os.path.join(self.reports, "reporter.history.lock")
        with held_lock(lock):
            assert_busy(self, self.history(expect=1), lock, "history")
            r = self.run_ledgerd("-action", "realtime", "-config", self.config)
            self.assertEqual(r.returncode, 0, r.stderr)

if __name__ == "__main__":
    unittest.main()
