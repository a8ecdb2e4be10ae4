#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# chemtk-mpi on 1, 2 and 3 ranks (one BLAS thread each) of SIZE synthetic
# spectra (default 400000x500) with --components COMPONENTS (default 10),
# interleaved, best and median of REPEATS (default 3), with the split of the
# time that chemtk-mpi prints for each rank count's best run, beside
# `chemtk pca` on one process (all cores). More ranks than cores share them.
# Usage: bench/mpi_scaling.sh [BUILD_DIR] [SIZE] [COMPONENTS]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size=${2:-400000x500}
components=${3:-10}
repeats=${REPEATS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export OMPI_MCA_btl_vader_single_copy_mechanism=none
[ -x "$build/distributed/chemtk-mpi" ] || { echo "no $build/distributed/chemtk-mpi: MPI was not found" >&2; exit 1; }

. "$root/bench/timing.sh"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
"$build/bench/make_dataset" "${size%x*}" "${size#*x}" "$work/p.qvi" >/dev/null
t1="" t2="" t3="" one=""
for i in $(seq "$repeats"); do
    for ranks in 1 2 3; do
        rm -rf "$work/o"
        bench_log="$work/log"
        t=$(seconds env OPENBLAS_NUM_THREADS=1 mpirun --allow-run-as-root --oversubscribe --bind-to none \
            -np "$ranks" "$build/distributed/chemtk-mpi" "$work/p.qvi" --out "$work/o" --components "$components")
        eval "t$ranks=\"\$t$ranks $t\""
        # The split of the best run so far.
        if [ "$(best $(eval echo "\$t$ranks"))" = "$t" ]; then
            grep seconds "$work/log" > "$work/split$ranks"
        fi
    done
    bench_log=/dev/null
    rm -rf "$work/c" "$work/one"
    one="$one $(seconds "$build/cli/chemtk" pca "$work/p.qvi" --components "$components" --out "$work/one" \
        --cache "$work/c" --limits none --yes --quiet)"
done
for ranks in 1 2 3; do
    times=$(eval echo "\$t$ranks")
    echo "chemtk-mpi $size, --components $components, $ranks rank(s): best $(best $times) s, median $(median $times) s"
    echo "   $(cat "$work/split$ranks")"
done
b1=$(best $t1)
echo "speed-up over one rank: 2 ranks $(/usr/bin/python3 -c "print(f'{$b1 / $(best $t2):.2f}')")x," \
    "3 ranks $(/usr/bin/python3 -c "print(f'{$b1 / $(best $t3):.2f}')")x (best times)"
echo "chemtk pca $size on one process (all cores, CSV outputs too): best $(best $one) s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
