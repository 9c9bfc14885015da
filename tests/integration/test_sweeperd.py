"""sweeperd run for real in a temporary installation, with items dated relative to today."""
import datetime
import json
import os
import shutil
import subprocess
import time
import unittest
from zoneinfo import ZoneInfo

import harness
import test_gatherd as gathering
import test_ledgerd as reporting
from test_gatherd import assert_busy, held_lock, read_json, texts

SWEEPERD = os.path.join(harness.BIN_DIR, "sweeperd")
FAKETIME = shutil.which("faketime")
RETENTION = 30


def entries(folder):
    """Every path below the folder, relative, links included but not followed."""
    out = set()
    for root, dirs, files in os.walk(folder):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(root, n), folder))
    return out


class Installation(unittest.TestCase):
    TZ = "Europe/Berlin"

    def setUp(self):
        gathering.program_data(self, "ostrany-sweeperd-", ("etc", "var/log", "var/stats", "var/reports"))
        self.logs = os.path.join(self.data, "var", "log")
        self.stats = os.path.join(self.data, "var", "stats")
        self.reports = os.path.join(self.data, "var", "reports")
        self.config = os.path.join(self.data, "etc", "purger.json")
        self.outside = os.path.join(self.root, "outside")
        os.makedirs(self.outside)
        self.write_config()
        # Items are dated from today: keep a run from straddling local midnight.
        now = datetime.datetime.now(ZoneInfo(self.TZ))
        to_midnight = (datetime.datetime.combine(now.date() + datetime.timedelta(days=1), datetime.time(),
                                                 now.tzinfo) - now).total_seconds()
        if to_midnight < 20:
            time.sleep(to_midnight + 1)

    def tearDown(self):
        self.tmp.cleanup()

    def write_config(self, **changes):
        c = {"enable": True, "retention_days": RETENTION, "purge_logs": True, "purge_reports": True,
             "purge_stats": True,
             "stats_dir": "%ProgramData%/Mervoss/Ostrany/4.9/var/stats",
             "reports_dir": "%ProgramData%/Mervoss/Ostrany/4.9/var/reports",
             "log_dirs": ["%ProgramData%/Mervoss/Ostrany/4.9/var/log",
                          "%ProgramData%/Mervoss/Ostrany/4.9/var/log.not-yet"],
             # Settings of the other traffic programs in the same file are not read.
             "dialect": "ofx", "history": {"enable": True}}
        c.update(changes)
        with open(self.config, "w") as f:
            json.dump(c, f)

    def env(self):
        return dict(os.environ, ProgramData=os.path.join(self.root, "ProgramData"), TZ=self.TZ)

    def run_sweeperd(self, *args, faketime=None):
        cmd = [SWEEPERD, *args]
        if faketime:
            cmd = [FAKETIME, faketime] + cmd
        return subprocess.run(cmd, env=self.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def purge(self, **kw):
        return self.run_sweeperd("-action", "purge", "-config", self.config, **kw)

    def day(self, days_ago):
        return (datetime.datetime.now(ZoneInfo(self.TZ)) - datetime.timedelta(days=days_ago)).date()

    def touch(self, path, content="x"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
        return path

    def day_items(self, d):
        """A log, a database and a day tree of one date."""
        log = self.touch(os.path.join(self.logs, "%s.access.log" % d.isoformat()))
        db = self.touch(os.path.join(self.stats, "%s.sqlite" % d.isoformat()))
        tree = os.path.join(self.reports, d.isoformat())
        self.touch(os.path.join(tree, "users", "alice", "summary.json"), "{}")
        self.touch(os.path.join(tree, "generated.json"), "{}")
        return log, db, tree


class SweeperdTest(Installation):

    # The age rule as the program must apply it, for the lines it must log.
    def expected(self, kind, path, reference, now, folder=False, announce=False):
        if now < reference:
            return ["skipping %s %s because its date %s is from the future ..." %
                    (kind, path, reference.strftime("%Y-%m-%d %H:%M:%S %z %Z"))], True
        age = int((now - reference).total_seconds() // 86400)
        if age > RETENTION:
            lines = ["deleting %s %s..." % ("folder" if folder else "file", path)]
            if announce:
                lines.insert(0, "will remove %s %s as it beyond retention limits (age %d > retention %d) ..." %
                             (kind, path, age, RETENTION))
            return lines, False
        return ["skipping %s %s as it is still within retention limits (age %d < retention %d) ..." %
                (kind, path, age, RETENTION)], True

    def test_expired_items_go_and_everything_else_stays(self):
        zone = ZoneInfo(self.TZ)
        for ago in (31, 30, -1):
            self.day_items(self.day(ago))
        today = self.day(0)
        months = []
        for back in (0, 1, 2):  # this month, last month, the month before
            y, m = today.year, today.month - back
            while m < 1:
                y, m = y - 1, m + 12
            months.append((y, m))
            self.touch(os.path.join(self.reports, "%04d-%02d" % (y, m), "days.json"), "[]")
        for y in (today.year, today.year - 1):
            self.touch(os.path.join(self.reports, "%04d" % y, "months.json"), "[]")
        kept_anyway = {
            self.stats: ["realtime.sqlite", "history.state", "collector.history.lock", "collector.realtime.lock",
                         "%s.sqlite-journal" % self.day(40).isoformat()],
            self.reports: ["realtime/summary.json", "%s.temp/summary.json" % self.day(40).isoformat(),
                           "reporter.history.lock", "reporter.realtime.lock", "days.json"],
            self.logs: ["notes.txt", "%s.access.log.gz" % self.day(40).isoformat()],
        }
        for folder, names in kept_anyway.items():
            for n in names:
                self.touch(os.path.join(folder, n))
        before = {f: entries(f) for f in (self.logs, self.stats, self.reports)}

        now = datetime.datetime.now(zone)
        r = self.purge()
        self.assertEqual(r.returncode, 0, r.stderr)
        out = texts(r.stderr)

        self.assertRegex(out[0], r"^Traffic Purger 4\.9\S* \(\S+, \S+, \S+\) is starting\.\.\.$")
        self.assertEqual(out[1:17], [
            "Command line arguments:", "    Product    : ", "    Action     : purge", "    ConfigFile : " + self.config,
            "  Purger:", "    Enable        : true", "    RetentionDays : 30 days", "    PurgeLogs     : true",
            "    PurgeReports  : true", "    PurgeStats    : true", "    StatsDir      : " + self.stats,
            "    ReportsDir    : " + self.reports, "    LogDir        : " + self.logs,
            "    LogDir        : " + self.logs + ".not-yet",
            "Running purge action...", "Purging log files older than 30 days..."])
        self.assertEqual(out[-2:], ["Purge action finished successfully", "Traffic Purger is stopped"])

        def midnight(d):
            return datetime.datetime(d.year, d.month, d.day, tzinfo=zone)

        # Per step, oldest first: every decision is logged first, then the deletions follow in that order.
        expect_gone = set()
        steps = {"logs": [], "stats": [], "days": [], "months": [], "years": []}

        def judge(step, kind, path, reference, folder=False, announce=False):
            lines, kept = self.expected(kind, path, reference, now, folder, announce)
            steps[step].append(lines)
            if not kept:
                expect_gone.add(path)

        for ago in (31, 30, -1):
            d = self.day(ago)
            judge("logs", "log file", os.path.join(self.logs, "%s.access.log" % d), midnight(d))
            judge("stats", "stats file", os.path.join(self.stats, "%s.sqlite" % d), midnight(d))
            judge("days", "reports folder", os.path.join(self.reports, d.isoformat()), midnight(d), True)
        for y, m in reversed(months):
            last = (datetime.date(y + m // 12, m % 12 + 1, 1) - datetime.timedelta(days=1))
            judge("months", "reports folder", os.path.join(self.reports, "%04d-%02d" % (y, m)), midnight(last), True)
        for y in (today.year - 1, today.year):
            judge("years", "reports folder", os.path.join(self.reports, "%04d" % y),
                  midnight(datetime.date(y, 12, 31)), True, True)

        def sequence(*names):
            out = []
            for n in names:
                out += [l for g in steps[n] for l in g if not l.startswith("deleting ")]
                out += [l for g in steps[n] for l in g if l.startswith("deleting ")]
            return out

        def section(first, last):
            return out[out.index(first) + 1:out.index(last)]

        self.assertEqual(section("Purging log files older than 30 days...", "Purging of logs completed successfully"),
                         sequence("logs"))
        self.assertEqual(section("Purging stats databases older than 30 days...",
                                 "Purging of stats completed successfully"), sequence("stats"))
        self.assertEqual(section("Purging reports folders older than 30 days...",
                                 "Purging of reports completed successfully"), sequence("days", "months", "years"))
        d = self.day(31)
        self.assertLessEqual({os.path.join(self.logs, "%s.access.log" % d), os.path.join(self.stats, "%s.sqlite" % d),
                              os.path.join(self.reports, d.isoformat())}, expect_gone)

        for folder, names in before.items():
            gone = {n for n in names if any(os.path.join(folder, n) == g or os.path.join(folder, n).startswith(g + "/")
                                            for g in expect_gone)}
            self.assertEqual(entries(folder), names - gone, folder)
        self.assertIn("skipping log file %s/%s.access.log as it is still within retention limits (age 30 < retention "
                      "30) ..." % (self.logs, self.day(30)), out)
        tomorrow = self.day(-1)
        self.assertIn("skipping reports folder %s/%s because its date %s 00:00:00 %s is from the future ..." %
                      (self.reports, tomorrow, tomorrow, midnight(tomorrow).strftime("%z %Z")), out)
        self.assertFalse(os.path.exists(os.path.join(self.stats, "purger.lock")))

    def test_disabled_action_and_disabled_passes(self):
        log, db, tree = self.day_items(self.day(60))
        self.write_config(enable=False)
        r = self.purge()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(texts(r.stderr)[-3:], ["Running purge action...", "Purger is disabled, nothing to do.",
                                                "Traffic Purger is stopped"])
        self.write_config(purge_logs=False, purge_stats=False, purge_reports=False)
        r = self.purge()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(texts(r.stderr)[-6:], [
            "Running purge action...", "Purging of logs is disabled, nothing to do",
            "Purging of stats is disabled, nothing to do", "Purging of reports is disabled, nothing to do",
            "Purge action finished successfully", "Traffic Purger is stopped"])
        for p in (log, db, tree):
            self.assertTrue(os.path.exists(p), p)
        self.assertEqual(os.listdir(self.stats), [os.path.basename(db)])

    def test_command_line_and_fatal_settings(self):
        for flag in ("-h", "-help"):
            r = self.run_sweeperd(flag)
            self.assertEqual(r.returncode, 0)
            self.assertIn("Usage of sweeperd:", r.stderr)
            self.assertIn("  -action string\n    \tonly purge for now\n", r.stderr)
        for args in (("-bogus",), ("-config",)):
            self.assertEqual(self.run_sweeperd(*args).returncode, 2, args)

        log, db, tree = self.day_items(self.day(60))
        r = self.run_sweeperd("-product", "anything", "-action", "Purge", "-config", self.config)
        self.assertEqual(r.returncode, 1)
        out = texts(r.stderr)
        self.assertEqual(out[1:3], ["Command line arguments:", "    Product    : anything"])
        self.assertEqual(out[-2:], ["    LogDir        : " + self.logs + ".not-yet",
                                    "Fatal error: Cannot determine action based on Purge"])

        r = self.run_sweeperd("-action", "purge", "-config", os.path.join(self.root, "none.json"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(texts(r.stderr)[-1], "^Fatal error: .*none.json")
        self.assertNotIn("  Purger:", texts(r.stderr))

        cases = [
            ({"retention_days": -1}, "retention_days cannot be negative: -1"),
            ({"retention_days": "30"}, None),
            ({"stats_dir": ""}, "stats_dir cannot be empty"),
            ({"stats_dir": "", "enable": False}, "stats_dir cannot be empty"),
            ({"reports_dir": ""}, "reports_dir cannot be empty"),
            ({"log_dirs": [self.logs, ""]}, "log_dirs cannot hold an empty folder"),
        ]
        for changes, error in cases:
            self.write_config(**changes)
            r = self.purge()
            self.assertEqual(r.returncode, 1, changes)
            out = texts(r.stderr)
            if error:
                self.assertEqual(out[-2:], ["Running purge action...", "Fatal error: " + error], changes)
            else:
                self.assertRegex(out[-1], "^Fatal error: json: .*retention_days")
        # An empty folder of a pass that is off is never read.
        self.write_config(reports_dir="", purge_reports=False, log_dirs=[""], purge_logs=False, purge_stats=False)
        self.assertEqual(self.purge().returncode, 0)
        for p in (log, db, tree):
            self.assertTrue(os.path.exists(p), p)
        self.assertEqual(os.listdir(self.stats), [os.path.basename(db)])

    def test_the_lock(self):
        missing = os.path.join(self.root, "no-stats")
        for enable in (True, False):
            self.write_config(stats_dir=missing, enable=enable)
            r = self.purge()
            self.assertEqual(r.returncode, 1)
            lock = os.path.join(missing, "purger.lock")
            self.assertEqual(texts(r.stderr)[-3:], [
                "Cannot lock the prevent parallel run file of %s, error open %s: no such file or directory; exiting "
                "this instance..." % (lock, lock),
                "Another purge action is probably running, exiting...",
                "Fatal error: open %s: no such file or directory" % lock])

        self.write_config()
        log, db, tree = self.day_items(self.day(60))
        lock = os.path.join(self.stats, "purger.lock")
        with held_lock(lock):
            r = self.purge()
            self.assertEqual(r.returncode, 1)
            assert_busy(self, texts(r.stderr), lock, "purge")
            for p in (log, db, tree):
                self.assertTrue(os.path.exists(p), p)
        r = self.purge()
        self.assertEqual(r.returncode, 0, r.stderr)
        for p in (log, db, tree):
            self.assertFalse(os.path.exists(p), p)

    def test_stray_names_links_and_folders_that_cannot_be_listed(self):
        old = self.day(45)
        log, db, tree = self.day_items(old)
        bad_names = ["2025-02-30", "2025-13"]
        for n in bad_names:
            self.touch(os.path.join(self.reports, n, "summary.json"))
        self.touch(os.path.join(self.stats, "2025-02-30.sqlite"))
        self.touch(os.path.join(self.logs, "2025-02-30.access.log"))
        # Links named like expired items, and a link inside an expired tree, all pointing at kept data.
        precious = self.touch(os.path.join(self.outside, "precious", "summary.json"), "precious")
        expired = self.day(50).isoformat()
        os.symlink(os.path.dirname(precious), os.path.join(self.reports, expired))
        os.symlink(precious, os.path.join(self.logs, expired + ".access.log"))
        os.symlink(precious, os.path.join(self.stats, expired + ".sqlite"))
        os.symlink(self.outside, os.path.join(tree, "users", "elsewhere"))
        # A database that cannot be deleted: a folder of that name with something in it.
        stuck = os.path.join(self.stats, "%s.sqlite" % self.day(55))
        self.touch(os.path.join(stuck, "inside"))

        r = self.purge()
        self.assertEqual(r.returncode, 0, r.stderr)
        out = texts(r.stderr)
        for n in bad_names:
            self.assertIn("skipping reports folder %s/%s because its name is not a valid date ..." % (self.reports, n),
                          out)
            self.assertTrue(os.path.isdir(os.path.join(self.reports, n)))
        self.assertIn("skipping stats file %s/2025-02-30.sqlite because its name is not a valid date ..." % self.stats,
                      out)
        self.assertIn("skipping log file %s/2025-02-30.access.log because its name is not a valid date ..." %
                      self.logs, out)
        self.assertIn("cannot delete %s: remove %s: directory not empty" % (stuck, stuck), out)
        for p in (log, db, tree, os.path.join(self.logs, expired + ".access.log"),
                  os.path.join(self.stats, expired + ".sqlite")):
            self.assertFalse(os.path.lexists(p), p)
        self.assertTrue(os.path.islink(os.path.join(self.reports, expired)))
        with open(precious) as f:
            self.assertEqual(f.read(), "precious")
        self.assertTrue(os.path.isdir(stuck))

        # A log folder that is no folder: that pass ends with errors, the others still run, the run fails.
        not_a_folder = self.touch(os.path.join(self.data, "var", "log.file"))
        self.write_config(log_dirs=[not_a_folder, self.logs])
        again = self.day_items(self.day(45))
        r = self.purge()
        self.assertEqual(r.returncode, 1)
        out = texts(r.stderr)
        self.assertIn("cannot list %s: open %s: not a directory" % (not_a_folder, not_a_folder), out)
        self.assertIn("Purging of logs finished with errors", out)
        self.assertNotIn("Purging of logs completed successfully", out)
        self.assertIn("Purging of reports completed successfully", out)
        self.assertEqual(out[-1], "Fatal error: Purge action finished with errors")
        for p in again:
            self.assertFalse(os.path.exists(p), p)
        self.assertFalse(os.path.exists(os.path.join(self.stats, "purger.lock")))

    @unittest.skipUnless(FAKETIME, "faketime is not installed (scripts/install-deps)")
    @unittest.skipIf(harness.SANITIZED, "faketime's preload does not mix with the sanitizer runtime")
    def test_age_counts_elapsed_hours_across_a_clock_change(self):
        # 29 March 2026 has 23 hours in Berlin: its items are one whole day old only at 01:00 on the 30th.
        self.write_config(retention_days=0)
        items = self.day_items(datetime.date(2026, 3, 29))
        r = self.purge(faketime="2026-03-30 00:30:00")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("skipping stats file %s/2026-03-29.sqlite as it is still within retention limits (age 0 < "
                      "retention 0) ..." % self.stats, texts(r.stderr))
        for p in items:
            self.assertTrue(os.path.exists(p), p)
        r = self.purge(faketime="2026-03-30 01:00:05")
        self.assertEqual(r.returncode, 0, r.stderr)
        for p in items:
            self.assertFalse(os.path.exists(p), p)


@unittest.skipUnless(gathering.SQLITE3, "the sqlite3 shell is not installed")
class PipelineTest(Installation):
    """gatherd collects, ledgerd reports, sweeperd removes the expired day, ledgerd rebuilds its month."""

    def setUp(self):
        self.TZ = reporting.zone_far_from_midnight()
        super().setUp()

    def run_program(self, program, config, action):
        r = subprocess.run([program, "-action", action, "-config", config], env=self.env(),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return texts(r.stderr)

    def write(self, name, settings):
        path = os.path.join(self.data, "etc", name)
        with open(path, "w") as f:
            json.dump(settings, f)
        return path

    def test_the_expired_day_leaves_every_stage_and_its_month_is_rebuilt_without_it(self):
        # The expired day and the oldest kept one share a month, which therefore stays.
        retention = 30 if self.day(30).day != 1 else 29
        expired, kept, yesterday = self.day(retention + 1), self.day(retention), self.day(1)
        text = ""
        for d in (expired, kept, yesterday):
            for h in (9, 14):
                t = datetime.datetime(d.year, d.month, d.day, h, 30)
                text += "%s\thttp://www.example.com/%d\talice\t10.1.2.3\t200\n" % (t.strftime("%Y-%m-%d %H:%M:%S.%f"), h)
        subprocess.run([gathering.WRITER, self.logs], input=text, text=True, check=True, timeout=60, env=self.env())
        collector = self.write("collector.json", {
            "dialect": "ofx", "log_dirs": [self.logs], "history": {"enable": True, "retention_days": 36500},
            "realtime": {"seconds_count": 0}, "stats_dir": self.stats})
        reporter = self.write("reporter.json", {
            "stats_dir": self.stats, "reports_dir": self.reports, "history": {"enable": True},
            "options": {"limit": 10, "seconds": 120}})
        self.write_config(retention_days=retention, log_dirs=[self.logs])
        self.run_program(gathering.GATHERD, collector, "history")
        self.run_program(reporting.LEDGERD, reporter, "history")

        month = expired.strftime("%Y-%m")
        days_json = os.path.join(self.reports, month, "days.json")
        in_month = [d.isoformat() for d in (kept, yesterday) if d.strftime("%Y-%m") == month]
        self.assertEqual(read_json(days_json), sorted([expired.isoformat()] + in_month))
        before = {f: entries(f) for f in (self.logs, self.stats, self.reports)}
        gone = {self.logs: "%s.access.log" % expired, self.stats: "%s.sqlite" % expired,
                self.reports: expired.isoformat()}

        out = self.run_program(SWEEPERD, self.config, "purge")
        for folder, name in gone.items():
            self.assertIn("deleting %s %s..." % ("folder" if folder == self.reports else "file",
                                                 os.path.join(folder, name)), out)
            left = {n for n in before[folder] if n != name and not n.startswith(name + "/")}
            self.assertEqual(entries(folder), left, folder)
        self.assertEqual(len([l for l in out if l.startswith("deleting ")]), 3, out)

        out = self.run_program(reporting.LEDGERD, reporter, "history")
        self.assertIn("%s month report is starting..." % month, out)
        self.assertFalse(os.path.exists(os.path.join(self.reports, expired.isoformat())))
        self.assertEqual(read_json(days_json), in_month)
        summary = read_json(os.path.join(self.reports, month, "summary.json"))
        self.assertEqual(summary["request_url"], 2 * len(in_month))


if __name__ == "__main__":
    unittest.main()
