#!/usr/bin/env python3
"""ovix27-cli test PLAN against the crate server simulator: one case per
ctest test, so that they run side by side (each in a network namespace of
its own).

  plan_test.py --cli PATH --sim PATH --plans DIR --case NAME [--schema FILE]

Each case starts the simulator on 127.0.0.1:11111 with its flags, runs a
plan (mostly examples/plans/short.toml), and checks the exit status, the
verdict lines on standard error and the report folder's result.json (read
back against the record's JSON Schema, python3-jsonschema).
"""
import json
import os
import pty
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import ovixtest  # noqa: E402
from ovixtest import check, finish  # noqa: E402

ARGS = None


def simulator(*flags):
    """The simulator with these flags, for a with block."""
    return ovixtest.Simulator(ARGS.sim, *flags)


SHORT = None  # the short plan's path
UNIT = ["--serial", "SN-1", "--operator", "tester"]

# The checks of the short plan, (check, logical channel) as the record names
# them (channel 0: the thermometer).
SHORT_CHECKS = [("level -3.5 V", 1), ("level +0.5 V", 2), ("500 ohm", 3), ("noise", 1), ("noise", 2),
                ("not clipped", 1), ("not clipped", 2), ("not clipped", 3), ("temperature", 0)]


def run_test(plan, report, *extra, timeout=120):
    return subprocess.run([ARGS.cli, "test", plan, *UNIT, "--report", report, *extra], capture_output=True,
                          text=True, timeout=timeout)


def result(report):
    """The report's result.json, checked against the record's schema."""
    with open(os.path.join(report, "result.json"), encoding="utf-8") as f:
        record = json.load(f)
    if os.path.exists(ARGS.schema):
        import jsonschema
        with open(ARGS.schema, encoding="utf-8") as f:
            schema = json.load(f)
        try:
            jsonschema.validate(record, schema)
        except jsonschema.ValidationError as error:
            check(False, "result.json against the schema: %s" % error.message)
    return record


def check_verdicts(record, expected, stderr, label):
    """Every check of the record has the verdict expected gives it (default
    PASS), and the verdict line on standard error says the same."""
    seen = {}
    for step in record["steps"]:
        for c in step["checks"]:
            seen[(c["check"], c["channel"])] = c["verdict"]
    check(sorted(seen) == sorted(SHORT_CHECKS), "%s: the record's checks %r" % (label, sorted(seen)))
    for key in SHORT_CHECKS:
        want = expected.get(key, "PASS")
        check(seen.get(key) == want, "%s: %s is %s, not %s" % (label, key, seen.get(key), want))
        where = "ch%d (input" % key[1] if key[1] else "thermometer"
        line = re.search(r"^  (\w+)  %s %s" % (re.escape(key[0]), re.escape(where)), stderr, re.M)
        check(line and line.group(1) == want, "%s: verdict line of %s: %r" % (label, key, line and line.group(0)))


# Simulator flags -> the checks they fail (all others pass); a fault fails
# exactly the checks that cover its input.
FAULTS = {
    "default": ([], {}),
    "gain": (["--fault", "1=gain:3"], {("level -3.5 V", 1): "FAIL"}),
    "offset": (["--fault", "9=offset:0.2"], {("level +0.5 V", 2): "FAIL"}),
    "noise": (["--fault", "1=noise:8000"], {("noise", 1): "FAIL"}),
    "dead": (["--fault", "5=dead"], {("500 ohm", 3): "FAIL"}),
    "clip": (["--input", "9=dc:12"], {("level +0.5 V", 2): "FAIL", ("not clipped", 2): "FAIL"}),
}


def case_fault(name):
    flags, expected = FAULTS[name]
    with tempfile.TemporaryDirectory() as tmp, simulator(*flags):
        report = os.path.join(tmp, "report")
        r = run_test(SHORT, report)
        want_exit = 1 if expected else 0
        check(r.returncode == want_exit, "%s: exit %d, not %d: %s" % (name, r.returncode, want_exit, r.stderr))
        record = result(report)
        check(record["verdict"] == ("FAIL" if expected else "PASS"), "%s: verdict %s" % (name, record["verdict"]))
        check(record["serial"] == "SN-1" and record["operator"] == "tester", "%s: unit" % name)
        check(record["crate"] == "OVX-0001" and record["slot"] == 3, "%s: module %r" % (name, record["slot"]))
        check_verdicts(record, expected, r.stderr, name)
        step = record["steps"][0]
        check(step["blocks_settled"] == 1 and step["blocks_judged"] == 2, "%s: blocks %r" % (name, step))
        check(os.path.isfile(os.path.join(report, step["recording"])), "%s: recording %r" % (name, step["recording"]))
        with open(os.path.join(report, step["recording"]), encoding="utf-8") as f:
            rows = [line for line in f if not line.startswith("#")]
        check(len(rows) == 1 + 3, "%s: the recording has %d rows (a header and 3 blocks)" % (name, len(rows)))
        for path in ("junit.xml", "report.html"):
            check(os.path.isfile(os.path.join(report, path)), "%s: %s written" % (name, path))


