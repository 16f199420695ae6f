#!/usr/bin/env bash
# shellcheck disable=SC2016 # await's conditions are evaluated at each poll
#
# The installed init script and network-up hooks of ntpsyncd under the
# timings, users, settings and network programs of a real camera, on a
# simulated device.
#
#   tests/daemon/supervision_test.sh BUILD_DIR
#
# BUILD_DIR is a native build in which ntpsyncd and settings-server are
# built. The build is installed into a staging directory; then, with the
# init script run by BusyBox sh and BusyBox's start-stop-daemon:
#   1. /etc/default/ntpsyncd: CRLF line ends and trailing blanks read as
#      meant, the pid file setting honoured, a log name that is not absolute
#      refused, a pid file that cannot be written fails the start and leaves
#      nothing running;
#   2. two starts at once give one daemon; a start whose process takes long
#      to become the daemon (a start-stop-daemon that waits before its exec)
#      is judged on the daemon, and a SIGUSR1 right after it does not end it;
#   3. a daemon whose file was replaced, or reached through a symbolic link,
#      is known to status, start and stop;
#   4. stop and restart during a sync leave none of its programs running; a
#      sync asked for during a sync gives one more sync after it;
#   5. a user who may not look at the daemon gets status 4 from status, stop
#      and sync, and the daemon runs on;
#   6. syslog mode: no logger refuses the start, a failed start fails, and a
#      logger that ends later never makes a sync fail;
#   7. the hooks (installed with the run bit): which events of udhcpc,
#      ifupdown and NetworkManager give a sync; each exits 0 (also with the
#      daemon stopped, under the init script, inittab or systemd) and returns
#      while the sync it asked for still waits for a running one, its output
#      on a pipe; under systemd they go through "systemctl reload ntpsyncd";
#      a storm of events gives syncs at least 15 s apart and a sync after the
#      last event;
#   8. the real programs in private network namespaces: BusyBox udhcpc
#      against BusyBox udhcpd over a veth pair (bound, renew, release),
#      run-parts as ifupdown runs if-up.d; the boot story: a lease that comes
#      while the start-up sync's client is still failing gives a client run
#      within 2 s of that client's end. It prints "lease to client start".
# The device is the one of examples_test.sh (device_root.sh), in private
# mount, IPC, PID and network namespaces. Needs root (or a user namespace),
# busybox, run-parts and iproute2.
set -euo pipefail

fail() {
  printf 'supervision_test: FAILED: %s\n' "$*" >&2
  exit 1
}
say() { printf "== %s (%s)\n" "$*" "$(date +%T)"; }

