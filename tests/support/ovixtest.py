"""What the Python tests share: the crate server simulator on
127.0.0.1:11111, a CSV recording read back, and checks that collect their
failures.

A test finds this module beside its own folder:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import ovixtest

Run as a program, it runs a command while the simulator runs, for the steps
that are shell commands:

    ovixtest.py with-sim SIM [FLAG...] -- COMMAND [ARG...]

starts SIM with the flags, waits until it listens, runs COMMAND (standard
input /dev/null), stops the simulator and exits with COMMAND's status.
"""
import argparse
import csv
import io
import os
import signal
import subprocess
import sys

LISTENING = "listening on 127.0.0.1:11111"


class Simulator:
    """ovix-crate-sim started with the flags given (str or bytes), ready once
    it says it is listening; stopped by its PID at the end of a with block
    (SIGTERM, SIGKILL after 5 s). One that does not start raises SystemExit
    with its first line and its standard error."""

    def __init__(self, program, *flags):
        if any(isinstance(flag, bytes) for flag in flags):
            program = os.fsencode(program)
        self.proc = subprocess.Popen([program, *flags], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith(LISTENING):
            self.proc.kill()
            self.proc.wait()
            raise SystemExit("the simulator did not start: %r %s" % (line, self.proc.stderr.read()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def read_csv(text):
    """The '#' lines and the rows (as dicts, by the header) of a CSV
    recording or raw value file."""
    comments = [line for line in text.splitlines() if line.startswith("#")]
    body = "".join(line for line in text.splitlines(keepends=True) if not line.startswith("#"))
    rows = list(csv.DictReader(io.StringIO(body), strict=True))
    return comments, rows


FAILURES = []


def check(condition, message):
    """Notes a failed check (and says it at once) without ending the case."""
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message, file=sys.stderr)
    return condition


def finish():
    """The exit status of a case: 1 when a check failed."""
    if FAILURES:
        print("%d checks failed" % len(FAILURES), file=sys.stderr)
        return 1
    print("ok")
    return 0


def case_parser():
    """The command line of a script of cases: --cli, --sim and --case."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--case", required=True)
    return parser


def run_case(cases, name):
    """Runs case_NAME of the module's names (its globals()) and gives the
    exit status."""
    case = cases.get("case_" + name)
    if case is None:
        raise SystemExit("no case " + name)
    case()
    return finish()


def with_sim(argv):
    if "--" not in argv or argv.index("--") < 1 or argv[-1] == "--":
        print("usage: ovixtest.py with-sim SIM [FLAG...] -- COMMAND [ARG...]", file=sys.stderr)
        return 2
    cut = argv.index("--")
    with Simulator(*argv[:cut]):
        code = subprocess.run(argv[cut + 1:], stdin=subprocess.DEVNULL).returncode
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] != "with-sim":
        print("usage: ovixtest.py with-sim SIM [FLAG...] -- COMMAND [ARG...]", file=sys.stderr)
        sys.exit(2)
    sys.exit(with_sim(sys.argv[2:]))
