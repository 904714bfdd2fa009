#!/usr/bin/env python3
"""ovix27-cli against the crate server simulator: one case per ctest test.

  cli_test.py --cli PATH --sim PATH --case NAME

Each case starts the simulator on 127.0.0.1:11111 with its own flags (or
none at all), runs the command line, and checks the exit status, standard
error and the recording, read back with Python's csv and json modules.
"""
import json
import math
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import ovixtest  # noqa: E402
from ovixtest import check, read_csv  # noqa: E402

ARGS = None


def simulator(*flags):
    """The simulator with these flags, for a with block."""
    return ovixtest.Simulator(ARGS.sim, *flags)


def cli(*args, timeout=60):
    started = time.monotonic()
    result = subprocess.run([ARGS.cli, *args], capture_output=True, text=True, timeout=timeout)
    result.seconds = time.monotonic() - started
    return result


def setting(comments, name):
    prefix = "# " + name + ": "
    found = [c[len(prefix):] for c in comments if c.startswith(prefix)]
    return found[0] if found else None


# What the simulator's default signals give (docs/simulator.md): input N of 1
# to 15 carries -3.5 V + 0.5 V x (N - 1); input 16 a 1.5 V sine at 0.25 Hz;
# input N shows 100 N ohm; the thermometer reads about 23.5 degrees. Drift
# and noise move a reading by some 10 to 30 mV.
RUN_FLAGS = ["--channels", "4", "--lch", "1=1:U:10V", "--lch", "2=9:U:10V", "--lch", "3=16:U:10V",
             "--lch", "4=5:R+:2V", "--therm"]


def check_run(text, sync, slot, blocks=3):
    comments, rows = read_csv(text)
    check(comments[0] == "# OVIX27 Test recording", "title line: %r" % comments[:1])
    check(setting(comments, "crate") == "OVX-0001", "crate line")
    check(setting(comments, "slot") == str(slot), "slot line: %r" % setting(comments, "slot"))
    check(setting(comments, "sync mode") == sync, "sync line: %r" % setting(comments, "sync mode"))
    check(setting(comments, "channel 4") == "input 5, R (I+), range 2V, full scale 1200 \u03a9",
          "channel 4 line: %r" % setting(comments, "channel 4"))
    check(setting(comments, "thermometer") == "on", "thermometer line")
    check(setting(comments, "word rate") == "4000 words/s", "word rate line %r" % setting(comments, "word rate"))
    # What each channel got: one value per frame.
    frame = setting(comments, "frame length") or ""
    per_channel = setting(comments, "values per second") or ""
    check(frame.endswith(" words") and per_channel.endswith(" per channel"), "rate lines %r %r" % (frame, per_channel))
    if frame.endswith(" words") and per_channel.endswith(" per channel"):
        check(abs(float(per_channel.split()[0]) * int(frame.split()[0]) - 4000) < 1e-6,
              "values per second %r with frames of %r" % (per_channel, frame))
    check(0 < float(setting(comments, "thermometer values per second") or "0") < 4000, "thermometer rate line")
    check(comments[-1].startswith("# end ") and comments[-1].endswith(": ended after %d blocks" % blocks),
          "end line: %r" % comments[-1])
    if not check(len(rows) == blocks, "%d rows, not %d" % (len(rows), blocks)):
        return rows
    for i, row in enumerate(rows):
        check(row["block"] == str(i), "block index %r" % row["block"])
        words = int(row["words"])
        check(3000 <= words <= 4000, "words of a block: %d" % words)
        for ch, level in ((1, -3.5), (2, 0.5)):
            for column in ("first", "mean", "min", "max"):
                v = float(row["ch%d_%s" % (ch, column)])
                check(abs(v - level) < 0.06, "ch%d %s %.4f, not about %.1f V" % (ch, column, v, level))
            check(float(row["ch%d_stddev" % ch]) < 0.01, "ch%d noise" % ch)
        low, high = float(row["ch3_min"]), float(row["ch3_max"])
        check(-1.6 < low < high < 1.6 and high - low > 0.3, "ch3 sine range %.3f..%.3f" % (low, high))
        check(abs(float(row["ch4_mean"]) - 500) < 5, "ch4 ohm %s" % row["ch4_mean"])
        for column in ("ch1_over_range", "ch2_over_range", "ch3_over_range", "ch4_over_range"):
            check(row[column] == "0", "%s %s" % (column, row[column]))
        check(abs(float(row["therm_mean"]) - 23.5) < 0.6, "thermometer %s" % row["therm_mean"])
    seconds = [float(r["seconds"]) for r in rows]
    for a, b in zip(seconds, seconds[1:]):
        check(0.5 < b - a < 1.5, "blocks %.3f s apart" % (b - a))
    return rows


