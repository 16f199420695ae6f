#!/bin/sh
# A real sync on the ARM kernel: the ARM ntpsyncd, a real NTP client (chronyd
# from Debian's armhf packages) and BusyBox's hwclock on the board's RTC.
#   unshare -m -i -n sh real_sync.sh DAEMON SETTINGS-SERVER NTP-REFERENCE \
#       DEVICE-SANDBOX REALTIME MONOTONIC [FAULT]
# In private mount, IPC and network namespaces (the caller's unshare), with
# only the loopback interface up; the daemon runs on the simulated device
# that DEVICE-SANDBOX makes (its settings file, NTP client and /var/run from
# this script's scratch directory; its own hwclock is the guest's): ntp-reference serves the true time on
# 127.0.0.1:123 (REALTIME MONOTONIC: its reference, taken at boot, before
# any test moved the clock); the stand-in settings server answers field 2
# with "127.0.0.1"; /opt/zarvik/ntpclient is a thin wrapper that maps
# "-s -i SECONDS -h SERVER" onto "chronyd -q"; hwclock is the real one.
#   1. clock and RTC three years back, the daemon started: its start-up sync
#      must bring the clock within 0.5 s of the reference and the RTC within
#      2 s, the status saying synced, server 127.0.0.1, client_status 0 and
#      a step of +3 years (within 1 s); the sync that follows at once when
#      the clock moved forward by more than the hour is awaited;
#   2. clock and RTC an hour ahead, SIGUSR1: the same, with a step of -3600 s;
#   3. the reference server stopped, SIGUSR1: client-failed with the
#      client's own exit status, the clock left where it was, a step near 0.
# Each check goes to the console as
#   "@@ARMK real-sync check STEP NAME PASS|FAIL MEASURED",
# the figures as "@@ARMK real-sync figure NAME VALUE", the end as
# "@@ARMK real-sync done CHECKS" and a broken set-up as "@@ARMK real-sync
# error WHAT"; when a check failed, the daemon's transcript and the status
# follow as "@@ARMK real-sync log LINE".
#
# FAULT makes the case fail on purpose, to show that its checks catch it:
#   other-server   the wrapper asks 127.0.0.2 instead of the server it was
#                  given (nobody answers there);
#   idle-hwclock   an hwclock that does nothing comes first on PATH.
set -u
daemon=$1
server=$2
reference_tool=$3
sandbox=$4
reference="$5 $6"
fault=${7:-}

three_years=94608000
work=$(mktemp -d /run/real-sync.XXXXXX)
status_file=$work/run/ntpsyncd.status  # /var/run/ntpsyncd.status on the device
checks=0
failed=0
server_pid=''
daemon_pid=''
ntp_pid=''

report() { echo "@@ARMK real-sync $*"; }
stop_all() {
  for pid in $daemon_pid $server_pid $ntp_pid; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
reference() { "$reference_tool" "$@"; }
# The clock back at the reference, for what the guest runs next.
# shellcheck disable=SC2086 # the reference is two words
restore_clock() { reference set $reference 0 && /bin/hwclock -uw; }
error() {
  report "error $*"
  stop_all
  restore_clock
  exit 1
}
# shellcheck disable=SC2086 # the reference is two words
offset() { reference offset $reference "$@"; }

# check STEP NAME MEASURED CONDITION...: one check, judged by CONDITION.
check() {
  check_line="$1 $2"
  check_measured=$3
  shift 3
  checks=$((checks + 1))
  if "$@"; then
    report "check $check_line PASS $check_measured"
  else
    report "check $check_line FAIL $check_measured"
    failed=$((failed + 1))
  fi
}
# within VALUE TARGET TOLERANCE: |VALUE - TARGET| <= TOLERANCE.
within() {
  awk -v v="$1" -v t="$2" -v d="$3" 'BEGIN { x = v - t; if (x < 0) x = -x; exit !(v != "" && x <= d) }'
}
equal() { [ "$1" = "$2" ]; }
is_not() { [ "$1" != "$2" ]; }
milliseconds() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }

# status_value KEY [FILE]: the value of KEY in the status (or a copy of it).
status_value() { awk -v key="$1" '$1 == key { print $2 }' "${2:-$status_file}"; }
# The RTC as seconds since the epoch, read back with "hwclock -r -u".
rtc_seconds() {
  when=$(/bin/hwclock -r -u) || return 1
  # "Sun Dec 13 03:49:44 2026  0.000000 seconds"
  set -- $when
  date -u -D '%b %d %H:%M:%S %Y' -d "$2 $3 $4 $5" +%s
}
syncs() { grep -c '^\[meridex\] sync to NTP' "$work/transcript"; }
sleeping() { grep -q nanosleep "/proc/$daemon_pid/wchan" 2>/dev/null; }
# await_sync N: until the daemon has begun its Nth sync and is asleep after
# it (its programs have ended), for at most 60 s.
await_sync() {
  tries=0
  until [ "$(syncs)" -ge "$1" ] && sleeping; do
    kill -0 "$daemon_pid" 2>/dev/null || error "ntpsyncd ended"
    tries=$((tries + 1))
    [ "$tries" -le 3000 ] || error "sync $1 did not end within 60 s"
    usleep 20000
  done
}

# check_sync STEP EXPECTED-STEP STATUS: the checks after a sync that must set
# the clock and the RTC; STATUS is the status that sync wrote.
check_sync() {
  clock=$(offset)
  rtc=$(offset "$(rtc_seconds)")
  outcome=$(status_value outcome "$3")
  name=$(status_value server "$3")
  client_status=$(status_value client_status "$3")
  step=$(status_value step "$3")
  report "figure $1_clock_offset_ms $(milliseconds "$clock")"
  report "figure $1_rtc_offset_ms $(milliseconds "$rtc")"
  report "figure $1_step $step"
  check "$1" clock-within-0.5s "$clock" within "$clock" 0 0.5
  check "$1" rtc-within-2s "$rtc" within "$rtc" 0 2
  check "$1" outcome-synced "$outcome" equal "$outcome" synced
  check "$1" server "$name" equal "$name" 127.0.0.1
  check "$1" client-status-0 "$client_status" equal "$client_status" 0
  check "$1" step "$step" within "$step" "$2" 1
}

# --- The device ------------------------------------------------------------------
mount --make-rprivate / || error "cannot make / private"
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up || error "no loopback interface"
# chronyd runs as root and looks the user up.
mount -t tmpfs -o mode=0755 real-sync-etc /etc || error "no tmpfs over /etc"
echo 'root:x:0:0:root:/root:/bin/sh' >/etc/passwd
echo 'root:x:0:' >/etc/group
mkdir -p "$work/nand" "$work/zarvik" "$work/bin" "$work/run"
printf 'DHCP 0\nenable 1\ndaylight 0\ntimezone UTC0\n' >"$work/nand/onvif-ntp.conf"

asked='$server'
[ "$fault" = other-server ] && asked=127.0.0.2
cat >"$work/zarvik/ntpclient" <<EOF
#!/bin/sh
# ntpclient -s -i SECONDS -h SERVER: sets the clock once from SERVER with
# chronyd, waiting at most SECONDS; without -s it only asks.
once=-Q wait=10 server=
while [ \$# -gt 0 ]; do
  case \$1 in
    -s) once=-q; shift ;;
    -i) wait=\$2; shift 2 ;;
    -h) server=\$2; shift 2 ;;
    *) echo "ntpclient: unknown option \$1" >&2; exit 2 ;;
  esac
done
[ -n "\$server" ] || { echo "ntpclient: no server" >&2; exit 2; }
/usr/sbin/chronyd \$once -d -t "\$wait" -u root "server $asked iburst" \\
  "pidfile $work/chronyd.pid" "cmdport 0" "bindcmdaddress /"
status=\$?
echo "\$status" >>$work/client-exits
exit \$status
EOF
chmod 0755 "$work/zarvik/ntpclient"
if [ "$fault" = idle-hwclock ]; then
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/hwclock"
  chmod 0755 "$work/bin/hwclock"
fi

