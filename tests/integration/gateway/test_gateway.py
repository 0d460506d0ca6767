"""End-to-end tests of quenfall-gateway as real processes.
Usage: test_gateway.py PATH_TO_GATEWAY PATH_TO_DEMO_API"""
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_env as ge  # noqa: E402
from gateway_env import Env, call, push, recv, run, session_id  # noqa: E402


def refused_status(env, token):
    """The HTTP status of the upgrade, 101 when it went through."""
    async def go():
        try:
            async with env.connect(token):
                return 101
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code
    return run(go())


class Admission(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = Env()
        cls.env.start()

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def test_tokens(self):
        env = self.env
        now = int(time.time())
        cases = [
            ("no token", "", 406),
            ("HS256", ge.jwt.encode({"sub": "m"}, "secret", algorithm="HS256"), 406),
            ("none", ge.unsigned_token({"sub": "m"}), 406),
            ("PS256", env.token(alg="PS256"), 406),
            ("expired", env.token(exp=now - 60), 406),
            ("not yet valid", env.token(nbf=now + 3600), 406),
            ("wrong key", env.token(key=ge.new_key()), 406),
            ("no sub", env.token(sub=None), 406),
            ("numeric sub", env.token(sub=1042), 406),
            ("garbage", "abc.def.ghi", 406),
            ("RS256", env.token(alg="RS256"), 101),
            ("RS384", env.token(alg="RS384"), 101),
            ("RS512", env.token(alg="RS512"), 101),
        ]
        for name, token, want in cases:
            with self.subTest(name):
                self.assertEqual(refused_status(env, token), want)
        log = env.gateway.log()
        # A token is a secret: it never reaches the log.
        for name, token, _ in cases:
            if token:
                self.assertNotIn(token, log, name)
        self.assertIsNone(env.gateway.proc.poll(), "the gateway ended")


class Relay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = Env()
        cls.env.start()

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def test_answers(self):
        async def go():
            async with self.env.connect(self.env.token(sub="member-7")) as ws:
                echo = await call(ws, "demo.echo", ["a", "b"], id=1)
                self.assertEqual(echo["id"], 1)
                result = echo["result"]
                self.assertEqual((result["target"], result["method"], result["params"]), ("demo", "echo", ["a", "b"]))
                md = result["metadata"]
                self.assertEqual(md["quenfall_grpc_client_type"], "MEMBER")
                self.assertEqual(md["quenfall_grpc_target_id"], "member-7")
                self.assertRegex(md["quenfall_grpc_session_id"],
                                 r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

                rows = [
                    # (request text, the answer's exact text)
                    ('{"jsonrpc":"2.0","method":"demo.text","params":["  "],"id":2}', '{"jsonrpc":"2.0","id":2}'),
                    ('{"jsonrpc":"2.0","method":"demo.text","params":["{\\"b\\":1,\\"a\\":2.50}"],"id":"x"}',
                     '{"jsonrpc":"2.0","result":{"a":2.5,"b":1},"id":"x"}'),
                    ('{"jsonrpc":"2.0","method":"demo.fail","params":["14","down"],"id":3}',
                     '{"jsonrpc":"2.0","error":{"code":-32000,"message":"rpc error: code = Unavailable desc = down",'
                     '"data":null},"id":3}'),
                    ('{"jsonrpc":"2.0","method":"nodot","id":4}',
                     '{"jsonrpc":"2.0","error":{"code":-32000,"message":"method must have the form target.method: '
                     '\\"nodot\\"","data":null},"id":4}'),
                    ('{"jsonrpc":"2.0","method":"demo.text","params":["abc"],"id":5}',
                     '{"jsonrpc":"2.0","error":{"code":-32603,"message":"","data":{"Offset":1}},"id":5}'),
                ]
                for request, answer in rows:
                    await ws.send(request)
                    self.assertEqual(await recv(ws), answer, request)

                # Errors the codec records come back inside a -32602.
                await ws.send('{"jsonrpc":"1.0","method":"demo.echo","id":6}')
                wrong = json.loads(await recv(ws))
                self.assertEqual(wrong["error"]["code"], -32602)
                self.assertEqual(wrong["error"]["message"], "")
                self.assertEqual(wrong["error"]["data"]["code"], -32600)
                self.assertEqual(wrong["error"]["data"]["message"], "jsonrpc must be 2.0")
                await ws.send('{"jsonrpc":"2.0","method":"demo.echo","params":{"a":1},"id":7}')
                obj = json.loads(await recv(ws))
                self.assertEqual((obj["error"]["code"], obj["error"]["data"]["code"]), (-32602, -32602))

                # No answer without an id, nor to a text that is not JSON:
                # the next answer is the next request's.
                await ws.send('{"jsonrpc":"2.0","method":"demo.echo","params":[]}')
                await ws.send("not json")
                after = await call(ws, "demo.echo", [], id=8)
                self.assertEqual(after["id"], 8)

                # Back to back: answers in the order of the requests.
                for i in range(20):
                    await ws.send(json.dumps({"jsonrpc": "2.0", "method": "demo.sleep",
                                              "params": [str(i % 3)], "id": 100 + i}))
                got = [json.loads(await recv(ws))["id"] for _ in range(20)]
                self.assertEqual(got, list(range(100, 120)))
        run(go())


    def test_member_ids_outside_printable_ascii(self):
        """Such an id reaches the central API percent-encoded, pushes for it
        arrive, and nothing a token holds ends the process."""
        env = self.env
        exp = int(time.time()) + 3600
        cases = [
            # (the member id, the metadata value the central API sees)
            ("José", "Jos%C3%A9"),
            ("a\nb", "a%0Ab"),
            ("\t", "%09"),
            ("nul\x00", "nul%00"),
            ("\x7f", "%7F"),
            ("100%", "100%25"),
        ]
        tokens = [ge.raw_token(json.dumps({"sub": member, "exp": exp}).encode(), env.key) for member, _ in cases]
        # A raw 0xFF byte is not JSON text; the gateway takes it as it is.
        cases.append((None, "a%FFb"))
        tokens.append(ge.raw_token(b'{"sub":"a\xffb","exp":%d}' % exp, env.key))

        async def go():
            for (member, sent), token in zip(cases, tokens):
                with self.subTest(sent):
                    async with env.connect(token) as ws:
                        echo = await call(ws, "demo.echo", [], id=1)
                        self.assertEqual(echo["result"]["metadata"]["quenfall_grpc_target_id"], sent)
                        if member is not None:
                            env.redis.publish(push("MEMBER", [member], "to " + sent))
                            self.assertEqual(await recv(ws), "to " + sent)
        run(go())
        self.assertIsNone(env.gateway.proc.poll(), "the gateway ended")

    def test_bytes_that_are_not_utf8_in_a_request(self):
        """A binary message carries any bytes: they reach error texts and
        the log quoted, and the process stays up."""
        async def go():
            async with self.env.connect() as ws:
                # A lone byte, and cut sequences at the end of the name.
                for raw, quoted in [(b"\xff", "\\xff"), (b"\xe2\x82", "\\xe2\\x82"),
                                    (b"\xf0\x9f\x98", "\\xf0\\x9f\\x98")]:
                    await ws.send(b'{"jsonrpc":"2.0","method":"nodot' + raw + b'","id":1}')
                    answer = json.loads(await recv(ws))
                    self.assertEqual(answer["error"]["message"],
                                     'method must have the form target.method: "nodot%s"' % quoted)
                self.assertEqual((await call(ws, "demo.echo", [], id=2))["id"], 2)
        run(go())
        self.assertIsNone(self.env.gateway.proc.poll(), "the gateway ended")


class Push(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = Env()
        cls.env.start()

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def test_delivery_rules(self):
        env = self.env

        async def go():
            async with env.connect(env.token(sub="alice")) as a1, env.connect(env.token(sub="alice")) as a2, \
                    env.connect(env.token(sub="bob")) as b:
                ids = {"a1": await session_id(a1), "a2": await session_id(a2), "b": await session_id(b)}
                self.assertEqual(len(set(ids.values())), 3)
                conns = {"a1": a1, "a2": a2, "b": b}
                marker = [0]

                async def expect(want):
                    """Each connection's next message: its own entry of
                    `want` if any, else the marker pushed to everyone."""
                    marker[0] += 1
                    mark = "mark-%d" % marker[0]
                    env.redis.publish(push("MEMBER", ["alice", "bob"], mark))
                    for name, ws in conns.items():
                        if name in want:
                            self.assertEqual(await recv(ws), want[name], name)
                        self.assertEqual(await recv(ws), mark, name)

                env.redis.publish(push("MEMBER_SESSION", [ids["a1"]], "to a1"))
                await expect({"a1": "to a1"})
                # A target without a session here is passed over, wherever
                # it stands; the others are served.
                env.redis.publish(push("MEMBER_SESSION", ["missing-session", ids["a1"]], "past missing"))
                await expect({"a1": "past missing"})
                env.redis.publish(push("MEMBER_SESSION", [ids["b"], "missing-session", ids["a1"]], "to b and a1"))
                await expect({"b": "to b and a1", "a1": "to b and a1"})
                env.redis.publish(push("MEMBER", ["alice"], "to alice"))
                await expect({"a1": "to alice", "a2": "to alice"})
                env.redis.publish(push("MEMBER", ["nobody", "bob"], "past nobody"))
                await expect({"b": "past nobody"})
                env.redis.publish(push("MEMBER", ["bob", "nobody", "alice"], "to everyone"))
                await expect({"b": "to everyone", "a1": "to everyone", "a2": "to everyone"})
                env.redis.publish(push("PROBE", ["alice"], "never"))
                await expect({})
                env.redis.publish(push("MEMBER", ["bob"], ""))
                await expect({"b": ""})
                env.redis.publish("not json")
                env.redis.publish('{"targetType":"OTHER","targets":["bob"]}')
                await expect({})
                env.redis.publish(push("MEMBER", ["bob"], b"\xff\xfe"))
                await expect({"b": b"\xff\xfe"})
                # Pushes and answers share the connection.
                env.redis.publish(push("MEMBER_SESSION", [ids["b"]], "push"))
                await b.send(json.dumps({"jsonrpc": "2.0", "method": "demo.echo", "params": [], "id": 9}))
                got = [await recv(b), await recv(b)]
                self.assertIn("push", got)
                got.remove("push")
                self.assertEqual(json.loads(got[0])["id"], 9)

        run(go())
        log = env.gateway.log()
        self.assertIn("Client[missing-session] is not exist", log)
        self.assertIn("Subscriber: TargetType PROBE is not served by this gateway", log)
        self.assertIn('Subscriber: Cannot unmarshal data["not json"] of Channel[/webapp]', log)
        self.assertIn("Invalid EnumType[OTHER] value", log)


class HostileLogs(unittest.TestCase):
    """What a member or a publisher sends reaches the log escaped and cut,
    and one connection writes a few entries a second, whatever it sends."""

    @classmethod
    def setUpClass(cls):
        cls.env = Env()
        cls.env.start()

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def test_floods_and_forgeries(self):
        env = self.env
        bad_requests = 5000
        held_back = re.compile(r"Client\[[^\]]*\] (\d+) more error entries held back")

        async def go():
            async with env.connect() as ws:
                bad = '{"jsonrpc":"1.0","method":"x\\n2024-05-01T10:00:00.000+0000\\tERROR\\t' + "m" * 3000 + '"}'
                for _ in range(bad_requests):
                    await ws.send(bad)
                # A binary message may hold bytes that are no UTF-8 in a
                # string: refused before protobuf sees them (it would log a
                # line for each).
                await ws.send(b'{"jsonrpc":"2.0","method":"demo.echo","params":["a\xffb"],"id":1}')
                answer = json.loads(await recv(ws))
                self.assertEqual(answer["error"]["message"], "rpc error: code = Internal desc = grpc: error while "
                                 "marshaling: string field contains invalid UTF-8")

        first = int(time.monotonic())
        run(go())
        seconds = int(time.monotonic()) - first + 1
        env.redis.publish("x\n2024-05-01T10:00:00.000+0000\tERROR\tforged")
        env.redis.publish("a" * 2000000)

        def entries():
            log = env.gateway.log()
            written = log.count("Message[jsonrpc must be 2.0]")
            # The call that was not sent is an entry of the same few.
            failed_call = log.count('call "demo.echo" failed: rpc error: code = Internal')
            return log, written, written + failed_call + sum(int(n) for n in held_back.findall(log))
        ge.wait_until(lambda: entries()[2] == bad_requests + 1 and "(2000000 bytes)" in entries()[0],
                   "every bad request and the failed call written or counted, and the long push's entry")
        log, written, _ = entries()
        self.assertLessEqual(written, 5 * seconds)
        self.assertLess(len(log), 100000)
        self.assertNotIn("libprotobuf", log)
        lines = log.splitlines()
        self.assertFalse([line for line in lines if line.startswith("2024-05-01T10:00:00")])
        self.assertIn('Cannot unmarshal data["x\\n2024-05-01T10:00:00.000+0000\\tERROR\\tforged"]', log)
        self.assertTrue(all(len(line) < 1000 for line in lines), max(lines, key=len)[:300])


class RedisRestart(unittest.TestCase):
    def test_pushes_after_a_restart_arrive(self):
        env = Env()
        try:
            env.start()

            async def go():
                async with env.connect(env.token(sub="carol")) as ws:
                    await call(ws, "demo.echo", [], id=1)  # the session is known to push delivery now
                    env.redis.publish(push("MEMBER", ["carol"], "before"))
                    self.assertEqual(await recv(ws), "before")
                    env.redis.stop()
                    env.redis.start()
                    ge.wait_until(lambda: env.redis.publish("null") >= 1, "the subscriber to come back")
                    env.redis.publish(push("MEMBER", ["carol"], "after"))
                    self.assertEqual(await recv(ws), "after")
            run(go())
            self.assertEqual(env.gateway.stop(), 0)
        finally:
            env.close()


def raw_member(env, token):
    """A member that upgrades, makes one call so that its session is known
    to push delivery, and then never reads nor answers anything again."""
    s = socket.create_connection(("127.0.0.1", env.port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(("GET /webapp?authToken=%s HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % token).encode())
    f = s.makefile("rb")
    status = f.readline()
    assert status.startswith(b"HTTP/1.1 101"), status
    while f.readline() not in (b"\r\n", b""):
        pass
    request = b'{"jsonrpc":"2.0","method":"demo.echo","params":[],"id":1}'
    mask = os.urandom(4)
    s.sendall(bytes([0x81, 0x80 | len(request)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(request)))
    head = f.read(2)
    n = head[1] & 0x7F
    if n == 126:
        n = int.from_bytes(f.read(2), "big")
    assert b'"id":1' in f.read(n)
    return s


class Lifecycle(unittest.TestCase):
    def test_shutdown_with_members_connected(self):
        env = Env()
        try:
            env.start()

            async def go():
                silent = raw_member(env, env.token(sub="quiet"))
                async with env.connect(env.token(sub="dave")) as ws:
                    await call(ws, "demo.echo", [], id=1)
                    status = await asyncio.get_running_loop().run_in_executor(None, env.gateway.stop)
                    self.assertEqual(status, 0)
                    with self.assertRaises(websockets.exceptions.ConnectionClosed):
                        await recv(ws)
                silent.settimeout(ge.WAIT)
                while silent.recv(65536):
                    pass
                silent.close()
            run(go())
            log = env.gateway.log()
            self.assertIn("Stopped", log)
            self.assertNotIn("error: ", log)
        finally:
            env.close()

    def test_second_signal_is_ignored(self):
        env = Env()
        try:
            env.start()
            silent = raw_member(env, env.token(sub="quiet"))
            env.gateway.proc.send_signal(signal.SIGINT)
            env.gateway.proc.send_signal(signal.SIGINT)
            self.assertEqual(env.gateway.stop(timeout=ge.WAIT), 0)
            silent.close()
        finally:
            env.close()

    def test_unreachable_kafka(self):
        env = Env(kafka={"network": "tcp", "address": "127.0.0.1:%d" % ge.free_port()})
        try:
            env.start()

            async def go():
                async with env.connect() as ws:
                    self.assertEqual((await call(ws, "demo.echo", [], id=1))["id"], 1)
            run(go())
            self.assertEqual(env.gateway.stop(), 0)
        finally:
            env.close()

    def test_listen_address_in_use(self):
        env = Env(admin=True)
        busy = socket.socket()
        busy.bind(("127.0.0.1", env.port))
        busy.listen()
        try:
            gw = env.start(expect_start=False)
            ge.wait_until(lambda: "err: " in gw.log(), "the err line")
            self.assertIsNone(gw.proc.poll(), "the process keeps running after a failed start")
            # Up, but never serving: a supervisor asking for health restarts it.
            self.assertEqual(env.admin_get("/healthz"),
                             (503, "start failed: listen tcp 127.0.0.1:%d: bind: Address already in use\n" % env.port))
            self.assertEqual(gw.stop(signal.SIGINT), 0)
            self.assertIn("error: server must be started before stopping it", gw.log())
        finally:
            busy.close()
            env.close()

    def test_a_listener_that_cannot_open_is_unhealthy(self):
        cases = [
            ({"network": "udp"}, "start failed: listen udp: unknown network udp\n"),
            ({"address": "127.0.0.1:99999"}, "start failed: listen tcp: address 127.0.0.1:99999: invalid port\n"),
        ]
        for server, want in cases:
            with self.subTest(server=server):
                env = Env(server=server, admin=True)
                try:
                    gw = env.start(expect_start=False)
                    ge.wait_until(lambda: "err: " in gw.log(), "the err line")
                    self.assertEqual(env.admin_get("/healthz"), (503, want))
                    self.assertEqual(env.admin_get("/readyz"), (503, "member listener not open\n"))
                    self.assertEqual(gw.stop(), 0)
                finally:
                    env.close()

    def test_a_fatal_start_up_error_exits_with_status_2(self):
        env = Env()
        os.remove(os.path.join(env.folder, "quenFall-private.key"))
        try:
            gw = env.start(expect_start=False)
            gw.proc.wait(ge.WAIT)
            self.assertEqual(gw.stop(), 2)  # not an abort: no core file
            self.assertIn("fatal error: open %s/quenFall-private.key: no such file or directory" % env.folder,
                          gw.log())
        finally:
            env.close()


class WriteTimeout(unittest.TestCase):
    def test_a_member_that_never_reads_does_not_stall_the_others(self):
        env = Env(server={"writeTimeout": 500_000_000})
        try:
            env.start()

            async def go():
                silent = raw_member(env, env.token(sub="stuck"))
                async with env.connect(env.token(sub="erin")) as ws:
                    await call(ws, "demo.echo", [], id=1)
                    big = "x" * (1 << 20)
                    for _ in range(16):
                        env.redis.publish(push("MEMBER", ["stuck"], big))
                    env.redis.publish(push("MEMBER", ["erin"], "still served"))
                    self.assertEqual(await recv(ws), "still served")
                silent.close()
            run(go())
            self.assertEqual(env.gateway.stop(), 0)
        finally:
            env.close()


class SlowConsumer(unittest.TestCase):
    def test_a_member_that_never_reads_is_closed_and_the_others_are_not_held_up(self):
        """With maxQueuedBytes, 8 MiB of pushes for a member whose socket is
        never read close it as a slow consumer, once, while a member that
        reads gets every push published meanwhile, in order."""
        env = Env(server={"maxQueuedBytes": 1 << 20}, admin=True)
        try:
            env.start()

            async def go():
                silent = raw_member(env, env.token(sub="stuck"))
                async with env.connect(env.token(sub="erin")) as ws:
                    await call(ws, "demo.echo", [], id=1)
                    big = "x" * (16 << 10)
                    for i in range(512):
                        env.redis.publish(push("MEMBER", ["stuck"], big))
                        env.redis.publish(push("MEMBER", ["erin"], "n-%d" % i))
                    got = [await recv(ws) for _ in range(512)]
                    self.assertEqual(got, ["n-%d" % i for i in range(512)])
                    # Answers and pushes on one session: in the order produced.
                    self.assertEqual((await call(ws, "demo.echo", [], id=2))["id"], 2)
                # The gateway drops the silent member's connection (reading
                # what it sent through a 4 KiB window would take minutes).
                client = "Client[127.0.0.1:%d]" % silent.getsockname()[1]
                ge.wait_until(lambda: client + " has been disconnected" in env.gateway.log(), "the drop")
                silent.close()
                return client
            client = run(go())
            log = env.gateway.log()
            self.assertEqual(log.count("] is too slow: "), 1, log)
            self.assertRegex(log, r"WARN\s+" + re.escape(client) + r" is too slow: \d+ bytes queued")
            self.assertEqual(series(scrape(env), "quenfall_gateway_slow_consumer_closes_total"), 1)
            self.assertEqual(env.gateway.stop(), 0)
        finally:
            env.close()


PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"


def series(text, name):
    """The value of one series ("name{labels}") of a scrape."""
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.rsplit(" ", 1)[1])
    raise AssertionError("no series %s in the scrape:\n%s" % (name, text))


def open_files_limit(pid):
    """The soft limit of open files of a process, from /proc."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open files limit for %d" % pid)


def start_time(pid):
    """When a process started, in seconds since the epoch: the boot time and the ticks after it."""
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    with open("/proc/%d/stat" % pid) as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    return boot + ticks / os.sysconf("SC_CLK_TCK")


def scrape(env):
    status, text = env.admin_get("/metrics")
    assert status == 200, (status, text)
    return text


class Operations(unittest.TestCase):
    """The admin listener: metrics, health, readiness; and the drain."""

    def ready(self, env):
        ge.wait_until(lambda: env.admin_get("/readyz") == (200, "ready\n"), "the gateway to be ready")

    def test_metrics_while_members_are_served(self):
        env = Env(admin=True)
        try:
            env.start()
            self.assertEqual(env.admin_get("/healthz"), (200, "ok\n"))
            self.ready(env)
            self.assertEqual(refused_status(env, ""), 406)

            async def go():
                async with env.connect(env.token(sub="fay")) as a, env.connect(env.token(sub="gus")) as b:
                    for i in range(5):
                        self.assertEqual((await call(a, "demo.echo", [str(i)], id=i))["id"], i)
                    self.assertIn("error", await call(b, "demo.fail", ["5", "missing"]))  # NotFound
                    await b.send("not a request")
                    self.assertEqual((await call(b, "demo.echo", [], id=9))["id"], 9)
                    env.redis.publish(push("MEMBER", ["nobody"], "lost"))
                    env.redis.publish(push("MEMBER", ["fay"], "first"))
                    self.assertEqual(await recv(a), "first")

                    # Pushes flow while the scrapes are taken.
                    pushes = 40
                    publisher = threading.Thread(
                        target=lambda: [env.redis.publish(push("MEMBER", ["fay"], "p%d" % i)) for i in range(pushes)])
                    publisher.start()
                    texts = [scrape(env) for _ in range(3)]
                    publisher.join()
                    for i in range(pushes):
                        self.assertEqual(await recv(a), "p%d" % i)
                    return texts
            texts = run(go())
            for text in texts:
                check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertEqual(series(text, "quenfall_gateway_connections_open"), 2)
                self.assertEqual(series(text, "quenfall_gateway_sessions_open"), 2)
                self.assertEqual(series(text, "quenfall_gateway_ready"), 1)
            text = texts[-1]
            self.assertEqual(series(text, 'quenfall_gateway_upgrade_requests_total{answer="101"}'), 2)
            self.assertEqual(series(text, 'quenfall_gateway_upgrade_requests_total{answer="406"}'), 1)
            self.assertEqual(series(text, 'quenfall_gateway_rpc_calls_total{outcome="ok"}'), 6)
            self.assertEqual(series(text, 'quenfall_gateway_rpc_calls_total{code="NotFound",outcome="api_error"}'), 1)
            self.assertEqual(series(text, 'quenfall_gateway_rpc_calls_total{outcome="parse_error"}'), 1)
            self.assertEqual(series(text, "quenfall_gateway_rpc_duration_seconds_count"), 7)
            self.assertEqual(series(text, "quenfall_gateway_messages_received_total"), 8)
            self.assertGreaterEqual(series(text, 'quenfall_gateway_push_deliveries_dropped_total{reason="no_session"}'), 1)
            self.assertGreaterEqual(series(text, "quenfall_gateway_push_deliveries_total"), 1)
            self.assertEqual(series(text, "quenfall_gateway_redis_subscriber_connected"), 1)
            # What the build is, and the process figures as /proc has them.
            self.assertEqual(len([l for l in text.splitlines() if l.startswith("quenfall_gateway_build_info{")]), 1)
            self.assertRegex(text, r'\nquenfall_gateway_build_info\{version="\d+\.\d+\.\d+",commit="[^"]+"\} 1\n')
            pid = env.gateway.proc.pid
            # Two members, the scrape's own connection, listeners and loops.
            self.assertGreater(series(text, "process_open_fds"), 5)
            self.assertEqual(series(text, "process_max_fds"), float(open_files_limit(pid)))
            self.assertGreater(series(text, "process_resident_memory_bytes"), 1 << 20)
            self.assertGreater(series(text, "process_virtual_memory_bytes"), series(text, "process_resident_memory_bytes"))
            self.assertGreater(series(text, "process_cpu_seconds_total"), 0)
            self.assertAlmostEqual(series(text, "process_start_time_seconds"), start_time(pid), delta=0.02)
            ge.wait_until(lambda: series(scrape(env), "quenfall_gateway_connections_open") == 0, "the teardowns")
            after = scrape(env)
            self.assertEqual(series(after, "quenfall_gateway_sessions_open"), 0)
            self.assertEqual(series(after, "quenfall_gateway_push_deliveries_total"), 41)
            self.assertEqual(series(after, 'quenfall_gateway_close_frames_received_total{code="1000"}'), 2)
            self.assertEqual(env.gateway.stop(), 0)
        finally:
            env.close()

    def test_readiness_follows_redis_and_the_central_api(self):
        env = Env(admin=True)
        try:
            env.start()
            self.ready(env)
            env.redis.stop()
            ge.wait_until(lambda: env.admin_get("/readyz") == (503, "redis subscriber not connected\n"),
                          "not ready while Redis is down")
            self.assertEqual(env.admin_get("/healthz"), (200, "ok\n"))
            self.assertEqual(series(scrape(env), "quenfall_gateway_redis_subscriber_connected"), 0)
            env.redis.start()
            self.ready(env)
            text = scrape(env)
            self.assertGreaterEqual(series(text, "quenfall_gateway_redis_connection_lost_total"), 1)
            self.assertGreaterEqual(series(text, "quenfall_gateway_redis_reconnects_total"), 1)

            env.api.terminate()
            env.api.wait(ge.WAIT)
            ge.wait_until(lambda: env.admin_get("/readyz") == (503, "central API channel TRANSIENT_FAILURE\n"),
                          "not ready while the central API is down")
            self.assertEqual(env.gateway.stop(), 0)
        finally:
            env.close()

    def test_not_ready_when_the_start_failed(self):
        env = Env(admin=True)
        env.redis.stop()
        try:
            gw = env.start(expect_start=False)
            ge.wait_until(lambda: "err: " in gw.log(), "the failed start")
            status, body = env.admin_get("/healthz")
            self.assertEqual(status, 503)
            self.assertTrue(body.startswith("start failed: ") and body.count("\n") == 1, body)
            self.assertEqual(env.admin_get("/readyz"), (503, "member listener not open\n"))
            self.assertEqual(gw.stop(), 0)
        finally:
            env.close()

    def test_admin_on_the_member_port_is_refused(self):
        env = Env()
        env.config["admin"] = {"address": env.config["serverHandler"]["address"]}
        try:
            gw = env.start(expect_start=False)
            status = gw.proc.wait(ge.WAIT)
            self.assertEqual(status, 2)
            self.assertIn("uses port %d of the member listener" % env.port, gw.log())
        finally:
            env.close()

    def test_shutdown_says_going_away_and_readiness_goes_first(self):
        env = Env(admin=True)
        try:
            env.start()
            self.ready(env)

            async def go():
                async with env.connect(env.token(sub="hal")) as busy, env.connect(env.token(sub="ida")) as idle:
                    # A call the central API holds keeps the shutdown going.
                    await busy.send(json.dumps({"jsonrpc": "2.0", "method": "demo.sleep", "params": ["3000"], "id": 1}))
                    ge.wait_until(lambda: series(scrape(env), "quenfall_gateway_rpc_call_lock_wait_seconds_count") == 1,
                                  "the call to be under way")
                    env.gateway.proc.send_signal(signal.SIGTERM)
                    ge.wait_until(lambda: env.admin_get("/readyz") == (503, "shutting down\n"), "readiness to go")
                    self.assertEqual(env.admin_get("/healthz"), (200, "ok\n"))
                    for ws in (idle, busy):
                        with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                            await recv(ws)
                        self.assertIsNotNone(closed.exception.rcvd)
                        self.assertEqual(closed.exception.rcvd.code, 1001)
                        self.assertEqual(closed.exception.rcvd.reason, "going away")
            run(go())
            self.assertEqual(env.gateway.stop(), 0)
        finally:
            env.close()

    def closed_going_away(self, ws):
        async def go():
            with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                await recv(ws)
            self.assertIsNotNone(closed.exception.rcvd)
            self.assertEqual((closed.exception.rcvd.code, closed.exception.rcvd.reason), (1001, "going away"))
        return go()

    def test_drain_delay_serves_while_not_ready_until_a_second_signal(self):
        env = Env(admin=True)
        env.config["admin"]["drainDelay"] = 3600 * 10**9  # only the second signal can end it within the test
        try:
            env.start()
            self.ready(env)

            async def go():
                async with env.connect(env.token(sub="jo")) as jo:
                    self.assertEqual((await call(jo, "demo.echo", [], id=1))["id"], 1)
                    env.gateway.proc.send_signal(signal.SIGTERM)
                    ge.wait_until(lambda: env.admin_get("/readyz") == (503, "shutting down\n"), "readiness to go")
                    # Not ready, and still serving: answers, and new members.
                    self.assertEqual((await call(jo, "demo.echo", ["still"], id=2))["result"]["params"], ["still"])
                    async with env.connect(env.token(sub="kim")) as kim:
                        self.assertEqual((await call(kim, "demo.echo", [], id=3))["id"], 3)
                        self.assertEqual(env.admin_get("/readyz"), (503, "shutting down\n"))
                        self.assertEqual(env.admin_get("/healthz"), (200, "ok\n"))
                        env.gateway.proc.send_signal(signal.SIGTERM)
                        await self.closed_going_away(jo)
                        await self.closed_going_away(kim)
            run(go())
            self.assertEqual(env.gateway.stop(), 0)
            log = env.gateway.log()
            self.assertIn("Draining: a second stop signal ends the delay", log)
            self.assertIn("Stopped", log)
        finally:
            env.close()

    def test_drain_delay_ends_by_itself(self):
        env = Env(admin=True)
        env.config["admin"]["drainDelay"] = 500_000_000
        try:
            env.start()
            self.ready(env)

            async def go():
                async with env.connect(env.token(sub="lee")) as ws:
                    await call(ws, "demo.echo", [], id=1)
                    env.gateway.proc.send_signal(signal.SIGTERM)
                    await self.closed_going_away(ws)
            run(go())
            self.assertEqual(env.gateway.stop(), 0)
            log = env.gateway.log()
            self.assertIn("Draining: not ready; the members are closed in 500 ms", log)
            self.assertNotIn("a second stop signal", log)
        finally:
            env.close()


if __name__ == "__main__":
    ge.GATEWAY, ge.DEMO_API = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