def case_scan_default():
    with simulator():
        r = cli("scan")
        check(r.returncode == 0, "exit %d: %s" % (r.returncode, r.stderr))
        check(r.stdout == "OVX-0001 3\nOVX-0001 7\n", "scan output %r" % r.stdout)
        r = cli("scan", "--json")
        check(r.returncode == 0, "json exit %d" % r.returncode)
        check(json.loads(r.stdout) == {"crates": [{"serial": "OVX-0001", "ovix27_slots": [3, 7]}]},
              "scan --json %r" % r.stdout)


def case_scan_two_crates():
    with simulator("--crate", "C1:4=ovix27", "--crate", "C2:4=ovix27,9=0x1234"):
        r = cli("scan")
        check(r.returncode == 0, "exit %d: %s" % (r.returncode, r.stderr))
        check(r.stdout == "C1 4\nC2 4\n", "scan output %r" % r.stdout)
        r = cli("scan", "--json")
        check(json.loads(r.stdout)["crates"] == [{"serial": "C1", "ovix27_slots": [4]},
                                                 {"serial": "C2", "ovix27_slots": [4]}], r.stdout)


def case_scan_no_server():
    r = cli("scan")
    check(r.returncode == 3, "exit %d" % r.returncode)
    check(r.stdout == "", "output %r" % r.stdout)
    check("code -1003" in r.stderr and "refused" in r.stderr, "stderr %r" % r.stderr)


def run_to_file(*extra, sim=()):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "run.csv")
        r = cli("run", *extra, "--output", out)
        text = open(out, encoding="utf-8").read() if os.path.exists(out) else ""
        return r, text


def case_run_internal():
    with simulator():
        r, text = run_to_file("--blocks", "3", *RUN_FLAGS)
        check(r.returncode == 0, "exit %d: %s" % (r.returncode, r.stderr))
        check_run(text, "Internal", 3)


def case_run_master():
    with simulator():
        r, text = run_to_file("--blocks", "3", "--sync", "master", "--slot", "7", *RUN_FLAGS)
        check(r.returncode == 0, "exit %d: %s" % (r.returncode, r.stderr))
        check_run(text, "Master", 7)


