#!/usr/bin/env bash
# Builds everything and runs every test (unit, socket, service and, when its
# tools are installed by the e2e step, the browser end-to-end suite).
# Installs what it needs first; does nothing extra when it is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test
preset=${TARN_PRESET:-debug}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" "$@"
