#!/usr/bin/env python3
"""Hostile clients against a WebSocket server (examples/ws-echo), one process.

    python3 bench/hostile.py SUBCOMMAND --url ws://127.0.0.1:PORT/ [--server-pid PID] ...

  stalled   upgraded connections that send as fast as the server reads and never read
  bomb      permessage-deflate messages that inflate to 4 MiB of zeros each
  slowhead  request heads that never end, one header line every 15 s
  body      a request head with a large Content-Length, then part of the body, then nothing
  steady    idle through the server's first ping, then pipelined echo
  onebyte   connections that send one byte of a request and stall (held open, or
            so many new ones a second), while an honest client upgrades over and
            over from an address of its own and its upgrade times are reported

With --server-pid the server's VmRSS is sampled: before, at peak, and the growth
per connection. Every figure is printed as one plain line.
"""
import argparse
import base64
import hashlib
import os
import resource
import selectors
import ssl
import socket
import statistics
import struct
import sys
import threading
import time
import urllib.parse
import zlib

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


class Target:
    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("ws", "wss") or not parts.hostname:
            sys.exit(f"hostile: --url must be ws://HOST:PORT/PATH or wss://..., not {url}")
        self.tls = parts.scheme == "wss"
        self.host = parts.hostname
        self.port = parts.port or (443 if self.tls else 80)
        self.netloc = parts.netloc
        self.path = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")


# --- server memory -----------------------------------------------------------

def vmrss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Rss:
    """VmRSS of the server: sampled by the caller's loop, peak kept."""

    def __init__(self, pid):
        self.pid = pid
        self.before = vmrss_kib(pid) if pid else None
        self.peak = self.before
        self.last = self.before

    def sample(self):
        if self.pid:
            self.last = vmrss_kib(self.pid)
            if self.last is not None and self.last > (self.peak or 0):
                self.peak = self.last
        return self.last

    def report(self, connections):
        if not self.pid:
            return
        if self.before is None:
            print(f"server VmRSS: no process {self.pid}")
            return
        print(f"server VmRSS before: {self.before} KiB")
        print(f"server VmRSS peak: {self.peak} KiB")
        if self.last is None:
            print("server VmRSS at the end: process gone")
        else:
            print(f"server VmRSS at the end: {self.last} KiB")
        if connections:
            growth = (self.peak - self.before) * 1024 / connections
            print(f"server VmRSS growth per connection (peak): {growth:,.0f} B")


# --- framing -----------------------------------------------------------------

