#!/usr/bin/env bash
# The example systemd unit of ntpsyncd: its sandbox rated offline, then the
# unit run by a real systemd in a container.
#
#   tests/systemd/unit_test.sh BUILD_DIR ROOT_CACHE
#
# BUILD_DIR is a native build in which ntpsyncd and settings-server are
# built; ROOT_CACHE a directory that keeps the container's Debian root
# between runs (made by debootstrap on the first run, which needs Debian's
# package archive; later runs reuse it).
#   1. Offline: "systemd-analyze security --offline=true" rates the unit at
#      an exposure of 3.0 or less, and "systemd-analyze verify" finds
#      nothing (with the daemon at the unit's ExecStart path, in a private
#      mount namespace).
#   2. Under systemd: the Debian root boots with systemd-nspawn (its changes
#      kept in memory, --volatile=overlay), with the installed unit, the
#      daemon, the stand-in settings server, a fake NTP client, a fake
#      hwclock and a fake RTC node. A check unit in the container then
#      drives it: "systemctl start" gives the start-up sync, "systemctl
#      reload" a forced one, the journal holds the daemon's lines, the fake
#      client finds CAP_SYS_TIME in its bounding set and may open the RTC
#      node, and "systemctl stop" leaves none of the daemon's processes.
#      The container then powers off; nothing of it is left on the machine.
# No program in the container sets a clock: the fakes only report, and the
# container gets CAP_SYS_TIME only with the clock-setting system calls
# refused for every process in it (--system-call-filter=~@clock).
# Needs root, systemd-container and debootstrap.
set -euo pipefail

fail() {
  printf 'systemd unit test: FAILED: %s\n' "$*" >&2
  exit 1
}
say() { printf '== %s\n' "$*"; }

[[ $# -eq 2 && -d $1 ]] || fail "usage: tests/systemd/unit_test.sh BUILD_DIR ROOT_CACHE"
build=$(cd "$1" && pwd)
mkdir -p "$2"
cache=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in systemd-analyze systemd-nspawn debootstrap unshare; do
  command -v "$tool" >/dev/null 2>&1 || fail "missing tool: $tool (apt-get install systemd systemd-container debootstrap util-linux)"
done
daemon=$build/daemon/ntpsyncd
server=$build/tools/settings_server/settings-server
unit=$build/daemon/examples/ntpsyncd.service
for file in "$daemon" "$server" "$unit"; do
  [[ -f $file ]] || fail "$file is not built"
done
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == /* ]] || fail "the unit's ExecStart is no absolute path: $exec_start"

# --- 1. Offline -------------------------------------------------------------------
say "systemd-analyze security --offline=true"
rating=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) ||
  fail "systemd-analyze security: $rating"
# "→" or "->", by the locale.
exposure=$(sed -n 's/^.* Overall exposure level for ntpsyncd.service: \([0-9.]*\) .*/\1/p' <<<"$rating")
[[ -n $exposure ]] || fail "no exposure level in: $rating"
echo "exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' ||
  fail "exposure $exposure is above 3.0:
$rating"

say "systemd-analyze verify"
# The daemon at the unit's ExecStart path, on a tmpfs seen only here.
# shellcheck disable=SC2016 # expanded by the inner shell
verify=$(unshare --mount sh -c '
  dir=$(dirname "$2") && mount -t tmpfs tmpfs "$dir" && cp "$1" "$2" &&
    systemd-analyze verify --man=no --generators=no "$3" 2>&1' sh "$daemon" "$exec_start" "$unit") ||
  fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"

# --- 2. Under systemd in a container -------------------------------------------------
# The Debian root, made once. procps brings /bin/kill, which the unit's
# ExecReload runs.
root=$cache/debian-root
packages=systemd,systemd-sysv,dbus,procps
if [[ ! -f $cache/debian-root.done || $(cat "$cache/debian-root.done") != "$packages" ]]; then
  say "debootstrap: a Debian root with $packages (once)"
  rm -rf "$root" "$root.new" "$cache/debian-root.done"
  debootstrap --variant=minbase --include="$packages" bookworm "$root.new" \
    http://deb.debian.org/debian >"$cache/debootstrap.log" 2>&1 ||
    fail "debootstrap failed; its log: $cache/debootstrap.log"
  mv "$root.new" "$root"
  echo "$packages" >"$cache/debian-root.done"
fi

work=$(mktemp -d)
machine=ntpsyncd-unit-$$
nspawn_pid=
cleanup() {
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  # What systemd-nspawn leaves for a machine where /run is no tmpfs.
  rm -rf "/run/systemd/nspawn/propagate/$machine"
  rm -rf "$work"
}
trap cleanup EXIT

# What the container gets: the unit where a device installs it, the daemon
# at its ExecStart path, the settings server and the check, the fakes, the
# settings file, and a directory for the verdict.
mkdir -p "$work"/{units,bin,zarvik,nand,results}
cp "$unit" "$work/units/ntpsyncd.service"
cp "$here/settings-server.service" "$here/ntpsyncd-check.service" "$work/units/"
cp "$daemon" "$work/bin/ntpsyncd"
cp "$server" "$work/bin/settings-server"
install -m 0755 "$here/check_in_container.sh" "$work/bin/check_in_container.sh"
install -m 0755 "$here/fake_ntpclient.sh" "$work/zarvik/ntpclient"
install -m 0755 "$here/fake_hwclock.sh" "$work/bin/hwclock"
printf 'enable 1\nDHCP 1\n' >"$work/nand/onvif-ntp.conf"

say "systemd-nspawn: boot the Debian root and run the unit"
started=$SECONDS
# The console goes to a file; the check powers the container off when it has
# written its verdict, and a guard ends it after 240 s.
timeout --kill-after=10 240 systemd-nspawn --quiet --register=no --keep-unit \
  --machine="$machine" --directory="$root" --volatile=overlay --boot \
  --capability=CAP_SYS_TIME --system-call-filter='~@clock' \
  --bind-ro="$work/units/ntpsyncd.service:/etc/systemd/system/ntpsyncd.service" \
  --bind-ro="$work/units/settings-server.service:/etc/systemd/system/settings-server.service" \
  --bind-ro="$work/units/ntpsyncd-check.service:/etc/systemd/system/ntpsyncd-check.service" \
  --bind-ro="$work/bin/ntpsyncd:$exec_start" \
  --bind-ro="$work/bin/settings-server:/usr/local/bin/settings-server" \
  --bind-ro="$work/bin/check_in_container.sh:/usr/local/bin/check_in_container.sh" \
  --bind-ro="$work/bin/hwclock:/usr/local/sbin/hwclock" \
  --bind-ro="$work/zarvik:/opt/zarvik" \
  --bind-ro="$work/nand:/mnt/nand" \
  --bind="$work/results:/results" \
  systemd.unit=ntpsyncd-check.service </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
rc=0
wait "$nspawn_pid" || rc=$?
nspawn_pid=
echo "the container ran $((SECONDS - started))s (systemd-nspawn exit status $rc)"

if [[ ! -f $work/results/verdict ]]; then
  tail -n 40 "$work/console.log" >&2
  fail "the container wrote no verdict (systemd-nspawn exit status $rc)"
fi
cat "$work/results/log"
[[ $(cat "$work/results/verdict") == passed ]] || fail "the checks under systemd failed (above)"
say "passed: exposure $exposure; start, reload, journal, capability, RTC and stop under systemd"
