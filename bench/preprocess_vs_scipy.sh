#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Savitzky-Golay (window 15, order 2, first derivative) on SAMPLESxWAVELENGTHS
# spectra (default 100000x1000), chemtk beside scipy's savgol_filter, best of
# REPEATS (default 3), interleaved:
#   in memory:     PreprocessingChain::apply vs savgol_filter(axis=1) on the
#                  same float32 array;
#   whole process: `chemtk preprocess DATASET.qvi --chain sg:15:2:1 --out X.qvi`
#                  (a cache miss) vs python reading the .qvd, filtering and
#                  writing the result with numpy.
# Usage: bench/preprocess_vs_scipy.sh [BUILD_DIR] [SAMPLESxWAVELENGTHS]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size=${2:-100000x1000}
repeats=${REPEATS:-3}
n=${size%x*} d=${size#*x}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
/usr/bin/python3 -c "import scipy, numpy" 2>/dev/null || apt-get install -y python3-scipy python3-numpy >/dev/null

. "$root/bench/timing.sh"

"$build/bench/preprocess_bench" "$n" "$d" "$repeats" sg:15:2:1
/usr/bin/python3 - "$n" "$d" "$repeats" <<'PY'
import sys, time
import numpy as np
from scipy.signal import savgol_filter
n, d, repeats = map(int, sys.argv[1:])
x = (1 + 0.1 * np.random.default_rng(1).standard_normal((n, d))).astype(np.float32)
best = 1e300
for _ in range(repeats):
    start = time.perf_counter()
    savgol_filter(x, 15, 2, deriv=1, delta=2.0, axis=1, mode="interp")
    best = min(best, time.perf_counter() - start)
print(f"scipy savgol_filter {n} x {d} in memory: {best:.3f} s")
PY

"$build/bench/make_dataset" "$n" "$d" "$work/p.qvi"
cat > "$work/peer.py" <<'PY'
import sys
import numpy as np
from scipy.signal import savgol_filter
n, d, source, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
raw = np.fromfile(source, dtype=np.float32, count=(n + 1) * d)
x = raw[d:].reshape(n, d)
axis = raw[:d].astype(np.float64)
savgol_filter(x, 15, 2, deriv=1, delta=float(axis[1] - axis[0]), axis=1, mode="interp").astype(np.float32).tofile(target)
PY
ours="" theirs=""
for i in $(seq "$repeats"); do
    rm -rf "$work/c" "$work/o.qvi" "$work/o.qvd" "$work/o.npy"
    ours="$ours $(seconds "$build/cli/chemtk" preprocess "$work/p.qvi" --chain sg:15:2:1 --out "$work/o.qvi" --cache "$work/c" --quiet)"
    theirs="$theirs $(seconds /usr/bin/python3 "$work/peer.py" "$n" "$d" "$work/p.qvd" "$work/o.npy")"
done
a=$(best $ours) b=$(best $theirs)
/usr/bin/python3 -c "print(f'whole process {$n} x {$d}: chemtk preprocess {$a} s, python + scipy {$b} s: ratio {$a / $b:.2f}')"
