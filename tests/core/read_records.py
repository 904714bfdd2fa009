#!/usr/bin/env python3
"""Reads a recording back with Python's own readers and prints it in a form
the core tests split without parsing: one line per record, fields separated
by the unit separator (0x1F).

  read_records.py csv FILE    '#' lines as '#' + the line; other lines
                              through csv.reader, one line per row
  read_records.py jsonl FILE  every line through json.loads; per object its
                              keys and values, flattened, sorted by key
"""
import csv
import json
import sys

SEP = "\x1f"


def flatten(prefix, value, out):
    if isinstance(value, dict):
        for key in sorted(value):
            flatten(f"{prefix}.{key}" if prefix else key, value[key], out)
    elif isinstance(value, list):
        out.append(f"{prefix}#len={len(value)}")
        for i, item in enumerate(value):
            flatten(f"{prefix}[{i}]", item, out)
    else:
        out.append(f"{prefix}={json.dumps(value)}")


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, newline="", encoding="utf-8") as f:
        text = f.read()
    if not text.endswith("\n"):
        print("the file does not end with a line break", file=sys.stderr)
        return 1
    if mode == "csv":
        body = []
        for line in text.splitlines(keepends=True):
            if line.startswith("#"):
                if body:
                    for row in csv.reader(body, strict=True):
                        print(SEP.join(row))
                    body = []
                print(line.rstrip("\n"))
            else:
                body.append(line)
        for row in csv.reader(body, strict=True):
            print(SEP.join(row))
    else:
        for line in text.splitlines():
            fields = []
            flatten("", json.loads(line), fields)
            print(SEP.join(fields))
    return 0


if __name__ == "__main__":
    sys.exit(main())
