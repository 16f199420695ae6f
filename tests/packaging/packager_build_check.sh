#!/usr/bin/env bash
# The project built as firmware build systems build a CMake package, on a
# machine where GoogleTest cannot be found.
#
#   tests/packaging/packager_build_check.sh native|arm WORK_DIR [JOBS]
#
# Configures the source tree as Buildroot's cmake-package does
# (-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
# -DBUILD_SHARED_LIBS=ON, plus the ARM toolchain file for "arm"), with a
# linker that does not default to --as-needed (-Wl,--no-as-needed, as
# Buildroot's toolchains) and with debug information (-g) for the ABI
# comparison, then:
#   1. the configuration names no unused variable and looks for no test
#      dependency; the build succeeds;
#   2. `DESTDIR=... cmake --install` with prefix /usr, writing nothing into
#      the build tree but CMake's own install manifest, stages the daemon, the headers, libsettings_client.so.X.Y.Z with
#      its soname link .so.1 and development link .so, the pkg-config file
#      and the CMake package;
#   3. the shared library: `nm -D --defined-only` lists exactly the functions
#      declared in the public header, each under the version node
#      SETTINGS_CLIENT_1.0; its soname is libsettings_client.so.<major>; it
#      needs only the C library; no relocation of it names one of its own
#      functions (its calls to them stay inside it); its ABI is the one
#      recorded in settings_client/abi/ (abidw/abidiff): a change the record
#      does not have fails here, and the message says how to record it;
#   4. a C program built with the flags of pkg-config (PKG_CONFIG_SYSROOT_DIR
#      set to the staging directory, as build systems do) links against the
#      shared library, needs only it and the C library, and runs (for "arm"
#      under qemu-arm) in a private IPC namespace, printing the project's
#      version, which pkg-config --atleast-version also knows; a C program
#      of a mixed C and C++ project using find_package(SettingsClient) builds
#      against the same staging tree and needs the same; a C program that
#      defines its own Msg_Init still gets the library's;
#   5. ("native" only) the library alone built by clang, with absolute
#      install directories (CMAKE_INSTALL_LIBDIR=/usr/lib64), installed by
#      component (Runtime, Development): its pkg-config file lands in
#      /usr/lib64/pkgconfig and names /usr/lib64; the library and a C
#      program linked through the CMake package by clang need only the C
#      library (and the library).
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
nm="nm"
readelf="readelf"
run_prefix=()
abi_name=$(uname -m)
if [[ $target == arm ]]; then
  toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/arm-linux-gnueabihf.cmake")
  nm=arm-linux-gnueabihf-nm
  readelf=arm-linux-gnueabihf-readelf
  run_prefix=(qemu-arm -L /usr/arm-linux-gnueabihf)
  abi_name=arm-linux-gnueabihf
fi
no_as_needed=("-DCMAKE_SHARED_LINKER_FLAGS=-Wl,--no-as-needed"
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed")
version_node=SETTINGS_CLIENT_1.0

# needed FILE: the NEEDED entries of an ELF file, one a line, sorted.
needed() {
  "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort
}
# expect_needed WHAT FILE LIBRARY...: FILE needs exactly the LIBRARYs.
expect_needed() {
  local what=$1 file=$2 got want
  shift 2
  got=$(needed "$file" | paste -sd' ')
  want=$(printf '%s\n' "$@" | sort | paste -sd' ')
  [[ $got == "$want" ]] || fail "$what needs [$got], not just [$want]"
  echo "   $what needs: $got"
}
# install_copying_only BUILD_DIR STAGE [ARGS...]: `cmake --install` with
# DESTDIR; installing must only copy: the one file it may write into the
# build tree is CMake's own list of installed files (install_manifest*.txt).
install_copying_only() {
  local build=$1 stage=$2 marker=$work/install.marker written
  shift 2
  touch "$marker"
  sleep 1 # a file written during the installation is newer than the marker
  DESTDIR=$stage cmake --install "$build" "$@" >>"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    fail "installation failed"
  }
  written=$(find "$build" -newer "$marker" ! -type d ! -name 'install_manifest*.txt')
  [[ -z $written ]] || fail "installation wrote into the build tree: $written"
}

rm -rf "$work/probe" "$work/build" "$work/stage" "$work/consumer" "$work/build-clang" \
  "$work/stage-clang"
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
  -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON "${toolchain_args[@]}" "${no_as_needed[@]}" \
  -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g >"$configure_log" 2>&1 ||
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
say "install with DESTDIR and prefix /usr, writing nothing into the build tree"
: >"$work/install.log"
install_copying_only "$work/build" "$work/stage"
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
# The daemon carries the library inside it and needs the C library alone,
# also from a linker that does not default to --as-needed.
expect_needed "the daemon" "$work/stage/usr/sbin/ntpsyncd" libc.so.6

