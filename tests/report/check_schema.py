#!/usr/bin/env python3
"""Validates every sample's result.json against docs/result.schema.json with
jsonschema (draft 2020-12), and shows the schema refuses records that are
wrong in the ways a writer could get them wrong.

  check_schema.py --schema SCHEMA SAMPLES_DIR
"""
import argparse
import copy
import json
import pathlib
import sys

import jsonschema


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schema", required=True)
    parser.add_argument("samples")
    args = parser.parse_args()
    schema = json.loads(pathlib.Path(args.schema).read_text(encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = []

    records = {}
    for path in sorted(pathlib.Path(args.samples).glob("*/result.json")):
        # The record is strict JSON: no bare NaN or Infinity.
        def refuse_constant(name):
            raise ValueError(f"bare {name}")
        text = path.read_text(encoding="utf-8")
        record = json.loads(text, parse_constant=refuse_constant)
        records[path.parent.name] = record
        for error in validator.iter_errors(record):
            failures.append(f"{path}: {'/'.join(map(str, error.absolute_path))}: {error.message}")
    expected = {"pass", "fail", "error_start", "error_no_data", "aborted", "incomplete", "hostile", "long"}
    if set(records) != expected:
        failures.append(f"samples found: {sorted(records)}, expected {sorted(expected)}")
    else:
        verdicts = {name: r["verdict"] for name, r in records.items()}
        want = {"pass": "PASS", "fail": "FAIL", "error_start": "ERROR", "error_no_data": "ERROR",
                "aborted": "ABORTED", "incomplete": "INCOMPLETE", "hostile": "FAIL", "long": "PASS"}
        if verdicts != want:
            failures.append(f"verdicts {verdicts}, expected {want}")
        if records["incomplete"]["end"] is not None:
            failures.append("an incomplete run has an end time")
        nan_check = records["fail"]["steps"][0]["checks"][2]
        if nan_check["value"] != "NaN" or nan_check["margin"] != "NaN" or nan_check["verdict"] != "FAIL":
            failures.append(f"NaN value not written as \"NaN\": {nan_check}")
        hostile = records["hostile"]
        if hostile["serial"] != "'; DROP TABLE run; --":
            failures.append(f"serial changed: {hostile['serial']!r}")
        if not hostile["unit"]["raw"].startswith("\\xFF\\xFE "):
            failures.append(f"invalid UTF-8 not written as \\xHH: {hostile['unit']['raw']!r}")
        if "\\\\x41" not in hostile["plan"]["path"]:
            failures.append(f"a backslash not doubled: {hostile['plan']['path']!r}")
        if records["pass"]["libraries"][0]["soname"] != "libovixapi.so.1":
            failures.append(f"loaded library: {records['pass']['libraries'][0]}")

        # Each change must make the record invalid.
        def change(pointer, value=None, remove=False):
            def apply(record):
                *parents, last = pointer
                target = record
                for key in parents:
                    target = target[key]
                if remove:
                    del target[last]
                else:
                    target[last] = value
            return apply
        wrong = {
            "unknown verdict": change(["verdict"], "MAYBE"),
            "lower-case nan": change(["steps", 0, "checks", 0, "value"], "nan"),
            "number as text": change(["steps", 0, "checks", 0, "margin"], "0.5"),
            "no steps": change(["steps"], remove=True),
            "an extra key": change(["steps", 0, "checks", 0, "colour"], "red"),
            "input 17": change(["steps", 0, "settings", "channels", 0, "input"], 17),
            "time without offset": change(["start"], "2026-12-24T18:10:00.123"),
            "schema version 2": change(["schema_version"], 2),
            "upper-case uuid": change(["uuid"], records["pass"]["uuid"].upper()),
            "unit value not text": change(["unit", "serial"], 42),
        }
        for name, apply in wrong.items():
            record = copy.deepcopy(records["pass"])
            apply(record)
            if validator.is_valid(record):
                failures.append(f"the schema accepts a record with {name}")

    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(records)} records checked, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
