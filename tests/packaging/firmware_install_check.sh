#!/usr/bin/env bash
# The README's firmware recipe, word for word, and what it installs.
#
#   tests/packaging/firmware_install_check.sh WORK_DIR [JOBS]
#
# Runs, from the source tree, the README's three commands
#   cmake --preset firmware
#   cmake --build --preset firmware
#   DESTDIR=WORK_DIR/staging cmake --install build/firmware
# then checks the staging tree as the camera will see it:
#   1. every file is under /usr or /etc (the prefix is /usr), nothing under
#      /usr/share/ntpsyncd, and no installed text names the staging directory
#      or /usr/local;
#   2. the paths the init script (DAEMON=), the unit (ExecStart=), the manual
#      page and the pkg-config file (prefix=, libdir=, includedir=) name for
#      the project's own files are where the files are;
#   3. the install components: Runtime holds the daemon, the init script,
#      the unit and the hooks (and a shared library's soname file), nothing
#      to build with; Development the headers, the static library, the
#      pkg-config file and the CMake package; with Documentation (the manual
#      page) they make up the whole install. Each component is installed
#      alone with --strip, and its size (du -b) printed;
#   4. configured with -DNTPSYNCD_DAEMON=OFF and the shared library, the
#      same preset installs the library alone (headers, library, pkg-config
#      file, CMake package), its Runtime component the soname file alone.
set -euo pipefail
fail() {
  printf 'firmware_install_check: FAILED: %s\n' "$*" >&2
  exit 1
}
say() { printf '== %s\n' "$*"; }

[[ $# -ge 1 ]] || fail "usage: tests/packaging/firmware_install_check.sh WORK_DIR [JOBS]"
mkdir -p "$1"
work=$(cd "$1" && pwd)
jobs=${2:-2}
cd "$(dirname "$0")/../.."

say "the README's commands (from a fresh configuration, as in a new clone)"
rm -rf build/firmware/CMakeCache.txt build/firmware/CMakeFiles
cmake --preset firmware >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"
  fail "cmake --preset firmware"
}
cmake --build --preset firmware -j"$jobs" >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log"
  fail "cmake --build --preset firmware"
}
staging=$work/staging
rm -rf "$staging"
DESTDIR=$staging cmake --install build/firmware >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  fail "DESTDIR=$staging cmake --install build/firmware"
}

