"""The member token's lifecycle with the gateway as a real process: keys
rotated while members stay connected, and sessions that end with their
token. Usage: test_tokens.py PATH_TO_GATEWAY PATH_TO_DEMO_API"""
import asyncio
import os
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_env as ge  # noqa: E402
from gateway_env import Env, call, recv, run  # noqa: E402

# The key file is looked at this often here instead of once a minute.
CHECK_INTERVAL_NS = 100_000_000


async def upgrade_status(env, token):
    try:
        async with env.connect(token):
            return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


async def until_status(env, token, want):
    """Tries the token until the upgrade answers `want` (the reload is
    asynchronous); the guard only keeps a broken gateway from hanging."""
    end = time.monotonic() + ge.STARTUP
    while time.monotonic() < end:
        if await upgrade_status(env, token) == want:
            return
        await asyncio.sleep(0.05)
    raise AssertionError("the token never got %d" % want)


def series(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.rsplit(" ", 1)[1])
    raise AssertionError("no series %s in the scrape:\n%s" % (name, text))


def scrape(env):
    status, text = env.admin_get("/metrics")
    assert status == 200, (status, text)
    return text


class KeyRotation(unittest.TestCase):
    def test_rotation_without_dropping_a_member(self):
        """The documented rotation: the new key published beside the old,
        tokens of the new key admitted once the file is read again, members
        connected with the old one going on, and the old key dropped."""
        env = Env(admin=True, member_token={"keyCheckInterval": CHECK_INTERVAL_NS})
        old, new = env.key, ge.new_key()
        try:
            env.start()

            async def go():
                async with env.connect(env.token(sub="early")) as early:
                    self.assertEqual(await upgrade_status(env, env.token(key=new, kid="new")), 406)

                    # Published beside the old one.
                    env.replace_public_keys(ge.jwks((old, "old"), (new, "new")))
                    await until_status(env, env.token(key=new, kid="new"), 101)
                    self.assertEqual(await upgrade_status(env, env.token(kid="old")), 101)
                    self.assertEqual(await upgrade_status(env, env.token()), 101)  # no kid: each key tried
                    self.assertEqual(await upgrade_status(env, env.token(key=new, kid="old")), 406)
                    self.assertEqual((await call(early, "demo.echo", ["still"], id=1))["id"], 1)

                    # A file that does not load leaves the keys in use.
                    env.replace_public_keys('{"keys": [{"kty": "RSA", "kid": "half')
                    ge.wait_until(lambda: "the keys in use are kept" in env.gateway.log(), "the error entry")
                    self.assertEqual(await upgrade_status(env, env.token(key=new, kid="new")), 101)

                    # The old key dropped: its tokens are refused from then on,
                    # while the member that came with one stays.
                    env.replace_public_keys(ge.jwks((new, "new")))
                    await until_status(env, env.token(kid="old"), 406)
                    self.assertEqual(await upgrade_status(env, env.token(key=new, kid="new")), 101)
                    self.assertEqual((await call(early, "demo.echo", ["still"], id=2))["id"], 2)
            run(go())

            log = env.gateway.log()
            path = os.path.join(env.folder, "quenFall-public.pem")
            self.assertEqual(log.count("Keys: %s reloaded: 2 verification keys" % path), 1, log)
            self.assertEqual(log.count("Keys: %s reloaded: 1 verification key\n" % path), 1, log)
            self.assertEqual(log.count("the keys in use are kept"), 1, log)
            text = scrape(env)
            self.assertGreaterEqual(series(text, 'quenfall_gateway_token_refusals_total{reason="unknown_kid"}'), 1)
            self.assertGreaterEqual(series(text, 'quenfall_gateway_token_refusals_total{reason="signature"}'), 2)
            self.assertEqual(series(text, 'quenfall_gateway_token_refusals_total{reason="expired"}'), 0)
            self.assertIsNone(env.gateway.proc.poll(), "the gateway ended")
        finally:
            env.close()


class Expiry(unittest.TestCase):
    def test_sessions_end_with_their_token(self):
        env = Env(admin=True, member_token={"closeAtExpiry": True, "requireExp": True})
        try:
            env.start()

            async def go():
                async with env.connect(env.token(sub="lasting")) as lasting, \
                        env.connect(env.token(sub="brief", exp=int(time.time()) + 2)) as brief:
                    self.assertEqual((await call(brief, "demo.echo", [], id=1))["id"], 1)
                    with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                        await asyncio.wait_for(brief.recv(), ge.STARTUP)
                    self.assertEqual((closed.exception.code, closed.exception.reason), (1008, "token expired"))
                    self.assertEqual((await call(lasting, "demo.echo", [], id=2))["id"], 2)
                # exp is required here.
                self.assertEqual(await upgrade_status(env, env.token(exp=None)), 406)
            run(go())
            text = scrape(env)
            self.assertEqual(series(text, "quenfall_gateway_token_expiry_closes_total"), 1)
            self.assertEqual(series(text, 'quenfall_gateway_close_frames_sent_total{code="1008"}'), 1)
            self.assertEqual(series(text, 'quenfall_gateway_token_refusals_total{reason="claims"}'), 1)
        finally:
            env.close()


if __name__ == "__main__":
    ge.GATEWAY, ge.DEMO_API = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
