#!/usr/bin/env bash
# Builds the service and runs it with the sample conf.ini next to the
# reference backend from examples/, so a viewer can connect end to end:
#   ws://127.0.0.1:8080/websockify?name=me&time=0&token=demo-token
# A real deployment points `server` in its own conf.ini at its own backend.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh build
command -v python3 >/dev/null || bash scripts/deps.sh test
cmake --preset release >/dev/null
cmake --build --preset release --target tarnbox-wsvnc

rundir=$root/build/run
mkdir -p "$rundir"
cp -n examples/conf.ini "$rundir/conf.ini" 2>/dev/null || true
key=$(sed -n 's/^[[:space:]]*key[[:space:]]*=[[:space:]]*//p' "$rundir/conf.ini" | head -1)
python3 examples/reference_backend.py --listen 127.0.0.1:9000 --key "$key" --tokens examples/tokens.txt &
backend=$!
trap 'kill $backend 2>/dev/null' EXIT
cd "$rundir"
"$root/build/release/src/tarnbox-wsvnc"
