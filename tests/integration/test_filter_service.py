"""Creation and reload of the filtering services: policies and engines from the configuration files."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness

STARTED = "Ostrany is started"
CREATING = "need to create filtering services, creating..."
CREATED = "filtering services created successfully."
RELOADING = "need to reload filtering services, reloading..."
RELOADED = "filtering services reloaded successfully, new configuration applied."
KEPT = ("cannot reload filtering services and configuration, daemon will continue to run with previous "
        "configuration, error ")
ONE_DEFAULT = "br::cfg::policies_loader - one-and-only-one default policy must be present"




class FirstCreation(harness.InstallationTest):
    """Engine data that only the full engines bundle loads: the construction succeeds, the first creation
    cannot build the engines."""

    def run_with_creation_failing(self, args):
        data = self.inst.path("var", "spool", "adult", "safesearch.json")
        os.remove(data)
        failure = "adult::adapter - path file is not valid " + data
        code, _, err = harness.run_ostranyd(self.inst.env, args)
        self.assertEqual(code, 1, err)
        self.assertEqual(err, harness.fatal_line(failure))
        log = self.inst.daemon_log()
        self.assertNotIn(CREATED, log)
        self.assertLess(log.index(STARTED), log.index(CREATING))
        return log, failure

    def test_console_mode_ends_on_the_fatal_path(self):
        log, failure = self.run_with_creation_failing(["--console"])
        self.assertIn("[error] unexpected exception in daemon, error " + failure, log)

    def test_service_mode_stops_and_ends_with_code_one(self):
        log, failure = self.run_with_creation_failing([])
        first = "[error] unexpected exception during reload, error " + failure
        second = "[info] first time reload failed, application was not fully initialize, stopping..."
        self.assertIn(first, log)
        self.assertIn(second, log)
        self.assertLess(log.index(first), log.index(second))
        self.assertLess(log.index(second), log.index("need to stop, stopping..."))


class Reload(harness.InstallationTest):

    def test_broken_policies_keep_the_previous_configuration_until_fixed(self):
        proc = harness.start_ostranyd(self.inst.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            served = harness.answer_head(self.inst.plain_port)
            self.assertTrue(served[0].startswith(b"HTTP/1.1 "), served)
            # Listener settings are read at start only: a new port in network.json changes nothing.
            network = json.loads(self.inst.read("etc/network.json"))
            network["plain_proxy"]["port"] = str(harness.free_port())
            self.inst.write("etc/network.json", json.dumps(network))

            good = self.inst.read("etc/policies.json")
            broken = json.loads(good)
            broken[0]["enabled"] = False
            broken.append(dict(broken[0], name="office", enabled=True, schedules=[],
                               members={"user_name": [], "user_ip": [], "user_subnet": [], "user_range": [],
                                        "user_group": [], "local_addrs": False}))
            self.inst.write("etc/policies.json", json.dumps(broken))
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(KEPT + ONE_DEFAULT), self.inst.daemon_log())
            self.assertEqual(harness.answer_head(self.inst.plain_port), served)

            self.inst.write("etc/policies.json", good)
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
            self.assertEqual(harness.answer_head(self.inst.plain_port), served)
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)
        log = self.inst.daemon_log()
        self.assertEqual(log.count(RELOADING), 2)
        self.assertEqual(log.count(KEPT), 1)
        self.assertLess(log.index(KEPT), log.index(RELOADED))


class ClientCertificateWaiver(harness.InstallationTest):
    """Authentication mode 4: the TLS listener asks for a client certificate unless the policy waives
    authentication."""

    def setUp(self):
        super().setUp()
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed (scripts/install-deps)")
        work = tempfile.mkdtemp(prefix="ostrany-waiver-")
        self.addCleanup(shutil.rmtree, work, True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=clients", "-keyout", os.path.join(work, "clients.key"),
                        "-out", self.inst.path("etc", "client_auth_ca.pem")], capture_output=True, check=True)
        auth = json.loads(self.inst.read("etc/auth.json"))
        auth["mode"] = 4
        self.inst.write("etc/auth.json", json.dumps(auth))

    def set_skip_auth(self, value):
        policies = json.loads(self.inst.read("etc/policies.json"))
        policies[0]["skip_auth"] = value
        self.inst.write("etc/policies.json", json.dumps(policies))

    def without_certificate(self):
        """The first bytes of the proxy's answer to a client that has no certificate, or b"" when refused."""
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.inst.secure_port, "-tls1_3",
                            "-quiet", "-CAfile", self.inst.path("etc", "myca.pem")],
                           input=harness.PLAIN_REQUEST, capture_output=True, timeout=30)
        return p.stdout[:9]

    def test_the_default_policys_skip_auth_waives_the_certificate_from_the_next_connection(self):
        self.set_skip_auth(False)
        proc = harness.start_ostranyd(self.inst.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            self.assertEqual(self.without_certificate(), b"")
            self.set_skip_auth(True)
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
            self.assertEqual(self.without_certificate(), b"HTTP/1.1 ")
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)

    def test_a_waiving_default_policy_serves_clients_without_certificates_from_the_start(self):
        self.set_skip_auth(True)
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            self.assertEqual(self.without_certificate(), b"HTTP/1.1 ")
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
