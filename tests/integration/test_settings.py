"""Start-up settings refused by the real daemon: one change to a valid installation, the exact text on stderr, exit 1."""
import json
import os
import shutil
import socket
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

    def etc(self, name):
        return os.path.join(self.inst.etc, name)

    def change(self, name, fn):
        value = self.load(name)
        fn(value)
        self.save(name, value)

    def refused_with(self, text, line=None):
        """The start fails with `text`; `line`, when given, is the line right before it."""
        code, out, err = harness.run_ostranyd(self.inst.env, ["--console"], timeout=30)
        self.assertEqual(code, 1, "stdout: %s\nstderr: %s" % (out, err))
        self.assertIn("main - fatal exception, error: " + text + "; application has stopped abnormally.", err)
        if line is not None:
            lines = err.split("\n")
            at = lines.index(harness.fatal_line(text))
            self.assertGreater(at, 0, err)
            self.assertEqual(lines[at - 1], "main - " + line)
            self.assertIn(line, self.inst.daemon_log())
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
        self.refused_with("auth_loader::load_mode - auth mode is unexpected",
                          "failed in settings file %s at mode (value 5)" % self.etc("auth.json"))

    def test_directory_ports_differ(self):
        self.change("auth.json", lambda v: v["active_directory"].update(dc2port=636))
        self.refused_with("load_active_directory - dc1port is not the same as dc2port",
                          "failed in settings file %s at active_directory.dc2port (value 636)" % self.etc("auth.json"))

    def test_decryption_mode_unexpected(self):
        self.change("decrypt.json", lambda v: v.update(mode=3))
        self.refused_with("decryption_loader - mode value is unexpected",
                          "failed in settings file %s at mode (value 3)" % self.etc("decrypt.json"))

    def test_ca_missing_unreadable_or_empty(self):
        path = self.etc("myca.pem")
        text = "myca_pem - empty file:" + path + NO_ACCESS

        def missing():
            pass  # taken away below

        def folder():
            os.mkdir(path)

        def empty():
            open(path, "w").close()

        # The Part's one text for all three; the line before it tells them apart.
        for make, why in ((missing, "which is missing"), (folder, "which cannot be read: it is not a regular file"),
                          (empty, "which is empty")):
            with self.subTest(why=why):
                # Whatever the last round left goes first.
                if os.path.isdir(path):
                    os.rmdir(path)
                elif os.path.exists(path):
                    os.remove(path)
                make()
                self.refused_with(text, "failed in settings file %s, %s" % (path, why))

    def test_settings_file_that_is_no_json(self):
        with open(self.etc("network.json"), "w") as f:
            f.write('{\n    "threads": 4,\n    "debugging" {}\n}\n')
        self.refused_with("utility::json::read_file - cannot parse contents as json, file: " + self.etc("network.json"),
                          "failed in settings file %s at line 3, column 17: syntax error" % self.etc("network.json"))

    def test_an_address_in_use_is_named_before_the_io_librarys_error(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        self.change("network.json", lambda v: v["plain_proxy"].update(address="127.0.0.1", port=str(port)))
        code, out, err = harness.run_ostranyd(self.inst.env, ["--console"], timeout=30)
        self.assertEqual(code, 1, err)
        lines = err.split("\n")
        self.assertEqual(lines[0], "main - listener1::listener - cannot bind to address 127.0.0.1 and port %d: "
                                   "Address already in use" % port, err)
        # The error itself is the I/O library's own.
        self.assertTrue(lines[1].startswith("main - fatal exception, error: bind: Address already in use"), err)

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