# --- 3. The shared library: exports, soname, needs, own calls, ABI ----------------------
say "exported functions: exactly the public header's, under $version_node"
so=$lib/libsettings_client.so.$version
soname=$("$readelf" -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ $soname == "libsettings_client.so.$major" ]] || fail "soname is '$soname'"
declared=$(sed -n 's/^[A-Za-z_][A-Za-z0-9_ ]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*);$/\1/p' \
  "$work/stage/usr/include/settings_client/settings_client.h" | sort)
# Defined dynamic symbols but the version node's own (type A).
exported=$("$nm" -D --defined-only --with-symbol-versions "$so" | awk '$2 != "A" {print $3}' |
  sort)
(($(wc -l <<<"$declared") >= 20)) || fail "too few functions found in the header: $declared"
exported_names=$(sed 's/@.*//' <<<"$exported" | sort)
if [[ $exported_names != "$declared" ]]; then
  diff <(echo "$declared") <(echo "$exported_names") | sed 's/^/   /' >&2 || true
  fail "the exported functions differ from the header's (< header only, > library only)"
fi
unversioned=$(grep -v "@@$version_node\$" <<<"$exported" || true)
[[ -z $unversioned ]] || fail "not under $version_node: $unversioned"
echo "   $(wc -l <<<"$exported") functions under $version_node, soname $soname"
expect_needed "the library" "$so" libc.so.6

say "the library's calls to its own functions stay inside it"
# A PLT or GOT relocation naming an exported function would let a program's
# function of the same name replace the library's.
own_relocations=$("$readelf" -rW "$so" | awk 'NF >= 5 {sub(/@.*/, "", $5); print $5}' |
  grep -Fx -f <(echo "$declared") || true)
[[ -z $own_relocations ]] || fail "relocations name the library's own functions: $own_relocations"

say "ABI: as recorded in settings_client/abi/"
baseline=$source_dir/settings_client/abi/libsettings_client.so.$major.$abi_name.abi
# Every type of the public header counts, also those reached only through
# void pointers (SettingsRecord); the library's internal types do not.
public_types=$source_dir/settings_client/abi/public_types.abignore
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --load-all-types \
  --suppressions "$public_types" "$so" >"$work/abi.xml" || fail "abidw cannot read $so"
[[ -f $baseline ]] || fail "no ABI record $baseline; record it with: cp $work/abi.xml $baseline"
if ! abidiff --non-reachable-types "$baseline" "$work/abi.xml" \
  >"$work/abidiff.log" 2>&1; then
  sed 's/^/   /' "$work/abidiff.log"
  fail "the ABI differs from settings_client/abi/ (above); if the change is meant, bump the" \
    "version as NEWS.md says and record it with: cp $work/abi.xml $baseline"
fi
echo "   no change against $(basename "$baseline")"

# --- 4. C programs through pkg-config and through the CMake package ---------------------
say "a C program through pkg-config with PKG_CONFIG_SYSROOT_DIR"
mkdir -p "$work/consumer"
pkg_config() {
  PKG_CONFIG_SYSROOT_DIR=$work/stage PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config "$@"
}
flags=$(pkg_config --cflags --libs settings-client) || fail "pkg-config does not know settings-client"
echo "   pkg-config: $flags"
pkg_config --atleast-version="$version" settings-client ||
  fail "pkg-config --atleast-version=$version says no"
next_minor=$(awk -F. '{print $1 "." $2 + 1}' <<<"$version")
if pkg_config --atleast-version="$next_minor" settings-client; then
  fail "pkg-config --atleast-version=$next_minor says yes"
fi
echo "   --atleast-version: $version yes, $next_minor no"
compiler=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$work/build"/CMakeFiles/*/CMakeCCompiler.cmake)
[[ -x $compiler ]] || fail "the build's C compiler is not known ('$compiler')"
# shellcheck disable=SC2086 # the flags are words
"$compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/version_consumer.c" $flags \
  -Wl,--no-as-needed -o "$work/consumer/program" ||
  fail "the C program does not build with pkg-config's flags"
expect_needed "the pkg-config program" "$work/consumer/program" "libsettings_client.so.$major" \
  libc.so.6
