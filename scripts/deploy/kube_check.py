#!/usr/bin/env python3
"""Checks rendered Kubernetes manifests (kubectl kustomize output on stdin)
against the conf.ini that they mount:

- each container's readiness probe asks /readyz, and its liveness probe (if
  any) /healthz, on the port of `metrics` in that conf.ini's [operations];
- `metrics` listens on every address, since the kubelet probes the pod's IP;
- terminationGracePeriodSeconds exceeds `drain` plus any preStop pause;
- each Service's target port is the container port of `port` in [websocket].

    kubectl kustomize deploy/kubernetes | kube_check.py
    kube_check.py --self-test < rendered.yaml   # also proves that broken
                                                # variants are caught
Exit status 1 with one line per problem.
"""

import base64
import configparser
import copy
import posixpath
import sys

import yaml


def read_ini(text):
    # the service's dialect: ";" and "#" start a comment, also after a value
    ini = configparser.ConfigParser(comment_prefixes=(";", "#"), inline_comment_prefixes=(";", "#"))
    ini.read_string(text)
    return ini


def port_number(port, container):
    """A probe's or Service's port: a number, or the name of a container port."""
    if isinstance(port, int):
        return port
    for p in container.get("ports", []):
        if p.get("name") == port:
            return p["containerPort"]
    return None


def mounted_conf(pod, container, secrets):
    """The conf.ini that the container reads: conf.ini in its working directory,
    from the Secret mounted there."""
    conf_path = posixpath.join(container.get("workingDir", "/"), "conf.ini")
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    for m in container.get("volumeMounts", []):
        if posixpath.dirname(conf_path) != m["mountPath"].rstrip("/"):
            continue
        secret = volumes.get(m["name"], {}).get("secret")
        if secret and secret.get("secretName") in secrets:
            data = secrets[secret["secretName"]]
            if "conf.ini" in data:
                return base64.b64decode(data["conf.ini"]).decode()
    return None


def check(docs):
    problems = []
    secrets = {d["metadata"]["name"]: d.get("data", {}) for d in docs if d.get("kind") == "Secret"}
    deployments = [d for d in docs if d.get("kind") == "Deployment"]
    if not deployments:
        return ["no Deployment"]
    main_ports = {}
    for dep in deployments:
        name = dep["metadata"]["name"]
        pod = dep["spec"]["template"]["spec"]
        for c in pod["containers"]:
            where = f"{name}/{c['name']}"
            text = mounted_conf(pod, c, secrets)
            if text is None:
                problems.append(f"{where}: no conf.ini from a Secret in its working directory")
                continue
            ini = read_ini(text)
            metrics = ini.get("operations", "metrics", fallback=None)
            drain = ini.get("operations", "drain", fallback=None)
            if metrics is None or drain is None:
                problems.append(f"{where}: conf.ini has no [operations] metrics and drain")
                continue
            host, _, mport = metrics.rpartition(":")
            if host not in ("0.0.0.0", "[::]", ""):
                problems.append(f"{where}: metrics = {metrics} is not reachable on the pod's IP")
            mport = int(mport)
            for probe, path, required in (("readinessProbe", "/readyz", True), ("livenessProbe", "/healthz", False)):
                get = c.get(probe, {}).get("httpGet")
                if get is None:
                    if required:
                        problems.append(f"{where}: no HTTP {probe}")
                    continue
                if get.get("path") != path:
                    problems.append(f"{where}: {probe} asks {get.get('path')}, not {path}")
                got = port_number(get.get("port"), c)
                if got != mport:
                    problems.append(f"{where}: {probe} port {get.get('port')} ({got}) is not the metrics port {mport}")
            pause = c.get("lifecycle", {}).get("preStop", {}).get("sleep", {}).get("seconds", 0)
            grace = pod.get("terminationGracePeriodSeconds", 30)
            if not grace > float(drain) + pause:
                problems.append(f"{where}: terminationGracePeriodSeconds {grace} does not exceed "
                                f"drain {drain} + preStop pause {pause}")
            main_ports[c["name"]] = (ini.getint("websocket", "port"), c)
    for svc in (d for d in docs if d.get("kind") == "Service"):
        for p in svc["spec"].get("ports", []):
            if not any(port_number(p.get("targetPort", p["port"]), c) == port for port, c in main_ports.values()):
                problems.append(f"Service {svc['metadata']['name']}: target port {p.get('targetPort')} "
                                "is no container's [websocket] port")
    return problems


def with_conf(docs, edit):
    """docs with the Secret's conf.ini changed by edit(text)."""
    for d in docs:
        if d.get("kind") == "Secret" and "conf.ini" in d.get("data", {}):
            text = base64.b64decode(d["data"]["conf.ini"]).decode()
            d["data"]["conf.ini"] = base64.b64encode(edit(text).encode()).decode()
    return docs


def pod_of(docs):
    return next(d for d in docs if d.get("kind") == "Deployment")["spec"]["template"]["spec"]


def self_test(docs):
    """Each broken variant of the rendered manifests must be caught."""
    def probe(docs, key, value):
        pod_of(docs)["containers"][0]["readinessProbe"]["httpGet"][key] = value
        return docs

    def grace(docs, seconds):
        pod_of(docs)["terminationGracePeriodSeconds"] = seconds
        return docs

    cases = [
        ("readiness on /healthz", lambda d: probe(d, "path", "/healthz")),
        ("readiness on the viewers' port", lambda d: probe(d, "port", "ws")),
        ("grace equal to the drain", lambda d: grace(d, 30)),
        ("grace above the drain but not the drain and the pause", lambda d: grace(d, 33)),
        ("a longer drain in conf.ini", lambda d: with_conf(d, lambda t: t.replace("drain = 30", "drain = 60"))),
        ("metrics moved in conf.ini", lambda d: with_conf(d, lambda t: t.replace(":9120", ":9121"))),
        ("metrics on loopback", lambda d: with_conf(d, lambda t: t.replace("0.0.0.0:9120", "127.0.0.1:9120"))),
        ("conf.ini mounted elsewhere",
         lambda d: [m.update(mountPath="/conf") for m in pod_of(d)["containers"][0]["volumeMounts"]] and d),
    ]
    failed = []
    for name, breaks in cases:
        broken = breaks(copy.deepcopy(docs))
        if broken is None or not check(broken):
            failed.append(name)
    return failed


def main():
    docs = [d for d in yaml.safe_load_all(sys.stdin) if d]
    problems = check(docs)
    for p in problems:
        print(f"kube_check: {p}", file=sys.stderr)
    if problems:
        return 1
    if "--self-test" in sys.argv:
        missed = self_test(docs)
        for name in missed:
            print(f"kube_check: a broken variant passed: {name}", file=sys.stderr)
        if missed:
            return 1
    print(f"kube_check: {sum(d.get('kind') == 'Deployment' for d in docs)} Deployment(s): "
          "probes on /readyz at the metrics port, grace above the drain")
    return 0


if __name__ == "__main__":
    sys.exit(main())
