"""End-to-end tests of the gateway on a Redis Cluster (three masters with a
replica each) and on a master and replica under three sentinels, all real
redis-server processes on loopback ports: pushes routed to members on two
gateways, a master killed and its replica taking over, broadcast pushes on
a cluster, and a start with no node reachable.
Usage: test_redis_topologies.py PATH_TO_GATEWAY PATH_TO_DEMO_API"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_env as ge  # noqa: E402
from gateway_env import Env, push, run  # noqa: E402

MASTER = "pushes"


def cli(port, *args):
    """redis-cli in cluster mode (it follows redirects); its output."""
    out = subprocess.run(["redis-cli", "-c", "-p", str(port)] + [str(a) for a in args],
                         capture_output=True, text=True, timeout=ge.WAIT)
    return out.stdout.strip()


def cluster_port():
    """A free port whose cluster bus port (10000 above) is free too; node
    ports come from below the other tests' ports, bus ports from above them."""
    while True:
        port = ge.free_port(10000, 12999)
        if ge.port_is_free(port + 10000):
            return port


class Node(ge.Redis):
    """A redis-server with a scratch folder for its cluster or sentinel
    state; `config` is a file read first (a sentinel's)."""

    def __init__(self, folder, args=(), config=None, port=None):
        self.config = config
        self.folder = folder
        super().__init__(port=port, args=args)

    def start(self):
        first = [self.config] if self.config else []
        self.proc = subprocess.Popen(
            [ge.REDIS_SERVER] + first + ["--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                                         "--appendonly", "no", "--dir", self.folder] + self.args,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A port taken between its choice and the start (by another test)
        # ends the server at once.
        ge.wait_until(lambda: self.ping() or self.proc.poll() is not None, "redis-server")
        if self.proc.poll() is not None:
            raise OSError("redis-server could not start on port %d" % self.port)

    def kill(self):
        self.proc.kill()
        self.proc.wait(ge.WAIT)
        self.proc = None

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port


class Cluster:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="qf-cluster-")
        self.nodes = []
        while len(self.nodes) < 6:
            port = cluster_port()
            try:
                self.nodes.append(Node(self.folder, port=port, args=[
                    "--cluster-enabled", "yes", "--cluster-node-timeout", "1000",
                    "--cluster-config-file", "nodes-%d.conf" % port]))
            except OSError:
                continue
        subprocess.run(["redis-cli", "--cluster", "create"] + [n.address for n in self.nodes]
                       + ["--cluster-replicas", "1", "--cluster-yes"], capture_output=True, check=True,
                       timeout=60)
        ge.wait_until(self.healthy, "the cluster")
        self.port = self.nodes[0].port

    def live(self):
        return [n for n in self.nodes if n.proc]

    def healthy(self):
        for n in self.live():
            if "cluster_state:ok" not in cli(n.port, "CLUSTER", "INFO"):
                return False
        return all("127.0.0.1" in cli(n.port, "ROLE") for n in self.masters())

    def masters(self):
        return [n for n in self.live() if cli(n.port, "ROLE").startswith("master")]

    def master_of(self, key):
        """The live master that serves the key's slot, as CLUSTER NODES of a
        live node says (id, address@bus, flags, master, ..., slot ranges)."""
        port = self.any_port()
        slot = int(cli(port, "CLUSTER", "KEYSLOT", key))
        for line in cli(port, "CLUSTER", "NODES").splitlines():
            f = line.split()
            if "master" not in f[2] or "fail" in f[2]:
                continue
            for r in f[8:]:
                first, _, last = r.partition("-")
                if r[0].isdigit() and int(first) <= slot <= int(last or first):
                    node_port = int(f[1].split("@")[0].rsplit(":", 1)[1])
                    return next(n for n in self.live() if n.port == node_port)
        raise AssertionError("no master serves " + key)

    def any_port(self):
        return self.live()[0].port

    def spublish(self, channel, payload):
        return int(cli(self.any_port(), "SPUBLISH", channel, json.dumps(payload)) or -1)

    def shard_subscribers(self, channel):
        # Each node counts its own subscribers only.
        out = cli(self.master_of(channel).port, "PUBSUB", "SHARDNUMSUB", channel).splitlines()
        return int(out[1]) if len(out) == 2 else -1

    def publish(self, payload, channel="/webapp"):
        if not isinstance(payload, str):
            payload = json.dumps(payload)
        return int(cli(self.any_port(), "PUBLISH", channel, payload) or -1)

    def stop(self):
        for n in self.nodes:
            if n.proc:
                n.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


class Sentinels:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="qf-sentinel-")
        self.master = Node(self.folder)
        self.replica = Node(self.folder, args=["--replicaof", "127.0.0.1", str(self.master.port)])
        self.sentinels = []
        for i in range(3):
            port = ge.free_port()
            conf = os.path.join(self.folder, "sentinel-%d.conf" % port)
            with open(conf, "w") as f:
                f.write("sentinel monitor %s 127.0.0.1 %d 2\n" % (MASTER, self.master.port)
                        + "sentinel down-after-milliseconds %s 1000\n" % MASTER
                        + "sentinel failover-timeout %s 5000\n" % MASTER)
            self.sentinels.append(Node(self.folder, config=conf, port=port, args=["--sentinel"]))
        ge.wait_until(lambda: all("slaves=1,sentinels=3" in cli(s.port, "INFO", "sentinel") for s in self.sentinels),
                      "the sentinels")
        self.port = self.master.port

    def named_master(self):
        return ":".join(cli(self.sentinels[0].port, "SENTINEL", "get-master-addr-by-name", MASTER).splitlines())

    def current(self):
        return self.master if self.named_master() == self.master.address else self.replica

    def spublish(self, channel, payload):
        return int(cli(self.current().port, "SPUBLISH", channel, json.dumps(payload)) or -1)

    def shard_subscribers(self, channel):
        out = cli(self.current().port, "PUBSUB", "SHARDNUMSUB", channel).splitlines()
        return int(out[1]) if len(out) == 2 else -1

    def publish(self, payload, channel="/webapp"):
        if not isinstance(payload, str):
            payload = json.dumps(payload)
        return int(cli(self.current().port, "PUBLISH", channel, payload) or -1)

    def stop(self):
        for n in [self.master, self.replica] + self.sentinels:
            if n.proc:
                n.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


