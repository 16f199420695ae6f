#!/usr/bin/env bash
# The image layout the Yocto recipe gives, under systemd's SysV generator:
# in a distribution with both sysvinit and systemd, the init script must
# not become a second unit beside ntpsyncd.service (two daemons at boot).
#
#   tests/packaging/sysv_generator_check.sh BUILD_DIR WORK_DIR
#
# BUILD_DIR is a built tree configured for prefix /usr (the packager stage's
# ARM build); it is configured again with the recipe's EXTRA_OECMAKE and
# installed with DESTDIR into WORK_DIR/image, as do_install does. Debian's
# systemd-sysv-generator then runs over the image (its init scripts, rc
# links and unit directories given through SYSTEMD_SYSVINIT_PATH,
# SYSTEMD_SYSVRCND_PATH and SYSTEMD_UNIT_PATH) and must generate no unit.
# As a control, the same image without the unit must give ntpsyncd.service:
# the generator did read the init script.
set -euo pipefail
fail() {
  printf 'sysv_generator_check: FAILED: %s\n' "$*" >&2
  exit 1
}
[[ $# -eq 2 && -f $1/CMakeCache.txt ]] || fail "usage: sysv_generator_check.sh BUILD_DIR WORK_DIR"
build=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
generator=
for candidate in /usr/lib/systemd/system-generators/systemd-sysv-generator \
  /lib/systemd/system-generators/systemd-sysv-generator; do
  [[ -x $candidate ]] && generator=$candidate && break
done
[[ -n $generator ]] || fail "no systemd-sysv-generator (apt-get install systemd)"

mapfile -t options < <(python3 "$here/recipe_check.py" --yocto-cmake-options)
((${#options[@]})) || fail "the recipe gives no EXTRA_OECMAKE"
echo "   the recipe's options: ${options[*]}"
cmake "${options[@]}" "$build" >"$work.configure.log" 2>&1 || {
  cat "$work.configure.log"
  fail "configuring with the recipe's options failed"
}
rm -rf "$work"
mkdir -p "$work"
image=$work/image
DESTDIR=$image cmake --install "$build" >/dev/null

# generate: runs the generator over the image into $work/out and prints the
# units it made.
generate() {
  rm -rf "$work/out"
  mkdir -p "$work/out/normal" "$work/out/early" "$work/out/late"
  SYSTEMD_SYSVINIT_PATH=$image/etc/init.d SYSTEMD_SYSVRCND_PATH=$image/etc \
    SYSTEMD_UNIT_PATH=$image/etc/systemd/system:$image/usr/lib/systemd/system:$image/lib/systemd/system \
    "$generator" "$work/out/normal" "$work/out/early" "$work/out/late"
  (cd "$work/out" && find . -name '*.service' -printf '%f\n' | sort -u)
}

scripts=$(find "$image/etc/init.d" -type f -printf '%f ' 2>/dev/null)
units=$(find "$image" -path '*/systemd/system/*.service' -printf '%f ' 2>/dev/null)
[[ -n $scripts && -n $units ]] || fail "the image lacks an init script ($scripts) or a unit ($units)"
echo "   image: init scripts $scripts; units $units"
# update-rc.d's links for "defaults 49".
for level in 2 3 4 5; do
  mkdir -p "$image/etc/rc$level.d"
  for script in $scripts; do ln -sf "../init.d/$script" "$image/etc/rc$level.d/S49$script"; done
done
made=$(generate)
[[ -z $made ]] || fail "systemd's SysV generator made a second unit: $made"
echo "   the generator made no unit: the init script and the unit share their name"

find "$image" -path '*/systemd/system/*.service' -delete
made=$(generate)
[[ $made == *ntpsyncd.service* ]] ||
  fail "control: without the unit the generator made '$made', not ntpsyncd.service"
echo "   control: without the unit it makes $made"
