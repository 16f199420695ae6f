#!/bin/sh
# Runs the numbered test cases of /stage/cases in the ARM guest:
#   run_cases.sh JOBS COUNT
# Cases run JOBS at a time, each in a session of its own with its own
# watchdog; cases marked serial (they set the machine's clock, or CTest asks
# for it) run afterwards, one at a time. Each case NNN has:
#   NNN.run   the command (a shell script)
#   NNN.conf  name, timeout, serial, will_fail, skip_code
#   NNN.pass, NNN.fail, NNN.skip   optional regular expressions, one a line,
#             with CTest's meaning
# For every case one line goes to the console:
#   @@ARMK result NNN PASS|FAIL|SKIP|TIMEOUT SECONDS exit=STATUS NAME
# and before the line of a case that did not pass, its output (the last 300
# lines), each line behind "@@ARMK |NNN| ".
jobs=$1
count=$2
cases=/stage/cases
results=/run/results
mkdir -p "$results/claims"

# Hundredths of a second since boot, with shell built-ins only (the clock
# may stand anywhere, /proc/uptime does not move with it).
uptime_now() {
  read -r up rest </proc/uptime
  echo "${up%.*}${up#*.}"
}

# The output of a case, as one block that no other case's lines split.
print_output() {
  until mkdir "$results/console-lock" 2>/dev/null; do usleep 10000; done
  tail -n 300 "$results/$1.out" | sed "s/^/@@ARMK |$1| /"
  rmdir "$results/console-lock"
}

run_case() {
  id=$1
  base=$cases/$id
  name='' timeout=60 will_fail=0 skip_code=''
  . "$base.conf"
  out=$results/$id.out
  start=$(uptime_now)
  setsid sh "$base.run" >"$out" 2>&1 </dev/null &
  pid=$!
  setsid sh -c "sleep $timeout; kill -KILL -$pid; touch $results/$id.timeout" >/dev/null 2>&1 &
  watchdog=$!
  wait "$pid"
  status=$?
  kill -KILL -"$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  # Whatever the case left running in its session ends with it.
  kill -KILL -"$pid" 2>/dev/null
  took=$(($(uptime_now) - start))
  seconds=$((took / 100)).$((took % 100 / 10))

  if [ -e "$results/$id.timeout" ]; then
    verdict=TIMEOUT
  elif [ -n "$skip_code" ] && [ "$status" = "$skip_code" ]; then
    verdict=SKIP
  elif [ -f "$base.skip" ] && grep -Eq -f "$base.skip" "$out"; then
    verdict=SKIP
  else
    if [ -f "$base.pass" ]; then
      grep -Eq -f "$base.pass" "$out" && passed=1 || passed=0
    else
      [ "$status" -eq 0 ] && passed=1 || passed=0
    fi
    if [ -f "$base.fail" ] && grep -Eq -f "$base.fail" "$out"; then passed=0; fi
    [ "$will_fail" = 1 ] && passed=$((1 - passed))
    [ "$passed" = 1 ] && verdict=PASS || verdict=FAIL
  fi
  [ "$verdict" = PASS ] || print_output "$id"
  echo "@@ARMK result $id $verdict $seconds exit=$status $name"
}

is_serial() { grep -q '^serial=1' "$cases/$1.conf"; }

# Takes every parallel case that no other worker has taken yet.
worker() {
  n=1
  while [ "$n" -le "$count" ]; do
    id=$(printf '%03d' "$n")
    if ! is_serial "$id" && mkdir "$results/claims/$id" 2>/dev/null; then
      run_case "$id"
    fi
    n=$((n + 1))
  done
}

w=0
while [ "$w" -lt "$jobs" ]; do
  worker &
  w=$((w + 1))
done
wait

n=1
while [ "$n" -le "$count" ]; do
  id=$(printf '%03d' "$n")
  if is_serial "$id"; then run_case "$id"; fi
  n=$((n + 1))
done
