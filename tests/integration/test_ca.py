"""Site certificates of the certification authority in real TLS handshakes: curl and openssl s_client
accept a server that uses a faked certificate, and an imitation of a certificate taken from a running
openssl s_server, with the CA file as their only trust anchor."""
import datetime
import http.server
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness

CA_ISSUE = os.path.join(harness.BUILD_DIR, "tests", "ca_issue")
DAY = 86400


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30, **kw)


def openssl(*args):
    p = run("openssl", *args)
    if p.returncode != 0:
        raise AssertionError("openssl %s failed: %s" % (" ".join(args), p.stderr))
    return p.stdout


def cert_time(path, which):
    text = openssl("x509", "-in", path, "-noout", "-" + which).strip().split("=", 1)[1]
    return datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y %Z").replace(tzinfo=datetime.timezone.utc).timestamp()


class _Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello through a site certificate\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class TlsServer:
    """A small HTTPS server on loopback using the given key and certificate."""

    def __init__(self, cert, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Hello)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True, do_handshake_on_connect=False)
        self.httpd.handle_error = lambda *a: None
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class CertificateAuthorityHandshakes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("openssl", "curl"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed (scripts/install-deps)" % tool)
        if not os.path.exists(CA_ISSUE):
            raise unittest.SkipTest("ca_issue is not built: " + CA_ISSUE)
        cls.work = tempfile.mkdtemp(prefix="ostrany-ca-")
        # The RSA CA file exactly as installations make it; an EC one beside it.
        rsa_etc = os.path.join(cls.work, "rsa")
        subprocess.run([os.path.join(harness.SOURCE_DIR, "scripts", "dev-certs"), rsa_etc], check=True,
                       stdout=subprocess.DEVNULL)
        ec = os.path.join(cls.work, "ec")
        os.makedirs(ec)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes",
                "-keyout", os.path.join(ec, "ca.key"), "-out", os.path.join(ec, "ca.crt"), "-days", "30",
                "-subj", "/O=Ostrany test/CN=Ostrany EC Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                "-addext", "subjectKeyIdentifier=hash")
        with open(os.path.join(ec, "myca.pem"), "w") as out:
            for part in ("ca.key", "ca.crt"):
                with open(os.path.join(ec, part)) as f:
                    out.write(f.read())
        cls.cas = {"rsa": os.path.join(rsa_etc, "myca.pem"), "ec": os.path.join(ec, "myca.pem")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def issue(self, mode, ca, what, name):
        prefix = os.path.join(self.work, name)
        p = run(CA_ISSUE, mode, ca, what, prefix)
        self.assertEqual(p.returncode, 0, p.stderr)
        return prefix + ".crt", prefix + ".key"

    def check_verify(self, ca, cert, host):
        out = openssl("verify", "-CAfile", ca, "-purpose", "sslserver", "-verify_hostname", host, cert)
        self.assertEqual(out.strip(), cert + ": OK")

    def check_validity(self, ca, cert):
        now = time.time()
        self.assertAlmostEqual(cert_time(cert, "startdate"), now - DAY, delta=120)
        expected_end = min(cert_time(ca, "enddate"), now + 397 * DAY)
        self.assertAlmostEqual(cert_time(cert, "enddate"), expected_end, delta=120)

    def check_handshakes(self, ca, cert, key, host):
        with TlsServer(cert, key) as server:
            url = "https://%s:%d/" % (host, server.port)
            resolve = "%s:%d:127.0.0.1" % (host, server.port)
            p = run("curl", "-sS", "--noproxy", "*", "--cacert", ca, "--resolve", resolve, url)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout, "hello through a site certificate\n")
            # Only the CA makes it trusted: curl's own trust store refuses it.
            p = run("curl", "-sS", "--noproxy", "*", "--resolve", resolve, url)
            self.assertEqual(p.returncode, 60, p.stderr)
            p = run("openssl", "s_client", "-connect", "127.0.0.1:%d" % server.port, "-servername", host,
                    "-CAfile", ca, "-verify_hostname", host, "-verify_return_error", stdin=subprocess.DEVNULL)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("Verify return code: 0 (ok)", p.stdout)

    def test_faked_certificate_is_accepted_by_curl_and_s_client(self):
        for kind, ca in self.cas.items():
            with self.subTest(ca=kind):
                cert, key = self.issue("fake", ca, "intranet.test", "fake-" + kind)
                self.check_verify(ca, cert, "intranet.test")
                text = openssl("x509", "-in", cert, "-noout", "-text")
                self.assertIn("Version: 3 (0x2)", text)
                self.assertRegex(text, r"Subject: CN ?= ?intranet.test\n")
                ca_subject = openssl("x509", "-in", ca, "-noout", "-subject").strip().split("=", 1)[1]
                self.assertIn("Issuer:" + ca_subject, text.replace("Issuer: ", "Issuer:"))
                self.assertRegex(text, r"X509v3 Subject Alternative Name: *\n *DNS:intranet.test\n")
                self.assertRegex(text, r"X509v3 Basic Constraints: critical\n *CA:FALSE\n")
                self.assertRegex(text, r"X509v3 Extended Key Usage: *\n *TLS Web Server Authentication\n")
                self.assertIn("NIST CURVE: P-256", text)
                self.check_validity(ca, cert)
                self.check_handshakes(ca, cert, key, "intranet.test")

    def test_imitation_of_a_running_origin_copies_its_identity(self):
        origin = os.path.join(self.work, "origin")
        os.makedirs(origin, exist_ok=True)
        o = lambda n: os.path.join(origin, n)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", o("issuer.key"), "-out", o("issuer.crt"),
                "-days", "30", "-subj", "/CN=Origin Issuer", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "subjectKeyIdentifier=hash")
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", o("site.key"), "-out", o("site.csr"),
                "-subj", "/C=DE/O=Origin Ltd/CN=www.origin.test")
        with open(o("site.ext"), "w") as f:
            f.write("basicConstraints = critical, CA:FALSE\n"
                    "keyUsage = critical, digitalSignature, keyEncipherment\n"
                    "extendedKeyUsage = serverAuth, clientAuth\n"
                    "subjectAltName = DNS:www.origin.test, DNS:origin.test\n"
                    "subjectKeyIdentifier = hash\n"
                    "authorityKeyIdentifier = keyid:always\n"
                    "crlDistributionPoints = URI:http://crl.origin.test/issuer.crl\n")
        openssl("x509", "-req", "-in", o("site.csr"), "-CA", o("issuer.crt"), "-CAkey", o("issuer.key"),
                "-CAcreateserial", "-CAserial", o("issuer.srl"), "-days", "800", "-sha256", "-extfile", o("site.ext"),
                "-out", o("site.crt"))

        server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", o("site.crt"),
                                   "-key", o("site.key"), "-www"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            port = []

            def read_port():
                for line in server.stdout:
                    m = re.match(r"ACCEPT 127\.0\.0\.1:(\d+)", line)
                    if m:
                        port.append(int(m.group(1)))
                        return

            reader = threading.Thread(target=read_port, daemon=True)
            reader.start()
            reader.join(timeout=15)
            port = port[0] if port else None
            self.assertIsNotNone(port, "openssl s_server did not report its port")
            shown = run("openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "www.origin.test",
                        "-showcerts", stdin=subprocess.DEVNULL).stdout
        finally:
            server.terminate()
            server.wait(timeout=10)
            server.stdout.close()
        presented = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", shown, re.S).group(0)
        with open(o("presented.crt"), "w") as f:
            f.write(presented)

        origin_text = openssl("x509", "-in", o("presented.crt"), "-noout", "-text")
        origin_subject = openssl("x509", "-in", o("presented.crt"), "-noout", "-subject")
        for kind, ca in self.cas.items():
            with self.subTest(ca=kind):
                cert, key = self.issue("imitate", ca, o("presented.crt"), "imitate-" + kind)
                self.check_verify(ca, cert, "origin.test")
                self.assertEqual(openssl("x509", "-in", cert, "-noout", "-subject"), origin_subject)
                text = openssl("x509", "-in", cert, "-noout", "-text")

                def section(t, name):
                    m = re.search(r"%s:( critical)? *\n *(.*)\n" % re.escape(name), t)
                    return m and (bool(m.group(1)), m.group(2).strip())

                for name in ("X509v3 Subject Alternative Name", "X509v3 Key Usage", "X509v3 Extended Key Usage",
                             "X509v3 Basic Constraints"):
                    self.assertIsNotNone(section(origin_text, name), name)
                    self.assertEqual(section(text, name), section(origin_text, name), name)
                self.assertIsNone(section(text, "X509v3 Subject Key Identifier"))
                self.assertIsNone(section(text, "X509v3 CRL Distribution Points"))
                ca_ski = section(openssl("x509", "-in", ca, "-noout", "-text"), "X509v3 Subject Key Identifier")[1]
                self.assertEqual(section(text, "X509v3 Authority Key Identifier")[1].replace("keyid:", ""), ca_ski)
                serial = int(openssl("x509", "-in", cert, "-noout", "-serial").strip().split("=", 1)[1], 16)
                self.assertLess(serial, 1 << 159)
                self.assertGreater(serial, 0)
                self.check_validity(ca, cert)
                self.check_handshakes(ca, cert, key, "www.origin.test")


if __name__ == "__main__":
    unittest.main()
