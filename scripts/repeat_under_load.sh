#!/usr/bin/env bash
# Runs stages of the test command (or the whole command) again and again
# beside a given background load, to show that its result does not depend on
# the machine's speed or on what else runs on it (tests/README.md).
#
#   scripts/repeat_under_load.sh [-n RUNS] [-l BUSY_LOOPS] [-k] [STAGE...]
#
#   -n RUNS        how many times to run (default 3)
#   -l BUSY_LOOPS  busy loops at normal priority beside the runs (default 2;
#                  0 for none), each a shell spinning on one processor
#   -k             keep going after a failed run (default: stop there)
#   STAGE...       the stages of ./scripts/test.sh to run (none: every stage,
#                  the whole test command)
#
# Each run's output goes to build/repeat/STAGES-run-N.log (STAGES: the stages
# joined by '+', or "all"). One line per run gives its
# result, time, the load average at its end and the command's closing
# "tests:" line; the closing line counts the runs that passed. Exits non-zero
# when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
loops=2
keep_going=0
usage() {
  sed -n '7,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while getopts 'n:l:kh' option; do
  case $option in
    n) runs=$OPTARG ;;
    l) loops=$OPTARG ;;
    k) keep_going=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $runs =~ ^[1-9][0-9]*$ && $loops =~ ^[0-9]+$ ]] || usage
if (($#)); then
  known=$(./scripts/test.sh --list | awk '{ print $1 }')
  for stage in "$@"; do
    grep -qxF -- "$stage" <<<"$known" || {
      echo "repeat_under_load.sh: unknown stage: $stage" >&2
      exit 2
    }
  done
fi

log_dir=build/repeat
mkdir -p "$log_dir"
label=all
if (($#)); then label=$(IFS=+; echo "$*"); fi
busy=()
stop_load() {
  local pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_load EXIT
for ((i = 0; i < loops; ++i)); do
  bash -c 'while :; do :; done' &
  busy+=($!)
done

what=${*:-every stage}
echo "repeat_under_load: $runs runs of ./scripts/test.sh ($what) beside $loops busy loops;" \
  "$(nproc) processors, load average now $(cut -d' ' -f1-3 /proc/loadavg)"
passed=0
done_runs=0
for ((run = 1; run <= runs; ++run)); do
  log=$log_dir/$label-run-$run.log
  started=$SECONDS
  rc=0
  ./scripts/test.sh "$@" >"$log" 2>&1 || rc=$?
  took=$((SECONDS - started))
  done_runs=$run
  summary=$(grep -E '^tests: ' "$log" | tail -n 1) || summary="(no closing line)"
  if ((rc == 0)); then
    passed=$((passed + 1))
    verdict=passed
  else
    verdict="FAILED (exit $rc)"
  fi
  printf 'run %d/%d: %-17s %5ds  load %s  %s  [%s]\n' "$run" "$runs" "$verdict" "$took" \
    "$(cut -d' ' -f1 /proc/loadavg)" "$summary" "$log"
  if ((rc != 0)); then
    grep -E 'FAILED|\*\*\*Failed|\*\*\*Timeout|Failed  |Timeout  |not run' "$log" | head -n 20 | sed 's/^/    /'
    ((keep_going)) || break
  fi
done
echo "repeat_under_load: $passed of $done_runs runs passed"
((passed == done_runs))
