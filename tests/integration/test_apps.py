"""Application detection through the running ostranyd: application lists named in etc/apps.json give each
request its application, by host name or, at the endpoint scan, by the network its origin address lies
in; a broken list stops the start, and at a reload leaves the previous lists in use."""
import json
import signal
import unittest

import harness
import test_hosts
import test_session

CREATED = "filtering services created successfully."
KEPT = ("cannot reload filtering services and configuration, daemon will continue to run with previous "
        "configuration, error ")


def definition(app_id, domains, networks):
    return {"id": app_id, "priority": 1, "name": app_id, "description": "", "url": "",
            "detection": {"domains": domains, "networks": networks,
                          "contents": {"method": [], "content_type": [], "cookie": [], "user-agent": []}}}


GOOD = [definition("chat", [".chat.example"], []), definition("intranet", [], ["127.0.0.0/8"])]


class Applications(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        if not harness.private_names_available():
            self.skipTest("the test names need a private /etc/hosts (unshare -m)")
        self.origin = test_hosts.HeadOrigin()
        self.addCleanup(self.origin.close)
        self.inst.write("etc/apps.json", json.dumps([{"id": "vendor", "format": "json_v1"}]))
        self.write_list(GOOD)
        # A policy must name an application, or the lists are dropped as unused; this one names none
        # that a request here belongs to, so nothing is blocked.
        policies = json.loads(self.inst.read("etc/policies.json"))
        policies[0]["rules"]["block_apps"] = [{"value": "vendor/unused", "comment": "", "enable": True}]
        self.inst.write("etc/policies.json", json.dumps(policies))
        self.env = self.inst.env
        self.env[harness.NAMES_ENV] = json.dumps({name: ["127.0.0.1"] for name in
                                                  ("chat.example", "www.chat.example", "portal.names.test")})

    def write_list(self, definitions):
        self.inst.write("var/spool/apps/vendor/apps.json", json.dumps(definitions))

    def get(self, host):
        return test_hosts.request(self.inst.plain_port, "GET http://%s:%d/" % (host, self.origin.port))

    def test_requests_carry_the_application_of_their_host_or_of_their_origin_network(self):
        self.start(env=self.env)
        for host in ("chat.example", "WWW.CHAT.EXAMPLE", "portal.names.test"):
            reply = self.get(host)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), (host, reply[:300]))
        apps = [r["flow"]["request"]["app"] for r in self.records()]
        self.assertEqual(apps, ["vendor/chat", "vendor/chat", "vendor/intranet"])

    def test_a_broken_list_stops_the_start_with_its_text(self):
        broken_network = [definition("chat", [".chat.example"], ["127.0.0.0"])]
        missing_key = [{k: v for k, v in definition("chat", [], []).items() if k != "url"}]
        for definitions, text in ((broken_network, "app::engine - invalid network '127.0.0.0' in list vendor"),
                                  (missing_key, 'json - key "url" is missing')):
            self.write_list(definitions)
            code, _, err = harness.run_ostranyd(self.env, ["--console"])
            self.assertEqual(code, 1, err)
            self.assertIn(text, err)

    def test_a_reload_with_a_broken_list_keeps_the_previous_lists(self):
        proc = harness.start_ostranyd(self.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            self.write_list([definition("chat", [".chat.example"], ["10.0.0.0/"])])
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(KEPT + "app::engine - invalid network '10.0.0.0/' in list vendor"),
                            self.inst.daemon_log())
            reply = self.get("portal.names.test")
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:300])
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertEqual([r["flow"]["request"]["app"] for r in self.read_records()], ["vendor/intranet"])

    def read_records(self):
        text = self.access_log()
        return [json.loads(line) for line in text.split(b"\r\n")[:-1]]


if __name__ == "__main__":
    unittest.main()
