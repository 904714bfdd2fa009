#!/usr/bin/env python3
"""ovix27-cli's HDF5 raw values against the simulator, read back with h5py.

  hdf5_test.py --cli PATH --sim PATH --case NAME [--seconds N]

run:    a recording of N seconds (60 by default) at 16 channels and the
        thermometer, with both a CSV and an HDF5 raw file of the same run;
        read with h5py in SWMR mode while it is written, then compared
        value by value with the CSV raw values and the recording's block
        statistics; the example of docs/recording.md runs on it.
killed: a run killed with SIGKILL keeps every flushed block; the file opens
        with swmr=True, a plain open is refused until h5clear -s.
full:   the disk fills during the run: exit 6 naming the file, and the file
        opens with every block flushed before (needs a mount namespace).
"""
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import h5py
import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import ovixtest  # noqa: E402
from ovixtest import check, read_csv  # noqa: E402

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))


def simulator(*flags):
    """The simulator with these flags, for a with block."""
    return ovixtest.Simulator(ARGS.sim, *flags)


def read_live(path):
    """What a reader sees while the file is written: (blocks, rows)."""
    with h5py.File(path, "r", swmr=True) as f:
        run = f["run1"]
        blocks = run["blocks"][:]
        rows = run["values"].shape[0]
        # Whatever block the table names is in the values already.
        if len(blocks):
            last = blocks[-1]
            check(last["first_row"] + last["rows"] <= rows, "block table ahead of the values: %r %d" % (last, rows))
        return len(blocks), rows


def wait_for_file(path, deadline):
    while time.monotonic() < deadline:
        try:
            if read_live(path)[0] > 0:
                return True
        except (OSError, KeyError):
            pass
        time.sleep(0.2)
    return False


def case_run():
    seconds = ARGS.seconds
    with simulator(), tempfile.TemporaryDirectory() as tmp:
        out, raw_csv, raw_h5 = (os.path.join(tmp, n) for n in ("run.csv", "run.raw.csv", "run.h5"))
        proc = subprocess.Popen([ARGS.cli, "run", "--time", str(seconds), "--channels", "16", "--therm",
                                 "--lch", "2=16:U:2V", "--lch", "3=5:R+:2V", "--output", out, "--raw", raw_csv,
                                 "--raw", raw_h5], stderr=subprocess.PIPE, text=True)
        try:
            check(wait_for_file(raw_h5, time.monotonic() + 15), "no block in the HDF5 file after 15 s")
            # Read while it is being written: the blocks grow.
            seen = []
            while proc.poll() is None and len(seen) < 6:
                seen.append(read_live(raw_h5))
                time.sleep(max(1.0, seconds / 8))
            check(len(seen) >= 2 and seen[-1][0] > seen[0][0], "blocks seen while writing: %r" % seen)
            code = proc.wait(timeout=seconds + 30)
        finally:
            if proc.poll() is None:
                proc.kill()
        check(code == 0, "exit %r: %s" % (code, proc.stderr.read()))

        with open(raw_csv, newline="", encoding="utf-8") as f:
            rows = read_csv(f.read())[1]
        with open(out, newline="", encoding="utf-8") as f:
            comments, stats = read_csv(f.read())
        with h5py.File(raw_h5, "r") as f:  # closed cleanly: a plain open works
            run = f["run1"]
            values, therm, blocks = run["values"][:], run["therm"][:], run["blocks"][:]
            attrs = dict(run.attrs)
        check(abs(len(stats) - seconds) <= 2, "%d blocks in %d s" % (len(stats), seconds))
        check(len(blocks) == len(stats), "%d blocks in HDF5, %d in the recording" % (len(blocks), len(stats)))
        check(values.shape == (len([r for r in rows if r["ch1"] != ""]), 16), "values %r" % (values.shape,))
        check(values.dtype == numpy.float64 and run_is_chunked(raw_h5), "dtype or layout")
        # Value by value, as the CSV text wrote them (shortest round trip: exact).
        csv_values = numpy.array([[float(r["ch%d" % (i + 1)]) for i in range(16)] for r in rows if r["ch1"] != ""])
        check(numpy.array_equal(values, csv_values), "values differ from the CSV raw values")
        csv_therm = numpy.array([float(r["therm"]) for r in rows if r["therm"] != ""])
        check(numpy.array_equal(therm, csv_therm), "thermometer values differ: %d / %d" % (len(therm), len(csv_therm)))
        # The block table against the recording's rows.
        for b, s in zip(blocks, stats):
            check(b["index"] == int(s["block"]) and b["words"] == int(s["words"]), "block %r / %r" % (b, s["block"]))
            part = values[b["first_row"]:b["first_row"] + b["rows"]]
            for ch in (1, 2, 3, 16):
                check(part[0, ch - 1] == float(s["ch%d_first" % ch]), "block %d ch%d first" % (b["index"], ch))
                check(math.isclose(part[:, ch - 1].mean(), float(s["ch%d_mean" % ch]), rel_tol=1e-9, abs_tol=1e-12),
                      "block %d ch%d mean" % (b["index"], ch))
        starts = [b["first_row"] for b in blocks]
        check(starts == sorted(starts) and blocks[-1]["first_row"] + blocks[-1]["rows"] == len(values), "row ranges")
        # The settings and rates.
        header = {c[2:].split(": ", 1)[0]: c[2:].split(": ", 1)[1] for c in comments if ": " in c}
        check(attrs["crate"] == header["crate"] and attrs["slot"] == int(header["slot"]), "crate, slot")
        check(attrs["channel_count"] == 16 and list(attrs["channel_modes"][:3]) == ["U", "U", "R (I+)"], "channels")
        check(attrs["channel_inputs"][1] == 16 and attrs["channel_full_scales"][1] == 2, "channel 2")
        check(attrs["word_rate"] == 4000 and header["word rate"] == "4000 words/s", "word rate")
        check("%d words" % attrs["frame_length"] == header["frame length"], "frame length")
        check(math.isclose(attrs["channel_values_per_second"] * attrs["frame_length"], 4000), "values per second")
        check(attrs["outcome"] == "ended after %d blocks" % len(stats), "outcome %r" % attrs.get("outcome"))
        # The size: what the benchmark measures, seen here once.
        print("%d values: CSV %.1f bytes a value, HDF5 %.1f" % (values.size, os.path.getsize(raw_csv) / values.size,
                                                                os.path.getsize(raw_h5) / values.size))

        # The documentation's example, as written, on this file.
        doc = open(os.path.join(HERE, "..", "..", "docs", "recording.md"), encoding="utf-8").read()
        example = re.search(r"```python\n(.*?)```", doc, re.S).group(1)
        r = subprocess.run([sys.executable, "-c", example.replace('"run.h5"', repr(raw_h5))], capture_output=True,
                           text=True, timeout=60)
        check(r.returncode == 0 and "ch16" in r.stdout and "first_row" in r.stdout,
              "the documented example: %s %s" % (r.stdout[-300:], r.stderr[-300:]))


