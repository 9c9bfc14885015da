"""The master role of mirrord run for real and asked with curl, openssl and raw sockets on 127.0.0.1:
archive choice, the nodes' log lists and uploads, failures, listener errors, stop, and the HTTPS modes."""
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
import test_mirrord as base

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "tools"))
import idle_flood  # noqa: E402

LIST_OF_NONE = b'[\n {\n  "Name": ".",\n  "Checksum": "0"\n }\n]'


# Below the ephemeral range: a port the kernel hands out could become the source port of one of the
# many connections these tests make before the master binds it.
free_port = harness.free_port


def split_answer(raw):
    """(status, headers with lower-case names, body) of one `curl -i` answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


def last_message(r):
    """The last log line other than the debug lines of the supervisor reports."""
    return [m for m in r.messages() if not m.startswith("service status: ")][-1]


@unittest.skipUnless(base.namespaces_available(), "mirrord's installation needs a private mount namespace (unshare)")
class MasterCase(unittest.TestCase):
    mode = 0

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ostrany-master-")
        root = self.tmp.name
        self.data = os.path.join(root, "pd", "Mervoss", "Ostrany", "4.9")
        for d in ("etc", "var/cluster/logs", "var/temp"):
            os.makedirs(os.path.join(self.data, d))
        os.makedirs(os.path.join(root, "pf", "Mervoss", "Ostrany"))
        self.env = dict(os.environ, ProgramData=os.path.join(root, "pd"), ProgramFiles=os.path.join(root, "pf"))
        self.runs = []
        self.port = free_port()
        self.archives = os.path.join(self.data, "var", "cluster")
        self.node = os.path.join(self.archives, "logs", "127.0.0.1")

    def tearDown(self):
        for r in self.runs:
            if r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait()
            r.proc.stderr.close()
        self.tmp.cleanup()

    def start_master(self, mode=None, address="127.0.0.1", wait=True, nofile=None):
        mode = self.mode if mode is None else mode
        cfg = {"Client": {"enabled": False},
               "Server": {"enabled": True, "listen_address": address, "listen_port": self.port},
               "Settings": {"sync_mode": mode, "verbose_log": True}}
        with open(os.path.join(self.data, "etc", "cluster.json"), "w") as f:
            json.dump(cfg, f)
        r = base.Run(self, nofile=nofile)
        self.runs.append(r)
        if wait:
            r.wait_for("New application object is constructed successfully.")
        return r

    def stop(self, r):
        base.kill(r.proc.pid, "TERM")
        return r.finish()

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % ("http" if self.mode == 0 else "https", self.port, path)

    def curl(self, path, *args, check=True):
        """(status, headers, body) of one request."""
        cmd = ["curl", "-s", "-i", "--max-time", "20", *self.tls_args(), *args, self.url(path)]
        p = subprocess.run(cmd, capture_output=True, timeout=30)
        if check:
            self.assertEqual(p.returncode, 0, (cmd, p.stderr))
        return split_answer(p.stdout)

    def tls_args(self):
        return []

    def write(self, rel, data):
        path = os.path.join(self.data, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def upload(self, content, filename, path="/logs/upload/", check=True):
        src = os.path.join(self.tmp.name, "upload.bin")
        with open(src, "wb") as f:
            f.write(content)
        return self.curl(path, "-F", "file=@%s;filename=%s" % (src, filename), check=check)


class MasterOverHttp(MasterCase):
    def test_serves_the_newest_archive_by_number(self):
        for name, data in (("100-a.zip", b"A"), ("20-b.zip", b"B"), ("100-c.zip", b"newest"),
                           # no archives, though their numbers would win
                           ("700.zip", b"x"), ("900-2-3.zip", b"x"), ("x-1.zip", b"x"), ("950-a.ZIP", b"x")):
            self.write("var/cluster/" + name, data)
        r = self.start_master()
        for path, args in (("/config/zip/", ()), ("/config/zip/x", ("-X", "POST", "-d", "a=1"))):
            status, headers, body = self.curl(path, *args)
            self.assertEqual(status, 200, path)
            self.assertEqual(headers["content-disposition"], "attachment; filename=100-c.zip")
            self.assertEqual(headers["content-type"], "application/zip")
            self.assertEqual(headers["content-length"], "6")
            self.assertEqual(body, b"newest")
        status, headers, body = self.curl("/other")
        self.assertEqual(status, 404)
        self.assertIn("Successfully served cluster config sync request from '127.0.0.1:", "\n".join(r.messages()))
        # Only the part before the first dot is split: 3-x.tar.zip is number 3.
        for name in ("100-a.zip", "20-b.zip", "100-c.zip"):
            os.unlink(os.path.join(self.archives, name))
        self.write("var/cluster/2-z.zip", b"two")
        self.write("var/cluster/3-x.tar.zip", b"three")
        status, headers, body = self.curl("/config/zip/")
        self.assertEqual((status, headers["content-disposition"], body), (200, "attachment; filename=3-x.tar.zip", b"three"))
        self.assertEqual(self.stop(r), 0)

    def test_without_an_archive_the_answer_is_404(self):
        r = self.start_master()
        status, headers, body = self.curl("/config/zip/")
        self.assertEqual((status, headers["content-type"], body),
                         (404, "text/plain; charset=utf-8", b"no configuration archive\n"))
        self.assertEqual(self.stop(r), 0)

    def test_log_list_and_uploads(self):
        r = self.start_master()
        self.assertFalse(os.path.exists(self.node))
        status, headers, body = self.curl("/logs/list/")
        self.assertEqual((status, headers["content-type"], body), (200, "application/json", LIST_OF_NONE))
        self.assertTrue(os.path.isdir(self.node))

        # Three uploads of one name: the newest under the name, the one before under .bak.
        for i, content in enumerate((b"first\n", b"second upload\n", b"third upload!\n")):
            path = "/realtime/upload/" if i == 1 else "/logs/upload/"
            status, _, body = self.upload(content, "x.log", path)
            self.assertEqual((status, body), (200, b""))
        self.assertEqual(self.read_node("x.log"), b"third upload!\n")
        self.assertEqual(self.read_node("x.log.bak"), b"second upload\n")
        self.assertEqual(os.stat(os.path.join(self.node, "x.log")).st_mode & 0o777, 0o644)

        # A name that climbs out is stored under its last element, in the node folder only.
        status, _, _ = self.upload(b"evil", r"..\..\evil.txt")
        self.assertEqual(status, 200)
        self.assertEqual(self.read_node("evil.txt"), b"evil")
        for outside in (os.path.join(self.archives, "evil.txt"), os.path.join(self.archives, "logs", "evil.txt")):
            self.assertFalse(os.path.exists(outside), outside)
        # A failed upload leaves a .tmp file, listed like any other entry.
        with open(os.path.join(self.node, "y.log.tmp"), "wb") as f:
            f.write(b"partial")

        status, _, body = self.curl("/logs/list/sub/path")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), [
            {"Name": n, "Checksum": str(len(c)), "Digest": hashlib.md5(c).hexdigest().upper()}
            for n, c in (("evil.txt", b"evil"), ("x.log", b"third upload!\n"), ("x.log.bak", b"second upload\n"),
                         ("y.log.tmp", b"partial"))])
        self.assertTrue(body.startswith(b'[\n {\n  "Name": "evil.txt",\n  "Checksum": "4",\n  "Digest": "'), body)
        self.assertEqual(self.stop(r), 0)

    def read_node(self, name):
        with open(os.path.join(self.node, name), "rb") as f:
            return f.read()

    def test_refused_uploads_store_nothing(self):
        r = self.start_master()
        status, _, body = self.upload(b"dots", "..")
        self.assertEqual(status, 500)
        self.assertRegex(body.decode(), r"^Cannot save the uploaded log into storage\. Error: .+\n$")
        boundary = "XyZ"
        good_head = ('--XyZ\r\nContent-Disposition: form-data; name="file"; filename="m.log"\r\n'
                     'Content-Type: application/octet-stream\r\n\r\n')
        cases = [
            ("multipart/form-data; boundary=" + boundary, good_head + "content without its end"),  # cut off
            ("multipart/form-data; boundary=" + boundary, good_head + "x\r\n--XyZ garbage\r\n"),  # bad boundary line
            ("multipart/form-data", good_head + "x\r\n--XyZ--\r\n"),  # no boundary
            ("text/plain", "plain"),
        ]
        for content_type, text in cases:
            status, _, body = self.raw_post("/logs/upload/", content_type, text.encode())
            self.assertEqual(status, 500, text)
            self.assertRegex(body.decode(), r"^Cannot parse body of the request as multi-part form\. Error: .+\n$")
        # A well-formed form without a part named "file".
        form = ('--XyZ\r\nContent-Disposition: form-data; name="other"; filename="o.log"\r\n\r\nabc\r\n--XyZ--\r\n')
        status, _, body = self.raw_post("/logs/upload/", "multipart/form-data; boundary=XyZ", form.encode())
        self.assertEqual(status, 500)
        self.assertTrue(body.startswith(b"Cannot find the file in the body of the request as multi-part form. Error: "))
        self.assertEqual(os.listdir(self.node), [])
        self.assertEqual(self.stop(r), 0)

    def raw_post(self, path, content_type, body):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                       "Connection: close\r\n\r\n" % (path, content_type, len(body))).encode() + body)
            return split_answer(harness.read_to_close(s))

    def test_missing_storage_folders_fail_start_up(self):
        os.rmdir(os.path.join(self.archives, "logs"))
        # The program sees its installation where the test's is mounted.
        seen = os.path.join(harness.IN_TREE, "var", "cluster")
        r = self.start_master(wait=False)
        self.assertEqual(r.finish(), 1)
        self.assertEqual(last_message(r), "Ostrany Sync cannot start, error: Path to cluster logs storage '%s' does not "
                                           "exist or is not accessible" % os.path.join(seen, "logs"))
        os.rmdir(self.archives)
        r = self.start_master(wait=False)
        self.assertEqual(r.finish(), 1)
        self.assertEqual(last_message(r), "Ostrany Sync cannot start, error: Path to cluster configuration StorageConf "
                                           "'%s' does not exist or is not accessible" % seen)

    def test_a_port_in_use_is_logged_and_the_program_runs_on(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.port))
            taken.listen()
            r = self.start_master()
            r.wait_for("HttpServer - ListenAndServe failed with error: listen tcp 127.0.0.1:%d: bind: "
                       "address already in use" % self.port)
            # It runs on until told to stop: the stop is the signal's, not an end of its own.
            self.assertEqual(self.stop(r), 0)
            self.assertEqual(r.messages()[-1], base.STOP_LINES[1])
            self.assertIn(base.STOP_LINES[0], r.messages())

    def test_a_stalled_upload_holds_no_other_request_back_and_stop_cuts_it(self):
        r = self.start_master()
        stalled = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        stalled.sendall(b"POST /logs/upload/ HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                        b"Content-Length: 100000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
                        b"filename=\"s.log\"\r\n\r\nsome bytes")
        idle = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.assertTrue(harness.wait_until_accepted(stalled) and harness.wait_until_accepted(idle))
        started = time.monotonic()
        status, _, body = self.curl("/logs/list/")
        self.assertEqual((status, body), (200, LIST_OF_NONE))
        self.assertLess(time.monotonic() - started, 5)
        # Stop closes the listener and both open connections at once.
        self.assertEqual(self.stop(r), 0)
        for s in (stalled, idle):
            self.assertEqual(s.recv(100), b"")
            s.close()
        self.assertEqual(os.listdir(self.node), [])
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()
        messages = r.messages()
        self.assertIn("HTTP cluster sync server has been successfully stopped.", messages)
        self.assertIn("The cluster sync server in mode 0 asks no client certificate: whoever reaches 127.0.0.1:%d gets "
                      "the nodes' configuration, secrets included" % self.port, messages)

    def test_idle_connections_beyond_the_cap_close_the_longest_idle_and_requests_are_answered(self):
        if not idle_flood.room_for(1100):
            self.skipTest("the hard limit of open descriptors leaves no room for 1 100 connections")
        with idle_flood.common_descriptor_limit():
            self.start_master()
        flood = idle_flood.IdleFlood(("127.0.0.1", self.port), 1100)
        self.addCleanup(flood.close)
        self.assertEqual(len(flood.sockets), 1100)
        status, _, body = self.curl("/logs/list/")
        self.assertEqual((status, body), (200, LIST_OF_NONE))
        # The first of the idle connections were closed to make room.
        first = flood.sockets[0]
        first.settimeout(10)
        self.assertEqual(first.recv(1), b"")
        flood.close()

    def test_slow_uploads_beyond_the_cap_close_the_longest_unfinished_and_requests_are_answered(self):
        if not idle_flood.room_for(1100):
            self.skipTest("the hard limit of open descriptors leaves no room for 1 100 connections")
        with idle_flood.common_descriptor_limit():
            self.start_master()
        # Uploads that have sent their head and one byte of the body: between two bytes of a drip.
        head = (b"POST /logs/upload/ HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                b"Content-Length: 1000000\r\n\r\n-")
        flood = idle_flood.IdleFlood(("127.0.0.1", self.port), 1100, send=head)
        self.addCleanup(flood.close)
        self.assertEqual(len(flood.sockets), 1100)
        # The first hundred made room for the last hundred: every place is held by an upload now.
        hundredth = flood.sockets[99]
        hundredth.settimeout(10)
        self.assertEqual(hundredth.recv(1), b"")
        with socket.create_connection(("127.0.0.1", self.port), timeout=1) as real:
            real.sendall(b"GET /logs/list/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                part = real.recv(65536)  # within the second, or the time-out fails the test
                if not part:
                    break
                answer += part
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
        self.assertTrue(answer.endswith(LIST_OF_NONE), answer)
        # Its place was the oldest upload's.
        next_one = flood.sockets[100]
        next_one.settimeout(10)
        self.assertEqual(next_one.recv(1), b"")
        flood.close()

    @unittest.skipIf(harness.SANITIZED, harness.NO_VPTR_CHECK_WITHOUT_DESCRIPTORS)
    def test_out_of_descriptors_callers_are_refused_at_once_and_it_is_logged_once(self):
        limit = 64
        r = self.start_master(nofile=limit)
        address = ("127.0.0.1", self.port)

        def lists_none():
            with socket.create_connection(address, timeout=5) as c:
                c.sendall(b"GET /logs/list/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                return c.makefile("rb").read().endswith(LIST_OF_NONE)
        idle_flood.check_refusing_while_out(self, r, address, limit, b"GET /logs/list/ HTTP/1.1\r\nHost: a\r\n\r\n",
                                            lists_none)
        self.assertEqual(self.stop(r), 0)

    def test_empty_listen_address_serves_ipv4_and_ipv6(self):
        r = self.start_master(address="")
        for host in ("127.0.0.1", "[::1]"):
            p = subprocess.run(["curl", "-s", "--max-time", "10", "http://%s:%d/logs/list/" % (host, self.port)],
                               capture_output=True, timeout=20)
            self.assertEqual((p.returncode, p.stdout), (0, LIST_OF_NONE), host)
        # Each peer gets its own folder: IPv4 peers by their dotted address, IPv6 peers by their text.
        self.assertEqual(sorted(os.listdir(os.path.join(self.archives, "logs"))), ["127.0.0.1", "::1"])
        self.assertEqual(self.stop(r), 0)


class HttpsCase(MasterCase):
    def setUp(self):
        super().setUp()
        t = self.tmp.name
        self.ca_key, self.ca_crt = os.path.join(t, "ca.key"), os.path.join(t, "ca.crt")
        ext = os.path.join(t, "ca.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier=hash\n")
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/C=DE/O=Cluster/CN=Cluster Root",
                     "-days", "2", "-keyout", self.ca_key, "-out", self.ca_crt, "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.myca = os.path.join(self.data, "etc", "myca.pem")
        with open(self.myca, "w") as f, open(self.ca_key) as k, open(self.ca_crt) as c:
            f.write(k.read() + c.read())
        self.write("var/cluster/1-a.zip", b"archive")

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    def tls_args(self):
        # The authority file itself, key block and all, is what the nodes trust.
        return ["--cacert", self.myca]

    def client_cert(self, usage):
        t = self.tmp.name
        key, csr, crt, ext = (os.path.join(t, "client." + s) for s in ("key", "csr", "crt", "ext"))
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=%s\n" % usage)
        self.openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=node", "-keyout", key, "-out", csr)
        self.openssl("x509", "-req", "-in", csr, "-CA", self.ca_crt, "-CAkey", self.ca_key, "-CAcreateserial",
                     "-days", "1", "-extfile", ext, "-out", crt)
        return key, crt


class MasterOverHttps(HttpsCase):
    mode = 2

    def test_the_minted_certificate_verifies_against_myca(self):
        r = self.start_master()
        status, headers, body = self.curl("/config/zip/")
        self.assertEqual((status, headers["content-disposition"], body), (200, "attachment; filename=1-a.zip", b"archive"))
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port, "-CAfile", self.myca,
                            "-verify_return_error", "-verify_ip", "127.0.0.1", "-brief"],
                           input=b"", capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"Verification: OK", p.stderr)
        self.assertIn("The cluster sync server in mode 2 asks no client certificate", "\n".join(r.messages()))
        self.assertEqual(self.stop(r), 0)

    def test_parallel_handshakes_all_end(self):
        r = self.start_master()
        # The time limit is for a hung handshake, and long: forty at once take a while on a loaded machine.
        procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                   str(int(harness.scaled(180))), "--cacert", self.ca_crt, self.url("/config/zip/")],
                                  stdout=subprocess.PIPE)
                 for _ in range(40)]
        results = []
        for p in procs:
            out, _ = p.communicate(timeout=harness.scaled(240))
            results.append((p.returncode, out))
        # Each one either got its archive or was refused at the handshake (too many waiting for a
        # certificate); none ran into curl's time-out (28).
        for code, out in results:
            self.assertIn((code, out), [(0, b"200"), (35, b"000"), (56, b"000")], results)
        self.assertIn((0, b"200"), results)
        self.assertEqual(self.stop(r), 0)


class MasterWithClientCertificates(HttpsCase):
    mode = 3

    def test_a_client_certificate_from_myca_is_required(self):
        r = self.start_master()
        p = subprocess.run(["curl", "-s", "--max-time", "20", "--cacert", self.ca_crt, self.url("/config/zip/")],
                           capture_output=True, timeout=30)
        self.assertIn(p.returncode, (35, 56), p)
        key, crt = self.client_cert("serverAuth")
        p = subprocess.run(["curl", "-s", "--max-time", "20", "--cacert", self.ca_crt, "--cert", crt, "--key", key,
                            self.url("/config/zip/")], capture_output=True, timeout=30)
        self.assertIn(p.returncode, (35, 56), "a certificate for servers only is refused")
        key, crt = self.client_cert("clientAuth")
        status, headers, body = self.curl("/config/zip/", "--cert", crt, "--key", key)
        self.assertEqual((status, body), (200, b"archive"))
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port, "-CAfile", self.ca_crt,
                            "-cert", crt, "-key", key, "-verify_return_error", "-brief", "-ign_eof"],
                           input=b"GET /logs/list/ HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n",
                           capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(LIST_OF_NONE, p.stdout)
        self.assertNotIn("asks no client certificate", "\n".join(r.messages()))
        self.assertEqual(self.stop(r), 0)


if __name__ == "__main__":
    unittest.main()
