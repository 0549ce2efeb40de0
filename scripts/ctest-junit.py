#!/usr/bin/env python3
"""Reads the JUnit files ctest writes (--output-junit) after a test run.

  ctest-junit.py retry-silent JUNIT   run from the build folder after a failed
      ctest run: a test that failed with no output at all (wine now and then
      fails to start a program, which then prints nothing) is run once more,
      and named; any other failure, or a retry that fails again, fails.
  ctest-junit.py not-run JUNIT...     lists the tests of the given runs that did
      not run, or ran only in part, with the reason each gave.
"""
import re
import subprocess
import sys
import xml.etree.ElementTree as ET


def cases(path):
    try:
        return ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print(f"{path}: cannot read the test results ({e})")
        return iter(())


def output(case):
    out = case.find("system-out")
    return (out.text or "") if out is not None else ""


def retry_silent(junit):
    failed = [c for c in cases(junit) if c.get("status") == "fail"]
    loud = [c.get("name") for c in failed if output(c).strip()]
    if loud:
        print("failed with output (not retried): " + ", ".join(loud))
        return 1
    if not failed:
        print("ctest failed, but its results name no failed test")
        return 1
    status = 0
    for c in failed:
        name = c.get("name")
        print(f"retried (ended with no output, as when wine fails to start a program): {name}")
        r = subprocess.run(["ctest", "--output-on-failure", "--timeout", "900",
                            "-R", "^" + re.escape(name) + "$"])
        if r.returncode != 0:
            status = 1
    return status


# unittest -v: "test_name (module.Class.test_name) ... skipped 'why'"
SKIPPED_LINE = re.compile(r"^\s*(\S+) \(([^)]*)\)(?: \(([^)]*)\))? \.\.\. skipped '(.*)'$")


def not_run(paths):
    rows = []
    for path in paths:
        for c in cases(path):
            if c.get("status") != "notrun":
                continue
            text = output(c)
            reasons = [f"{m.group(2)}{' ' + m.group(3) if m.group(3) else ''}: {m.group(4)}"
                       for m in map(SKIPPED_LINE.match, text.splitlines()) if m]
            if not reasons:
                # A GoogleTest skip prints "Skipped" and then its message.
                lines = [l.strip() for l in text.splitlines() if l.strip()]
                why = next((lines[i + 1] for i, l in enumerate(lines[:-1]) if l.endswith("Skipped")), None)
                skipped = c.find("skipped")
                reasons = [why or (skipped.get("message") if skipped is not None else "") or "no reason given"]
            rows.append((path, c.get("name"), reasons))
    if not rows:
        print("every test ran")
        return 0
    print("tests that did not run, or ran only in part:")
    for path, name, reasons in rows:
        print(f"  {name} ({path})")
        for r in reasons:
            print(f"      {r}")
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "retry-silent":
        return retry_silent(argv[2])
    if len(argv) >= 3 and argv[1] == "not-run":
        return not_run(argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
