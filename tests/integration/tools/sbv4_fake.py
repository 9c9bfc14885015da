"""A stand-in for the Safe Browsing Update API v4 on loopback, written from the API's published JSON form:
POST <base>/threatListUpdates:fetch and <base>/fullHashes:find, each with ?key=K.

    fake = Sbv4Fake(encoding="rice")          # additions and removals raw or Rice-encoded
    fake.set_list("MALWARE", [prefix, ...])   # a new version of a list; clients get the difference
    fake.full_hashes[full_hash] = ["MALWARE"]
    fake.base_url, fake.log (path, query, body), fake.fail_updates, fake.fail_finds, fake.corrupt_next_partial
    fake.close()

Every version of a list is kept, so a client that names an older state gets removals (indices into its
sorted list) and additions; an unknown or empty state gets the whole list."""
import base64
import hashlib
import http.server
import json
import threading
import time
import urllib.parse


def b64(data):
    return base64.b64encode(data).decode()


def rice_encode(values, k):
    """Golomb-Rice with parameter k of the sorted values: first value, then each delta as a unary quotient
    (one-bits closed by a zero) and k remainder bits, packed from each byte's least significant end."""
    values = sorted(values)
    bits = []
    for prev, cur in zip(values, values[1:]):
        delta = cur - prev
        bits += [1] * (delta >> k) + [0]
        bits += [(delta >> i) & 1 for i in range(k)]
    data = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        if bit:
            data[i // 8] |= 1 << (i % 8)
    return {"firstValue": str(values[0]), "riceParameter": k, "numEntries": len(values) - 1,
            "encodedData": b64(bytes(data))}


def checksum(prefixes):
    return hashlib.sha256(b"".join(sorted(prefixes))).digest()


class Sbv4Fake:
    def __init__(self, encoding="raw", cache_duration="300s", negative_cache_duration="300s",
                 minimum_wait=None):
        self.encoding = encoding
        self.cache_duration = cache_duration
        self.negative_cache_duration = negative_cache_duration
        self.minimum_wait = minimum_wait
        self.lock = threading.Lock()
        self.versions = {}  # threat type -> list of sorted prefix lists, the index being the state
        self.full_hashes = {}  # full hash -> [threat type]
        self.log = []
        self.fail_updates = False
        self.fail_finds = False
        self.corrupt_next_partial = False
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                try:
                    request = json.loads(body)
                except ValueError:
                    request = None
                with fake.lock:
                    fake.log.append((url.path, urllib.parse.parse_qs(url.query), request, time.time()))
                    status, answer = fake.answer(url.path, request)
                data = json.dumps(answer).encode() if answer is not None else b"internal error"
                self.send_response(status)
                self.send_header("Content-Type", "application/json" if answer is not None else "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.base_url = "http://127.0.0.1:%d/v4" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def set_list(self, threat, prefixes):
        with self.lock:
            self.versions.setdefault(threat, []).append(sorted(set(prefixes)))

    def requests(self, method):
        with self.lock:
            return [entry for entry in self.log if entry[0].endswith("/" + method)]

    def _additions(self, prefixes):
        if not prefixes:
            return []
        out = []
        fours = [p for p in prefixes if len(p) == 4]
        longer = sorted(p for p in prefixes if len(p) != 4)
        if fours and self.encoding == "rice":
            values = [int.from_bytes(p, "little") for p in fours]
            out.append({"compressionType": "RICE", "riceHashes": rice_encode(values, 28 if len(values) < 4 else 20)})
        elif fours:
            out.append({"compressionType": "RAW", "rawHashes": {"prefixSize": 4, "rawHashes": b64(b"".join(fours))}})
        for size in sorted({len(p) for p in longer}):
            same = [p for p in longer if len(p) == size]
            out.append({"compressionType": "RAW", "rawHashes": {"prefixSize": size, "rawHashes": b64(b"".join(same))}})
        return out

    def _removals(self, indices):
        if not indices:
            return []
        if self.encoding == "rice":
            return [{"compressionType": "RICE", "riceIndices": rice_encode(indices, 2)}]
        return [{"compressionType": "RAW", "rawIndices": {"indices": indices}}]

    def answer(self, path, request):
        if request is None:
            return 400, None
        if path.endswith("/threatListUpdates:fetch"):
            if self.fail_updates:
                return 500, None
            responses = []
            for r in request.get("listUpdateRequests", []):
                versions = self.versions.get(r["threatType"])
                if not versions:
                    continue
                current = len(versions) - 1
                try:
                    state = int(base64.b64decode(r.get("state", "")).decode() or "-1")
                except ValueError:
                    state = -1
                entry = {"threatType": r["threatType"], "platformType": r["platformType"],
                         "threatEntryType": r["threatEntryType"], "newClientState": b64(str(current).encode()),
                         "checksum": {"sha256": b64(checksum(versions[current]))}}
                if 0 <= state < len(versions):
                    old, new = versions[state], versions[current]
                    gone = [i for i, p in enumerate(old) if p not in set(new)]
                    entry["responseType"] = "PARTIAL_UPDATE"
                    entry["removals"] = self._removals(gone)
                    entry["additions"] = self._additions(sorted(set(new) - set(old)))
                    if self.corrupt_next_partial and state != current:
                        self.corrupt_next_partial = False
                        entry["checksum"] = {"sha256": b64(b"\x00" * 32)}
                else:
                    entry["responseType"] = "FULL_UPDATE"
                    entry["additions"] = self._additions(versions[current])
                responses.append(entry)
            answer = {"listUpdateResponses": responses}
            if self.minimum_wait:
                answer["minimumWaitDuration"] = self.minimum_wait
            return 200, answer
        if path.endswith("/fullHashes:find"):
            if self.fail_finds:
                return 500, None
            asked = [base64.b64decode(e["hash"]) for e in request["threatInfo"]["threatEntries"]]
            matches = []
            for full, threats in self.full_hashes.items():
                if any(full.startswith(p) for p in asked):
                    for t in threats:
                        matches.append({"threatType": t, "platformType": "ANY_PLATFORM", "threatEntryType": "URL",
                                        "threat": {"hash": b64(full)}, "cacheDuration": self.cache_duration})
            return 200, {"matches": matches, "negativeCacheDuration": self.negative_cache_duration}
        return 404, None
