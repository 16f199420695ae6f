#!/usr/bin/env bash
# The project's test command (README; .ci/run calls it and nothing else).
#
#   ./scripts/test.sh               every stage, in the order listed below
#   ./scripts/test.sh STAGE...      only the named stages (same order)
#   ./scripts/test.sh --list        the stages' names and titles
#
# On a Debian 12 machine, as root, without a terminal: installs what is
# missing (scripts/install_packages.sh), then runs the stages. The builds and
# their tests are the presets of CMakePresets.json (build/<preset>); this
# script adds what no preset holds: the stage order, format, the ARM-kernel
# run, apidoc, and the check of every test run against the build's own list
# of test cases (scripts/check_test_run.py: a listed case that did not run,
# or a GoogleTest binary without cases, fails the run).
#
# A stage that needs another stage's build builds what it needs itself (arm:
# the native preset's settings-server for the cross-ABI test), so every stage
# also runs alone. Every stage runs even when an earlier one failed. The
# script ends with the summaries of the stages and test runs and one line
# "tests: N passed, N failed" over the test runs of this invocation (a test
# run that did not happen counts as one failed case), and exits non-zero when
# anything failed.
#
# Adding a stage: write a function stage_NAME and add one register_stage
# line (name, title, function) below.
#
# Environment (optional): NTPSYNCD_JOBS (default: number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build_root=$repo/build  # the presets' binary directories: build/<preset>
jobs=${NTPSYNCD_JOBS:-$(nproc)}
started=$SECONDS

# --- Building blocks -----------------------------------------------------------

# build PRESET [TARGET...]: configures and builds a preset (all of its build
# preset's targets, or only the given ones). Warnings, and CMake's developer
# and deprecation warnings, are errors by the presets.
build() {
  local preset=$1 log=$build_root/$1.configure.log
  shift
  mkdir -p "$build_root"
  if ! cmake --preset "$preset" >"$log" 2>&1; then
    cat "$log"
    return 1
  fi
  cmake --build --preset "$preset" -j"$jobs" ${1:+--target "$@"}
}

# expect_test_run LABEL RUN_DIR: a stage that runs tests says so before it
# builds, so that a build that fails shows as a test run that did not happen
# (counted as one failed case) rather than as nothing. RUN_DIR keeps the
# run's records.
expect_test_run() {
  mkdir -p "$2"
  rm -f "$2"/{ctest.log,list.json,junit.xml,check.log,counts}
  printf '%s\t%s\n' "$1" "$2" >>"$state/test-runs"
}

# run_ctest LABEL TEST_PRESET [TEST_BINARIES_FILE]: runs the test preset
# (behind the words of the array ctest_prefix, if any) into the records of
# build/test-runs/TEST_PRESET, and checks the run against the build's own
# list of its test cases; given the build's list of GoogleTest binaries, also
# that each of them contributed cases. Fails when a case failed or did not
# run.
ctest_prefix=()
run_ctest() {
  local label=$1 preset=$2 run=$build_root/test-runs/$2 rc=0
  shift 2
  if ! "${ctest_prefix[@]}" ctest --preset "$preset" --show-only=json-v1 >"$run/list.json"; then
    echo "$label: ctest cannot list the test cases of $preset (above)" | tee "$run/check.log"
    echo "0 1" >"$run/counts"  # counted as one failed case
    return 1
  fi
  "${ctest_prefix[@]}" ctest --preset "$preset" -j"$jobs" --output-junit "$run/junit.xml" 2>&1 |
    tee "$run/ctest.log" || rc=$?
  python3 scripts/check_test_run.py "$label" "$run/list.json" "$run/junit.xml" "$run/counts" \
    "$@" | tee "$run/check.log" || rc=1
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
  expect_test_run native "$build_root/test-runs/native"
  build native
  run_ctest native native "$build_root/native/tests/test_binaries.txt"
}

stage_examples() {
  expect_test_run examples "$build_root/test-runs/examples"
  build native ntpsyncd settings-server settings_client
  run_ctest examples examples
}

# The ARM build with its tests; its cross-ABI test needs the native preset's
# stand-in server, which is built first.
build_arm() {
  build native settings-server
  build arm
}

stage_arm() {
  expect_test_run "arm (qemu)" "$build_root/test-runs/arm"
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
  run_ctest "arm (qemu)" arm "$build_root/arm/tests/test_binaries.txt"
}

