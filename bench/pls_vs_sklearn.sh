#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# PLS calibration with 10-fold cross-validation of 1 to 20 components:
# `chemtk pls` (whole process, cold cache) beside scikit-learn's
# cross_val_predict(PLSRegression(20)) and one fit (bench/pls_sklearn.py),
# wall time and peak resident memory, on each size given (default
# 10000x1000 and 100000x500).
# Usage: bench/pls_vs_sklearn.sh [BUILD_DIR] [NxD ...]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
sizes=${*:-10000x1000 100000x500}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"

measure() {
    /usr/bin/python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.perf_counter()
done = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
seconds = time.perf_counter() - start
if done.returncode != 0:
    sys.stderr.write(done.stderr.decode())
    sys.exit(1)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
last = done.stdout.decode().strip().splitlines()
print(f"{seconds:.2f} s, peak {peak:.0f} MB" + (f" ({last[-1]})" if last and 'scikit' in last[-1] else ""))
PY
}

for size in $sizes; do
    n=${size%x*} d=${size#*x}
    "$build/bench/make_calibration" "$n" "$d" "$work/data.qvi"
    echo "$size chemtk pls --validate 10 (20 components): $(measure "$build/cli/chemtk" pls "$work/data.qvi" --y y --validate 10 --max-components 20 --out "$work/pls" --cache "$work/cache-$size" --yes --quiet)"
    echo "$size scikit-learn: $(measure /usr/bin/python3 "$root/bench/pls_sklearn.py" "$work/data.qvi")"
done
