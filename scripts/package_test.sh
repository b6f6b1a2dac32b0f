#!/usr/bin/env bash
# Builds the Debian package (release build, preset "package"), checks what it
# holds (files, modes, conffile, dependencies, the unit as in deploy/, the
# sysusers entry), unpacks it into a temporary root with dpkg-deb -x and runs
# the unpacked binary against the reference backend and a fake VNC server
# (under strace when it can, to hold the run against the unit's sandbox), then
# runs lintian on it. Every wait is bounded; the temporary root is removed.
#   TARN_PACKAGE_DEB=path   check this .deb instead of building one
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

say() { echo "package: $*"; }
die() { echo "package: $*" >&2; exit 1; }

for tool in dpkg-deb dpkg-shlibdeps lintian python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/deps.sh test installs it)"
done

deb=${TARN_PACKAGE_DEB:-}
if [ -z "$deb" ]; then
  timeout 300 cmake --preset package >/dev/null
  timeout 1800 cmake --build --preset package
  (cd build/package && rm -f ./*.deb && timeout 300 cpack -G DEB >/dev/null)
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)
  deb=build/package/tarnbox-wsvnc_${version}_$(dpkg --print-architecture).deb
fi
[ -f "$deb" ] || die "no package at $deb"
say "$deb"

tmp=$(mktemp -d /tmp/tarnbox-package.XXXXXX)
# The pids of processes running the unpacked binary (none once its run is over).
left_running() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$tmp/root/usr/bin/tarnbox-wsvnc" ] || continue
    pid=${exe#/proc/}
    echo "${pid%/exe}"
  done
}
cleanup() {
  local pids
  pids=$(left_running)
  # shellcheck disable=SC2086 # one pid a word
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- what the package holds ---------------------------------------------------
dpkg-deb -c "$deb" >"$tmp/contents"
# owner, mode and path of each file that matters
expect=(
  "-rwxr-xr-x root/root ./usr/bin/tarnbox-wsvnc"
  "-rw-r--r-- root/root ./usr/lib/systemd/system/tarnbox-wsvnc.service"
  "-rw-r--r-- root/root ./usr/lib/sysusers.d/tarnbox-wsvnc.conf"
  "-rw-r----- root/root ./etc/tarnbox-wsvnc/conf.ini"
  "-rw-r--r-- root/root ./usr/share/man/man1/tarnbox-wsvnc.1.gz"
  "-rw-r--r-- root/root ./usr/share/doc/tarnbox-wsvnc/copyright"
  "-rw-r--r-- root/root ./usr/share/doc/tarnbox-wsvnc/changelog.gz"
)
for e in "${expect[@]}"; do
  read -r mode owner path <<<"$e"
  awk -v m="$mode" -v o="$owner" -v p="$path" '$1 == m && $2 == o && $6 == p { found = 1 } END { exit !found }' \
    "$tmp/contents" || die "expected $e; the package holds: $(grep -F "$path" "$tmp/contents" || echo nothing)"
done
[ "$(dpkg-deb -f "$deb" Package)" = tarnbox-wsvnc ] || die "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libstdc++6; do
  [[ $depends == *"$lib"* ]] || die "Depends lacks $lib (dpkg-shlibdeps): $depends"
done
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
grep -qx /etc/tarnbox-wsvnc/conf.ini "$tmp/control/conffiles" || die "conf.ini is not a conffile"

dpkg-deb -x "$deb" "$tmp/root"
# The unit in the package is the one in deploy/, unchanged.
cmp -s "$tmp/root/usr/lib/systemd/system/tarnbox-wsvnc.service" deploy/tarnbox-wsvnc.service ||
  die "the packaged unit differs from deploy/tarnbox-wsvnc.service"
unit=$tmp/root/usr/lib/systemd/system/tarnbox-wsvnc.service
# systemd must not kill the process before the drain that the shipped conf.ini suggests ends it.
drain=$(sed -n 's/^[;#]*[[:space:]]*drain[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$tmp/root/etc/tarnbox-wsvnc/conf.ini" | head -n 1)
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s*$/\1/p' "$unit")
if [ -z "$drain" ] || [ -z "$stop" ]; then
  die "no drain in conf.ini ($drain) or no TimeoutStopSec in seconds in the unit ($stop)"
fi
[ "$stop" -gt "$drain" ] || die "TimeoutStopSec=$stop does not exceed the sample drain of $drain s"
grep -qx 'WorkingDirectory=/etc/tarnbox-wsvnc' "$unit" || die "the unit's working directory"
grep -qx 'ExecStart=/usr/bin/tarnbox-wsvnc' "$unit" || die "the unit's ExecStart"
if command -v systemd-analyze >/dev/null; then
  # The unit's syntax, offline: verify exits 0 on an unknown key or a value it
  # cannot read, and only says so, so any output is a failure. ExecStart points
  # at the unpacked binary, which it must find.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$tmp/root/usr/bin/|" "$unit" >"$tmp/tarnbox-wsvnc.service"
  timeout 60 systemd-analyze verify --man=no "$tmp/tarnbox-wsvnc.service" >"$tmp/verify.log" 2>&1 || true
  [ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log" >&2; die "systemd-analyze verify found the above"; }
fi
# The sysusers entry, applied to the unpacked root, makes the user and group
# that the unit runs as and that postinst gives conf.ini to.
if command -v systemd-sysusers >/dev/null; then
  timeout 60 systemd-sysusers --root="$tmp/root" tarnbox-wsvnc.conf >/dev/null 2>&1 ||
    die "systemd-sysusers rejects usr/lib/sysusers.d/tarnbox-wsvnc.conf"
  user=$(sed -n 's/^User=//p' "$unit")
  group=$(sed -n 's/^Group=//p' "$unit")
  grep -q "^$user:x:[0-9]*:[0-9]*:.*:/usr/sbin/nologin$" "$tmp/root/etc/passwd" ||
    die "sysusers made no user $user with no login: $(cat "$tmp/root/etc/passwd")"
  grep -q "^$group:x:" "$tmp/root/etc/group" || die "sysusers made no group $group"
  grep -q "chown root:$group " "$tmp/control/postinst" || die "postinst does not give conf.ini to $group"
  rm -f "$tmp/root/etc/"{passwd,group,shadow,gshadow}
fi
say "contents, conffile, unit, users and dependencies as expected"

# --- the unpacked binary, run ---------------------------------------------------
mkdir "$tmp/work"
# Under strace when it is there, so that the run also shows whether the unit's
# system call filter and address families would let the binary do what it did.
trace=()
# (A container may forbid ptrace: then the run goes on without it.)
if command -v strace >/dev/null && timeout 30 strace -f -qq -o /dev/null true 2>/dev/null; then
  trace=(--trace "$tmp/strace.out")
fi
# The Kubernetes example's conf.ini, which sets up the operators' listener,
# runs too: probes, and a drain that ends with the last relay.
ops=()
if grep -q '^\[operations\]' deploy/kubernetes/conf.ini 2>/dev/null; then
  ops=(--operations deploy/kubernetes/conf.ini)
else
  say "deploy/kubernetes/conf.ini has no [operations] section: the [operations] run is left out"
fi
timeout 90 python3 scripts/deploy/package_relay_check.py --binary "$tmp/root/usr/bin/tarnbox-wsvnc" \
  --work "$tmp/work" --backend examples/reference_backend.py "${trace[@]}" "${ops[@]}"
# The run stops what it started, the traced service itself included.
left=$(left_running)
[ -z "$left" ] || die "the unpacked binary still runs after its check: pids ${left//$'\n'/ }"
say "no process of the run is left"
if [ ${#trace[@]} -gt 0 ]; then
  traces=(--trace "$tmp/strace.out")
  [ ${#ops[@]} -eq 0 ] || traces+=(--trace "$tmp/strace.out.operations")
  timeout 120 python3 scripts/deploy/syscall_check.py --unit "$unit" "${traces[@]}"
else
  say "strace is missing or may not trace here: the unit's system call filter is not checked against a run"
fi

# --- lintian ------------------------------------------------------------------------
timeout 300 lintian --fail-on error,warning --info "$deb"
say "lintian clean"