# --- Outside the namespaces: install, then re-enter --------------------------------
if [[ ${1:-} != --on-device ]]; then
  [[ $# -eq 1 ]] || fail "usage: tests/daemon/supervision_test.sh BUILD_DIR"
  # shellcheck source-path=SCRIPTDIR source=device_root.sh
  . "$(dirname "$0")/device_root.sh"
  install_for_device "$1" busybox unshare chroot run-parts ip nsenter
  namespaces=(--mount --ipc --pid --net --fork --mount-proc)
  ((EUID == 0)) || namespaces=(--user --map-root-user "${namespaces[@]}")
  unshare "${namespaces[@]}" --propagation private -- \
    "$0" --on-device "$build" "$work" "$examples"
  exit
fi

# --- Inside: private mount, IPC, PID and network namespaces ---------------------------
build=$2
work=$3
examples=$4
root=$work/root
log=$root/var/log/ntpsyncd.log
pidfile=$root/var/run/ntpsyncd.pid
state=$root/var/run/ntpsyncd-network-up
clients=$root/tmp/clients
server_pid=
syslogd_pid=
dhcp_ns=
udhcpd_pid=
cleanup() {
  [[ -n $udhcpd_pid ]] && kill -KILL "$udhcpd_pid" 2>/dev/null
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null
  [[ -n $syslogd_pid ]] && kill -KILL "$syslogd_pid" 2>/dev/null
  [[ -n $dhcp_ns ]] && kill -KILL "$dhcp_ns" 2>/dev/null
  wait 2>/dev/null || true
}
trap cleanup EXIT

# shellcheck source-path=SCRIPTDIR source=device_root.sh
. "$(dirname "$0")/device_root.sh"
make_device_root "$root" "$work/stage" "$examples" "$build"
ip link set lo up

# The NTP client notes when each run starts and ends (wall clock, in
# seconds with nanoseconds); /tmp/client-sleep makes it take that long (in a
# child, as a real client's helper would be), /tmp/client-fail makes it fail.
cat >"$root/opt/zarvik/ntpclient" <<'EOF'
#!/bin/sh
echo "start $(date +%s.%N) $$" >>/tmp/clients
outcome=0
[ -e /tmp/client-fail ] && outcome=1
[ -r /tmp/client-sleep ] && sleep "$(cat /tmp/client-sleep)"
echo "end $(date +%s.%N) $$" >>/tmp/clients
printf 'ntpclient [%s]\n' "$*" >&2
exit "$outcome"
EOF
chmod 0755 "$root/opt/zarvik/ntpclient"

"$build/tools/settings_server/settings-server" --reply 3=ntp.example.net >"$work/server" &
server_pid=$!
await "the settings server" grep -q ready "$work/server"

in_device() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin "$@"; }
# run_script ARGUMENT...: the installed script, as root; sets $out and $rc.
run_script() {
  set +e
  out=$(in_device busybox sh "/stage$script_in_root" "$@" 2>&1)
  rc=$?
  set -e
  printf '   $ S49ntpsyncd %s  -> exit %d\n' "$*" "$rc"
  [[ -z $out ]] || printf '%s\n' "$out" | sed 's/^/     | /'
}
expect() { # expect RC TEXT: the last run's exit status, and its output holds TEXT
  ((rc == $1)) || fail "exit status $rc, expected $1"
  [[ $out == *"$2"* ]] || fail "output lacks '$2'"
}
# The pids of the running daemons (by executable, as the kernel names it).
daemons() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null) in
    "$root$daemon_path"* | "$root/usr/sbin/ntpsyncd"*) exe=${exe#/proc/} && echo "${exe%/exe}" ;;
    esac
  done
}
count_daemons() { daemons | wc -l; }
# Processes whose command line holds $1.
running() {
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    [[ $(tr '\0' ' ' 2>/dev/null <"$cmdline") == *"$1"* ]] && return 0
  done
  return 1
}
pid_of() { # the first process whose command line holds $1
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    [[ $(tr '\0' ' ' 2>/dev/null <"$cmdline") == *"$1"* ]] || continue
    cmdline=${cmdline#/proc/} && echo "${cmdline%/cmdline}" && return 0
  done
  return 1
}
client_starts() { grep -c '^start ' "$clients" 2>/dev/null || true; }
forced() { grep -cxF "force sync signal" "$log" 2>/dev/null || true; }
# The status file's inode and text: a sync replaces it.
status_now() { ls -i "$root/var/run/ntpsyncd.status" && cat "$root/var/run/ntpsyncd.status"; }
synced_once_more() { [[ $(status_now 2>/dev/null) != "$1" ]]; }
stop_all() {
  run_script stop >/dev/null
  await "no daemon" eval '(($(count_daemons) == 0))'
}
rm_defaults() { rm -f "$root/etc/default/ntpsyncd"; }
mkdir -p "$root/etc/default"

# --- 1. Settings in /etc/default/ntpsyncd -----------------------------------------------
say "init script: /etc/default/ntpsyncd with CRLF line ends and trailing blanks"
printf 'NTPSYNCD_LOG=/var/log/crlf.log  \r\nPIDFILE=/var/run/other.pid \t\r\n' >"$root/etc/default/ntpsyncd"
run_script start
expect 0 "Starting ntpsyncd: OK"
await "the start-up sync in the log named" grep -q '^ntpclient' "$root/var/log/crlf.log"
[[ -s $root/var/run/other.pid && ! -e $pidfile ]] || fail "the pid file setting was not honoured"
[[ $(cat "$root/var/run/other.pid") == "$(daemons)" ]] || fail "the pid file does not name the daemon"
run_script stop
expect 0 "Stopping ntpsyncd: OK"
(($(count_daemons) == 0)) || fail "stop left the daemon running"

say "init script: refused settings, a pid file that cannot be written"
printf 'NTPSYNCD_LOG=ntpsyncd.log\n' >"$root/etc/default/ntpsyncd"
run_script start
expect 1 "FAILED (NTPSYNCD_LOG 'ntpsyncd.log' is neither an absolute file name nor 'syslog')"
printf 'PIDFILE=/var/run/missing/ntpsyncd.pid\n' >"$root/etc/default/ntpsyncd"
run_script start
expect 1 "FAILED"
sleep 0.5
(($(count_daemons) == 0)) || fail "a start that could not write its pid file left a daemon running"
rm_defaults

# --- 2. Races and slowness ---------------------------------------------------------------
say "init script: two starts at once give one daemon"
for attempt in 1 2 3; do
  in_device busybox sh "/stage$script_in_root" start >"$work/start1" 2>&1 &
  first=$!
  in_device busybox sh "/stage$script_in_root" start >"$work/start2" 2>&1 &
  second=$!
  wait "$first" || fail "a start of two: $(cat "$work/start1")"
  wait "$second" || fail "a start of two: $(cat "$work/start2")"
  (($(count_daemons) == 1)) || fail "two starts at once left $(count_daemons) daemons"
  [[ $(cat "$pidfile") == "$(daemons)" ]] || fail "the pid file does not name the daemon"
  printf '   attempt %d: %s / %s\n' "$attempt" "$(cat "$work/start1")" "$(cat "$work/start2")"
  stop_all
done

say "init script: a start whose process becomes the daemon late (slow camera)"
mv "$root/usr/sbin/start-stop-daemon" "$root/usr/sbin/busybox-start-stop-daemon"
printf '#!/bin/sh\nsleep 6\nexec busybox start-stop-daemon "$@"\n' >"$root/usr/sbin/start-stop-daemon"
chmod 0755 "$root/usr/sbin/start-stop-daemon"
set +e
out=$(timeout 60 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin \
  busybox sh -c "busybox sh /stage$script_in_root start && kill -USR1 \$(cat /var/run/ntpsyncd.pid)" 2>&1)
rc=$?
set -e
printf '     | %s\n' "$out"
expect 0 "Starting ntpsyncd: OK"
rm "$root/usr/sbin/start-stop-daemon"
mv "$root/usr/sbin/busybox-start-stop-daemon" "$root/usr/sbin/start-stop-daemon"
sleep 0.5
(($(count_daemons) == 1)) || fail "a SIGUSR1 right after a slow start ended the daemon"
await "the forced sync" eval '(($(forced) >= 1))'

# --- 3. A replaced daemon file, a symbolic link -----------------------------------------
say "init script: the daemon's file replaced by an upgrade"
running_daemon=$(daemons)
cp "$root$daemon_path" "$root$daemon_path.new"
mv "$root$daemon_path.new" "$root$daemon_path"
readlink "/proc/$running_daemon/exe" | grep -q ' (deleted)$' || fail "the file was not replaced"
run_script status
expect 0 "ntpsyncd running ($running_daemon)"
run_script start
expect 0 "already running ($running_daemon)"
(($(count_daemons) == 1)) || fail "start started a second daemon beside the replaced one"
run_script restart
expect 0 "Stopping ntpsyncd: OK"
gone "$running_daemon" || fail "restart left the replaced daemon running"
(($(count_daemons) == 1)) || fail "restart left $(count_daemons) daemons"
stop_all

say "init script: the daemon's file reached through a symbolic link"
mv "$root$daemon_path" "$root$daemon_path-1.2"
ln -s "$(basename "$daemon_path")-1.2" "$root$daemon_path"
run_script start
expect 0 "Starting ntpsyncd: OK"
run_script status
expect 0 "ntpsyncd running ($(daemons))"
run_script start
expect 0 "already running"
run_script stop
expect 0 "Stopping ntpsyncd: OK"
(($(count_daemons) == 0)) || fail "stop missed the daemon reached through a link"
rm "$root$daemon_path"
mv "$root$daemon_path-1.2" "$root$daemon_path"

# --- 4. Stop, restart and sync during a sync ---------------------------------------------
say "init script: stop and restart during a sync end its NTP client"
run_script start
expect 0 "Starting ntpsyncd: OK"
await "the start-up sync" eval '(($(client_starts) >= 1)) && [[ -s $root/var/run/ntpsyncd.status ]]'
echo 30 >"$root/tmp/client-sleep"
run_script sync
await "the slow client" running "sleep 30"
run_script stop
expect 0 "Stopping ntpsyncd: OK"
sleep 0.5
if running /opt/zarvik/ntpclient || running "sleep 30"; then
  fail "stop left the sync's NTP client running"
fi
run_script start
expect 0 "Starting ntpsyncd: OK"
await "the slow client" running "sleep 30"
rm "$root/tmp/client-sleep"
run_script restart
expect 0 "Starting ntpsyncd: OK"
sleep 0.5
! running "sleep 30" || fail "restart left the old sync's NTP client running"

say "init script: a sync asked for during a sync gives one after it"
await "the start-up sync" eval '[[ -s $root/var/run/ntpsyncd.status ]] && ! running /opt/zarvik/ntpclient'
echo 3 >"$root/tmp/client-sleep"
before=$(client_starts)
run_script sync
await "the slow client" running "sleep 3"
run_script sync
expect 0 ""
await "a client run after the slow one" eval '(($(client_starts) >= before + 2))'
rm "$root/tmp/client-sleep"

# --- 5. Another user -----------------------------------------------------------------------
say "init script: a user who may not look at the daemon"
running_daemon=$(daemons)
for action in status stop sync; do
  set +e
  out=$(chroot --userspec=65534:65534 "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin \
    busybox sh "/stage$script_in_root" "$action" 2>&1)
  rc=$?
  set -e
  printf '   (nobody) $ S49ntpsyncd %s  -> exit %d\n     | %s\n' "$action" "$rc" "$out"
  ((rc == 4)) || fail "$action as another user: exit status $rc, expected 4"
  [[ $out != *"not running"* && $out != *": OK"* ]] || fail "$action as another user: $out"
done
alive "$running_daemon" || fail "the daemon ended"
stop_all

# --- 6. Syslog mode --------------------------------------------------------------------------
# BusyBox syslogd on the device's own /dev/log (a /dev of its own).
say "init script: syslog mode"
mount -t tmpfs -o mode=0755 device-dev "$root/dev"
for node in null zero random urandom; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
chroot "$root" /usr/bin/env -i busybox syslogd -n -O /var/log/messages &
syslogd_pid=$!
await "syslogd's socket" test -S "$root/dev/log"
printf 'NTPSYNCD_LOG=syslog\n' >"$root/etc/default/ntpsyncd"
logger_path=$(chroot "$root" /usr/bin/env PATH=/usr/sbin:/usr/bin:/bin sh -c 'command -v logger')
mount --bind /dev/null "$root$logger_path" # no logger program
run_script start
expect 1 "FAILED (NTPSYNCD_LOG=syslog, but there is no logger program)"
umount "$root$logger_path"
(($(count_daemons) == 0)) || fail "a refused start left a daemon"
# A daemon that cannot register: no queue, and none may be made (in this
# IPC namespace only), the settings server away meanwhile.
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
ipcrm --all
msgmni=$(cat /proc/sys/kernel/msgmni)
echo 0 >/proc/sys/kernel/msgmni
run_script start
echo "$msgmni" >/proc/sys/kernel/msgmni
expect 1 "FAILED (exit status 255)"
"$build/tools/settings_server/settings-server" --reply 3=ntp.example.net >"$work/server" &
server_pid=$!
await "the settings server" grep -q ready "$work/server"
run_script start
expect 0 "Starting ntpsyncd: OK"
await "the start-up sync" eval 'grep -q "outcome synced" "$root/var/run/ntpsyncd.status" 2>/dev/null'
await "the start-up sync's lines in the system log" grep -q "ntpsyncd: ntpclient" "$root/var/log/messages"
for logger_pid in $(pgrep -x logger); do kill -TERM "$logger_pid"; done
status=$(status_now)
run_script sync
await "the sync after logger ended" synced_once_more "$status"
sed 's/^/     | /' "$root/var/run/ntpsyncd.status"
grep -qxF "outcome synced" "$root/var/run/ntpsyncd.status" || fail "a sync failed after logger ended"
await "the sync's lines in the system log after logger ended" \
  eval '(($(grep -c "ntpsyncd: ntpclient" "$root/var/log/messages") >= 2))'
stop_all
rm_defaults
kill -TERM "$syslogd_pid"
wait "$syslogd_pid" 2>/dev/null || true
syslogd_pid=
umount -l "$root/dev"

# --- 7. The hooks, as each network program runs them -----------------------------------------
say "hooks: installed with the run bit"
for hook in udhcpc if-up nm-dispatcher; do
  [[ -x $root$hooks/$hook ]] || fail "the hook $hook is not installed executable"
done
[[ -x $root/stage$script_in_root ]] || fail "the init script is not installed executable"

now_ms() { date +%s%3N; }
# run_hook HOOK ENVIRONMENT ARGUMENT...: sets $rc and $took (milliseconds);
# the hook's output goes to a pipe, as under a network program that reads it.
run_hook() {
  local hook=$1 environment=$2 start
  shift 2
  start=$(now_ms)
  set +e
  # shellcheck disable=SC2086 # the environment is words
  in_device $environment busybox sh "$hooks/$hook" "$@" 2>&1 | cat >/dev/null
  rc=${PIPESTATUS[0]}
  set -e
  took=$(($(now_ms) - start))
}
worker_done() { [[ ! -d $state/worker ]]; }

say "hooks: which events give a sync (each with the spacing reset)"
run_script start
expect 0 "Starting ntpsyncd: OK"
await "the start-up sync" eval '[[ -s $root/var/run/ntpsyncd.status ]] && ! running /opt/zarvik/ntpclient'
# hook | environment | arguments | syncs
hook_cases=(
  "udhcpc|interface=eth0 ip=10.0.0.2|bound|1"
  "udhcpc|interface=eth0 ip=10.0.0.2|renew|0"
  "udhcpc|interface=eth0 ip=10.0.0.3|renew|1"
  "udhcpc|interface=eth1 ip=10.0.0.3|bound|1"
  "udhcpc|interface=eth0|deconfig|0"
  "udhcpc|interface=eth0|leasefail|0"
  "udhcpc|interface=eth0|nak|0"
  "if-up|IFACE=eth0 MODE=start PHASE=post-up ADDRFAM=inet||1"
  "if-up|IFACE=lo MODE=start PHASE=post-up ADDRFAM=inet||0"
  "if-up|IFACE=--all MODE=start PHASE=post-up ADDRFAM=meta||0"
  "nm-dispatcher||eth0 up|1"
  "nm-dispatcher|CONNECTIVITY_STATE=FULL|eth0 connectivity-change|1"
  "nm-dispatcher|CONNECTIVITY_STATE=LIMITED|eth0 connectivity-change|0"
  "nm-dispatcher||eth0 down|0"
  "nm-dispatcher||eth0 dhcp4-change|0"
)
for case in "${hook_cases[@]}"; do
  IFS='|' read -r hook environment arguments acts <<<"$case"
  rm -f "$state/last"
  before=$(forced)
  # shellcheck disable=SC2086 # the arguments are words
  run_hook "$hook" "$environment" $arguments
  printf '   %-14s %-42s %-26s -> exit %d in %d ms\n' "$hook" "$environment" "$arguments" "$rc" "$took"
  ((rc == 0)) || fail "$hook: exit status $rc"
  sleep 0.3
  await "the hook's worker" worker_done
  (($(forced) == before + acts)) || fail "$hook $environment $arguments: $(($(forced) - before)) syncs, expected $acts"
done

# Whether a hook waits is told by what still runs when it has returned, not
# by a time limit: the sync it asked for must still wait for a slow one.
say "hooks: return at once (output on a pipe) while their sync waits for a running one"
echo 30 >"$root/tmp/client-sleep"
run_script sync
await "the slow client" running "sleep 30"
rm -f "$state/last" "$root/tmp/client-sleep"
before=$(client_starts)
run_hook udhcpc "interface=eth0 ip=10.0.3.1" bound
printf '   udhcpc bound during a sync -> exit %d in %d ms\n' "$rc" "$took"
((rc == 0)) || fail "udhcpc bound during a sync: exit status $rc"
running "sleep 30" || fail "the hook waited for the running sync"
[[ -d $state/worker ]] || fail "the hook's worker did not wait for the running sync"
kill -TERM "$(pid_of "sleep 30")"
await "the hook's sync after the slow one" eval '(($(client_starts) > before))'
await "the hook's worker" worker_done

say "hooks: a storm of events gives spaced syncs and one after the last"
rm -f "$state/last"
before=$(client_starts)
storm_start=$(date +%s.%N)
for n in 1 2 3 4 5 6; do
  run_hook udhcpc "interface=eth0 ip=10.0.1.$n" renew
  ((rc == 0)) || fail "renew $n: exit status $rc"
  last_event=$(date +%s.%N)
  sleep 1
done
await "the trailing sync" eval '(($(client_starts) >= before + 2))'
sleep 0.5
await "the hook's worker" worker_done
storm=$(awk -v from="$storm_start" '$1 == "start" && $2 >= from { print $2 }' "$clients")
printf '   client runs after the storm began (s): %s\n' "$(awk -v from="$storm_start" '{ printf "%.2f ", $1 - from }' <<<"$storm")"
(($(wc -l <<<"$storm") >= 2)) || fail "6 renews gave $(wc -l <<<"$storm") client runs, expected a first and a trailing one"
gap=$(awk 'NR > 1 && (min == "" || $1 - previous < min) { min = $1 - previous } { previous = $1 } END { printf "%.2f", min }' <<<"$storm")
printf '   spacing of hook-started syncs under a renew storm: %s s\n' "$gap"
awk -v gap="$gap" 'BEGIN { exit !(gap >= 15) }' || fail "hook-started syncs $gap s apart"
awk -v last="$last_event" -v final="$(tail -n 1 <<<"$storm")" 'BEGIN { exit !(final > last) }' ||
  fail "no sync after the last event of the storm"

say "hooks: the daemon stopped, under each init system: exit 0"
stop_all
mkdir -p "$root/etc/init.d"
cp "$root/stage$script_in_root" "$root/etc/init.d/S49ntpsyncd"
printf '#!/bin/sh\necho "$*" >>/tmp/systemctl.calls\n[ "$*" = "reload ntpsyncd" ] && [ -s /var/run/ntpsyncd.pid ] && kill -USR1 "$(cat /var/run/ntpsyncd.pid)"\nexit 0\n' \
  >"$work/systemctl"
printf '#!/bin/sh\nfor arg; do case "$arg" in --setenv=*) export "${arg#--setenv=}" ;; --*) ;; *) break ;; esac; shift; done\n"$@" </dev/null >/dev/null 2>&1 &\n' \
  >"$work/systemd-run"
chmod 0755 "$work/systemctl" "$work/systemd-run"
for system in init-script inittab systemd; do
  if [[ $system == systemd ]]; then
    mkdir -p "$root/run/systemd/system"
    cp "$work/systemctl" "$work/systemd-run" "$root/usr/sbin/"
  fi
  for case in "udhcpc|interface=eth0 ip=10.0.2.1|bound" "if-up|IFACE=eth0 MODE=start PHASE=post-up ADDRFAM=inet|" \
    "nm-dispatcher||eth0 up"; do
    IFS='|' read -r hook environment arguments <<<"$case"
    rm -f "$state/last"
    # shellcheck disable=SC2086
    run_hook "$hook" "$environment" $arguments
    printf '   %-12s %-14s -> exit %d in %d ms\n' "$system" "$hook" "$rc" "$took"
    ((rc == 0)) || fail "$hook under $system with the daemon stopped: exit status $rc"
    await "the hook's worker" worker_done
  done
done
[[ $(sort -u "$root/tmp/systemctl.calls") == "reload ntpsyncd" ]] || fail "under systemd the hooks did not run 'systemctl reload ntpsyncd'"

say "hooks: under systemd, a running daemon gets its sync through systemctl"
in_device busybox sh -c "$daemon_path </dev/null >>/var/log/ntpsyncd.log 2>&1 & echo \$! >/var/run/ntpsyncd.pid"
await "the start-up sync" eval '[[ -s $root/var/run/ntpsyncd.status ]] && ! running /opt/zarvik/ntpclient && (($(count_daemons) == 1))'
rm -f "$state/last" "$root/tmp/systemctl.calls"
before=$(forced)
run_hook nm-dispatcher "" eth0 up
await "the hook's worker" worker_done
(($(forced) == before + 1)) || fail "under systemd: $(($(forced) - before)) forced syncs, expected 1"
[[ $(cat "$root/tmp/systemctl.calls") == "reload ntpsyncd" ]] || fail "under systemd: no 'systemctl reload ntpsyncd'"
kill -TERM "$(daemons)"
await "no daemon" eval '(($(count_daemons) == 0))'
rm -r "$root/run/systemd" "$root/usr/sbin/systemctl" "$root/usr/sbin/systemd-run" "$root/etc/init.d"

# --- 8. The real programs in network namespaces ------------------------------------------------
say "udhcpc against udhcpd over a veth pair; run-parts as ifupdown"
unshare --net sleep infinity &
dhcp_ns=$!
await "the server's network namespace" eval '[[ $(readlink /proc/$dhcp_ns/ns/net) != "$(readlink /proc/self/ns/net)" ]]'
ip link add dhcp0 type veth peer name camera0
ip link set dhcp0 netns "$dhcp_ns"
ip link set camera0 up
nsenter -t "$dhcp_ns" -n ip addr add 192.168.77.1/24 dev dhcp0
nsenter -t "$dhcp_ns" -n ip link set dhcp0 up
nsenter -t "$dhcp_ns" -n ip link set lo up
cat >"$work/udhcpd.conf" <<EOF
interface dhcp0
start 192.168.77.10
end 192.168.77.20
lease_file $work/udhcpd.leases
option subnet 255.255.255.0
option lease 600
EOF
touch "$work/udhcpd.leases"
nsenter -t "$dhcp_ns" -n busybox udhcpd -f "$work/udhcpd.conf" >"$work/udhcpd.log" 2>&1 &
udhcpd_pid=$!

# udhcpc's script on the device, as OpenEmbedded's: it sets the address,
# notes the event and runs the hooks of /etc/udhcpc.d.
mkdir -p "$root/etc/udhcpc.d" "$root/etc/network/if-up.d"
cp "$root$hooks/udhcpc" "$root/etc/udhcpc.d/50ntpsyncd"
cp "$root$hooks/if-up" "$root/etc/network/if-up.d/ntpsyncd"
cat >"$root/etc/udhcpc.script" <<'EOF'
#!/bin/sh
echo "$1 $(date +%s.%N) $interface $ip" >>/tmp/udhcpc.events
case "$1" in
deconfig) busybox ip addr flush dev "$interface" ;;
bound | renew)
	busybox ip addr flush dev "$interface"
	busybox ip addr add "$ip/${mask:-24}" dev "$interface"
	;;
