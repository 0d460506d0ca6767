"""The container image run as a container (buildah, chroot isolation: the
host's network) against a redis-server and the demo central API on
loopback, its configuration and keys mounted on /etc/quenfall-gateway.
Usage: test_image.py IMAGE.tar DEMO_API WORK_DIR LOGGER_JSON"""
import asyncio
import gzip
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import unittest

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration", "gateway"))
import gateway_env as ge  # noqa: E402
from gateway_env import Env, call, push, recv, run, wait_until  # noqa: E402

IMAGE, DEMO_API, WORK, LOGGER_JSON = sys.argv[1:5]
STORAGE = ["--root", os.path.join(WORK, "storage"), "--runroot", os.path.join(WORK, "run"), "--storage-driver", "vfs"]
CONFIG_DIR = "/etc/quenfall-gateway"
USER = 10001
MAX_IMAGE_BYTES = 60 * 10**6


def buildah(*args):
    return subprocess.run(["buildah", *STORAGE, *args], check=True, capture_output=True, text=True).stdout.strip()


def uncompressed_layer_bytes(archive):
    """The bytes of the image's layers as they unpack."""
    with tarfile.open(archive) as t:
        def blob(digest):
            return t.extractfile("blobs/sha256/" + digest.split(":")[1]).read()
        index = json.loads(t.extractfile("index.json").read())
        manifest = json.loads(blob(index["manifests"][0]["digest"]))
        total = 0
        for layer in manifest["layers"]:
            data = blob(layer["digest"])
            if layer["mediaType"].endswith("+gzip"):
                data = gzip.decompress(data)
            total += len(data)
        return total


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def uid_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])


class Container:
    """The image's entry point run in a container with the env's folder
    mounted as the configuration directory; stderr (the log) to a file."""

    def __init__(self, env, ctr, entrypoint):
        self.env = env
        self.log_path = os.path.join(WORK, "container.log")
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            ["buildah", *STORAGE, "run", "--isolation", "chroot", "-v", "%s:%s:ro" % (env.folder, CONFIG_DIR),
             ctr, "--", *entrypoint], stdout=subprocess.DEVNULL, stderr=self.log_file)
        self.gateway_pid = None
        try:
            wait_until(self.started, "the gateway in the container to start")
        except AssertionError as e:
            raise AssertionError("%s; its log:\n%s" % (e, self.log())) from None

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def started(self):
        if self.proc.poll() is not None:
            raise AssertionError("the container ended early (%s):\n%s" % (self.proc.returncode, self.log()))
        gateways = [p for p in descendants(self.proc.pid) if self.exe(p) == "/usr/bin/quenfall-gateway"]
        self.gateway_pid = gateways[0] if gateways else None
        return self.gateway_pid is not None and ": Started" in self.log()

    @staticmethod
    def exe(pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return f.read().split(b"\0")[0].decode()
        except OSError:
            return None

    def wait(self):
        try:
            return self.proc.wait(ge.WAIT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.log_file.close()


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ctr = buildah("from", "--quiet", "oci-archive:" + IMAGE)
        cls.config = json.loads(buildah("inspect", cls.ctr))["OCIv1"]["config"]

    @classmethod
    def tearDownClass(cls):
        buildah("rm", cls.ctr)

    def test_image_is_small_and_runs_the_gateway_as_its_user(self):
        size = uncompressed_layer_bytes(IMAGE)
        print("image: %.1f MB uncompressed" % (size / 1e6))
        self.assertLessEqual(size, MAX_IMAGE_BYTES)
        self.assertEqual(self.config["User"], "%d:%d" % (USER, USER))
        self.assertEqual(self.config["Entrypoint"][0], "/usr/bin/quenfall-gateway")
        self.assertEqual(self.config["Entrypoint"][1:3], ["-config-dir", CONFIG_DIR + "/"])
        self.assertEqual(set(self.config["ExposedPorts"]), {"8080/tcp", "9090/tcp"})

    def test_member_is_served_and_a_stop_drains(self):
        env = Env(admin=True)
        container = None
        try:
            with open(os.path.join(env.folder, "config.json"), "w") as f:
                json.dump(env.config, f)
            shutil.copy(LOGGER_JSON, os.path.join(env.folder, "logger.json"))
            # Readable by the image's user only, as a Kubernetes fsGroup or
            # a chown on the host makes it.
            for name in os.listdir(env.folder) + ["."]:
                os.chown(os.path.join(env.folder, name), USER, USER)
            os.chmod(env.folder, 0o700)
            container = Container(env, self.ctr, self.config["Entrypoint"])
            self.assertEqual(uid_of(container.gateway_pid), USER)
            wait_until(lambda: env.admin_get("/readyz") == (200, "ready\n"), "readiness")
            self.assertEqual(env.admin_get("/healthz"), (200, "ok\n"))

            async def go():
                async with env.connect() as ws:
                    answer = await call(ws, "demo.echo", ["from outside"], id=5)
                    self.assertEqual((answer["id"], answer["result"]["params"]), (5, ["from outside"]))
                    wait_until(lambda: env.redis.publish(push("MEMBER", ["member-1"], "pushed")) >= 1,
                               "the gateway to subscribe")
                    self.assertEqual(await recv(ws), "pushed")
                    os.kill(container.gateway_pid, signal.SIGTERM)
                    with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                        await recv(ws)
                    self.assertIsNotNone(closed.exception.rcvd)
                    self.assertEqual((closed.exception.rcvd.code, closed.exception.rcvd.reason), (1001, "going away"))
            run(go())
            self.assertEqual(container.wait(), 0, container.log())
        finally:
            if container and container.proc.poll() is None:
                container.proc.kill()
                container.wait()
            env.close()


if __name__ == "__main__":
    ge.DEMO_API = DEMO_API
    unittest.main(argv=sys.argv[:1], verbosity=2)