def case_acceptance():
    with tempfile.TemporaryDirectory() as tmp, simulator():
        report = os.path.join(tmp, "report")
        r = run_test(os.path.join(ARGS.plans, "acceptance.toml"), report, timeout=300)
        check(r.returncode == 0, "acceptance: exit %d: %s" % (r.returncode, r.stderr))
        record = result(report)
        check(record["verdict"] == "PASS", "acceptance: verdict %s" % record["verdict"])
        failed = [(s["name"], c["check"], c["channel"], c["value"]) for s in record["steps"] for c in s["checks"]
                  if c["verdict"] != "PASS"]
        check(not failed, "acceptance: not passed: %r" % failed)
        check(len(record["steps"]) == 5 and all(s["verdict"] == "PASS" for s in record["steps"]), "acceptance: steps")


# Plans that cannot be used: the file, line and column, and the words.
MALFORMED = [
    ("version = \"1.0\"", "version = \"1.0", 6, 15, "not valid TOML"),
    ("settle = 1", "setle = 1", 10, 1, "unknown key \"setle\""),
    ("channels = [1, 2]", "channels = [1, 4]", 45, 18, "logical channel 4 is not one of the step's 3"),
    ("range = \"2V\"", "range = \"3V\"", 19, 37, "the range \"3V\" is not one of 10V, 2V, 0.4V"),
    ("  max = 0.005\n", "", 43, 3, "has no limit"),
]


