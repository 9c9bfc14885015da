"""Start-up settings refused by the real daemon: one change to a valid installation, the exact text on stderr, exit 1."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

NO_ACCESS = ", please check if the NETWORK SERVICE has the access rights to read that file"
BIND_SECRET = "bind-secret-Hk2"
USER_SECRET = "user-secret-Pw9"


class SettingsRefusals(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrany-settings-")
        self.inst = harness.make_installation(self.tmp)
        # The in-tree certificates are made by the build; a bare checkout may not have them yet.
        for name in ("myca.pem", "secure_proxy.pem"):
            p = os.path.join(self.inst.etc, name)
            if os.path.exists(p):
                os.remove(p)
        subprocess.run([os.path.join(harness.SOURCE_DIR, "scripts", "dev-certs"), self.inst.etc],
                       check=True, capture_output=True)
        with open(os.path.join(self.inst.etc, "myca.pem")) as f:
            self.ca_pem = f.read()
        # Secrets that no refusal may print.
        auth = self.load("auth.json")
        auth["active_directory"].update({"bind_type": 1, "bind_user": "svc@example.test", "bind_pass": BIND_SECRET})
        auth["local_users_list"]["users"] = [{"enable": True, "name": "alice", "password": USER_SECRET}]
        self.save("auth.json", auth)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def load(self, name):
        with open(os.path.join(self.inst.etc, name)) as f:
            return json.load(f)

    def save(self, name, value):
        with open(os.path.join(self.inst.etc, name), "w") as f:
            json.dump(value, f)

    def change(self, name, fn):
        value = self.load(name)
        fn(value)
        self.save(name, value)

    def refused_with(self, text):
        code, out, err = harness.run_ostranyd(self.inst.env, ["--console"], timeout=30)
        self.assertEqual(code, 1, "stdout: %s\nstderr: %s" % (out, err))
        self.assertIn("main - fatal exception, error: " + text + "; application has stopped abnormally.", err)
        key_line = self.ca_pem.splitlines()[1]
        for secret in (BIND_SECRET, USER_SECRET, key_line):
            self.assertNotIn(secret, err)
            self.assertNotIn(secret, out)
            self.assertNotIn(secret, self.inst.daemon_log())

    def test_threads_of_another_kind(self):
        self.change("network.json", lambda v: v.update(threads="4"))
        self.refused_with(os.path.join(self.inst.etc, "network.json") +
                          ': "threads" must be an integer within signed 32 bits')

    def test_no_listener(self):
        def off(v):
            v["plain_proxy"] = {"enable": False}
            v["secure_proxy"] = {"enable": False}
        self.change("network.json", off)
        self.refused_with("cfg::load_network - no network listeners are configured, at least one listener "
                          "must be enabled in the Admin UI/Proxy Settings/Network")

    def test_token_template_missing(self):
        os.remove(os.path.join(self.inst.etc, "templates", "bypass", "token.html"))
        self.refused_with("load_file - file not found at " +
                          os.path.join(self.inst.etc, "templates", "bypass", "token.html"))

    def test_auth_mode_unexpected(self):
        self.change("auth.json", lambda v: v.update(mode=5))
        self.refused_with("auth_loader::load_mode - auth mode is unexpected")

    def test_directory_ports_differ(self):
        self.change("auth.json", lambda v: v["active_directory"].update(dc2port=636))
        self.refused_with("load_active_directory - dc1port is not the same as dc2port")

    def test_decryption_mode_unexpected(self):
        self.change("decrypt.json", lambda v: v.update(mode=3))
        self.refused_with("decryption_loader - mode value is unexpected")

    def test_ca_missing(self):
        os.remove(os.path.join(self.inst.etc, "myca.pem"))
        self.refused_with("myca_pem - empty file:" + os.path.join(self.inst.etc, "myca.pem") + NO_ACCESS)

    def test_ca_with_ec_key(self):
        ec = subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout"],
                            check=True, capture_output=True, text=True).stdout
        cert = self.ca_pem[self.ca_pem.index("-----BEGIN CERTIFICATE-----"):]
        with open(os.path.join(self.inst.etc, "myca.pem"), "w") as f:
            f.write(ec + cert)
        self.refused_with("load_listener - file does not contain private key")

    def test_secure_proxy_certificate_without_key(self):
        with open(os.path.join(self.inst.etc, "secure_proxy.pem")) as f:
            pem = f.read()
        with open(os.path.join(self.inst.etc, "secure_proxy.pem"), "w") as f:
            f.write(pem[pem.index("-----BEGIN CERTIFICATE-----"):])
        self.refused_with("load_listener - secure proxy certificate does not contain private key")


if __name__ == "__main__":
    unittest.main()
