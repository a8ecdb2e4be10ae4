#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# What the data files' block checksums cost: bench/checksum_bench's figures
# (the sum's speed, a save that sums every block, a sweep that compares
# them), then, when BASE_BUILD_DIR is given (a release build of a revision
# without the checksums), a whole `chemtk pca` of SAMPLESxWAVELENGTHS
# (default 10000x1000, binary input, each run a cache miss) by both builds,
# interleaved, best and median of REPEATS (default 7).
# Usage: bench/checksum_cost.sh [BUILD_DIR] [BASE_BUILD_DIR] [SAMPLESxWAVELENGTHS]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
base=${2:-}
size=${3:-10000x1000}
repeats=${REPEATS:-7}
n=${size%x*} d=${size#*x}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"

. "$root/bench/timing.sh"

"$build/bench/checksum_bench" "$n" "$d" "$work"
[ -n "$base" ] || exit 0

"$build/bench/make_dataset" "$n" "$d" "$work/p.qvi" >/dev/null
without="" with=""
for i in $(seq "$repeats"); do
    rm -rf "$work/c1" "$work/c2" "$work/o1" "$work/o2"
    without="$without $(seconds "$base/cli/chemtk" pca "$work/p.qvi" --out "$work/o1" --cache "$work/c1" --yes --quiet)"
    with="$with $(seconds "$build/cli/chemtk" pca "$work/p.qvi" --out "$work/o2" --cache "$work/c2" --yes --quiet)"
done
a=$(best $without) b=$(best $with) ma=$(median $without) mb=$(median $with)
/usr/bin/python3 -c "print(f'pca {$n} x {$d}: best {$a} s without checksums, {$b} s with: {($b / $a - 1) * 100:+.1f} %; median {$ma} s and {$mb} s: {($mb / $ma - 1) * 100:+.1f} %')"