# Started as a program, not through the shell function, so that $! is its
# own pid.
# shellcheck disable=SC2086
"$reference_tool" serve $reference 127.0.0.1 123 >"$work/ntp" 2>&1 &
ntp_pid=$!
"$server" --reply 3=127.0.0.1 >"$work/server" 2>&1 &
server_pid=$!
tries=0
until grep -q ready "$work/ntp" && grep -q ready "$work/server"; do
  tries=$((tries + 1))
  [ "$tries" -le 500 ] || error "the reference or the settings server did not start"
  usleep 20000
done

# --- 1. Three years behind: the start-up sync -----------------------------------
# shellcheck disable=SC2086
reference set $reference -$three_years || error "cannot set the clock"
/bin/hwclock -uw || error "cannot write the RTC"
report "figure 1_clock_offset_before_ms $(milliseconds "$(offset)")"
# The sandbox mounts the device's directories, then becomes the daemon.
PATH=$work/bin:$PATH "$sandbox" --run "$work/run" "$work/nand" "$work/zarvik" "$daemon" \
  </dev/null >"$work/transcript" 2>&1 &
daemon_pid=$!
# The start-up sync's status, kept as soon as it is there: the daemon syncs
# again at once (its hour counts from the reading taken before the sync, three
# years ago now), and that sync replaces the status only when its client has
# ended, seconds later.
tries=0
until [ -s "$status_file" ]; do
  kill -0 "$daemon_pid" 2>/dev/null || error "ntpsyncd ended"
  tries=$((tries + 1))
  [ "$tries" -le 3000 ] || error "no status within 60 s"
  usleep 20000
done
cp "$status_file" "$work/status-1"
# A sync that moved the clock forward by more than the hour is followed by
# another at once; one that did not (a failing sync), not.
syncs_done=1
if awk -v s="$(status_value step "$work/status-1")" 'BEGIN { exit !(s > 3600) }'; then
  syncs_done=2
fi
await_sync $syncs_done
report "figure 1_syncs $syncs_done"
check_sync 1 $three_years "$work/status-1"

# --- 2. An hour ahead: SIGUSR1 ----------------------------------------------------
# shellcheck disable=SC2086
reference set $reference 3600 || error "cannot set the clock"
/bin/hwclock -uw || error "cannot write the RTC"
report "figure 2_clock_offset_before_ms $(milliseconds "$(offset)")"
# shellcheck disable=SC2086
corrected=$(reference force $reference "$daemon_pid")
report "figure 2_usr1_to_corrected_s $corrected"
syncs_done=$((syncs_done + 1))
await_sync $syncs_done
check_sync 2 -3600 "$status_file"

# --- 3. No server: SIGUSR1 --------------------------------------------------------
kill -TERM "$ntp_pid"
wait "$ntp_pid" 2>/dev/null
ntp_pid=''
before=$(offset)
kill -USR1 "$daemon_pid"
syncs_done=$((syncs_done + 1))
await_sync $syncs_done
after=$(offset)
moved=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.6f", a - b }')
exits=$(tail -n 1 "$work/client-exits" 2>/dev/null)
report "figure 3_clock_moved_ms $(milliseconds "$moved")"
report "figure 3_step $(status_value step)"
report "figure 3_client_exit ${exits:-none}"
check 3 outcome-client-failed "$(status_value outcome)" \
  equal "$(status_value outcome)" client-failed
check 3 client-status-is-the-clients "$(status_value client_status)/${exits:-none}" \
  equal "$(status_value client_status)" "${exits:-none}"
check 3 client-status-not-0 "$(status_value client_status)" is_not "$(status_value client_status)" 0
check 3 clock-left-alone "$moved" within "$moved" 0 0.1
check 3 step-near-0 "$(status_value step)" within "$(status_value step)" 0 0.5

if [ "$failed" -gt 0 ]; then
  sed 's/^/@@ARMK real-sync log transcript: /' "$work/transcript"
  sed 's/^/@@ARMK real-sync log status: /' "$status_file"
fi
stop_all
restore_clock
report "done $checks"
rm -rf "$work"
