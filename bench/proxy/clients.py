"""Load clients the proxy benchmarks need beyond wrk: TLS through CONNECT (intercepted or tunnelled),
counted handshakes, keep-alive request loops inside TLS, and raw byte tunnels. Each load runs in worker
processes pinned to the client cores, each worker an asyncio loop with many connections."""
import asyncio
import multiprocessing
import os
import re
import socket
import ssl
import time

HEAD_END = b"\r\n\r\n"


class Tally:
    def __init__(self):
        self.ok = 0
        self.errors = 0
        self.latencies = []  # seconds, sampled
        self.opens = []  # seconds from connect to an established tunnel or first answer, where measured
        self.kinds = {}

    def error(self, kind):
        self.errors += 1
        self.kinds[kind] = self.kinds.get(kind, 0) + 1

    def merge(self, other):
        self.ok += other["ok"]
        self.errors += other["errors"]
        self.latencies += other["latencies"]
        self.opens += other.get("opens", [])
        for k, v in other["kinds"].items():
            self.kinds[k] = self.kinds.get(k, 0) + v

    def as_dict(self, cap=200000):
        lat = self.latencies
        if len(lat) > cap:
            step = len(lat) / cap
            lat = [lat[int(i * step)] for i in range(cap)]
        return {"ok": self.ok, "errors": self.errors, "latencies": lat, "opens": self.opens, "kinds": self.kinds}


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100.0))]


def client_context(cafile):
    """Chains are verified; the name is checked by check_name, against the host the client connected
    to, which may differ from the server name it sent."""
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    return ctx


def check_name(writer, host):
    """The peer certificate names host (a DNS name or an IP address) in its subject alternative names."""
    cert = writer.get_extra_info("peercert") or {}
    for kind, value in cert.get("subjectAltName", ()):
        if kind in ("DNS", "IP Address") and value.lower() == host.lower():
            return
    raise ssl.SSLCertVerificationError("certificate does not name " + host)


async def read_head(reader):
    head = await reader.readuntil(HEAD_END)
    m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    if not m:
        raise ValueError("no status line")
    return int(m.group(1)), head


async def read_response(reader):
    """(status, body length) of one response with a Content-Length (or chunked) body."""
    status, head = await read_head(reader)
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    if m:
        n = int(m.group(1))
        if n:
            await reader.readexactly(n)
        return status, n
    if re.search(rb"\r\ntransfer-encoding:\s*chunked", head, re.I):
        total = 0
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                return status, total
            await reader.readexactly(size + 2)
            total += size
    if status in (204, 304):
        return status, 0
    data = await reader.read()
    return status, len(data)


def split_target(target):
    """A target is a host, or (host to connect, server name to send and verify)."""
    return (target, target) if isinstance(target, str) else target


