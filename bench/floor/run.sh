#!/bin/sh
# Programs against the floor reader, in interleaved rounds (bench/floor/run.py),
# then the simulator's CPU with 256 and with 16 streaming clients.
# Usage: bench/floor/run.sh [rounds] [seconds] [[NAME=]BUILD_DIR...]
# Each BUILD_DIR is a configured and built tree (default: build); given
# two, e.g. an older commit's build and this one's (before=DIR after=DIR),
# every round measures both. The floor reader comes from the last one. Needs port 11111: as root it runs itself in a private network
# namespace.
set -eu
rounds=${1:-3}
seconds=${2:-20}
[ $# -ge 2 ] && shift 2 || shift $#
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${OVIX_BENCH_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  OVIX_BENCH_NETNS=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$rounds" "$seconds" "$@"
fi
[ $# -gt 0 ] || set -- "$root/build"
dirs=""
builds=""
for arg in "$@"; do
  case $arg in
    *=*) name=${arg%%=*}; dir=${arg#*=} ;;
    *) name=$(basename "$arg"); dir=$arg ;;
  esac
  dir=$(cd "$dir" && pwd)
  dirs="$dirs $name=$dir"
  builds="$builds --build $name=$dir"
  floor=$dir/bench/floor/bench_floor_reader
done
[ -x "$floor" ] || { echo "no floor reader in the last build: $floor" >&2; exit 2; }
echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== against the floor: $rounds rounds of ${seconds} s a program"
# shellcheck disable=SC2086
python3 "$root/bench/floor/run.py" $builds --rounds "$rounds" --seconds "$seconds" --floor "$floor"
echo
echo "== the simulator: 256 clients at divider 2, then 16 clients at divider 2 and at divider 100"
for r in $(seq 1 "$rounds"); do
  for entry in $dirs; do
    name=${entry%%=*}
    dir=${entry#*=}
    for run in "2 256" "2 16" "100 16"; do
      # shellcheck disable=SC2086
      set -- $run
      printf 'round %s %s: divider %s, %s clients: ' "$r" "$name" "$1" "$2"
      "$dir/bench/standin/bench_standin_stream" "$seconds" "$1" "$2" | grep "server CPU" || echo FAILED
    done
  done
done
echo "== load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
