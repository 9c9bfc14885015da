#!/usr/bin/env python3
"""A stand-in for the YouTube Data API and the local video-information service.

yt_stub.py <port> <answers.json> <requests.log>: serves on 127.0.0.1:<port> (0: any free port, printed
as "listening <port>"); every request line's target is appended to requests.log. answers.json holds
"videos" (id -> video resource), "categories" (the items of videoCategories.list), "local" (id -> the
"response" object of /find/video), "status" (answer every API call with this status and an error
object), "stall" (seconds to wait before answering).
"""
import json
import socketserver
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, answers_path, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
with open(answers_path) as f:
    answers = json.load(f)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_json(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with open(log_path, "a") as log:
            log.write(self.path + "\n")
        time.sleep(answers.get("stall", 0))
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        if "status" in answers and url.path != "/find/video":
            self.send_json(answers["status"], {"error": {"code": answers["status"], "message": answers.get("message", "")}})
        elif url.path == "/videos":
            ids = q.get("id", [""])[0]
            items = [answers["videos"][ids]] if ids in answers.get("videos", {}) else []
            self.send_json(200, {"kind": "youtube#videoListResponse", "items": items})
        elif url.path == "/videoCategories":
            self.send_json(200, {"kind": "youtube#videoCategoryListResponse", "items": answers.get("categories", [])})
        elif url.path == "/find/video":
            v = q.get("v", [""])[0]
            self.send_json(200, {"response": answers.get("local", {}).get(v, {"RequestedVideoID": ""})})
        else:
            self.send_json(404, {})


class Server(ThreadingHTTPServer):
    def server_bind(self):
        # Without the name look-up of HTTPServer, which may wait for a resolver.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


server = Server(("127.0.0.1", port), Handler)
server.daemon_threads = True
print("listening", server.server_address[1], flush=True)
server.serve_forever()
