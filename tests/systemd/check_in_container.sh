#!/bin/bash
# Runs in the test container, booted by systemd: drives ntpsyncd.service with
# systemctl and checks what it does. Every line goes to /results/log; the
# last word, "passed" or "failed", to /results/verdict.
set -u
failed=0
log() { printf '%s\n' "$*" | tee -a /results/log; }
check() {
  local what=$1
  shift
  if "$@"; then log "ok: $what"; else
    log "FAILED: $what"
    failed=1
  fi
}
# wait_for SECONDS COMMAND...: true once COMMAND succeeds within SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
lines() { [[ -f $1 ]] && wc -l <"$1" || echo 0; }
has_lines() { (($(lines "$1") >= $2)); }
journal() { journalctl --no-pager -o cat -u ntpsyncd.service; }
journal_has() { journal | grep -qxF -- "$1"; }
# Processes that run the daemon's program, or the fake client.
daemon_processes() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    case $(readlink "$exe" 2>/dev/null) in
    "$program" | "$program (deleted)") echo "$pid" ;;
    esac
  done
  pgrep -f /opt/zarvik/ntpclient || true
}
program=$(systemctl show -p ExecStart --value ntpsyncd.service | sed -n 's/^{ path=\([^ ;]*\).*/\1/p')
log "ntpsyncd at $program; systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"

# A fake RTC node: the RTC driver's major number (what DeviceAllow=char-rtc
# lets through) with a minor number that no RTC has, so opening it never
# reaches a clock: the device policy answers before the driver would (EPERM
# when it refuses, ENXIO from the driver otherwise). A kernel without an RTC
# driver has no such number; then major 60 (local use, no driver) stands in,
# and only a policy that is not enforced lets it through.
rtc_major=$(awk '/^Character devices:/ { c = 1 } /^Block devices:/ { c = 0 } c && $2 == "rtc" { print $1 }' /proc/devices)
if [[ -n $rtc_major ]]; then
  mknod -m 0600 /dev/rtc0 c "$rtc_major" 200
  log "fake RTC node: $rtc_major:200, the RTC driver's major number"
else
  mknod -m 0600 /dev/rtc0 c 60 0
  log "fake RTC node: 60:0 (this kernel has no RTC driver)"
fi
# Whether this machine enforces a unit's device policy at all (not where the
# container's systemd gets no device controller, as under cgroup v1 in
# another container): a unit allowed no device tries the node.
if systemd-run --quiet --wait --pipe -p DevicePolicy=strict sh -c ': <>/dev/rtc0' 2>&1 |
  grep -q 'Operation not permitted'; then
  log "device policies are enforced here"
else
  log "device policies are not enforced here: the RTC check below shows only that the node is there"
fi

# The container's own guard: CAP_SYS_TIME, with the clock-setting system
# calls refused to every process in it.
check "the container's init runs under a system call filter (no clock can be set here)" \
  grep -qx 'Seccomp:[[:space:]]*2' /proc/1/status

systemctl start settings-server.service
check "the stand-in settings server serves (queue 0x36f9)" \
  wait_for 10 sh -c 'ipcs -q | grep -q "^0x000036f9 "'

# Start: the start-up sync runs the client, then hwclock.
systemctl start ntpsyncd.service
check "systemctl start: ntpsyncd.service is active" systemctl is-active --quiet ntpsyncd.service
check "systemctl start: the start-up sync ran the NTP client and hwclock" \
  wait_for 20 has_lines /run/fake-hwclock.log 1
check "the NTP client was run with the pool" \
  grep -q '^fake ntpclient: server pool.ntp.org,' /run/fake-ntpclient.log
check "CAP_SYS_TIME is in the NTP client's bounding set" \
  grep -q 'CAP_SYS_TIME in bounding set: yes,' /run/fake-ntpclient.log
check "the NTP client may open the RTC node" \
  grep -Eq '/dev/rtc0: (opened|No such device or address)$' /run/fake-ntpclient.log
check "hwclock ran as 'hwclock -uw'" grep -qx 'fake hwclock -uw' /run/fake-hwclock.log
check "the status file in /run says synced" grep -qx 'outcome synced' /run/ntpsyncd.status
pid=$(systemctl show -p MainPID --value ntpsyncd.service)
log "the daemon's sandbox: $(grep -E '^(CapBnd|NoNewPrivs|Seccomp):' "/proc/$pid/status" | tr '\n\t' '  ')"
check "the daemon's bounding set is CAP_SYS_TIME alone" \
  grep -qx 'CapBnd:[[:space:]]*0000000002000000' "/proc/$pid/status"
check "the daemon runs with no new privileges and a system call filter" \
  sh -c "grep -qx 'NoNewPrivs:[[:space:]]*1' /proc/$pid/status &&
    grep -qx 'Seccomp:[[:space:]]*2' /proc/$pid/status"
check "the daemon runs as root" sh -c "[ \"\$(stat -c %u /proc/$pid)\" = 0 ]"

# Reload: a forced sync.
systemctl reload ntpsyncd.service
check "systemctl reload: a forced sync ran the NTP client and hwclock" \
  wait_for 20 has_lines /run/fake-hwclock.log 2
check "the reload did not restart the daemon" \
  test "$(systemctl show -p MainPID --value ntpsyncd.service)" = "$pid"

# The journal holds the daemon's lines and its programs'.
check "the journal holds 'force sync signal'" wait_for 10 journal_has "force sync signal"
# shellcheck disable=SC2016 # expanded by the inner shell
check "the journal holds two syncs to the pool" \
  wait_for 10 sh -c '[ "$(journalctl --no-pager -o cat -u ntpsyncd.service |
    grep -cxF "[meridex] sync to NTP pool.ntp.org")" -ge 2 ]'
check "the journal holds the registration line" \
  sh -c 'journalctl --no-pager -o cat -u ntpsyncd.service | grep -q "^queue id:"'
check "the journal holds the client's and hwclock's lines" \
  sh -c 'journalctl --no-pager -o cat -u ntpsyncd.service | grep -q "^fake ntpclient: server pool.ntp.org" &&
    journalctl --no-pager -o cat -u ntpsyncd.service | grep -qx "fake hwclock -uw"'
log "journal of ntpsyncd.service:"
journal | sed 's/^/  | /' | tee -a /results/log >/dev/null

# Stop: nothing of the daemon left.
systemctl stop ntpsyncd.service
# shellcheck disable=SC2016 # expanded by the inner shell
check "systemctl stop: ntpsyncd.service is inactive" \
  sh -c '[ "$(systemctl is-active ntpsyncd.service)" = inactive ]'
check "systemctl stop: no process of the daemon or its client runs" \
  test -z "$(daemon_processes)"

systemctl stop settings-server.service
if ((failed)); then echo failed >/results/verdict; else echo passed >/results/verdict; fi
exit 0
