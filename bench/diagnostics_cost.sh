#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# What the outlier diagnostics add to a whole `chemtk pca`: the same run with
# --limits none and with the default classic limits (each a cache miss),
# interleaved, best of REPEATS (default 3).
# Usage: bench/diagnostics_cost.sh [BUILD_DIR] [SAMPLESxWAVELENGTHS]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size=${2:-10000x1000}
repeats=${REPEATS:-3}
n=${size%x*} d=${size#*x}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"

. "$root/bench/timing.sh"

"$build/bench/make_dataset" "$n" "$d" "$work/p.qvi"
plain="" diagnosed=""
for i in $(seq "$repeats"); do
    rm -rf "$work/c1" "$work/c2" "$work/o1" "$work/o2"
    plain="$plain $(seconds "$build/cli/chemtk" pca "$work/p.qvi" --out "$work/o1" --cache "$work/c1" --yes --quiet --limits none)"
    diagnosed="$diagnosed $(seconds "$build/cli/chemtk" pca "$work/p.qvi" --out "$work/o2" --cache "$work/c2" --yes --quiet)"
done
p=$(best $plain) q=$(best $diagnosed)
/usr/bin/python3 -c "print(f'pca {$n} x {$d}: without diagnostics {$p} s, with {$q} s: +{($q / $p - 1) * 100:.1f} %')"
