#!/usr/bin/env python3
"""Checks one CTest run of scripts/test.sh against the build's own list.

    check_test_run.py LABEL LIST_JSON JUNIT_XML COUNTS_FILE [TEST_BINARIES]

LIST_JSON is `ctest --show-only=json-v1` of the test preset (the same
selection as the run), JUNIT_XML the run's `ctest --output-junit` report,
TEST_BINARIES (for builds with the GoogleTest suite) the build's
tests/test_binaries.txt. The run counts as complete only when every listed
test case ran and passed and every GoogleTest binary named in TEST_BINARIES
contributed at least one listed case, so a suite cannot pass while testing
less: a binary whose cases could not be listed, a case that was skipped,
disabled or never started, and a list that is empty all fail.

Writes "PASSED FAILED" to COUNTS_FILE, where FAILED counts every listed case
that did not pass (failed, not run, or missing from the report) and one for
each other fault (a binary without cases, an empty list), prints one line
for the run and exits non-zero when the run is not complete.
"""
import json
import os
import sys
import xml.etree.ElementTree as ElementTree


def listed_tests(list_json):
    with open(list_json, encoding="utf-8") as stream:
        tests = json.load(stream).get("tests", [])
    return [(test["name"], test.get("command") or []) for test in tests]


def test_binaries(path):
    with open(path, encoding="utf-8") as stream:
        return [line.strip() for line in stream if line.strip()]


def reported_results(junit_xml):
    """Test name -> "passed", "failed" or "not run"."""
    results = {}
    for case in ElementTree.parse(junit_xml).getroot().iter("testcase"):
        status = case.get("status", "")
        if case.find("failure") is not None or status == "fail":
            results[case.get("name")] = "failed"
        elif status == "run" and case.find("skipped") is None:
            results[case.get("name")] = "passed"
        else:
            results[case.get("name")] = "not run"
    return results


def main(argv):
    if len(argv) not in (5, 6):
        sys.exit(__doc__)
    label, list_json, junit_xml, counts_file = argv[1:5]
    # Faults that no listed case stands for; each counts as one failed case,
    # so that the counts never show an incomplete run as clean.
    missing = []
    notes = []

    listed = listed_tests(list_json)
    names = [name for name, _ in listed]
    if not listed:
        missing.append("the build lists no test case")
    for name in names:
        if name.endswith("_NOT_BUILT"):
            notes.append(f"{name}: the test binary was not built")

    binaries = test_binaries(argv[5]) if len(argv) == 6 else []
    if len(argv) == 6 and not binaries:
        missing.append(f"{argv[5]} names no test binary")
    for binary in binaries:
        if not any(any(os.path.basename(word) == binary for word in command)
                   for _, command in listed):
            missing.append(f"{binary}: no test case listed (its cases could not be discovered)")

    try:
        results = reported_results(junit_xml)
    except (OSError, ElementTree.ParseError) as error:
        notes.append(f"no readable report of the run ({error})")
        results = {}
    passed = sum(1 for name in names if results.get(name) == "passed")
    failed = sum(1 for name in names if results.get(name) == "failed")
    not_run = [name for name in names if results.get(name) not in ("passed", "failed")]
    notes += [f"{name}: listed but not run" for name in not_run[:20]]
    if len(not_run) > 20:
        notes.append(f"... and {len(not_run) - 20} more cases listed but not run")

    with open(counts_file, "w", encoding="utf-8") as stream:
        stream.write(f"{passed} {len(names) - passed + len(missing)}\n")
    print(f"{label}: {len(names)} test cases listed by the build, {passed} passed, "
          f"{failed} failed, {len(not_run)} not run")
    for problem in missing + notes:
        print(f"{label}: {problem}")
    return 0 if not missing and passed == len(names) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
