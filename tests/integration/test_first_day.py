"""What an administrator who edits the settings by hand is told: the file and key of a settings error
before its text, a warning for a category name that names nothing and for a password written as typed,
and a stored password made by scripts/ostrany-password that the proxy accepts."""
import base64
import json
import os
import shutil
import signal
import subprocess
import unittest

import harness

PASSWORD_TOOL = os.path.join(harness.SOURCE_DIR, "scripts", "ostrany-password")


def password_digest(user, password):
    p = subprocess.run([PASSWORD_TOOL, user], input=password + "\n", capture_output=True, text=True, check=True)
    return p.stdout.strip()


def exclusion(value):
    return {"value": value, "enable": True, "referer": False,
            "exclude": {"filter": True, "decrypt": False, "auth": False, "cache": False}}


def staff_with_members(**members):
    """A second policy, a copy of the default one with these members."""
    def change(policies):
        staff = json.loads(json.dumps(policies[0]))
        staff["name"] = "staff"
        staff["members"] = dict({"user_name": [], "user_ip": [], "user_subnet": [], "user_range": [], "user_group": [],
                                 "local_addrs": False}, **members)
        staff["schedules"] = []
        policies.append(staff)
    return change


class SettingsErrorsNameTheirPlace(harness.InstallationTest):

    def edit(self, rel, change):
        doc = json.loads(self.inst.read(rel))
        change(doc)
        self.inst.write(rel, json.dumps(doc, indent=4))

    def test_the_line_before_the_error_names_the_file_and_the_key_path(self):
        def rules(change):
            return lambda policies: change(policies[0]["rules"])

        cases = [
            # (file, change, where, the error's own text)
            ("etc/policies.json", rules(lambda r: r.__setitem__("block_domains", ["vm"])),
             "at [0].rules.block_domains[0]", "json - an item must be an object"),
            ("etc/policies.json", rules(lambda r: r["block_categories"].pop("blocked_categories")),
             "at [0].rules.block_categories.blocked_categories", 'json - key "blocked_categories" is missing'),
            ("etc/policies.json", rules(lambda r: r["block_adult"].__setitem__("heuristics_maximum_weight", 0)),
             "at [0].rules.block_adult.heuristics_maximum_weight", "heuristics_maximum_weight value must be > 0"),
            # A wrong address: its value, not the key read after it.
            ("etc/policies.json", staff_with_members(user_ip=[{"value": "1.2.3.256", "enable": True}]),
             "at [1].members.user_ip[0].value", "load_ips: can not parse string to IPv4 or  IPv6 address: 1.2.3.256"),
            # A host name where an address belongs, in the policy's exclusions and in the shared ones.
            ("etc/policies.json",
             lambda policies: policies[0]["exclusions"].__setitem__("domain_ip", [exclusion("intranet.example")]),
             "at [0].exclusions.domain_ip[0].value",
             "load_domain_ips - can not parse string to IPv4 or IPv6 address: intranet.example"),
            ("etc/exclusions.json", lambda x: x.__setitem__("domain_ip", [exclusion("intranet.example")]),
             "at domain_ip[0].value", "load_domain_ips - can not parse string to IPv4 or IPv6 address: intranet.example"),
            # A mode number out of its range.
            ("etc/policies.json", rules(lambda r: r["tenants"].__setitem__("restrict_youtube", 3)),
             "at [0].rules.tenants.restrict_youtube", "load_youtube - unknown restrict mode: 3"),
            ("etc/bypass.json", lambda b: b.__setitem__("strip_www", "yes"),
             "at strip_www", 'json - key "strip_www" must be true or false'),
            ("etc/exclusions.json", lambda x: x.__setitem__("domain_name", [{"value": "a.example"}]),
             "at domain_name[0].enable", 'json - key "enable" is missing'),
        ]
        shipped = {rel: self.inst.read(rel) for rel in {c[0] for c in cases}}
        for rel, change, where, text in cases:
            with self.subTest(file=rel, where=where):
                for name, original in shipped.items():
                    self.inst.write(name, original)
                self.edit(rel, change)
                code, _, err = harness.run_ostranyd(self.inst.env, ["--console"])
                self.assertEqual(code, 1, err)
                lines = err.split("\n")
                self.assertEqual(lines[0], "main - failed in settings file %s %s" % (self.inst.path(rel), where), err)
                self.assertEqual(lines[1], harness.fatal_line(text))
                self.assertIn("failed in settings file %s %s" % (self.inst.path(rel), where), self.inst.daemon_log())

    def test_a_file_that_is_no_json_is_placed_at_its_line_and_column(self):
        text = self.inst.read("etc/policies.json")
        broken = json.dumps(json.loads(text), indent=4).replace('"skip_auth": false', '"skip_auth": false,,', 1)
        row = next(i for i, l in enumerate(broken.split("\n")) if '"skip_auth"' in l)
        column = broken.split("\n")[row].index(",,") + 2
        self.inst.write("etc/policies.json", broken)
        code, _, err = harness.run_ostranyd(self.inst.env, ["--console"])
        self.assertEqual(code, 1, err)
        lines = err.split("\n")
        path = self.inst.path("etc/policies.json")
        self.assertEqual(lines[0], "main - failed in settings file %s at line %d, column %d: syntax error"
                         % (path, row + 1, column), err)
        self.assertEqual(lines[1], harness.fatal_line("utility::json::read_file - cannot parse contents as json, file: "
                                                      + path))

    def test_an_error_outside_the_settings_files_has_no_such_line(self):
        self.inst.write("etc/policies.json", "[]")
        code, _, err = harness.run_ostranyd(self.inst.env, ["--console"])
        self.assertEqual(code, 1)
        self.assertEqual(err, harness.fatal_line("br::cfg::policies_loader - no policies loaded"))


