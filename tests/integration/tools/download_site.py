"""A fake download site on loopback for the updater's tests: files of a folder and the ways a real site
fails.

    site = DownloadSite(folder)            # listens on 127.0.0.1, an ephemeral port
    site.url("/files/list.txt")            # the file <folder>/list.txt (404 with an HTML page when missing)
    site.url("/status/500")                # that status, with a small HTML page
    site.url("/stall")                     # 200 announcing 1 MiB, 100 bytes sent, then nothing until close()
    site.url("/truncated")                 # 200 announcing 1000 bytes, 10 sent, then the connection closed
    site.url("/loop")                      # a redirect to itself, for ever
    site.url("/endless/...")               # 200 without a length, zeros until the client goes or close()
    site.url("/redirect/files/list.txt")   # one redirect to /files/list.txt
    site.answers["/custom"] = (200, [("Content-Type", "text/plain")], b"body")   # a fixed answer
    site.answers["/by-query"] = lambda query: (200, [], b"...")   # an answer chosen by the query (a dict)
    site.requests                          # every request: {"method", "path", "headers"}, in order
    site.close()

Every answer closes its connection. Query strings are ignored for routing but kept in the request log."""
import http.server
import os
import shutil
import threading
import urllib.parse

NOT_FOUND_PAGE = b"<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n"


def page(code):
    return ("<html><head><title>%d</title></head><body><h1>Error %d</h1></body></html>\n" % (code, code)).encode()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, code, headers, body, length=None):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        site = self.server.site
        path = urllib.parse.urlsplit(self.path).path
        with site.lock:
            site.requests.append({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}})
        self.close_connection = True
        if path in site.answers:
            answer = site.answers[path]
            if callable(answer):
                query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
                answer = answer(query)
            code, headers, body = answer
            return self._send(code, headers, body)
        if path.startswith("/files/"):
            return self._file(site, urllib.parse.unquote(path[len("/files/"):]))
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            return self._send(code, [("Content-Type", "text/html")], page(code))
        if path == "/stall":
            self._send(200, [("Content-Type", "application/octet-stream")], b"x" * 100, length=1 << 20)
            site.stop.wait(60)
            return
        if path == "/truncated":
            self._send(200, [("Content-Type", "application/octet-stream")], b"0123456789", length=1000)
            return
        if path.startswith("/endless/"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            zeros = b"\0" * (1 << 16)
            try:
                while not site.stop.is_set():
                    self.wfile.write(zeros)
            except OSError:
                pass
            return
        if path == "/loop":
            return self._send(302, [("Location", "/loop")], b"")
        if path.startswith("/redirect/"):
            return self._send(302, [("Location", path[len("/redirect"):])], b"")
        self._send(404, [("Content-Type", "text/html")], NOT_FOUND_PAGE)

    def _file(self, site, rel):
        full = os.path.realpath(os.path.join(site.folder, rel))
        if not full.startswith(os.path.realpath(site.folder) + os.sep) or not os.path.isfile(full):
            return self._send(404, [("Content-Type", "text/html")], NOT_FOUND_PAGE)
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            with open(full, "rb") as f:
                shutil.copyfileobj(f, self.wfile, 1 << 20)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class DownloadSite:
    def __init__(self, folder, host="127.0.0.1", tls=None):
        """tls: an ssl.SSLContext of the server side; the site then answers https."""
        assert host in ("127.0.0.1", "::1") or host.startswith("127."), "loopback only"
        self.folder = folder
        self.answers = {}
        self.requests = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        server_class = _Server
        if ":" in host:
            import socket

            class _Server6(_Server):
                address_family = socket.AF_INET6
            server_class = _Server6
        self.server = server_class((host, 0), _Handler)
        self.scheme = "http"
        if tls is not None:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.server.site = self
        self.host = host
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d%s" % (self.scheme, host, self.port, path)

    def paths(self):
        with self.lock:
            return [r["path"] for r in self.requests]

    def close(self):
        self.stop.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
