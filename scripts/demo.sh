#!/usr/bin/env bash
# Demo: the real ntpsyncd on a simulated camera.
#
# Builds the daemon, the stand-in settings server and the device sandbox
# (the program the device tests run the daemon in), then, in a private IPC
# namespace (through a user namespace when not run as root):
#   - prepares a simulated camera: the settings file /mnt/nand/onvif-ntp.conf,
#     a fake /opt/zarvik/ntpclient and a fake hwclock (first on PATH), both of
#     which only print the arguments they were given, and a /var/run of its own
#     (where the daemon writes its status file), which device-sandbox mounts
#     for the daemon in a private mount namespace;
#   - starts the stand-in settings server, which answers field 2 (the NTP
#     server name) with "ntp.example.net" (settings-server --field);
#   - starts ntpsyncd on the device, shows its start-up sync, sends SIGUSR1,
#     shows the forced sync and the status file /var/run/ntpsyncd.status (its
#     times also as dates), and stops everything.
# Each block starts with one sentence saying what it shows.
# The machine's own /mnt/nand, /opt/zarvik, /var/run, hwclock and settings
# queue are never touched: everything lives in namespaces that vanish with
# the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=build/demo
server_name=ntp.example.net

say() { printf '\n== %s\n' "$*"; }
# explain LINE...: one sentence, a line per argument: what the block below
# shows, for a first reader.
explain() { printf '   # %s\n' "$@"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

# --- Outside the namespace: packages, build, then re-enter ---------------------
if [[ ${1:-} != --on-device ]]; then
  missing=()
  for tool in cmake make g++ unshare; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    ((EUID == 0)) || die "missing tools: ${missing[*]} (install cmake make g++ util-linux)"
    say "installing cmake make g++ util-linux"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends cmake make g++ util-linux </dev/null
  fi

  say "building ntpsyncd, the stand-in settings server and the device sandbox in $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target ntpsyncd settings-server device-sandbox >/dev/null

  if ((EUID == 0)); then
    namespaces=(--ipc --fork)
  else
    say "not root: entering a user namespace (unshare --user --map-root-user)"
    namespaces=(--user --map-root-user --ipc --fork)
  fi
  exec unshare "${namespaces[@]}" -- "$0" --on-device "$(cd "$build" && pwd)"
fi

# --- Inside: a private IPC namespace ---------------------------------------------
build=$2
daemon=$build/daemon/ntpsyncd
settings_server=$build/tools/settings_server/settings-server
sandbox=$build/tools/device_sandbox/device-sandbox

work=$(mktemp -d)
device=$work/device # nand: /mnt/nand, zarvik: /opt/zarvik, run: /var/run
mkdir -p "$device/nand" "$device/zarvik" "$device/run" "$device/bin"
say "simulated device: settings file, fake ntpclient and hwclock, a /var/run of its own"
explain "The daemon reads /mnt/nand/onvif-ntp.conf at every sync: enable 1 and DHCP 0" \
  "mean: sync, with the server name stored in the device settings."
printf 'DHCP 0\nenable 1\ndaylight 0\ntimezone CET-1CEST\n' >"$device/nand/onvif-ntp.conf"
cat >"$device/zarvik/ntpclient" <<'EOF'
#!/bin/sh
# Fake NTP client: prints the arguments it was given and what they ask.
echo "[fake ntpclient] ntpclient $*"
server=
while [ $# -gt 0 ]; do
  if [ "$1" = -h ]; then server=$2; fi
  shift
done
echo "[fake ntpclient]   = set the system clock (-s) from $server (-h), 10 s probe interval (-i 10)"
EOF
cat >"$device/bin/hwclock" <<'EOF'
#!/bin/sh
# Fake hwclock: prints the arguments it was given and what they ask.
echo "[fake hwclock] hwclock $*"
echo "[fake hwclock]   = write the system time to the hardware clock (-w), kept in UTC (-u)"
EOF
chmod 0755 "$device/zarvik/ntpclient" "$device/bin/hwclock"
sed 's/^/    /' "$device/nand/onvif-ntp.conf"

transcript=$work/transcript
server_output=$work/server-output
: >"$transcript"
: >"$server_output"
server_pid=
daemon_pid=
cleanup() {
  [[ -n $daemon_pid ]] && kill -KILL "$daemon_pid" 2>/dev/null
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# await DESCRIPTION COMMAND...: polls COMMAND for up to 10 seconds; gives up
# at once when the server or the daemon has ended.
await() {
  local what=$1 tries=0
  shift
  until "$@"; do
    [[ -z $server_pid ]] || kill -0 "$server_pid" 2>/dev/null || die "the settings server ended"
    [[ -z $daemon_pid ]] || kill -0 "$daemon_pid" 2>/dev/null || die "ntpsyncd ended"
    ((++tries <= 200)) || die "timed out waiting for $what"
    sleep 0.05
  done
}
# Prints what the daemon and the fakes wrote since the last call.
shown=0
show_new() {
  tail -n +"$((shown + 1))" "$transcript" | sed 's/^/  | /'
  shown=$(wc -l <"$transcript")
}
syncs_done() { (($(grep -c '^\[fake hwclock\]   =' "$transcript") >= $1)); }
# The daemon is in its one-second sleep, so a sync has fully ended.
daemon_sleeping() { grep -q nanosleep "/proc/$daemon_pid/wchan" 2>/dev/null; }

say "stand-in settings server (private IPC namespace) answers field 2 with '$server_name'"
explain "On the camera another program, the settings server, owns the device settings" \
  "(numbered fields); this stand-in plays it and answers field 2, the NTP server name," \
  "which the daemon asks for before each sync."
echo "   \$ settings-server --field 2=$server_name"
"$settings_server" --field "2=$server_name" >"$server_output" 2>&1 &
server_pid=$!
await "the settings server" grep -q ready "$server_output"
sed -n "/answered/s/^/  | /p" "$server_output"

say "starting ntpsyncd (below: its standard error and what the fakes were given)"
explain "'queue id:0' is the settings client opening the settings server's message queue" \
  "(id 0 in this private namespace); '[meridex] sync to NTP NAME' is the daemon's line" \
  "before each sync; the fakes then print the commands it ran."
# device-sandbox mounts the device's directories, then becomes the daemon.
PATH=$device/bin:$PATH "$sandbox" --run "$device/run" "$device/nand" "$device/zarvik" "$daemon" \
  </dev/null >>"$transcript" 2>&1 &
daemon_pid=$!
await "the start-up sync" syncs_done 1
show_new

await "the daemon to go idle" daemon_sleeping
say "kill -USR1 $daemon_pid (force a sync)"
explain "SIGUSR1 makes the daemon sync at once ('force sync signal') instead of waiting" \
  "for the next hourly sync."
kill -USR1 "$daemon_pid"
await "the forced sync" syncs_done 2
show_new

# Written after each sync, once hwclock has ended: asleep again means written.
# The device's /var/run is $device/run here.
await "the daemon to go idle" daemon_sleeping
say "the status of the last sync: cat /var/run/ntpsyncd.status"
explain "After each sync the daemon writes how it ended; times are seconds since 1970," \
  "shown here also as dates (UTC)."
while read -r key value; do
  case $key in
  attempt | last_synced) printf '  | %s %s   (%s)\n' "$key" "$value" "$(date -u -d "@$value" '+%F %T UTC')" ;;
  *) printf '  | %s %s\n' "$key" "$value" ;;
  esac
done <"$device/run/ntpsyncd.status"
say "awk '\$1==\"outcome\"{print \$2}' /var/run/ntpsyncd.status"
explain "How a script on the device reads one value: the outcome of the last sync."
awk '$1=="outcome"{print $2}' "$device/run/ntpsyncd.status" | sed 's/^/  | /'

say "stopping ntpsyncd and the settings server"
explain "Both end with their namespaces; nothing of this machine was touched."
kill -TERM "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=
kill -TERM "$server_pid"
wait "$server_pid" || die "the settings server did not stop cleanly"
server_pid=
echo "    done: two syncs, each asked the settings server for field 2 and ran the NTP client, then hwclock"
