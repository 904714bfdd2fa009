#!/bin/sh
# What judging a plan costs: bench_plan's figures (one block judged, a whole
# step, the report written), then a 3-step plan of 16 channels and 48 checks
# run with ovix27-cli test against the simulator, beside the same three runs
# with ovix27-cli run; the CPU of each from /usr/bin/time.
# Usage: scripts/bench-plan.sh [judged blocks a step] (default 30). Uses
# port 11111: as root it runs itself in a private network namespace.
set -eu
blocks=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${OVIX_BENCH_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  OVIX_BENCH_NETNS=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ovix27-cli ovix-crate-sim bench_plan >/dev/null
work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
"$build/bench/plan/bench_plan" --benchmark_min_time=1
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
# CPU to the microsecond (user + system of the child, from wait4).
python3 - "$build/cli/ovix27-cli" "$work" "$blocks" <<'PY'
import os, subprocess, sys, time
cli, work, blocks = sys.argv[1], sys.argv[2], sys.argv[3]
def cpu(args):
    started = time.monotonic()
    with open(os.path.join(work, "err"), "w") as err:
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
    return usage.ru_utime + usage.ru_stime, time.monotonic() - started
test, wall = cpu([cli, "test", os.path.join(work, "plan.toml"), "--serial", "B", "--operator", "bench",
                  "--report", os.path.join(work, "report")])
print(open(os.path.join(work, "err")).read().splitlines()[-1])
runs = 0.0
for s in range(3):
    c, _ = cpu([cli, "run", "--channels", "16", "--therm", "--divider", "2", "--blocks", blocks,
                "--output", os.path.join(work, "run%d.csv" % s)])
    runs += c
html = os.path.getsize(os.path.join(work, "report", "report.html"))
print("test: %.1f ms CPU in %.1f s (%.3f %% of a core); 3 x run of %s blocks: %.1f ms CPU; "
      "the difference %.1f ms (%.2f %% of the test's CPU); report.html %d bytes"
      % (test * 1e3, wall, test / wall * 100, blocks, runs * 1e3, (test - runs) * 1e3,
         (test - runs) / test * 100, html))
PY
