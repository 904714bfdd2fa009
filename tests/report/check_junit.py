#!/usr/bin/env python3
"""Reads every sample's junit.xml as CI tools do (junitparser) and with a
strict XML parser, and checks the counts of tests, failures, errors and
skips, and what the failure and error elements say.

  check_junit.py SAMPLES_DIR
"""
import json
import pathlib
import sys
import xml.etree.ElementTree as ElementTree

from junitparser import Error, Failure, JUnitXml, Skipped

# sample: (tests, failures, errors, skipped), worked out by hand from the
# sample runs: a pending check of a step that failed is an error, of a step
# aborted or not run a skip; a step in error with no check left to carry it
# is one test case of its own.
EXPECTED = {
    "pass": (8, 0, 0, 0),
    "fail": (8, 2, 0, 0),
    "error_start": (12, 0, 4, 4),
    "error_no_data": (5, 0, 1, 4),
    "aborted": (12, 0, 0, 6),
    "incomplete": (8, 0, 0, 4),
    "hostile": (4, 1, 1, 0),
    "long": (16, 0, 0, 0),
}


def counts(xml):
    tests = failures = errors = skipped = 0
    for suite in xml:
        for case in suite:
            tests += 1
            kinds = {type(result) for result in case.result}
            failures += Failure in kinds
            errors += Error in kinds
            skipped += Skipped in kinds
    return tests, failures, errors, skipped


def main():
    samples = pathlib.Path(sys.argv[1])
    problems = []
    for name, expected in EXPECTED.items():
        path = samples / name / "junit.xml"
        ElementTree.parse(path)  # raises on any character XML 1.0 forbids
        xml = JUnitXml.fromfile(str(path))
        found = counts(xml)
        if found != expected:
            problems.append(f"{name}: (tests, failures, errors, skipped) {found}, expected {expected}")
        # The totals the tools show come from the attributes: they must agree.
        declared = (xml.tests, xml.failures, xml.errors, xml.skipped)
        if declared != expected:
            problems.append(f"{name}: the testsuites element declares {declared}, expected {expected}")
        for suite in xml:
            if (suite.tests, suite.failures, suite.errors, suite.skipped) != counts([suite]):
                problems.append(f"{name}: suite {suite.name!r} declares counts its cases do not have")

    record = json.loads((samples / "fail" / "result.json").read_text(encoding="utf-8"))
    xml = JUnitXml.fromfile(str(samples / "fail" / "junit.xml"))
    suites = list(xml)
    if [s.name for s in suites] != [s["name"] for s in record["steps"]]:
        problems.append("fail: the suites are not the steps, in order")
    failed = {c.name: r for c in suites[0] for r in c.result if isinstance(r, Failure)}
    if set(failed) != {"level[ch2]", "noise[ch3]"}:
        problems.append(f"fail: failed cases {sorted(failed)}")
    else:
        message = failed["level[ch2]"].message
        for part in ("\u22123.60125 V", "\u22123.51750 V", "\u22123.48250 V", "margin"):
            if part not in message:
                problems.append(f"fail: failure message {message!r} lacks {part!r}")
        if "NaN" not in failed["noise[ch3]"].message:
            problems.append(f"fail: the NaN failure says {failed['noise[ch3]'].message!r}")
    # junitparser 2.8 reads no test case properties: ElementTree does.
    case = ElementTree.parse(samples / "fail" / "junit.xml").find("testsuite/testcase")
    properties = {p.get("name"): p.get("value") for p in case.iterfind("properties/property")}
    if properties.get("value") != "1.000214" or properties.get("low") != "0.99":
        problems.append(f"fail: test case properties {properties}")

    xml = JUnitXml.fromfile(str(samples / "error_start" / "junit.xml"))
    errors = [r for s in xml for c in s for r in c.result if isinstance(r, Error)]
    if not errors or any("-2005" not in e.message or "module not configured" not in e.message
                         or e.type != "OVIX27_Start" for e in errors):
        problems.append(f"error_start: errors {[(e.type, e.message) for e in errors]}")

    xml = JUnitXml.fromfile(str(samples / "hostile" / "junit.xml"))
    names = [c.name for s in xml for c in s]
    if "'; DROP TABLE run; --[ch1]" not in names:
        problems.append(f"hostile: test case names {names}")
    suite = next(iter(xml))
    if not suite.name.startswith("</td></tr></table><script>"):
        problems.append(f"hostile: suite name {suite.name!r}")

    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{len(EXPECTED)} reports read, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
