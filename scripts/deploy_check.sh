#!/usr/bin/env bash
# Static checks of the shipped deployment examples, offline:
# - deploy/haproxy.cfg passes `haproxy -c` (with a certificate made here in
#   place of the example's path);
# - deploy/kubernetes renders with `kubectl kustomize`, and its probes, grace
#   period and ports agree with the conf.ini that it mounts
#   (scripts/deploy/kube_check.py, which also proves that broken variants fail).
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

if ! command -v kubectl >/dev/null; then
  die "kubectl is missing: it is not a Debian package; install it from the Kubernetes project's apt repository (only 'kubectl kustomize' is used, offline)"
fi
timeout 60 kubectl kustomize deploy/kubernetes >"$tmp/kubernetes.yaml" || die "kubectl kustomize deploy/kubernetes failed"
timeout 60 python3 scripts/deploy/kube_check.py --self-test <"$tmp/kubernetes.yaml"
