#!/bin/sh
# What the idle ntpsyncd costs on this ARM kernel:
#   unshare -i sh idle_cost.sh SECONDS DAEMON SETTINGS-SERVER DEVICE-SANDBOX
# In a private IPC namespace (the caller's unshare), the daemon on the
# simulated device that DEVICE-SANDBOX makes: the settings file (DHCP 0, so
# every sync asks the settings server), a fake /opt/zarvik/ntpclient, a fake
# hwclock first on PATH, a /var/run of its own, and the stand-in settings
# server answering field 2. After the daemon's start-up sync:
#   1. SECONDS left alone: CPU time (/proc/PID/stat utime+stime, and the
#      scheduler's /proc/PID/schedstat), passes (one voluntary context switch
#      each: the sleep), resident and anonymous memory;
#   2. SECONDS more under "strace -c -f": the system calls per idle pass.
# Each figure goes to the console as "@@ARMK idle KEY VALUE", then strace's
# table as "@@ARMK idle-strace LINE".
set -u
seconds=$1
daemon=$2
server=$3
sandbox=$4

fail() {
  echo "@@ARMK idle-error $*"
  exit 1
}

work=$(mktemp -d)
mkdir -p "$work/nand" "$work/zarvik" "$work/bin" "$work/run"
printf 'DHCP 0\nenable 1\ndaylight 0\ntimezone CET-1CEST\n' >"$work/nand/onvif-ntp.conf"
printf '#!/bin/sh\necho "ntpclient $*" >&2\n' >"$work/zarvik/ntpclient"
printf '#!/bin/sh\necho "hwclock $*" >&2\n' >"$work/bin/hwclock"
chmod 0755 "$work/zarvik/ntpclient" "$work/bin/hwclock"
"$server" --reply 3=ntp.example.net >"$work/server" 2>&1 &
server_pid=$!
tries=0
until grep -q ready "$work/server"; do
  tries=$((tries + 1))
  [ "$tries" -le 200 ] || fail "the settings server did not start"
  usleep 50000
done

# The sandbox mounts the device's directories, then becomes the daemon.
PATH=$work/bin:$PATH "$sandbox" --run "$work/run" "$work/nand" "$work/zarvik" "$daemon" \
  </dev/null >"$work/transcript" 2>&1 &
daemon_pid=$!

# await WHAT COMMAND...: polls COMMAND every 20 ms for up to 20 s.
await() {
  what=$1
  shift
  tries=0
  until "$@"; do
    kill -0 "$daemon_pid" 2>/dev/null || fail "ntpsyncd ended"
    tries=$((tries + 1))
    [ "$tries" -le 1000 ] || fail "timed out waiting for $what"
    usleep 20000
  done
}
synced() { grep -q '^hwclock' "$work/transcript"; }
sleeping() { grep -q nanosleep "/proc/$daemon_pid/wchan" 2>/dev/null; }
status_value() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$daemon_pid/status"; }
rollup_value() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$daemon_pid/smaps_rollup"; }
cpu_ns() { cut -d' ' -f1 "/proc/$daemon_pid/schedstat"; }
cpu_ticks() { sed 's/.*) //' "/proc/$daemon_pid/stat" | awk '{ print $12 + $13 }'; }

await "the start-up sync" synced
await "the daemon to sleep" sleeping

# 1. Left alone.
ns0=$(cpu_ns)
ticks0=$(cpu_ticks)
passes0=$(status_value voluntary_ctxt_switches)
sleep "$seconds"
ns1=$(cpu_ns)
ticks1=$(cpu_ticks)
passes1=$(status_value voluntary_ctxt_switches)

report() { echo "@@ARMK idle $*"; }
report window_seconds "$seconds"
report passes $((passes1 - passes0))
report cpu_ticks $((ticks1 - ticks0))
report cpu_scheduler_us "$(awk -v a="$ns0" -v b="$ns1" 'BEGIN { printf "%.0f", (b - a) / 1000 }')"
report vm_rss_kib "$(status_value VmRSS)"
report vm_hwm_kib "$(status_value VmHWM)"
report rss_anon_kib "$(status_value RssAnon)"
report rss_file_kib "$(status_value RssFile)"
report anonymous_kib "$(rollup_value Anonymous)"
report private_dirty_kib "$(rollup_value Private_Dirty)"
grep -q '\[vdso\]' "/proc/$daemon_pid/maps" && report vdso mapped || report vdso absent
report clocksource "$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"

# 2. Under strace.
strace -c -f -p "$daemon_pid" -o "$work/strace" 2>"$work/strace.err" &
strace_pid=$!
sleep "$seconds"
kill -INT "$strace_pid"
wait "$strace_pid"
[ -s "$work/strace" ] || fail "strace gave no table: $(cat "$work/strace.err")"
sed -n '/^% time/,$p' "$work/strace" | sed 's/^/@@ARMK idle-strace /'
# Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
calls_of() { awk -v name="$1" '$NF == name { print $4 }' "$work/strace"; }
total=$(calls_of total)
sleeps=$(calls_of clock_nanosleep_time64)
[ -n "$sleeps" ] || sleeps=$(calls_of clock_nanosleep)
restarts=$(calls_of restart_syscall)
report strace_calls "${total:-0}"
report strace_sleeps "${sleeps:-0}"
report strace_restarts "${restarts:-0}"
report calls_per_pass "$(awk -v t="${total:-0}" -v r="${restarts:-0}" -v s="${sleeps:-0}" \
  'BEGIN { if (s > 0) printf "%.2f", (t - r) / s; else print "none" }')"

kill -KILL "$daemon_pid"
kill -TERM "$server_pid"
wait 2>/dev/null
rm -rf "$work"
