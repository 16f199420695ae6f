#!/usr/bin/env bash
# The project built as firmware build systems build a CMake package, on a
# machine where GoogleTest cannot be found.
#
#   tests/packaging/packager_build_check.sh native|arm WORK_DIR [JOBS]
#
# Configures the source tree exactly as Buildroot's cmake-package does
# (-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
# -DBUILD_SHARED_LIBS=ON, plus the ARM toolchain file for "arm"), then:
#   1. the configuration names no unused variable and looks for no test
#      dependency; the build succeeds;
#   2. `DESTDIR=... cmake --install` with prefix /usr stages the daemon, the
#      headers, libsettings_client.so.X.Y.Z with its soname link .so.1 and
#      development link .so, the pkg-config file and the CMake package;
#   3. `nm -D --defined-only` of the shared library lists exactly the
#      functions declared in the public header, and its soname is
#      libsettings_client.so.<major>;
#   4. a C program built with the flags of pkg-config (PKG_CONFIG_SYSROOT_DIR
#      set to the staging directory, as build systems do) links against the
#      shared library and runs (for "arm" under qemu-arm) in a private IPC
#      namespace, printing the project's version; a CMake project using
#      find_package(SettingsClient) builds against the same staging tree.
# GoogleTest is made unfindable by running everything in a private mount
# namespace where the directories and files of the machine's GoogleTest
# (headers, libraries, CMake package, sources) are covered by empty ones; a
# probe project shows that find_package(GTest) then fails. The staging tree
# is left in WORK_DIR/stage for the recipe check.
set -euo pipefail
fail() {
  printf 'packager_build_check: FAILED: %s\n' "$*" >&2
  exit 1
}
say() { printf '== %s\n' "$*"; }

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

