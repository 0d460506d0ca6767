#!/usr/bin/env python3
"""Targeted push delivery measured: N gateways (each pinned to a core of its
own) holding MEMBERS member sessions each (bench/gateway-load -mode idle,
member ids distinct across gateways), one publisher sending per-member pushes
at RATE per second (RATE per gateway with --per-gateway) for DURATION seconds to members picked at random over all
gateways, in broadcast mode (PUBLISH /webapp) or member mode (SPUBLISH
/webapp/member/ID), on one redis-server or on a cluster of three masters with
a replica each. Per run: the CPU seconds each gateway spent (utime + stime of
/proc/PID/stat over the publishing, less what it spends idle in as long,
measured just before) per push it delivered
(quenfall_gateway_push_deliveries_total), and Redis's deliveries per push
(the messages the gateways received per push, and the sum of
PUBLISH/SPUBLISH replies per push, which on a cluster counts only the
subscribers of the node published on). `--failover`: one
gateway with MEMBERS sessions on the cluster in member mode; a master is
killed and the time from the cluster's failover to every member channel
subscribed again (readiness back) is measured.

  cmake --preset release && cmake --build --preset release -j 4
  bench/push-routing.py [--gateways 1,2,4,8] [--modes broadcast,member] [--topologies single,cluster]
                        [--members 2000] [--rate 4000] [--duration 10] [--gw-cpus 0,1,2,3,8,9,10,11]
                        [--load-cpus 8-11] [--redis-cpus 8-11]
  bench/push-routing.py --failover [--members 10000]
  bench/push-routing.py --redis-rate [--rounds 2] [--members 4000] [--count 2000000]
                        [--master-cpus 9,10,11] [--replica-cpus 12] [--pub-cpus 13] [--sub-cpus 14]

`--redis-rate`: the SPUBLISH rate Redis itself carries, one redis-server
against the cluster's three masters, alternating (single, cluster) --rounds
times. Each master gets --count pushes from its own `redis-cli --pipe` (a
block of 100,000 SPUBLISH commands on channels of that master's slots, to
members picked at random, sent over and over), which keeps Redis busy flat
out; each master's channels are SSUBSCRIBEd by a subscriber of its own that
reads and counts the smessages and does nothing else, so neither end is the
bound. Figures: SPUBLISH calls per second (INFO commandstats deltas summed
over the masters, over the time from the first command to the last reply),
each master's CPU over that time, and the smessages the subscribers got.
"""
import argparse
import signal
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GW = os.path.join(ROOT, "build/release/quenfall-gateway")
LOAD = os.path.join(ROOT, "build/release/bench/gateway-load")
API = os.path.join(ROOT, "build/release/tools/demo-api")
TICK = os.sysconf("SC_CLK_TCK")


def free_port(limit=65535):
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            p = s.getsockname()[1]
        if p <= limit:
            return p


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_until(cond, what, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what)


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def key_slot(key):
    k = key.encode()
    o = k.find(b"{")
    if o >= 0:
        c = k.find(b"}", o + 1)
        if c > o + 1:
            k = k[o + 1:c]
    return crc16(k) % 16384


def encode(words):
    out = b"*%d\r\n" % len(words)
    for a in words:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


