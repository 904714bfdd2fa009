#!/usr/bin/env python3
"""Programs against the floor, in interleaved rounds.

Each measurement runs a program on slot 3 of a simulator and, in the same
seconds, the floor reader (bench_floor_reader) on slot 7 of the same
simulator, and takes the ratio of their CPU. A program's CPU is the time
its threads spent on a CPU (/proc/PID/task/*/schedstat, all threads) over
the measured seconds, or what the window benchmark reports from getrusage;
the floor's from its own getrusage. Builds given with --build NAME=DIR are
measured in turn within each round (the order alternating from round to
round), so every figure of a round comes from the same minutes of the
machine; the table gives the median of the per-round ratios and their
spread.

Usage: run.py --build before=DIR --build after=DIR [--rounds N] [--seconds S]
              [--floor PATH] [--only SUBJECT,...]
Needs port 11111: run it in a private network namespace (run.sh does).
"""
import argparse
import glob
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

WARM = 3.0  # seconds after the start before measuring


def task_cpu_ns(pid):
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def task_wakeups(pid):
    total = 0
    for path in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def wait_listening(port=11111, bound=10.0):
    until = time.time() + bound
    while time.time() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def floor_line(text):
    m = re.search(r"words (\d+) blocks (\d+) wakeups (\d+) cpu ([\d.]+) seconds ([\d.]+)", text)
    if not m:
        raise RuntimeError("the floor reader said: %r" % text)
    words, blocks, wakeups, cpu, seconds = m.groups()
    return {"words": int(words), "blocks": int(blocks), "wakeups": int(wakeups),
            "cpu": float(cpu), "seconds": float(seconds)}


