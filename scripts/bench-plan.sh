#!/bin/sh
# What judging a plan, writing its report and storing its results cost:
# bench_plan's figures (one block judged, a whole step, the report written,
# the four report writes of a run), then a 3-step plan of 16 channels and
# 48 checks run with ovix27-cli test against the simulator, beside the same
# three runs with ovix27-cli run; the CPU of each from wait4. Where perf is
# installed the test runs under `perf record` and the share of its CPU
# samples in judging, in the report's writes and in the results store's
# calls is counted from the call stacks. The station's store is a fresh
# one in the work folder, made before the run (as a station's is).
# Usage: scripts/bench-plan.sh [judged blocks a step] (default 30).
# OVIX_BENCH_BUILD: the build folder to measure (default build/, made here);
# OVIX_BENCH_PERF=0 runs without perf; OVIX_BENCH_RUNS=0 leaves out the
# three plain runs; OVIX_BENCH_TMP: the folder the run's report and store go
# into (default $TMPDIR or /tmp; its filesystem sets what syncs and new
# files cost). Uses port 11111: as root it runs itself in a private
# network namespace.
set -eu
blocks=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${OVIX_BENCH_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  OVIX_BENCH_NETNS=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build=${OVIX_BENCH_BUILD:-$root/build}
if [ -z "${OVIX_BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target ovix27-cli ovix-crate-sim bench_plan >/dev/null
fi
work=$(mktemp -d -p "${OVIX_BENCH_TMP:-${TMPDIR:-/tmp}}")
export XDG_DATA_HOME="$work/data" HOME="$work"
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
"$build/bench/plan/bench_plan" --benchmark_min_time=1 ${OVIX_BENCH_FILTER:+--benchmark_filter="$OVIX_BENCH_FILTER"}
"$build/standin/crate-sim/ovix-crate-sim" > "$work/sim.out" 2>&1 &
sim=$!
while ! grep -q listening "$work/sim.out" 2>/dev/null; do sleep 0.1; done
python3 - "$work/plan.toml" "$blocks" <<'PY'
import sys
path, blocks = sys.argv[1], int(sys.argv[2])
quantities = ["mean", "stddev", "p2p"]
out = ['[plan]\nname = "bench"\nversion = "1"\n']
for s in range(3):
    out.append('[[step]]\nname = "step %d"\nsettle = 0\njudge = %d\nthermometer = true\nlch = [\n' % (s + 1, blocks))
    out += ['  { input = %d },\n' % c for c in range(1, 17)]
    out.append(']\n')
    for k in range(16):
        out.append('[[step.check]]\nname = "c%d"\nchannel = %d\nquantity = "%s"\nmin = -20\nmax = 20\n'
                   % (k, k + 1, quantities[(k + s) % 3]))
open(path, "w").write("".join(out))
PY
# The station's store made (and migrated) before the measured run.
"$build/cli/ovix27-cli" results list >/dev/null 2>&1 || true
perf=
if [ "${OVIX_BENCH_PERF:-1}" != 0 ] && command -v perf >/dev/null; then perf=perf; fi
# CPU to the microsecond (user + system of the child, from wait4).
python3 - "$build/cli/ovix27-cli" "$work" "$blocks" "$perf" <<'PY'
import collections, os, re, subprocess, sys, time
cli, work, blocks, perf = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
def cpu(args):
    started = time.monotonic()
    with open(os.path.join(work, "err"), "w") as err:
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
    return usage.ru_utime + usage.ru_stime, time.monotonic() - started
data = os.path.join(work, "perf.data")
test_args = [cli, "test", os.path.join(work, "plan.toml"), "--serial", "B", "--operator", "bench",
             "--report", os.path.join(work, "report")]
if perf:
    # A sample each 100 us of the test's own CPU (task-clock), with its call stack.
    test_args = [perf, "record", "-q", "-e", "task-clock", "-c", "100000", "--call-graph", "dwarf,16384",
                 "-o", data, "--"] + test_args
test, wall = cpu(test_args)
print(open(os.path.join(work, "err")).read().splitlines()[-1])
runs = 0.0
for s in range(3 if os.environ.get("OVIX_BENCH_RUNS", "1") != "0" else 0):
    c, _ = cpu([cli, "run", "--channels", "16", "--therm", "--divider", "2", "--blocks", blocks,
                "--output", os.path.join(work, "run%d.csv" % s)])
    runs += c
html = os.path.getsize(os.path.join(work, "report", "report.html"))
print("test: %.1f ms CPU in %.1f s (%.3f %% of a core)%s; 3 x run of %s blocks: %.1f ms CPU; "
      "report.html %d bytes"
      % (test * 1e3, wall, test / wall * 100, " with perf's own" if perf else "", blocks, runs * 1e3, html))
if not perf:
    sys.exit(0)
# Each sample counted once for each group its call stack passes through.
groups = collections.OrderedDict([
    ("judging (JudgeBlock, EndStep)", re.compile(r"ovix::plan::PlanRunner::(JudgeBlock|EndStep)\b")),
    ("report writes", re.compile(r"ovix::report::(ReportWriter::Write|WriteReport)\b")),
    ("store: BeginRun, SaveStep, EndRun", re.compile(r"ovix::results::Store::(BeginRun|SaveStep|EndRun)\b")),
    ("store: opening it, closing it", re.compile(r"ovix::results::Store::(Open|~Store)\b|OpenRunStore")),
])
script = subprocess.run([perf, "script", "-i", data, "-F", "comm,period,ip,sym"],
                        capture_output=True, text=True).stdout
total = 0
counts = collections.Counter()
# Within each group: the system call a sample is in, or "user" for the
# program's own code (making the documents, SQLite, hashing).
calls = collections.defaultdict(collections.Counter)
syscall = re.compile(r"__(?:x64|se)_sys_(\w+)")
for sample in script.split("\n\n"):
    lines = sample.strip().splitlines()
    if not lines:
        continue
    total += 1
    stack = "\n".join(lines[1:])
    for name, pattern in groups.items():
        if pattern.search(stack):
            counts[name] += 1
            found = syscall.search(stack)
            calls[name][found.group(1) if found else "user"] += 1
print("perf: %d samples, a sample each 0.1 ms of the test's CPU: %.1f ms in %.1f s" % (total, total * 0.1, wall))
for name in groups:
    share = counts[name] / total if total else 0
    print("  %-38s %5d samples  %5.2f %%  %.1f ms" % (name, counts[name], share * 100, counts[name] * 0.1))
    print("      " + ", ".join("%s %.1f" % (call, n * 0.1) for call, n in calls[name].most_common(8)))
PY
