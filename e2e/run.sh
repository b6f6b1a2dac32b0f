#!/usr/bin/env bash
# End-to-end suite: noVNC in Debian's Chromium -> (nginx TLS ->) tarnbox-wsvnc
# -> TigerVNC's Xvnc, with the reference backend deciding who gets in.
#
# Usage: e2e/run.sh            (builds the service if its binary is missing)
# Environment:
#   E2E_SERVICE=service|websockify   what relays (default: service); websockify
#                                    is a stand-in that proves the harness alone
#   E2E_SERVICE_BIN=PATH             the service binary to test (default: the
#                                    newest of build/{release,debug}/src/tarnbox-wsvnc,
#                                    building the release one when neither exists)
#   E2E_KEEP=1                       keep the work folder (logs, configs)
# Every process started here is stopped on exit, whatever the outcome.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
mode=${E2E_SERVICE:-service}
# The newest binary among the release and debug builds, unless one is named.
service_bin=${E2E_SERVICE_BIN:-}
if [ -z "$service_bin" ]; then
  for b in "$root"/build/{release,debug}/src/tarnbox-wsvnc; do
    [ -x "$b" ] && { [ -z "$service_bin" ] || [ "$b" -nt "$service_bin" ]; } && service_bin=$b
  done
  : "${service_bin:=$root/build/release/src/tarnbox-wsvnc}"
fi
artifacts=$root/build/e2e-artifacts
key=e2e-shared-key-7c41

log() { echo "e2e: $*" >&2; }
die() { log "$*"; exit 1; }

case "$mode" in service|websockify) ;; *) die "E2E_SERVICE must be service or websockify" ;; esac

