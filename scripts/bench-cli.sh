#!/bin/sh
# ovix27-cli keeping pace: the simulator and one recording run of 16
# channels with the thermometer at divider 2 (4000 words/s); the CLI's CPU
# (user + system over wall time, from /usr/bin/time), blocks lost, and how
# far apart the rows' arrival times are against the block length.
# Usage: scripts/bench-cli.sh [seconds] (default 60). Uses port 11111: as
# root it runs itself in a private network namespace.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${OVIX_BENCH_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  OVIX_BENCH_NETNS=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ovix27-cli ovix-crate-sim >/dev/null
work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/standin/crate-sim/ovix-crate-sim" > "$work/sim.out" 2>&1 &
sim=$!
while ! grep -q listening "$work/sim.out" 2>/dev/null; do sleep 0.1; done
echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "== ovix27-cli run --time $seconds --channels 16 --therm --divider 2"
/usr/bin/time -f "%U %S %e %M" -o "$work/time" \
  "$build/cli/ovix27-cli" run --time "$seconds" --channels 16 --therm --divider 2 --output "$work/run.csv" \
  2> "$work/cli.err"
cat "$work/cli.err"
python3 - "$work/time" "$work/run.csv" <<'PY'
import csv, datetime, io, sys
user, system, wall, rss = open(sys.argv[1]).read().split()[-4:]
cpu = (float(user) + float(system)) / float(wall) * 100
text = open(sys.argv[2]).read()
rows = list(csv.DictReader(io.StringIO("".join(l for l in text.splitlines(True) if not l.startswith("#")))))
times = [datetime.datetime.fromisoformat(r["time"]).timestamp() for r in rows]
indices = [int(r["block"]) for r in rows]
words = [int(r["words"]) for r in rows]
lost = sum(b - a - 1 for a, b in zip(indices, indices[1:])) + (indices[0] if indices else 0)
# A block's length is its words at 4000 words/s; arrival gaps against it.
dev = [abs((t1 - t0) - w1 / 4000.0) for t0, t1, w1 in zip(times, times[1:], words[1:])]
print("cpu: %.3f %% of one core (user %s s, system %s s, wall %s s), max RSS %s KiB" % (cpu, user, system, wall, rss))
print("blocks: %d recorded, %d lost, %d words (%.1f words/s)" % (len(rows), lost, sum(words), sum(words) / float(wall)))
if dev:
    dev.sort()
    print("arrival gap minus block length: median %.1f ms, max %.1f ms" % (dev[len(dev) // 2] * 1000, dev[-1] * 1000))
print("end line: " + text.splitlines()[-1])
PY