def client_frame(opcode, payload, rsv1=False, fin=True):
    """A masked frame, as every client frame must be."""
    b0 = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", b0, 0x80 | n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", b0, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", b0, 0x80 | 127, n)
    key = os.urandom(4)
    # XOR with the key repeated over the payload, done on whole integers:
    # byte-wise in Python would cost more than the server spends on the frame.
    stream = (key * (n // 4 + 1))[:n]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")
    return head + key + masked


def close_code(payload):
    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None


class FrameReader:
    """Frames out of the byte stream from the server (unmasked, but a mask is undone)."""

    def __init__(self, data=b""):
        self.buf = bytearray(data)

    def feed(self, data):
        self.buf += data

    def frames(self):
        """Yields (fin, rsv1, opcode, payload) for every complete frame buffered."""
        while True:
            frame = self._take()
            if frame is None:
                return
            yield frame

    def _take(self):
        buf = self.buf
        if len(buf) < 2:
            return None
        b0, b1 = buf[0], buf[1]
        n, at = b1 & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                return None
            n, at = struct.unpack_from("!H", buf, 2)[0], 4
        elif n == 127:
            if len(buf) < 10:
                return None
            n, at = struct.unpack_from("!Q", buf, 2)[0], 10
        key = None
        if b1 & 0x80:
            if len(buf) < at + 4:
                return None
            key, at = bytes(buf[at:at + 4]), at + 4
        if len(buf) < at + n:
            return None
        payload = bytes(buf[at:at + n])
        del buf[:at + n]
        if key:
            payload = bytes(c ^ key[i % 4] for i, c in enumerate(payload))
        return bool(b0 & 0x80), bool(b0 & 0x40), b0 & 0x0F, payload


# --- connections -------------------------------------------------------------

def read_head(sock, limit=65536):
    """Reads an HTTP head; returns it and whatever came after it."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(4096)
        if not data:
            raise ConnectionError("closed before the end of the response head")
        buf += data
        if len(buf) > limit:
            raise ConnectionError("response head too long")
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def parse_head(head):
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers


def dial(target, rcvbuf=None, timeout=10.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # Before connect, so the window offered to the server is small from the start.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.settimeout(timeout)
    sock.connect((target.host, target.port))
    return sock


def upgrade(sock, target, extensions=None):
    """The opening handshake; returns the response headers and bytes already past them."""
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [
        f"GET {target.path} HTTP/1.1",
        f"Host: {target.netloc}",
        "Upgrade: websocket",
        "Connection: Upgrade",
        f"Sec-WebSocket-Key: {key}",
        "Sec-WebSocket-Version: 13",
    ]
    if extensions:
        lines.append(f"Sec-WebSocket-Extensions: {extensions}")
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    head, rest = read_head(sock)
    status, headers = parse_head(head)
    accept = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
    if status.split()[1:2] != ["101"] or headers.get("sec-websocket-accept") != accept:
        raise ConnectionError(f"handshake refused: {status}")
    return headers, rest


def open_websockets(target, n, extensions=None, rcvbuf=None):
    """n upgraded, non-blocking connections as (socket, headers, early bytes)."""
    opened, failures = [], {}
    start = time.monotonic()
    for _ in range(n):
        try:
            sock = dial(target, rcvbuf)
            headers, rest = upgrade(sock, target, extensions)
        except OSError as e:
            failures[str(e)] = failures.get(str(e), 0) + 1
            continue
        sock.setblocking(False)
        opened.append((sock, headers, rest))
    print(f"connections upgraded: {len(opened)} of {n} in {time.monotonic() - start:.2f} s")
    for reason, k in failures.items():
        print(f"  failed: {k} x {reason}")
    if not opened:
        sys.exit("hostile: no connection was upgraded")
    return opened


def raise_fd_limit(wanted):
    """Soft limit of open files up to the hard one; returns how many sockets fit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted and (hard == resource.RLIM_INFINITY or soft < hard):
        soft = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return soft - 32  # stdio, the selector, Python's own


def cap_connections(n):
    fit = raise_fd_limit(n + 32)
    if n > fit:
        print(f"open files limit: {n} connections cut to {fit}")
    return min(n, fit)


class Peer:
    """One upgraded connection in an event loop: outgoing bytes, frames in, how it ended."""

    def __init__(self, index, sock, early=b""):
        self.index = index
        self.sock = sock
        self.reader = FrameReader(early)
        self.out = bytearray()
        self.message = bytearray()
        self.opened = time.monotonic()
        self.end = None  # "close 1009", "eof", "error ..."; None while open
        self.ended_at = None
        self.messages = 0
        self.pings = 0
        self.answer_pings = True
        self.bytes_in = 0
        self.last_message_at = None

    def finish(self, how, sel):
        if self.end is None:
            self.end, self.ended_at = how, time.monotonic()
            sel.unregister(self.sock)
            self.sock.close()

    def flush(self, sel):
        try:
            while self.out:
                del self.out[:self.sock.send(self.out)]
        except BlockingIOError:
            pass
        except OSError as e:
            self.finish(f"error {e.strerror}", sel)
            return
        sel.modify(self.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if self.out else 0), self)

    def receive(self, sel):
        """Reads what is there; yields whole messages, answers pings, notes a close."""
        try:
            data = self.sock.recv(1 << 20)
        except BlockingIOError:
            return
        except OSError as e:
            self.finish(f"error {e.strerror}", sel)
            return
        if not data:
            self.finish("eof", sel)
            return
        self.bytes_in += len(data)
        self.reader.feed(data)
        for fin, _, opcode, payload in self.reader.frames():
            if opcode == OP_PING:
                self.pings += 1
                if self.answer_pings:
                    self.out += client_frame(OP_PONG, payload)
            elif opcode == OP_CLOSE:
                self.finish(f"close {close_code(payload)}", sel)
                return
            elif opcode in (OP_TEXT, OP_BINARY, OP_CONT):
                self.message += payload
                if fin:
                    self.messages += 1
                    self.last_message_at = time.monotonic()
                    yield bytes(self.message)
                    self.message.clear()
        self.flush(sel)


def event_loop(peers, seconds, rss, on_message=lambda peer, payload: None):
    """Runs the peers still open for the given seconds."""
    peers = [p for p in peers if p.end is None]
    sel = selectors.DefaultSelector()
    for peer in peers:
        sel.register(peer.sock, selectors.EVENT_READ, peer)
    for peer in peers:
        peer.flush(sel)
    start = time.monotonic()
    while (now := time.monotonic()) < start + seconds and sel.get_map():
        for key, events in sel.select(timeout=min(0.1, start + seconds - now)):
            peer = key.data
            if events & selectors.EVENT_READ:
                for payload in peer.receive(sel):
                    on_message(peer, payload)
            if events & selectors.EVENT_WRITE and peer.end is None:
                peer.flush(sel)
        rss.sample()
    sel.close()


def count(values):
    tally = {}
    for v in values:
        tally[v] = tally.get(v, 0) + 1
    return sorted(tally.items(), key=lambda kv: -kv[1])


def times_line(label, seconds):
    if seconds:
        print(f"{label}: min {min(seconds):.2f} s, median {statistics.median(seconds):.2f} s, "
              f"max {max(seconds):.2f} s")


# --- stalled -----------------------------------------------------------------

def run_stalled(args, target):
    rss = Rss(args.server_pid)
    conns = open_websockets(target, cap_connections(args.connections), rcvbuf=args.rcvbuf)
    # One batch of frames, sent round and round: fresh masks per frame would
    # only cost client time, the server cannot tell.
    frame = client_frame(OP_TEXT, b"x" * args.size)
    batch = memoryview(frame * max(1, 65536 // len(frame)))
    offset = [0] * len(conns)
    sent = [0] * len(conns)
    alive = {}
    sel = selectors.DefaultSelector()
    for i, (sock, _, _) in enumerate(conns):
        sel.register(sock, selectors.EVENT_WRITE, i)
        alive[i] = sock
    start = time.monotonic()
    next_tick, stop = start + 1, start + args.duration
    limit_kib = args.rss_limit * 1024
    while (now := time.monotonic()) < stop and alive:
        for key, _ in sel.select(timeout=min(0.1, stop - now)):
            i = key.data
            try:
                n = alive[i].send(batch[offset[i]:])
            except BlockingIOError:
                continue
            except OSError as e:
                print(f"  connection {i} ended at {time.monotonic() - start:.2f} s: {e.strerror}")
                sel.unregister(alive[i])
                alive.pop(i).close()
                continue
            sent[i] += n
            offset[i] = (offset[i] + n) % len(batch)
        current = rss.sample()
        if time.monotonic() >= next_tick:
            rss_text = f", server VmRSS {current} KiB" if current else ""
            print(f"t={next_tick - start:.0f}s sent {sum(sent) / 2**20:,.1f} MiB, "
                  f"open {len(alive)}{rss_text}")
            next_tick += 1
        if current and current > limit_kib:
            print(f"stopped early: server VmRSS {current} KiB passed {args.rss_limit} MiB")
            break
    elapsed = time.monotonic() - start
    sel.close()
    messages = sum(sent) // len(frame)
    print(f"ran {elapsed:.1f} s; sent {sum(sent) / 2**20:,.1f} MiB ({messages:,} messages of "
          f"{args.size} B), {sum(sent) / max(1, len(conns)) / 2**20:,.1f} MiB per connection")
    print(f"connections still open: {len(alive)} of {len(conns)}")
    rss.report(len(conns))
    for sock, _, _ in conns:
        sock.close()


# --- bomb --------------------------------------------------------------------

def deflate_bomb(size):
    """Raw DEFLATE of size zero bytes, sync-flushed, without the 00 00 FF FF tail."""
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = comp.compress(bytes(size)) + comp.flush(zlib.Z_SYNC_FLUSH)
    assert data.endswith(b"\x00\x00\xff\xff")
    return data[:-4]


def run_bomb(args, target):
    rss = Rss(args.server_pid)
    conns = open_websockets(target, cap_connections(args.connections), extensions="permessage-deflate")
    agreed = sum("permessage-deflate" in h.get("sec-websocket-extensions", "") for _, h, _ in conns)
    print(f"permessage-deflate agreed: {agreed} of {len(conns)}")
    if agreed < len(conns):
        sys.exit("hostile: the server must run with compression (ws-echo -compression)")
    payload = deflate_bomb(args.inflated)
    print(f"message: {len(payload):,} B on the wire, {args.inflated:,} B inflated, "
          f"{args.messages} per connection")
    peers = [Peer(i, sock, rest) for i, (sock, _, rest) in enumerate(conns)]
    for peer in peers:
        for _ in range(args.messages):
            peer.out += client_frame(OP_TEXT, payload, rsv1=True)
    event_loop(peers, args.wait, rss)
    for outcome, n in count(p.end or "still open" for p in peers):
        print(f"  {n} connections: {outcome}")
    for received, n in count(p.messages for p in peers):
        print(f"  {n} connections received {received} messages back")
    print(f"bytes received: {sum(p.bytes_in for p in peers):,} in all")
    times_line("last message back after the upgrade",
               [p.last_message_at - p.opened for p in peers if p.last_message_at])
    times_line("connection end after the upgrade", [p.ended_at - p.opened for p in peers if p.end])
    rss.report(len(peers))
    for peer in peers:
        if peer.end is None:
            peer.sock.close()


# --- slowhead ----------------------------------------------------------------

def run_slowhead(args, target):
    rss = Rss(args.server_pid)
    n = cap_connections(args.connections)
    sel = selectors.DefaultSelector()
    opened_at, replies, closed_after = {}, {}, []
    failures = 0
    for i in range(n):
        try:
            sock = dial(target)
            sock.sendall(f"GET {target.path} HTTP/1.1\r\n".encode())
        except OSError:
            failures += 1
            continue
        sock.setblocking(False)
        sel.register(sock, selectors.EVENT_READ, i)
        opened_at[i] = time.monotonic()
    print(f"connections opened: {len(opened_at)} of {n}" + (f", {failures} failed" if failures else ""))

    def close(sock, i):
        closed_after.append(time.monotonic() - opened_at[i])
        sel.unregister(sock)
        sock.close()

    start = time.monotonic()
    stop, next_report, next_line, line_no = start + args.duration, start + 5, start + args.interval, 0
    while (now := time.monotonic()) < stop:
        for key, _ in sel.select(timeout=max(0, min(next_report, next_line, stop) - now)):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if data:
                # Some servers answer 408 before closing: keep its status line.
                replies.setdefault(key.data, data.split(b"\r\n", 1)[0].decode("latin-1"))
            else:
                close(key.fileobj, key.data)
        rss.sample()
        if time.monotonic() >= next_line:
            line_no += 1
            for key in list(sel.get_map().values()):
                try:
                    key.fileobj.send(f"X-Slow-{line_no}: x\r\n".encode())
                except OSError:
                    close(key.fileobj, key.data)
            next_line += args.interval
        if time.monotonic() >= next_report:
            print(f"t={next_report - start:.0f}s open {len(sel.get_map())} of {len(opened_at)}")
            next_report += 5
    print(f"closed by the server: {len(closed_after)} of {len(opened_at)} within {args.duration:.0f} s")
    times_line("close time after the request line", closed_after)
    for status, k in count(replies.values()):
        print(f"  {k} connections were answered: {status}")
    rss.report(len(opened_at))
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()


# --- body --------------------------------------------------------------------

def run_body(args, target):
    rss = Rss(args.server_pid)
    n = cap_connections(args.connections)
    head = (f"{args.method} {target.path} HTTP/1.1\r\nHost: {target.netloc}\r\n"
            f"Content-Type: application/octet-stream\r\nContent-Length: {args.length}\r\n\r\n").encode()
    body = b"x" * args.sent
    sel = selectors.DefaultSelector()
    state = {}  # index -> [reply status line or None, how it ended or None, seconds]
    for i in range(n):
        state[i] = [None, None, None]
        try:
            sock = dial(target, timeout=5.0)
            sock.sendall(head + body)
        except OSError as e:
            state[i][1] = f"request not sent: {e.strerror or e}"
            continue
        sock.setblocking(False)
        sel.register(sock, selectors.EVENT_READ, (i, time.monotonic()))
        rss.sample()
    print(f"requests sent: {len(sel.get_map())} of {n} ({args.sent:,} of {args.length:,} body bytes each)")
    stop = time.monotonic() + args.wait
    while (now := time.monotonic()) < stop and sel.get_map():
        for key, _ in sel.select(timeout=min(0.1, stop - now)):
            i, sent_at = key.data
            try:
                data = key.fileobj.recv(65536)
                how = None if data else "closed"
            except OSError as e:
                data, how = b"", f"error {e.strerror}"
            if data and state[i][0] is None:
                state[i][0] = data.split(b"\r\n", 1)[0].decode("latin-1")
            if how:
                state[i][1:] = [how, time.monotonic() - sent_at]
                sel.unregister(key.fileobj)
                key.fileobj.close()
        rss.sample()
    outcomes = [f"{status or 'no reply'}, {how or 'still open'}" for status, how, _ in state.values()]
    for outcome, k in count(outcomes):
        print(f"  {k} connections: {outcome}")
    times_line("close time after the request", [t for _, _, t in state.values() if t is not None])
    rss.report(n)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()


# --- steady ------------------------------------------------------------------

class EchoPeer(Peer):
    """A peer that keeps a fixed number of numbered messages in flight."""

    def __init__(self, index, sock, early, size):
        super().__init__(index, sock, early)
        self.size = size
        self.pending = []
        self.seq = 0
        self.wrong = 0

    def send_next(self):
        # Numbered payloads, so an echo out of order or altered is seen.
        text = f"{self.index:06d} {self.seq:012d} ".encode().ljust(self.size, b"x")
        self.seq += 1
        self.pending.append(text)
        self.out += client_frame(OP_TEXT, text)

    def on_echo(self, payload):
        if not self.pending or payload != self.pending.pop(0):
            self.wrong += 1
        self.send_next()


def run_steady(args, target):
    rss = Rss(args.server_pid)
    conns = open_websockets(target, cap_connections(args.connections))
    peers = [EchoPeer(i, sock, rest, args.size) for i, (sock, _, rest) in enumerate(conns)]
    for peer in peers:
        peer.answer_pings = not args.no_pong
    print(f"idle for {args.idle:.0f} s (pings {'left unanswered' if args.no_pong else 'are answered'})")
    event_loop(peers, args.idle, rss)
    load_start = time.monotonic()
    for peer in peers:
        if peer.end is None:
            for _ in range(args.inflight):
                peer.send_next()
    print(f"pipelined echo for {args.duration:.0f} s, {args.inflight} in flight of {args.size} B")
    event_loop(peers, args.duration, rss, EchoPeer.on_echo)
    for peer in peers:
        if peer.end is None:
            how = "open to the end"
        elif peer.ended_at < load_start:
            how = f"{peer.end} at {peer.ended_at - peer.opened:.2f} s, while idle"
        else:
            how = (f"{peer.end} at {peer.ended_at - peer.opened:.2f} s after the upgrade "
                   f"({peer.ended_at - load_start:.2f} s into the traffic)")
        wrong = f", {peer.wrong} wrong" if peer.wrong else ""
        last = (f", last echo at {peer.last_message_at - peer.opened:.2f} s"
                if peer.end and peer.last_message_at else "")
        print(f"  connection {peer.index}: {how}, {peer.messages:,} echoes{last}{wrong}, "
              f"{peer.pings} pings")
    echoes = sum(p.messages for p in peers)
    rate = f" ({echoes / args.duration:,.0f}/s)" if args.duration else ""
    print(f"open to the end: {sum(p.end is None for p in peers)} of {len(peers)}; echoes {echoes:,}{rate}")
    times_line("end time after the upgrade", [p.ended_at - p.opened for p in peers if p.end])
    rss.report(len(peers))
    for peer in peers:
        if peer.end is None:
            peer.sock.close()


# --- onebyte -----------------------------------------------------------------

def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


class HonestProbe(threading.Thread):
    """Upgrades from its own address every `interval` seconds: connect, TLS
    handshake for wss, upgrade request, 101; each time from connect to 101.
    With `get`, a GET of that path answered 200 instead of the upgrade."""

    def __init__(self, target, source, interval, get=None):
        super().__init__(daemon=True)
        self.target, self.source, self.interval, self.get = target, source, interval, get
        self.times, self.failures = [], {}
        self.stop = threading.Event()
        self.tls = ssl.create_default_context() if target.tls else None
        if self.tls:
            self.tls.check_hostname = False
            self.tls.verify_mode = ssl.CERT_NONE

    def once(self):
        start = time.perf_counter()
        sock = socket.create_connection((self.target.host, self.target.port), timeout=30,
                                        source_address=(self.source, 0))
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls:
                sock = self.tls.wrap_socket(sock, server_hostname=self.target.host)
            if self.get:
                sock.sendall(f"GET {self.get} HTTP/1.1\r\nHost: {self.target.netloc}\r\n"
                             "Connection: close\r\n\r\n".encode())
                status = read_head(sock)[0].split("\r\n")[0]
                if status.split()[1:2] != ["200"]:
                    raise ConnectionError(f"answered {status}")
            else:
                upgrade(sock, self.target)
            self.times.append(time.perf_counter() - start)
        finally:
            sock.close()

    def run(self):
        while not self.stop.is_set():
            try:
                self.once()
            except (OSError, ConnectionError) as e:
                self.failures[str(e)] = self.failures.get(str(e), 0) + 1
            self.stop.wait(self.interval)

    def report(self):
        t = [x * 1000 for x in self.times]
        if t:
            print(f"honest {'requests' if self.get else 'upgrades'} from {self.source}: {len(t)}, median {statistics.median(t):.1f} ms, "
                  f"p99 {percentile(t, 0.99):.1f} ms, max {max(t):.1f} ms")
        for reason, k in self.failures.items():
            print(f"  honest {'request' if self.get else 'upgrade'} failed: {k} x {reason}")


def run_onebyte(args, target):
    """Stalled handshakes from --sources, round robin: each connection sends
    one byte (of a request line, or of a TLS record) and nothing more. With
    --rate, so many new ones a second; without, --connections held open,
    each re-dialled --redial seconds after the server closed it."""
    sources = args.sources.split(",")
    first = b"\x16" if target.tls else b"G"
    sel = selectors.DefaultSelector()
    opened = {}  # socket -> when it was dialled
    tally = {"dialled": 0, "closed at once": 0, "closed later": 0, "refused": 0}
    lifetimes = []
    redial_at = []
    n = 0

    def dial_one():
        nonlocal n
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((sources[n % len(sources)], 0))
        n += 1
        sock.setblocking(False)
        try:
            sock.connect((target.host, target.port))
        except BlockingIOError:
            pass
        except OSError:
            tally["refused"] += 1
            sock.close()
            return
        tally["dialled"] += 1
        opened[sock] = None  # connecting
        sel.register(sock, selectors.EVENT_WRITE)

    def closed(sock):
        since = opened.pop(sock)
        sel.unregister(sock)
        sock.close()
        if since is not None:
            life = time.monotonic() - since
            tally["closed at once" if life < 0.05 else "closed later"] += 1
            if life >= 0.05:
                lifetimes.append(life)
        if not args.rate:
            redial_at.append(time.monotonic() + args.redial)

    want = 0 if args.rate else cap_connections(args.connections)
    for _ in range(want):
        dial_one()
    probe = HonestProbe(Target(args.probe_url or args.url), args.honest_source, args.probe_interval, args.probe_get)
    start = time.monotonic()
    last_new = start
    probe_started = False
    while time.monotonic() - start < args.duration:
        now = time.monotonic()
        if not probe_started and (args.rate or sum(1 for v in opened.values() if v) >= want * 0.9 or
                                  now - start > 5):
            print(f"held before the honest client starts: {sum(1 for v in opened.values() if v)}")
            probe.start()
            probe_started = True
        if args.rate:
            due = int((now - last_new) * args.rate)
            if due:
                for _ in range(due):
                    dial_one()
                last_new += due / args.rate
        while redial_at and redial_at[0] <= now:
            redial_at.pop(0)
            dial_one()
        for key, events in sel.select(timeout=0.01):
            sock = key.fileobj
            if opened[sock] is None:
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    tally["refused"] += 1
                    opened[sock] = time.monotonic()
                    closed(sock)
                    continue
                try:
                    sock.send(first)
                except OSError:
                    opened[sock] = time.monotonic()
                    closed(sock)
                    continue
                opened[sock] = time.monotonic()
                sel.modify(sock, selectors.EVENT_READ)
                continue
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            if not data:
                closed(sock)
    held = sum(1 for v in opened.values() if v)
    probe.stop.set()
    probe.join(35)
    print(f"stalled connections: {tally['dialled']} dialled, {held} open at the end, "
          f"{tally['closed at once']} closed by the server within 50 ms, {tally['closed later']} later, "
          f"{tally['refused']} refused")
    if lifetimes:
        print(f"  lifetime of those closed later: median {statistics.median(lifetimes):.2f} s, "
              f"max {max(lifetimes):.2f} s")
    probe.report()
    for sock in list(opened):
        sock.close()


# --- command line ------------------------------------------------------------

def main():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-url", "--url", default="ws://127.0.0.1:8080/", metavar="URL",
                        help="server (default %(default)s)")
    common.add_argument("-server-pid", "--server-pid", type=int, metavar="PID",
                        help="report this process's VmRSS")

    def connections(sub, default):
        sub.add_argument("-connections", "--connections", type=int, default=default, metavar="N",
                         help="connections to open (default %(default)s)")

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog="python3 bench/hostile.py SUBCOMMAND -h for its options")
    subs = parser.add_subparsers(dest="command", required=True, metavar="SUBCOMMAND")

    sub = subs.add_parser("stalled", parents=[common], help="send without ever reading")
    connections(sub, 20)
    sub.add_argument("--size", type=int, default=3000, help="bytes per text message (default %(default)s)")
    sub.add_argument("--duration", type=float, default=20, help="seconds to send (default %(default)s)")
    sub.add_argument("--rcvbuf", type=int, default=4096, help="client SO_RCVBUF (default %(default)s)")
    sub.add_argument("--rss-limit", type=int, default=4096,
                     help="stop once the server's VmRSS passes this many MiB (default %(default)s)")
    sub.set_defaults(run=run_stalled)

    sub = subs.add_parser("bomb", parents=[common], help="compressed messages that inflate to 4 MiB")
    connections(sub, 200)
    sub.add_argument("--messages", type=int, default=3, help="messages per connection (default %(default)s)")
    sub.add_argument("--inflated", type=int, default=4 << 20, help="zero bytes per message (default %(default)s)")
    sub.add_argument("--wait", type=float, default=5, help="seconds to watch afterwards (default %(default)s)")
    sub.set_defaults(run=run_bomb)

    sub = subs.add_parser("slowhead", parents=[common], help="request heads that never end")
    connections(sub, 2000)
    sub.add_argument("--duration", type=float, default=60, help="seconds to watch (default %(default)s)")
    sub.add_argument("--interval", type=float, default=15,
                     help="seconds between header lines (default %(default)s)")
    sub.set_defaults(run=run_slowhead)

    sub = subs.add_parser("body", parents=[common], help="a large Content-Length, then a stall")
    connections(sub, 200)
    sub.add_argument("--method", default="POST", help="request method (default %(default)s)")
    sub.add_argument("--length", type=int, default=4 << 20, help="Content-Length (default %(default)s)")
    sub.add_argument("--sent", type=int, default=65536, help="body bytes actually sent (default %(default)s)")
    sub.add_argument("--wait", type=float, default=10, help="seconds to watch afterwards (default %(default)s)")
    sub.set_defaults(run=run_body)

    sub = subs.add_parser("steady", parents=[common], help="idle, then pipelined echo")
    connections(sub, 50)
    sub.add_argument("--idle", type=float, default=10, help="seconds idle first (default %(default)s)")
    sub.add_argument("--duration", type=float, default=20, help="seconds of traffic (default %(default)s)")
    sub.add_argument("--inflight", type=int, default=8, help="messages in flight (default %(default)s)")
    sub.add_argument("--size", type=int, default=64, help="bytes per text message (default %(default)s)")
    sub.add_argument("--no-pong", action="store_true", help="receive pings without answering them")
    sub.set_defaults(run=run_steady)

    sub = subs.add_parser("onebyte", parents=[common], help="handshakes stalled after one byte, beside an honest client")
    connections(sub, 1000)
    sub.add_argument("--rate", type=float, default=0,
                     help="new stalled connections a second instead of holding --connections (default: hold)")
    sub.add_argument("--duration", type=float, default=30, help="seconds (default %(default)s)")
    sub.add_argument("--sources", default="127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5",
                     help="addresses the stalled connections come from, round robin (default %(default)s)")
    sub.add_argument("--redial", type=float, default=0.1,
                     help="seconds after a close before a held connection is dialled again (default %(default)s)")
    sub.add_argument("--honest-source", default="127.0.0.1", help="the honest client's address (default %(default)s)")
    sub.add_argument("--probe-url", help="the honest client's URL, e.g. with its token (default: --url)")
    sub.add_argument("--probe-get", metavar="PATH",
                     help="the honest client GETs PATH (200 expected) instead of upgrading, e.g. /readyz")
    sub.add_argument("--probe-interval", type=float, default=0.05,
                     help="seconds between the honest client's upgrades (default %(default)s)")
    sub.set_defaults(run=run_onebyte)

    args = parser.parse_args()
    print(f"$ hostile.py {' '.join(sys.argv[1:])}")
    args.run(args, Target(args.url))


if __name__ == "__main__":
    main()
