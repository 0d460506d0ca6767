"""examples/webapp in headless Chromium against the whole gateway: the page
connects with a member token once the gateway the link names is confirmed,
sends a JSON-RPC request, receives pushes and sees the close when the
gateway stops. The page posts every event it sees to this test's own
loopback HTTP server, which is how the outcome comes back; the confirm
button is clicked through Chromium's DevTools protocol.
Usage: test_browser.py PATH_TO_GATEWAY PATH_TO_DEMO_API"""
import asyncio
import functools
import http.server
import itertools
import json
import os
import queue
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import urllib.request

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gateway"))
import gateway_env as ge  # noqa: E402
from gateway_env import Env, push  # noqa: E402
from test_tls import TlsEnv  # noqa: E402

PAGE_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "..", "examples", "webapp"))
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"

# A guard against a hang only: a cold Chromium beside a sanitizer build can
# take a while to show the page.
REPORT_WAIT = 120

CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
    "--no-first-run", "--no-default-browser-check", "--disable-extensions",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-default-apps", "--password-store=basic", "--mute-audio",
    # A headless page must not have its timers or network slowed down.
    "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows",
    # The page's console (a failed report, say) lands in the log.
    "--enable-logging=stderr", "--v=0",
    # DevTools on a free loopback port, written to the profile's DevToolsActivePort.
    "--remote-debugging-port=0",
]


