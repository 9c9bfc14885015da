"""A stand-in for the antivirus scanning service (kestreld), written from the wire description of its
local RPC interface: a Unix-domain stream socket <folder>/<interface id>.sock; little-endian frames.
  request: "ORP1", interface id (16 bytes in the order its text reads), version major, minor (u16 each),
           opnum (u32), body length (u32), the [in] arguments
  reply:   "ORP1", RPC status (u32), body length (u32), the [out] arguments (none unless the status is 0)
  scan_buf (opnum 0): [in] bytes (u32 count + bytes), [in] length (u32), [in, out] av_result;
  av_result: status (u32: 0 clean, 1 infected, 2 clean with a note), reason (64 bytes, zero-terminated).
Server statuses: 1717 unknown interface, 1745 unknown opnum, 1783 arguments that cannot be read.

    fake = AvFake(folder, status=1, reason="Eicar-Signature")
    ... fake.calls (the buffers scanned), fake.peak (most calls in the fake at once) ...
    fake.close()

Behaviours: "answer" (the status and reason given), "silence" (reads the call, never answers), "close"
(sends half a reply, then closes). With hold_until=n, answers wait until n calls are in at once (or
hold_timeout passes). Run as a script (python3 av_fake.py --folder F --uid U [--status S --reason R]) it
listens as that user, prints "ready" and serves until killed."""
import argparse
import os
import socket
import struct
import sys
import threading
import time
import uuid

INTERFACE = "a7702920-e7b0-49df-b03a-bbe509d02d79"
INTERFACE_BYTES = uuid.UUID(INTERFACE).bytes  # RFC 4122 order: as the text reads
VERSION = (1, 0)


def endpoint(folder):
    return os.path.join(folder, INTERFACE + ".sock")


def result_record(status, reason):
    raw = reason.encode() if isinstance(reason, str) else reason
    return struct.pack("<I", status) + raw[:64].ljust(64, b"\0")


def reply(status, body=b""):
    if status != 0:
        body = b""
    return b"ORP1" + struct.pack("<II", status, len(body)) + body


def listen_at(path, backlog):
    """A listener on the Unix socket `path`, open to the service's group as the service's own is."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    os.chmod(path, 0o660)
    sock.listen(backlog)
    return sock


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(min(n - len(data), 1 << 20))
        if not part:
            raise EOFError
        data += part
    return data


class AvFake:
    def __init__(self, folder, status=0, reason="", behaviour="answer", hold_until=0, hold_timeout=5.0):
        self.folder = folder
        self.status = status
        self.reason = reason
        self.behaviour = behaviour
        self.hold_until = hold_until
        self.hold_timeout = hold_timeout
        self.calls = []
        self.connections = 0
        self.inside = 0
        self.peak = 0
        self.cond = threading.Condition()
        self._conns = []
        self.path = endpoint(folder)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = listen_at(self.path, 16)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.cond:
                self.connections += 1
                self._conns.append(conn)
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _answer(self, opnum, body):
        """(status, [out] arguments) for one well-framed call."""
        if opnum != 0:
            return 1745, b""
        if len(body) < 4:
            return 1783, b""
        count = struct.unpack_from("<I", body)[0]
        if len(body) != 4 + count + 4 + 68 or struct.unpack_from("<I", body, 4 + count)[0] != count:
            return 1783, b""
        with self.cond:
            self.calls.append(body[4:4 + count])
        return 0, result_record(self.status, self.reason)

    def _handle(self, conn):
        try:
            while True:
                head = recv_exact(conn, 32)
                if head[:4] != b"ORP1":
                    return
                iid, major, minor, opnum, length = struct.unpack("<16sHHII", head[4:])
                body = recv_exact(conn, length)
                if iid != INTERFACE_BYTES or (major, minor) != VERSION:
                    conn.sendall(reply(1717))
                    continue
                with self.cond:
                    self.inside += 1
                    self.peak = max(self.peak, self.inside)
                    self.cond.notify_all()
                    if self.hold_until:
                        deadline = time.monotonic() + self.hold_timeout
                        while self.peak < self.hold_until and time.monotonic() < deadline:
                            self.cond.wait(deadline - time.monotonic())
                try:
                    status, out = self._answer(opnum, body)
                    if self.behaviour == "silence":
                        threading.Event().wait(3600)
                    whole = reply(status, out)
                    if self.behaviour == "close":
                        conn.sendall(whole[:len(whole) // 2])
                        return
                    conn.sendall(whole)
                finally:
                    with self.cond:
                        self.inside -= 1
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    def close(self):
        # Wakes the accepting thread first: a closed listener stays listening while a thread accepts on it.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self.cond:
            for c in self._conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--folder", required=True)
    p.add_argument("--uid", type=int)
    p.add_argument("--status", type=int, default=0)
    p.add_argument("--reason", default="")
    a = p.parse_args()
    if a.uid is not None:
        os.setgid(a.uid)
        os.setuid(a.uid)
    AvFake(a.folder, a.status, a.reason)
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
