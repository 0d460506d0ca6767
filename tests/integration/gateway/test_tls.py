"""Members over TLS: the gateway as a real process with a self-signed
certificate made here by openssl, members on python3-websockets.
Usage: test_tls.py PATH_TO_GATEWAY PATH_TO_DEMO_API"""
import asyncio
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_env as ge  # noqa: E402
from gateway_env import Env, call, push, recv, run, wait_until  # noqa: E402

OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"


def make_certificate(folder, name):
    """A self-signed certificate for 127.0.0.1 and its key: (cert, key)."""
    cert = os.path.join(folder, name + ".pem")
    key = os.path.join(folder, name + ".key")
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def client_context(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


class TlsEnv(Env):
    """The usual set-up with the member listener on TLS."""

    def __init__(self, server=None):
        super().__init__(server=server)
        self.tls_cert, self.tls_key = make_certificate(self.folder, "first")
        self.config["serverHandler"]["tls"] = {"certFile": self.tls_cert, "keyFile": self.tls_key}

    def wss(self, token=None):
        return "wss://127.0.0.1:%d/webapp?authToken=%s" % (self.port, token or self.token())

    def connect_tls(self, cafile=None, **kw):
        kw.setdefault("close_timeout", 2)
        kw.setdefault("open_timeout", ge.WAIT)
        return websockets.connect(self.wss(), ssl=client_context(cafile or self.tls_cert), **kw)


class Members(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = TlsEnv(server={"handshakeTimeout": 1000000000})
        cls.env.start()

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def member_works(self):
        """A member over wss is answered and pushed to; the TLS it got."""
        env = self.env

        async def go():
            async with env.connect_tls() as ws:
                answer = await call(ws, "demo.echo", ["over tls"], id=7)
                self.assertEqual(answer["id"], 7)
                self.assertIn("over tls", json.dumps(answer["result"]))
                env.redis.publish(push("MEMBER", ["member-1"], "pushed"))
                self.assertEqual(await recv(ws), "pushed")
                tls = ws.transport.get_extra_info("ssl_object")
                return tls.version(), tls.selected_alpn_protocol()
        return run(go())

    def test_request_and_push(self):
        version, alpn = self.member_works()
        self.assertIn(version, ("TLSv1.2", "TLSv1.3"))
        self.assertEqual(alpn, "http/1.1")

    def test_tls_1_2_is_spoken(self):
        env = self.env
        ctx = client_context(env.tls_cert)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2

        async def go():
            async with websockets.connect(env.wss(), ssl=ctx, open_timeout=ge.WAIT) as ws:
                self.assertEqual((await call(ws, "demo.echo", ["x"]))["id"], 1)
                return ws.transport.get_extra_info("ssl_object").version()
        self.assertEqual(run(go()), "TLSv1.2")

    def test_what_is_not_tls_is_refused_and_harms_nothing(self):
        env = self.env

        def refused(attempt):
            async def go():
                try:
                    await attempt()
                except (OSError, EOFError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
                    return True
                return False
            return run(go())

        async def plain():
            async with websockets.connect(env.url(env.token()), open_timeout=ge.WAIT):
                pass

        async def unknown_ca():
            other, _ = make_certificate(env.folder, "stranger")
            async with env.connect_tls(cafile=other):
                pass

        async def other_protocol():
            ctx = client_context(env.tls_cert)
            ctx.set_alpn_protocols(["h2"])
            async with websockets.connect(env.wss(), ssl=ctx, open_timeout=ge.WAIT):
                pass

        for attempt in (plain, unknown_ca, other_protocol):
            self.assertTrue(refused(attempt), attempt.__name__)
        # Silence and garbage after connecting end within the handshake time-out.
        for first in (b"", b"\x16\x03\x01\x00\x05hello", b"GET /webapp HTTP/1.1\r\n\r\n"):
            with socket.create_connection(("127.0.0.1", env.port), timeout=ge.WAIT) as s:
                s.sendall(first)
                while s.recv(4096):
                    pass
        self.assertIsNone(env.gateway.proc.poll())
        self.assertIn("http: TLS handshake error from 127.0.0.1:", env.gateway.log())
        self.member_works()


class CertificateReload(unittest.TestCase):
    def setUp(self):
        self.env = TlsEnv()
        os.environ["QF_TLS_CHECK_INTERVAL_MS"] = "100"
        try:
            self.env.start()
        finally:
            del os.environ["QF_TLS_CHECK_INTERVAL_MS"]

    def tearDown(self):
        self.env.close()

    def served_with(self, cafile):
        """Whether a member that trusts only `cafile` gets through."""
        env = self.env

        async def go():
            try:
                async with env.connect_tls(cafile=cafile) as ws:
                    return (await call(ws, "demo.echo", []))["id"] == 1
            except ssl.SSLCertVerificationError:
                return False
        return run(go())

    def replace(self, source_cert, source_key):
        # Renewal tools write new files and rename them over the old ones.
        for src, dst in ((source_cert, self.env.tls_cert), (source_key, self.env.tls_key)):
            shutil.copy(src, dst + ".new")
            os.replace(dst + ".new", dst)

    def test_a_replaced_pair_serves_the_next_connection_and_a_bad_one_is_not_taken(self):
        env = self.env
        first = os.path.join(env.folder, "first-copy.pem")
        shutil.copy(env.tls_cert, first)
        second_cert, second_key = make_certificate(env.folder, "second")

        async def held():
            async with env.connect_tls(cafile=first) as ws:
                self.assertEqual((await call(ws, "demo.echo", [], id=1))["id"], 1)
                self.replace(second_cert, second_key)
                # The files are looked at every check interval (here
                # 100 ms): a connection after the reload gets the new pair.
                await asyncio.sleep(0.3)
                async with env.connect_tls(cafile=second_cert) as renewed:
                    self.assertEqual((await call(renewed, "demo.echo", [], id=2))["id"], 2)
                # The connection made before goes on as it was.
                self.assertEqual((await call(ws, "demo.echo", [], id=3))["id"], 3)
        run(held())
        self.assertIn("reloaded", env.gateway.log())
        self.assertFalse(self.served_with(first))

        # A key that is not the certificate's: told, and the pair in use stays.
        third_cert, _ = make_certificate(env.folder, "third")
        _, fourth_key = make_certificate(env.folder, "fourth")
        self.replace(third_cert, fourth_key)
        time.sleep(0.3)
        self.assertTrue(self.served_with(second_cert))
        log = env.gateway.log()
        self.assertIn("the certificate in use is kept", log)
        self.assertIn("is not the certificate", log)
        self.assertFalse(self.served_with(third_cert))
        self.assertNotIn("PRIVATE KEY", log)
        with open(fourth_key) as f:
            key_body = f.read().splitlines()[1]
        self.assertNotIn(key_body, log)

    def test_a_fifo_in_place_of_the_certificate_is_refused_and_serving_goes_on(self):
        """Opening a FIFO waits for a writer: the reload must not try it, and
        it must not stop the loops that serve members."""
        env = self.env
        kept = os.path.join(env.folder, "kept.pem")
        shutil.copy(env.tls_cert, kept)
        os.remove(env.tls_cert)
        os.mkfifo(env.tls_cert)
        wait_until(lambda: "not a regular file" in env.gateway.log(), "the refusal", ge.WAIT)
        self.assertIn("TLS: certificate %s: not a regular file; the certificate in use is kept" % env.tls_cert,
                      env.gateway.log())
        # Members are served with the pair in use, more than once.
        for _ in range(3):
            self.assertTrue(self.served_with(kept))


class Settings(unittest.TestCase):
    def test_files_from_the_environment(self):
        """The short variable names reach the section the file opened."""
        env = TlsEnv()
        cert, key = env.tls_cert, env.tls_key
        env.config["serverHandler"]["tls"] = {"certFile": "/nonexistent.pem"}
        os.environ["_SERVERHANDLER_TLS_CERTFILE"] = cert
        os.environ["_SERVERHANDLER_TLS_KEYFILE"] = key
        try:
            env.start()
        finally:
            del os.environ["_SERVERHANDLER_TLS_CERTFILE"], os.environ["_SERVERHANDLER_TLS_KEYFILE"]
        try:
            async def go():
                async with env.connect_tls() as ws:
                    return (await call(ws, "demo.echo", []))["id"]
            self.assertEqual(run(go()), 1)
        finally:
            env.close()

    def test_a_key_that_cannot_be_read_leaves_the_process_up_without_serving(self):
        env = TlsEnv()
        env.config["serverHandler"]["tls"]["keyFile"] = os.path.join(env.folder, "missing.key")
        try:
            env.start(expect_start=False)
            wait_until(lambda: "err: TLS: key " in env.gateway.log(), "the start error", ge.WAIT)
            time.sleep(0.2)
            self.assertIsNone(env.gateway.proc.poll())
            self.assertIn("missing.key", env.gateway.log())
        finally:
            env.close()


if __name__ == "__main__":
    ge.GATEWAY, ge.DEMO_API = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
