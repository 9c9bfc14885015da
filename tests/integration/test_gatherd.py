"""gatherd run for real in a temporary installation, its databases checked with the sqlite3 shell."""
import contextlib
import datetime
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from zoneinfo import ZoneInfo

import harness

GATHERD = os.path.join(harness.BIN_DIR, "gatherd")
# Writes logs through the proxy's own access-log line format and writer.
WRITER = os.path.join(harness.BUILD_DIR, "tests", "access_log_writer")
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
SQLITE3 = shutil.which("sqlite3")


def line(when, url="http://www.example.com/a", user="alice", ip="10.1.2.3", code=200):
    """One transaction for the proxy's access-log writer: its local time, URL, user, address and status."""
    return (when, url, user, ip, code)


def sql(db, query):
    r = subprocess.run([SQLITE3, "-readonly", db, query], capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return r.stdout.strip()


def read_json(path):
    with open(path) as f:
        return json.load(f)


@contextlib.contextmanager
def held_lock(path):
    """The lock file held by flock(1) for as long as the block runs."""
    holder = subprocess.Popen(["flock", path, "-c", "echo locked; exec sleep 30"], stdout=subprocess.PIPE, text=True,
                              start_new_session=True)
    try:
        if holder.stdout.readline().strip() != "locked":
            raise AssertionError("flock did not take " + path)
        yield
    finally:
        # flock and the command it runs, which holds the lock as well.
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()
        holder.stdout.close()


def assert_busy(test, out, lock, action):
    """The lines of a run that found its action's lock held."""
    test.assertIn("Cannot lock the prevent parallel run file of %s, error another instance is already running; "
                  "exiting this instance..." % lock, out)
    test.assertEqual(out[-2:], ["Another %s action is probably running, exiting..." % action,
                                "Fatal error: another instance is already running"])


def texts(stderr):
    lines = stderr.splitlines()
    for l in lines:
        assert re.match("^" + STAMP, l), l
    return [re.sub("^" + STAMP, "", l) for l in lines]


def program_data(test, prefix, folders=()):
    """Gives `test` a temporary installation: `tmp`, `root` and its data folder `data`
    (ProgramData/Mervoss/Ostrany/4.9) holding `folders`; the test cleans `tmp` up."""
    test.tmp = tempfile.TemporaryDirectory(prefix=prefix)
    test.root = test.tmp.name
    test.data = os.path.join(test.root, "ProgramData", "Mervoss", "Ostrany", "4.9")
    for d in folders:
        os.makedirs(os.path.join(test.data, d))


@unittest.skipUnless(SQLITE3, "the sqlite3 shell is not installed")
class GatherdTest(unittest.TestCase):
    TZ = "Europe/Berlin"

    def setUp(self):
        program_data(self, "ostrany-gatherd-", ("etc", "var/log", "var/log2", "var/stats"))
        self.logs = os.path.join(self.data, "var", "log")
        self.logs2 = os.path.join(self.data, "var", "log2")
        self.stats = os.path.join(self.data, "var", "stats")
        self.config = os.path.join(self.data, "etc", "collector.json")
        self.write_config()

    def tearDown(self):
        self.tmp.cleanup()

    def write_config(self, **changes):
        c = {"dialect": "ofx",
             "log_dirs": ["%ProgramData%/Mervoss/Ostrany/4.9/var/log"],
             "history": {"enable": True, "retention_days": 60},
             "realtime": {"buffer_size": 0, "seconds_count": 0, "refresh_interval": 30, "apply_ignore": False},
             "ignore": {"http_response_status_codes": [304], "http_schemes": [], "users": ["nobody"],
                        "policies": [], "ips": [], "modules": [], "domains": [".co.uk"], "strings": [],
                        "errors": {"aborted_trasactions": True, "invalid_requests": False}},
             "stats_dir": "%ProgramData%/Mervoss/Ostrany/4.9/var/stats"}
        for k, v in changes.items():
            if isinstance(v, dict):
                c[k].update(v)
            else:
                c[k] = v
        with open(self.config, "w") as f:
            json.dump(c, f)

    def run_gatherd(self, *args, preexec_fn=None, tz=None):
        env = dict(os.environ, ProgramData=os.path.join(self.root, "ProgramData"), TZ=tz or self.TZ)
        return subprocess.run([GATHERD, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60, preexec_fn=preexec_fn)

    def day(self, days_ago, tz=None):
        return (datetime.datetime.now(ZoneInfo(tz or self.TZ)) - datetime.timedelta(days=days_ago)).date()

    def write_log(self, folder, date, records):
        """The records through the proxy's writer; raw text lines go to the log of the record before them."""
        text = "".join("!" + r.rstrip("\r\n") + "\n" if isinstance(r, str) else
                       "%s\t%s\t%s\t%s\t%d\n" % (r[0].strftime("%Y-%m-%d %H:%M:%S.%f"), *r[1:]) for r in records)
        subprocess.run([WRITER, folder], input=text, text=True, check=True, timeout=60)
        path = os.path.join(folder, "%s.access.log" % date.isoformat())
        self.assertTrue(os.path.exists(path), path)
        return path

    # -- history

    def test_history_collects_each_past_day_once_and_never_today(self):
        tz = "Australia/Adelaide"  # half-hour offsets and daylight saving time
        zone = ZoneInfo(tz)
        expected = {}
        for ago, n in ((0, 3), (1, 5), (40, 7)):
            d = self.day(ago, tz)
            times = [datetime.datetime(d.year, d.month, d.day, 0, 0, 0, 250000) + datetime.timedelta(hours=3 * i)
                     for i in range(n)]
            records = [line((t)) for t in times]
            records.insert(1, line((times[0]), url="http://www.example.co.uk/"))  # ignored by domain
            records.insert(2, "not a line\r\n")
            self.write_log(self.logs, d, records)
            first = times[0].replace(tzinfo=zone).astimezone(datetime.timezone.utc)
            expected[d] = (n, first.strftime("%Y-%m-%d %H:%M:%S.%f").rstrip("0"))

        r = self.run_gatherd("-action", "history", "-config", self.config, tz=tz)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = texts(r.stderr)
        self.assertIn("Will need to collect 2 log files", out)
        self.assertIn("%s.access.log is from today and probably being written to, skipping..." %
                      self.day(0, tz).isoformat(), out)
        self.assertEqual(len([l for l in out if l.startswith("\t\twarning: cannot parse record, error: ")]), 2)
        self.assertTrue(any(re.fullmatch(r"\t0: .*%s\.access\.log collecting \d+(\.\d)? kB" %
                                         self.day(40, tz).isoformat(), l) for l in out), out)
        self.assertTrue(any(re.fullmatch(r"\t.*%s\.access\.log collected successfully, processed \S+ kB in "
                                         r"\d+\.\d\d seconds" % self.day(1, tz).isoformat(), l) for l in out), out)
        self.assertRegex(out[-2], r"^History action finished successfully, took \d+\.\d\d seconds$")
        self.assertEqual(out[-1], "Traffic Collector is stopped")

        dbs = sorted(f for f in os.listdir(self.stats) if f.endswith(".sqlite"))
        self.assertEqual(dbs, sorted("%s.sqlite" % self.day(a, tz).isoformat() for a in (1, 40)))
        for ago in (1, 40):
            d = self.day(ago, tz)
            n, first = expected[d]
            db = os.path.join(self.stats, "%s.sqlite" % d.isoformat())
            self.assertEqual(sql(db, "select count(*), min(timestamp) from records"), "%d|%s" % (n, first))
            self.assertEqual(sql(db, "select min(id), max(id), count(distinct domain) from records"),
                             "1|%d|1" % n)

        state = read_json(os.path.join(self.stats, "history.state"))
        self.assertEqual([e["name"] for e in state],
                         ["%s.access.log" % self.day(a, tz).isoformat() for a in (40, 1)])
        self.assertFalse(os.path.exists(os.path.join(self.stats, "collector.history.lock")))

        again = self.run_gatherd("-action", "history", "-config", self.config, tz=tz)
        self.assertEqual(again.returncode, 0, again.stderr)
        out = texts(again.stderr)
        for a in (40, 1):
            self.assertIn("%s.access.log is already collected, skipping..." % self.day(a, tz).isoformat(), out)
        self.assertIn("Will need to collect 0 log files", out)
        d = self.day(1, tz)
        self.assertEqual(sql(os.path.join(self.stats, "%s.sqlite" % d.isoformat()), "select count(*) from records"),
                         str(expected[d][0]))

    def test_history_too_old_and_disabled(self):
        for a in (61, -1):
            d = self.day(a)
            self.write_log(self.logs, d, [line(datetime.datetime(d.year, d.month, d.day, 12))])
        r = self.run_gatherd("-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = texts(r.stderr)
        for a in (61, -1):
            self.assertIn("%s.access.log is beyond log retention interval (too old), skipping..." %
                          self.day(a).isoformat(), out)
        self.assertEqual([f for f in os.listdir(self.stats) if f.endswith(".sqlite")], [])

        self.write_config(history={"enable": False})
        r = self.run_gatherd("-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(texts(r.stderr)[-3:], ["Running history action...", "History is disabled, nothing to do.",
                                                "Traffic Collector is stopped"])
        self.assertFalse(os.path.exists(os.path.join(self.stats, "collector.history.lock")))

    def test_a_write_error_rolls_the_log_back_and_leaves_it_uncollected(self):
        d = self.day(2)
        base = datetime.datetime(d.year, d.month, d.day, 9)
        small = self.write_log(self.logs, d, [line((base))])
        big = self.write_log(self.logs2, d, [line((base + datetime.timedelta(seconds=i)),
                                                  url="http://www.example.com/" + "x" * 2000 + str(i))
                                             for i in range(3000)])
        self.write_config(log_dirs=[self.logs, self.logs2])
        db = os.path.join(self.stats, "%s.sqlite" % d.isoformat())

        def limit():
            # Files may not grow past 256 KiB: the big log's transaction cannot be written.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))

        r = self.run_gatherd("-action", "history", "-config", self.config, preexec_fn=limit)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = texts(r.stderr)
        self.assertTrue(any(l.startswith("\t%s cannot be collected (error: " % big) for l in out), r.stderr)
        self.assertIn("\t%s collected successfully" % small, "\n".join(out))
        self.assertEqual(sql(db, "select count(*) from records"), "1")
        state = read_json(os.path.join(self.stats, "history.state"))
        self.assertEqual([e["path"] for e in state], [small])

        r = self.run_gatherd("-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("%s.access.log is already collected, skipping..." % d.isoformat(), texts(r.stderr))
        self.assertEqual(sql(db, "select count(*), count(distinct request_url), max(id) from records"),
                         "3001|3001|3001")

    def proxy_line(self, when, url, user="alice"):
        """One line as the proxy writes it, from json: non-ASCII text comes as escapes."""
        return json.dumps({"timestamp": when.strftime("%Y-%m-%dT%H:%M:%S.%f"), "session": 7, "flow": {
            "style": "proxy", "meta": {"user_ip": "10.1.2.3", "user_name": user, "cread": "10", "cwritten": "20"},
            "request": {"method": "GET", "url": url, "headers": [], "categories": "0", "policy": "default",
                        "reason": "default", "verdict": {"type": "pass", "info": {}}},
            "response": {"code": 200, "code_str": "OK"}}}) + "\r\n"

    def test_a_database_left_without_its_table_is_built_anew(self):
        d = self.day(2)
        base = datetime.datetime(d.year, d.month, d.day, 9)
        self.write_log(self.logs, d, [line(base + datetime.timedelta(seconds=i)) for i in range(3)])
        db = os.path.join(self.stats, "%s.sqlite" % d.isoformat())
        # What a creation stopped by a kill left: an empty file at the name, a part under the temporary one.
        open(db, "w").close()
        with open(db + ".temp", "wb") as f:
            f.write(b"SQLite format 3\0")
        r = self.run_gatherd("-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = texts(r.stderr)
        self.assertIn("\t\t%s holds no records table, creating it anew" % db, out)
        self.assertTrue(any(l.startswith("\t") and "collected successfully" in l for l in out), r.stderr)
        self.assertEqual(sql(db, "select count(*), max(id) from records"), "3|3")
        self.assertFalse(os.path.exists(db + ".temp"))

    def test_rows_committed_before_the_state_file_are_never_collected_twice(self):
        d2, d3 = self.day(2), self.day(3)
        # One log with a few records of the day before and many of its own day: the earlier day's
        # database is committed first.
        lines = [self.proxy_line(datetime.datetime(d3.year, d3.month, d3.day, 23, 50, s), "http://www.example.com/")
                 for s in range(3)]
        lines += [self.proxy_line(datetime.datetime(d2.year, d2.month, d2.day, 1) + datetime.timedelta(seconds=i),
                                  "http://www.example.com/" + "y" * 1500 + str(i)) for i in range(400)]
        log = os.path.join(self.logs, "%s.access.log" % d2.isoformat())
        with open(log, "w") as f:
            f.write("".join(lines))
        early = os.path.join(self.stats, "%s.sqlite" % d3.isoformat())
        late = os.path.join(self.stats, "%s.sqlite" % d2.isoformat())
        state = os.path.join(self.stats, "history.state")

        def limit():
            # The big day's commit cannot be written; the small one's can.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))

        r = self.run_gatherd("-action", "history", "-config", self.config, preexec_fn=limit)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(any(l.startswith("\t%s cannot be collected (error: cannot commit %s" % (log, late))
                            for l in texts(r.stderr)), r.stderr)
        self.assertEqual(sql(early, "select count(*) from records"), "3")
        self.assertFalse(os.path.exists(state))

        # Next the state file cannot be written: both databases hold the log, the state does not.
        os.makedirs(state + ".temp")
        r = self.run_gatherd("-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(any(l.startswith("\t%s cannot be collected (error: cannot write the state file" % log)
                            for l in texts(r.stderr)), r.stderr)
        self.assertEqual(sql(early, "select count(*) from records"), "3")
        self.assertEqual(sql(late, "select count(*) from records"), "400")

        os.rmdir(state + ".temp")
        r = self.run_gatherd("-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("\t%s collected successfully" % log, "\n".join(texts(r.stderr)))
        self.assertEqual([e["path"] for e in read_json(state)], [log])
        self.assertEqual(sql(early, "select count(*), count(distinct timestamp), max(id) from records"), "3|3|3")
        self.assertEqual(sql(late, "select count(*), count(distinct request_url), max(id) from records"),
                         "400|400|400")
        self.assertEqual(sql(late, "select path, bytes from collected_logs"), "%s|%d" % (log, os.path.getsize(log)))

    def test_links_and_fifos_are_never_followed_or_waited_on(self):
        d = self.day(2)
        elsewhere = os.path.join(self.root, "elsewhere")
        os.makedirs(elsewhere)
        # A log reached through a link, and a FIFO named like a log of another day.
        real = self.write_log(elsewhere, d, [line(datetime.datetime(d.year, d.month, d.day, 9))])
        linked = os.path.join(self.logs, os.path.basename(real))
        os.symlink(real, linked)
        fifo_log = os.path.join(self.logs, "%s.access.log" % self.day(3).isoformat())
        os.mkfifo(fifo_log)
        r = self.run_gatherd("-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = texts(r.stderr)
        self.assertIn("\t%s cannot be collected (error: open %s: not a regular file (a symbolic link)), skipping..." %
                      (linked, linked), out)
        self.assertIn("\t%s cannot be collected (error: open %s: not a regular file), skipping..." %
                      (fifo_log, fifo_log), out)
        self.assertEqual([f for f in os.listdir(self.stats) if f.endswith(".sqlite")], [])
        # The real-time action does not wait on a FIFO that is the newest log either.
        os.remove(linked)
        os.rename(fifo_log, os.path.join(self.logs, "%s.access.log" % self.day(0).isoformat()))
        r = self.run_gatherd("-action", "realtime", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(any(l.startswith("\t0: ") and "failed to connect, error open " in l and
                            l.endswith(": not a regular file, skipping...") for l in texts(r.stderr)), r.stderr)
        os.remove(os.path.join(self.logs, "%s.access.log" % self.day(0).isoformat()))

        # A link or a FIFO at a day database's name fails the log; nothing is written through the link.
        self.write_log(self.logs, d, [line(datetime.datetime(d.year, d.month, d.day, 9))])
        victim = os.path.join(elsewhere, "victim.sqlite")
        subprocess.run([SQLITE3, victim, "create table records (x)"], check=True)
        db = os.path.join(self.stats, "%s.sqlite" % d.isoformat())
        for plant in (lambda: os.symlink(victim, db), lambda: os.mkfifo(db)):
            plant()
            r = self.run_gatherd("-action", "history", "-config", self.config)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(any(l.startswith("\t%s/%s.access.log cannot be collected (error: open %s: not a regular "
                                             "file" % (self.logs, d.isoformat(), db)) for l in texts(r.stderr)),
                            r.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.stats, "history.state")))
            os.remove(db)
        self.assertEqual(sql(victim, "select count(*) from records"), "0")

        # A FIFO or a link at the lock file's name is a lock that cannot be taken.
        lock = os.path.join(self.stats, "collector.history.lock")
        for plant in (lambda: os.mkfifo(lock), lambda: os.symlink(victim, lock)):
            plant()
            r = self.run_gatherd("-action", "history", "-config", self.config)
            self.assertEqual(r.returncode, 1, r.stderr)
            out = texts(r.stderr)
            self.assertTrue(out[-3].startswith("Cannot lock the prevent parallel run file of %s, error open %s: not a "
                                               "regular file" % (lock, lock)), out)
            self.assertEqual(out[-2], "Another history action is probably running, exiting...")
            os.remove(lock)

    def test_a_line_cut_inside_a_string_is_one_bad_line(self):
        d = self.day(2)
        t = datetime.datetime(d.year, d.month, d.day, 9)
        cut = self.proxy_line(t, "http://gone.test/")
        cut = cut[:cut.index("gone.test")]  # ends inside the URL text
        # The next line holds an escaped pair of surrogates, which the complete JSON grammar reads.
        lines = [self.proxy_line(t, "http://good1.test/"), cut + "\r\n",
                 self.proxy_line(t, "http://good3.test/\U0001F600"), self.proxy_line(t, "http://good4.test/")]
        self.assertIn("\\ud83d\\ude00", lines[2])
        path = os.path.join(self.logs, "%s.access.log" % d.isoformat())
        with open(path, "w") as f:
            f.write("".join(lines))
        r = self.run_gatherd("-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len([l for l in texts(r.stderr) if l.startswith("\t\twarning: cannot parse record")]), 1,
                         r.stderr)
        db = os.path.join(self.stats, "%s.sqlite" % d.isoformat())
        self.assertEqual(sql(db, "select group_concat(request_url, ' ') from records order by id"),
                         "http://good1.test/ http://good3.test/\U0001F600 http://good4.test/")

    def test_bytes_that_are_not_utf8_are_stored_as_replacement_characters(self):
        d = self.day(2)
        t = datetime.datetime(d.year, d.month, d.day, 9)
        # Written by something other than the proxy: raw bytes inside the JSON strings, valid UTF-8
        # (é) beside a stray continuation byte, a cut-off sequence and an overlong form.
        raw = self.proxy_line(t, "http://bad.test/A", user="BOB").encode()
        raw = raw.replace(b"/A", b"/\xc3\xa9\x80x\xe2\x82y\xc0\xaf").replace(b"BOB", b"b\xffb")
        path = os.path.join(self.logs, "%s.access.log" % d.isoformat())
        with open(path, "wb") as f:
            f.write(self.proxy_line(t, "http://good.test/").encode() + raw)
        r = self.run_gatherd("-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        db = os.path.join(self.stats, "%s.sqlite" % d.isoformat())
        got = subprocess.run([SQLITE3, "-readonly", db, "select hex(request_url), hex(user_name) from records order by id"],
                             capture_output=True, text=True, timeout=20, check=True).stdout.split()
        fffd = "\ufffd"
        self.assertEqual([bytes.fromhex(h).decode("utf-8") for h in got[1].split("|")],
                         ["http://bad.test/\u00e9" + fffd + "x" + fffd * 2 + "y" + fffd * 2, "b" + fffd + "b"])

    # -- real time

    def test_realtime_merges_the_newest_logs_of_two_folders_within_the_window(self):
        d = self.day(0)
        t0 = datetime.datetime(d.year, d.month, d.day, 10, 0, 0)
        # The older log of the first folder is not read.
        self.write_log(self.logs, self.day(1), [line((t0 - datetime.timedelta(days=1)), url="http://old.test/")])
        self.write_log(self.logs, d, [line((t0 + datetime.timedelta(seconds=s)), url="http://a.test/%d" % s)
                                      for s in (0, 30, 61, 100)])
        self.write_log(self.logs2, d,
                       [line((t0 + datetime.timedelta(seconds=s, microseconds=500000)),
                             url="http://b.test/%d" % s, user="") for s in (40, 45, 110)])
        self.write_config(log_dirs=[self.logs, self.logs2], realtime={"seconds_count": 60})
        r = self.run_gatherd("-action", "realtime", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = texts(r.stderr)
        self.assertIn("Will need to collect realtime records from 2 log files", out)
        self.assertRegex(out[-2], r"^Realtime action finished successfully, took \d+\.\d\d seconds$")
        db = os.path.join(self.stats, "realtime.sqlite")
        # The newest record is b/110 (10:01:50.5); the cut-off 10:00:50.5 keeps 61, 100 and 110.
        self.assertEqual(sql(db, "select group_concat(id || ' ' || request_url, ',') from records order by id"),
                         "1 http://a.test/61,2 http://a.test/100,3 http://b.test/110")
        self.assertFalse(os.path.exists(db + ".temp"))

        # Without a window every record read is kept; a user-less record is stored unless ignoring applies.
        self.write_config(log_dirs=[self.logs, self.logs2], realtime={"buffer_size": 0},
                          ignore={"users": []})
        r = self.run_gatherd("-action", "realtime", "-config", self.config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sql(db, "select count(*) from records"), "7")
        self.write_config(log_dirs=[self.logs, self.logs2], realtime={"apply_ignore": True},
                          ignore={"domains": ["b.test"]})
        r = self.run_gatherd("-action", "realtime", "-config", self.config)
        self.assertEqual(sql(db, "select count(*), min(domain) from records"), "4|a.test")

    def test_realtime_with_nothing_read_keeps_the_database(self):
        db = os.path.join(self.stats, "realtime.sqlite")
        with open(db, "wb") as f:
            f.write(b"previous")
        for logs in ([], ["not json\r\n"]):
            if logs:
                # Lines before any transaction go to the log of the writer's zero date.
                self.write_log(self.logs, datetime.date(1970, 1, 1), logs)
            r = self.run_gatherd("-action", "realtime", "-config", self.config)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = texts(r.stderr)
            self.assertIn("no entries were read from recent logs, try again later.", out)
            with open(db, "rb") as f:
                self.assertEqual(f.read(), b"previous")

    def test_realtime_target_that_cannot_be_replaced_fails_after_four_attempts(self):
        self.write_log(self.logs, datetime.date(2024, 5, 1), [line(datetime.datetime(2024, 5, 1, 10))])
        target = os.path.join(self.stats, "realtime.sqlite")
        os.makedirs(os.path.join(target, "inside"))
        started = time.monotonic()
        r = self.run_gatherd("-action", "realtime", "-config", self.config)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertGreaterEqual(time.monotonic() - started, 6)
        out = texts(r.stderr)
        temp = target + ".temp"
        failures = [l for l in out if l.startswith("Cannot rename temporary realtime database %s to target %s, "
                                                   "error: " % (temp, target))]
        self.assertEqual(len(failures), 4, r.stderr)
        self.assertTrue(out[-1].startswith("Fatal error: rename "), out[-1])
        self.assertTrue(os.path.isdir(os.path.join(target, "inside")))

    # -- program

    def test_command_line_exit_codes_and_log_lines(self):
        for flag in ("-h", "-help"):
            r = self.run_gatherd(flag)
            self.assertEqual(r.returncode, 0)
            self.assertIn("Usage of gatherd:", r.stderr)
            self.assertIn("  -product string\n    \thv, halvane, ofx, ostrany, bq, brisel\n", r.stderr)
        for args in (("-bogus",), ("-action",)):
            self.assertEqual(self.run_gatherd(*args).returncode, 2, args)

        r = self.run_gatherd("-product", "anything", "-action", "History", "--config=" + self.config)
        self.assertEqual(r.returncode, 1)
        out = texts(r.stderr)
        self.assertRegex(out[0], r"^Traffic Collector 4\.9\S* \(\S+, \S+, \S+\) is starting\.\.\.$")
        self.assertEqual(out[1:5], ["Command line arguments:", "    Product    : anything", "    Action     : History",
                                    "    ConfigFile : " + self.config])
        self.assertEqual(out[5:], [
            "Collector configuration:", "  StatsDir : " + self.stats, "  Dialect  : ofx", "  LogDir   : " + self.logs,
            "  History:", "    Enable: true", "    RetentionDays: 60",
            "  Realtime:", "    BufferSize: 0 bytes", "    SecondsCount: 0 sec", "    RefreshInterval: 30 sec",
            "    ApplyIgnore: false",
            "  Ignore:", "    HttpResponseStatusCodes: 304", "    HttpSchemes: ", "    Users: nobody",
            "    Policies: ", "    IpAddresses: ", "    Modules: ", "    Domains: .co.uk", "    Strings: ",
            "    Errors / AbortedTrasactions: true", "    Errors / InvalidRequests: false",
            "Fatal error: Cannot determine action based on History"])

        missing = os.path.join(self.root, "none.json")
        r = self.run_gatherd("-action", "history", "-config", missing)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(texts(r.stderr)[-1], "^Fatal error: .*none.json")
        self.assertNotIn("Running history action...", texts(r.stderr))

        with open(self.config, "w") as f:
            f.write('{"history": {"enable": "yes"}}')
        r = self.run_gatherd("-action", "history", "-config", self.config)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(texts(r.stderr)[-1], "Fatal error: json: cannot unmarshal string into field "
                                              "history.enable of type bool")

    def test_a_held_lock_gives_the_busy_text_and_blocks_only_its_action(self):
        lock = os.path.join(self.stats, "collector.history.lock")
        with held_lock(lock):
            r = self.run_gatherd("-action", "history", "-config", self.config)
            self.assertEqual(r.returncode, 1)
            assert_busy(self, texts(r.stderr), lock, "history")
            self.write_log(self.logs, datetime.date(2024, 5, 1), [line(datetime.datetime(2024, 5, 1, 10))])
            r = self.run_gatherd("-action", "realtime", "-config", self.config)
            self.assertEqual(r.returncode, 0, r.stderr)

if __name__ == "__main__":
    unittest.main()
