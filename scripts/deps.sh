#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing
# when they are all present already.  Usage: scripts/deps.sh [build|test]
# (the browser suite installs its own tools: e2e/run.sh; kubectl, which Debian
# does not package, is the machine's own: scripts/deploy_check.sh)
set -euo pipefail
what=${1:-test}

build_pkgs=(g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libfmt-dev libjemalloc-dev libhiredis-dev)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev python3 curl clang-format clang-tidy
  dpkg-dev lintian systemd strace haproxy openssl python3-yaml python3-websockets prometheus redis-server
  tigervnc-standalone-server)

pkgs=("${build_pkgs[@]}")
case "$what" in
  build) ;;
  test) pkgs+=("${test_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
