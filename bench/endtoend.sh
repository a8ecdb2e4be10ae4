#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Whole processes of chemtk beside their peers on the same files, interleaved,
# best of REPEATS (environment, default 3) on each side, every chemtk run a
# cache miss unless said otherwise:
#   import of a 100000 x 1000 CSV against pandas' read_csv, and export MB/s;
#   pca against the numpy floor and scikit-learn, from the binary dataset
#     and from CSV, and a pca served from the cache against `chemtk nodes`
#     (bench/pca_floor.sh);
#   predict of 100000 x 1000 on 10 components against numpy (load, X @ L.T,
#     np.savetxt of the scores).
# Usage: bench/endtoend.sh [BUILD_DIR] (a release build; default build/)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
repeats=${REPEATS:-3}
chemtk="$build/cli/chemtk"
python=/usr/bin/python3

missing=""
for module in numpy:python3-numpy pandas:python3-pandas sklearn:python3-sklearn; do
    $python -c "import ${module%%:*}" 2>/dev/null || missing="$missing ${module#*:}"
done
[ -z "$missing" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"

. "$root/bench/timing.sh"
ratio() { $python -c "print(f'{$1 / $2:.2f}')"; }

echo "== import and export, 100000 x 1000"
"$build/bench/make_dataset" 100000 1000 "$work/big.qvi"
t=$(seconds "$chemtk" export "$work/big.qvi" "$work/big.csv" --cache "$work/cache")
megabytes=$($python -c "import os; print(os.path.getsize('$work/big.csv') / 1e6)")
echo "export: $t s, $(ratio "$megabytes" "$t") MB/s of CSV text ($megabytes MB)"
ours="" theirs=""
for i in $(seq "$repeats"); do
    rm -rf "$work/imported.qvi" "$work/imported.qvd"
    ours="$ours $(seconds "$chemtk" import "$work/big.csv" "$work/imported.qvi" --cache "$work/cache")"
    theirs="$theirs $(seconds $python "$root/bench/peers.py" read_csv "$work/big.csv")"
done
o=$(best $ours) p=$(best $theirs)
echo "import: chemtk $o s, pandas read_csv $p s: pandas / chemtk = $(ratio "$p" "$o")"
cmp -s "$work/imported.qvd" "$work/big.qvd" && echo "import of the export: bit-identical" || echo "import of the export: DIFFERS"
rm -f "$work/big.csv" "$work/imported.qvd"

# PCA beside the floor and scikit-learn, from the binary dataset and from
# CSV, and the cache hit: bench/pca_floor.sh.
REPEATS=$repeats sh "$root/bench/pca_floor.sh" "$build"

# Models of the 10 components predict uses (chemtk pca keeps those of
# --components), with and without outlier limits.
"$build/bench/make_dataset" 10000 1000 "$work/p.qvi"
mkdir -p "$work/model" "$work/plain"
"$chemtk" pca "$work/p.qvi" --components 10 --out "$work/modelout" --cache "$work/pcache" --yes --quiet >/dev/null
cp "$work/modelout/loadings.qvi" "$work/modelout/loadings.qvd" "$work/model/"
"$chemtk" pca "$work/p.qvi" --components 10 --out "$work/plainout" --cache "$work/pcache" --yes --quiet \
    --limits none >/dev/null
cp "$work/plainout/loadings.qvi" "$work/plainout/loadings.qvd" "$work/plain/"
rm -rf "$work/pcache" "$work/p.qvi" "$work/p.qvd"

echo "== predict 100000 x 1000 on 10 components"
# New spectra of the model's population (its peaks, seed 42), as a prediction meets them.
"$build/bench/make_dataset" 100000 1000 "$work/new.qvi" 7 42
ours="" judged="" theirs=""
for i in $(seq "$repeats"); do
    rm -rf "$work/qcache" "$work/qout"
    ours="$ours $(seconds "$chemtk" predict --model "$work/plain/loadings.qvi" --data "$work/new.qvi" --out "$work/qout" --components 10 --cache "$work/qcache" --yes --quiet)"
    rm -rf "$work/qcache" "$work/qout"
    judged="$judged $(seconds "$chemtk" predict --model "$work/model/loadings.qvi" --data "$work/new.qvi" --out "$work/qout" --components 10 --cache "$work/qcache" --yes --quiet)"
    theirs="$theirs $(seconds $python "$root/bench/peers.py" predict "$work/new.qvd" 100000 1000 "$work/model/loadings.qvd" 10 "$work/numpy.csv")"
done
o=$(best $ours) j=$(best $judged) p=$(best $theirs)
echo "chemtk $o s (with T2 and Q against the model's limits: $j s), numpy $p s: chemtk / numpy = $(ratio "$o" "$p"), with T2 and Q $(ratio "$j" "$p")"
echo "  medians: chemtk $(median $ours) s, with T2 and Q $(median $judged) s, numpy $(median $theirs) s"
