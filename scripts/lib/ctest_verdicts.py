#!/usr/bin/env python3
"""Decides, for every test a ctest run failed, whether it may run once more.

    ctest_verdicts.py <ctest console output> <ctest JUnit file>

Prints one line per failed test, "<verdict>\t<name>\t<why>", verdict "rerun" or "fail".
A test may run again only when it is a GoogleTest program that exited with an error
(not a time-out or a signal) after its own output showed the final summary with every
test passed, followed by the leak check's crash at exit ("LeakSanitizer has encountered
a fatal error"), and nothing in its output is a failed test or a sanitizer's report.
Everything else fails the run: a crash inside a test leaves no summary behind.
"""
import re
import sys
import xml.etree.ElementTree as ET

# "The following tests FAILED:" lines: "\t 12 - cmd_test_3 (Failed)".
FAILED_ENTRY = re.compile(r"^\s*\d+ - (.+) \(([^()]+)\)\s*$")
RAN = re.compile(r"^\[==========\] (\d+) tests? from \d+ test suites? ran\.")
PASSED = re.compile(r"^\[  PASSED  \] (\d+) tests?\.")
FAILED_TEST = re.compile(r"^\[  FAILED  \]")
TRACER_CRASH = "LeakSanitizer has encountered a fatal error"
REPORT = re.compile(r"ERROR: \w*Sanitizer|WARNING: \w*Sanitizer|SUMMARY: \w*Sanitizer|runtime error:")


def failed_tests(console):
    """The failed tests and their ctest status, from ctest's closing list."""
    tests, listing = [], False
    for line in console.splitlines():
        if line.startswith("The following tests FAILED:"):
            listing = True
            continue
        if listing:
            m = FAILED_ENTRY.match(line)
            if not m:
                break
            tests.append((m.group(1), m.group(2)))
    return tests


def outputs(junit_path):
    out = {}
    for case in ET.parse(junit_path).getroot().iter("testcase"):
        node = case.find("system-out")
        out[case.get("name")] = (node.text or "") if node is not None else ""
    return out


def verdict(status, output):
    """("rerun" or "fail", why) for one failed test."""
    if status != "Failed":
        return "fail", f"ended by {status}"
    lines = output.splitlines()
    for line in lines:
        if REPORT.search(line) and TRACER_CRASH not in line:
            return "fail", f"a sanitizer report: {line.strip()}"
    for line in lines:
        if FAILED_TEST.match(line):
            return "fail", f"a test failed: {line.strip()}"
    ran = passed = None
    for i, line in enumerate(lines):
        if m := RAN.match(line):
            ran, passed = (int(m.group(1)), i), None
        elif (m := PASSED.match(line)) and ran:
            passed = (int(m.group(1)), i)
    if not ran or not passed:
        return "fail", "exited with an error before the summary of its tests"
    if passed[0] != ran[0]:
        return "fail", f"{passed[0]} of {ran[0]} tests passed"
    if not any(TRACER_CRASH in line for line in lines[passed[1] + 1:]):
        return "fail", "exited with an error after every test passed"
    return "rerun", "every test passed, then the leak check crashed at exit"


def main():
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        tests = failed_tests(f.read())
    try:
        out = outputs(sys.argv[2])
    except (OSError, ET.ParseError) as e:
        out = {}
        print(f"ctest_verdicts: cannot read {sys.argv[2]}: {e}", file=sys.stderr)
    for name, status in tests:
        if name not in out:
            v, why = "fail", "no output of it recorded"
        else:
            v, why = verdict(status, out[name])
        print(f"{v}\t{name}\t{why}")


if __name__ == "__main__":
    main()