class Sim:
    def __init__(self, build):
        self.proc = subprocess.Popen([os.path.join(build, "standin/crate-sim/ovix-crate-sim")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening():
            self.proc.kill()
            raise RuntimeError("the simulator did not start")

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


def start_floor(floor, seconds, divider):
    return subprocess.Popen([floor, "--slot", "7", "--divider", str(divider), "--seconds", str(seconds)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def measure_process(build, floor, argv, seconds, divider, env=None):
    """A program the script starts on slot 3 itself: its CPU from schedstat."""
    sim = Sim(build)
    try:
        fl = start_floor(floor, seconds + WARM, divider)
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        time.sleep(WARM)
        cpu0, wake0, t0 = task_cpu_ns(proc.pid), task_wakeups(proc.pid), time.monotonic()
        time.sleep(seconds)
        cpu1, wake1, t1 = task_cpu_ns(proc.pid), task_wakeups(proc.pid), time.monotonic()
        alive = proc.poll() is None
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        out, _ = fl.communicate(timeout=seconds + 30)
        f = floor_line(out)
        if not alive:
            raise RuntimeError("%s ended before the measurement did" % argv[0])
        return {"cpu": (cpu1 - cpu0) / 1e9 / (t1 - t0), "wakeups": (wake1 - wake0) / (t1 - t0),
                "floor": f["cpu"] / f["seconds"], "floor_wakeups": f["wakeups"] / f["seconds"]}
    finally:
        sim.close()


def measure_window(build, floor, mode, seconds, divider):
    """The window benchmark starts its own simulator on 11111; the floor joins it."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", OVIX_BENCH_DIVIDER=str(divider))
    proc = subprocess.Popen([os.path.join(build, "bench/window/bench_window_run"), mode, str(int(seconds))],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    if not wait_listening(bound=30):
        proc.kill()
        raise RuntimeError("the window benchmark's simulator did not start")
    # The window finds the crates and starts; its measurement begins after
    # the first block, about a second and a half from now.
    time.sleep(2.0)
    fl = start_floor(floor, seconds - 1.5, divider)
    out, _ = proc.communicate(timeout=seconds + 60)
    f = floor_line(fl.communicate(timeout=30)[0])
    m = re.search(r"^\| CPU of the process[^|]*\| ([\d.]+) % of one core", out, re.M)
    w = re.search(r"worker thread: (\d+) voluntary context switches over (\d+) blocks", out)
    if proc.returncode != 0 or not m:
        raise RuntimeError("bench_window_run %s failed:\n%s" % (mode, out))
    result = {"cpu": float(m.group(1)) / 100, "floor": f["cpu"] / f["seconds"],
              "floor_wakeups": f["wakeups"] / f["seconds"]}
    if w:
        result["worker_wakeups_per_block"] = int(w.group(1)) / max(1, int(w.group(2)))
    return result


def subjects(floor, tmp):
    cli = lambda build, extra: [os.path.join(build, "cli/ovix27-cli"), "run", "--slot", "3", "--channels", "16",
                                "--therm", "--time", "600"] + extra
    out = os.path.join(tmp, "run.csv")
    raw = os.path.join(tmp, "raw.csv")
    return [
        ("cli-null", "ovix27-cli run --output /dev/null", 2,
         lambda b, s: measure_process(b, floor, cli(b, ["--divider", "2", "--output", "/dev/null"]), s, 2)),
        ("cli-file", "ovix27-cli run --output FILE --raw FILE", 2,
         lambda b, s: measure_process(b, floor, cli(b, ["--divider", "2", "--output", out, "--raw", raw]), s, 2)),
        ("cli-d8", "ovix27-cli run --output /dev/null, divider 8", 8,
         lambda b, s: measure_process(b, floor, cli(b, ["--divider", "8", "--output", "/dev/null"]), s, 8)),
        ("cli-d100", "ovix27-cli run --output /dev/null, divider 100", 100,
         lambda b, s: measure_process(b, floor, cli(b, ["--divider", "100", "--output", "/dev/null"]), s, 100)),
        ("per-packet", "a reader that wakes for every data block", 2,
         lambda b, s: measure_process(b, floor, [floor, "--slot", "3", "--per-packet", "--seconds", "600"], s, 2)),
        ("window", "window, details closed (Ch Cnt 1)", 2,
         lambda b, s: measure_window(b, floor, "cpu", s, 2)),
        ("window-trend", "window, 16 channels plotted, trend", 2,
         lambda b, s: measure_window(b, floor, "cpu-details", s, 2)),
        ("window-block", "window, 16 channels plotted, block view", 2,
         lambda b, s: measure_window(b, floor, "cpu-block", s, 2)),
        ("window-d100", "window, details closed, divider 100", 100,
         lambda b, s: measure_window(b, floor, "cpu", s, 100)),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", required=True, help="NAME=DIR")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    with tempfile.TemporaryDirectory() as tmp:
        todo = [s for s in subjects(args.floor, tmp) if not args.only or s[0] in args.only.split(",")]
        results = {}
        for r in range(args.rounds):
            order = builds if r % 2 == 0 else builds[::-1]
            for key, _, _, run in todo:
                for name, build in order:
                    try:
                        res = run(build, args.seconds)
                    except Exception as e:  # one failed measurement does not end the rest
                        print("round %d %s %s: FAILED: %s" % (r + 1, name, key, e), flush=True)
                        continue
                    res["ratio"] = res["cpu"] / res["floor"] if res["floor"] > 0 else float("inf")
                    results.setdefault((key, name), []).append(res)
                    extra = ""
                    if "worker_wakeups_per_block" in res:
                        extra = ", worker %.2f wake-ups a block" % res["worker_wakeups_per_block"]
                    elif key.startswith("cli") or key == "per-packet":
                        extra = ", %.2f wake-ups/s" % res["wakeups"]
                    print("round %d %-6s %-12s cpu %.4f %%  floor %.5f %% (%.2f wake-ups/s)  ratio %.1f%s" %
                          (r + 1, name, key, res["cpu"] * 100, res["floor"] * 100, res["floor_wakeups"],
                           res["ratio"], extra), flush=True)
        print()
        print("| program | build | CPU, % of a core (median) | × the floor, median of rounds (min–max) | wake-ups |")
        print("|---|---|---|---|---|")
        for key, label, divider, _ in todo:
            for name, _ in builds:
                rs = results.get((key, name), [])
                if not rs:
                    print("| %s | %s | failed | | |" % (label, name))
                    continue
                ratios = [x["ratio"] for x in rs]
                cpu = statistics.median(x["cpu"] for x in rs) * 100
                if "worker_wakeups_per_block" in rs[0]:
                    wake = "worker %.2f a block" % statistics.median(x.get("worker_wakeups_per_block", 0) for x in rs)
                elif key.startswith("cli") or key == "per-packet":
                    wake = "%.2f a second" % statistics.median(x["wakeups"] for x in rs)
                else:
                    wake = ""
                print("| %s | %s | %.4f | %.1f (%.1f–%.1f) | %s |" %
                      (label, name, cpu, statistics.median(ratios), min(ratios), max(ratios), wake))
        floors = [x["floor"] * 100 for rs in results.values() for x in rs]
        if floors:
            print()
            print("floor: median %.5f %% of a core (%.5f–%.5f) over %d runs" %
                  (statistics.median(floors), min(floors), max(floors), len(floors)))


if __name__ == "__main__":
    main()