class Resp:
    """A pipelining RESP connection: replies read as str, int or lists."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.f = self.s.makefile("rb")

    def send(self, commands):
        self.s.sendall(b"".join(encode(c) for c in commands))

    def reply(self):
        line = self.f.readline().rstrip(b"\r\n")
        kind, rest = line[:1], line[1:]
        if kind == b":":
            return int(rest)
        if kind in (b"+", b"-"):
            return rest.decode()
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self.f.read(n + 2)[:-2].decode()
        if kind == b"*":
            return [self.reply() for _ in range(int(rest))]
        raise OSError("bad reply " + repr(line))

    def do(self, *args):
        self.send([args])
        return self.reply()


def spawn(cpus, args, log):
    return subprocess.Popen(["taskset", "-c", cpus] + args, stdout=log, stderr=subprocess.STDOUT)


class Redis:
    def __init__(self, folder, cpus, cluster, replicas=1):
        self.procs, self.ports = [], []
        self.cluster, self.replicas = cluster, replicas
        log = open(os.path.join(folder, "redis.log"), "a")
        for i in range(3 * (1 + replicas) if cluster else 1):
            port = free_port(55000)
            while cluster and not port_free(port + 10000):  # the node's cluster bus
                port = free_port(55000)
            args = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                    "--dir", folder]
            if cluster:
                args += ["--cluster-enabled", "yes", "--cluster-node-timeout", "1000",
                         "--cluster-config-file", "nodes-%d.conf" % port]
            self.procs.append(spawn(cpus, args, log))
            self.ports.append(port)
        try:
            for p in self.ports:
                wait_until(lambda: self.ping(p), "redis-server")
            if cluster:
                subprocess.run(["redis-cli", "--cluster", "create"] + ["127.0.0.1:%d" % p for p in self.ports]
                               + ["--cluster-replicas", str(replicas), "--cluster-yes"], capture_output=True, check=True)
                wait_until(self.healthy, "the cluster")
        except BaseException:
            self.stop()
            raise

    def ping(self, port):
        try:
            return Resp(port).do("PING") == "PONG"
        except OSError:
            return False

    def healthy(self):
        """Whole, and every master's replica attached (a replica that never
        synced cannot take over)."""
        for p, proc in zip(self.ports, self.procs):
            if proc.poll() is not None:
                continue
            if "cluster_state:ok" not in Resp(p).do("CLUSTER", "INFO"):
                return False
            role = Resp(p).do("ROLE")
            if role[0] == "master" and self.replicas and not role[2]:
                return False
        return True

    def masters(self):
        """slot -> port of its master."""
        owner = [None] * 16384
        for p, proc in zip(self.ports, self.procs):
            if proc.poll() is not None:
                continue
            for r in Resp(p).do("CLUSTER", "SLOTS"):
                for s in range(r[0], r[1] + 1):
                    owner[s] = r[2][1]
            break
        return owner

    def cpu(self):
        """CPU seconds (INFO cpu, user + sys) of every live node."""
        out = []
        for p, proc in zip(self.ports, self.procs):
            if proc.poll() is not None:
                continue
            info = dict(l.split(":", 1) for l in Resp(p).do("INFO", "cpu").splitlines() if ":" in l)
            out.append(float(info["used_cpu_user"]) + float(info["used_cpu_sys"]))
        return out

    def config(self):
        if self.cluster:
            return {"cluster": {"addresses": ["127.0.0.1:%d" % p for p in self.ports[:3]]}}
        return {"address": "127.0.0.1:%d" % self.ports[0]}

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()


class Gateway:
    def __init__(self, folder, index, cpu, api_port, redis, mode):
        self.dir = os.path.join(folder, "gw%d" % index)
        os.makedirs(self.dir, exist_ok=True)
        for f in ("quenFall-private.key", "quenFall-public.pem"):
            shutil.copy(os.path.join(folder, f), self.dir)
        self.port, self.admin = free_port(), free_port()
        # The member sessions all dial from one address, at once.
        cfg = {"serverHandler": {"network": "tcp", "address": "127.0.0.1:%d" % self.port,
                                 "maxHandshakesPerAddress": 1048576},
               "external": {"grpc": {"network": "tcp", "address": "127.0.0.1:%d" % api_port},
                            "redis": dict(network="tcp", routing=mode, **redis.config())},
               "admin": {"address": "127.0.0.1:%d" % self.admin}}
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(cfg, f)
        self.proc = subprocess.Popen(["taskset", "-c", str(cpu), GW, "-config-dir", self.dir], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "gw.log"), "w"))
        wait_until(lambda: self.get("/readyz")[0] == 200, "gateway %d ready" % index)

    def get(self, path):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.admin, path), timeout=5) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
        except OSError:
            return 0, ""

    def metric(self, name):
        for line in self.get("/metrics")[1].splitlines():
            if line.startswith("quenfall_gateway_" + name + " "):
                return float(line.split()[1])
        return 0.0

    def cpu(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def push(member, seq):
    return json.dumps({"targetType": "MEMBER", "targets": [member],
                       "Message": "cHVzaA=="}, separators=(",", ":")) if seq >= 0 else ""


def publish(redis, mode, members, rate, duration):
    """Sends rate pushes per second for duration seconds; the deliveries Redis
    reported and the pushes sent."""
    payloads = {m: push(m, 0) for m in members}
    conns = {}
    owner = redis.masters() if redis.cluster else None

    def conn_for(port):
        if port not in conns:
            conns[port] = Resp(port)
        return conns[port]

    sent = delivered = 0
    start = time.monotonic()
    tick = 0.005
    while True:
        now = time.monotonic()
        if now - start >= duration:
            break
        due = int((now - start) * rate) - sent
        batches = {}
        for _ in range(max(0, due)):
            m = random.choice(members)
            if mode == "member":
                ch = "/webapp/member/" + m
                port = owner[key_slot(ch)] if owner else redis.ports[0]
                batches.setdefault(port, []).append(("SPUBLISH", ch, payloads[m]))
            else:
                port = redis.ports[random.randrange(3)] if owner else redis.ports[0]
                batches.setdefault(port, []).append(("PUBLISH", "/webapp", payloads[m]))
        for port, cmds in batches.items():
            c = conn_for(port)
            c.send(cmds)
        for port, cmds in batches.items():
            c = conn_for(port)
            for _ in cmds:
                r = c.reply()
                delivered += r if isinstance(r, int) else 0
            sent += len(cmds)
        time.sleep(tick)
    return sent, delivered


def run_one(args, folder, api_port, redis, topology, n, mode):
    cpus = args.gw_cpus.split(",")
    gws = [Gateway(folder, i, cpus[i % len(cpus)], api_port, redis, mode) for i in range(n)]
    loads = []
    try:
        rss0 = [g.rss_kib() for g in gws]
        for i, g in enumerate(gws):
            loads.append(subprocess.Popen(
                ["taskset", "-c", args.load_cpus, LOAD, "-mode", "idle", "-url", "ws://127.0.0.1:%d/webapp" % g.port,
                 "-key", os.path.join(folder, "quenFall-private.key"), "-connections", str(args.members),
                 "-members", str(args.members), "-member-offset", str(i * args.members), "-threads", "2",
                 "-hold", "%ds" % (args.duration + 120)],
                stdout=open(os.path.join(folder, "load%d.log" % i), "w"), stderr=subprocess.STDOUT))
        for g in gws:
            wait_until(lambda: g.metric("sessions_open") == args.members, "the sessions")
            if mode == "member":
                wait_until(lambda: g.metric("member_channels") == args.members, "the member channels")
            wait_until(lambda: g.get("/readyz")[0] == 200, "ready")
        rss1 = [g.rss_kib() for g in gws]
        time.sleep(1)
        members = ["member-%d" % i for i in range(n * args.members)]
        # What the gateways spend without pushes (pings, timers, the
        # scrapes), per second, taken off the figures below.
        idle0, t0 = [g.cpu() for g in gws], time.monotonic()
        time.sleep(args.idle)
        idle1, t1 = [g.cpu() for g in gws], time.monotonic()
        idle = [(b - a) / (t1 - t0) for a, b in zip(idle0, idle1)]
        cpu0, t0 = [g.cpu() for g in gws], time.monotonic()
        del0 = [g.metric("push_deliveries_total") for g in gws]
        rec0 = sum(g.metric("push_messages_received_total") for g in gws)
        rcpu0 = redis.cpu()
        rate = args.rate * n if args.per_gateway else args.rate
        sent, delivered = publish(redis, mode, members, rate, args.duration)
        time.sleep(1)
        cpu1, t1 = [g.cpu() for g in gws], time.monotonic()
        del1 = [g.metric("push_deliveries_total") for g in gws]
        received = sum(g.metric("push_messages_received_total") for g in gws) - rec0
        rcpu = [b - a for a, b in zip(rcpu0, redis.cpu())]
        # The busiest node bounds the rate: at 100 % of a core it would carry this many.
        ceiling = sent / max(1e-9, max(rcpu))
        per = [max(0.0, c1 - c0 - i * (t1 - t0)) / max(1.0, d1 - d0) * 1e6
               for c0, c1, d0, d1, i in zip(cpu0, cpu1, del0, del1, idle)]
        got = sum(d1 - d0 for d0, d1 in zip(del0, del1))
        print("%-7s %-9s gateways %d: pushes %d, received by gateways per push %.2f (PUBLISH/SPUBLISH replies per push %.2f), delivered %d, "
              "CPU per delivered push per gateway: mean %.1f us (min %.1f, max %.1f), "
              "gateway CPU %.2f s in all (idle %.3f s/s per gateway taken off), RSS per session %.0f B; "
              "Redis CPU %.2f s, busiest node %.2f s: ceiling %.0f pushes/s"
              % (topology, mode, n, sent, received / max(1, sent), delivered / max(1, sent), got, sum(per) / len(per), min(per), max(per),
                 sum(c1 - c0 for c0, c1 in zip(cpu0, cpu1)), sum(idle) / len(idle),
                 sum(r1 - r0 for r0, r1 in zip(rss0, rss1)) * 1024 / (n * args.members),
                 sum(rcpu), max(rcpu), ceiling), flush=True)
    finally:
        for l in loads:
            l.kill()
            l.wait()
        for g in gws:
            g.stop()


def failover(args, folder, api_port):
    redis = Redis(folder, args.redis_cpus, True)
    g = Gateway(folder, 0, args.gw_cpus.split(",")[0], api_port, redis, "member")
    load = subprocess.Popen(
        ["taskset", "-c", args.load_cpus, LOAD, "-mode", "idle", "-url", "ws://127.0.0.1:%d/webapp" % g.port,
         "-key", os.path.join(folder, "quenFall-private.key"), "-connections", str(args.members),
         "-members", str(args.members), "-threads", "2", "-hold", "300s"],
        stdout=open(os.path.join(folder, "load-failover.log"), "w"), stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: g.metric("member_channels") == args.members and g.get("/readyz")[0] == 200, "the channels")
        victim = redis.procs[0]
        old = redis.ports[0]
        victim.kill()
        victim.wait()
        wait_until(lambda: g.get("/readyz")[0] != 200, "readiness to drop", timeout=30)
        down = time.monotonic()
        # The failover is done when a live node names another master for the dead one's slots.
        def promoted():
            try:
                return old not in redis.masters()
            except OSError:
                return False
        wait_until(promoted, "the replica to take over")
        promoted_at = time.monotonic()
        wait_until(lambda: g.get("/readyz")[0] == 200, "readiness back")
        back = time.monotonic()
        batch = g.get("/metrics")[1]
        print("failover, %d member channels: readiness lost %.2f s before the promotion was seen; "
              "every channel subscribed again %.2f s after it (%.2f s after readiness dropped)"
              % (args.members, promoted_at - down, back - promoted_at, back - down))
        print("\n".join(l for l in batch.splitlines() if "member_subscribe_batch" in l and not l.startswith("#")))
    finally:
        load.kill()
        g.stop()
        redis.stop()


def drain(port):
    """A subscriber that does nothing but count: SSUBSCRIBEs the channels
    named on stdin (one a line; one command each, as a cluster refuses
    channels of several slots in one), says "subscribed", then reads and
    counts smessages until SIGTERM, and prints the count."""
    channels = sys.stdin.read().split()
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.sendall(b"".join(encode(("SSUBSCRIBE", c)) for c in channels))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    message, confirmation = Marker(b"$8\r\nsmessage"), Marker(b"$10\r\nssubscribe")
    s.settimeout(0.2)
    while not stop:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            break
        message.count(chunk)
        if confirmation.seen < len(channels):
            confirmation.count(chunk)
            if confirmation.seen >= len(channels):
                print("subscribed", flush=True)
    print(message.seen, flush=True)


class Marker:
    """Counts a byte string in a stream read in pieces: one cut by the end
    of a read is found with the next, and none is counted twice."""

    def __init__(self, text):
        self.text, self.seen, self.tail = text, 0, b""

    def count(self, chunk):
        data = self.tail + chunk
        self.seen += data.count(self.text)
        self.tail = data[-(len(self.text) - 1):]


def commandstat(port, name):
    for line in Resp(port).do("INFO", "commandstats").splitlines():
        if line.startswith("cmdstat_%s:" % name):
            return int(line.split("calls=")[1].split(",")[0])
    return 0


def node_cpu(port):
    info = dict(l.split(":", 1) for l in Resp(port).do("INFO", "cpu").splitlines() if ":" in l)
    return float(info["used_cpu_user"]) + float(info["used_cpu_sys"])


def start_member_gateways(args, gw, redis, gws, loads):
    """args.rate_gateways gateways in member mode (gateway i on the i-th of
    --gw-cpus) sharing member-0 .. member-(MEMBERS-1), a session each,
    their channels subscribed; in gws and loads as they start, for the
    caller to stop whatever happens."""
    n = args.rate_gateways
    each = args.members // n
    for i in range(n):
        gws.append(Gateway(gw["folder"], i, args.gw_cpus.split(",")[i], gw["api"], redis, "member"))
    loads += [subprocess.Popen(
        ["taskset", "-c", args.load_cpus, LOAD, "-mode", "idle", "-url", "ws://127.0.0.1:%d/webapp" % g.port,
         "-key", os.path.join(gw["folder"], "quenFall-private.key"), "-connections", str(each),
         "-members", str(each), "-member-offset", str(i * each), "-threads", "2", "-hold", "600s"],
        stdout=open(os.path.join(gw["folder"], "load%d.log" % i), "w"), stderr=subprocess.STDOUT)
        for i, g in enumerate(gws)]
    for g in gws:
        wait_until(lambda: g.metric("member_channels") == each and g.get("/readyz")[0] == 200, "the member channels")


def redis_rate(args, folder, cluster, gw=None):
    redis = Redis(folder, args.replica_cpus, cluster, args.replicas)
    subs, pubs, gws, loads = [], [], [], []
    try:
        masters = [p for p in redis.ports if Resp(p).do("ROLE")[0] == "master"]
        for port, cpu in zip(masters, args.master_cpus.split(",")):
            proc = redis.procs[redis.ports.index(port)]
            subprocess.run(["taskset", "-a", "-p", "-c", cpu, str(proc.pid)], check=True, capture_output=True)
        owner = redis.masters() if cluster else None
        mine = {p: [] for p in masters}
        for i in range(args.members):
            ch = "/webapp/member/member-%d" % i
            mine[owner[key_slot(ch)] if owner else masters[0]].append(ch)
        block = 100000
        repeat = max(1, args.count // block)
        if gw:
            start_member_gateways(args, gw, redis, gws, loads)
        for port, channels in mine.items():
            path = os.path.join(folder, "spublish-%d.resp" % port)
            with open(path, "wb") as f:
                f.write(b"".join(encode(("SPUBLISH", ch, push(ch.rsplit("/", 1)[1], 0)))
                                 for ch in random.choices(channels, k=block)))
            if gw:
                continue
            sub = subprocess.Popen(["taskset", "-c", args.sub_cpus, sys.executable, os.path.abspath(__file__), "--drain", str(port)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            sub.stdin.write("\n".join(channels))
            sub.stdin.close()
            subs.append(sub)
        for sub in subs:
            if sub.stdout.readline().strip() != "subscribed":
                raise SystemExit("a subscriber did not subscribe")
        if gw:
            rec0 = sum(g.metric("push_messages_received_total") for g in gws)
            del0 = sum(g.metric("push_deliveries_total") for g in gws)
        calls0 = {p: commandstat(p, "spublish") for p in masters}
        cpu0 = {p: node_cpu(p) for p in redis.ports}
        t0 = time.monotonic()
        for port in mine:
            path = os.path.join(folder, "spublish-%d.resp" % port)
            pubs.append(subprocess.Popen(
                ["taskset", "-c", args.pub_cpus, "sh", "-c",
                 "for i in $(seq %d); do cat %s; done | redis-cli -p %d --pipe" % (repeat, path, port)],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        outs = [p.communicate()[0] for p in pubs]
        t1 = time.monotonic()
        calls = {p: commandstat(p, "spublish") - calls0[p] for p in masters}
        cpu = {p: node_cpu(p) - cpu0[p] for p in redis.ports}
        if gw:
            # The gateways' own count, once it stops growing: what they had
            # received when the last reply came, and in all.
            at_end = sum(g.metric("push_messages_received_total") for g in gws) - rec0
            got, last = -1, time.monotonic()
            while time.monotonic() - last < 2:
                now = sum(g.metric("push_messages_received_total") for g in gws) - rec0
                if now != got:
                    got, last = now, time.monotonic()
                time.sleep(0.2)
            drained = last - t0
            delivered = sum(g.metric("push_deliveries_total") for g in gws) - del0
            dropped = [l for l in Resp(masters[0]).do("INFO", "stats").splitlines() if "output_buffer_limit" in l]
        else:
            time.sleep(1)
            for sub in subs:
                sub.send_signal(signal.SIGTERM)
            got = sum(int(sub.stdout.read().split()[-1]) for sub in subs)
        errors = [l for o in outs for l in o.splitlines() if l.startswith("errors:")]
        wall = t1 - t0
        total = sum(calls.values())
        print("%-7s SPUBLISH %d calls in %.2f s: %.0f/s (per master %s), smessages received %d, "
              "master CPU %s s/s, replicas %s s/s; publishers: %s"
              % ("cluster" if cluster else "single", total, wall, total / wall,
                 ", ".join("%.0f" % (c / wall) for c in calls.values()), got,
                 ", ".join("%.2f" % (cpu[p] / wall) for p in masters),
                 ", ".join("%.2f" % (cpu[p] / wall) for p in redis.ports if p not in masters) or "-",
                 "; ".join(errors)), flush=True)
        if gw:
            print("        %d gateways: received %d when the last reply came, %d in all (the last %.2f s after the first "
                  "command: %.0f/s), delivered %d; %s; gateway logs: %s"
                  % (len(gws), at_end, got, drained, got / drained, delivered, ", ".join(dropped) or "-",
                     "; ".join(sorted({l.strip()[:160] for g in gws for l in open(os.path.join(g.dir, "gw.log"))
                                       if "warn" in l.lower() or "error" in l.lower()})[:4]) or "-"), flush=True)
    finally:
        for l in loads:
            l.kill()
            l.wait()
        for g in gws:
            g.stop()
        for p in pubs + subs:
            if p.poll() is None:
                p.kill()
        redis.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateways", default="1,2,4,8")
    ap.add_argument("--modes", default="broadcast,member")
    ap.add_argument("--topologies", default="single,cluster")
    ap.add_argument("--members", type=int, default=2000)
    ap.add_argument("--rate", type=int, default=4000)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--idle", type=int, default=5, help="seconds of the idle baseline before each run")
    ap.add_argument("--gw-cpus", default="0,1,2,3,8,9,10,11")
    ap.add_argument("--load-cpus", default="8-11")
    ap.add_argument("--redis-cpus", default="8-11")
    ap.add_argument("--failover", action="store_true")
    ap.add_argument("--per-gateway", action="store_true", help="--rate per gateway: N gateways, N times the rate")
    ap.add_argument("--redis-rate", action="store_true", help="the SPUBLISH rate Redis carries, one node against three masters")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--count", type=int, default=2000000, help="--redis-rate: pushes per master")
    ap.add_argument("--replicas", type=int, default=1, help="--redis-rate: replicas per cluster master")
    ap.add_argument("--master-cpus", default="9,10,11")
    ap.add_argument("--replica-cpus", default="12")
    ap.add_argument("--pub-cpus", default="13")
    ap.add_argument("--sub-cpus", default="14")
    ap.add_argument("--rate-gateways", type=int, default=0,
                    help="--redis-rate: this many gateways in member mode hold the members instead of the counting subscribers")
    ap.add_argument("--drain", type=int, metavar="PORT", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.drain:
        drain(args.drain)
        return
    folder = tempfile.mkdtemp(prefix="qf-push-routing-")
    if args.redis_rate and not args.rate_gateways:
        for _ in range(args.rounds):
            for topology in args.topologies.split(","):
                redis_rate(args, folder, topology == "cluster")
        print("scratch folder:", folder)
        return
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                    os.path.join(folder, "quenFall-private.key")], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", os.path.join(folder, "quenFall-private.key"), "-pubout", "-out",
                    os.path.join(folder, "quenFall-public.pem")], check=True, capture_output=True)
    api_port = free_port()
    api = spawn(args.redis_cpus, [API, "-address", "127.0.0.1:%d" % api_port], open(os.path.join(folder, "api.log"), "w"))
    try:
        if args.failover:
            failover(args, folder, api_port)
            return
        if args.redis_rate:
            for _ in range(args.rounds):
                for topology in args.topologies.split(","):
                    redis_rate(args, folder, topology == "cluster", {"folder": folder, "api": api_port})
            return
        for topology in args.topologies.split(","):
            redis = Redis(folder, args.redis_cpus, topology == "cluster")
            try:
                for n in [int(x) for x in args.gateways.split(",")]:
                    for mode in args.modes.split(","):
                        run_one(args, folder, api_port, redis, topology, n, mode)
            finally:
                redis.stop()
    finally:
        api.kill()
        print("scratch folder:", folder)


if __name__ == "__main__":
    main()
