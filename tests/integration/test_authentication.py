"""Proxy authentication end to end: Basic against the local users, address labels, and Negotiate with
Kerberos (a throw-away MIT KDC on loopback, curl --proxy-negotiate) and NTLM (gss-ntlmssp, driven
through the system's GSSAPI library), each through ostranyd to an origin on loopback."""
import base64
import ctypes
import hashlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

import harness
import test_session
from tools import gss

BASIC_TEXT = (b"The administrator requires all browser requests to be BASIC authenticated. Please provide "
              b"authentication credentials.")
NEGOTIATE_TEXT = (b"The administrator requires all browser requests to be NEGOTIATE authenticated. Please provide "
                  b"authentication credentials.")


def stored_digest(user, password):
    salt = (user + ":" + password).encode()
    salt += b"=" * max(0, 8 - len(salt))
    return base64.b64encode(hashlib.pbkdf2_hmac("sha1", password.encode(), salt, 1000, 64)).decode()


class Origin:
    """A keep-alive HTTP/1.1 origin on a loopback address that remembers the heads it was sent; its
    answers are text unless content_type(path) names another type."""

    def __init__(self, address="127.0.0.1", content_type=lambda path: "text/plain"):
        heads = self.heads = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                heads.append(dict((k.lower(), v) for k, v in self.headers.items()))
                body = b"origin says hello"
                self.send_response(200)
                self.send_header("Content-Type", content_type(self.path))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d/" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def read_response(sock, timeout=10):
    """One response of a kept connection: (status line, [(name, value)], body); None at the end of stream."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None if not data else (data, [], b"")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    length = int(dict((k.lower(), v) for k, v in headers).get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return lines[0], headers, rest


def values(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


def closed(sock, timeout=5):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class AuthTest(test_session.SessionTest):

    def setUp(self):
        super().setUp()
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed (scripts/install-deps)")
        self.origin = Origin()
        self.addCleanup(self.origin.close)

    def configure(self, mode, labels=()):
        auth = json.loads(self.inst.read("etc/auth.json"))
        auth["mode"] = mode
        auth["local_users_list"]["users"] = [
            {"enable": True, "name": "alice", "password": stored_digest("alice", "wonderland")}]
        auth["user_labelling"]["labels"] = [{"enable": True, "label": label, "ipaddr": address}
                                            for address, label in labels]
        self.inst.write("etc/auth.json", json.dumps(auth))

    def curl(self, *args, env=None):
        p = subprocess.run(["curl", "-sS", "-v", "--max-time", "20", "-x", "http://127.0.0.1:%d" % self.inst.plain_port,
                            *args], capture_output=True, env=env)
        return p.returncode, p.stdout, p.stderr.decode(errors="replace")

    def raw(self, data):
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=10) as s:
            s.sendall(data)
            reply = read_response(s)
            return reply, closed(s)

    def get(self, credentials=None):
        head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (self.origin.url, self.origin.port)
        if credentials:
            head += "Proxy-Authorization: %s\r\n" % credentials
        return (head + "\r\n").encode()

    def closing_challenge(self, credentials, scheme_value, text):
        (status, headers, body), was_closed = self.raw(self.get(credentials))
        self.assertEqual(status, "HTTP/1.1 407 Proxy Authentication Required", body[:300])
        self.assertEqual(values(headers, "Proxy-Authenticate"), [scheme_value])
        self.assertEqual(values(headers, "Connection"), ["close"])
        self.assertIn(text, body)
        self.assertTrue(was_closed)


class BasicMode(AuthTest):

    def test_missing_or_wrong_credentials_get_the_closing_challenge(self):
        self.configure(1)
        self.start()
        self.closing_challenge(None, 'Basic realm="Ostrany"', BASIC_TEXT)
        for credentials in ("Basic " + base64.b64encode(b"alice:wrong").decode(),
                            "Basic " + base64.b64encode(b"mallory:wonderland").decode(), "Negotiate YWJj"):
            with self.subTest(credentials=credentials):
                self.closing_challenge(credentials, 'Basic realm="Ostrany"', BASIC_TEXT)
        code, out, err = self.curl("-o", "/dev/null", "-w", "%{http_code}", "--proxy-user", "alice:wrong",
                                   self.origin.url)
        self.assertEqual(out, b"407", err)
        self.assertEqual(self.origin.heads, [])
        records = self.records()
        self.assertEqual([r["flow"]["response"]["code"] for r in records], [407] * 5)
        self.assertEqual({r["flow"]["meta"]["user_name"] for r in records}, {""})

    def test_credentials_that_are_not_strict_base64_get_the_closing_challenge(self):
        self.configure(1)
        self.start()
        right = base64.b64encode(b"alice:wonderland").decode()  # ends in "=="
        for payload in (right + "!!!x", right + "x", right.rstrip("="), right + " " + right, right[:-3] + "B=="):
            with self.subTest(payload=payload):
                self.closing_challenge("Basic " + payload, 'Basic realm="Ostrany"', BASIC_TEXT)
        self.assertEqual(self.origin.heads, [])

    def test_a_known_user_passes_and_the_origin_sees_no_credentials(self):
        self.configure(1)
        self.start()
        code, out, err = self.curl("--proxy-user", "alice:wonderland", self.origin.url + "basic")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"origin says hello")
        self.assertEqual(len(self.origin.heads), 1)
        self.assertNotIn("proxy-authorization", self.origin.heads[0])
        (record,) = self.records()
        self.assertEqual(record["flow"]["meta"]["user_name"], "alice")
        self.assertEqual(record["flow"]["meta"]["auth_package"], "local_users_database")
        self.assertEqual(record["flow"]["response"]["code"], 200)


class LabelMode(AuthTest):

    def test_the_address_label_is_the_user_and_no_challenge_is_sent(self):
        self.configure(2, [("127.0.0.1", "front-desk")])
        self.start()
        code, out, err = self.curl(self.origin.url + "labelled")
        self.assertEqual(out, b"origin says hello", err)
        self.assertNotIn("HTTP/1.1 407", err)  # a bare "407" can be part of a port
        self.stop_daemon()
        self.configure(2, [("127.0.0.2", "elsewhere")])
        self.start()
        code, out, err = self.curl("--proxy-user", "alice:wonderland", self.origin.url + "unlabelled")
        self.assertEqual(out, b"origin says hello", err)
        self.assertNotIn("proxy-authorization", self.origin.heads[-1])
        records = self.records()
        self.assertEqual([(r["flow"]["meta"]["user_name"], r["flow"]["meta"]["auth_package"]) for r in records],
                         [("front-desk", "address_labels"), ("", "address_labels")])


# ---- Negotiate ----

NTLM_OID = b"\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a"


class NtlmBrowser:
    """The browser's side of an NTLM exchange through gss-ntlmssp, by the GSSAPI C library."""

    def __init__(self, user, password):
        self.lib = gss.Library()
        self._keep = ctypes.create_string_buffer(NTLM_OID, len(NTLM_OID))
        self.mech = gss.Oid(len(NTLM_OID), ctypes.cast(self._keep, ctypes.c_void_p))
        minor = ctypes.c_uint32()
        self.cred = ctypes.c_void_p()
        self.ctx = ctypes.c_void_p()
        self.target = ctypes.c_void_p()
        user_name = self.lib.name(user, "GSS_C_NT_USER_NAME")
        pw_buf, pw = gss.into(password.encode())
        mechs = gss.OidSet(1, ctypes.pointer(self.mech))
        major = self.lib.gss_acquire_cred_with_password(
            ctypes.byref(minor), user_name, ctypes.byref(pw_buf), ctypes.c_uint32(gss.GSS_C_INDEFINITE),
            ctypes.byref(mechs), ctypes.c_int(gss.GSS_C_INITIATE), ctypes.byref(self.cred), None, None)
        self.lib.gss_release_name(ctypes.byref(minor), ctypes.byref(user_name))
        if gss.failed(major):
            raise OSError("no NTLM client credentials from gss-ntlmssp (major %#x)" % major)
        self.target = self.lib.name("HTTP@localhost", "GSS_C_NT_HOSTBASED_SERVICE")

    def next(self, from_server=""):
        """The browser's next token (base64) for the server's last token (base64, empty at the start)."""
        minor = ctypes.c_uint32()
        data = base64.b64decode(from_server) if from_server else b""
        inp, keep = gss.into(data)
        out = gss.Buffer(0, None)
        major = self.lib.gss_init_sec_context(
            ctypes.byref(minor), self.cred, ctypes.byref(self.ctx), self.target, ctypes.byref(self.mech),
            ctypes.c_uint32(0), ctypes.c_uint32(0), None, ctypes.byref(inp) if data else None, None,
            ctypes.byref(out), None, None)
        if gss.failed(major):
            raise OSError("gss_init_sec_context failed (major %#x, minor %d)" % (major, minor.value))
        return base64.b64encode(self.lib.taken(out)).decode()


