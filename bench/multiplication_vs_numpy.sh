#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Times MatrixMultiplication, the plain scalar loop and numpy's X @ L.T on the
# same data in one run, and prints the ratio to numpy.
#
# Usage: bench/multiplication_vs_numpy.sh [BUILD_DIR] [SAMPLES WAVELENGTHS COMPONENTS]
# Defaults: build, 100000 1000 10. REPEATS (environment, default 3) runs per side.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
n=${2:-100000}
d=${3:-1000}
k=${4:-10}
repeats=${REPEATS:-3}

if ! /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
    apt-get install -y python3-numpy >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/multiplication_bench" "$n" "$d" "$k" "$work" "$repeats" | tee "$work/ours.txt" | grep -v '^seconds='
/usr/bin/python3 "$root/bench/multiplication_numpy.py" "$work" "$n" "$d" "$k" "$repeats" | tee "$work/theirs.txt" | grep -v '^seconds='
ours=$(sed -n 's/^seconds=//p' "$work/ours.txt")
theirs=$(sed -n 's/^seconds=//p' "$work/theirs.txt")
/usr/bin/python3 -c "print(f'ratio of the best times, MatrixMultiplication / numpy: {$ours / $theirs:.2f}')"
