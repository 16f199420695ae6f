#!/usr/bin/env bash
# shellcheck disable=SC2016 # await's conditions are evaluated at each poll
#
# The installed manual page and init examples of ntpsyncd, checked on a
# simulated device.
#
#   tests/daemon/examples_test.sh BUILD_DIR
#
# BUILD_DIR is a native build in which ntpsyncd and settings-server are
# built. The build is installed into a staging directory; then
#   1. the manual page ntpsyncd(8) passes "mandoc -T lint" without a message
#      at warning level or above;
#   2. the systemd unit passes "systemd-analyze verify" without a message and
#      names the manual page, its journal identifier and the conflict with
#      systemd-timesyncd;
#   3. the init script S49ntpsyncd, run by BusyBox sh: "start" fails (exit
#      status, the daemon's lines, no pid file) when the daemon ends at once;
#      start, status, sync, start while running, restart, stop and status
#      after stop do what they say (the daemon writes its status file to the
#      device's /var/run); "stop" reports a daemon that outlives SIGTERM
#      instead of claiming success;
#   4. (the network-up hooks and the init script's behaviour under races,
#      slowness, other users and odd settings: supervision_test.sh);
#   5. status and stop know the daemon by its executable, not its command
#      line;
#   6. with NTPSYNCD_LOG=syslog in /etc/default/ntpsyncd the daemon's lines
#      land, unchanged, in the log of BusyBox syslogd;
#   7. the inittab line "::respawn:/usr/sbin/ntpsyncd" under BusyBox init
#      starts the daemon, which syncs, and starts it again when it is killed.
# The device is a root directory of its own (a tmpfs with the machine's /usr
# programs and libraries bound in read-only, its own /etc, /var, /mnt/nand,
# /opt/zarvik, a fake NTP client and a fake hwclock), in private mount and
# IPC namespaces and a PID namespace (BusyBox init in one of its own), with the
# stand-in settings server. Nothing of the machine's own /etc, /var/run,
# /var/log, /mnt, /opt, hardware clock or IPC key is touched. Needs root (or
# a user namespace), busybox, mandoc and systemd-analyze.
set -euo pipefail

fail() {
  printf 'examples_test: FAILED: %s\n' "$*" >&2
  exit 1
}
say() { printf '== %s\n' "$*"; }