class NegotiateMode(AuthTest):
    realm = None

    @classmethod
    def setUpClass(cls):
        cls.realm = harness.TestRealm()

    @classmethod
    def tearDownClass(cls):
        cls.realm.close()

    def setUp(self):
        super().setUp()
        self.configure(3)

    def start_with_realm(self):
        self.realm.usable(self)
        # The proxy's service key: KRB5_KTNAME names the keytab, KRB5RCACHEDIR the replay cache; gss-ntlmssp reads
        # NTLM_USER_FILE. The daemon takes its environment from this process's.
        for key in ("KRB5_CONFIG", "KRB5_KTNAME", "NTLM_USER_FILE", "KRB5RCACHEDIR"):
            old = os.environ.get(key)
            self.addCleanup(lambda k=key, v=old: os.environ.pop(k, None) if v is None else os.environ.update({k: v}))
            os.environ[key] = self.realm.env[key]
        self.start()

    def test_no_or_basic_credentials_get_the_closing_negotiate_challenge(self):
        self.start()
        self.closing_challenge(None, "Negotiate", NEGOTIATE_TEXT)
        for credentials in ("Basic " + base64.b64encode(b"alice:wonderland").decode(), "Negotiate"):
            with self.subTest(credentials=credentials):
                self.closing_challenge(credentials, "Negotiate", NEGOTIATE_TEXT)
        records = self.records()
        self.assertEqual([r["flow"]["response"]["code"] for r in records], [407] * 3)

    def test_kerberos_through_curl_passes_with_the_final_token_once(self):
        self.start_with_realm()
        self.assertTrue(self.realm.kinit())
        # The proxy is named localhost, so curl asks for a ticket to HTTP/localhost.
        p = subprocess.run(["curl", "-sS", "-v", "--max-time", "20", "--proxy-negotiate", "-U", ":",
                            "-x", "http://localhost:%d" % self.inst.plain_port, self.origin.url + "kerberos"],
                           capture_output=True, env=self.realm.env)
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.stdout, b"origin says hello", err)
        self.assertNotIn("proxy-authorization", self.origin.heads[-1])
        # The answer that passed carries the proxy's final token, in exactly one header.
        final = err[err.rfind("< HTTP/1.1 200"):]
        self.assertEqual(final.count("< Proxy-Authenticate: Negotiate "), 1, err)
        records = self.records()
        self.assertEqual(records[-1]["flow"]["meta"]["user_name"], "alice")
        self.assertEqual(records[-1]["flow"]["meta"]["auth_package"], "Kerberos")
        self.assertEqual(records[-1]["flow"]["response"]["code"], 200)

    def test_ntlm_takes_two_legs_on_one_connection_and_is_inherited(self):
        if not os.path.exists("/etc/gss/mech.d/mech.ntlmssp.conf"):
            self.skipTest("gss-ntlmssp is not installed (scripts/install-deps)")
        self.start_with_realm()
        browser = NtlmBrowser("OSTRANY\\bob", "bobpass")
        with socket.create_connection(("127.0.0.1", self.inst.plain_port), timeout=10) as s:
            # First leg, with a body that arrives in two parts and is dropped.
            head = ("POST %sntlm HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Authorization: Negotiate %s\r\n"
                    "Content-Length: 10\r\n\r\n" % (self.origin.url, self.origin.port, browser.next()))
            s.sendall(head.encode() + b"01234")
            self.assertTrue(harness.wait_until(lambda: harness.read_by_peer(s), 10))
            s.sendall(b"56789")
            status, headers, body = read_response(s)
            self.assertEqual(status, "HTTP/1.1 407 Proxy Authentication Required", body[:300])
            (challenge,) = values(headers, "Proxy-Authenticate")
            self.assertTrue(challenge.startswith("Negotiate "), challenge)
            self.assertEqual(values(headers, "Connection"), [])
            # Second leg on the same connection.
            s.sendall(self.get("Negotiate " + browser.next(challenge[len("Negotiate "):])))
            status, headers, body = read_response(s)
            self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
            self.assertEqual(body, b"origin says hello")
            # Later requests of the connection are the same user without a new exchange.
            s.sendall(self.get())
            status, headers, body = read_response(s)
            self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
            self.assertEqual(values(headers, "Proxy-Authenticate"), [])
        self.assertEqual(len(self.origin.heads), 2)  # the drained POST never reached the origin
        for h in self.origin.heads:
            self.assertNotIn("proxy-authorization", h)
        records = self.records()
        self.assertEqual([(r["flow"]["response"]["code"], r["flow"]["meta"]["user_name"],
                           r["flow"]["meta"]["auth_package"]) for r in records],
                         [(407, "", ""), (200, "bob", "NTLM"), (200, "bob", "NTLM")])


if __name__ == "__main__":
    unittest.main()
