#!/usr/bin/env python3
"""Reads the ARM guest's serial console and judges the run.

    check_console.py --cases CASES_FILE --console LOG [--summary-file FILE]

CASES_FILE is prepare_guest.py's list of cases (number, origin, name). The
guest reports on lines that begin with "@@ARMK " (see guest/init,
guest/run_cases.sh and guest/real_sync.sh). The run passes only when the
kernel booted, every case of the list has exactly one result under its own
number and name and that result is PASS, no result names an unknown case,
the real sync ended with every one of its checks passed, the request
benchmark gave its figures, the guest reached its end, and the idle
measurement gave its figures (or the guest says "idle-off": it was left
out). Prints the output of every case that did not pass, the real sync's
figures and checks, the benchmark's table, a table of the idle figures and
one summary line; exits 1 on any failure.

--summary-file gets CTest's wording of the counts ("N% tests passed, F tests
failed out of T"; the real sync counts as one test), so that the test
command's closing count can include the run.
"""

import argparse
import re
import sys

MARKER = "@@ARMK "
RESULT = re.compile(r"result (\d{3}) (PASS|FAIL|SKIP|TIMEOUT) (\S+) exit=(\S+) (.*)$")
OUTPUT = re.compile(r"\|(\d{3})\| ?(.*)$")
CHECK = re.compile(r"check (\S+) (\S+) (PASS|FAIL) ?(.*)$")
# A benchmark row: case name, library ns, bare ns, ratio.
BENCH_ROW = re.compile(r"(.+?)\s+(\d+)\s+(\d+)\s+(\d+\.\d+)$")

IDLE_ROWS = [
    ("passes", "idle passes in the window left alone"),
    ("cpu_ticks", "CPU time in it (utime+stime, clock ticks)"),
    ("cpu_scheduler_us", "CPU time in it (scheduler, us)"),
    ("rss_anon_kib", "anonymous memory (RssAnon, KiB)"),
    ("anonymous_kib", "anonymous memory (smaps_rollup Anonymous, KiB)"),
    ("vm_rss_kib", "resident memory (VmRSS, KiB)"),
    ("vdso", "vDSO in the daemon's address space"),
    ("clocksource", "clock source"),
    ("strace_sleeps", "sleeps in the window under strace"),
    ("strace_calls", "system calls in it"),
    ("strace_restarts", "of them restart_syscall after the attach"),
    ("calls_per_pass", "system calls per idle pass"),
]


