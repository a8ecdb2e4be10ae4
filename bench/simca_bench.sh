#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Class models at scale: `chemtk simca train` of CLASSES classes of
# PER_CLASS spectra (default 10 x 2000, 500 wavelengths) and `chemtk simca
# predict` of NEW spectra (default 100000), whole processes, cold cache:
# wall time and peak resident memory; then the same work with numpy and
# scipy (bench/simca_numpy.py) beside it.
# Usage: bench/simca_bench.sh [BUILD_DIR] [CLASSES] [PER_CLASS] [NEW] [WAVELENGTHS]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
classes=${2:-10} per_class=${3:-2000} new=${4:-100000} d=${5:-500}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"

"$build/bench/make_classes" "$classes" "$per_class" "$d" "$work/train.qvi" 1
"$build/bench/make_classes" "$classes" "$((new / classes))" "$d" "$work/new.qvi" 2

# Runs a command; prints its wall seconds and its peak resident megabytes.
measure() {
    /usr/bin/python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.perf_counter()
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
seconds = time.perf_counter() - start
if done.returncode != 0:
    sys.stderr.write(done.stderr.decode())
    sys.exit(1)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{seconds:.2f} s, peak {peak:.0f} MB")
PY
}

echo "train $classes classes x $per_class x $d: $(measure "$build/cli/chemtk" simca train "$work/train.qvi" --class class --components 4 --out "$work/model" --cache "$work/c1" --yes --quiet)"
echo "predict $new spectra: $(measure "$build/cli/chemtk" simca predict --model "$work/model/simca.qvi" --data "$work/new.qvi" --out "$work/judged" --cache "$work/c1" --yes --quiet)"
/usr/bin/python3 -c "import json,sys; s=json.load(open(sys.argv[1])); print(f'chemtk: {int(s[\"spectra\"] - s[\"accepted_by\"][\"none\"])} of {int(s[\"spectra\"])} accepted by some class')" "$work/judged/summary.json"
echo "$(measure /usr/bin/python3 "$root/bench/simca_numpy.py" "$work/train.qvi" "$work/new.qvi" 4) (whole process)"
/usr/bin/python3 "$root/bench/simca_numpy.py" "$work/train.qvi" "$work/new.qvi" 4
