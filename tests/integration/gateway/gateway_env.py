"""A gateway with its backends as real processes, for end-to-end tests:
a redis-server, the demo central API and quenfall-gateway, in a scratch
folder with a fresh key pair."""
import asyncio
import base64
import json
import os
import shutil
import signal
import random
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import jwt
import websockets
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

GATEWAY = None
DEMO_API = None
REDIS_SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"

# Generous guards against a hang; no test measures time with them.
STARTUP = 30
WAIT = 15


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def free_port(low=23000, high=32767):
    """A free loopback port below the kernel's ephemeral range: a port the
    kernel hands out itself may be taken meanwhile by any test's outgoing
    connection, between this check and the server's bind."""
    for _ in range(200):
        port = random.randint(low, high)
        if port_is_free(port):
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(cond, what, timeout=STARTUP):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def private_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def public_pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwk(key, kid):
    """The public half of an RSA key as a JSON Web Key."""
    numbers = key.public_key().public_numbers()
    def number(n):
        return b64url(n.to_bytes((n.bit_length() + 7) // 8, "big"))
    return {"kty": "RSA", "kid": kid, "use": "sig", "n": number(numbers.n), "e": number(numbers.e)}


def jwks(*keys):
    """A key set document of (key, kid) pairs."""
    return json.dumps({"keys": [jwk(k, kid) for k, kid in keys]})


def unsigned_token(claims, alg="none"):
    header = b64url(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    return header + "." + b64url(json.dumps(claims).encode()) + "."


def raw_token(claims, key):
    """An RS256 token over claims given as bytes, which need not be UTF-8."""
    signing_input = b64url(b'{"alg":"RS256","typ":"JWT"}') + "." + b64url(claims)
    signature = key.sign(signing_input.encode(), padding.PKCS1v15(), hashes.SHA256())
    return signing_input + "." + b64url(signature)


class Redis:
    """`args`: more of the server's options; `password`: what command()
    says AUTH with on the plain port."""

    def __init__(self, port=None, args=(), password=None):
        self.port = port or free_port()
        self.args = list(args)
        self.password = password
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"]
            + self.args,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self.ping, "redis-server")

    def ping(self):
        try:
            return self.command("PING") == "PONG"
        except OSError:
            return False

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(WAIT)
            self.proc = None

    def command(self, *args):
        """One command over RESP; the reply as str or int."""
        def encode(words):
            out = b"*%d\r\n" % len(words)
            for a in words:
                a = a if isinstance(a, bytes) else str(a).encode()
                out += b"$%d\r\n%s\r\n" % (len(a), a)
            return out
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT) as s:
            f = s.makefile("rb")
            if self.password:
                s.sendall(encode(["AUTH", self.password]))
                line = f.readline()
                if not line.startswith(b"+OK"):
                    raise OSError("redis: " + line.decode(errors="replace"))
            s.sendall(encode(args))
            line = f.readline().rstrip(b"\r\n")
            kind, rest = line[:1], line[1:]
            if kind == b":":
                return int(rest)
            if kind == b"+":
                return rest.decode()
            if kind == b"$":
                return f.read(int(rest) + 2)[:-2].decode()
            raise OSError("redis: " + line.decode(errors="replace"))

    def publish(self, payload, channel="/webapp"):
        if not isinstance(payload, (bytes, str)):
            payload = json.dumps(payload)
        return self.command("PUBLISH", channel, payload)


def push(target_type, targets, payload):
    """A push message as publishers write it."""
    data = payload if isinstance(payload, bytes) else payload.encode()
    return {"targetType": target_type, "targets": targets, "Message": base64.b64encode(data).decode()}


class Gateway:
    """Starts the gateway in `folder` with `config`; stderr (the log) goes
    to a file that tests read."""

    def __init__(self, folder, config, expect_start=True, cpus=None):
        self.folder = folder
        self.address = config["serverHandler"]["address"]
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(config, f)
        self.log_path = os.path.join(folder, "gateway.log")
        self.log_file = open(self.log_path, "w")
        env = dict(os.environ)
        env.pop("CONFIG_ENV_PREFIX", None)
        # `cpus`: the cores it may use, and so how many loops it runs.
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        self.proc = subprocess.Popen([GATEWAY, "-config-dir", folder], cwd=folder, stdout=subprocess.DEVNULL,
                                     stderr=self.log_file, env=env, preexec_fn=pin)
        if expect_start:
            wait_until(self.accepts, "the gateway to accept connections")
            wait_until(lambda: "Started" in self.log(), "the Started entry")

    def accepts(self):
        if self.proc.poll() is not None:
            raise AssertionError("the gateway ended early (%s):\n%s" % (self.proc.returncode, self.log()))
        host, port = self.address.rsplit(":", 1)
        try:
            socket.create_connection((host, int(port)), timeout=1).close()
            return True
        except OSError:
            return False

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, timeout=WAIT):
        """Signals the gateway and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.log_file.close()


class Env:
    """redis-server, demo-api and the gateway with a fresh key pair."""

    def __init__(self, server=None, kafka=None, external=True, admin=False, redis=None, api_args=(),
                 member_token=None):
        self.folder = tempfile.mkdtemp(prefix="qf-gateway-")
        self.key = new_key()
        with open(os.path.join(self.folder, "quenFall-private.key"), "wb") as f:
            f.write(private_pem(self.key))
        with open(os.path.join(self.folder, "quenFall-public.pem"), "wb") as f:
            f.write(public_pem(self.key))
        self.redis = redis or Redis()
        self.api_port = free_port()
        self.api = subprocess.Popen([DEMO_API, "-address", "127.0.0.1:%d" % self.api_port] + list(api_args),
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.api.stdout.readline()
        self.port = free_port()
        handler = {"network": "tcp", "address": "127.0.0.1:%d" % self.port}
        handler.update(server or {})
        self.config = {"serverHandler": handler}
        if external:
            self.config["external"] = {
                "grpc": {"network": "tcp", "address": "127.0.0.1:%d" % self.api_port},
                "redis": {"network": "tcp", "address": "127.0.0.1:%d" % self.redis.port},
            }
            if kafka:
                self.config["external"]["kafka"] = kafka
        if member_token is not None:
            self.config["memberToken"] = member_token
        self.admin_port = free_port() if admin else None
        if admin:
            self.config["admin"] = {"address": "127.0.0.1:%d" % self.admin_port}
        self.gateway = None

    def start(self, expect_start=True, cpus=None):
        """Starts the gateway; on a failed start every process is stopped."""
        try:
            self.gateway = Gateway(self.folder, self.config, expect_start, cpus)
            if expect_start:
                wait_until(lambda: self.redis.publish("null", "/webapp") >= 1, "the gateway to subscribe")
        except BaseException:
            self.close()
            raise
        return self.gateway

    def close(self):
        status = None
        if self.gateway and self.gateway.proc.poll() is None:
            status = self.gateway.stop()
        self.api.send_signal(signal.SIGTERM)
        try:
            self.api.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.api.kill()
        self.redis.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
        return status

    def token(self, sub="member-1", alg="RS256", key=None, kid=None, **claims):
        body = {"iat": int(time.time()) - 5, "exp": int(time.time()) + 3600}
        if sub is not None:
            body["sub"] = sub
        body.update(claims)
        body = {k: v for k, v in body.items() if v is not None}
        headers = {"kid": kid} if kid is not None else None
        return jwt.encode(body, private_pem(key or self.key), algorithm=alg, headers=headers)

    def replace_public_keys(self, text):
        """A new public key file, renamed into place as renewal tools do."""
        path = os.path.join(self.folder, "quenFall-public.pem")
        with open(path + ".next", "w") as f:
            f.write(text)
        os.replace(path + ".next", path)

    def admin_get(self, path):
        """(status, body) of a GET on the admin listener."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.admin_port, path), timeout=WAIT) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def url(self, token=None):
        if token is None:
            return "ws://127.0.0.1:%d/webapp" % self.port
        return "ws://127.0.0.1:%d/webapp?authToken=%s" % (self.port, token)

    def connect(self, token=None, **kw):
        kw.setdefault("close_timeout", 2)
        kw.setdefault("open_timeout", WAIT)
        return websockets.connect(self.url(self.token() if token is None else token), **kw)


async def recv(ws):
    return await asyncio.wait_for(ws.recv(), WAIT)


async def call(ws, method, params=None, id=1):
    req = {"jsonrpc": "2.0", "method": method, "id": id}
    if params is not None:
        req["params"] = params
    await ws.send(json.dumps(req))
    return json.loads(await recv(ws))


async def session_id(ws):
    """The connection's session id, as the central API received it."""
    answer = await call(ws, "demo.whoami", [], id="whoami")
    return answer["result"]["metadata"]["quenfall_grpc_session_id"]


def run(coro, timeout=120):
    return asyncio.run(asyncio.wait_for(coro, timeout))
