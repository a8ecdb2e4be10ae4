#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# chemtk pca from a binary dataset beside the numpy floor (full eigh of the
# covariance or the Gram matrix, projection on the asked components, their
# scores and loadings written) and scikit-learn ("auto" for those
# components, and "full"), whole processes, interleaved, best and median of
# REPEATS (environment, default 3); chemtk with --all-components too; at the
# first size a cache hit against `chemtk nodes`; then (unless CSV=0) the same
# spectra from the CSV that chemtk export writes, against pandas' read_csv
# and the floor. Every chemtk run but the hits is a cache miss. The BLAS
# threads are the environment's for all.
# Usage: bench/pca_floor.sh [BUILD_DIR] [NxD ...]
# Default sizes: 10000x1000 100000x200 2000x5000 500x20000.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
sizes=${*:-10000x1000 100000x200 2000x5000 500x20000}
repeats=${REPEATS:-3}
chemtk="$build/cli/chemtk"
python=/usr/bin/python3
$python -c "import numpy, sklearn" 2>/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y python3-numpy python3-sklearn >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
. "$root/bench/timing.sh"
ratio() { $python -c "print(f'{$1 / $2:.2f}')"; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

first=1
for size in $sizes; do
    n=${size%x*} d=${size#*x}
    "$build/bench/make_dataset" "$n" "$d" "$work/p.qvi"
    ours="" all="" floor="" auto="" full=""
    for i in $(seq "$repeats"); do
        rm -rf "$work/c" "$work/o"
        ours="$ours $(seconds "$chemtk" pca "$work/p.qvi" --out "$work/o" --cache "$work/c" --yes --quiet)"
        rm -rf "$work/c" "$work/o"
        all="$all $(seconds "$chemtk" pca "$work/p.qvi" --all-components --out "$work/o" --cache "$work/c" --yes --quiet)"
        floor="$floor $(seconds $python "$root/bench/peers.py" floor "$work/p.qvd" "$n" "$d" "$work/f")"
        auto="$auto $(seconds $python "$root/bench/peers.py" sklearn_auto "$work/p.qvd" "$n" "$d")"
        full="$full $(seconds $python "$root/bench/peers.py" sklearn "$work/p.qvd" "$n" "$d")"
    done
    o=$(best $ours) a=$(best $all) l=$(best $floor) u=$(best $auto) f=$(best $full)
    echo "== pca $n x $d (best of $repeats): chemtk $o s (all components $a s), numpy floor $l s," \
        "scikit-learn auto $u s, full $f s"
    echo "   chemtk / floor $(ratio "$o" "$l"), / scikit-learn auto $(ratio "$o" "$u"), / full $(ratio "$o" "$f");" \
        "all components / floor $(ratio "$a" "$l")"
    echo "   medians: chemtk $(median $ours), all $(median $all), floor $(median $floor), auto $(median $auto)," \
        "full $(median $full)"
    if [ "$first" = 1 ]; then
        first=0
        rm -rf "$work/c" "$work/o"
        "$chemtk" pca "$work/p.qvi" --out "$work/o" --cache "$work/c" --yes --quiet >/dev/null
        hits="" nodes=""
        for i in $(seq "$repeats"); do
            hits="$hits $(seconds "$chemtk" pca "$work/p.qvi" --out "$work/o" --cache "$work/c" --yes --quiet)"
            nodes="$nodes $(seconds "$chemtk" nodes)"
        done
        echo "   cache hit $(best $hits) s, chemtk nodes $(best $nodes) s: hit / nodes $(ratio "$(best $hits)" "$(best $nodes)")"
    fi
    if [ "${CSV:-1}" = 1 ]; then
        # The same spectra as chemtk export writes them: chemtk pca imports
        # the CSV (a fresh cache each time), pandas reads it for the floor.
        "$chemtk" export "$work/p.qvi" "$work/p.csv" --cache "$work/e" >/dev/null
        ours="" floor=""
        for i in $(seq "$repeats"); do
            rm -rf "$work/c" "$work/o"
            ours="$ours $(seconds "$chemtk" pca "$work/p.csv" --out "$work/o" --cache "$work/c" --yes --quiet)"
            floor="$floor $(seconds $python "$root/bench/peers.py" floor "$work/p.csv" "$n" "$d" "$work/f")"
        done
        echo "   from CSV: chemtk $(best $ours) s, pandas + numpy floor $(best $floor) s:" \
            "chemtk / floor $(ratio "$(best $ours)" "$(best $floor)") (medians $(median $ours), $(median $floor))"
        rm -rf "$work/p.csv" "$work/e"
    fi
    rm -f "$work/p.qvd" "$work/p.qvi"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
