#!/usr/bin/env bash
# The demo's own test (e2e/demo.test.mjs): scripts/run.sh as a newcomer runs
# it, opened in headless Chromium, stopped with Ctrl-C.
# Environment:
#   TARN_BIN=PATH   the service binary run.sh runs (default: run.sh builds the release one)
#   DEMO_PNG=PATH   also save the screenshot there (docs/demo.png refreshes the README's)
# The screenshot is kept as build/e2e-artifacts/demo.png.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

# run.sh installs the desktop's packages; the browser and its driver are ours
if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed" || ! command -v node >/dev/null; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  timeout 600 $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive timeout 900 $sudo apt-get install -y -qq --no-install-recommends \
    chromium nodejs npm >/dev/null
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && timeout 300 npm ci --no-audit --no-fund --loglevel=error) >&2
fi
export E2E_ARTIFACTS=$root/build/e2e-artifacts
exec timeout -s INT 300 node --test --test-reporter=tap "$here/demo.test.mjs"
