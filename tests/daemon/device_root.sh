# shellcheck shell=bash
# A simulated device root for the tests of the installed init script and
# network-up hooks: sourced by examples_test.sh and supervision_test.sh, in
# their private mount, IPC and PID namespaces.
#
# make_device_root ROOT STAGE EXAMPLES BUILD: ROOT becomes a tmpfs with the
# machine's /usr programs and libraries bound in read-only, its own /etc,
# /var, /mnt/nand, /opt/zarvik, /usr/sbin and /usr/local, the staged install
# STAGE under ROOT/stage, a fake NTP client and a fake hwclock (each writes
# its name and arguments to standard error), BusyBox's start-stop-daemon in
# /usr/sbin, and the daemon of BUILD where the init script in EXAMPLES names
# it and at /usr/sbin/ntpsyncd. Sets daemon_path, script_in_root and hooks
# (the installed hooks' directory, seen from inside ROOT).

# await DESCRIPTION COMMAND...: polls COMMAND for up to 30 seconds.
await() {
  local what=$1 tries=0
  shift
  until "$@"; do
    ((++tries <= 600)) || fail "timed out waiting for $what"
    sleep 0.05
  done
}
# A process that has ended (a zombie, or reaped at any moment) is not alive.
alive() {
  local command
  command=$({ tr -d '\0' <"/proc/$1/cmdline"; } 2>/dev/null) || return 1
  [[ -n $command ]]
}
gone() { ! alive "$1"; }

# fake NAME FILE: a program that writes its name and arguments to standard error.
fake() {
  # shellcheck disable=SC2016 # the program's own text
  printf '#!/bin/sh\nline=%s\nfor arg in "$@"; do line="$line [$arg]"; done\nprintf "%%s\\n" "$line" >&2\n' \
    "$1" >"$2"
  chmod 0755 "$2"
}

# install_for_device BUILD_DIR TOOL...: outside the namespaces, checks the
# TOOLs and the build's daemon and stand-in server, installs the build into
# a fresh work directory (removed at exit) and gathers its examples there;
# sets build, work and examples.
install_for_device() {
  local tool program
  [[ -d $1 ]] || fail "usage: $0 BUILD_DIR"
  build=$(cd "$1" && pwd)
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 ||
      fail "missing tool: $tool (scripts/install_packages.sh installs it)"
  done
  for program in daemon/ntpsyncd tools/settings_server/settings-server; do
    [[ -x $build/$program ]] || fail "$build/$program is not built"
  done
  work=$(mktemp -d)
  # shellcheck disable=SC2064 # the directory is known now
  trap "rm -rf '$work'" EXIT
  DESTDIR=$work/stage cmake --install "$build" >/dev/null
  gather_examples "$work/stage"
  examples=$work/stage/examples
}

# gather_examples STAGE: the installed init script, unit and hooks, each
# where its program looks, copied under their source names into
# STAGE/examples (S49ntpsyncd, ntpsyncd.service, network-up/udhcpc, ...).
gather_examples() {
  local examples=$1/examples pair installed
  mkdir -p "$examples/network-up"
  for pair in "etc/init.d/ntpsyncd:S49ntpsyncd" "systemd/system/ntpsyncd.service:ntpsyncd.service" \
    "udhcpc/default.script.d/ntpsyncd:network-up/udhcpc" "if-up.d/ntpsyncd:network-up/if-up" \
    "dispatcher.d/90-ntpsyncd:network-up/nm-dispatcher"; do
    installed=$(find "$1" -path "*/${pair%%:*}" -print -quit)
    [[ -n $installed ]] || fail "not installed: */${pair%%:*}"
    cp -p "$installed" "$examples/${pair#*:}"
  done
}

make_device_root() {
  local root=$1 stage=$2 examples=$3 build=$4 entry top
  mkdir -p "$root"
  mount -t tmpfs -o mode=0755 device-root "$root"
  mkdir -p "$root"/{usr/sbin,usr/local,etc,dev,proc,run,tmp,var/run,var/log,mnt/nand,opt/zarvik,stage}
  for entry in /usr/*; do
    case ${entry#/usr/} in
    sbin | local) ;; # the device's own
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
  cp -a "$stage/." "$root/stage/"
  chmod 1777 "$root/tmp"

  printf 'DHCP 0\nenable 1\n' >"$root/mnt/nand/onvif-ntp.conf"
  fake ntpclient "$root/opt/zarvik/ntpclient"
  fake hwclock "$root/usr/sbin/hwclock" # on BusyBox init's PATH and on the script's
  # The camera's start-stop-daemon is BusyBox's.
  ln -s "$(command -v busybox)" "$root/usr/sbin/start-stop-daemon"

  # The installed daemon where the examples name it.
  # shellcheck disable=SC2034 # for the sourcing test
  script_in_root=${examples#"$stage"}/S49ntpsyncd
  # shellcheck disable=SC2034
  hooks=/stage${examples#"$stage"}/network-up
  daemon_path=$(sed -n 's/^EXEC="\(.*\)"$/\1/p' "$examples/S49ntpsyncd")
  case $daemon_path in
  /usr/sbin/* | /usr/local/* | /opt/*) ;;
  *) fail "the daemon's installed path '$daemon_path' is outside what the device root provides" ;;
  esac
  mkdir -p "$root$(dirname "$daemon_path")"
  cp "$build/daemon/ntpsyncd" "$root$daemon_path"
  [[ $daemon_path == /usr/sbin/ntpsyncd ]] || cp "$build/daemon/ntpsyncd" "$root/usr/sbin/ntpsyncd"
}
