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


def render(path):
    # The objects that kubectl kustomize makes of a directory, by kind, and
    # what it printed beside them (a warning of a deprecated field, say).
    kubectl = shutil.which("kubectl")
    if not kubectl:
        raise unittest.SkipTest("no kubectl")
    done = subprocess.run([kubectl, "kustomize", os.path.join(ROOT, "deploy", "kubernetes", *path)],
                          capture_output=True, text=True)
    if done.returncode != 0 and "replacements" in done.stderr:
        raise unittest.SkipTest("this kubectl's kustomize predates replacements: " + done.stderr[:200])
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    objects = {}
    for doc in yaml.safe_load_all(done.stdout):
        objects.setdefault(doc["kind"], []).append(doc)
    return objects, done.stderr


def by_name(items):
    return {item["name"]: item for item in items}


class KubernetesFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.objects, cls.warnings = render([])

    def one(self, kind):
        self.assertEqual(len(self.objects.get(kind, [])), 1, kind)
        return self.objects[kind][0]

    def test_rendering_warns_of_nothing(self):
        self.assertEqual(self.warnings.strip(), "")

    def test_the_pods_run_unprivileged_and_are_probed_on_the_health_check(self):
        sts = self.one("StatefulSet")
        pod = sts["spec"]["template"]["spec"]
        container = pod["containers"][0]
        security = pod["securityContext"]
        self.assertIs(security["runAsNonRoot"], True)
        self.assertIsInstance(security["runAsUser"], int)
        self.assertNotEqual(security["runAsUser"], 0)
        self.assertEqual(security["seccompProfile"]["type"], "RuntimeDefault")
        own = container["securityContext"]
        self.assertIs(own["allowPrivilegeEscalation"], False)
        self.assertIs(own["readOnlyRootFilesystem"], True)
        self.assertEqual(own["capabilities"]["drop"], ["ALL"])
        # The image runs as that same numeric user.
        with open(os.path.join(ROOT, "Dockerfile")) as f:
            users = [line.split()[1] for line in f if line.startswith("USER ")]
        self.assertEqual(users, [f"{security['runAsUser']}:{security['runAsGroup']}"])
        # Where it could write, a volume of its own.
        volumes = by_name(pod["volumes"])
        for mount in container["volumeMounts"]:
            if not mount.get("readOnly"):
                self.assertIn("emptyDir", volumes[mount["name"]], mount)
        for probe in ("readinessProbe", "livenessProbe"):
            self.assertEqual(container[probe]["httpGet"]["path"], "/healthz", probe)
            self.assertEqual(container[probe]["httpGet"]["port"], "http", probe)
        self.assertEqual(set(container["resources"]["limits"]), {"cpu", "memory"})
        # The access token from a Secret, when there is one.
        token = by_name(container["env"])["UVIVI_API_TOKEN"]["valueFrom"]["secretKeyRef"]
        self.assertIs(token["optional"], True)
        budget = self.one("PodDisruptionBudget")
        self.assertEqual(budget["apiVersion"], "policy/v1")
        self.assertTrue(budget["spec"]["selector"]["matchLabels"].items()
                        <= sts["spec"]["template"]["metadata"]["labels"].items())

    def test_the_shard_count_is_set_in_one_place(self):
        with open(os.path.join(ROOT, "deploy", "kubernetes", "base", "kustomization.yaml")) as f:
            kustomization = yaml.safe_load(f)
        count = kustomization["replicas"][0]["count"]
        sts = self.one("StatefulSet")
        env = by_name(sts["spec"]["template"]["spec"]["containers"][0]["env"])
        self.assertEqual(sts["spec"]["replicas"], count)
        self.assertEqual(env["UVIVI_SHARD_COUNT"]["value"], str(count))

    def test_the_objects_and_how_they_refer_to_each_other(self):
        self.assertEqual(set(self.objects), {"StatefulSet", "Service", "ConfigMap", "Secret", "PodDisruptionBudget"})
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
        # Ports, resources, the scrape annotations.
        self.assertEqual({p["name"]: p["containerPort"] for p in container["ports"]}, {"http": 8201})
        self.assertIn("cpu", container["resources"]["requests"])
        self.assertIn("memory", container["resources"]["requests"])
        annotations = pod["metadata"]["annotations"]
        self.assertEqual(annotations["prometheus.io/scrape"], "true")
        self.assertEqual(annotations["prometheus.io/port"], "8201")
        self.assertEqual(annotations["prometheus.io/path"], "/metrics")


class KubernetesWithBrokerTest(unittest.TestCase):
    def test_the_overlay_brings_the_broker_that_the_settings_name(self):
        objects, warnings = render(["overlays", "with-broker"])
        self.assertEqual(warnings.strip(), "")
        services = {s["metadata"]["name"]: s for s in objects["Service"]}
        deployment = objects["Deployment"][0]
        config = objects["ConfigMap"][0]
        secret = objects["Secret"][0]
        broker = json.loads(config["data"]["broker.json"])
        # broker.json's host is the broker's Service, on the port it serves.
        service = services[broker["host"]]
        self.assertEqual(service["spec"]["ports"][0]["port"], broker.get("port", 1883))
        pod = deployment["spec"]["template"]
        self.assertTrue(service["spec"]["selector"].items() <= pod["metadata"]["labels"].items())
        container = pod["spec"]["containers"][0]
        self.assertEqual({p["name"]: p["containerPort"] for p in container["ports"]}, {"mqtt": 1883})
        # Its login is the simulator's: the user of broker.json, the password
        # of the one Secret both read.
        env = by_name(container["env"])
        self.assertEqual(env["MQTT_USER"]["value"], broker["username"])
        ref = env["MQTT_PASSWORD"]["valueFrom"]["secretKeyRef"]
        self.assertEqual(ref["name"], secret["metadata"]["name"])
        sts = objects["StatefulSet"][0]
        simulator = by_name(sts["spec"]["template"]["spec"]["containers"][0]["env"])
        self.assertEqual(simulator["UVIVI_MQTT_PASSWORD"]["valueFrom"]["secretKeyRef"], ref)
        self.assertEqual(pod["spec"]["securityContext"]["seccompProfile"]["type"], "RuntimeDefault")
        self.assertIs(container["securityContext"]["allowPrivilegeEscalation"], False)
        self.assertEqual(container["securityContext"]["capabilities"]["drop"], ["ALL"])


class ComposeShardsTest(unittest.TestCase):
    def test_the_simulator_waits_for_a_healthy_broker(self):
        with open(os.path.join(ROOT, "compose.yaml")) as f:
            compose = yaml.safe_load(f)
        services = compose["services"]
        self.assertIn("mosquitto_sub", services["broker"]["healthcheck"]["test"][1])
        for name, s in services.items():
            if name == "broker":
                continue
            self.assertEqual(s["depends_on"]["broker"]["condition"], "service_healthy", name)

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
            # The simulator's one image, not a build of their own.
            self.assertNotIn("build", s, name)
            self.assertEqual(s["image"], compose["services"]["simulator"]["image"], name)
            self.assertIn("healthcheck", s)
        self.assertEqual(indices, set(range(len(shards))))
        self.assertEqual(len(ports), len(shards))
        # Without the profile, the file runs as it always has.
        self.assertEqual({n for n, s in compose["services"].items() if "profiles" not in s}, {"broker", "simulator"})


if __name__ == "__main__":
    unittest.main()