def run_is_chunked(path):
    with h5py.File(path, "r") as f:
        v = f["run1/values"]
        return v.chunks is not None and v.compression == "gzip" and v.shuffle and v.maxshape[0] is None


def case_killed():
    with simulator(), tempfile.TemporaryDirectory() as tmp:
        raw_h5 = os.path.join(tmp, "killed.h5")
        proc = subprocess.Popen([ARGS.cli, "run", "--time", "60", "--channels", "4", "--therm", "--output",
                                 os.devnull, "--raw", raw_h5], stderr=subprocess.DEVNULL)
        try:
            check(wait_for_file(raw_h5, time.monotonic() + 15), "no block after 15 s")
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and read_live(raw_h5)[0] < 4:
                time.sleep(0.2)
            before = read_live(raw_h5)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        with h5py.File(raw_h5, "r", swmr=True) as f:
            run = f["run1"]
            blocks, values = run["blocks"][:], run["values"][:]
            check(len(blocks) >= before[0] >= 4, "blocks after the kill: %d, seen before %d" % (len(blocks), before[0]))
            check(blocks[-1]["first_row"] + blocks[-1]["rows"] == len(values), "rows of the last block")
            check(numpy.isfinite(values).all() and abs(values[:, 0].mean() + 3.5) < 0.1, "values")
            check("outcome" not in run.attrs, "an outcome without an end")
        try:
            h5py.File(raw_h5, "r").close()
            check(False, "a plain open of a killed writer's file worked")
        except OSError as e:
            check("h5clear" in str(e), "plain open: %s" % e)
        r = subprocess.run(["h5clear", "-s", raw_h5], capture_output=True, text=True)
        check(r.returncode == 0, "h5clear: %s" % r.stderr)
        with h5py.File(raw_h5, "r") as f:
            check(f["run1/blocks"].shape[0] == len(blocks), "after h5clear")


def case_full():
    """The HDF5 file's disk fills: the run stops with the file named, and the
    file still opens with every block that was flushed before."""
    with simulator(), tempfile.TemporaryDirectory() as small:
        # A file system of 256 KiB of its own (the test runs in a mount
        # namespace: unshare -m).
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "ovix-hdf5-full", small], check=True)
        try:
            raw_h5 = os.path.join(small, "full.h5")
            r = subprocess.run([ARGS.cli, "run", "--time", "60", "--channels", "16", "--therm", "--output",
                                os.devnull, "--raw", raw_h5], capture_output=True, text=True, timeout=90)
            check(r.returncode == 6, "exit %d: %s" % (r.returncode, r.stderr))
            check(raw_h5 in r.stderr, "stderr %r" % r.stderr)
            print(r.stderr.strip().splitlines()[-1])
            with h5py.File(raw_h5, "r", swmr=True) as f:
                run = f["run1"]
                blocks, values = run["blocks"][:], run["values"][:]
                check(len(blocks) >= 3, "%d blocks kept" % len(blocks))
                check(blocks[-1]["first_row"] + blocks[-1]["rows"] <= len(values), "the block table's last rows")
                check(numpy.isfinite(values[:blocks[-1]["first_row"] + blocks[-1]["rows"]]).all(), "values")
        finally:
            subprocess.run(["umount", small])


def main():
    global ARGS
    parser = ovixtest.case_parser()
    parser.add_argument("--seconds", type=int, default=60)
    ARGS = parser.parse_args()
    return ovixtest.run_case(globals(), ARGS.case)


if __name__ == "__main__":
    sys.exit(main())
