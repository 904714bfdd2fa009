#!/bin/sh
# Raw value files: bytes per value and CPU of the HDF5 writer against the
# CSV one at 16 channels and divider 2, and the per-block sync.
#  1. bench_core_raw_files: the recorder alone, on synthetic blocks (ten
#     minutes of data as fast as it goes, then 15 blocks a second apart for
#     the fdatasync figures), in FOLDER (default: the build folder);
#  2. ovix27-cli against the simulator for SECONDS (default 30) each with
#     --raw FILE.csv and with --raw FILE.h5: the tool's CPU (user + system
#     over wall time) and the raw file's bytes per value.
# Usage: scripts/bench-recording.sh [seconds] [folder]. Uses port 11111: as
# root it runs itself in a private network namespace. Figures:
# docs/bench-recording.md.
set -eu
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${OVIX_BENCH_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  OVIX_BENCH_NETNS=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build="$root/build"
folder=${2:-$build}
cmake -S "$root" -B "$build" -G Ninja -DOVIX_BENCH=ON >/dev/null
cmake --build "$build" --target ovix27-cli ovix-crate-sim bench_core_raw_files >/dev/null
echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
"$build/bench/core/bench_core_raw_files" 600 15 "$folder"

work=$(mktemp -d -p "$folder")
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/standin/crate-sim/ovix-crate-sim" > "$work/sim.out" 2>&1 &
sim=$!
while ! grep -q listening "$work/sim.out" 2>/dev/null; do sleep 0.1; done
echo
echo "== ovix27-cli run --time $seconds --channels 16 --therm --divider 2 --output /dev/null --raw FILE"
echo "| raw file | CPU (user + system) / wall | bytes per value |"
echo "|---|---|---|"
for kind in csv h5; do
  /usr/bin/time -f "%U %S %e" -o "$work/time.$kind" \
    "$build/cli/ovix27-cli" run --time "$seconds" --channels 16 --therm --divider 2 --output /dev/null \
    --raw "$work/raw.$kind" 2> "$work/cli.$kind"
  /usr/bin/python3 - "$work/time.$kind" "$work/raw.$kind" "$kind" <<'PY'
import csv, os, sys
user, system, wall = map(float, open(sys.argv[1]).read().split()[-3:])
path, kind = sys.argv[2], sys.argv[3]
if kind == "h5":
    import h5py
    with h5py.File(path, "r") as f:
        values = f["run1/values"].size + f["run1/therm"].size
else:
    with open(path, newline="") as f:
        rows = csv.reader(line for line in f if not line.startswith("#"))
        next(rows)
        values = sum(sum(1 for v in row[2:] if v != "") for row in rows)
print("| %s | %.2f %% | %.2f |" % ("HDF5" if kind == "h5" else "CSV", 100 * (user + system) / wall,
                                  os.path.getsize(path) / values))
PY
done
