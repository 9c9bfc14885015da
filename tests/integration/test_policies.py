"""Policy selection, exclusions and bypass through the running ostranyd: policies chosen by client address
(IPv4 and IPv6), user name, schedule and priority; exclusions by domain, referer, address, URL pattern,
application, category, resolved address and content type, each logged in `excludes`; the auth and
decrypt bits; bypass tokens by header and cookie, with and without validation, and the filters a grant
leaves on; a policy that cannot be built fails the start and leaves a reload with the old set."""
import base64
import datetime
import json
import os
import re
import signal
import socket
import unittest

import harness
import test_authentication
import test_filters

GAMBLING, DATING, GAMES = 1 << 23, 1 << 13, 1 << 24
DAYS = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
KEPT = ("cannot reload filtering services and configuration, daemon will continue to run with previous "
        "configuration, error ")
# Hosts the proxy resolves to the main origin; resolved.test resolves to the second one.
NAMES = ["blocked.test", "ex1.test", "a.ex1.test", "only.test", "www.only.test", "portal.test", "two.test",
         "chat.test", "www.chat.test", "dating.test", "opaque.test", "both.test", "noauth.test"]


def flags(filter=False, decrypt=False, auth=False, cache=False):
    return {"filter": filter, "decrypt": decrypt, "auth": auth, "cache": cache}


def item(value, referer=False, **bits):
    return {"value": value, "enable": True, "referer": referer, "exclude": flags(**bits)}


def members(names=(), ips=(), ranges=(), subnets=()):
    entry = lambda values: [{"value": v, "enable": True} for v in values]
    return {"user_name": entry(names), "user_ip": entry(ips), "user_range": entry(ranges),
            "user_subnet": entry(subnets), "user_group": [], "local_addrs": False}


def all_day(days):
    return {"days": {d: d in days for d in DAYS}, "from": {"hours": 0, "minutes": 0},
            "to": {"hours": 23, "minutes": 59}}


RELOADED = "filtering services reloaded successfully, new configuration applied."


