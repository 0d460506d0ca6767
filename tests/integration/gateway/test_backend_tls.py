"""End-to-end tests of TLS and credentials towards the backends: the demo
central API over TLS and mutual TLS, and a redis-server with a password, an
ACL user and a TLS port, each with certificates the test makes with openssl.
Usage: test_backend_tls.py PATH_TO_GATEWAY PATH_TO_DEMO_API"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_env as ge  # noqa: E402
from gateway_env import Env, Redis, call, push, recv, run  # noqa: E402

PASSWORD = "default-pass-5c1e"
GW_PASSWORD = "gw-pass-9d2a"
WRONG_PASSWORD = "wrong-pass-77f0"
WRONG_PASS_ERROR = "Redis: AUTH failed: WRONGPASS invalid username-password pair or user is disabled."


class Certs:
    """A CA and the leaves it issues (P-256, a day), in a scratch folder."""

    def __init__(self, name):
        self.folder = tempfile.mkdtemp(prefix="qf-certs-")
        self.ca, self.ca_key = self.path(name + ".pem"), self.path(name + ".key")
        self.openssl("-keyout", self.ca_key, "-out", self.ca, "-subj", "/CN=" + name)

    def path(self, file):
        return os.path.join(self.folder, file)

    def openssl(self, *args):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1"] + list(args), check=True, capture_output=True)

    def issue(self, name, san):
        cert, key = self.path(name + ".pem"), self.path(name + ".key")
        self.openssl("-keyout", key, "-out", cert, "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san,
                     "-addext", "basicConstraints=critical,CA:FALSE", "-CA", self.ca, "-CAkey", self.ca_key)
        return cert, key

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def scrape(env):
    status, text = env.admin_get("/metrics")
    assert status == 200, status
    return text


class CentralApiOverTLS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs, cls.stranger = Certs("api-ca"), Certs("stranger-ca")
        cls.api_cert, cls.api_key = cls.certs.issue("api", "IP:127.0.0.1,DNS:localhost")
        cls.gw_cert, cls.gw_key = cls.certs.issue("gateway", "DNS:gateway")

    @classmethod
    def tearDownClass(cls):
        cls.certs.close()
        cls.stranger.close()

    def test_calls_over_mutual_tls_and_refusals_answered_as_errors(self):
        # The demo API asks every client for a certificate of its CA.
        env = Env(api_args=["-tls-cert", self.api_cert, "-tls-key", self.api_key, "-tls-client-ca", self.certs.ca])
        mine = {"caFile": self.certs.ca, "certFile": self.gw_cert, "keyFile": self.gw_key}
        cases = [
            ("the CA and the gateway's certificate", mine, True),
            ("serverName in the certificate", dict(mine, serverName="localhost"), True),
            ("another CA", dict(mine, caFile=self.stranger.ca), False),
            ("the system's roots", {"certFile": self.gw_cert, "keyFile": self.gw_key}, False),
            ("serverName not in the certificate", dict(mine, serverName="api.example"), False),
            ("no certificate of the gateway's", {"caFile": self.certs.ca}, False),
        ]
        try:
            for name, tls, answered in cases:
                with self.subTest(name):
                    env.config["external"]["grpc"]["tls"] = tls
                    env.start()

                    async def go():
                        async with env.connect() as ws:
                            return await call(ws, "demo.echo", ["over tls"])
                    answer = run(go())
                    if answered:
                        self.assertEqual(answer["result"]["params"], ["over tls"], answer)
                    else:
                        # Answered, not left waiting: the channel's failure is the call's.
                        self.assertEqual(answer["error"]["code"], -32000, answer)
                        self.assertIn("rpc error: code = Unavailable", answer["error"]["message"])
                    self.assertEqual(env.gateway.stop(), 0)
        finally:
            env.close()


class RedisCredentials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certs("redis-ca")
        cert, key = cls.certs.issue("redis", "IP:127.0.0.1")
        cls.gw_cert, cls.gw_key = cls.certs.issue("gateway", "DNS:gateway")
        cls.tls_port = ge.free_port()
        # A client certificate is checked when one is shown.
        redis = Redis(args=["--requirepass", PASSWORD, "--user", "gw", "on", ">" + GW_PASSWORD, "~*", "&*", "+@all",
                            "--tls-port", str(cls.tls_port), "--tls-cert-file", cert, "--tls-key-file", key,
                            "--tls-ca-cert-file", cls.certs.ca, "--tls-auth-clients", "optional"],
                      password=PASSWORD)
        cls.env = Env(admin=True, redis=redis)
        cls.password_file = os.path.join(cls.env.folder, "redis-password")
        with open(cls.password_file, "w") as f:
            f.write(GW_PASSWORD + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.env.close()
        cls.certs.close()

    def use(self, **redis):
        self.env.config["external"]["redis"] = dict({"network": "tcp"}, **redis)

    def assert_no_secret(self, *texts):
        for text in texts:
            for secret in (PASSWORD, GW_PASSWORD, WRONG_PASSWORD):
                self.assertNotIn(secret, text)

    def test_subscribed_through_auth_and_tls(self):
        env = self.env
        plain, tls = "127.0.0.1:%d" % env.redis.port, "127.0.0.1:%d" % self.tls_port
        cases = [
            ("password, plain port", dict(address=plain, password=PASSWORD)),
            ("ACL user and password file, TLS", dict(address=tls, username="gw", passwordFile=self.password_file,
                                                     tls={"caFile": self.certs.ca})),
            ("password, mutual TLS", dict(address=tls, password=PASSWORD,
                                          tls={"caFile": self.certs.ca, "certFile": self.gw_cert,
                                               "keyFile": self.gw_key})),
        ]
        for name, redis in cases:
            with self.subTest(name):
                self.use(**redis)
                env.start()  # returns once a PUBLISH reaches the gateway's subscription

                async def go():
                    async with env.connect(env.token(sub="tess")) as ws:
                        await call(ws, "demo.echo", [])  # the session is known to push delivery now
                        env.redis.publish(push("MEMBER", ["tess"], "pushed"))
                        self.assertEqual(await recv(ws), "pushed")
                run(go())
                metrics = scrape(env)
                self.assertIn("quenfall_gateway_redis_subscriber_connected 1", metrics)
                self.assertEqual(env.admin_get("/readyz"), (200, "ready\n"))
                self.assertEqual(env.gateway.stop(), 0)
                self.assert_no_secret(env.gateway.log(), metrics)

    def test_a_wrong_password_is_refused_at_start(self):
        env = self.env
        self.use(address="127.0.0.1:%d" % self.tls_port, password=WRONG_PASSWORD, tls={"caFile": self.certs.ca})
        gw = env.start(expect_start=False)
        try:
            ge.wait_until(lambda: "err: " in gw.log(), "the failed start")
            self.assertIn("err: " + WRONG_PASS_ERROR, gw.log())
            status, body = env.admin_get("/healthz")
            self.assertEqual((status, body), (503, "start failed: " + WRONG_PASS_ERROR + "\n"))
            self.assert_no_secret(gw.log(), body, scrape(env))
        finally:
            self.assertEqual(gw.stop(), 0)

    def test_credentials_that_do_not_load_stop_the_start(self):
        env = self.env
        address = "127.0.0.1:%d" % env.redis.port
        missing = os.path.join(env.folder, "no-such-file")
        cases = [
            (dict(password=PASSWORD, passwordFile=self.password_file),
             "Config: external.redis.password and external.redis.passwordFile are both set; set one of them"),
            (dict(passwordFile=missing),
             "Config: external.redis.passwordFile: open %s: no such file or directory" % missing),
            (dict(password=PASSWORD, tls={"certFile": self.gw_cert}),
             "Config: external.redis.tls.certFile and external.redis.tls.keyFile go together; only certFile is set"),
        ]
        for redis, error in cases:
            with self.subTest(error):
                self.use(address=address, **redis)
                gw = env.start(expect_start=False)
                self.assertEqual(gw.proc.wait(ge.WAIT), 2)
                gw.stop()
                self.assertIn("fatal error: " + error, gw.log())
                self.assert_no_secret(gw.log())


if __name__ == "__main__":
    ge.GATEWAY, ge.DEMO_API = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
