"""End-to-end tests of tools/ws-client: against examples/ws-echo, against a
python3-websockets server that speaks first and closes with its own code,
and against plain sockets that refuse the upgrade or are not there.
Usage: test_ws_client.py PATH_TO_WS_CLIENT PATH_TO_WS_ECHO"""
import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import websockets

CLIENT = None
ECHO = None
TIMEOUT = 60


class EchoServer:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [ECHO, "-address", "127.0.0.1:0", "-quiet", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise RuntimeError("ws-echo did not start: %r" % line)
        self.address = line.split()[-1]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.communicate(timeout=20)


def run_client(url, stdin_bytes, *args):
    p = subprocess.run([CLIENT, *args, url], input=stdin_bytes, capture_output=True, timeout=TIMEOUT)
    return p.returncode, p.stdout, p.stderr.decode()


class AgainstEcho(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = EchoServer("-max-message-size", str(1 << 20), "-compression")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_lines_in_echoes_out(self):
        big = b"x" * 300_000  # arrives on standard input in several reads
        lines = [b"hello", b"", "wörld".encode(), b'{"jsonrpc":"2.0","id":1}', big]
        stdin = b"\n".join(lines[:3]) + b"\r\n" + b"\n".join(lines[3:]) + b"\n"
        for args in ([], ["-compression"]):
            with self.subTest(args=args):
                p = subprocess.Popen([CLIENT, "-wait", "0", *args, "ws://%s/" % self.server.address],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                p.stdin.write(stdin)
                p.stdin.flush()
                for want in lines:
                    self.assertEqual(p.stdout.readline(), want + b"\n")
                # End of input: our close, the server's answer, exit status 0.
                p.stdin.close()
                rc = p.wait(TIMEOUT)
                err = p.stderr.read().decode()
                self.assertEqual((rc, p.stdout.read()), (0, b""), err)
                self.assertIn('closed by the server: 1000 ""', err)

    def test_answers_to_the_last_lines_still_arrive_after_the_end_of_input(self):
        # The whole input at once, then its end: the client waits until the
        # server has been quiet before it closes.
        code, out, err = run_client("ws://%s/" % self.server.address, b"a\nb", "-wait", "3")
        self.assertEqual((code, out), (0, b"a\nb\n"), err)

    def test_empty_input(self):
        code, out, err = run_client("ws://%s/" % self.server.address, b"", "-wait", "0")
        self.assertEqual((code, out), (0, b""), err)
        self.assertIn('closed by the server: 1000 ""', err)

    def test_refused_path_gives_the_status(self):
        code, out, err = run_client("ws://%s/no-such-servlet" % self.server.address, b"x\n")
        self.assertEqual(code, 1)
        self.assertEqual(out, b"")
        self.assertIn("refused the upgrade: 500", err)


class OneAnswer:
    """A plain socket server that answers every request with `answer`."""

    def __init__(self, answer):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.answer = answer
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.sock.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(4096)
            conn.sendall(self.answer)

    def url(self):
        return "ws://127.0.0.1:%d/webapp?authToken=x" % self.sock.getsockname()[1]


class Refusals(unittest.TestCase):
    def test_refused_upgrade_prints_the_status(self):
        server = OneAnswer(b"HTTP/1.1 406 Not Acceptable\r\nContent-Length: 0\r\n\r\n")
        code, out, err = run_client(server.url(), b"x\n")
        self.assertEqual(code, 1)
        self.assertIn("the server refused the upgrade: 406 Not Acceptable", err)

    def test_nothing_listening(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        code, out, err = run_client("ws://127.0.0.1:%d/" % port, b"x\n")
        self.assertEqual(code, 1)
        self.assertIn("cannot connect to ws://127.0.0.1:%d/: connect: Connection refused" % port, err)

    def test_not_a_ws_url(self):
        code, _, err = run_client("http://127.0.0.1:1/", b"")
        self.assertEqual(code, 1)
        self.assertIn("only ws:// and wss:// are spoken", err)


class OverTls(unittest.TestCase):
    """wss:// against the echo example with a certificate made by openssl:
    verified against -ca, refused without it, anything with -insecure."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qf-ws-client-")
        cls.cert = os.path.join(cls.folder, "cert.pem")
        key = os.path.join(cls.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cls.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True)
        cls.server = EchoServer("-max-message-size", str(1 << 20), "-tls-cert", cls.cert, "-tls-key", key)
        cls.port = cls.server.address.rsplit(":", 1)[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_verified_refused_and_insecure(self):
        big = b"y" * 200_000
        for host, args in (("127.0.0.1", ["-ca", self.cert]), ("localhost", ["-ca", self.cert]),
                           ("127.0.0.1", ["-insecure"])):
            with self.subTest(host=host, args=args):
                code, out, err = run_client("wss://%s:%s/" % (host, self.port), b"hello\n" + big + b"\n",
                                            "-wait", "0.2", *args)
                self.assertEqual(code, 0, err)
                self.assertEqual(out, b"hello\n" + big + b"\n")
        code, _, err = run_client("wss://127.0.0.1:%s/" % self.port, b"x\n")
        self.assertEqual(code, 1)
        self.assertIn("certificate verify failed", err)
        # Plain ws:// against the TLS listener is not answered as WebSocket.
        code, _, err = run_client("ws://127.0.0.1:%s/" % self.port, b"x\n")
        self.assertEqual(code, 1)
        code, _, err = run_client("wss://127.0.0.1:%s/" % self.port, b"", "-ca", "/nonexistent.pem")
        self.assertEqual(code, 1)
        self.assertIn("TLS: CA file /nonexistent.pem", err)


class ServerSpeaksFirst(unittest.TestCase):
    """A python3-websockets server that pushes a message at once and closes
    with its own code when told to."""

    def setUp(self):
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        self.assertTrue(self.ready.wait(TIMEOUT))

    def tearDown(self):
        self.loop.call_soon_threadsafe(self.stop.set_result, None)
        self.thread.join(TIMEOUT)

    def serve(self):
        asyncio.set_event_loop(self.loop)

        async def handler(ws, path):
            await ws.send("push-1")
            async for msg in ws:
                if msg.startswith("close "):
                    _, code, reason = msg.split(" ", 2)
                    await ws.close(int(code), reason)
                    return
                await ws.send("got " + msg)

        async def main():
            self.stop = self.loop.create_future()
            async with websockets.serve(handler, "127.0.0.1", 0) as server:
                self.port = server.sockets[0].getsockname()[1]
                self.ready.set()
                await self.stop

        self.loop.run_until_complete(main())

    def start_client(self):
        return subprocess.Popen([CLIENT, "ws://127.0.0.1:%d/" % self.port], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_message_arrives_while_input_is_idle_and_close_code_is_shown(self):
        cases = [("4000", "bye now", 1), ("1000", "done", 0), ("1001", "", 0)]
        for code, reason, status in cases:
            with self.subTest(code=code):
                p = self.start_client()
                # Nothing written yet: the push still has to come through.
                self.assertEqual(p.stdout.readline(), b"push-1\n")
                p.stdin.write(b"one\n")
                p.stdin.flush()
                self.assertEqual(p.stdout.readline(), b"got one\n")
                p.stdin.write(("close %s %s\n" % (code, reason)).encode())
                p.stdin.flush()
                # Standard input stays open: the server's close alone ends the client.
                rc = p.wait(TIMEOUT)
                err = p.stderr.read().decode()
                p.stdin.close()
                self.assertEqual(rc, status, err)
                self.assertIn('closed by the server: %s "%s"' % (code, reason), err)


if __name__ == "__main__":
    CLIENT = sys.argv.pop(1)
    ECHO = sys.argv.pop(1)
    unittest.main()
