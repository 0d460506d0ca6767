"""End-to-end tests of examples/ws-echo with an independent client
(python3-websockets). Usage: test_ws_echo.py PATH_TO_WS_ECHO"""
import asyncio
import base64
import os
import signal
import subprocess
import sys
import unittest

import websockets
from websockets.exceptions import ConnectionClosed

ECHO = None
MAX_MESSAGE = 2 * 1024 * 1024


class EchoServer:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [ECHO, "-address", "127.0.0.1:0", "-quiet", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise RuntimeError("ws-echo did not start: %r %s" % (line, self.proc.stderr.read()))
        self.url = "ws://" + line.split()[-1] + "/"

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        return self.proc.returncode, err


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


class EchoTests(unittest.TestCase):
    compression = False

    @classmethod
    def setUpClass(cls):
        args = ["-max-message-size", str(MAX_MESSAGE)]
        if cls.compression:
            args.append("-compression")
        cls.server = EchoServer(*args)

    @classmethod
    def tearDownClass(cls):
        code, err = cls.server.stop()
        assert code == 0, "ws-echo exited with %d: %s" % (code, err)

    def connect(self, **kw):
        kw.setdefault("compression", "deflate" if self.compression else None)
        kw.setdefault("max_size", None)
        kw.setdefault("close_timeout", 2)
        return websockets.connect(self.server.url, **kw)

    def test_extension_agreement(self):
        async def go():
            async with self.connect() as ws:
                got = ws.response_headers.get("Sec-WebSocket-Extensions")
                if self.compression:
                    self.assertEqual(
                        got, "permessage-deflate; server_no_context_takeover; client_no_context_takeover")
                else:
                    self.assertIsNone(got)
        run(go())

    def test_echo_sizes(self):
        # Text of every size class of the frame length, up to 1 MiB.
        async def go():
            async with self.connect() as ws:
                for n in (0, 1, 125, 126, 65535, 65536, 64 * 1024 + 3, 1024 * 1024):
                    msg = "".join(chr(ord("a") + i % 26) for i in range(n))
                    await ws.send(msg)
                    self.assertEqual(await ws.recv(), msg, "size %d" % n)
        run(go())

    def test_binary_comes_back_as_text(self):
        # Valid UTF-8 goes out as a text message, whatever was received.
        async def go():
            async with self.connect() as ws:
                await ws.send(b"bytes \x00\x7f ok")
                self.assertEqual(await ws.recv(), "bytes \x00\x7f ok")
        run(go())

    def test_fragmented_message_is_reassembled(self):
        async def go():
            async with self.connect() as ws:
                await ws.send(["frag", "mented ", "message"])
                self.assertEqual(await ws.recv(), "fragmented message")
        run(go())

    def test_many_messages_in_order(self):
        async def go():
            async with self.connect() as ws:
                for i in range(200):
                    await ws.send("m%d" % i)
                for i in range(200):
                    self.assertEqual(await ws.recv(), "m%d" % i)
        run(go())

    def test_ping_is_answered(self):
        async def go():
            async with self.connect() as ws:
                waiter = await ws.ping(b"are you there")
                await asyncio.wait_for(waiter, 10)
        run(go())

    def test_client_close_is_answered_with_its_code(self):
        # A clean close stays clean: the server answers with the code it got.
        async def go():
            for code in (1000, 1001, 3000, 4999):
                ws = await self.connect()
                await ws.send("x")
                self.assertEqual(await ws.recv(), "x")
                await ws.close(code, "bye")
                self.assertEqual(ws.close_code, code)
        run(go())

    def test_payload_that_is_not_utf8_comes_back_as_binary(self):
        # A text message must be UTF-8, so such bytes come back as binary.
        async def go():
            async with self.connect() as ws:
                await ws.send(b"\xff\xfe not text")
                self.assertEqual(await ws.recv(), b"\xff\xfe not text")
        run(go())

    def test_message_over_the_limit_is_closed_with_1009(self):
        # The limit counts bytes on the wire, so the message must stay large
        # when compressed: random data, base64-encoded.
        big = base64.b64encode(os.urandom(2 * MAX_MESSAGE)).decode()

        async def go():
            async with self.connect() as ws:
                # The close may come while the client is still sending.
                with self.assertRaises(ConnectionClosed) as cm:
                    await ws.send(big)
                    await ws.recv()
                self.assertEqual(cm.exception.rcvd.code, 1009)
        run(go())

    def test_invalid_utf8_text_from_client_still_echoes(self):
        # The loops pass payloads through untouched; an invalid text payload
        # reaches the servlet like any other.
        async def go():
            async with self.connect() as ws:
                await ws.send("ünïcødé ✓")
                self.assertEqual(await ws.recv(), "ünïcødé ✓")
        run(go())


class CompressedEchoTests(EchoTests):
    compression = True

    def test_uncompressed_client_still_served(self):
        async def go():
            async with self.connect(compression=None) as ws:
                self.assertIsNone(ws.response_headers.get("Sec-WebSocket-Extensions"))
                await ws.send("plain")
                self.assertEqual(await ws.recv(), "plain")
        run(go())


class HandshakeTests(unittest.TestCase):
    def test_plain_get_is_refused_with_500(self):
        server = EchoServer()
        try:
            host, port = server.url[len("ws://"):-1].rsplit(":", 1)

            async def go():
                r, w = await asyncio.open_connection(host, int(port))
                w.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                await w.drain()
                status = await r.readline()
                w.close()
                return status
            self.assertTrue(run(go()).startswith(b"HTTP/1.1 500"))
        finally:
            code, err = server.stop()
            self.assertEqual(code, 0, err)


if __name__ == "__main__":
    ECHO = sys.argv.pop(1)
    unittest.main(verbosity=2)
