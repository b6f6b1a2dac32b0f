#!/usr/bin/env bash
# Builds the service and runs it with the sample conf.ini next to the
# reference backend from examples/, and by default a demo around them: a
# small desktop (TigerVNC's Xvnc with twm, an xterm and a clock) on the VNC
# server that the token "demo-token" names, and a noVNC page (Debian's novnc)
# on its own port. It prints the address to open and waits; Ctrl-C stops
# every process it started.
#   TARN_DEMO=0         the service and the reference backend only
#   TARN_DEMO_PORT=N    the demo page's port (8000)
#   TARN_BIN=PATH       run this built binary instead of building the release one
#   TARN_RUN_DIR=DIR    the working folder: conf.ini (and tokens.txt, when there
#                       is one) are taken from it, copied from examples/ when
#                       missing (build/run)
# A real deployment points `server` in its own conf.ini at its own backend.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

demo=${TARN_DEMO:-1}
page_port=${TARN_DEMO_PORT:-8000}
rundir=${TARN_RUN_DIR:-$root/build/run}

say() { echo "run.sh: $*" >&2; }
die() { say "$*"; exit 1; }

# --- what is needed, installed only when missing --------------------------
bash scripts/deps.sh build
command -v python3 >/dev/null || bash scripts/deps.sh test
if [ "$demo" != 0 ]; then
  pkgs=(tigervnc-standalone-server x11-xserver-utils xterm twm x11-apps xfonts-base novnc)
  missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing for the demo: ${missing[*]}"
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# --- the settings: conf.ini and the tokens ---------------------------------
mkdir -p "$rundir"
rundir=$(cd "$rundir" && pwd)
[ -f "$rundir/conf.ini" ] || cp examples/conf.ini "$rundir/conf.ini"
tokens=$rundir/tokens.txt
[ -f "$tokens" ] || tokens=$root/examples/tokens.txt
ini() { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\([^[:space:];]*\).*/\1/p" "$rundir/conf.ini" | head -1; }
key=$(ini key)
svc_port=$(ini port)
server=$(ini server)
[[ $svc_port =~ ^[0-9]+$ ]] || die "$rundir/conf.ini: no port = N under [websocket]"
# The reference backend stands in for the backend that `server` names when
# that is a plain HTTP address on loopback.
backend_port=""
if [[ $server =~ ^http://(127\.0\.0\.1|localhost):([0-9]+)/?$ ]]; then
  backend_port=${BASH_REMATCH[2]}
else
  say "server = $server is not http://127.0.0.1:PORT; the reference backend is not started"
fi
vnc_port=""
if [ "$demo" != 0 ]; then
  vnc=$(awk '$1 == "demo-token" { print $2 }' "$tokens" | tail -1)
  [[ $vnc =~ ^127\.0\.0\.1:([0-9]+)$ ]] ||
    die "$tokens: the demo needs a line \"demo-token 127.0.0.1:PORT\" (found \"${vnc:-nothing}\")"
  vnc_port=${BASH_REMATCH[1]}
fi

# --- a second run, or anything else on our ports, is named before we start --
holder() {
  local who
  who=$(ss -Hltnp "sport = :$1" 2>/dev/null | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -1 |
    sed 's/users:(("\([^"]*\)",pid=\([0-9]*\)/\1 (pid \2)/')
  if [ -n "$who" ]; then echo "$who"; elif ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; then echo "another process"; fi
}
blocked=()
check_port() {
  local port=$1 what=$2 who
  who=$(holder "$port")
  [ -z "$who" ] || blocked+=("port $port ($what) is taken by $who")
}
check_port "$svc_port" "the service, [websocket] port in $rundir/conf.ini"
[ -z "$backend_port" ] || check_port "$backend_port" "the reference backend, server in $rundir/conf.ini"
if [ "$demo" != 0 ]; then
  check_port "$vnc_port" "the demo's VNC server, demo-token in $tokens"
  check_port "$page_port" "the demo page, TARN_DEMO_PORT"
fi
if [ ${#blocked[@]} -gt 0 ]; then
  for b in "${blocked[@]}"; do say "$b"; done
  die "is scripts/run.sh running already? Stop it with Ctrl-C in its terminal, or free the ports (TARN_DEMO=0 runs without the demo's)"
fi

# --- the service binary -----------------------------------------------------
if [ -n "${TARN_BIN:-}" ]; then
  [ -x "$TARN_BIN" ] || die "TARN_BIN=$TARN_BIN is not an executable"
  bin=$TARN_BIN
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target tarnbox-wsvnc
  bin=$root/build/release/src/tarnbox-wsvnc
fi

# --- every process started is a group of its own, stopped on exit ------------
logs=$rundir/logs
pids=()
names=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  # up to 5 s to go, then forced
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 -- "-$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  pids=()
}
trap cleanup EXIT
trap 'echo >&2; say "stopping"; exit 130' INT
trap 'exit 143' TERM

# start NAME LOG CMD...: CMD in $rundir as the leader of a new session (its
# pid is its group's id); LOG "-" leaves its output on this terminal.
start() {
  local name=$1 out=$2; shift 2
  if [ "$out" = - ]; then
    (cd "$rundir" && exec setsid "$@") &
  else
    (cd "$rundir" && exec setsid "$@") >"$out" 2>&1 </dev/null &
  fi
  pids+=($!)
  names+=("$name")
}

# wait_port NAME PORT LOG: waits (20 s at most) until 127.0.0.1:PORT accepts.
wait_port() {
  local name=$1 port=$2 out=$3
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  say "$name did not listen on 127.0.0.1:$port"
  [ "$out" = - ] || tail -n 20 "$out" >&2
  exit 1
}

if [ "$demo" != 0 ]; then
  mkdir -p "$logs"
  display=1
  while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
  start xvnc "$logs/xvnc.log" Xvnc ":$display" -geometry 1024x640 -depth 24 -rfbport "$vnc_port" -localhost \
    -SecurityTypes None -nolisten tcp -desktop "tarnbox-wsvnc demo"
  wait_port "the demo's VNC server (Xvnc :$display)" "$vnc_port" "$logs/xvnc.log"
  export DISPLAY=:$display
  timeout 10 xsetroot -solid '#2b4a6f' || true
  start twm "$logs/twm.log" env LC_ALL=C twm -f "$root/examples/demo/twmrc"
  # placed where the geometry says, so twm does not ask for a click
  start xterm "$logs/xterm.log" xterm -geometry 80x24+24+24 -bg white -fg black -T "xterm on Xvnc :$display" \
    -e bash -c 'printf "This desktop is Xvnc on 127.0.0.1:%s, seen through tarnbox-wsvnc.\nType here.\n\n" "$1"; PS1="demo\$ " exec bash --norc -i' _ "$vnc_port"
  start xclock "$logs/xclock.log" xclock -update 1 -geometry 200x200-40+40
fi

if [ -n "$backend_port" ]; then
  start backend - python3 "$root/examples/reference_backend.py" --listen "127.0.0.1:$backend_port" \
    --key "$key" --tokens "$tokens"
  wait_port "the reference backend" "$backend_port" -
fi

start service - "$bin"
wait_port "tarnbox-wsvnc" "$svc_port" -

if [ "$demo" != 0 ]; then
  page=$rundir/demo-page
  rm -rf "$page"
  mkdir -p "$page"
  cp examples/demo/index.html examples/demo/demo.js "$page/"
  ln -s /usr/share/novnc "$page/novnc"
  printf 'window.demoConfig = { port: %s, token: "demo-token" };\n' "$svc_port" >"$page/config.js"
  start page "$logs/page.log" python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$page"
  wait_port "the demo page" "$page_port" "$logs/page.log"
  echo "open http://127.0.0.1:$page_port/ — a desktop through tarnbox-wsvnc on :$svc_port (Ctrl-C stops it all)"
fi

# Runs until Ctrl-C, or until one of the processes ends by itself.
set +e
wait -n -p ended "${pids[@]}"
status=$?
set -e
for i in "${!pids[@]}"; do
  [ "${pids[$i]}" = "${ended:-}" ] && say "${names[$i]} ended (status $status); stopping the rest"
done
exit "$status"
