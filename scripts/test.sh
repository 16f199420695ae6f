#!/usr/bin/env bash
# The project's test command (README; .ci/run calls it and nothing else).
#
#   ./scripts/test.sh               every stage, in the order listed below
#   ./scripts/test.sh STAGE...      only the named stages (same order)
#   ./scripts/test.sh --list        the stages' names and titles
#
# On a Debian 12 machine, as root, without a terminal: installs what is
# missing, then runs the stages:
#   format     clang-format check of every C/C++ source of the repository;
#   native     native build (benchmarks included, not run) and every test;
#   arm        cross build for the 32-bit ARM device and every test as ARM
#              binaries under user-mode emulation (qemu-arm), the cross-ABI
#              test included (ARM client, native stand-in settings server);
#   arm-kernel the ARM build's whole suite inside a real 32-bit ARM kernel
#              (Debian's armmp kernel in qemu-system-arm, from an initramfs),
#              the daemon across 2038, a real sync with chronyd and the RTC,
#              the request benchmark and the idle cost there
#              (tests/arm_kernel/run_arm_kernel.sh);
#   asan       AddressSanitizer + UndefinedBehaviorSanitizer build, every
#              test; any report fails the test;
#   tsan       ThreadSanitizer build, every test (nearly all of them run the
#              stand-in settings server as a thread next to the client);
#   fuzz       the fuzz targets built with clang, each run briefly;
#   examples   the installed manual page (mandoc lint), systemd unit
#              (systemd-analyze verify), init script under BusyBox sh and
#              inittab respawn line under BusyBox init, on a simulated device;
#   tidy       clang-tidy over the library and the daemon;
#   apidoc     documentation build of the public header; fails on an
#              undocumented public symbol;
#   footprint  the device firmware (ARM, MinSizeRel) and its footprint;
#              fails when ntpsyncd needs the C++ runtime at run time.
# A stage that needs another stage's build builds what it needs itself
# (arm: the native stand-in server; tidy: the native compile commands), so
# every stage also runs alone. Every stage runs even when an earlier one
# failed.
#
# Nothing passes by checking nothing: a configure that gives a CMake warning
# fails; format and tidy fail when they find no file to check; the fuzz
# stage fails without targets or when a target ran no input; every test run
# is checked against the build's own list of test cases (a case that did not
# run, or a test binary without cases, fails the run and counts as failed).
# The script ends with the summaries of the stages and test runs and one
# line "tests: N passed, N failed" over the test runs of this invocation (a
# test run that did not happen counts as one failed case), and exits
# non-zero when anything failed.
#
# Adding a stage: write a function stage_NAME and add one register_stage
# line (name, title, function) below.
#
# Environment (all optional): NTPSYNCD_BUILD_ROOT (default "build"),
# NTPSYNCD_JOBS (default: number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build_root=$(realpath -m "${NTPSYNCD_BUILD_ROOT:-build}")
jobs=${NTPSYNCD_JOBS:-$(nproc)}
arm_prefix=arm-linux-gnueabihf-
started=$SECONDS

packages=(
  cmake make g++ pkg-config libgtest-dev libgmock-dev
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
  clang clang-tidy clang-format libclang-rt-14-dev
  python3 strace util-linux procps
  busybox mandoc systemd doxygen
  qemu-system-arm cpio
)

native=$build_root/native
arm=$build_root/arm
asan=$build_root/asan
tsan=$build_root/tsan
firmware=$build_root/arm-firmware
fuzz=$build_root/fuzz

# --- Building blocks -----------------------------------------------------------

# configure DIR [cmake arguments...]: configures DIR (RelWithDebInfo unless
# the arguments name another build type). Fails on any CMake warning, which
# would otherwise only reach the log.
configure() {
  local dir=$1 log=$1.configure.log
  shift
  if ! cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -Wdev -Wdeprecated "$@" \
      >"$log" 2>&1; then
    cat "$log"
    return 1
  fi
  if grep -qE '^CMake (Deprecation )?Warning' "$log"; then
    cat "$log"
    echo "configure of $dir gave CMake warnings (above)"
    return 1
  fi
}

# build_native [TARGET...]: the native build, benchmarks included; all of
# it, or only the given targets.
configure_native() { configure "$native" -DNTPSYNCD_BUILD_BENCH=ON; }
build_native() {
  configure_native
  cmake --build "$native" -j"$jobs" ${1:+--target "$@"}
}