if [[ ${1:-} != --hidden ]]; then
  [[ $# -ge 2 && ($1 == native || $1 == arm) ]] ||
    fail "usage: tests/packaging/packager_build_check.sh native|arm WORK_DIR [JOBS]"
  mkdir -p "$2"
  work=$(cd "$2" && pwd)
  namespaces=(--mount --ipc)
  ((EUID == 0)) || namespaces=(--user --map-root-user "${namespaces[@]}")
  exec unshare "${namespaces[@]}" --propagation private -- \
    "$0" --hidden "$1" "$work" "${3:-2}"
fi

# --- Inside private mount and IPC namespaces ---------------------------------------
target=$2
work=$3
jobs=$4
shopt -s nullglob
hidden=0
for path in /usr/include/gtest /usr/include/gmock /usr/src/googletest /usr/src/gtest \
  /usr/lib/*/cmake/GTest /usr/lib/cmake/GTest /usr/lib/*/libgtest* /usr/lib/*/libgmock* \
  /usr/lib/*/pkgconfig/gtest* /usr/lib/*/pkgconfig/gmock*; do
  [[ -e $path ]] || continue # a dangling link hides nothing
  if [[ -d $path ]]; then
    mount -t tmpfs -o ro,mode=0755 hidden-googletest "$path"
  else
    mount --bind /dev/null "$path"
  fi
  hidden=$((hidden + 1))
done
say "GoogleTest hidden: $hidden paths covered"

toolchain_args=()
nm=nm
readelf=readelf
run_prefix=()
if [[ $target == arm ]]; then
  toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/arm-linux-gnueabihf.cmake")
  nm=arm-linux-gnueabihf-nm
  readelf=arm-linux-gnueabihf-readelf
  run_prefix=(qemu-arm -L /usr/arm-linux-gnueabihf)
fi

rm -rf "$work/probe" "$work/build" "$work/stage" "$work/consumer"
mkdir -p "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<'PROBE'
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES CXX)
find_package(GTest)
if(GTest_FOUND OR EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest is still findable")
endif()
PROBE
probe_log=$(cmake -S "$work/probe" -B "$work/probe/build" "${toolchain_args[@]}" 2>&1) ||
  fail "GoogleTest is not hidden:\n$probe_log"
say "find_package(GTest) fails here"

# --- 1. Configure and build as Buildroot does -------------------------------------------
say "configure ($target): Buildroot's flags"
configure_log=$work/configure.log
cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON "${toolchain_args[@]}" >"$configure_log" 2>&1 ||
  {
    cat "$configure_log"
    fail "configuration failed"
  }
if grep -q 'Manually-specified variables were not used' "$configure_log"; then
  cat "$configure_log"
  fail "the configuration ignored a variable it was given"
fi
if grep -qi 'gtest\|googletest' "$configure_log" "$work/build/CMakeCache.txt"; then
  fail "the configuration looked for GoogleTest with tests off"
fi
cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 || {
  tail -n 50 "$work/build.log"
  fail "build failed"
}

# --- 2. Stage with DESTDIR ----------------------------------------------------------
say "install with DESTDIR and prefix /usr"
DESTDIR=$work/stage cmake --install "$work/build" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  fail "installation failed"
}
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/build/CMakeCache.txt")
[[ -n $libdir ]] || fail "no CMAKE_INSTALL_LIBDIR in the cache"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")
major=${version%%.*}
lib=$work/stage/usr/$libdir
for file in sbin/ntpsyncd include/settings_client/settings_client.h \
  include/settings_client/version.h "$libdir/libsettings_client.so.$version" \
  "$libdir/pkgconfig/settings-client.pc" "$libdir/cmake/SettingsClient/SettingsClientConfig.cmake"; do
  [[ -f $work/stage/usr/$file ]] || fail "not staged: /usr/$file"
done
[[ $(readlink "$lib/libsettings_client.so.$major") == "libsettings_client.so.$version" ]] ||
  fail "libsettings_client.so.$major does not link to libsettings_client.so.$version"
[[ $(readlink "$lib/libsettings_client.so") == "libsettings_client.so.$major" ]] ||
  fail "libsettings_client.so does not link to libsettings_client.so.$major"

# --- 3. Exported functions and soname ------------------------------------------------
say "exported functions: exactly the public header's"
soname=$("$readelf" -d "$lib/libsettings_client.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ $soname == "libsettings_client.so.$major" ]] || fail "soname is '$soname'"
declared=$(sed -n 's/^[A-Za-z_][A-Za-z0-9_ ]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*);$/\1/p' \
  "$work/stage/usr/include/settings_client/settings_client.h" | sort)
exported=$("$nm" -D --defined-only "$lib/libsettings_client.so.$version" | awk '{print $3}' | sort)
(($(wc -l <<<"$declared") >= 20)) || fail "too few functions found in the header: $declared"
if [[ $declared != "$exported" ]]; then
  diff <(echo "$declared") <(echo "$exported") | sed 's/^/   /' >&2 || true
  fail "the exported functions differ from the header's (< header only, > library only)"
fi
echo "   $(wc -l <<<"$exported") functions, soname $soname"

# --- 4. A C program through pkg-config, and through the CMake package -------------------
say "a C program through pkg-config with PKG_CONFIG_SYSROOT_DIR"
mkdir -p "$work/consumer"
flags=$(PKG_CONFIG_SYSROOT_DIR=$work/stage PKG_CONFIG_LIBDIR=$lib/pkgconfig \
  pkg-config --cflags --libs settings-client) || fail "pkg-config does not know settings-client"
echo "   pkg-config: $flags"
compiler=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$work/build"/CMakeFiles/*/CMakeCCompiler.cmake)
[[ -x $compiler ]] || fail "the build's C compiler is not known ('$compiler')"
# shellcheck disable=SC2086 # the flags are words
"$compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/version_consumer.c" $flags \
  -o "$work/consumer/program" || fail "the C program does not build with pkg-config's flags"
"$readelf" -d "$work/consumer/program" | grep -q 'NEEDED.*\[libsettings_client.so.'"$major"'\]' ||
  fail "the C program does not need libsettings_client.so.$major"
out=$(LD_LIBRARY_PATH=$lib "${run_prefix[@]}" "$work/consumer/program" 2>&1) ||
  fail "the C program failed: $out"
echo "$out" | sed 's/^/   | /'
[[ $out == *"settings client $version"* ]] || fail "the program does not report version $version"

say "a CMake project through find_package(SettingsClient)"
mkdir -p "$work/consumer/cmake"
cp "$here/version_consumer.c" "$work/consumer/cmake/consumer.c"
cat >"$work/consumer/cmake/CMakeLists.txt" <<'CONSUMER'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(SettingsClient 1.1 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE SettingsClient::settings_client)
CONSUMER
cmake -S "$work/consumer/cmake" -B "$work/consumer/cmake/build" "${toolchain_args[@]}" \
  -DSettingsClient_DIR="$lib/cmake/SettingsClient" >"$work/consumer/cmake.log" 2>&1 &&
  cmake --build "$work/consumer/cmake/build" >>"$work/consumer/cmake.log" 2>&1 || {
  cat "$work/consumer/cmake.log"
  fail "the find_package project does not build"
}
out=$(LD_LIBRARY_PATH=$lib "${run_prefix[@]}" "$work/consumer/cmake/build/consumer" 2>&1) ||
  fail "the find_package program failed: $out"
[[ $out == *"settings client $version"* ]] || fail "the find_package program: $out"

say "packager build ($target): all checks passed"