# --- what the suite needs, installed only when missing ------------------------
pkgs=(tigervnc-standalone-server x11-xserver-utils xterm xfonts-base chromium nginx openssl libnss3-tools)
[ "$mode" = websockify ] && pkgs+=(websockify)
command -v node >/dev/null || pkgs+=(nodejs npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  timeout 600 $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive timeout 900 $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
if [ ! -d "$here/node_modules/@novnc/novnc/core" ] || [ ! -d "$here/node_modules/playwright-core" ]; then
  log "installing npm packages"
  (cd "$here" && timeout 300 npm ci --no-audit --no-fund --loglevel=error) >&2
fi

if [ "$mode" = service ] && [ ! -x "$service_bin" ]; then
  [ -f "$root/src/main.cpp" ] || die "no service binary at $service_bin and no src/main.cpp to build it"
  log "building the service"
  (cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target tarnbox-wsvnc) >&2
fi

# --- bookkeeping: a work folder and every pid we start --------------------------
# shellcheck source=../scripts/lib/proc.sh
source "$root/scripts/lib/proc.sh"
# shellcheck source=../scripts/lib/nginx.sh
source "$root/scripts/lib/nginx.sh"
# shellcheck source=../scripts/lib/fixtures.sh
source "$root/scripts/lib/fixtures.sh"
work=$(mktemp -d /tmp/tarnbox-e2e.XXXXXX)
cleanup() {
  # Each process leads its own group, so forked helpers go with it.
  stop_tracked
  if [ -z "${E2E_KEEP:-}" ]; then rm -rf "$work"; else log "work folder kept: $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NAME DIR CMD...: runs CMD in DIR in the background as the leader of a
# new session (so its pid is its group id), output to $work/NAME.log.
start() {
  local name=$1 dir=$2; shift 2
  (cd "$dir" && exec setsid "$@") >"$work/$name.log" 2>&1 &
  track_group $!
  disown $!  # ours to stop, not bash's to report
  eval "pid_${name//-/_}=$!"
}

# wait_port NAME PORT: waits (15 s at most) until 127.0.0.1:PORT accepts.
wait_port() {
  local name=$1 port=$2
  wait_for_port "$port" 15 2>/dev/null && return 0
  log "$name did not listen on 127.0.0.1:$port within 15 s; its log:"
  tail -n 30 "$work/$name.log" >&2 || true
  exit 1
}

# Distinct free loopback ports, all held at once while being chosen.
read -r p_vnc p_vnc_idle p_backend p_svc_a p_svc_b p_svc_c p_tls p_native <<<"$(free_ports 8)"

# A free X display number at or above n.
free_display() {
  local n=$1
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  echo "$n"
}

# --- the desktops: one for the active cases, one left alone for the idle case -
start_desktop() {
  local name=$1 disp=$2 port=$3 colour=$4
  start "$name" "$work" Xvnc ":$disp" -geometry 800x600 -depth 24 -rfbport "$port" -localhost \
    -SecurityTypes None -nolisten tcp -desktop "e2e-$name"
  wait_port "$name" "$port"
  timeout 10 xsetroot -display ":$disp" -solid "$colour"
}
d_main=$(free_display 57)
start_desktop xvnc "$d_main" "$p_vnc" '#336699'
d_idle=$(free_display $((d_main + 1)))
start_desktop xvnc-idle "$d_idle" "$p_vnc_idle" '#993366'
# With no window manager the xterm keeps the place the geometry asks for.
start xterm "$work" xterm -display ":$d_main" -geometry 60x12+40+40 -bg white -fg black

# --- the reference backend --------------------------------------------------------
cat >"$work/tokens.txt" <<EOF
# token  VNC server
desk       127.0.0.1:$p_vnc
idle-desk  127.0.0.1:$p_vnc_idle
EOF
: >"$work/backend.jsonl"
start backend "$work" python3 "$root/examples/reference_backend.py" \
  --listen "127.0.0.1:$p_backend" --key "$key" --tokens "$work/tokens.txt" --log "$work/backend.jsonl"
wait_port backend "$p_backend"

# --- the service instances: a and b behind nginx, c for the kill case --------------
# start_service NAME PORT [CONF]: CONF is added to the service's conf.ini.
start_service() {
  local name=$1 port=$2 extra=${3:-} dir="$work/$1"
  mkdir -p "$dir"
  if [ "$mode" = service ]; then
    write_conf "$dir/conf.ini" "$port" "$p_backend" "$key"
    printf '%b' "$extra" >>"$dir/conf.ini"
    start "$name" "$dir" "$service_bin"
  else
    # The stand-in maps the same tokens without a backend.
    sed -n 's/^\([^#][^ ]*\) *\(.*\)$/\1: \2/p' "$work/tokens.txt" >"$dir/tokens.cfg"
    start "$name" "$dir" websockify --token-plugin TokenFile --token-source "$dir/tokens.cfg" \
      "127.0.0.1:$port"
  fi
  wait_port "$name" "$port"
}
# a and b trust nginx, which reaches them from 127.0.0.2 (below), to name the
# browser (127.0.0.1): their audit lines must show the browser's address
behind_nginx='[operations]\naudit = true\n[clients]\ntrusted_proxies = 127.0.0.2/32\n'
start_service svc-a "$p_svc_a" "$behind_nginx"
start_service svc-b "$p_svc_b" "$behind_nginx"
start_service svc-c "$p_svc_c"

# --- a test CA that the browser trusts for the run, and the served certificate ------
ngx=$work/nginx
mkdir -p "$ngx/tmp" "$ngx/logs"
pki=$work/pki
make_test_pki "$pki" IP:127.0.0.1
# Chromium on Linux takes user trust anchors from the NSS database under $HOME.
browser_home=$work/browser-home
mkdir -p "$browser_home/.pki/nssdb"
timeout 60 certutil -d "sql:$browser_home/.pki/nssdb" -N --empty-password
timeout 60 certutil -d "sql:$browser_home/.pki/nssdb" -A -t "C,," -n "tarnbox e2e CA" -i "$pki/ca.pem"

# --- the service speaking TLS itself: [tls] with the same pair ---------------------
if [ "$mode" = service ]; then
  mkdir -p "$work/svc-tls"
  write_conf "$work/svc-tls/conf.ini" "$p_native" "$p_backend" "$key"
  printf '[tls]\ncertificate = %s\nprivate_key = %s\n' "$pki/fullchain.pem" "$pki/key.pem" >>"$work/svc-tls/conf.ini"
  start svc-tls "$work/svc-tls" "$service_bin"
else
  sed -n 's/^\([^#][^ ]*\) *\(.*\)$/\1: \2/p' "$work/tokens.txt" >"$work/svc-tls.cfg"
  start svc-tls "$work" websockify --cert "$pki/fullchain.pem" --key "$pki/key.pem" --ssl-only \
    --token-plugin TokenFile --token-source "$work/svc-tls.cfg" "127.0.0.1:$p_native"
fi
wait_port svc-tls "$p_native"

# --- nginx as the TLS front ----------------------------------------------------------
# The shipped front, deploy/nginx-tls.conf, with its listen address, instances,
# certificate and log paths replaced and nginx's address toward the instances
# set: each must be found exactly once, so that a
# change to the shipped file cannot silently leave the suite testing something else.
site=$(<"$root/deploy/nginx-tls.conf")
subst() { replace_once site deploy/nginx-tls.conf "$@"; }
subst 'listen 443 ssl;' "listen 127.0.0.1:$p_tls ssl;"
subst 'server 127.0.0.1:8080;' "server 127.0.0.1:$p_svc_a;"
subst 'server 127.0.0.1:8081;' "server 127.0.0.1:$p_svc_b;"
# nginx's own address toward the instances differs from the browser's
subst 'proxy_pass http://tarnbox_wsvnc;' 'proxy_pass http://tarnbox_wsvnc;
        proxy_bind 127.0.0.2;'
subst /etc/ssl/certs/vnc.example.org.pem "$pki/fullchain.pem"
subst /etc/ssl/private/vnc.example.org.key "$pki/key.pem"
subst /var/log/nginx/tarnbox-wsvnc.access.log "$ngx/logs/access.log"
subst /var/log/nginx/tarnbox-wsvnc.error.log "$ngx/logs/tls-error.log"
printf '%s\n' "$site" >"$ngx/tarnbox-wsvnc.conf"
# Around it, what a system's own nginx.conf gives: a process, temp paths, http.
nginx_main_conf "$ngx" 1 256 "" "access_log off;"
start nginx "$ngx" nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/logs/error.log" -g 'daemon off; user root;'
wait_port nginx "$p_tls"

# --- the cases -----------------------------------------------------------------------
mkdir -p "$artifacts"
relay=$mode; [ "$mode" = service ] && relay=$service_bin
log "ready: desktops :$d_main :$d_idle, relay=$relay, a=$p_svc_a b=$p_svc_b c=$p_svc_c tls=$p_tls"
export E2E_MODE=$mode E2E_ROOT=$root E2E_WORK=$work E2E_ARTIFACTS=$artifacts
export E2E_DISPLAY=":$d_main" E2E_IDLE_DISPLAY=":$d_idle"
export E2E_PORT_A=$p_svc_a E2E_PORT_B=$p_svc_b E2E_PORT_C=$p_svc_c E2E_PORT_TLS=$p_tls
export E2E_PORT_NATIVE_TLS=$p_native E2E_BROWSER_HOME=$browser_home
export E2E_PID_B=$pid_svc_b E2E_PID_C=$pid_svc_c
export E2E_BACKEND_URL="http://127.0.0.1:$p_backend" E2E_BACKEND_LOG=$work/backend.jsonl E2E_KEY=$key
export E2E_TOKENS=$work/tokens.txt E2E_NGINX_ACCESS_LOG=$ngx/logs/access.log
export E2E_NGINX_ERROR_LOG=$ngx/logs/tls-error.log
export E2E_LOG_A=$work/svc-a.log E2E_LOG_B=$work/svc-b.log
# In the background and waited for, so that a signal to this script cleans up at once.
setsid bash -c 'set -o pipefail; node --test --test-reporter=tap "$1" 2>&1 | tee "$2"' \
  _ "$here/cases.test.mjs" "$work/cases.tap" &
runner=$!
track_group "$runner"
# The cases' own waits are bounded; this bounds the whole run as well.
setsid bash -c 'sleep 300; echo "e2e: cases still running after 300 s; stopping them" >&2; kill -TERM -- "-$1"' \
  _ "$runner" &
track_group $!
set +e
wait "$runner"
status=$?
set -e
passed=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$work/cases.tap" | tail -n 1)
failed=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$work/cases.tap" | tail -n 1)
[ -n "$passed" ] || passed=0
[ -n "$failed" ] || failed=$((status == 0 ? 0 : 1))
[ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
if [ "$failed" -gt 0 ]; then
  for f in "$work"/*.log "$ngx/logs/error.log" "$ngx/logs/tls-error.log"; do
    [ -s "$f" ] && { echo "--- $f (last lines)"; tail -n 15 "$f"; } >&2
  done
fi
cleanup
trap - EXIT
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
