#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Times the "Calculate PCA" computation and scikit-learn's full-SVD PCA on the
# same synthetic data, in one run, and prints the ratio.
#
# Usage: bench/pca_vs_sklearn.sh [BUILD_DIR] [SAMPLESxWAVELENGTHS ...]
# Defaults: build, 10000x1000 and 2000x5000. Each side runs REPEATS times
# (environment, default 3) and the best times are compared.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
sizes=${*:-10000x1000 2000x5000}
repeats=${REPEATS:-3}

if ! /usr/bin/python3 -c 'import sklearn' 2>/dev/null; then
    apt-get install -y python3-sklearn >/dev/null
fi

for size in $sizes; do
    n=${size%x*}
    d=${size#*x}
    work=$(mktemp -d)
    "$build/bench/pca_bench" "$n" "$d" "$work" "$repeats" | tee "$work/ours.txt" | grep -v '^seconds='
    /usr/bin/python3 "$root/bench/pca_sklearn.py" "$work/input.qvd" "$n" "$d" "$repeats" | tee "$work/theirs.txt" | grep -v '^seconds='
    ours=$(sed -n 's/^seconds=//p' "$work/ours.txt")
    theirs=$(sed -n 's/^seconds=//p' "$work/theirs.txt")
    /usr/bin/python3 -c "print(f'ratio of the best times, chemtk / scikit-learn, at ${n} x ${d}: {$ours / $theirs:.2f}')"
    rm -rf "$work"
done
