#!/usr/bin/env bash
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
#   4. the network-up hooks (udhcpc, if-up, nm-dispatcher) give a running
#      daemon exactly one forced sync per event that acts and none for the
#      others, fall back to "systemctl reload ntpsyncd" when systemd runs,
#      and always exit 0;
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
  [[ $# -eq 1 && -d $1 ]] || fail "usage: tests/daemon/examples_test.sh BUILD_DIR"
  build=$(cd "$1" && pwd)
  for tool in busybox mandoc systemd-analyze unshare chroot; do
    command -v "$tool" >/dev/null 2>&1 || fail "missing tool: $tool (apt-get install busybox mandoc systemd util-linux)"
  done
  for program in daemon/ntpsyncd tools/settings_server/settings-server; do
    [[ -x $build/$program ]] || fail "$build/$program is not built"
  done

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  DESTDIR=$work/stage cmake --install "$build" >/dev/null
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  # The installed init script, unit and hooks, each where its program looks,
  # gathered under their source names for the checks below.
  examples=$work/stage/examples
  mkdir -p "$examples/network-up"
  for pair in "etc/init.d/ntpsyncd:S49ntpsyncd" "systemd/system/ntpsyncd.service:ntpsyncd.service" \
    "udhcpc/default.script.d/ntpsyncd:network-up/udhcpc" "if-up.d/ntpsyncd:network-up/if-up" \
    "dispatcher.d/90-ntpsyncd:network-up/nm-dispatcher"; do
    installed=$(find "$work/stage" -path "*/${pair%%:*}" -print -quit)
    [[ -n $installed ]] || fail "not installed: */${pair%%:*}"
    cp -p "$installed" "$examples/${pair#*:}"
  done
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

# await DESCRIPTION COMMAND...: polls COMMAND for up to 30 seconds.
await() {
  local what=$1 tries=0
  shift
  until "$@"; do
    ((++tries <= 600)) || fail "timed out waiting for $what"
    sleep 0.05
  done
}
log_has() { (($(grep -cxF -- "$1" "$log" 2>/dev/null || true) >= $2)); }
# A process that has ended (a zombie, or reaped at any moment) is not alive.
alive() {
  local command
  command=$({ tr -d '\0' <"/proc/$1/cmdline"; } 2>/dev/null) || return 1
  [[ -n $command ]]
}
gone() { ! alive "$1"; }

# The device root.
mkdir -p "$root"
mount -t tmpfs -o mode=0755 device-root "$root"
mkdir -p "$root"/{usr/sbin,usr/local,etc,dev,proc,run,tmp,var/run,var/log,mnt/nand,opt/zarvik,stage}
for entry in /usr/*; do
  case ${entry#/usr/} in
  sbin | local) ;;  # the device's own
  *)
    mkdir "$root$entry"
    mount --rbind -o ro "$entry" "$root$entry"
    ;;
  esac
done
for top in bin sbin lib lib32 lib64 libx32; do
  if [[ -L /$top ]]; then
    ln -s "$(readlink "/$top")" "$root/$top"
  elif [[ -d /$top ]]; then
    mkdir "$root/$top"
    mount --rbind -o ro "/$top" "$root/$top"
  fi
done
mount --rbind /dev "$root/dev"
mount --rbind /proc "$root/proc"
[[ -f /etc/ld.so.cache ]] && cp /etc/ld.so.cache "$root/etc/"
cp -a "$work/stage/." "$root/stage/"
chmod 1777 "$root/tmp"

printf 'DHCP 0\nenable 1\n' >"$root/mnt/nand/onvif-ntp.conf"
fake() {
  printf '#!/bin/sh\nline=%s\nfor arg in "$@"; do line="$line [$arg]"; done\nprintf "%%s\\n" "$line" >&2\n' \
    "$1" >"$2"
  chmod 0755 "$2"
}
fake ntpclient "$root/opt/zarvik/ntpclient"
fake hwclock "$root/usr/sbin/hwclock" # on BusyBox init's PATH and on the script's

# The installed daemon where the examples name it.
script_in_root=${examples#"$work/stage"}/S49ntpsyncd
daemon_path=$(sed -n 's/^DAEMON=//p' "$examples/S49ntpsyncd")
case $daemon_path in
/usr/sbin/* | /usr/local/* | /opt/*) ;;
*) fail "the daemon's installed path $daemon_path is outside what the device root provides" ;;
esac
mkdir -p "$root$(dirname "$daemon_path")"
cp "$build/daemon/ntpsyncd" "$root$daemon_path"
cp "$build/daemon/ntpsyncd" "$root/usr/sbin/ntpsyncd"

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
expect 0 "ntpsyncd already running ($first)"

run_script restart
expect 0 "Stopping ntpsyncd: OK"
[[ $out == *"Starting ntpsyncd: OK"* ]] || fail "restart did not start"
second=$(cat "$pidfile")
[[ $second != "$first" ]] && alive "$second" || fail "restart left no new daemon"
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

# --- 4. Network-up hooks under BusyBox sh ------------------------------------------------
# Each hook is run as its network program runs it; a running daemon gets
# exactly one forced sync for each event that acts, none for the others.
say "network-up hooks: one forced sync per event that acts, none for the others"
hooks=/stage${examples#"$work/stage"}/network-up
mkdir -p "$root/etc/init.d"
cp "$examples/S49ntpsyncd" "$root/etc/init.d/S49ntpsyncd"
log=$root/var/log/ntpsyncd.log
run_script start
expect 0 "Starting ntpsyncd: OK"
signals() { grep -cxF "force sync signal" "$log" || true; }
syncs() { grep -cxF "hwclock [-uw]" "$log" || true; }
await "the start-up sync" eval '(($(syncs) > 0)) && grep -qxF "outcome synced" "$root/var/run/ntpsyncd.status"'
# run_hook HOOK ENVIRONMENT ARGUMENT...: sets $rc.
run_hook() {
  local hook=$1 environment=$2
  shift 2
  set +e
  # shellcheck disable=SC2086 # the environment is words
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin $environment \
    busybox sh "$hooks/$hook" "$@" >/dev/null 2>&1
  rc=$?
  set -e
}
# hook | environment | arguments | forced syncs
hook_cases=(
  "udhcpc||bound|1"
  "udhcpc||renew|1"
  "udhcpc||deconfig|0"
  "udhcpc||leasefail|0"
  "udhcpc||nak|0"
  "if-up|IFACE=eth0 MODE=start PHASE=post-up||1"
  "if-up|IFACE=lo MODE=start PHASE=post-up||0"
  "if-up|IFACE=--all MODE=start PHASE=post-up||0"
  "nm-dispatcher||eth0 up|1"
  "nm-dispatcher||eth0 connectivity-change|1"
  "nm-dispatcher||eth0 down|0"
  "nm-dispatcher||eth0 dhcp4-change|0"
)
expected_signals=$(signals)
for case in "${hook_cases[@]}"; do
  IFS='|' read -r hook environment arguments acts <<<"$case"
  before_syncs=$(syncs)
  # shellcheck disable=SC2086 # the arguments are words
  run_hook "$hook" "$environment" $arguments
  printf '   %-14s %-40s -> exit %d\n' "$hook" "$environment $arguments" "$rc"
  ((rc == 0)) || fail "$hook $environment $arguments: exit status $rc"
  expected_signals=$((expected_signals + acts))
  if ((acts)); then
    await "the forced sync ($hook $arguments)" eval '(($(syncs) > before_syncs))'
  else
    sleep 1
  fi
  (($(signals) == expected_signals)) ||
    fail "$hook $environment $arguments: $(signals) forced syncs, expected $expected_signals"
done

say "network-up hooks: systemctl when systemd runs, else nothing; exit 0 always"
printf '#!/bin/sh\necho "$*" >>/tmp/systemctl.calls\n' >"$root/usr/sbin/systemctl"
chmod 0755 "$root/usr/sbin/systemctl"
chmod 0644 "$root/etc/init.d/S49ntpsyncd"
run_hook udhcpc "" bound
((rc == 0)) || fail "without an init script or systemd: exit status $rc"
[[ ! -e $root/tmp/systemctl.calls ]] || fail "systemctl called without systemd running"
mkdir -p "$root/run/systemd/system"
run_hook nm-dispatcher "" eth0 up
((rc == 0)) || fail "with systemd: exit status $rc"
[[ $(cat "$root/tmp/systemctl.calls" 2>/dev/null) == "reload ntpsyncd" ]] ||
  fail "with systemd the hook did not run 'systemctl reload ntpsyncd'"
rm -r "$root/run/systemd" "$root/usr/sbin/systemctl" "$root/tmp/systemctl.calls"
chmod 0755 "$root/etc/init.d/S49ntpsyncd"
sleep 1
(($(signals) == expected_signals)) || fail "a forced sync without the init script"

# --- 5. The daemon known by its executable ----------------------------------------------
say "init script: a process whose command line names ntpsyncd is not the daemon"
run_script stop
expect 0 "Stopping ntpsyncd: OK"
run_hook udhcpc "" bound
((rc == 0)) || fail "a hook with the daemon not running: exit status $rc"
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
