"""End-to-end tests of quenfall-gateway as real processes.
Usage: test_gateway.py PATH_TO_GATEWAY PATH_TO_DEMO_API"""
import asyncio
import json
import os
import signal
import socket
import sys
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
                env.redis.publish(push("MEMBER_SESSION", ["missing-session", ids["a1"]], "never"))
                await expect({})
                env.redis.publish(push("MEMBER_SESSION", [ids["b"], "missing-session", ids["a1"]], "to b"))
                await expect({"b": "to b"})
                env.redis.publish(push("MEMBER", ["alice"], "to alice"))
                await expect({"a1": "to alice", "a2": "to alice"})
                env.redis.publish(push("MEMBER", ["nobody", "bob"], "never"))
                await expect({})
                env.redis.publish(push("MEMBER", ["bob", "nobody", "alice"], "bob only"))
                await expect({"b": "bob only"})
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
        self.assertIn("Subscriber: Unknown TargetType PROBE", log)
        self.assertIn("Subscriber: Cannot unmarshal data[not json] of Channel[/webapp]", log)
        self.assertIn("Invalid EnumType[OTHER] value", log)


class RedisRestart(unittest.TestCase):
    def test_pushes_after_a_restart_arrive(self):
        env = Env()
        try:
            env.start()

            async def go():
                async with env.connect(env.token(sub="carol")) as ws:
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
    """A member that upgrades and then never reads nor answers anything."""
    s = socket.create_connection(("127.0.0.1", env.port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(("GET /webapp?authToken=%s HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % token).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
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
        env = Env()
        busy = socket.socket()
        busy.bind(("127.0.0.1", env.port))
        busy.listen()
        try:
            gw = env.start(expect_start=False)
            ge.wait_until(lambda: "err: " in gw.log(), "the err line")
            self.assertIsNone(gw.proc.poll(), "the process keeps running after a failed start")
            self.assertEqual(gw.stop(signal.SIGINT), 0)
            self.assertIn("error: server must be started before stopping it", gw.log())
        finally:
            busy.close()
            env.close()


class WriteTimeout(unittest.TestCase):
    def test_a_member_that_never_reads_does_not_stall_the_others(self):
        env = Env(server={"writeTimeout": 500_000_000})
        try:
            env.start()

            async def go():
                silent = raw_member(env, env.token(sub="stuck"))
                async with env.connect(env.token(sub="erin")) as ws:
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


if __name__ == "__main__":
    ge.GATEWAY, ge.DEMO_API = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
