"""sorterd run for real in a temporary installation against a stand-in for the AI service on loopback."""
import datetime
import hashlib
import http.server
import json
import os
import subprocess
import threading
import time
import unittest

import harness
from test_gatherd import SQLITE3, held_lock, program_data, texts

SORTERD = os.path.join(harness.BIN_DIR, "sorterd")
KEY = "sk-test-7c1e5a9b"
SCHEMA = """CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, timestamp DATETIME NOT NULL,
milliseconds INTEGER NOT NULL, session INTEGER NOT NULL, user_id VARCHAR(128) NOT NULL, user_ip VARCHAR(128) NOT NULL,
user_name varchar(128) NOT NULL, request_size INTEGER NOT NULL, response_size INTEGER NOT NULL,
response_code INTEGER NOT NULL, response_status VARCHAR(128) NOT NULL, response_time INTEGER NOT NULL,
request_method VARCHAR(64) NOT NULL, categories INTEGER NOT NULL, verdict VARCHAR(254) NOT NULL,
scan_time INTEGER NOT NULL, policy VARCHAR(128) NOT NULL, member VARCHAR(128) NOT NULL, module VARCHAR(128) NOT NULL,
param1 VARCHAR(254) NOT NULL, param2 VARCHAR(254) NOT NULL, domain VARCHAR(254) NOT NULL,
request_url VARCHAR(4096) NOT NULL);"""
DONE_10 = ("AI Domain Recategorizer is completed successfully, some domains were categorized, need to reload the "
           "ICAP services")
DONE_0 = "AI Domain Recategorizer is completed successfully, no domains were categorized, doing nothing"
MUSIC = 1 << 32  # the bit of "music_radio" in the category table
# The category table in ascending bit order: the enumeration the model is offered, withheld names aside.
CATEGORIES = ["adult_themes_sexuality", "advertising", "alcohol_tobacco", "arts_society_culture", "transportation",
              "banking_insurance_finance", "blogs_personal", "business_services_industry", "classifieds_auctions",
              "content_delivery_networks", "cracks_hacking_illegal", "dating", "drugs", "ecommerce_shopping",
              "education_science_research", "entertainment_humor_hobby", "expired_parked", "fashion_beauty_cosmetics",
              "file_storage", "food_dining_restaurants", "forums_message_boards", "gambling", "games",
              "generic_non_categorized", "government", "hate_discrimination_violence", "health_medicine_fitness",
              "jobs_employment_career", "messaging_chat", "music_radio", "network_infrastructure", "news_media",
              "nudity_pornography", "p2p_file_sharing", "photo_sharing", "politics", "proxy_anonymizer",
              "real_estate_home_interior", "religious", "search_engines", "self_harm", "social_networking",
              "software_technology_hardware", "sports", "travel", "user_tracking", "streaming_video_television",
              "weapons", "webmail", "crypto_currency_mining", "generative_ai"]


def prompt(domain):
    return ("\n\t\tCategorize the following internet domain.\n\n\t\tRules:\n"
            "\t\t- Return confidence between 0 and 1.\n"
            "\t\t- Confidence should represent certainty in the assigned categories.\n"
            "\t\t- If uncertain, return fewer categories or an empty array.\n"
            "\t\t- Keep explanations brief.\n\n\t\tDomain:\n\t\t" + domain + "\n\t")


class StandIn:
    """POST /v1/responses answered per domain from a script; every request is recorded."""

    def __init__(self):
        self.script = {}
        self.redirect = None  # when set, every request is sent on there with a 307
        self.bodies = []
        self.auth = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.bodies.append(body.decode())
                outer.auth.append(self.headers.get("Authorization"))
                if outer.redirect:
                    self.send_response(307)
                    self.send_header("Location", outer.redirect)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path != "/v1/responses" or self.headers.get("Authorization") != "Bearer " + KEY:
                    return self.answer(401, {"error": {"message": "bad key or path"}})
                domain = json.loads(body)["input"].strip().splitlines()[-1].strip()
                what = outer.script.get(domain, ("500",))
                if what[0] == "stall":
                    time.sleep(5)  # past the client's time-out, which has closed the connection by then
                    return
                if what[0] == "500":
                    return self.answer(500, {"error": {"message": "the model is overloaded"}})
                if what[0] == "malformed":
                    return self.answer(200, outer.wrap('{"domain": "x", "categories": ['))
                cats, conf, comment = what
                return self.answer(200, outer.wrap(json.dumps(
                    {"domain": domain, "categories": cats, "confidence": conf, "comment": comment})))

            def answer(self, status, obj):
                data = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/v1" % self.server.server_address[1]

    @staticmethod
    def wrap(text):
        return {"output": [{"type": "message", "content": [{"type": "output_text", "text": text}]}]}

    def asked(self):
        return [json.loads(b)["input"].strip().splitlines()[-1].strip() for b in self.bodies]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def day(back):
    return (datetime.date.today() - datetime.timedelta(days=back)).isoformat()