# --- 1. Where the files are ------------------------------------------------------
say "the staging tree for prefix /usr"
mapfile -t files < <(cd "$staging" && find . \( -type f -o -type l \) -printf '/%P\n' | sort)
printf '   %s\n' "${files[@]}"
for file in "${files[@]}"; do
  case $file in
  /usr/share/ntpsyncd/*) fail "installed under /usr/share/ntpsyncd: $file" ;;
  /usr/* | /etc/*) ;;
  *) fail "installed outside /usr and /etc: $file" ;;
  esac
done
if grep -rIl -e "$staging" -e /usr/local "$staging" >"$work/named"; then
  fail "installed files name the staging directory or /usr/local: $(tr '\n' ' ' <"$work/named")"
fi

# --- 2. The paths inside the installed files -------------------------------------------
say "paths named inside the init script, the unit, the manual page and the .pc file"
# present PATH WHERE: the project's file PATH is in the staging tree.
present() {
  [[ -e $staging$1 ]] || fail "$2 names $1, which is not installed"
  echo "   $2: $1"
}
init=$staging/etc/init.d/ntpsyncd
unit=$staging/usr/lib/systemd/system/ntpsyncd.service
manual=$staging/usr/share/man/man8/ntpsyncd.8
pc=$(find "$staging/usr/lib" -name settings-client.pc -print -quit)
for file in "$init" "$unit" "$manual" "$pc"; do
  [[ -f $file ]] || fail "not installed: ${file#"$staging"}"
done
# named_paths FILE: the absolute paths of the project's own files that FILE
# names (with a shell script's $DAEMON put in), outside /var and
# /etc/default, which the device makes at run time.
named_paths() {
  local daemon
  daemon=$(sed -n 's/^DAEMON=//p' "$1" | tr -d '"')
  sed -E -e "s|\\\$\\{DAEMON\\}|$daemon|g" -e "s|\\\$DAEMON([^A-Za-z0-9_]\|\$)|$daemon\\1|g" "$1" |
    grep -oE '/(usr|etc|lib)/[A-Za-z0-9_./-]*ntpsyncd[A-Za-z0-9_.-]*' |
    grep -v -e '^/etc/default/' -e '/$' | sort -u
}
for file in "$init" "$unit" "$manual"; do
  mapfile -t named < <(named_paths "$file")
  ((${#named[@]})) || fail "${file#"$staging"} names no installed file of the project"
  for path in "${named[@]}"; do present "$path" "${file#"$staging"}"; done
done
# The hooks find the daemon by its installed executable.
for hook in etc/network/if-up.d/ntpsyncd usr/share/udhcpc/default.script.d/ntpsyncd \
  etc/NetworkManager/dispatcher.d/90-ntpsyncd; do
  grep -qxF 'EXEC="/usr/sbin/ntpsyncd"' "$staging/$hook" ||
    fail "/$hook does not look for /usr/sbin/ntpsyncd"
  echo "   /$hook: /usr/sbin/ntpsyncd"
done
[[ $(sed -n 's/^prefix=//p' "$pc") == /usr ]] || fail "settings-client.pc: prefix is not /usr"
pc_dirs=$(sed -n 's/^prefix=//p;' "$pc")
for key in libdir includedir; do
  value=$(sed -n "s/^$key=//p" "$pc")
  value=${value//\$\{prefix\}/$pc_dirs}
  present "$value" "settings-client.pc's $key"
done

# --- 3. Install components -------------------------------------------------------
say "install components, each alone with --strip"
declare -A component_files=()
union=$work/union
: >"$union"
for component in Runtime Development Documentation; do
  tree=$work/component-$component
  rm -rf "$tree"
  DESTDIR=$tree cmake --install build/firmware --component "$component" --strip >/dev/null
  component_files[$component]=$(cd "$tree" && find . \( -type f -o -type l \) -printf '/%P\n' | sort)
  printf '%s\n' "${component_files[$component]}" >>"$union"
  printf '   %-13s %7d bytes in files (du -b: %d)  %s\n' "$component" \
    "$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')" \
    "$(du -sb "$tree" | cut -f1)" "$(echo "${component_files[$component]}" | tr '\n' ' ')"
done
# expect COMPONENT PATTERN...: each pattern matches a file of the component.
expect() {
  local component=$1 pattern
  shift
  for pattern in "$@"; do
    grep -qE "$pattern" <<<"${component_files[$component]}" ||
      fail "component $component lacks $pattern"
  done
}
expect Runtime '^/usr/sbin/ntpsyncd$' '^/etc/init.d/ntpsyncd$' \
  '^/usr/lib/systemd/system/ntpsyncd.service$' '^/usr/share/udhcpc/default.script.d/ntpsyncd$' \
  '^/etc/network/if-up.d/ntpsyncd$' '^/etc/NetworkManager/dispatcher.d/90-ntpsyncd$'
expect Development '^/usr/include/settings_client/settings_client.h$' \
  '^/usr/lib/libsettings_client\.(a|so)$' '^/usr/lib/pkgconfig/settings-client.pc$' \
  '^/usr/lib/cmake/SettingsClient/SettingsClientConfig.cmake$'
expect Documentation '^/usr/share/man/man8/ntpsyncd.8$'
if grep -E '^/usr/include/|\.a$|\.so$|\.pc$|/cmake/' <<<"${component_files[Runtime]}"; then
  fail "component Runtime holds files to build with (above)"
fi
if ! diff <(sort "$union") <(printf '%s\n' "${files[@]}") >"$work/union.diff"; then
  cat "$work/union.diff"
  fail "the components (<) do not make up the whole install (>)"
fi
stripped=$(stat -c %s "$work/component-Runtime/usr/sbin/ntpsyncd")
echo "   ntpsyncd: $(stat -c %s "$staging/usr/sbin/ntpsyncd") bytes installed, $stripped with --strip"
# --- 4. The library alone ----------------------------------------------------------
say "the shared library alone (-DNTPSYNCD_DAEMON=OFF, as Buildroot without its daemon option)"
library=$work/library-only
cmake --preset firmware -B "$library/build" -DNTPSYNCD_DAEMON=OFF -DNTPSYNCD_CHECK_FOOTPRINT=OFF \
  -DBUILD_SHARED_LIBS=ON \
  >"$work/library-configure.log" 2>&1 || {
  cat "$work/library-configure.log"
  fail "configuring the library alone"
}
cmake --build "$library/build" -j"$jobs" >"$work/library-build.log" 2>&1 || {
  tail -n 40 "$work/library-build.log"
  fail "building the library alone"
}
rm -rf "$library/staging"
DESTDIR=$library/staging cmake --install "$library/build" >/dev/null
mapfile -t library_files < <(cd "$library/staging" && find . -type f -printf '/%P\n' | sort)
printf '   %s\n' "${library_files[@]}"
for file in "${library_files[@]}"; do
  case $file in
  /usr/include/settings_client/* | /usr/lib/libsettings_client.so* | /usr/lib/pkgconfig/* | \
    /usr/lib/cmake/SettingsClient/*) ;;
  *) fail "the library alone installs $file" ;;
  esac
done
((${#library_files[@]} >= 5)) || fail "the library alone installs only ${#library_files[@]} files"
# Shared, its Runtime component is the soname file and the library it names;
# the development link is Development's.
rm -rf "$library/runtime"
runtime=$(DESTDIR=$library/runtime cmake --install "$library/build" --component Runtime >/dev/null &&
  cd "$library/runtime" && find . \( -type f -o -type l \) -printf '/%P\n' | sort | tr '\n' ' ')
[[ $runtime =~ ^/usr/lib/libsettings_client\.so\.1\ /usr/lib/libsettings_client\.so\.[0-9.]+\ $ ]] ||
  fail "the shared library's Runtime component is '$runtime', not its .so.1 and the file it names"
echo "   Runtime of the shared library: $runtime"
say "firmware install: all checks passed"