def exchange(port, data, source="127.0.0.1", family=socket.AF_INET, host="127.0.0.1", timeout=10):
    """The reply to one request sent from `source`: its head and its Content-Length body, or what comes
    until the proxy closes."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect((host, port))
        s.sendall(data)
        try:
            head, rest = harness.read_head(s)
        except EOFError as e:
            return e.args[0]
        if re.search(rb"\r\ncontent-length:", head, re.I):
            body, _ = harness.read_body(s, head, rest)
        else:
            body = rest
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
    return head + b"\r\n\r\n" + body


def origin(address="127.0.0.1"):
    """The recording origin; /video answers with a video type."""
    return test_authentication.Origin(address, lambda path: "video/mp4" if path.endswith("/video") else "text/plain")


class PolicyTest(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("names for the loopback origins need a private /etc/hosts (unshare -m)")
        self.origin = origin()
        self.addCleanup(self.origin.close)
        self.second = origin("127.0.0.3")
        self.addCleanup(self.second.close)
        self.env = self.inst.env
        names = {n: ["127.0.0.1"] for n in NAMES}
        names["resolved.test"] = ["127.0.0.3"]
        self.env[harness.NAMES_ENV] = json.dumps(names)
        rows = {"blocked.test": GAMBLING | DATING, "ex1.test": GAMBLING, "a.ex1.test": GAMBLING,
                "only.test": GAMBLING, "www.only.test": GAMBLING, "two.test": GAMBLING | GAMES,
                "chat.test": GAMBLING, "www.chat.test": GAMBLING, "dating.test": DATING, "resolved.test": DATING,
                "portal.test": DATING, "opaque.test": DATING, "both.test": GAMBLING, "noauth.test": GAMBLING}
        self.inst.write("var/spool/categories/index.json",
                        json.dumps({"module": "cats", "format": "csv", "created": "2026-12-16",
                                    "files": [{"name": "test", "raw": "0" * 32, "pack": "0" * 32}]}))
        self.inst.write("var/spool/categories/test.csv",
                        "name,categories\n" + "".join("%s,%d\n" % kv for kv in sorted(rows.items())))
        self.inst.write("etc/custom.json", json.dumps([{"format": "hosts", "id": "closed"}]))
        self.inst.write("var/spool/categories_custom/closed/hosts", "0.0.0.0 both.test\n")
        self.inst.write("etc/apps.json", json.dumps([{"id": "vendor", "format": "json_v1"}]))
        self.inst.write("var/spool/apps/vendor/apps.json", json.dumps([
            {"id": "chat", "priority": 1, "name": "chat", "description": "", "url": "",
             "detection": {"domains": [".chat.test"], "networks": [],
                           "contents": {"method": [], "content_type": [], "cookie": [], "user-agent": []}}}]))
        self.template = json.loads(self.inst.read("etc/policies.json"))[0]
        self.template["use_global_exclusions"] = False
        self.template["rules"]["block_categories"]["blocked_categories"] = ["gambling"]
        self.template["rules"]["block_categories_custom"] = ["closed"]
        self.proc = None

    def policy(self, name, priority=0, member=None, schedules=(), **changes):
        p = json.loads(json.dumps(self.template))
        p.update(name=name, priority=priority, members=member or members(), schedules=list(schedules))
        for key, value in changes.items():
            if key == "exclusions":
                p["exclusions"].update(value)
            else:
                p[key] = value
        return p

    def write_policies(self, policies):
        self.inst.write("etc/policies.json", json.dumps(policies))

    def start(self, args=("--console",)):
        self.proc = harness.start_ostranyd(self.env, list(args))
        self.addCleanup(self.stop_daemon)
        self.assertTrue(self.inst.wait_for_log(harness.CREATED), self.inst.daemon_log())

    def stop_daemon(self):
        if self.proc is not None:
            code, _, err = harness.stop(self.proc)
            self.proc = None
            self.assertEqual(code, 0, err)

    def ask(self, host, path="/page", source="127.0.0.1", headers=(), port=None):
        """(status line, body) of one absolute-URL request for the host."""
        origin_port = port or self.origin.port
        head = "GET http://%s:%d%s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n" % (
            host, origin_port, path, host, origin_port)
        head += "".join("%s: %s\r\n" % h for h in headers)
        reply = exchange(self.inst.plain_port, (head + "\r\n").encode(), source=source)
        head, _, body = reply.partition(b"\r\n\r\n")
        return head.split(b"\r\n")[0].decode("latin-1"), body

    def records(self):
        """The access-log records, in the order the requests were asked: each line is written when its
        transaction ends, which on a busy machine need not be the order the answers arrived in."""
        self.stop_daemon()
        name = datetime.date.today().strftime("%Y-%m-%d") + ".access.log"
        with open(os.path.join(self.inst.var, "log", name), "rb") as f:
            text = f.read()
        lines = [json.loads(line) for line in text.split(b"\r\n")[:-1]]
        # Sessions are numbered as connections are accepted, transactions within one in turn.
        return [r["flow"] for r in sorted(lines, key=lambda r: (r["session"], r["flow"]["id"]))]


class Selection(PolicyTest):

    def test_policies_by_address_schedule_and_priority(self):
        today = DAYS[datetime.date.today().weekday()]
        other = DAYS[(datetime.date.today().weekday() + 3) % 7]
        self.write_policies([
            self.policy("other-day", 50, members(subnets=["127.0.0.0/8"]), [all_day([other])]),
            self.policy("two", 10, members(ips=["127.0.0.2"])),
            self.policy("range", 10, members(ranges=["127.0.0.3-127.0.0.4"])),
            self.policy("today", 20, members(ips=["127.0.0.6"]), [all_day([today])]),
            self.policy("eq-a", 5, members(subnets=["127.0.1.0/24"])),
            self.policy("eq-b", 5, members(subnets=["127.0.1.0/24"])),
            self.policy("negative", -5, members(subnets=["127.0.0.8/29"])),
            self.policy("zero", 0, members(ips=["127.0.0.10"])),
            self.policy("default"),
        ])
        self.start()
        expected = [("127.0.0.2", "two", "exact match of IPv4 127.0.0.2"),
                    ("127.0.0.4", "range", "range match of IPv4 127.0.0.4"),
                    ("127.0.0.6", "today", "exact match of IPv4 127.0.0.6"),
                    ("127.0.1.7", "eq-a", "subnet match of IPv4 127.0.1.7"),
                    ("127.0.0.9", "negative", "subnet match of IPv4 127.0.0.9"),
                    ("127.0.0.10", "zero", "exact match of IPv4 127.0.0.10"),
                    ("127.0.0.1", "default", "default")]
        for source, _, _ in expected:
            self.assertEqual(self.ask("dating.test", source=source)[0], "HTTP/1.1 200 OK", source)
        got = [(r["meta"]["user_ip"], r["request"]["policy"], r["request"]["reason"]) for r in self.records()]
        self.assertEqual(got, expected)

    def test_the_logged_addresses_are_the_connections_own_for_each_listener_address(self):
        # (listener address, address the browser connects to, browser's source address): the proxy address
        # of a listener on every address is the one the connection reached.
        cases = [("127.0.0.1", "127.0.0.1", "127.0.0.7"), ("0.0.0.0", "127.0.0.5", "127.0.0.9")]
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
            cases += [("::1", "::1", "::1"), ("::", "::1", "::1")]
        except OSError:
            pass
        self.write_policies([self.policy("default")])
        for started, (listener, to, source) in enumerate(cases, 1):
            cfg = json.loads(self.inst.read("etc/network.json"))
            cfg["plain_proxy"]["address"] = listener
            self.inst.write("etc/network.json", json.dumps(cfg))
            self.proc = harness.start_ostranyd(self.env, ["--console"])
            self.addCleanup(self.stop_daemon)
            # The daemon log keeps the lines of the earlier starts.
            self.assertTrue(self.inst.wait_for_log(harness.CREATED, count=started), self.inst.daemon_log())
            head = b"GET http://dating.test:%d/ HTTP/1.1\r\nHost: dating.test\r\nConnection: close\r\n\r\n" % (
                self.origin.port)
            family = socket.AF_INET6 if ":" in to else socket.AF_INET
            reply = exchange(self.inst.plain_port, head, source=source, family=family, host=to)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:300])
            records = self.records()
            meta = records[-1]["meta"]
            self.assertEqual((meta["user_ip"], meta["proxy_ip"]), (source, to), listener)
            os.remove(os.path.join(self.inst.var, "log", datetime.date.today().strftime("%Y-%m-%d") + ".access.log"))

    def test_an_ipv6_client_by_range(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 on this machine")
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback address")
        cfg = json.loads(self.inst.read("etc/network.json"))
        cfg["plain_proxy"]["address"] = "::1"
        self.inst.write("etc/network.json", json.dumps(cfg))
        self.write_policies([self.policy("six", 1, members(ranges=["::1-::2"])), self.policy("default")])
        self.start()
        head = b"GET http://dating.test:%d/ HTTP/1.1\r\nHost: dating.test\r\nConnection: close\r\n\r\n" % self.origin.port
        reply = exchange(self.inst.plain_port, head, source="::1", family=socket.AF_INET6, host="::1")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:300])
        r = self.records()[0]
        self.assertEqual((r["request"]["policy"], r["request"]["reason"]), ("six", "range match of IPv6 ::1"))

    def test_a_user_name_after_basic_authentication_and_the_auth_exclusion(self):
        auth = json.loads(self.inst.read("etc/auth.json"))
        auth["mode"] = 1
        auth["local_users_list"]["users"] = [
            {"enable": True, "name": "alice", "password": test_authentication.stored_digest("alice", "wonderland")}]
        self.inst.write("etc/auth.json", json.dumps(auth))
        self.write_policies([
            self.policy("staff", 1, members(names=["ALICE"])),
            self.policy("default", exclusions={"domain_name": [item("noauth.test", auth=True)]}),
        ])
        self.start()
        self.assertEqual(self.ask("dating.test")[0], "HTTP/1.1 407 Proxy Authentication Required")
        credentials = "Basic " + base64.b64encode(b"alice:wonderland").decode()
        self.assertEqual(self.ask("dating.test", headers=[("Proxy-Authorization", credentials)])[0], "HTTP/1.1 200 OK")
        # The auth bit waives the challenge; the filters still run.
        self.assertEqual(self.ask("noauth.test")[0], "HTTP/1.1 403 Forbidden")
        records = self.records()
        got = [(r["request"]["policy"], r["request"]["reason"], r["request"]["excludes"]) for r in records]
        # The challenge is answered before any scan: no policy is written on it.
        self.assertEqual(got, [("", "", "0"), ("staff", "alice", "0"), ("default", "default", "2")])


class Exclusions(PolicyTest):

    def test_every_list_lands_in_excludes(self):
        self.write_policies([self.policy("default", exclusions={
            "domain_name": [item(".ex1.test", filter=True), item("only.test", filter=True, cache=True),
                            item("portal.test", referer=True, filter=True)],
            "domain_ip": [item("127.0.0.3", filter=True)],
            "request_uri": [item(r"http://blocked\.test:\d+/free/.*", filter=True)],
            "app": [item("vendor/chat", filter=True)],
            "category": [item("games", filter=True, decrypt=True)],
            "content_type": [item("Video/MP4", cache=True)],
        })])
        self.start()
        cases = [("ex1.test", "/page", (), "200"), ("a.ex1.test", "/page", (), "200"),
                 ("only.test", "/page", (), "200"), ("www.only.test", "/page", (), "403"),
                 ("blocked.test", "/page", (("Referer", "http://portal.test/start"),), "200"),
                 ("blocked.test", "/FREE/x", (), "200"), ("blocked.test", "/page", (), "403"),
                 ("www.chat.test", "/page", (), "200"), ("two.test", "/page", (), "200")]
        for host, path, headers, status in cases:
            self.assertEqual(self.ask(host, path, headers=headers)[0].split(" ")[1], status, (host, path))
        # The address of a host, and the address a name resolves to.
        self.assertEqual(self.ask("127.0.0.3", port=self.second.port)[0], "HTTP/1.1 200 OK")
        self.assertEqual(self.ask("resolved.test", port=self.second.port)[0], "HTTP/1.1 200 OK")
        self.assertEqual(self.ask("dating.test", "/video")[0], "HTTP/1.1 200 OK")
        got = [(r["request"]["excludes"], r["request"]["app"]) for r in self.records()]
        self.assertEqual(got, [("4", ""), ("4", ""), ("12", ""), ("0", ""), ("4", ""), ("4", ""), ("0", ""),
                               ("4", "vendor/chat"), ("5", ""), ("4", ""), ("4", ""), ("0", "")])

    def test_a_content_type_exclusion_shows_in_the_response(self):
        self.write_policies([self.policy("default", exclusions={"content_type": [item("Text/Plain", cache=True)]})])
        self.start()
        self.assertEqual(self.ask("dating.test")[0], "HTTP/1.1 200 OK")
        r = self.records()[0]
        self.assertEqual((r["request"]["excludes"], r["response"]["excludes"]), ("0", "8"))

    def test_the_decrypt_bit_keeps_a_tunnel_opaque(self):
        cfg = json.loads(self.inst.read("etc/decrypt.json"))
        cfg["mode"] = 2
        cfg["targets"] = []
        self.inst.write("etc/decrypt.json", json.dumps(cfg))
        self.write_policies([self.policy("default", exclusions={"domain_name": [item("opaque.test", decrypt=True)]})])
        self.start()
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=10) as s:
            s.sendall(b"CONNECT opaque.test:%d HTTP/1.1\r\nHost: opaque.test:%d\r\n\r\n"
                      % (self.origin.port, self.origin.port))
            head, rest = harness.read_head(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            # Plain HTTP inside: only an opaque tunnel carries it to the origin.
            s.sendall(b"GET /inside HTTP/1.1\r\nHost: opaque.test\r\nConnection: close\r\n\r\n")
            answer, _ = harness.read_head(s, rest)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
        records = self.records()
        self.assertEqual([r["request"]["excludes"] for r in records], ["1"])


class Bypass(PolicyTest):

    def bypassing_policy(self, validate=False):
        return self.policy("default", bypass={"bypass_allowed": True, "validate_token": validate,
                                              "filters": ["filter_cust"]})

    def test_a_token_by_header_or_cookie_grants_the_client_key(self):
        self.write_policies([self.bypassing_policy()])
        self.start()
        self.assertEqual(self.ask("blocked.test")[0], "HTTP/1.1 403 Forbidden")
        status, body = self.ask("blocked.test", headers=[("X-Tesmarq-ByPass", "yes")])
        self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
        self.assertNotIn("x-tesmarq-bypass", self.origin.heads[-1])
        # Granted: the same client key passes without a token, another address is still blocked.
        self.assertEqual(self.ask("blocked.test")[0], "HTTP/1.1 200 OK")
        self.assertEqual(self.ask("blocked.test", source="127.0.0.2")[0], "HTTP/1.1 403 Forbidden")
        self.assertEqual(self.ask("blocked.test", source="127.0.0.5",
                                  headers=[("Cookie", "a=1; X-Tesmarq-ByPass = abc ; b=2")])[0], "HTTP/1.1 200 OK")
        # The custom-list filter is kept from offering a bypass: a grant leaves it on.
        status, body = self.ask("both.test", headers=[("X-Tesmarq-ByPass", "yes")])
        self.assertEqual(status, "HTTP/1.1 403 Forbidden")
        self.assertEqual(test_filters.page_value(body, "Filter"), "filter_cust")
        for text in (test_filters.PLAIN_BYPASS, test_filters.TOKEN_BYPASS):
            self.assertNotIn(text.encode(), body)
        got = [(r["request"]["excludes"], r["request"]["verdict"]["type"]) for r in self.records()]
        self.assertEqual(got, [("0", "block"), ("4", "forward"), ("4", "forward"), ("0", "block"), ("4", "forward"),
                               ("4", "block")])

    def test_validated_tokens(self):
        bypass = json.loads(self.inst.read("etc/bypass.json"))
        bypass["tokens"] = [{"name": "desk", "value": "s3cret"}]
        self.inst.write("etc/bypass.json", json.dumps(bypass))
        self.write_policies([self.bypassing_policy(validate=True)])
        self.start()
        self.assertEqual(self.ask("blocked.test", headers=[("X-Tesmarq-ByPass", "guess")])[0], "HTTP/1.1 403 Forbidden")
        self.assertEqual(self.ask("blocked.test")[0], "HTTP/1.1 403 Forbidden")
        self.assertEqual(self.ask("blocked.test", headers=[("X-Tesmarq-ByPass", "s3cret")])[0], "HTTP/1.1 200 OK")
        self.assertEqual(self.ask("blocked.test")[0], "HTTP/1.1 200 OK")


class Building(PolicyTest):

    def test_a_malformed_application_spec_fails_the_start_and_a_reload_keeps_the_old_set(self):
        text = "match::matcher_apps - either app or list is empty in spec"
        self.write_policies([self.policy("default", exclusions={"app": [item("vendor/", filter=True)]})])
        code, _, err = harness.run_ostranyd(self.env, ["--console"])
        self.assertEqual(code, 1, err)
        self.assertIn(text, err)
        good = self.policy("default", exclusions={"domain_name": [item("blocked.test", filter=True)]})
        self.write_policies([good])
        self.start(args=())
        self.assertEqual(self.ask("blocked.test")[0], "HTTP/1.1 200 OK")
        bad = self.policy("default", exclusions={"app": [item("a/b/c", filter=True)]})
        self.write_policies([bad])
        self.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.inst.wait_for_log(KEPT + "match::matcher_apps - app spec is incorrect, must be list/app"),
                        self.inst.daemon_log())
        self.assertEqual(self.ask("blocked.test")[0], "HTTP/1.1 200 OK")


class ReloadOnAnOpenConnection(PolicyTest):

    def test_a_reload_applies_from_the_next_request_of_a_kept_connection(self):
        self.write_policies([self.policy("default")])
        self.start(args=())
        port = self.origin.port
        head = ("GET http://dating.test:%d/page HTTP/1.1\r\nHost: dating.test:%d\r\n\r\n" % (port, port)).encode()
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=10) as s:
            s.sendall(head)
            first, rest = harness.read_head(s)
            while len(rest) < harness.content_length(first):
                rest += s.recv(65536)
            self.assertTrue(first.startswith(b"HTTP/1.1 200 "), first)
            # The connection stays open across the reload; its next request meets the new policies.
            stricter = self.policy("default")
            stricter["rules"]["block_categories"]["blocked_categories"] = ["gambling", "dating"]
            self.write_policies([stricter])
            self.proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
            s.sendall(head)
            second, _ = harness.read_head(s, rest[harness.content_length(first):])
            self.assertTrue(second.startswith(b"HTTP/1.1 403 "), second)
        flows = self.records()
        self.assertEqual([f["request"]["verdict"]["type"] for f in flows], ["forward", "block"])
        self.assertEqual(flows[0]["id"] + 1, flows[1]["id"])  # one connection, two transactions

if __name__ == "__main__":
    unittest.main()