# --- Outside the namespaces: install, lint, then re-enter -----------------------
if [[ ${1:-} != --on-device ]]; then
  [[ $# -eq 1 ]] || fail "usage: tests/daemon/examples_test.sh BUILD_DIR"
  # shellcheck source-path=SCRIPTDIR source=device_root.sh
  . "$(dirname "$0")/device_root.sh"
  install_for_device "$1" busybox mandoc systemd-analyze unshare chroot
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  manual=$work/stage$prefix/share/man/man8/ntpsyncd.8

  say "manual page: mandoc -T lint"
  [[ -f $manual ]] || fail "ntpsyncd.8 is not installed at share/man/man8"
  lint=$(mandoc -T lint -W warning "$manual" 2>&1) || fail "mandoc: $lint"
  [[ -z $lint ]] || fail "mandoc: $lint"

  # A PID namespace too: whatever the test starts ends with it, reaped.
  namespaces=(--mount --ipc --pid --fork --mount-proc)
  ((EUID == 0)) || namespaces=(--user --map-root-user "${namespaces[@]}")
  unshare "${namespaces[@]}" --propagation private -- \
    "$0" --on-device "$build" "$work" "$examples"
  exit
fi

# --- Inside: private mount, IPC and PID namespaces ------------------------------------
build=$2
work=$3
examples=$4
root=$work/root
log=$root/var/log/ntpsyncd.log
pidfile=$root/var/run/ntpsyncd.pid
server_pid=
init_pid=
syslogd_pid=
impostor=
# Daemons started by the init script outlive it; as this shell is the first
# process of the PID namespace, they all end when it does.
cleanup() {
  [[ -n $init_pid ]] && kill -KILL "$init_pid" 2>/dev/null
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null
  [[ -n $syslogd_pid ]] && kill -KILL "$syslogd_pid" 2>/dev/null
  [[ -n $impostor ]] && kill -KILL "$impostor" 2>/dev/null
  wait 2>/dev/null || true
}
trap cleanup EXIT

log_has() { (($(grep -cxF -- "$1" "$log" 2>/dev/null || true) >= $2)); }
# The device root.
# shellcheck source-path=SCRIPTDIR source=device_root.sh
. "$(dirname "$0")/device_root.sh"
make_device_root "$root" "$work/stage" "$examples" "$build"

# --- 2. The systemd unit -------------------------------------------------------------
say "systemd unit: systemd-analyze verify"
unit=/stage${examples#"$work/stage"}/ntpsyncd.service
verify=$(chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin \
  systemd-analyze verify --man=no --generators=no "$unit" 2>&1) || fail "systemd-analyze: $verify"
[[ -z $verify ]] || fail "systemd-analyze: $verify"
for line in "Documentation=man:ntpsyncd(8)" "SyslogIdentifier=ntpsyncd" \
  "Conflicts=systemd-timesyncd.service"; do
  grep -qxF "$line" "$root$unit" || fail "the unit lacks $line"
done

# --- 3. The init script under BusyBox sh --------------------------------------------------
# run_script ARGUMENT...: runs the installed script in the device root with a
# clean environment; sets $out (standard output and error) and $rc.
run_script() {
  set +e
  out=$(chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin \
    busybox sh "/stage$script_in_root" "$@" 2>&1)
  rc=$?
  set -e
  printf '   $ S49ntpsyncd %s  -> exit %d\n' "$*" "$rc"
  printf '%s\n' "$out" | sed 's/^/     | /'
}
expect() { # expect RC TEXT: the last run's exit status, and its output holds TEXT
  ((rc == $1)) || fail "exit status $rc, expected $1"
  [[ $out == *"$2"* ]] || fail "output lacks '$2'"
}

say "init script: start fails when the daemon ends at once (no queue can be created)"
msgmni=$(cat /proc/sys/kernel/msgmni)
echo 0 >/proc/sys/kernel/msgmni # this IPC namespace only
run_script start
echo "$msgmni" >/proc/sys/kernel/msgmni
expect 1 "Starting ntpsyncd: FAILED (exit status 255)"
[[ $out == *"Error:Msg_Init fail"* ]] || fail "start does not show the daemon's reason"
[[ ! -e $pidfile ]] || fail "a failed start left a pid file"

say "init script: start, status, sync, start again, restart, stop"
"$build/tools/settings_server/settings-server" --reply 3=ntp.example.net >"$work/server" &
server_pid=$!
await "the settings server" grep -q ready "$work/server"

run_script start
expect 0 "Starting ntpsyncd: OK"
[[ -s $pidfile ]] || fail "no pid file after start"
first=$(cat "$pidfile")
alive "$first" || fail "the daemon named in the pid file is not running"
await "the start-up sync" log_has "hwclock [-uw]" 1
grep -qxF "[meridex] sync to NTP ntp.example.net" "$log" || fail "no sync line in the log"
grep -qxF "ntpclient [-s] [-i] [10] [-h] [ntp.example.net]" "$log" || fail "no NTP client run"
await "the status file" grep -qxF "outcome synced" "$root/var/run/ntpsyncd.status"

run_script status
expect 0 "ntpsyncd running ($first)"

run_script sync
expect 0 ""
await "the forced sync" log_has "hwclock [-uw]" 2
log_has "force sync signal" 1 || fail "no forced sync"

run_script start
expect 0 "Starting ntpsyncd: already running ($first)"

run_script restart
expect 0 "Stopping ntpsyncd: OK"
[[ $out == *"Starting ntpsyncd: OK"* ]] || fail "restart did not start"
second=$(cat "$pidfile")
if [[ $second == "$first" ]] || ! alive "$second"; then
  fail "restart left no new daemon"
fi
gone "$first" || fail "restart left the old daemon running"

run_script stop
expect 0 "Stopping ntpsyncd: OK"
[[ ! -e $pidfile ]] || fail "stop left the pid file"
await "the daemon to end" gone "$second"
run_script status
expect 3 "ntpsyncd not running"
run_script sync
expect 1 "ntpsyncd not running"

say "init script: stop reports a daemon that outlives SIGTERM"
set +e
out=$(chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin \
  busybox sh -c "trap '' TERM; exec busybox sh /stage$script_in_root start" 2>&1)
rc=$?
set -e
expect 0 "Starting ntpsyncd: OK"
stubborn=$(cat "$pidfile")
run_script stop
expect 1 "Stopping ntpsyncd: FAILED (still running after SIGTERM)"
[[ -e $pidfile ]] || fail "a failed stop removed the pid file"
kill -KILL "$stubborn"
await "the daemon to end" gone "$stubborn"

# --- 4. The network-up hooks and the init script's other behaviours ---------------------
# (supervision_test.sh)

# --- 5. The daemon known by its executable ----------------------------------------------
say "init script: a process whose command line names ntpsyncd is not the daemon"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin busybox sh -c 'while :; do sleep 1; done' ntpsyncd-impostor &
impostor=$!
await "the impostor" eval "tr '\\0' ' ' </proc/$impostor/cmdline 2>/dev/null | grep -q ntpsyncd"
echo "$impostor" >"$pidfile"
run_script status
expect 3 "ntpsyncd not running"
run_script stop
expect 0 "Stopping ntpsyncd: OK"
alive "$impostor" || fail "stop killed a process that is not the daemon"
kill -KILL "$impostor"
wait "$impostor" 2>/dev/null || true
impostor=

# --- 6. Lines into syslog, settings from /etc/default/ntpsyncd ----------------------------
# BusyBox syslogd listens on the device's /dev/log: the device gets a /dev of
# its own first, so that the machine's /dev/log is never touched.
say "init script: NTPSYNCD_LOG=syslog in /etc/default/ntpsyncd, under BusyBox syslogd"
mount -t tmpfs -o mode=0755 device-dev "$root/dev"
for node in null zero random urandom; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
messages=$root/var/log/messages
chroot "$root" /usr/bin/env -i busybox syslogd -n -O /var/log/messages &
syslogd_pid=$!
await "syslogd's socket" test -S "$root/dev/log"
mkdir -p "$root/etc/default"
printf 'NTPSYNCD_LOG=syslog\n' >"$root/etc/default/ntpsyncd"
file_log_size=$(wc -c <"$log")
run_script start
expect 0 "Starting ntpsyncd: OK"
in_syslog() { grep -qE "ntpsyncd: $1\$" "$messages" 2>/dev/null; }
await "the daemon's lines in the system log" in_syslog 'queue id:[0-9]+'
await "the sync line in the system log" in_syslog '\[meridex\] sync to NTP ntp\.example\.net'
grep -E 'ntpsyncd:' "$messages" | sed 's/^/     | /'
grep -qE 'daemon\.info ntpsyncd: queue id:' "$messages" || fail "the lines are not daemon.info"
(($(wc -c <"$log") == file_log_size)) || fail "the daemon still wrote to $log"
run_script status
expect 0 "ntpsyncd running"
run_script stop
expect 0 "Stopping ntpsyncd: OK"
rm "$root/etc/default/ntpsyncd"
kill -TERM "$syslogd_pid"
wait "$syslogd_pid" 2>/dev/null || true
syslogd_pid=
umount -l "$root/dev"

# --- 7. BusyBox init with the respawn line -----------------------------------------------
say "inittab: ::respawn:/usr/sbin/ntpsyncd under BusyBox init"
printf '::respawn:/usr/sbin/ntpsyncd\n' >"$root/etc/inittab"
log=$work/init.log
unshare --pid --fork --kill-child chroot "$root" /usr/bin/env -i busybox init \
  </dev/null >"$log" 2>&1 &
init_pid=$!
# The daemon: the child of init (the child of unshare).
daemon_of_init() {
  local init child
  init=$(cat "/proc/$init_pid/task/$init_pid/children" 2>/dev/null) || return 1
  # shellcheck disable=SC2013 # the file is one line of pids
  for child in $(cat "/proc/${init%% *}/task/${init%% *}/children" 2>/dev/null); do
    [[ $(tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null) == "/usr/sbin/ntpsyncd " ]] &&
      echo "$child" && return 0
  done
  return 1
}
await "init to start the daemon" eval 'daemon_of_init >/dev/null'
await "its start-up sync" log_has "hwclock [-uw]" 1
first=$(daemon_of_init)
kill -KILL "$first"
await "init to start the daemon again" eval '[[ $(daemon_of_init) != "" && $(daemon_of_init) != "$first" ]]'
await "the new daemon's start-up sync" log_has "hwclock [-uw]" 2
(($(grep -c '^queue id:' "$log") == 2)) || fail "the new daemon did not register"
sed 's/^/     | /' "$log"
# unshare ignores SIGTERM; its end takes init, and with it the namespace.
{
  kill -KILL "$init_pid"
  wait "$init_pid"
} 2>/dev/null || true
init_pid=

say "examples: all checks passed"
