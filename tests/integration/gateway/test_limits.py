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


if __name__ == "__main__":
    ge.GATEWAY, ge.DEMO_API = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