class Shared:
    """Hands one topology to several Envs; the test stops it."""

    def __init__(self, topology):
        self.topology = topology
        self.port = topology.port

    def publish(self, payload, channel="/webapp"):
        return self.topology.publish(payload, channel)

    def stop(self):
        pass


def gateway(topology, redis, admin=True):
    env = Env(admin=admin, redis=Shared(topology))
    env.config["external"]["redis"] = dict(network="tcp", **redis)
    return env


def metric(env, name):
    status, text = env.admin_get("/metrics")
    for line in text.splitlines():
        if line.startswith("quenfall_gateway_" + name + " "):
            return float(line.split()[1])
    raise AssertionError("no metric " + name)


def ready(*envs):
    ge.wait_until(lambda: all(e.admin_get("/readyz") == (200, "ready\n") for e in envs), "the gateways to be ready",
                  timeout=60)


async def exactly(ws, payloads):
    """The session receives these payloads, in order, and nothing else
    before the last."""
    for p in payloads:
        got = await ge.recv(ws)
        assert got == p, (got, p)


class MemberRouting:
    """Two gateways in member mode; pushes for members on both reach each
    of their sessions once, also after a master is killed."""

    def check(self, topology, redis):
        envs = [gateway(topology, dict(redis, routing="member")) for _ in range(2)]
        try:
            for e in envs:
                e.start()
            run(self.scenario(topology, envs))
            for e in envs:
                self.assertEqual(e.gateway.stop(), 0)
        finally:
            for e in envs:
                e.close()

    async def scenario(self, topology, envs):
        members = [["a-%d" % i for i in range(4)], ["b-%d" % i for i in range(4)]]
        sessions = {}
        stack = []
        for env, ids in zip(envs, members):
            for m in ids:
                ws = await env.connect(env.token(sub=m)).__aenter__()
                stack.append(ws)
                sessions.setdefault(m, []).append(ws)
        # A member with two sessions on one gateway gets a push on each.
        second = await envs[0].connect(envs[0].token(sub="a-0")).__aenter__()
        stack.append(second)
        sessions["a-0"].append(second)
        ready(*envs)
        for env, ids in zip(envs, members):
            ge.wait_until(lambda: metric(env, "member_channels") == len(ids), "the member channels")

        def subscribed():
            # Readiness waits for the channels of a connection made again,
            # not for those of members that came since: their confirmation
            # may still be on its way.
            return all(topology.shard_subscribers("/webapp/member/" + m) == 1 for m in sessions)

        def send(tag):
            for m in sessions:
                channel = "/webapp/member/" + m
                # Exactly one gateway holds the member: one receiver.
                self.assertEqual(topology.spublish(channel, push("MEMBER", [m], tag + m)), 1)
        ge.wait_until(subscribed, "every member channel subscribed")
        send("first:")
        # The broadcast channel stays subscribed in member mode.
        self.assertEqual(topology.publish(push("MEMBER", ["b-1"], "broadcast")), 2)
        for m, list_ in sessions.items():
            for ws in list_:
                await exactly(ws, ["first:" + m] + (["broadcast"] if m == "b-1" else []))

        self.fail_master(topology)
        ready(*envs)
        ge.wait_until(subscribed, "every member channel subscribed again")
        send("after:")
        send("again:")
        for m, list_ in sessions.items():
            for ws in list_:
                await exactly(ws, ["after:" + m, "again:" + m])
        # Nothing twice: a last push is the next thing each session gets.
        send("last:")
        for m, list_ in sessions.items():
            for ws in list_:
                await exactly(ws, ["last:" + m])
        self.assertGreaterEqual(metric(envs[0], "redis_failovers_total"), 1)
        self.assertGreaterEqual(metric(envs[0], "member_subscribe_batches_total"), 2)
        # A member that leaves leaves no channel behind.
        await sessions["b-3"][0].close()
        ge.wait_until(lambda: metric(envs[1], "member_channels") == 3, "the member channel left")
        ge.wait_until(lambda: topology.spublish("/webapp/member/b-3", push("MEMBER", ["b-3"], "x")) == 0,
                      "no subscriber of the member channel")
        for ws in stack:
            await ws.close()