def case_run_slave():
    with simulator():
        # The master runs in slot 3 of the same crate while the slave records.
        master = subprocess.Popen([ARGS.cli, "run", "--slot", "3", "--sync", "master", "--time", "30",
                                   "--output", os.devnull], stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(1.0)
            r, text = run_to_file("--blocks", "3", "--sync", "slave", "--slot", "7", *RUN_FLAGS)
        finally:
            master.send_signal(signal.SIGTERM)
            master_exit = master.wait(timeout=10)
        check(r.returncode == 0, "exit %d: %s" % (r.returncode, r.stderr))
        check_run(text, "External (Slave)", 7)
        check(master_exit == 143, "master exit %d" % master_exit)


def case_run_stdout_jsonl():
    with simulator():
        r = cli("run", "--blocks", "2", "--format", "jsonl", "--channels", "2", "--lch", "2=16:U:2V")
        check(r.returncode == 0, "exit %d: %s" % (r.returncode, r.stderr))
        objects = [json.loads(line) for line in r.stdout.splitlines()]
        check([o["type"] for o in objects] == ["settings", "block", "block", "end"], "types %r" % objects)
        check(objects[0]["channels"][1] == {"input": 16, "mode": "U", "range": "2V", "full_scale": 2, "unit": "V"},
              "channel 2 %r" % objects[0]["channels"])
        check(abs(objects[1]["channels"][0]["mean"] + 3.5) < 0.06, "ch1 %r" % objects[1]["channels"][0])
        check(objects[2]["block"] == 1 and objects[1]["therm"] is None, "blocks %r" % objects[1:3])
        check(objects[3]["outcome"] == "ended after 2 blocks", "end %r" % objects[3])


def case_slave_without_master():
    with simulator():
        r, text = run_to_file("--sync", "slave", "--time", "3")
        check(r.returncode == 5, "exit %d: %s" % (r.returncode, r.stderr))
        check("no data" in r.stderr, "stderr %r" % r.stderr)
        comments, rows = read_csv(text)
        check(rows == [], "rows %r" % rows)
        check(comments[-1].endswith(": no data"), "end line %r" % comments[-1:])


def case_fail_open():
    with simulator("--fail", "open=-2011"):
        r, text = run_to_file("--blocks", "1")
        check(r.returncode == 4, "exit %d: %s" % (r.returncode, r.stderr))
        check("code -2011" in r.stderr and "in use by another client" in r.stderr, "stderr %r" % r.stderr)
        check(read_csv(text)[0][-1].find("failed: the module could not be opened") > 0, "end line")


def case_drop_after():
    with simulator("--drop-after", "50"):
        r, text = run_to_file("--time", "20")
        check(r.returncode == 5, "exit %d: %s" % (r.returncode, r.stderr))
        check("code -2005" in r.stderr, "stderr %r" % r.stderr)
        comments, rows = read_csv(text)
        check(len(rows) <= 2, "rows %d: about one second of data was sent" % len(rows))
        check(": failed: " in comments[-1] and "code -2005" in comments[-1], "end line %r" % comments[-1])
        check(r.seconds < 15, "ended at once, not at --time: %.1f s" % r.seconds)


def case_usage():
    # No simulator: a command line that got as far as the crate server would exit 3.
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "never.csv")
        for args, named in ((["--divider", "1"], "--divider"),
                            (["--lch", "3=17:U:10V", "--channels", "4"], "--lch"),
                            (["--lch", "5=1:U:10V"], "--lch 5"),
                            (["--sync", "external"], "--sync"),
                            (["--bogus"], "--bogus"),
                            (["--time", "0"], "--time"),
                            (["--no-data", "-1"], "--no-data"),
                            (["--raw", "a.h5", "--raw", "b.hdf5"], "--raw \"b.hdf5\""),
                            (["--slot=0"], "--slot \"0\": a slot number"),
                            (["--therm=on"], "--therm takes no value")):
            r = cli("run", *args, "--output", out)
            check(r.returncode == 2, "%s: exit %d" % (args, r.returncode))
            check(named in r.stderr, "%s: stderr %r" % (args, r.stderr))
            check(not os.path.exists(out), "%s: output created" % args)
        # test and results read their flags the same way; results takes no "--flag=value".
        for args, named in ((["run", "--time"], "--time needs a value"),
                            (["test", "plan.toml", "--yes=1"], "--yes takes no value"),
                            (["test", "plan.toml", "--slot=17"], "--slot \"17\": a slot number"),
                            (["test", "--report"], "--report needs a value"),
                            (["results", "list", "--db=x"], "unknown option --db=x"),
                            (["results", "list", "--limit"], "--limit needs a value")):
            r = cli(*args)
            check(r.returncode == 2 and named in r.stderr, "%s: exit %d, %r" % (args, r.returncode, r.stderr))
        r = cli("frobnicate")
        check(r.returncode == 2 and "scan, run or test" in r.stderr, "unknown command: %d %r" % (r.returncode, r.stderr))
        r = cli("--help")
        check(r.returncode == 0 and "Exit status" in r.stdout, "help")


def stop_by_signal(sig, expected_exit, end_text):
    with simulator(), tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "run.csv")
        proc = subprocess.Popen([ARGS.cli, "run", "--time", "60", "--output", out], stderr=subprocess.PIPE, text=True)
        # Signal while a receive is in progress: after the first row, halfway
        # into the next block.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (not os.path.exists(out) or "\n20" not in open(out).read()):
            time.sleep(0.05)
        time.sleep(0.5)
        proc.send_signal(sig)
        time.sleep(0.1)
        proc.send_signal(sig)  # a second one during the stop abandons nothing
        try:
            code = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = None
        check(code == expected_exit, "exit %r: %s" % (code, proc.stderr.read()))
        comments, rows = read_csv(open(out, encoding="utf-8").read())
        check(len(rows) >= 1, "rows %d" % len(rows))
        check(comments[-1].endswith(end_text), "end line %r" % comments[-1])
        # The module was stopped and closed: another client opens it at once.
        r = cli("run", "--blocks", "1", "--output", os.devnull)
        check(r.returncode == 0, "second client: exit %d: %s" % (r.returncode, r.stderr))


