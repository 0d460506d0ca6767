"""examples/webapp in headless Chromium against the whole gateway: the page
connects with a member token, sends a JSON-RPC request, receives a push and
sees the close when the gateway stops. The page posts every event it sees to
this test's own loopback HTTP server, which is how the outcome comes back.
Usage: test_browser.py PATH_TO_GATEWAY PATH_TO_DEMO_API"""
import functools
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gateway"))
import gateway_env as ge  # noqa: E402
from gateway_env import Env, push  # noqa: E402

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

    def __init__(self, url, folder):
        self.folder = folder
        self.log_path = os.path.join(folder, "chromium.log")
        env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                   XDG_CACHE_HOME=os.path.join(folder, "cache"))
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(
                [CHROMIUM] + CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(folder, "profile"), url],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, start_new_session=True)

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


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qf-browser-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.env = Env()
        self.addCleanup(self.env.close)
        self.env.start()
        self.reports = Reports()
        self.addCleanup(self.reports.close)
        page = serve(functools.partial(QuietPageHandler, directory=PAGE_DIR))
        self.addCleanup(page.server_close)
        self.addCleanup(page.shutdown)
        self.page_url = "http://127.0.0.1:%d/index.html" % page.server_port

    def open_page(self, token, request):
        query = urllib.parse.urlencode({"gateway": self.env.url(), "token": token, "send": request,
                                        "report": self.reports.url})
        browser = Chromium(self.page_url + "?" + query, self.folder)

        def stop():
            tree = browser.kill()
            left = [pid for pid in tree if alive(pid)]
            self.assertEqual(left, [], "Chromium processes left running")

        self.addCleanup(stop)
        self.browser = browser

    def test_request_push_and_close_through_the_page(self):
        request = json.dumps({"jsonrpc": "2.0", "method": "demo.echo", "params": ["from the browser"],
                              "id": "browser-1"})
        self.open_page(self.env.token(sub="member-browser"), request)
        try:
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

            self.assertEqual(self.env.gateway.stop(), 0)
            code = int(self.reports.next_of("close")["data"])
            print("close code the page saw when the gateway stopped: %d" % code)
            self.assertIn(code, (1000, 1001, 1006))
        except AssertionError:
            print("--- chromium log ---\n" + self.browser.log()[-4000:], file=sys.stderr)
            print("--- gateway log ---\n" + self.env.gateway.log()[-4000:], file=sys.stderr)
            raise


if __name__ == "__main__":
    ge.GATEWAY, ge.DEMO_API = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