out=$(LD_LIBRARY_PATH=$lib "${run_prefix[@]}" "$work/consumer/program" 2>&1) ||
  fail "the C program failed: $out"
echo "$out" | sed 's/^/   | /'
[[ $out == *"settings client $version"* ]] || fail "the program does not report version $version"

say "a C program that defines its own Msg_Init"
# shellcheck disable=SC2086 # the flags are words
"$compiler" -std=c99 -Wall -Wextra -Werror "$source_dir/tests/c_api/own_msg_init.c" $flags \
  -o "$work/consumer/own_msg_init" || fail "the own-Msg_Init program does not build"
out=$(LD_LIBRARY_PATH=$lib "${run_prefix[@]}" "$work/consumer/own_msg_init" 2>&1) ||
  fail "with a program's own Msg_Init: $out"
echo "$out" | sed 's/^/   | /'

# consumer_project DIR COMPILER_ARGS...: a mixed C and C++ project whose C
# program links SettingsClient::settings_client.
consumer_project() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cp "$here/version_consumer.c" "$dir/consumer.c"
  cat >"$dir/CMakeLists.txt" <<'CONSUMER'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C CXX)
find_package(SettingsClient 1.1 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE SettingsClient::settings_client)
CONSUMER
  if ! cmake -S "$dir" -B "$dir/build" "$@" >"$dir.log" 2>&1 ||
    ! cmake --build "$dir/build" >>"$dir.log" 2>&1; then
    cat "$dir.log"
    fail "the find_package project in $dir does not build"
  fi
}

say "a mixed C and C++ project through find_package(SettingsClient)"
consumer_project "$work/consumer/cmake" "${toolchain_args[@]}" "${no_as_needed[@]}" \
  -DSettingsClient_DIR="$lib/cmake/SettingsClient"
expect_needed "the find_package program" "$work/consumer/cmake/build/consumer" \
  "libsettings_client.so.$major" libc.so.6
out=$(LD_LIBRARY_PATH=$lib "${run_prefix[@]}" "$work/consumer/cmake/build/consumer" 2>&1) ||
  fail "the find_package program failed: $out"
[[ $out == *"settings client $version"* ]] || fail "the find_package program: $out"

# --- 5. clang, absolute install directories, install components -----------------------
if [[ $target == native ]]; then
  say "clang, the library alone, CMAKE_INSTALL_LIBDIR=/usr/lib64, installed by component"
  clang_build=$work/build-clang
  clang_stage=$work/stage-clang
  rm -rf "$clang_build" "$clang_stage"
  if ! cmake -S "$source_dir" -B "$clang_build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=/usr/lib64 \
    -DCMAKE_INSTALL_INCLUDEDIR=/usr/include -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON -DNTPSYNCD_DAEMON=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >"$work/configure-clang.log" 2>&1 ||
    ! cmake --build "$clang_build" -j"$jobs" --target settings_client \
      >"$work/build-clang.log" 2>&1; then
    tail -n 50 "$work/configure-clang.log" "$work/build-clang.log"
    fail "the clang build of the library failed"
  fi
  install_copying_only "$clang_build" "$clang_stage" --component Runtime
  [[ -f $clang_stage/usr/lib64/libsettings_client.so.$version &&
    -L $clang_stage/usr/lib64/libsettings_client.so.$major &&
    ! -e $clang_stage/usr/lib64/libsettings_client.so &&
    ! -e $clang_stage/usr/include ]] || fail "the Runtime component is not the library alone"
  install_copying_only "$clang_build" "$clang_stage" --component Development
  pc=$clang_stage/usr/lib64/pkgconfig/settings-client.pc
  [[ -f $pc ]] || fail "no pkg-config file in /usr/lib64/pkgconfig: $(cd "$clang_stage" && find .)"
  pc_libdir=$(PKG_CONFIG_LIBDIR=$(dirname "$pc") pkg-config --variable=libdir settings-client)
  [[ $pc_libdir == /usr/lib64 ]] || fail "the pkg-config file names libdir '$pc_libdir'"
  echo "   $(grep '^libdir=' "$pc")"
  expect_needed "the clang library" "$clang_stage/usr/lib64/libsettings_client.so.$version" libc.so.6
  consumer_project "$work/consumer/clang" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSettingsClient_DIR="$clang_stage/usr/lib64/cmake/SettingsClient"
  expect_needed "the clang find_package program" "$work/consumer/clang/build/consumer" \
    "libsettings_client.so.$major" libc.so.6
fi

say "packager build ($target): all checks passed"