def case_sigint():
    stop_by_signal(signal.SIGINT, 130, ": stopped by SIGINT")


def case_sigterm():
    stop_by_signal(signal.SIGTERM, 143, ": stopped by SIGTERM")


def case_unwritable_output():
    with simulator():
        r = cli("run", "--blocks", "1", "--output", "/nonexistent-ovix-dir/run.csv")
        check(r.returncode == 6, "exit %d: %s" % (r.returncode, r.stderr))
        check("/nonexistent-ovix-dir/run.csv" in r.stderr and "No such file or directory" in r.stderr,
              "stderr %r" % r.stderr)
        # Nothing was opened: the module is free.
        r = cli("run", "--blocks", "1", "--output", os.devnull)
        check(r.returncode == 0, "afterwards: exit %d: %s" % (r.returncode, r.stderr))


def case_refused_outputs():
    """Paths that are not a regular file: refused before the module is
    opened, without blocking, and nothing on disk changes."""
    with simulator(), tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "out.fifo")
        os.mkfifo(fifo)
        kept = os.path.join(tmp, "kept.csv")
        with open(kept, "w") as f:
            f.write("someone's data\n")
        link = os.path.join(tmp, "link.csv")
        os.symlink(kept, link)
        fresh = os.path.join(tmp, "fresh.csv")
        for path, says in ((fifo, "FIFO"), (tmp, "folder"), ("/dev/full", "device"), (link, "symbolic link")):
            for role in ("--output", "--raw"):
                args = ["--output", path] if role == "--output" else ["--output", fresh, "--raw", path]
                r = cli("run", "--blocks", "1", *args, timeout=20)
                check(r.returncode == 6, "%s %s: exit %d: %s" % (role, path, r.returncode, r.stderr))
                check(says in r.stderr and path in r.stderr, "%s %s: stderr %r" % (role, path, r.stderr))
                check(r.seconds < 10, "%s %s: took %.1f s" % (role, path, r.seconds))
                check(not os.path.exists(fresh), "%s %s: the recording was left behind" % (role, path))
        check(open(kept).read() == "someone's data\n", "the link's target changed")
        check(os.path.islink(link) and stat.S_ISFIFO(os.stat(fifo).st_mode), "a refused path changed")
        r = cli("run", "--blocks", "1", "--output", os.devnull)
        check(r.returncode == 0, "afterwards: exit %d: %s" % (r.returncode, r.stderr))


def case_same_file():
    """Two names of one file: exit 2 and both left as they were."""
    with simulator(), tempfile.TemporaryDirectory() as tmp:
        same = os.path.join(tmp, "same.csv")
        with open(same, "w") as f:
            f.write("an earlier recording\n")
        os.link(same, os.path.join(tmp, "hard.csv"))
        for output, raw in (("same.csv", "./same.csv"), ("same.csv", "hard.csv"), (same, "hard.csv")):
            r = subprocess.run([ARGS.cli, "run", "--blocks", "1", "--output", output, "--raw", raw],
                               capture_output=True, text=True, timeout=30, cwd=tmp)
            check(r.returncode == 2, "%s %s: exit %d: %s" % (output, raw, r.returncode, r.stderr))
            check("same file" in r.stderr, "%s %s: stderr %r" % (output, raw, r.stderr))
            check(open(same).read() == "an earlier recording\n", "%s %s: the file changed" % (output, raw))
        # Standard output appended to the raw file.
        with open(same, "a") as out:
            r = subprocess.run([ARGS.cli, "run", "--blocks", "1", "--raw", "hard.csv"], stdout=out,
                               stderr=subprocess.PIPE, text=True, timeout=30, cwd=tmp)
        check(r.returncode == 2 and "same file" in r.stderr, "stdout: exit %d: %s" % (r.returncode, r.stderr))
        check(open(same).read() == "an earlier recording\n", "stdout: the file changed")


def case_pipe_head():
    """| head -n 3: the reader leaving is a normal end (exit 141, no error
    text) and the module is stopped and closed."""
    with simulator():
        r = subprocess.run(["bash", "-c", '"$0" run --blocks 50 | head -n 3 > /dev/null; echo "${PIPESTATUS[0]}" >&2',
                            ARGS.cli], capture_output=True, text=True, timeout=60)
        lines = r.stderr.strip().splitlines()
        check(lines[-1] == "141", "exit of the writer: %r" % lines[-1:])
        check(not any("Broken pipe" in l or "Cannot write" in l or "failed" in l for l in lines),
              "stderr %r" % r.stderr)
        r = cli("run", "--blocks", "1", "--output", os.devnull)
        check(r.returncode == 0, "second client: exit %d: %s" % (r.returncode, r.stderr))


