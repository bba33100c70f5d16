#!/usr/bin/env python3
"""The deployment files: the Kubernetes objects as kubectl kustomize renders
them, and the compose file's shards, checked as the objects they claim to be."""

import json
import os
import shutil
import subprocess
import unittest

import yaml

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class KubernetesFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kubectl = shutil.which("kubectl")
        if not kubectl:
            raise unittest.SkipTest("no kubectl")
        rendered = subprocess.run([kubectl, "kustomize", os.path.join(ROOT, "deploy", "kubernetes")],
                                  capture_output=True, text=True, check=True).stdout
        cls.objects = {}
        for doc in yaml.safe_load_all(rendered):
            cls.objects.setdefault(doc["kind"], []).append(doc)

    def one(self, kind):
        self.assertEqual(len(self.objects.get(kind, [])), 1, kind)
        return self.objects[kind][0]

    def test_the_objects_and_how_they_refer_to_each_other(self):
        self.assertEqual(set(self.objects), {"StatefulSet", "Service", "ConfigMap", "Secret"})
        sts, svc = self.one("StatefulSet"), self.one("Service")
        config, secret = self.one("ConfigMap"), self.one("Secret")
        self.assertEqual(sts["apiVersion"], "apps/v1")
        pod = sts["spec"]["template"]
        container = pod["spec"]["containers"][0]
        env = {e["name"]: e for e in container["env"]}
        # Shards: one per replica, the index from the pod's name.
        self.assertEqual(env["UVIVI_SHARD_INDEX"]["value"], "hostname")
        self.assertEqual(int(env["UVIVI_SHARD_COUNT"]["value"]), sts["spec"]["replicas"])
        self.assertGreater(sts["spec"]["replicas"], 1)
        # The headless Service selects the pods and is the StatefulSet's.
        self.assertEqual(svc["spec"]["clusterIP"], "None")
        self.assertEqual(sts["spec"]["serviceName"], svc["metadata"]["name"])
        labels = pod["metadata"]["labels"]
        for key, value in svc["spec"]["selector"].items():
            self.assertEqual(labels.get(key), value)
        self.assertEqual(sts["spec"]["selector"]["matchLabels"].items() <= labels.items(), True)
        self.assertEqual(svc["spec"]["ports"][0]["port"], 8201)
        # The password from the Secret, never in the ConfigMap.
        ref = env["UVIVI_MQTT_PASSWORD"]["valueFrom"]["secretKeyRef"]
        self.assertEqual(ref["name"], secret["metadata"]["name"])
        self.assertIn(ref["key"], secret["data"])
        volume = {v["name"]: v for v in pod["spec"]["volumes"]}["settings"]
        self.assertEqual(volume["configMap"]["name"], config["metadata"]["name"])
        mount = {m["name"]: m for m in container["volumeMounts"]}["settings"]
        self.assertEqual(mount["mountPath"], "/etc/devuvivi")
        broker = json.loads(config["data"]["broker.json"])
        self.assertNotIn("password", broker)
        service = json.loads(config["data"]["service.json"])
        self.assertIs(service["log_records"], False)
        # Readiness, resources, the scrape annotations.
        probe = container["readinessProbe"]["httpGet"]
        self.assertEqual(probe["path"], "/allStatus")
        self.assertEqual(probe["port"], "http")
        self.assertEqual({p["name"]: p["containerPort"] for p in container["ports"]}, {"http": 8201})
        self.assertIn("cpu", container["resources"]["requests"])
        self.assertIn("memory", container["resources"]["requests"])
        annotations = pod["metadata"]["annotations"]
        self.assertEqual(annotations["prometheus.io/scrape"], "true")
        self.assertEqual(annotations["prometheus.io/port"], "8201")
        self.assertEqual(annotations["prometheus.io/path"], "/metrics")


class ComposeShardsTest(unittest.TestCase):
    def test_the_shards_profile_numbers_its_shards_apart(self):
        with open(os.path.join(ROOT, "compose.yaml")) as f:
            compose = yaml.safe_load(f)
        shards = {name: s for name, s in compose["services"].items() if "shards" in s.get("profiles", [])}
        self.assertGreater(len(shards), 1)
        indices, ports = set(), set()
        for name, s in shards.items():
            env = s["environment"]
            self.assertEqual(int(env["UVIVI_SHARD_COUNT"]), len(shards), name)
            indices.add(int(env["UVIVI_SHARD_INDEX"]))
            ports.update(p.rsplit(":", 2)[1] for p in s["ports"])
            self.assertEqual(s["build"]["target"], "service")
            self.assertIn("healthcheck", s)
        self.assertEqual(indices, set(range(len(shards))))
        self.assertEqual(len(ports), len(shards))
        # Without the profile, the file runs as it always has.
        self.assertEqual({n for n, s in compose["services"].items() if "profiles" not in s}, {"broker", "simulator"})


if __name__ == "__main__":
    unittest.main()