def category_db(folder, tables, lower_raw=False):
    """A category database in folder: {table: [(name, category bits)]}."""
    files = []
    for name, rows in tables.items():
        text = "name,categories\n" + "".join("%s,%d\n" % r for r in rows)
        with open(os.path.join(folder, name + ".csv"), "w") as f:
            f.write(text)
        digest = hashlib.md5(text.encode()).hexdigest()
        files.append({"name": name, "raw": digest if lower_raw else digest.upper(), "pack": "00"})
    with open(os.path.join(folder, "index.json"), "w") as f:
        json.dump({"module": "cats", "format": "csv", "created": "2026-12-01T00:00:00Z", "files": files}, f)


def stats_day(folder, back, rows):
    """Successful uncategorized CONNECT requests: (domain, count)."""
    path = os.path.join(folder, day(back) + ".sqlite")
    sql = [SCHEMA, "BEGIN;"]
    for domain, count in rows:
        for _ in range(count):
            sql.append("INSERT INTO records (timestamp, milliseconds, session, user_id, user_ip, user_name, "
                       "request_size, response_size, response_code, response_status, response_time, "
                       "request_method, categories, verdict, scan_time, policy, member, module, param1, param2, "
                       "domain, request_url) VALUES ('%s 10:00:00', 0, 7, 'alice', '10.0.0.1', '', 0, 0, 200, "
                       "'OK', 5, 'CONNECT', 0, 'forward', 0, 'default', '', '', '', '', '%s', '%s:443');"
                       % (day(back), domain, domain))
    sql.append("COMMIT;")
    subprocess.run([SQLITE3, "-bail", path], input="\n".join(sql), text=True, check=True)