def read_cases(path):
    cases = {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            number, origin, name = line.rstrip("\n").split("\t", 2)
            cases[f"{int(number):03d}"] = (origin, name)
    return cases


def read_console(path):
    """The guest's marker lines, without what comes before a marker."""
    with open(path, encoding="utf-8", errors="replace") as file:
        for line in file:
            line = line.rstrip("\r\n").replace("\r", "")
            at = line.find(MARKER)
            if at >= 0:
                yield line[at + len(MARKER):]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cases", required=True)
    parser.add_argument("--console", required=True)
    parser.add_argument("--summary-file")
    args = parser.parse_args()

    cases = read_cases(args.cases)
    booted = None
    ended = False
    results = {}  # number -> list of (verdict, seconds, status, name)
    outputs = {}  # number -> lines
    idle = {}
    strace_table = []
    idle_off = False
    sync = {"checks": [], "figures": [], "logs": [], "errors": [], "done": None}
    bench_lines = []
    bench_done = False
    problems = []
    for line in read_console(args.console):
        if line.startswith("booted "):
            booted = line[len("booted "):]
        elif line.startswith("end"):
            ended = True
        elif line.startswith("result "):
            match = RESULT.match(line)
            if not match:
                problems.append(f"unreadable result line: {line}")
                continue
            number, verdict, seconds, status, name = match.groups()
            results.setdefault(number, []).append((verdict, seconds, status, name))
        elif line.startswith("|"):
            match = OUTPUT.match(line)
            if match:
                outputs.setdefault(match.group(1), []).append(match.group(2))
        elif line.startswith("idle-strace "):
            strace_table.append(line[len("idle-strace "):])
        elif line.startswith("idle-off"):
            idle_off = True
        elif line.startswith("idle-error") or line.startswith("idle-failed"):
            problems.append(f"idle measurement: {line}")
        elif line.startswith("idle "):
            key, _, value = line[len("idle "):].partition(" ")
            idle[key] = value
        elif line.startswith("real-sync "):
            read_real_sync(line[len("real-sync "):], sync)
        elif line.startswith("bench "):
            bench_lines.append(line[len("bench "):])
        elif line.startswith("bench-done"):
            bench_done = True

    if booted is None:
        print("arm-kernel: the ARM kernel did not boot (no start line from the guest)")
        write_summary(args.summary_file, 0, len(cases))
        return 1
    print(f"guest: {booted}")

    counts = {"PASS": 0, "FAIL": 0, "SKIP": 0, "TIMEOUT": 0}
    missing = []
    for number, (origin, name) in sorted(cases.items()):
        seen = results.get(number, [])
        if not seen:
            missing.append(f"{number} {name}")
            continue
        if len(seen) > 1:
            problems.append(f"case {number} ({name}) has {len(seen)} results")
        verdict, seconds, status, reported = seen[0]
        if reported != name:
            problems.append(f"case {number} reported as {reported!r}, expected {name!r}")
        counts[verdict] += 1
        if verdict != "PASS":
            print(f"\n---- {verdict}: {name} ({origin}, {seconds} s, exit {status}) ----")
            for text in outputs.get(number, []):
                print(text)
    for number in sorted(set(results) - set(cases)):
        problems.append(f"result for a case that the build does not have: {number}")
    if missing:
        problems.append(f"{len(missing)} cases without a result:\n  " + "\n  ".join(missing))
    if not ended:
        problems.append("the guest did not reach its end (time limit, crash or panic)")

    sync_passed = report_real_sync(sync, problems)
    report_bench(bench_lines, bench_done, problems)

    if idle:
        print("\nidle ntpsyncd on the ARM kernel:")
        for key, label in IDLE_ROWS:
            if key in idle:
                print(f"  {label:<48} {idle[key]}")
        window = idle.get("window_seconds", "?")
        print(f"  (window: {window} s left alone, as long again under strace)")
        for row in strace_table:
            print(f"    {row}")
    elif not idle_off:
        problems.append("no idle figures from the guest")

    origins = [origin for origin, _ in cases.values()]
    ran = sum(counts.values())
    print()
    for problem in problems:
        print(f"arm-kernel: {problem}")
    print(f"arm-kernel: {len(cases)} cases ({origins.count('ctest')} from CTest, "
          f"{origins.count('guest')} guest-only): {counts['PASS']} passed, "
          f"{counts['FAIL']} failed, {counts['TIMEOUT']} timed out, {counts['SKIP']} skipped, "
          f"{len(cases) - ran} without a result; real sync "
          f"{'passed' if sync_passed else 'FAILED'}")
    write_summary(args.summary_file, counts["PASS"] + int(sync_passed), len(cases) + 1)
    good = not problems and counts["PASS"] == len(cases) == ran and sync_passed
    return 0 if good else 1


def read_real_sync(text, sync):
    """One line of guest/real_sync.sh (without "real-sync ")."""
    kind, _, rest = text.partition(" ")
    if kind == "check":
        match = CHECK.match(text)
        sync["checks"].append(match.groups() if match else ("?", text, "FAIL", "unreadable"))
    elif kind == "figure":
        key, _, value = rest.partition(" ")
        sync["figures"].append((key, value))
    elif kind == "log":
        sync["logs"].append(rest)
    elif kind == "done":
        sync["done"] = int(rest) if rest.isdigit() else -1
    else:  # "error ..." or "failed"
        sync["errors"].append(text)


def report_real_sync(sync, problems):
    """Prints the real sync's figures and checks; True when it passed."""
    print("\nreal sync on the ARM kernel (chronyd, hwclock and the RTC):")
    for key, value in sync["figures"]:
        print(f"  {key:<32} {value}")
    failed = [c for c in sync["checks"] if c[2] != "PASS"]
    print(f"  checks: {len(sync['checks']) - len(failed)} of {len(sync['checks'])} passed")
    for step, name, verdict, measured in failed:
        print(f"  {verdict}: step {step} {name} (measured {measured or 'nothing'})")
    for line in sync["logs"]:
        print(f"    {line}")
    before = len(problems)
    problems.extend(f"real sync: {error}" for error in sync["errors"])
    if sync["done"] is None:
        problems.append("real sync: it did not end")
    elif sync["done"] != len(sync["checks"]):
        problems.append(f"real sync: {sync['done']} checks announced, "
                        f"{len(sync['checks'])} reported")
    if failed:
        problems.append(f"real sync: {len(failed)} checks failed")
    return len(problems) == before


def report_bench(lines, done, problems):
    """Prints the request benchmark's output and its ratios."""
    print("\nrequest benchmark on the ARM kernel:")
    for line in lines:
        print(f"  {line}")
    rows = [m.groups() for m in map(BENCH_ROW.match, lines) if m]
    if not done or not rows:
        problems.append("request benchmark: no figures from the guest")


def write_summary(path, passed, total):
    if not path:
        return
    failed = total - passed
    percent = 100 * passed // total if total else 0
    with open(path, "w", encoding="utf-8") as file:
        file.write(f"{percent}% tests passed, {failed} tests failed out of {total}\n")


if __name__ == "__main__":
    sys.exit(main())