async def open_tls(proxy_port, target, port, ctx, timeout):
    """A TLS stream to host:port, through a CONNECT to the proxy on proxy_port (None: direct)."""
    host, name = split_target(target)
    if proxy_port is None:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port, ssl=ctx,
                                                                        server_hostname=name), timeout)
        check_name(writer, host)
        return reader, writer
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", proxy_port), timeout)
    target = "%s:%d" % (host, port)
    writer.write(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
    status, _ = await asyncio.wait_for(read_head(reader), timeout)
    if status != 200:
        writer.close()
        raise ConnectionError("CONNECT answered %d" % status)
    await asyncio.wait_for(writer.start_tls(ctx, server_hostname=name), timeout)
    check_name(writer, host)
    return reader, writer


def request_bytes(host, port, path, close=False):
    return ("GET /%s HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n"
            % (path, host, port, "Connection: close\r\n" if close else "")).encode()


def close_writer(writer):
    try:
        writer.close()
    except Exception:  # noqa: BLE001
        pass


# ---------------------------------------------------------------- handshakes

async def handshakes_worker(proxy_port, targets, port, cafile, concurrency, deadline, timeout, request=True):
    """Each target (host) once, or round and round until the deadline when deadline is set: a TLS
    connection through the proxy, one GET inside it (unless not request), close. Counts completed
    connections."""
    ctx = client_context(cafile)
    tally = Tally()
    queue = list(targets)
    index = 0

    async def one():
        nonlocal index
        while True:
            if deadline is None:
                if index >= len(queue):
                    return
                host = queue[index]
            else:
                if time.monotonic() >= deadline:
                    return
                host = queue[index % len(queue)]
            index += 1
            t0 = time.monotonic()
            try:
                reader, writer = await open_tls(proxy_port, host, port, ctx, timeout)
                status = 200
                if request:
                    writer.write(request_bytes(split_target(host)[1], port, "1k", close=True))
                    status, _ = await asyncio.wait_for(read_response(reader), timeout)
                close_writer(writer)
                if status == 200:
                    tally.ok += 1
                    tally.latencies.append(time.monotonic() - t0)
                else:
                    tally.error("status %d" % status)
            except Exception as e:  # noqa: BLE001
                tally.error(type(e).__name__)

    await asyncio.gather(*(one() for _ in range(concurrency)))
    return tally


# ---------------------------------------------------------------- keep-alive inside TLS or plain

async def keepalive_worker(proxy_port, host, port, cafile, connections, deadline, timeout, path="1k"):
    ctx = client_context(cafile) if cafile else None
    tally = Tally()
    req = request_bytes(split_target(host)[1], port, path)

    async def one():
        try:
            if ctx is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            else:
                reader, writer = await open_tls(proxy_port, host, port, ctx, timeout)
        except Exception as e:  # noqa: BLE001
            tally.error("open " + type(e).__name__)
            return
        try:
            while time.monotonic() < deadline:
                t0 = time.monotonic()
                writer.write(req)
                status, _ = await asyncio.wait_for(read_response(reader), timeout)
                if status != 200:
                    tally.error("status %d" % status)
                    return
                tally.ok += 1
                tally.latencies.append(time.monotonic() - t0)
        except Exception as e:  # noqa: BLE001
            tally.error(type(e).__name__)
        finally:
            close_writer(writer)

    await asyncio.gather(*(one() for _ in range(connections)))
    return tally


# ---------------------------------------------------------------- raw tunnels

async def tunnel_worker(proxy_port, echo_port, tunnels, deadline, timeout, chunk=16384):
    """tunnels CONNECTs to an echo origin; each sends chunk bytes and waits for them back, again and
    again until the deadline; a round trip is one 'ok'. proxy_port None: the same round trips straight
    to the echo origin (the limit of the client and the origin themselves)."""
    tally = Tally()
    payload = os.urandom(chunk)

    async def one():
        writer = None
        try:
            t_open = time.monotonic()
            port = echo_port if proxy_port is None else proxy_port
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
            if proxy_port is not None:
                target = "127.0.0.1:%d" % echo_port
                writer.write(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
                status, _ = await asyncio.wait_for(read_head(reader), timeout)
                if status != 200:
                    tally.error("CONNECT %d" % status)
                    return
            tally.opens.append(time.monotonic() - t_open)
            while time.monotonic() < deadline:
                t0 = time.monotonic()
                writer.write(payload)
                got = await asyncio.wait_for(reader.readexactly(len(payload)), timeout)
                if got != payload:
                    tally.error("tunnel bytes differ")
                    return
                tally.ok += 1
                tally.latencies.append(time.monotonic() - t0)
        except Exception as e:  # noqa: BLE001
            tally.error(type(e).__name__)
        finally:
            if writer is not None:
                close_writer(writer)

    await asyncio.gather(*(one() for _ in range(tunnels)))
    return tally


# ---------------------------------------------------------------- processes

def _run(core, fn, args, out):
    try:
        os.sched_setaffinity(0, {core})
    except OSError:
        pass
    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
    tally = asyncio.run(fn(*args))
    out.put(tally.as_dict())


class Workers:
    """jobs: list of (worker coroutine function, args); one process each, spread over the client cores."""

    def __init__(self, client_cores, jobs):
        ctx = multiprocessing.get_context("fork")
        self.out = ctx.Queue()
        self.procs = []
        self.t0 = time.monotonic()
        for i, (fn, args) in enumerate(jobs):
            p = ctx.Process(target=_run, args=(client_cores[i % len(client_cores)], fn, args, self.out),
                            daemon=True)
            p.start()
            self.procs.append(p)

    def wait(self):
        """The merged tally and the wall time."""
        tally = Tally()
        for _ in self.procs:
            tally.merge(self.out.get())
        elapsed = time.monotonic() - self.t0
        for p in self.procs:
            p.join()
        return tally, elapsed


def run_workers(client_cores, jobs):
    return Workers(client_cores, jobs).wait()


def summary(tally, seconds):
    lat = tally.latencies
    return {"ok": tally.ok, "errors": tally.errors, "kinds": tally.kinds,
            "rate": tally.ok / seconds if seconds else 0.0,
            "p50_ms": (percentile(lat, 50) or 0) * 1000, "p90_ms": (percentile(lat, 90) or 0) * 1000,
            "p99_ms": (percentile(lat, 99) or 0) * 1000,
            "open_max_ms": max(tally.opens) * 1000 if tally.opens else None}


# ---------------------------------------------------------------- small origins

def echo_server(core=None):
    """A raw TCP echo origin in a process of its own; answers (process, port)."""
    ctx = multiprocessing.get_context("fork")
    ready = ctx.Queue()

    def serve():
        if core is not None:
            try:
                os.sched_setaffinity(0, {core})
            except OSError:
                pass

        async def handle(reader, writer):
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            except Exception:  # noqa: BLE001
                pass
            finally:
                close_writer(writer)

        async def main():
            server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
            ready.put(server.sockets[0].getsockname()[1])
            async with server:
                await server.serve_forever()

        asyncio.run(main())

    p = ctx.Process(target=serve, daemon=True)
    p.start()
    return p, ready.get(timeout=10)


def reset_server(core=None):
    """An origin that reads a request head and resets the connection (RST, no answer)."""
    ctx = multiprocessing.get_context("fork")
    ready = ctx.Queue()

    def serve():
        if core is not None:
            try:
                os.sched_setaffinity(0, {core})
            except OSError:
                pass
        import struct

        async def handle(reader, writer):
            try:
                await asyncio.wait_for(reader.readuntil(HEAD_END), 10)
            except Exception:  # noqa: BLE001
                pass
            sock = writer.get_extra_info("socket")
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            writer.transport.abort()

        async def main():
            server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
            ready.put(server.sockets[0].getsockname()[1])
            async with server:
                await server.serve_forever()

        asyncio.run(main())

    p = ctx.Process(target=serve, daemon=True)
    p.start()
    return p, ready.get(timeout=10)


# ---------------------------------------------------------------- misbehaving peers of a load

async def reset_worker(proxy_port, url, hostport, connections, deadline, timeout):
    """Requests to an origin that resets every connection. The proxy either answers (an error page) or
    closes the browser connection without a reply; both are outcomes, counted by kind. A stall (no
    answer and no close within the time-out) counts as an error."""
    tally = Tally()
    req = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, hostport)).encode()

    async def one():
        while time.monotonic() < deadline:
            writer = None
            t0 = time.monotonic()
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", proxy_port),
                                                        timeout)
                writer.write(req)
                try:
                    status, _ = await asyncio.wait_for(read_head(reader), timeout)
                    outcome = "status %d" % status
                except (asyncio.IncompleteReadError, ConnectionResetError):
                    outcome = "closed without reply"
                tally.ok += 1
                tally.kinds[outcome] = tally.kinds.get(outcome, 0) + 1
                tally.latencies.append(time.monotonic() - t0)
            except Exception as e:  # noqa: BLE001
                tally.error(type(e).__name__)
            finally:
                if writer is not None:
                    close_writer(writer)
            await asyncio.sleep(0.05)

    await asyncio.gather(*(one() for _ in range(connections)))
    return tally


async def slow_reader_worker(proxy_port, url, hostport, connections, deadline, timeout, rate=65536):
    """Downloads of a large body read at rate bytes per second each, dropped at the deadline: the proxy
    must hold them back without buffering the rest of the body."""
    tally = Tally()
    req = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url, hostport)).encode()
    step = 4096
    pause = step / float(rate)

    async def one():
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", proxy_port), timeout)
            # A small receive buffer, so that the slowness reaches the proxy rather than the kernel.
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            writer.write(req)
            status, _ = await asyncio.wait_for(read_head(reader), timeout)
            if status != 200:
                tally.error("status %d" % status)
                return
            while time.monotonic() < deadline:
                data = await asyncio.wait_for(reader.read(step), timeout)
                if not data:
                    break
                tally.ok += len(data)
                await asyncio.sleep(pause)
        except Exception as e:  # noqa: BLE001
            tally.error(type(e).__name__)
        finally:
            if writer is not None:
                close_writer(writer)

    await asyncio.gather(*(one() for _ in range(connections)))
    return tally
