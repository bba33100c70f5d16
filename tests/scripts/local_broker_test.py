#!/usr/bin/env python3
"""scripts/local_broker.py: which broker scripts/run starts, and with which logins.

Runs in a network namespace of its own (port 1883 on loopback is free there).
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "local_broker.py")


def program(name):
    return shutil.which(name) or f"/usr/sbin/{name}"


class LocalBrokerTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.chmod(self.root, 0o755)
        self.config = os.path.join(self.root, "config")
        self.work = os.path.join(self.root, "broker")
        os.mkdir(self.config)
        os.mkdir(self.work)
        os.chmod(self.work, 0o755)
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            p.kill()
            p.wait()
        shutil.rmtree(self.root)

    def decide(self, broker=None, env=None):
        if broker is not None:
            with open(os.path.join(self.config, "broker.json"), "w") as f:
                json.dump(broker, f)
        environment = {k: v for k, v in os.environ.items() if not k.startswith("UVIVI_")}
        environment.update(env or {})
        return subprocess.run([sys.executable, SCRIPT, self.config, self.work], cwd=self.root, env=environment,
                              capture_output=True, text=True)

    def start_prepared(self, host, port):
        p = subprocess.Popen([program("mosquitto"), "-c", os.path.join(self.work, "mosquitto.conf")],
                             stderr=subprocess.DEVNULL)
        self.processes.append(p)
        for _ in range(100):
            try:
                socket.create_connection((host, port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.fail("the prepared broker does not listen")

    def can_publish(self, host, port, user, password):
        return subprocess.run([program("mosquitto_pub"), "-h", host, "-p", str(port), "-u", user, "-P", password,
                               "-t", "t", "-m", "m"], capture_output=True, timeout=10).returncode == 0

    def test_started_with_the_credentials_the_settings_name(self):
        cases = [
            # broker.json (None: no file), environment, address, logins that work
            (None, {}, ("127.0.0.1", 1883), [("brok_demo", "brok_demo")]),
            ({"host": "127.0.0.1", "port": 18830, "username": "tester", "password": "s3 cret'$"}, {},
             ("127.0.0.1", 18830), [("tester", "s3 cret'$")]),
            ({"host": "127.0.0.1", "password": "from-file"},
             {"UVIVI_MQTT_PORT": "18831", "UVIVI_MQTT_USERNAME": "env-user"}, ("127.0.0.1", 18831),
             [("env-user", "from-file")]),
            ({"host": "127.0.0.1", "port": 18832, "connection": "per_truck", "credentials_file": "logins.json"}, {},
             ("127.0.0.1", 18832), [("brok_demo", "brok_demo"), ("truck-1", "p1"), ("truck-2", "p2")]),
        ]
        with open(os.path.join(self.root, "logins.json"), "w") as f:
            json.dump([{"username": "truck-1", "password": "p1"}, {"username": "truck-2", "password": "p2"}], f)
        for broker, env, address, logins in cases:
            with self.subTest(broker=broker, env=env):
                try:
                    socket.create_connection(address, timeout=1).close()
                    self.skipTest(f"{address} is taken here (no network namespace of our own)")
                except OSError:
                    pass
                for name in ("passwd", "mosquitto.conf"):
                    if os.path.exists(os.path.join(self.work, name)):
                        os.remove(os.path.join(self.work, name))
                if broker is None and os.path.exists(os.path.join(self.config, "broker.json")):
                    os.remove(os.path.join(self.config, "broker.json"))
                decided = self.decide(broker, env)
                self.assertEqual(decided.returncode, 0, decided.stderr)
                self.assertEqual(decided.stdout.split(), [address[0], str(address[1])])
                self.assertIn(f"{address[0]}:{address[1]}", decided.stderr)
                self.assertIn("starting a local MQTT broker there", decided.stderr)
                self.start_prepared(*address)
                for user, password in logins:
                    self.assertTrue(self.can_publish(*address, user, password), user)
                self.assertFalse(self.can_publish(*address, logins[0][0], "wrong"))
                # A second look finds the broker listening and leaves it alone.
                self.assertEqual(self.decide(None if broker is None else broker, env).returncode, 3)

    def test_no_local_broker_where_it_is_not_ours_to_start(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 18840))
        listener.listen()
        self.addCleanup(listener.close)
        cases = [
            ({"host": "127.0.0.1", "port": 18840}, {}, ""),  # something listens already
            ({"host": "10.1.2.3"}, {}, ""),  # not this machine
            ({"host": "127.0.0.1"}, {"UVIVI_MQTT_HOST": "broker.example"}, ""),
            ({"host": "127.0.0.1", "port": 18841, "tls": {"insecure": True}}, {}, "TLS"),
            ("not an object", {}, ""),  # the service itself reports a broken file
        ]
        for broker, env, said in cases:
            with self.subTest(broker=broker, env=env):
                decided = self.decide(broker, env)
                self.assertEqual(decided.returncode, 3, decided.stderr)
                self.assertEqual(decided.stdout, "")
                self.assertIn(said, decided.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.work, "mosquitto.conf")))


if __name__ == "__main__":
    unittest.main()