class Reports:
    """A loopback HTTP server that takes the page's reports. The page is on
    another port, so its fetches are cross-origin: every answer carries CORS
    headers, and a preflight (should the browser send one) is answered."""

    def __init__(self):
        self.events = queue.Queue()
        self.seen = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def cors(self):
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Methods", "POST, OPTIONS")
                self.send_header("Access-Control-Allow-Headers", "Content-Type")
                self.send_header("Access-Control-Allow-Private-Network", "true")
                self.send_header("Content-Length", "0")

            def do_OPTIONS(self):
                self.send_response(204)
                self.cors()
                self.end_headers()

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                try:
                    event = json.loads(body)
                    status = 204
                except ValueError:
                    event, status = {"kind": "unreadable report", "data": body.decode(errors="replace")}, 400
                owner.events.put(event)
                self.send_response(status)
                self.cors()
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = serve(Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_port

    def next(self):
        """The next report; every report is kept in `seen`."""
        try:
            event = self.events.get(timeout=REPORT_WAIT)
        except queue.Empty:
            raise AssertionError("no report from the page; reports so far: %r" % self.seen) from None
        self.seen.append(event)
        return event

    def next_of(self, kind):
        """The next report of `kind`; a connection "error" report on the way
        is allowed (a browser fires it before an abnormal closure), any other
        report is a failure."""
        while True:
            event = self.next()
            if event["kind"] == kind:
                return event
            if event["kind"] != "error":
                raise AssertionError("expected a %r report, got %r; reports so far: %r" % (kind, event, self.seen))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class QuietPageHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def process_tree(root):
    """`root` and every process below it, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Chromium:
    """Headless Chromium on one URL, in its own process group with a
    scratch profile; `kill` ends the whole group and anything below it."""

    def __init__(self, url, folder, flags=()):
        self.folder = folder
        self.profile = os.path.join(folder, "profile")
        self.log_path = os.path.join(folder, "chromium.log")
        env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                   XDG_CACHE_HOME=os.path.join(folder, "cache"))
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(
                [CHROMIUM] + CHROMIUM_FLAGS + list(flags) + ["--user-data-dir=" + self.profile, url],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, start_new_session=True)
        self._page = None

    def page(self):
        """The DevTools connection to the page, found once it is loaded."""
        if self._page is None:
            self._page = DevTools(self.profile)
        return self._page

    def log(self):
        """The log without the complaints about a missing D-Bus, which a
        container always has."""
        with open(self.log_path, errors="replace") as f:
            return "".join(line for line in f if "dbus" not in line and "D-Bus" not in line)

    def kill(self):
        tree = process_tree(self.proc.pid)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for pid in tree:  # a child that left the group
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        ge.wait_until(lambda: not any(alive(pid) for pid in tree), "every Chromium process to end")
        return tree


class DevTools:
    """Chromium's DevTools protocol on its page, one connection per command:
    the test acts on the page as a person would, with a mouse click."""

    def __init__(self, profile):
        port_file = os.path.join(profile, "DevToolsActivePort")

        def port_written():  # the port, a newline, the browser's path
            try:
                with open(port_file) as f:
                    return "\n" in f.read()
            except OSError:
                return False

        ge.wait_until(port_written, "Chromium's DevToolsActivePort", REPORT_WAIT)
        with open(port_file) as f:
            port = int(f.readline())
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=ge.WAIT) as r:
            targets = json.load(r)
        self.url = next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
        self.ids = itertools.count(1)

    def call(self, method, **params):
        async def run():
            async with websockets.connect(self.url, max_size=None, open_timeout=ge.WAIT) as ws:
                ident = next(self.ids)
                await ws.send(json.dumps({"id": ident, "method": method, "params": params}))
                while True:
                    reply = json.loads(await ge.recv(ws))
                    if reply.get("id") == ident:
                        break
            if "error" in reply:
                raise AssertionError("DevTools %s: %r" % (method, reply["error"]))
            return reply["result"]

        return asyncio.run(run())

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError("%s: %r" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def text(self, element_id):
        return self.evaluate("document.getElementById(%s).textContent" % json.dumps(element_id))

    def click(self, element_id):
        """A left click in the middle of the element, scrolled into view,
        which has to be the visible thing at that point."""
        x, y, on_top = self.evaluate("""(() => {
            const e = document.getElementById(%s);
            e.scrollIntoView({ block: "center" });
            const r = e.getBoundingClientRect();
            const x = r.left + r.width / 2, y = r.top + r.height / 2;
            return [x, y, r.width > 0 && document.elementFromPoint(x, y) === e];
        })()""" % json.dumps(element_id))
        if not on_top:
            raise AssertionError("#%s is not visible to click" % element_id)
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qf-browser-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.reports = Reports()
        self.addCleanup(self.reports.close)
        page = serve(functools.partial(QuietPageHandler, directory=PAGE_DIR))
        self.addCleanup(page.server_close)
        self.addCleanup(page.shutdown)
        self.page_url = "http://127.0.0.1:%d/index.html" % page.server_port

    def start_gateway(self):
        self.env = Env()
        self.addCleanup(self.env.close)
        self.env.start()

    def open_page(self, gateway, token, request, flags=()):
        """The page from a link naming `gateway`, with `token` (if any) in
        its fragment and `request` to send on open."""
        url = self.page_url + "?" + urllib.parse.urlencode(
            {"gateway": gateway, "send": request, "report": self.reports.url})
        if token:
            url += "#" + urllib.parse.urlencode({"token": token})
        browser = Chromium(url, self.folder, flags)

        def stop():
            tree = browser.kill()
            left = [pid for pid in tree if alive(pid)]
            self.assertEqual(left, [], "Chromium processes left running")

        self.addCleanup(stop)
        self.browser = browser

    def asking_to_confirm(self, gateway, host):
        """The page, once it has asked about `gateway`, checked for what it
        shows: the address, a button naming `host`, no connection."""
        self.assertEqual(self.reports.next(), {"kind": "confirm", "data": gateway})
        page = self.browser.page()
        self.assertEqual(page.text("other-address"), gateway)
        self.assertEqual(page.text("confirm"), "Connect to " + host)
        self.assertEqual(page.text("state"), "not connected")
        # The token left the address bar once the page read it.
        self.assertEqual(page.evaluate("location.hash"), "")
        return page

    def test_request_push_and_close_through_the_page(self):
        self.start_gateway()
        request = json.dumps({"jsonrpc": "2.0", "method": "demo.echo", "params": ["from the browser"],
                              "id": "browser-1"})
        # The gateway listens on another port than the page's own host's
        # gateway, so the page asks first.
        self.open_page(self.env.url(), self.env.token(sub="member-browser"), request)
        try:
            self.asking_to_confirm(self.env.url(), "127.0.0.1:%d" % self.env.port).click("confirm")
            self.assertEqual(self.reports.next_of("open"), {"kind": "open", "data": ""})
            self.assertEqual(self.reports.next_of("sent"), {"kind": "sent", "data": request})

            answer = json.loads(self.reports.next_of("answer")["data"])
            self.assertEqual(answer["id"], "browser-1")
            result = answer["result"]
            self.assertEqual((result["target"], result["method"], result["params"]),
                             ("demo", "echo", ["from the browser"]))
            metadata = result["metadata"]
            self.assertEqual(metadata["quenfall_grpc_client_type"], "MEMBER")
            self.assertEqual(metadata["quenfall_grpc_target_id"], "member-browser")
            self.assertRegex(metadata["quenfall_grpc_session_id"], r"^[0-9a-f-]{36}$")

            # The session is registered once its first answer is out.
            payload = 'push to the browser: gr\u00fc\u00dfe \u2713 {"n":1}'
            self.assertEqual(self.env.redis.publish(push("MEMBER", ["member-browser"], payload)), 1)
            self.assertEqual(self.reports.next_of("push"), {"kind": "push", "data": payload})
            # Not UTF-8: the gateway writes a binary message, which the page shows as its bytes.
            binary = b"\x00\xff\x80 \x0a"
            self.assertEqual(self.env.redis.publish(push("MEMBER", ["member-browser"], binary)), 1)
            self.assertEqual(self.reports.next_of("push"),
                             {"kind": "push", "data": "binary, 5 bytes: 00 ff 80 20 0a"})

            self.assertEqual(self.env.gateway.stop(), 0)
            code = int(self.reports.next_of("close")["data"])
            print("close code the page saw when the gateway stopped: %d" % code)
            self.assertIn(code, (1000, 1001, 1006))
        except AssertionError:
            print("--- chromium log ---\n" + self.browser.log()[-4000:], file=sys.stderr)
            print("--- gateway log ---\n" + self.env.gateway.log()[-4000:], file=sys.stderr)
            raise

    def test_a_member_over_wss(self):
        """The page against the gateway's TLS listener, Chromium trusting the
        test's self-signed certificate by its key's hash."""
        self.env = TlsEnv()
        self.addCleanup(self.env.close)
        self.env.start()
        spki = subprocess.run(
            "openssl x509 -pubkey -noout -in '%s' | openssl pkey -pubin -outform der | "
            "openssl dgst -sha256 -binary | base64" % self.env.tls_cert,
            shell=True, check=True, capture_output=True, text=True).stdout.strip()
        gateway = "wss://127.0.0.1:%d/webapp" % self.env.port
        request = json.dumps({"jsonrpc": "2.0", "method": "demo.echo", "params": ["over wss"], "id": "tls-1"})
        self.open_page(gateway, self.env.token(sub="member-tls"), request,
                       ["--ignore-certificate-errors-spki-list=" + spki])
        try:
            self.asking_to_confirm(gateway, "127.0.0.1:%d" % self.env.port).click("confirm")
            self.assertEqual(self.reports.next_of("open"), {"kind": "open", "data": ""})
            self.assertEqual(self.reports.next_of("sent"), {"kind": "sent", "data": request})
            answer = json.loads(self.reports.next_of("answer")["data"])
            self.assertEqual((answer["id"], answer["result"]["params"]), ("tls-1", ["over wss"]))
            self.assertEqual(self.env.redis.publish(push("MEMBER", ["member-tls"], "pushed over wss")), 1)
            self.assertEqual(self.reports.next_of("push"), {"kind": "push", "data": "pushed over wss"})
        except AssertionError:
            print("--- chromium log ---\n" + self.browser.log()[-4000:], file=sys.stderr)
            print("--- gateway log ---\n" + self.env.gateway.log()[-4000:], file=sys.stderr)
            raise

    def test_a_link_request_is_not_sent_with_a_pasted_token(self):
        self.start_gateway()
        self.open_page(self.env.url(), None, '{"jsonrpc":"2.0","method":"demo.echo","params":["link"],"id":1}')
        try:
            page = self.asking_to_confirm(self.env.url(), "127.0.0.1:%d" % self.env.port)
            page.evaluate("document.getElementById('token').value = %s" % json.dumps(self.env.token()))
            page.click("confirm")
            self.assertEqual(self.reports.next_of("open"), {"kind": "open", "data": ""})
            # Had the page sent the link's request on open, it would be the
            # next report, before anything the person sends.
            mine = '{"jsonrpc":"2.0","method":"demo.echo","params":["mine"],"id":2}'
            page.evaluate("document.getElementById('request').value = %s" % json.dumps(mine))
            page.click("send")
            self.assertEqual(self.reports.next_of("sent"), {"kind": "sent", "data": mine})
        except AssertionError:
            print("--- chromium log ---\n" + self.browser.log()[-4000:], file=sys.stderr)
            raise

    def test_a_foreign_gateway_gets_nothing_until_confirmed(self):
        # Another loopback address than the page's stands for another host.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.2", 0))
        listener.listen()
        host = "127.0.0.2:%d" % listener.getsockname()[1]
        gateway = "ws://%s/webapp" % host
        self.open_page(gateway, "member.token.1", '{"jsonrpc":"2.0","method":"demo.echo","id":1}')
        try:
            page = self.asking_to_confirm(gateway, host)
            # The page has run its start-up and a report and several DevTools
            # round trips have passed since: a connection it made on its own
            # would wait in the listener's queue.
            self.assertEqual(select.select([listener], [], [], 0)[0], [], "connected before the confirm")
            page.click("confirm")
            listener.settimeout(REPORT_WAIT)
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(REPORT_WAIT)
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
            self.assertEqual(head.split(b"\r\n")[0], b"GET /webapp?authToken=member.token.1 HTTP/1.1")
        except AssertionError:
            print("--- chromium log ---\n" + self.browser.log()[-4000:], file=sys.stderr)
            raise


if __name__ == "__main__":
    ge.GATEWAY, ge.DEMO_API = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
