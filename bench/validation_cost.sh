#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# What choosing the number of components costs: a whole `chemtk pca` against
# the same run with --validate 10 (element-wise 10-fold cross-validation of
# 1 to 20 components), each a cache miss, interleaved, best of REPEATS
# (default 3).
# Usage: bench/validation_cost.sh [BUILD_DIR] [SAMPLESxWAVELENGTHS]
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
plain="" validated=""
for i in $(seq "$repeats"); do
    rm -rf "$work/c1" "$work/c2" "$work/o1" "$work/o2"
    plain="$plain $(seconds "$build/cli/chemtk" pca "$work/p.qvi" --out "$work/o1" --cache "$work/c1" --yes --quiet)"
    validated="$validated $(seconds "$build/cli/chemtk" pca "$work/p.qvi" --out "$work/o2" --cache "$work/c2" --yes --quiet --validate 10)"
done
p=$(best $plain) v=$(best $validated)
/usr/bin/python3 -c "print(f'pca {$n} x {$d}: {$p} s; with --validate 10: {$v} s: {$v / $p:.2f} x')"