def case_no_data():
    """A stream that brings nothing: --blocks and --time give up."""
    with simulator("--stall", "data"):
        r, text = run_to_file("--blocks", "2", "--no-data", "3")
        check(r.returncode == 5, "exit %d: %s" % (r.returncode, r.stderr))
        check("no data for 3 s" in r.stderr, "stderr %r" % r.stderr)
        check(read_csv(text)[0][-1].endswith(": no data for 3 s"), "end line %r" % read_csv(text)[0][-1:])
        check(r.seconds < 15, "gave up after %.1f s" % r.seconds)
        # The default: the larger of 10 s and three blocks' time.
        r = cli("run", "--time", "40", "--output", os.devnull)
        check(r.returncode == 5 and "no data for 10 s" in r.stderr, "default: exit %d: %s" % (r.returncode, r.stderr))
        check(8 < r.seconds < 25, "default gave up after %.1f s" % r.seconds)


def case_help_to_full():
    for args in (["--help"], ["--version"]):
        with open("/dev/full", "w") as full:
            r = subprocess.run([ARGS.cli, *args], stdout=full, stderr=subprocess.PIPE, text=True, timeout=10)
        check(r.returncode == 6 and "No space left on device" in r.stderr, "%s: %d %r" % (args, r.returncode, r.stderr))


HOSTILE = [b"A\nB,C", b'q"t,\r', b"c\x01\x1b[2J", b"\xff\xfe\xc3", b"\\xff"]


def case_hostile_serials():
    """Serials with a newline, a comma, a quote, control bytes and bytes
    that are not UTF-8: every output stays one line per entry, valid UTF-8,
    valid CSV and JSON, and different serials stay different."""
    flags = []
    for serial in HOSTILE:
        flags += [b"--crate", serial + b":3=ovix27"]
    with simulator(*flags), tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run([ARGS.cli, "scan"], capture_output=True, timeout=30)
        check(r.returncode == 0, "scan exit %d" % r.returncode)
        lines = r.stdout.decode("utf-8").splitlines()
        check(len(lines) == len(HOSTILE) and all(l.endswith(" 3") for l in lines), "scan %r" % r.stdout)
        check(len(set(lines)) == len(HOSTILE), "scan lines alike: %r" % lines)
        r = subprocess.run([ARGS.cli, "scan", "--json"], capture_output=True, timeout=30)
        crates = json.loads(r.stdout.decode("utf-8"))["crates"]
        check(r.returncode == 0 and len(crates) == len(HOSTILE), "scan --json %r" % r.stdout)
        check(len({c["serial"] for c in crates}) == len(HOSTILE), "json serials alike: %r" % crates)
        seen = set()
        for i, serial in enumerate(HOSTILE):
            for fmt in ("csv", "jsonl"):
                out = os.path.join(tmp, "run%d.%s" % (i, fmt))
                r = subprocess.run([ARGS.cli.encode(), b"run", b"--crate", serial, b"--blocks", b"1", b"--format",
                                    fmt.encode(), b"--output", out.encode()], capture_output=True, timeout=30)
                check(r.returncode == 0, "run %r: exit %d: %r" % (serial, r.returncode, r.stderr))
                text = open(out, encoding="utf-8").read()
                if fmt == "csv":
                    comments, rows = read_csv(text)
                    check(len(rows) == 1 and None not in rows[0], "%r: rows %r" % (serial, rows))
                    crate = setting(comments, "crate")
                else:
                    objects = [json.loads(line) for line in text.splitlines()]
                    check([o["type"] for o in objects] == ["settings", "block", "end"], "%r: %r" % (serial, objects))
                    crate = objects[0]["crate"]
                check(crate is not None and (fmt == "jsonl" or "\n" not in crate), "%r: crate %r" % (serial, crate))
                seen.add((fmt, crate))
        check(len(seen) == 2 * len(HOSTILE), "recorded serials alike: %r" % seen)


def main():
    global ARGS
    ARGS = ovixtest.case_parser().parse_args()
    return ovixtest.run_case(globals(), ARGS.case)


if __name__ == "__main__":
    sys.exit(main())
