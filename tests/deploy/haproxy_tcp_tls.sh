#!/usr/bin/env bash
# deploy/haproxy-tcp.cfg run for real: HAProxy in TCP mode passes wss:// viewers,
# behind a PROXY v2 header, to an instance that ends TLS itself. A viewer from
# 127.0.0.2 makes round trips through it, checked byte for byte by the load
# tool; the instance's close line must name 127.0.0.2 (HAProxy reaches it from
# 127.0.0.1), and HAProxy's check of /readyz must find the instance up.
# Needs TARN_BIN (the service) and TARN_LOAD (bench/tarn-load); ctest sets both.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${TARN_BIN:?the service binary}" "${TARN_LOAD:?the load tool binary}"
TARN_BIN=$(realpath "$TARN_BIN") TARN_LOAD=$(realpath "$TARN_LOAD")
command -v haproxy >/dev/null || { echo "haproxy is missing (scripts/deps.sh test installs it)" >&2; exit 1; }

die() { echo "haproxy_tcp_tls: $*" >&2; exit 1; }
# shellcheck source=../../scripts/lib/proc.sh
source "$root/scripts/lib/proc.sh"
# shellcheck source=../../scripts/lib/fixtures.sh
source "$root/scripts/lib/fixtures.sh"
work=$(mktemp -d /tmp/tarnbox-haproxy-tcp.XXXXXX)
trap 'stop_tracked; rm -rf "$work"' EXIT

make_test_pki "$work" DNS:localhost

read -r vnc be svc metrics front <<<"$(free_ports 5)"
"$TARN_LOAD" backend --connect "$be" --answer "127.0.0.1:$vnc" --limit 120 >"$work/backend.log" 2>&1 &
track_pid $!

write_conf "$work/conf.ini" "$svc" "$be" test-key
cat >>"$work/conf.ini" <<CONF
[tls]
certificate = $work/leaf.pem
private_key = $work/key.pem
[clients]
trusted_proxies = 127.0.0.1/32
proxy_protocol = true
[operations]
metrics = 127.0.0.1:$metrics
audit = true
CONF
(cd "$work" && exec "$TARN_BIN" >"$work/service.out" 2>"$work/service.err") &
track_pid $!

# the shipped file with its listen address and instances replaced
cfg=$(<"$root/deploy/haproxy-tcp.cfg")
subst() { replace_once cfg deploy/haproxy-tcp.cfg "$@"; }
subst 'log /dev/log local0 notice' '# no syslog in the test'
# room within this machine's descriptor limit, and a socket to ask for the instance's state
subst 'maxconn 200000' "maxconn 1000
    stats socket $work/haproxy.sock"
subst 'bind :443' "bind 127.0.0.1:$front"
subst 'check port 9120' "check port $metrics"
subst 'server wsvnc1 10.0.0.11:8080' "server wsvnc1 127.0.0.1:$svc"
subst 'server wsvnc2 10.0.0.12:8080' '# one instance'
subst 'server wsvnc3 10.0.0.13:8080' '# one instance'
printf '%s\n' "$cfg" >"$work/haproxy.cfg"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
track_pid $!

for p in "$be" "$svc" "$metrics" "$front"; do wait_for_port "$p" 20 || { cat "$work"/*.log "$work/service.err" >&2; die "no listener on $p"; }; done

# HAProxy's own check of /readyz on the metrics port marks the instance up (first check within 2 s)
up=
for ((i = 0; i < 150; i++)); do
  state=$(python3 -S - "$work/haproxy.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"show servers state wsvnc\n")
out = b""
while chunk := s.recv(65536):
    out += chunk
# columns: be_id be_name srv_id srv_name srv_addr srv_op_state ... srv_check_result (col 9) ...
for line in out.decode().splitlines():
    f = line.split()
    if len(f) > 9 and f[3] == "wsvnc1":
        print(f[5], f[9])
PY
)
  # operational state 2 (running) after a passed check (check result 6: "check passed")
  if [[ $state == "2 6" ]]; then up=1; break; fi
  sleep 0.1
done
[[ -n $up ]] || { cat "$work/haproxy.log" >&2; die "HAProxy never saw the instance's /readyz pass (last state: $state)"; }

line=$("$TARN_LOAD" rtt --relays 1 --warmup 0.2 --seconds 1 --sources 1 --connect "$front" --vnc-port "$vnc" \
  --tls-ca "$work/ca.pem" --tls-name localhost) || die "the load tool failed: $line"
python3 -S -c 'import json, sys; r = json.loads(sys.argv[1]); sys.exit(0 if "error" not in r and r["samples"] > 0 else 1)' \
  "$line" || die "no checked round trip through HAProxy: $line"

# the relay's close line names the viewer the header carried, not HAProxy
for ((i = 0; i < 100; i++)); do grep -q '^close VNC: ' "$work/service.out" && break; sleep 0.1; done
grep -q '^close VNC: source=127\.0\.0\.2:[0-9]*, ' "$work/service.out" ||
  { cat "$work/service.out" "$work/service.err" >&2; die "the close line does not name the viewer 127.0.0.2"; }
echo "haproxy_tcp_tls: round trips through HAProxy (TCP, PROXY v2) to native TLS; the close line names 127.0.0.2"