class ClusterTest(MemberRouting, unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster()

    def tearDown(self):
        self.cluster.stop()

    def fail_master(self, cluster):
        victim = cluster.master_of("/webapp/member/a-0")
        victim.kill()
        ge.wait_until(cluster.healthy, "the replica to take over", timeout=60)

    def test_member_routing_follows_a_failover(self):
        self.check(self.cluster, {"cluster": {"addresses": [self.cluster.nodes[0].address,
                                                            self.cluster.nodes[1].address]}})

    def test_broadcast_reaches_every_gateway_and_moves_off_a_lost_node(self):
        envs = [gateway(self.cluster, {"cluster": {"addresses": [n.address for n in self.cluster.nodes]}})
                for _ in range(2)]
        try:
            for e in envs:
                e.start()
            ready(*envs)

            async def scenario():
                async with envs[0].connect(envs[0].token(sub="m1")) as a, envs[1].connect(envs[1].token(sub="m1")) as b:
                    self.assertEqual(self.cluster.publish(push("MEMBER", ["m1"], "one")), 2)
                    await exactly(a, ["one"])
                    await exactly(b, ["one"])
                    # The nodes the gateways subscribed on go.
                    for n in self.cluster.live():
                        if cli(n.port, "PUBSUB", "NUMSUB", "/webapp").splitlines()[1:2] != ["0"]:
                            n.kill()
                    ge.wait_until(lambda: self.cluster.publish("null") == 2, "the gateways to subscribe again",
                                  timeout=60)
                    ready(*envs)
                    self.cluster.publish(push("MEMBER", ["m1"], "two"))
                    await exactly(a, ["two"])
                    await exactly(b, ["two"])
            run(scenario())
        finally:
            for e in envs:
                e.close()

    def test_an_unreachable_cluster_does_not_end_the_process(self):
        env = gateway(self.cluster, {"cluster": {"addresses": ["127.0.0.1:%d" % ge.free_port()]}})
        try:
            gw = env.start(expect_start=False)
            ge.wait_until(lambda: "err: " in gw.log(), "the failed start")
            status, body = env.admin_get("/healthz")
            self.assertEqual(status, 503)
            self.assertTrue(body.startswith("start failed: ") and "connect" in body, body)
            self.assertEqual(gw.stop(), 0)
        finally:
            env.close()


class SentinelTest(MemberRouting, unittest.TestCase):
    def setUp(self):
        self.set = Sentinels()

    def tearDown(self):
        self.set.stop()

    def fail_master(self, s):
        old = s.master.address
        s.master.kill()
        ge.wait_until(lambda: s.named_master() not in ("", old), "the sentinels to promote the replica", timeout=60)

    def test_member_routing_follows_a_failover(self):
        self.check(self.set, {"sentinel": {"masterName": MASTER, "addresses": [s.address for s in self.set.sentinels]}})


if __name__ == "__main__":
    ge.GATEWAY, ge.DEMO_API = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