# build_arm: the cross build with its tests and benchmarks (the ARM kernel's
# guest runs the request benchmark); its cross-ABI test needs the native
# stand-in server, which is built first.
build_arm() {
  build_native settings-server
  configure "$arm" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/arm-linux-gnueabihf.cmake" \
    -DNTPSYNCD_NATIVE_SETTINGS_SERVER="$native/tools/settings_server/settings-server" \
    -DNTPSYNCD_BUILD_BENCH=ON
  cmake --build "$arm" -j"$jobs"
}

# expect_test_run LABEL BUILD_DIR: a stage that runs the tests of BUILD_DIR
# says so before it builds, so that a build that fails shows as a test run
# that did not happen (counted as one failed case) rather than as nothing.
expect_test_run() {
  rm -f "$2"/ctest.log "$2"/ctest-list.json "$2"/ctest-junit.xml "$2"/ctest-check.log \
    "$2"/test-counts
  printf '%s\t%s\n' "$1" "$2" >>"$state/test-runs"
}

# run_ctest LABEL BUILD_DIR [ctest args...]: runs ctest (behind the words of
# the array ctest_prefix, if any), then checks the run against the build's
# own list of test cases (scripts/check_test_run.py). Fails when a case
# failed or did not run.
ctest_prefix=()
run_ctest() {
  local label=$1 dir=$2 rc=0
  shift 2
  expect_test_run "$label" "$dir"
  if ! "${ctest_prefix[@]}" ctest --test-dir "$dir" --show-only=json-v1 "$@" \
      >"$dir/ctest-list.json"; then
    echo "$label: ctest cannot list the test cases of $dir (above)" | tee "$dir/ctest-check.log"
    echo "0 1" >"$dir/test-counts"  # counted as one failed case
    return 1
  fi
  "${ctest_prefix[@]}" ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error \
    --output-junit "$dir/ctest-junit.xml" "$@" 2>&1 | tee "$dir/ctest.log" ||
    rc=$?
  python3 scripts/check_test_run.py "$label" "$dir" "$dir/ctest-list.json" \
    "$dir/ctest-junit.xml" "$dir/test-counts" | tee "$dir/ctest-check.log" || rc=1
  return "$rc"
}

# --- Stages ----------------------------------------------------------------------