def case_malformed():
    with open(SHORT, encoding="utf-8") as f:
        good = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        for old, new, line, column, words in MALFORMED:
            check(old in good, "malformed: %r is in the short plan" % old)
            path = os.path.join(tmp, "bad.toml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(good.replace(old, new, 1))
            report = os.path.join(tmp, "report")
            # No simulator: a plan that were not refused first would exit 3.
            r = run_test(path, report)
            label = "malformed %r" % new
            check(r.returncode == 2, "%s: exit %d: %s" % (label, r.returncode, r.stderr))
            check("%s:%d:%d: " % (path, line, column) in r.stderr, "%s: position in %r" % (label, r.stderr))
            check(words in r.stderr, "%s: %r in %r" % (label, words, r.stderr))
            check(not os.path.exists(report), "%s: no report folder" % label)


def two_step_plan(tmp, second):
    """The short plan's step, then a second step with the given lines."""
    with open(SHORT, encoding="utf-8") as f:
        text = f.read()
    text += "\n[[step]]\nname = \"second\"\n%s\nlch = [ { input = 1 } ]\n" \
            "  [[step.check]]\n  name = \"level\"\n  channel = 1\n  quantity = \"mean\"\n" \
            "  nominal = -3.5\n  tolerance = 0.05\n" % second
    path = os.path.join(tmp, "two.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class Running:
    """ovix27-cli test with its standard input on a terminal; standard error
    read line by line."""

    def __init__(self, plan, report, *extra):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen([ARGS.cli, "test", plan, *UNIT, "--report", report, *extra], stdin=slave,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(slave)
        self.lines = queue.Queue()
        self.text = ""
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        while True:
            chunk = self.proc.stderr.read1(4096)
            if not chunk:
                break
            buffer += chunk
            # The prompt ends without a newline: hand on what has come.
            self.lines.put(chunk.decode("utf-8", "replace"))
        self.lines.put(None)

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text not in self.text:
            try:
                chunk = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                return False
            if chunk is None:
                return text in self.text
            self.text += chunk
        return True

    def finish(self, timeout=30):
        code = self.proc.wait(timeout=timeout)
        self.wait_for("\0", timeout=2)
        os.close(self.master)
        return code


# Where the run is stopped, how, and the exit status.
STOPS = {
    "sigint_prompt": ("prompt = \"Connect input 1, then continue\"\nsettle = 0\njudge = 1", "Return continues",
                      0, signal.SIGINT, 130),
    "decline_prompt": ("prompt = \"Connect input 1, then continue\"\nsettle = 0\njudge = 1", "Return continues",
                       0, "q", 7),
    "sigterm_settle": ("settle = 4\njudge = 1", "\"second\": 4 settle", 1.5, signal.SIGTERM, 143),
    "sigint_judged": ("settle = 0\njudge = 5", "\"second\": 0 settle", 2.5, signal.SIGINT, 130),
}


def case_stop(name):
    second, marker, delay, how, want = STOPS[name]
    with tempfile.TemporaryDirectory() as tmp, simulator():
        report = os.path.join(tmp, "report")
        run = Running(two_step_plan(tmp, second), report)
        check(run.wait_for(marker), "%s: %r never came: %r" % (name, marker, run.text))
        time.sleep(delay)
        # Part way the record keeps the finished step and never reads as a pass.
        early = result(report)
        check(early["verdict"] == "INCOMPLETE", "%s: part way the verdict is %s" % (name, early["verdict"]))
        check([s["verdict"] for s in early["steps"]] == ["PASS", "PENDING"],
              "%s: part way the steps are %r" % (name, [s["verdict"] for s in early["steps"]]))
        if marker == "Return continues":
            # While the prompt waits the module is closed: another client opens it.
            r = subprocess.run([ARGS.cli, "run", "--blocks", "1", "--output", os.path.join(tmp, "during.csv")],
                               capture_output=True, text=True, timeout=30)
            check(r.returncode == 0, "%s: the module is free at the prompt: %d %s" % (name, r.returncode, r.stderr))
        if how == "q":
            os.write(run.master, b"q\n")
        else:
            run.proc.send_signal(how)
        code = run.finish()
        check(code == want, "%s: exit %d, not %d: %s" % (name, code, want, run.text))
        record = result(report)
        check(record["verdict"] == "ABORTED", "%s: verdict %s" % (name, record["verdict"]))
        first, stopped = record["steps"]
        check(first["verdict"] == "PASS" and len(first["checks"]) == len(SHORT_CHECKS),
              "%s: the finished step is kept: %s" % (name, first["verdict"]))
        check(stopped["verdict"] == "ABORTED", "%s: the stopped step %s" % (name, stopped["verdict"]))
        check(all(c["verdict"] == "ABORTED" for c in stopped["checks"]), "%s: its checks" % name)
        if name == "sigterm_settle":
            check(stopped["blocks_settled"] >= 1 and stopped["blocks_judged"] == 0, "%s: in the settle" % name)
        if name == "sigint_judged":
            check(1 <= stopped["blocks_judged"] < 5, "%s: in the judged blocks: %r" % (name, stopped["blocks_judged"]))
        check(re.search(r"step 2/2 \"second\": ABORTED", run.text), "%s: the step's line" % name)
        # The module is free: another client opens it at once.
        r = subprocess.run([ARGS.cli, "run", "--blocks", "1", "--output", os.path.join(tmp, "after.csv")],
                           capture_output=True, text=True, timeout=30)
        check(r.returncode == 0, "%s: the module is free after: %d %s" % (name, r.returncode, r.stderr))


# A library failure: simulator flags, the call and the code in the record,
# the exit status.
LIBRARY = {
    "fail_start": (["--fail", "start=-2029"], "OVIX27_Start", -2029, 5),
    "fail_open": (["--fail", "open=-2011"], "OVIX27_Open", -2011, 4),
    "fail_drop": (["--drop-after", "60"], "OVIX27_Recv", -2005, 5),
    "fail_stall": (["--stall", "data"], "", 0, 5),
    "fail_crates": (["--fail", "crates=-1006"], "OVIX_GetCrates", -1006, 3),
}


def case_library(name):
    flags, call, code, want = LIBRARY[name]
    with tempfile.TemporaryDirectory() as tmp, simulator(*flags):
        report = os.path.join(tmp, "report")
        r = run_test(SHORT, report)
        check(r.returncode == want, "%s: exit %d, not %d: %s" % (name, r.returncode, want, r.stderr))
        record = result(report)
        step = record["steps"][0]
        check(record["verdict"] == "ERROR" and step["verdict"] == "ERROR", "%s: verdict %s" % (name, step["verdict"]))
        check(step["failed_call"] == call and step["status"] == code,
              "%s: %r %r" % (name, step["failed_call"], step["status"]))
        check(all(c["verdict"] == "ERROR" for c in step["checks"]), "%s: the checks" % name)
        if code:
            check("(code %d)" % code in r.stderr, "%s: the code on standard error" % name)
        else:
            check("no data" in step["failure"], "%s: %r" % (name, step["failure"]))


def case_not_terminal():
    with tempfile.TemporaryDirectory() as tmp:
        plan = two_step_plan(tmp, "prompt = \"Connect\"\njudge = 1")
        r = subprocess.run([ARGS.cli, "test", plan, *UNIT, "--report", os.path.join(tmp, "r")],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        check(r.returncode == 2 and "not a terminal" in r.stderr, "not a terminal: %d %s" % (r.returncode, r.stderr))
        r = subprocess.run([ARGS.cli, "test", SHORT, "--report", os.path.join(tmp, "r")],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        check(r.returncode == 2 and "--serial" in r.stderr, "no serial: %d %s" % (r.returncode, r.stderr))


def main():
    global ARGS, SHORT
    parser = ovixtest.case_parser()
    parser.add_argument("--plans", required=True)
    parser.add_argument("--schema", default="", help="docs/result.schema.json")
    ARGS = parser.parse_args()
    SHORT = os.path.join(ARGS.plans, "short.toml")
    name = ARGS.case
    if name.startswith("fault_"):
        case_fault(name[len("fault_"):])
    elif name in STOPS:
        case_stop(name)
    elif name in LIBRARY:
        case_library(name)
    elif name == "acceptance":
        case_acceptance()
    elif name == "malformed":
        case_malformed()
    elif name == "not_terminal":
        case_not_terminal()
    else:
        raise SystemExit("unknown case " + name)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