class LoadWarnings(harness.InstallationTest):

    def start_and_read_log(self):
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log(harness.CREATED), self.inst.daemon_log())
        finally:
            code, _, err = harness.stop(proc, signal.SIGINT)
        self.assertEqual(code, 0, err)
        return self.inst.daemon_log()

    def test_an_unknown_category_is_named_with_its_policy(self):
        policies = json.loads(self.inst.read("etc/policies.json"))
        rules = policies[0]["rules"]
        rules["block_categories"]["blocked_categories"] = ["gambling", " gamblingg ", "Games"]
        rules["dynamic_categorization"]["classifiers"] = ["newz"]
        self.inst.write("etc/policies.json", json.dumps(policies))
        decrypt = json.loads(self.inst.read("etc/decrypt.json"))
        decrypt["trusted"] = ["government", "goverment"]
        self.inst.write("etc/decrypt.json", json.dumps(decrypt))
        log = self.start_and_read_log()
        self.assertIn('policy "default": rules.block_categories.blocked_categories names the unknown category '
                      '"gamblingg", which matches no site', log)
        self.assertIn('policy "default": rules.dynamic_categorization.classifiers names the unknown category "newz"', log)
        self.assertIn('decrypt.json: "trusted" names the unknown category "goverment"', log)
        for known in ('"gambling"', '"Games"', '"government"'):
            self.assertNotIn("unknown category " + known, log)

    def test_a_password_written_as_typed_is_named_and_a_stored_one_signs_in(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed (scripts/install-deps)")
        class Hello(harness.LoopbackOrigin):
            def handle(self, conn):
                with conn:
                    try:
                        harness.read_head(conn)
                        conn.sendall(harness.HELLO_PAGE)
                    except (OSError, EOFError):
                        pass

        origin = Hello()
        self.addCleanup(origin.close)
        auth = json.loads(self.inst.read("etc/auth.json"))
        auth["mode"] = 1
        auth["local_users_list"]["users"] = [
            {"enable": True, "name": "alice", "password": password_digest("alice", "wonder land")},
            {"enable": True, "name": "bob", "password": "builder"},
        ]
        self.inst.write("etc/auth.json", json.dumps(auth))
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log(harness.CREATED), self.inst.daemon_log())

            def status(user, password):
                p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                    "-x", "http://127.0.0.1:%d" % self.inst.plain_port,
                                    "--proxy-user", "%s:%s" % (user, password),
                                    "http://127.0.0.1:%d/" % origin.port], capture_output=True, text=True)
                return p.stdout

            self.assertEqual(status("alice", "wonder land"), "200")
            self.assertEqual(status("alice", "wonderland"), "407")
            self.assertEqual(status("bob", "builder"), "407")
        finally:
            code, _, err = harness.stop(proc, signal.SIGINT)
        self.assertEqual(code, 0, err)
        log = self.inst.daemon_log()
        self.assertIn('auth.json: the password of local user "bob" is not a stored digest', log)
        self.assertNotIn('local user "alice"', log)
        self.assertNotIn("builder", log)

    def test_the_password_tool_reads_standard_input_never_the_command_line(self):
        digest = password_digest("alice", "wonder land")
        self.assertEqual(len(base64.b64decode(digest, validate=True)), 64)
        p = subprocess.run([PASSWORD_TOOL, "alice", "wonder land"], input="", capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stdout, "")
        p = subprocess.run([PASSWORD_TOOL, "alice"], input="\n", capture_output=True, text=True)
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(p.stdout, "")


if __name__ == "__main__":
    unittest.main()
