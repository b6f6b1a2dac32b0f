#!/usr/bin/env bash
# Static checks of the shipped deployment examples, offline:
# - deploy/haproxy.cfg passes `haproxy -c` (with a certificate made here in
#   place of the example's path), and so does deploy/haproxy-tcp.cfg (it is
#   also run for real in front of native TLS by tests/deploy/haproxy_tcp_tls.sh);
# - deploy/kubernetes renders with `kubectl kustomize`, and its probes, grace
#   period and ports agree with the conf.ini that it mounts
#   (scripts/deploy/kube_check.py, which also proves that broken variants fail);
# - deploy/prometheus: the scrape examples pass `promtool check config`, the
#   alerting rules `promtool check rules` and their unit tests `promtool test
#   rules`, and the dashboard is JSON that Grafana imports (its queries are run
#   against a live service by tests/prometheus/kit_test.py).
# The nginx front is run for real by the browser suite (e2e/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "deploy: $*"; }
die() { echo "deploy: $*" >&2; exit 1; }

tmp=$(mktemp -d /tmp/tarnbox-deploy.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

command -v haproxy >/dev/null || die "haproxy is missing (scripts/deps.sh test installs it)"
timeout 60 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
cat "$tmp/cert.pem" "$tmp/key.pem" >"$tmp/haproxy.pem"
cert=/etc/haproxy/certs/vnc.example.org.pem
grep -qF "$cert" deploy/haproxy.cfg || die "deploy/haproxy.cfg no longer names $cert; update this script"
sed "s|$cert|$tmp/haproxy.pem|" deploy/haproxy.cfg >"$tmp/haproxy.cfg"
# -dW: a warning fails the check too
timeout 60 haproxy -c -dW -f "$tmp/haproxy.cfg" >"$tmp/haproxy.log" 2>&1 ||
  { cat "$tmp/haproxy.log" >&2; die "haproxy -c rejects deploy/haproxy.cfg"; }
say "haproxy -c: deploy/haproxy.cfg valid"
timeout 60 haproxy -c -dW -f deploy/haproxy-tcp.cfg >"$tmp/haproxy.log" 2>&1 ||
  { cat "$tmp/haproxy.log" >&2; die "haproxy -c rejects deploy/haproxy-tcp.cfg"; }
say "haproxy -c: deploy/haproxy-tcp.cfg valid"

command -v promtool >/dev/null || die "promtool is missing (scripts/deps.sh test installs prometheus)"
(cd deploy/prometheus && timeout 60 promtool check rules alerts.yml >"$tmp/promtool.log" 2>&1 &&
  timeout 60 promtool check config prometheus.yml >>"$tmp/promtool.log" 2>&1 &&
  timeout 120 promtool test rules alerts_test.yml >>"$tmp/promtool.log" 2>&1) ||
  { cat "$tmp/promtool.log" >&2; die "promtool rejects deploy/prometheus"; }
# Debian's promtool knows no Kubernetes discovery: the variant is checked with
# its discovery stanza swapped for a fixed target, which checks everything else.
k8s=deploy/prometheus/prometheus-kubernetes.yml
grep -qF 'kubernetes_sd_configs:' "$k8s" || die "$k8s no longer discovers pods; update this script"
if ! timeout 60 promtool check config "$k8s" >"$tmp/promtool.log" 2>&1; then
  grep -q 'field kubernetes_sd_configs not found' "$tmp/promtool.log" || { cat "$tmp/promtool.log" >&2; die "promtool rejects $k8s"; }
  # next to a copy of the rules, which it names by a relative path
  cp deploy/prometheus/alerts.yml "$tmp/alerts.yml"
  sed 's/^    kubernetes_sd_configs:$/    static_configs:/; s/^      - role: pod$/      - targets: ["10.1.2.3:9120"]/' "$k8s" \
    >"$tmp/kubernetes.yml"
  timeout 60 promtool check config "$tmp/kubernetes.yml" >"$tmp/promtool.log" 2>&1 ||
    { cat "$tmp/promtool.log" >&2; die "promtool rejects $k8s"; }
fi
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["panels"] and d["title"]' \
  deploy/prometheus/grafana-dashboard.json || die "deploy/prometheus/grafana-dashboard.json does not read"
say "promtool: deploy/prometheus rules, unit tests and scrape configs valid"

if ! command -v kubectl >/dev/null; then
  die "kubectl is missing: it is not a Debian package; install it from the Kubernetes project's apt repository (only 'kubectl kustomize' is used, offline)"
fi
timeout 60 kubectl kustomize deploy/kubernetes >"$tmp/kubernetes.yaml" || die "kubectl kustomize deploy/kubernetes failed"
timeout 60 python3 scripts/deploy/kube_check.py --self-test <"$tmp/kubernetes.yaml"
