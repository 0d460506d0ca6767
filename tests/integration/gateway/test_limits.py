"""End-to-end tests of the gateway's limits against clients that take more
than their share: stalled handshakes, connections held open on the admin
port. Usage: test_limits.py PATH_TO_GATEWAY PATH_TO_DEMO_API"""
import os
import resource
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_env as ge  # noqa: E402
from gateway_env import Env, call, run  # noqa: E402


def raise_open_files(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


def stalled(port, n, sources, first=b"G"):
    """n connections that each send the first byte of a request and nothing
    more, from the given addresses in turn."""
    socks = []
    for i in range(n):
        s = socket.socket()
        s.bind((sources[i % len(sources)], 0))
        s.settimeout(ge.WAIT)
        s.connect(("127.0.0.1", port))
        s.sendall(first)
        socks.append(s)
    return socks


def closed(socks, timeout=0):
    """Those the server has closed (readable, and nothing to read)."""
    if not socks:
        return []
    ready, _, _ = select.select(socks, [], [], timeout)
    out = []
    for s in ready:
        try:
            if s.recv(64) == b"":
                out.append(s)
        except OSError:
            out.append(s)
    return out


def close_all(socks):
    for s in socks:
        s.close()


class HeldHandshakeQueue(unittest.TestCase):
    """Connections that send one byte and stall fill the loops' handshake
    places; an honest member is upgraded and served before the first of
    them reaches its time-out, counted from its accept."""

    TIMEOUT_S = 5

    def serve_beside_stalled(self, server, stalled_count, sources):
        raise_open_files(stalled_count + 256)
        env = Env(server=dict(server, handshakeTimeout=self.TIMEOUT_S * 10**9))
        socks = []
        try:
            # One loop, so that its handshake places are what the stalled fill.
            env.start(cpus={sorted(os.sched_getaffinity(0))[0]})
            socks = stalled(env.port, stalled_count, sources)
            # The bound per address closes some at once; those left are held.
            time.sleep(0.3)
            refused = closed(socks)
            held = [s for s in socks if s not in refused]
            self.assertTrue(held)

            async def honest():
                import websockets
                async with websockets.connect(env.url(env.token(sub="honest")), open_timeout=ge.WAIT,
                                              close_timeout=2, local_addr=("127.0.0.1", 0)) as ws:
                    return (await call(ws, "demo.echo", ["here"], id=1))["result"]
            self.assertIsNotNone(run(honest()))
            # Served while every held one is still waiting for its time-out.
            self.assertEqual(closed(held), [])
            # And each is closed by it in the end.
            left = list(held)
            end = time.monotonic() + self.TIMEOUT_S + ge.WAIT
            while left and time.monotonic() < end:
                for s in closed(left, 0.5):
                    left.remove(s)
            self.assertEqual(left, [])
            return refused, held
        finally:
            close_all(socks)
            env.close()

    def test_stalled_from_a_few_addresses_hold_no_more_than_their_bound(self):
        refused, held = self.serve_beside_stalled({"maxHandshakesPerAddress": 32}, 400,
                                                  ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"])
        self.assertEqual(len(held), 4 * 32)
        self.assertEqual(len(refused), 400 - 4 * 32)

    def test_stalled_places_are_given_up_without_a_bound_per_address(self):
        refused, held = self.serve_beside_stalled({"maxHandshakesPerAddress": 100000}, 400, ["127.0.0.2"])
        self.assertEqual(refused, [])
        self.assertEqual(len(held), 400)


class AdminUnderHeldConnections(unittest.TestCase):
    def test_probes_answer_while_many_slow_connections_are_held(self):
        """More connections than the admin listener serves at once, each with
        one byte of a request: the probes are answered all the same."""
        raise_open_files(1024)
        env = Env(admin=True)
        socks = []
        try:
            env.start()
            socks = stalled(env.admin_port, 400, ["127.0.0.1"])
            for _ in range(5):
                self.assertEqual(env.admin_get("/healthz"), (200, "ok\n"))
                ge.wait_until(lambda: env.admin_get("/readyz") == (200, "ready\n"), "/readyz")
            # Room was made by closing the slow ones that waited longest.
            self.assertTrue(closed(socks, 1))
        finally:
            close_all(socks)
            env.close()


def series(text, name):
    """The value of one series ("name{labels}") of a scrape."""
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.rsplit(" ", 1)[1])
    raise AssertionError("no series %s in the scrape" % name)


def scrape(env):
    status, text = env.admin_get("/metrics")
    assert status == 200, (status, text)
    return text


class MemberShares(unittest.TestCase):
    def test_a_member_holds_no_more_sessions_than_its_cap(self):
        env = Env(server={"maxSessionsPerMember": 2}, admin=True)
        try:
            env.start()

            async def go():
                import websockets
                async with env.connect(env.token(sub="kim")) as a, env.connect(env.token(sub="kim")) as b:
                    with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                        async with env.connect(env.token(sub="kim")):
                            pass
                    self.assertEqual(refused.exception.status_code, 429)
                    # Another member is not held by kim's cap.
                    async with env.connect(env.token(sub="lee")) as other:
                        self.assertIn("result", await call(other, "demo.echo", []))
                    self.assertIn("result", await call(a, "demo.echo", []))
                    await b.close()
                # Places come back when sessions end.
                async with env.connect(env.token(sub="kim")) as again:
                    self.assertIn("result", await call(again, "demo.echo", []))
                return refused.exception
            refusal = run(go())
            self.assertEqual(refusal.headers.get("Content-Type", "").split(";")[0], "text/plain")
            text = scrape(env)
            self.assertEqual(series(text, 'quenfall_gateway_upgrade_requests_total{answer="429"}'), 1)
        finally:
            env.close()

    def test_a_member_with_many_sessions_gets_one_members_turns(self):
        """One call at a time to the central API: the calls of a member with
        twenty sessions wait their turns beside another member's one call,
        which goes after the call in flight, not after all twenty."""
        env = Env(external=True)
        env.config["external"]["grpc"]["maxConcurrentCalls"] = 1
        try:
            env.start()

            async def go():
                import asyncio
                import contextlib
                order = []
                async with contextlib.AsyncExitStack() as stack:
                    crowd = [await stack.enter_async_context(env.connect(env.token(sub="crowd")))
                             for _ in range(20)]
                    solo = await stack.enter_async_context(env.connect(env.token(sub="solo")))

                    async def one(ws, name):
                        await call(ws, "demo.sleep", ["100"])
                        order.append(name)
                    tasks = [asyncio.ensure_future(one(ws, "crowd")) for ws in crowd]
                    await asyncio.sleep(0.05)  # the crowd's calls are queued behind the first
                    tasks.append(asyncio.ensure_future(one(solo, "solo")))
                    await asyncio.gather(*tasks)
                return order
            order = run(go())
            self.assertEqual(len(order), 21)
            self.assertLessEqual(order.index("solo"), 2, order)
        finally:
            env.close()

    def test_a_session_over_its_call_rate_is_refused_and_closed_far_over_it(self):
        env = Env(server={"requestRate": 5, "requestBurst": 5}, admin=True)
        try:
            env.start()

            async def go():
                import json
                import websockets
                async with env.connect() as ws:
                    for i in range(20):
                        await ws.send(json.dumps({"jsonrpc": "2.0", "method": "demo.echo", "params": [str(i)], "id": i}))
                    answers = [json.loads(await ge.recv(ws)) for _ in range(20)]
                    refused = [a for a in answers if "error" in a]
                    passed = [a for a in answers if "result" in a]
                    # A notification over the rate is dropped: no answer.
                    await ws.send(json.dumps({"jsonrpc": "2.0", "method": "demo.echo", "params": []}))
                    # Far over it: closed with a reason. Each answer is read
                    # before the next request, so that the close frame is not
                    # lost behind requests the server never read.
                    with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                        for i in range(1000):
                            await ws.send(json.dumps({"jsonrpc": "2.0", "method": "demo.echo", "id": i}))
                            await ge.recv(ws)
                    return passed, refused, closed.exception
            passed, refused, closed = run(go())
            self.assertGreaterEqual(len(passed), 5)
            self.assertGreaterEqual(len(refused), 10)
            for a in refused:
                self.assertEqual(a["error"]["code"], -32005)
                self.assertEqual(a["error"]["data"], "request rate limit exceeded")
            self.assertEqual((closed.rcvd.code, closed.rcvd.reason), (1008, "request rate limit exceeded"))
            text = scrape(env)
            self.assertGreaterEqual(series(text, 'quenfall_gateway_rpc_calls_total{outcome="rate_limited"}'),
                                    len(refused) + 1)
            self.assertEqual(series(text, "quenfall_gateway_rate_limit_closes_total"), 1)
            # What was refused never reached the central API.
            self.assertEqual(series(text, 'quenfall_gateway_rpc_calls_total{outcome="ok"}'), len(passed))
        finally:
            env.close()


class LogFloods(unittest.TestCase):
    """Floods reach the log a few entries a second for the whole source, a
    publisher's for the whole subscriber and a member's for all its
    sessions; the counters keep the full count."""

    def test_a_publisher_and_a_member_write_a_few_entries_a_second(self):
        env = Env(admin=True)
        try:
            env.start()
            pushes = 300
            first = int(time.monotonic())
            for i in range(pushes):
                env.redis.publish("not a push %d" % i)
            ge.wait_until(lambda: series(scrape(env), "quenfall_gateway_push_messages_undecodable_total") >= pushes,
                          "every undecodable push counted")
            # The next entry after the second of the flood tells how many
            # were held back.
            time.sleep(1.1)
            env.redis.publish("not a push either")
            ge.wait_until(lambda: "not a push either" in env.gateway.log(), "the entry after the flood")

            async def go():
                import asyncio
                import contextlib
                async with contextlib.AsyncExitStack() as stack:
                    sessions = [await stack.enter_async_context(env.connect(env.token(sub="noisy")))
                                for _ in range(30)]
                    for _ in range(10):
                        await asyncio.gather(*(ws.send('{"jsonrpc":"1.0","method":"x"}') for ws in sessions))
                    # Every bad request has been read once an answer after it came.
                    for ws in sessions:
                        self.assertIn("result", await call(ws, "demo.echo", []))
            run(go())
            seconds = int(time.monotonic()) - first + 1
            log = env.gateway.log()
            undecodable = log.count("Cannot unmarshal data[")
            self.assertGreater(undecodable, 0)
            self.assertLessEqual(undecodable, 5 * seconds)
            self.assertIn("more entries about push messages held back", log)
            bad = log.count("Message[jsonrpc must be 2.0]")
            self.assertGreater(bad, 0)
            self.assertLessEqual(bad, 5 * seconds)
            # Nor do the connections' counts of what they held back flood it:
            # a few a second, and each connection's last word at its end.
            self.assertLessEqual(log.count("more error entries held back"), 5 * seconds + 30)
        finally:
            env.close()


if __name__ == "__main__":
    ge.GATEWAY, ge.DEMO_API = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
