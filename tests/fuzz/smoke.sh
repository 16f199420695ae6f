#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while over its seed corpus.
#
#   tests/fuzz/smoke.sh BUILD_DIR [SECONDS]      (default 20 seconds each)
#
# BUILD_DIR is a build configured with clang and -DNTPSYNCD_BUILD_FUZZ=ON
# whose target fuzz_targets has been built; this script builds nothing. The
# targets are the ones the build lists in tests/fuzz/fuzz_targets.txt (every
# fuzz_target() of tests/fuzz/CMakeLists.txt), so a new target is run
# without being named here. They run one after another on one job each. The
# seed corpora in the repository are only read: new inputs go to a scratch
# directory, which is removed at the end. Exits non-zero when the build
# lists no target, a listed target is not built, a target ran no input, or
# a target reports a finding (the input that caused it is kept and named).
set -euo pipefail
build=${1:?usage: smoke.sh BUILD_DIR [SECONDS]}
seconds=${2:-20}
manifest=$build/tests/fuzz/fuzz_targets.txt

if [[ ! -f $manifest ]]; then
  echo "smoke.sh: $manifest missing: $build is not a fuzz build (-DNTPSYNCD_BUILD_FUZZ=ON)" >&2
  exit 2
fi
names=() binaries=() corpora=()
while IFS=$'\t' read -r name binary corpus; do
  [[ -n $name ]] || continue
  names+=("$name") binaries+=("$binary") corpora+=("$corpus")
done <"$manifest"
if ((${#names[@]} == 0)); then
  echo "smoke.sh: $manifest lists no fuzz target" >&2
  exit 2
fi
for i in "${!names[@]}"; do
  if [[ ! -x ${binaries[i]} ]]; then
    echo "smoke.sh: ${binaries[i]} not built (cmake --build $build --target fuzz_targets)" >&2
    exit 2
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-smoke.XXXXXX")
keep_scratch=0
cleanup() { ((keep_scratch)) || rm -rf "$scratch"; }
trap cleanup EXIT

for i in "${!names[@]}"; do
  name=${names[i]}
  mkdir -p "$scratch/$name"
  # A target without seeds yet starts from nothing.
  inputs=("$scratch/$name")
  if [[ -d ${corpora[i]} ]]; then inputs+=("${corpora[i]}"); fi
  echo "== $name: ${seconds}s"
  log=$scratch/$name.log
  if ! "${binaries[i]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$scratch/$name-" "${inputs[@]}" >"$log" 2>&1; then
    keep_scratch=1
    tail -n 60 "$log"
    echo "smoke.sh: $name reported a finding; input and log kept in $scratch" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+.*DONE)' "$log" || true
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if ! [[ $executed =~ ^[0-9]+$ ]] || ((executed == 0)); then
    keep_scratch=1
    tail -n 20 "$log"
    echo "smoke.sh: $name ran no input; log kept in $scratch" >&2
    exit 1
  fi
done
echo "fuzz smoke: ${#names[@]} targets, ${seconds}s each, no finding"
