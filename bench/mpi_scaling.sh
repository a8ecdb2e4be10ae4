#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# chemtk-mpi on 1 and 2 ranks (one BLAS thread each) of SIZE synthetic
# spectra (default 400000x500), best of REPEATS (default 3), with the split
# of the time that chemtk-mpi prints, beside `chemtk pca` on one process.
# Usage: bench/mpi_scaling.sh [BUILD_DIR] [SIZE]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size=${2:-400000x500}
repeats=${REPEATS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export OMPI_MCA_btl_vader_single_copy_mechanism=none
[ -x "$build/distributed/chemtk-mpi" ] || { echo "no $build/distributed/chemtk-mpi: MPI was not found" >&2; exit 1; }

. "$root/bench/timing.sh"
bench_log="$work/log" # the split of the time, read after each run

"$build/bench/make_dataset" "${size%x*}" "${size#*x}" "$work/p.qvi" >/dev/null
for ranks in 1 2; do
    times=""
    for i in $(seq "$repeats"); do
        rm -rf "$work/o"
        times="$times $(seconds env OPENBLAS_NUM_THREADS=1 mpirun --allow-run-as-root --oversubscribe --bind-to none \
            -np "$ranks" "$build/distributed/chemtk-mpi" "$work/p.qvi" --out "$work/o")"
    done
    echo "chemtk-mpi $size on $ranks rank(s): best $(best $times) s; $(grep seconds "$work/log")"
done
times=""
for i in $(seq "$repeats"); do
    rm -rf "$work/c" "$work/one"
    times="$times $(seconds "$build/cli/chemtk" pca "$work/p.qvi" --out "$work/one" --cache "$work/c" --limits none --yes --quiet)"
done
echo "chemtk pca $size on one process (all cores, CSV outputs too): best $(best $times) s"