@unittest.skipUnless(SQLITE3, "the sqlite3 shell is not installed")
class SorterdTest(unittest.TestCase):
    def setUp(self):
        program_data(self, "ostrany-sorterd-")
        self.cats = os.path.join(self.data, "var", "cats")
        self.stats = os.path.join(self.data, "var", "stats")
        self.recats = os.path.join(self.data, "var", "recats")
        for d in (self.cats, self.stats, self.recats, os.path.join(self.data, "etc")):
            os.makedirs(d)
        self.config = os.path.join(self.data, "etc", "recats.json")
        self.service = StandIn()
        self.addCleanup(self.service.close)
        self.write_db({"com": [("known.com", MUSIC)], "uk": [("co.uk", MUSIC)]})
        # Days are dated from today: keep a run from straddling local midnight.
        now = datetime.datetime.now()
        to_midnight = (datetime.datetime.combine(now.date() + datetime.timedelta(days=1), datetime.time()) -
                       now).total_seconds()
        if to_midnight < 20:
            time.sleep(to_midnight + 1)

    def tearDown(self):
        self.tmp.cleanup()

    def write_db(self, tables, lower_raw=False):
        category_db(self.cats, tables, lower_raw)

    def write_day(self, back, rows):
        stats_day(self.stats, back, rows)

    def write_config(self, **changes):
        c = {"enable": True, "cats_dir": "%ProgramData%/Mervoss/Ostrany/4.9/var/cats",
             "stats_dir": "%ProgramData%/Mervoss/Ostrany/4.9/var/stats",
             "recats_dir": "%ProgramData%/Mervoss/Ostrany/4.9/var/recats",
             "limit": 10, "last_days": 2, "hold_days": 7, "confidence": 0.8,
             "openai": {"apikey": KEY, "model": "gpt-test", "base_url": self.service.url, "timeout_seconds": 2},
             "ignore": {"min_hits": 2, "categories": ["gambling"], "domains": ["ignored.org"]}}
        c.update(changes)
        with open(self.config, "w") as f:
            json.dump(c, f)

    def run_sorterd(self, *args):
        args = args or ("-action", "categorize", "-config", self.config)
        env = dict(os.environ, ProgramData=os.path.join(self.root, "ProgramData"), NO_PROXY="*", no_proxy="*")
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(k, None)
        p = subprocess.run([SORTERD, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=60)
        return p.returncode, texts(p.stderr) if "-action" in args else [], p.stderr

    def stored(self, folder, label):
        path = os.path.join(self.recats, folder, label + ".json")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return {r["domain"]: r for r in json.load(f)}

    def verdict(self, domain, days_ago=0, hours_ago=0):
        when = datetime.datetime.now().astimezone() - datetime.timedelta(days=days_ago, hours=hours_ago)
        return {"domain": domain, "categories": ["news_media"], "confidence": 0.9, "comment": "r",
                "date": when.isoformat()}

    def put(self, folder, label, records):
        os.makedirs(os.path.join(self.recats, folder), exist_ok=True)
        with open(os.path.join(self.recats, folder, label + ".json"), "w") as f:
            json.dump(records, f)

    def assert_no_key_leak(self, stderr):
        self.assertNotIn(KEY, stderr)
        for root, _, files in os.walk(self.recats):
            for n in files:
                with open(os.path.join(root, n), errors="replace") as f:
                    self.assertNotIn(KEY, f.read(), n)
        self.assertTrue(all(a == "Bearer " + KEY for a in self.service.auth))

    def test_accept_hold_and_every_skip(self):
        self.write_config()
        self.put("categorized", "org", [self.verdict("old.org", days_ago=30)])
        self.write_day(1, [("news.example.net", 9), ("low.org", 8), ("known.com", 7), ("rare.org", 1)])
        self.write_day(0, [("equal.org", 9), ("empty.org", 8), ("www.bank.co.uk", 7), ("www.old.org", 6),
                           ("www.ignored.org", 5), ("example.net", 4), ("low.org", 3)])
        self.service.script = {"example.net": (["news_media"], 0.9, "a paper"), "low.org": (["games"], 0.3, "unsure"),
                               "equal.org": (["sports"], 0.8, "exactly"), "empty.org": ([], 1.0, "nothing")}
        code, out, err = self.run_sorterd()
        self.assertEqual(code, 10, err)
        self.assertEqual(self.service.asked(), ["example.net", "low.org", "equal.org", "empty.org"])
        for l in ["  AI_CATEGORIZED news.example.net: detected example.net, confidence 0.90, categories: "
                  "[news_media], reason a paper",
                  "  PUT_ON_HOLD low.org: detected low.org, confidence 0.30, categories: [games], reason unsure",
                  "  CATEGORIZED_BY_DEFAULT known.com: categories_default/com detected known.com as [music_radio]",
                  "  AI_CATEGORIZED equal.org: detected equal.org, confidence 0.80, categories: [sports], "
                  "reason exactly",
                  "  PUT_ON_HOLD empty.org: detected empty.org, confidence 1.00, categories: [], reason nothing",
                  "  CATEGORIZED_BY_DEFAULT bank.co.uk: categories_default/uk detected co.uk as [music_radio]",
                  "  ALREADY_AI_CATEGORIZED old.org: old.org detected old.org, categories [news_media], reason r",
                  "  IGNORED ignored.org",
                  "  ALREADY_AI_CATEGORIZED example.net: example.net detected example.net, categories [news_media], "
                  "reason a paper",
                  "  STILL_ON_HOLD low.org"]:
            self.assertIn(l, out)
        self.assertFalse([l for l in out if "rare.org" in l])  # too few visits: never listed
        self.assertEqual(out[-1], DONE_10)
        self.assertIn("  ApiKey     : *** masked ***", out)
        self.assertEqual(set(self.stored("categorized", "net")), {"example.net"})
        self.assertEqual(set(self.stored("categorized", "org")), {"old.org", "equal.org"})
        self.assertEqual(set(self.stored("on_hold", "org")), {"low.org", "empty.org"})
        self.assertEqual(self.stored("on_hold", "org")["low.org"]["categories"], ["games"])
        self.assertFalse(os.path.exists(os.path.join(self.recats, "recats.categorize.lock")))
        self.assert_no_key_leak(err)
        # Everything is known now: no call, exit 0.
        self.service.bodies.clear()
        code, out, err = self.run_sorterd()
        self.assertEqual(code, 0, err)
        self.assertEqual(self.service.bodies, [])
        self.assertEqual(out[-1], DONE_0)
        self.assertIn("Categorize action finished successfully, took " + out[-2].split("took ")[1], out)
        self.assertTrue(out[-2].endswith("needReload is false"))

    def test_request_golden(self):
        self.write_config()
        self.write_day(0, [("example.net", 3)])
        self.service.script = {"example.net": (["news_media"], 0.9, "a paper")}
        code, _, err = self.run_sorterd()
        self.assertEqual(code, 10, err)
        allowed = [c for c in CATEGORIES if c != "gambling"]
        expected = {"model": "gpt-test", "input": prompt("example.net"),
                    "text": {"format": {"type": "json_schema", "name": "domain_categorization", "strict": True,
                                        "schema": {"type": "object",
                                                   "properties": {"domain": {"type": "string"},
                                                                  "categories": {"type": "array",
                                                                                 "items": {"type": "string",
                                                                                           "enum": allowed}},
                                                                  "comment": {"type": "string"},
                                                                  "confidence": {"type": "number", "minimum": 0,
                                                                                 "maximum": 1}},
                                                   "required": ["domain", "categories", "confidence", "comment"],
                                                   "additionalProperties": False}}}}
        self.assertEqual(self.service.bodies[0], json.dumps(expected, separators=(",", ":")))
        self.assert_no_key_leak(err)

    def test_a_redirect_to_another_host_never_carries_the_key(self):
        elsewhere = StandIn()
        self.addCleanup(elsewhere.close)
        elsewhere.script = {"example.net": (["news_media"], 0.9, "a paper")}
        # Same address, another host name and port: the redirect is followed, the key stays behind.
        self.service.redirect = "http://localhost:%d/v1/responses" % elsewhere.server.server_address[1]
        self.write_config()
        self.write_day(0, [("example.net", 3)])
        code, out, err = self.run_sorterd()
        self.assertEqual(code, 1, err)
        self.assertEqual(out[-1], "Fatal error: POST %s/responses: answered 401: bad key or path" % self.service.url)
        self.assertEqual(elsewhere.asked(), ["example.net"])
        self.assertEqual(elsewhere.auth, [None])
        self.assert_no_key_leak(err)

    def test_limit_and_hold_days(self):
        self.write_day(0, [("one.org", 3), ("two.org", 2)])
        self.service.script = {"one.org": (["sports"], 0.9, "a"), "two.org": (["sports"], 0.9, "b")}
        self.write_config(limit=0)
        code, out, err = self.run_sorterd()
        self.assertEqual(code, 0, err)
        self.assertIn("OpenAI API limit is reached (0 >= 0)", out)
        self.assertEqual(self.service.bodies, [])
        self.write_config(limit=1)
        code, out, err = self.run_sorterd()
        self.assertEqual(code, 10, err)
        self.assertEqual(self.service.asked(), ["one.org"])
        self.assertIn("OpenAI API limit is reached (1 >= 1)", out)
        # A hold of an hour ago: still held with 7 days, asked again with 0.
        for hold_days, asked in ((7, []), (0, ["held.org"])):
            self.service.bodies.clear()
            self.put("on_hold", "org", [self.verdict("held.org", hours_ago=1)])
            self.service.script["held.org"] = (["sports"], 0.9, "c")
            os.remove(os.path.join(self.stats, day(0) + ".sqlite"))
            self.write_day(0, [("held.org", 3)])
            self.write_config(hold_days=hold_days)
            code, out, err = self.run_sorterd()
            self.assertEqual(code, 10 if asked else 0, err)
            self.assertEqual(self.service.asked(), asked)
            if not asked:
                self.assertIn("  STILL_ON_HOLD held.org", out)

    def test_purger(self):
        self.write_config(limit=0)
        self.put("categorized", "com", [self.verdict("known.com"), self.verdict("sub.known.com")])
        code, out, err = self.run_sorterd()
        self.assertEqual(code, 10, err)
        self.assertIn("  purging domain known.com as it is now categorized by default db as [music_radio] ...", out)
        self.assertEqual(set(self.stored("categorized", "com")), {"sub.known.com"})
        self.assertFalse(os.path.exists(os.path.join(self.recats, "categorized", "com.json.new")))
        # A lower-case digest in the index: the purger's failure is only logged, the categorizer's is fatal.
        self.write_db({"com": [("known.com", MUSIC)]}, lower_raw=True)
        code, out, err = self.run_sorterd()
        self.assertEqual(code, 1, err)
        self.assertTrue([l for l in out if l.startswith("cannot create purger, ignoring error expected checksum")], out)
        self.assertTrue(out[-1].startswith("Fatal error: expected checksum of file "), out[-1])
        self.assertFalse(os.path.exists(os.path.join(self.recats, "recats.categorize.lock")))

    def test_failures_in_the_middle_keep_earlier_verdicts(self):
        cases = [(("500",), "Fatal error: POST %s/responses: answered 500: the model is overloaded"),
                 (("malformed",), "Fatal error: cannot parse the model's answer"),
                 ((["no_such_category"], 0.9, "x"), "Fatal error: invalid answer of the model: category "
                                                    "\"no_such_category\" is not one of the offered ones"),
                 (("stall",), "Fatal error: POST %s/responses")]
        for what, fatal in cases:
            with self.subTest(what=what):
                for folder in ("categorized", "on_hold"):
                    subprocess.run(["rm", "-rf", os.path.join(self.recats, folder)], check=True)
                for f in os.listdir(self.stats):
                    os.remove(os.path.join(self.stats, f))
                self.write_config()
                self.write_day(0, [("first.org", 3), ("broken.org", 2), ("never.org", 1)])
                self.service.bodies.clear()
                self.service.script = {"first.org": (["sports"], 0.9, "a"), "never.org": (["sports"], 0.9, "b"),
                                       "broken.org": what}
                code, out, err = self.run_sorterd()
                self.assertEqual(code, 1, err)
                self.assertTrue(out[-1].startswith(fatal.replace("%s", self.service.url)), out[-1])
                self.assertEqual(self.service.asked(), ["first.org", "broken.org"])
                self.assertEqual(set(self.stored("categorized", "org")), {"first.org"})
                self.assertFalse(os.path.exists(os.path.join(self.recats, "recats.categorize.lock")))
                self.assert_no_key_leak(err)

    def test_disabled_and_bad_starts(self):
        self.write_config(enable=False)
        code, out, err = self.run_sorterd()
        self.assertEqual(code, 0, err)
        self.assertIn("Categorize is disabled, nothing to do.", out)
        self.assertEqual(os.listdir(self.recats), [])
        self.write_config()
        code, out, _ = self.run_sorterd("-action", "Categorize", "-config", self.config)
        self.assertEqual((code, out[-1]), (1, "Fatal error: Cannot determine action based on Categorize"))
        with held_lock(os.path.join(self.recats, "recats.categorize.lock")):
            code, out, _ = self.run_sorterd()
        self.assertEqual(code, 1)
        self.assertEqual(out[-2:], ["Another categorize action is probably running, exiting...",
                                    "Fatal error: another instance is already running"])
        self.write_config(openai={"apikey": 5, "model": "m"})
        code, out, _ = self.run_sorterd()
        self.assertEqual(code, 1)
        self.assertTrue(out[-1].startswith("Fatal error: "), out[-1])
        self.write_config(recats_dir="")
        code, out, _ = self.run_sorterd()
        self.assertEqual((code, out[-1]), (1, "Fatal error: recats_dir cannot be empty"))
        self.assertEqual(self.run_sorterd("-h")[0], 0)
        self.assertEqual(self.run_sorterd("-nosuchflag", "x")[0], 2)


if __name__ == "__main__":
    unittest.main()
