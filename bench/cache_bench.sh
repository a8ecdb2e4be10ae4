#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The cache after months of use: a small export, and a pca served from the
# cache (start-up, reading the index, the lookups), with a cache of ENTRIES
# results (default 10000) against an empty one, whole processes, best of
# REPEATS (default 5); then 200 different analyses under a size limit of
# 20 MB, with the cache's size after each.
# Usage: bench/cache_bench.sh [BUILD_DIR]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
entries=${ENTRIES:-10000}
repeats=${REPEATS:-5}
analyses=${ANALYSES:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
chemtk="$build/cli/chemtk"

. "$root/bench/timing.sh"

"$build/bench/fill_cache" "$work/full" "$entries"
mkdir -p "$work/empty"
/usr/bin/python3 - "$work/small.csv" <<'PY'
import sys, math
with open(sys.argv[1], "w") as f:
    f.write("sample," + ",".join(str(1100 + 2 * i) for i in range(100)) + "\n")
    for r in range(300):
        f.write(f"s{r}," + ",".join(f"{math.sin(0.1 * i * (r % 7 + 1)):.6f}" for i in range(100)) + "\n")
PY
# The import and the analysis into each cache, once: then both are hits.
for cache in "$work/full/cache" "$work/empty"; do
    "$chemtk" pca "$work/small.csv" --out "$work/pca" --cache "$cache" --quiet
done
full_nodes="" empty_nodes="" full_export="" empty_export=""
for i in $(seq "$repeats"); do
    empty_nodes="$empty_nodes $(seconds "$chemtk" pca "$work/small.csv" --out "$work/pca" --cache "$work/empty" --quiet)"
    full_nodes="$full_nodes $(seconds "$chemtk" pca "$work/small.csv" --out "$work/pca" --cache "$work/full/cache" --quiet)"
    empty_export="$empty_export $(seconds "$chemtk" export "$work/small.csv" "$work/out.csv" --cache "$work/empty")"
    full_export="$full_export $(seconds "$chemtk" export "$work/small.csv" "$work/out.csv" --cache "$work/full/cache")"
done
a=$(best $empty_nodes) b=$(best $full_nodes) c=$(best $empty_export) d=$(best $full_export)
size=$(du -sm "$work/full/cache" | cut -f1)
/usr/bin/python3 -c "print(f'pca of 300 x 100 served from the cache: empty {$a*1000:.0f} ms, {$entries} entries ({$size} MB) {$b*1000:.0f} ms: +{($b-$a)*1000:.0f} ms')"
/usr/bin/python3 -c "print(f'export of 300 x 100: empty {$c*1000:.0f} ms, {$entries} entries {$d*1000:.0f} ms: +{($d-$c)*1000:.0f} ms')"

# 200 analyses of different inputs under a limit.
mkdir -p "$HOME/.config/chemtk"
printf '[Cache]\nmax_size\\Basic\\value=20M\n' > "$HOME/.config/chemtk/chemtk.conf"
largest=0
for k in $(seq "$analyses"); do
    /usr/bin/python3 - "$work/a.csv" "$k" <<'PY'
import sys, math
k = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    f.write("sample," + ",".join(str(1100 + 2 * i) for i in range(120)) + "\n")
    for r in range(200):
        f.write(f"s{r}," + ",".join(f"{math.sin(0.05 * i * (r % 9 + 1) + k):.6f}" for i in range(120)) + "\n")
PY
    "$chemtk" pca "$work/a.csv" --out "$work/o" --cache "$work/limited" --quiet
    now=$(du -sk "$work/limited" | cut -f1)
    [ "$now" -gt "$largest" ] && largest=$now
done
echo "$analyses analyses under a limit of 20 MB: the cache held at most $((largest / 1024)) MB ($largest KB), now $(du -sk "$work/limited" | cut -f1) KB"