# The ARM build's suite inside a real ARM kernel. Its verdict, from the
# guest's serial console, is kept in CTest's words in arm-kernel/ctest.log.
stage_arm_kernel() {
  local dir=$build_root/arm-kernel rc=0 line
  expect_test_run "arm (kernel)" "$dir"
  build_arm
  tests/arm_kernel/run_arm_kernel.sh "$build_root/arm" || rc=$?
  line=$(grep -E 'tests failed out of' "$dir/ctest.log" 2>/dev/null | tail -n 1) || true
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    echo "$((BASH_REMATCH[2] - BASH_REMATCH[1])) ${BASH_REMATCH[1]}" >"$dir/counts"
  fi
  return "$rc"
}

stage_asan() {
  expect_test_run asan+ubsan "$build_root/test-runs/asan"
  build asan
  run_ctest asan+ubsan asan "$build_root/asan/tests/test_binaries.txt"
}

stage_tsan() {
  expect_test_run tsan "$build_root/test-runs/tsan"
  build tsan
  run_ctest tsan tsan "$build_root/tsan/tests/test_binaries.txt"
}

stage_fuzz() {
  expect_test_run fuzz "$build_root/test-runs/fuzz"
  build fuzz
  run_ctest fuzz fuzz
}

stage_tidy() {
  build tidy # the build preset cleans first, so every source is checked
  # The build ran clang-tidy only if its compile rules name it.
  local checked
  checked=$(cat "$build_root"/tidy/{settings_client,daemon}/CMakeFiles/*.dir/build.make |
    grep -c -- '--tidy=') || true
  if ((checked == 0)); then
    echo "the tidy build checked no source with clang-tidy"
    return 1
  fi
  echo "clang-tidy: $checked sources of the library and the daemon, no finding"
}

# Configured, built and staged as firmware build systems do (Buildroot's
# flags, shared library, no tests, GoogleTest hidden), natively and for ARM;
# then the recipes as their maintainers would review them, against the ARM
# staging tree (with shellcheck over every installed script), the Yocto
# recipe's image under systemd's SysV generator, the README's firmware
# install with its components, and the presets and checkout a newcomer meets.
stage_packager() {
  local dir=$build_root/packager
  tests/packaging/packager_build_check.sh native "$dir/native" "$jobs"
  tests/packaging/packager_build_check.sh arm "$dir/arm" "$jobs"
  python3 tests/packaging/recipe_check.py "$dir/arm/stage" \
    "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/arm/build/CMakeCache.txt")"
  tests/packaging/sysv_generator_check.sh "$dir/arm/build" "$dir/yocto"
  tests/packaging/firmware_install_check.sh "$dir/firmware" "$jobs"
  python3 tests/packaging/checkout_check.py "$dir/checkout"
}

stage_apidoc() {
  scripts/apidoc.sh "$build_root/apidoc"
}

stage_footprint() {
  expect_test_run footprint "$build_root/test-runs/firmware"
  build firmware
  run_ctest footprint firmware
}

# The example systemd unit: its sandbox's exposure and "systemd-analyze
# verify" offline, then the unit under a real systemd in a container booted
# with systemd-nspawn (its Debian root made by debootstrap once, kept in
# build/systemd).
stage_systemd() {
  build native ntpsyncd settings-server
  tests/systemd/unit_test.sh "$build_root/native" "$build_root/systemd"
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
register_stage fuzz "fuzz targets (clang), each run briefly" stage_fuzz
register_stage tidy "clang-tidy" stage_tidy
register_stage packager "packager builds (Buildroot's flags, shared library)" stage_packager
register_stage apidoc "public header documentation" stage_apidoc
register_stage footprint "ARM firmware footprint" stage_footprint
register_stage systemd "systemd unit: sandbox rating, run under systemd-nspawn" stage_systemd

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

# --- Running -------------------------------------------------------------------------
scripts/install_packages.sh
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
while IFS=$'\t' read -r label dir; do
  if [[ -f $dir/ctest.log ]]; then
    while IFS= read -r line; do
      run_lines+=("$(printf '%-22s %s' "$label:" "$line")")
    done < <(grep -E 'tests passed|tests failed out of|No tests were found|Total Test time' "$dir/ctest.log")
  fi
  if [[ -f $dir/check.log ]]; then
    while IFS= read -r line; do run_lines+=("$line"); done <"$dir/check.log"
  fi
  if [[ -f $dir/counts ]] && read -r passed_here failed_here <"$dir/counts"; then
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