esac
for hook in /etc/udhcpc.d/*; do
	[ -x "$hook" ] && "$hook" "$1"
done
exit 0
EOF
chmod 0755 "$root/etc/udhcpc.script"
events=$root/tmp/udhcpc.events
event_time() { awk -v e="$1" '$1 == e { t = $2 } END { print t }' "$events"; }
event_count() { grep -c "^$1 " "$events" 2>/dev/null || true; }

# The boot story: the start-up sync's client still fails when the lease comes.
echo 6 >"$root/tmp/client-sleep"
touch "$root/tmp/client-fail"
: >"$clients"
run_script start
expect 0 "Starting ntpsyncd: OK"
await "the start-up sync's client" running "sleep 6"
rm "$root/tmp/client-sleep" "$root/tmp/client-fail"
rm -rf "$state"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/bin busybox udhcpc -f -i camera0 -s /etc/udhcpc.script -t 10 -T 1 -A 1 >"$work/udhcpc.log" 2>&1 &
udhcpc_pid=$!
await "the lease" eval '(($(event_count bound) == 1))'
await "the client run after the failing one" eval '(($(client_starts) >= 2))'
failing_end=$(awk '$1 == "end" { print $2; exit }' "$clients")
second_start=$(awk '$1 == "start" { n++; if (n == 2) print $2 }' "$clients")
lease=$(event_time bound)
awk -v l="$lease" -v e="$failing_end" 'BEGIN { exit !(l < e) }' || fail "the lease came after the failing client ended"
after=$(awk -v a="$failing_end" -v b="$second_start" 'BEGIN { printf "%.2f", b - a }')
printf '   lease during the failing start-up client; next client run %s s after its end\n' "$after"
awk -v d="$after" 'BEGIN { exit !(d >= 0 && d <= 2) }' || fail "the next client run came $after s after the failing one's end"
await "the hook's worker" worker_done

say "udhcpc: renew with the same address, release (deconfig)"
before=$(client_starts)
rm -f "$state/last"
kill -USR1 "$udhcpc_pid" # renew
await "the renew" eval '(($(event_count renew) >= 1))'
sleep 1
await "the hook's worker" worker_done
(($(client_starts) == before)) || fail "a renew with the same address gave a sync"
kill -USR2 "$udhcpc_pid" # release
await "the release" eval '(($(event_count deconfig) >= 2))'
sleep 1
(($(client_starts) == before)) || fail "a deconfig gave a sync"

say "udhcpc: a new lease (the daemon idle): lease to client start"
kill -USR1 "$udhcpc_pid" # a new lease
await "the new lease" eval '(($(event_count bound) >= 2))'
await "the client run" eval '(($(client_starts) > before))'
lease=$(event_time bound)
start=$(awk '$1 == "start" { t = $2 } END { print t }' "$clients")
printf '   lease to client start: %s s\n' "$(awk -v l="$lease" -v s="$start" 'BEGIN { printf "%.3f", s - l }')"
kill -TERM "$udhcpc_pid"
wait "$udhcpc_pid" 2>/dev/null || true
await "the hook's worker" worker_done

say "ifupdown: run-parts runs if-up.d with IFACE, MODE, PHASE and ADDRFAM"
for addrfam in inet inet6; do
  rm -f "$state/last"
  before=$(client_starts)
  set +e
  in_device IFACE=camera0 LOGICAL=camera0 MODE=start PHASE=post-up ADDRFAM=$addrfam METHOD=dhcp \
    run-parts --exit-on-error /etc/network/if-up.d
  rc=$?
  set -e
  ((rc == 0)) || fail "run-parts if-up.d ($addrfam): exit status $rc"
  await "the sync ($addrfam)" eval '(($(client_starts) > before))'
  await "the hook's worker" worker_done
done
stop_all

say "supervision: all checks passed"