stage_format() {
  local files=() file existing=()
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # Tracked files and new ones not yet added; ignored ones (builds) not.
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
      '*.c' '*.h' '*.cpp' '*.cc' | sort -u)
  else
    mapfile -t files < <(find settings_client daemon tools tests bench -type f \
      \( -name '*.[ch]' -o -name '*.cpp' -o -name '*.cc' \) | sort)
  fi
  for file in "${files[@]}"; do
    case $repo/$file in "$build_root"/*) continue ;; esac # a build inside the checkout
    if [[ -f $file ]]; then existing+=("$file"); fi
  done
  if ((${#existing[@]} == 0)); then
    echo "no source files found to check"
    return 1
  fi
  echo "checking ${#existing[@]} files"
  clang-format --dry-run --Werror "${existing[@]}"
}

stage_native() {
  expect_test_run native "$native"
  build_native
  run_ctest native "$native"
}

stage_arm() {
  expect_test_run "arm (qemu)" "$arm"
  build_arm
  # Run the ARM programs only through the emulator that the build names, as
  # on a machine where the kernel cannot start ARM programs by itself (CI):
  # where possible, hide this machine's binfmt_misc handlers behind an empty
  # instance in a user namespace.
  local hide='mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && exec "$@"'
  if unshare --user --map-root-user --mount sh -c "$hide" sh true 2>/dev/null; then
    ctest_prefix=(unshare --user --map-root-user --mount sh -c "$hide" sh)
    echo "ARM tests run with no binfmt_misc handlers"
  fi
  run_ctest "arm (qemu)" "$arm"
}

stage_examples() {
  build_native ntpsyncd settings-server
  tests/daemon/examples_test.sh "$native"
}

# The ARM build's suite inside a real ARM kernel. Its verdict, from the
# guest's serial console, is kept in CTest's words in arm-kernel/ctest.log.
stage_arm_kernel() {
  local dir=$build_root/arm-kernel rc=0 line
  expect_test_run "arm (kernel)" "$dir"
  build_arm
  tests/arm_kernel/run_arm_kernel.sh "$arm" || rc=$?
  line=$(grep -E 'tests failed out of' "$dir/ctest.log" 2>/dev/null | tail -n 1) || true
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    echo "$((BASH_REMATCH[2] - BASH_REMATCH[1])) ${BASH_REMATCH[1]}" >"$dir/test-counts"
  fi
  return "$rc"
}

stage_asan() {
  expect_test_run asan+ubsan "$asan"
  configure "$asan" -DNTPSYNCD_SANITIZE=address,undefined
  cmake --build "$asan" -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest asan+ubsan "$asan"
}

stage_tsan() {
  expect_test_run tsan "$tsan"
  configure "$tsan" -DNTPSYNCD_SANITIZE=thread
  cmake --build "$tsan" -j"$jobs"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_ctest tsan "$tsan"
}

stage_fuzz() {
  CC=clang CXX=clang++ configure "$fuzz" -DNTPSYNCD_BUILD_FUZZ=ON -DNTPSYNCD_BUILD_TESTS=OFF
  cmake --build "$fuzz" -j"$jobs" --target fuzz_targets
  tests/fuzz/smoke.sh "$fuzz" 20
}

stage_tidy() {
  configure_native  # for its compile_commands.json
  # Our product code only: the library's and the daemon's sources, named one
  # by one from the compile commands (no pattern to get wrong).
  local files=()
  mapfile -t files < <(python3 - "$native/compile_commands.json" "$repo" <<'EOF'
import json, os, sys
root = os.path.realpath(sys.argv[2])
wanted = tuple(os.path.join(root, d) + os.sep for d in ("settings_client", "daemon"))
files = set()
for entry in json.load(open(sys.argv[1], encoding="utf-8")):
    path = os.path.realpath(os.path.join(entry.get("directory", ""), entry["file"]))
    if path.startswith(wanted) and path.endswith((".c", ".cpp")):
        files.add(path)
for path in sorted(files):
    print(path)
EOF
  )
  if ((${#files[@]} == 0)); then
    echo "no library or daemon source in $native/compile_commands.json"
    return 1
  fi
  echo "checking ${#files[@]} files"
  local log=$build_root/clang-tidy.log rc=0
  printf '%s\0' "${files[@]}" |
    xargs -0 -n 1 -P "$jobs" clang-tidy --quiet -p "$native" >"$log" 2>&1 || rc=$?
  if ((rc != 0)) || grep -qE '(warning|error):' "$log"; then
    grep -vE '^[0-9]+ warnings? generated\.$' "$log"  # the counts of suppressed ones
    return 1
  fi
  echo "clang-tidy: ${#files[@]} files, no findings"
}

stage_apidoc() {
  scripts/apidoc.sh "$build_root/apidoc"
}

stage_footprint() {
  configure "$firmware" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/arm-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DNTPSYNCD_BUILD_TESTS=OFF
  cmake --build "$firmware" -j"$jobs" --target settings_client ntpsyncd
  local out=$firmware/stripped
  mkdir -p "$out"
  "${arm_prefix}strip" -s -o "$out/ntpsyncd" "$firmware/daemon/ntpsyncd"
  "${arm_prefix}strip" --strip-unneeded -o "$out/libsettings_client.a" \
    "$firmware/settings_client/libsettings_client.a"
  local daemon_size lib_size code_size
  daemon_size=$(stat -c %s "$out/ntpsyncd")
  lib_size=$(stat -c %s "$out/libsettings_client.a")
  code_size=$("${arm_prefix}size" -t "$out/libsettings_client.a" | awk 'END { print $4 }')
  echo "ntpsyncd (ARM, MinSizeRel, stripped):            $daemon_size bytes"
  echo "libsettings_client.a (ARM, stripped archive):    $lib_size bytes"
  echo "libsettings_client.a objects, text+data+bss:     $code_size bytes"
  echo "ntpsyncd needs at run time:"
  "${arm_prefix}readelf" -d "$out/ntpsyncd" | grep NEEDED | sed 's/^/  /'
  if ((daemon_size > 32768)); then
    echo "WARNING: ntpsyncd is above its 32 KiB target"
  fi
  if "${arm_prefix}readelf" -d "$out/ntpsyncd" | grep NEEDED | grep -E 'libstdc\+\+|libgcc_s'; then
    echo "ntpsyncd must need only the C library at run time"
    return 1
  fi
}

# --- Stage list: one line per stage (name, title, function) ------------------------
stage_names=()
stage_titles=()
stage_functions=()
register_stage() {
  stage_names+=("$1")
  stage_titles+=("$2")
  stage_functions+=("$3")
}
register_stage format "clang-format check" stage_format
register_stage native "native build + tests" stage_native
register_stage examples "init examples and manual page" stage_examples
register_stage arm "ARM build + tests (qemu)" stage_arm
register_stage arm-kernel "ARM build + tests on a real ARM kernel (qemu-system-arm)" stage_arm_kernel
register_stage asan "ASan+UBSan build + tests" stage_asan
register_stage tsan "TSan build + tests" stage_tsan
register_stage fuzz "fuzz smoke (clang)" stage_fuzz
register_stage tidy "clang-tidy" stage_tidy
register_stage apidoc "public header documentation" stage_apidoc
register_stage footprint "ARM firmware footprint" stage_footprint

# --- Arguments -----------------------------------------------------------------------
list_stages() {
  local i
  for i in "${!stage_names[@]}"; do
    printf '  %-12s %s\n' "${stage_names[i]}" "${stage_titles[i]}"
  done
}
declare -A wanted=()
unknown=()
for arg in "$@"; do
  case $arg in
    -h | --help)
      echo "usage: ./scripts/test.sh [STAGE...]   (no stage: all of them, in this order)"
      list_stages
      exit 0
      ;;
    -l | --list)
      list_stages
      exit 0
      ;;
  esac
  found=0
  for name in "${stage_names[@]}"; do
    if [[ $arg == "$name" ]]; then found=1; fi
  done
  if ((found)); then wanted[$arg]=1; else unknown+=("$arg"); fi
done
if ((${#unknown[@]})); then
  echo "test.sh: unknown stage: ${unknown[*]}" >&2
  echo "known stages (./scripts/test.sh [STAGE...]):" >&2
  list_stages >&2
  exit 2
fi

# --- Packages ------------------------------------------------------------------------
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# --- Running -------------------------------------------------------------------------
mkdir -p "$build_root"
# Bookkeeping of this invocation: the test runs it made.
state=$(mktemp -d "${TMPDIR:-/tmp}/ntpsyncd-test.XXXXXX")
trap 'rm -rf "$state"' EXIT
: >"$state/test-runs"
stage_report=()
failed=0

# run_stage NAME TITLE FUNCTION: runs FUNCTION in a subshell with errexit,
# records its result and duration, never stops the script.
run_stage() {
  local name=$1 title=$2 fn=$3 t0=$SECONDS rc
  echo
  echo "=================== $name: $title ==================="
  set +e
  (
    set -e
    "$fn"
  )
  rc=$?
  set -e
  local took=$((SECONDS - t0))
  if ((rc == 0)); then
    stage_report+=("$(printf '%-12s ok      %4ds  %s' "$name" "$took" "$title")")
  else
    stage_report+=("$(printf '%-12s FAILED  %4ds  %s (exit %d)' "$name" "$took" "$title" "$rc")")
    failed=1
  fi
  return 0
}

for i in "${!stage_names[@]}"; do
  if (($# == 0)) || [[ -n ${wanted[${stage_names[i]}]:-} ]]; then
    run_stage "${stage_names[i]}" "${stage_titles[i]}" "${stage_functions[i]}"
  fi
done

# --- Summary -------------------------------------------------------------------------
echo
echo "=================== summary ($((SECONDS - started))s) ==================="
printf '%s\n' "${stage_report[@]}"

# One closing line over the test runs of this invocation: test cases passed
# and failed (a listed case that did not run counts as failed, a test run
# that did not happen as one failed case).
total_passed=0
total_failed=0
run_lines=()
declare -A summarised=()
while IFS=$'\t' read -r label dir; do
  [[ -z ${summarised[$dir]:-} ]] || continue
  summarised[$dir]=1
  if [[ -f $dir/ctest.log ]]; then
    while IFS= read -r line; do
      run_lines+=("$(printf '%-22s %s' "$label:" "$line")")
    done < <(grep -E 'tests passed|tests failed out of|No tests were found|Total Test time' "$dir/ctest.log")
  fi
  if [[ -f $dir/ctest-check.log ]]; then
    while IFS= read -r line; do run_lines+=("$line"); done <"$dir/ctest-check.log"
  fi
  if [[ -f $dir/test-counts ]] && read -r passed_here failed_here <"$dir/test-counts"; then
    total_passed=$((total_passed + passed_here))
    total_failed=$((total_failed + failed_here))
  else
    run_lines+=("$(printf '%-22s %s' "$label:" "no test run (the stage failed before it)")")
    total_failed=$((total_failed + 1))
  fi
done <"$state/test-runs"
if ((${#run_lines[@]})); then
  echo
  printf '%s\n' "${run_lines[@]}"
fi
echo
echo "tests: $total_passed passed, $total_failed failed"
exit "$failed"
