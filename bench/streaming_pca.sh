#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Calculate PCA beyond memory: `chemtk pca` of BIG (default 2000000x500)
# synthetic spectra streamed under a memory limit of LIMIT (default 2G: a
# cgroup's hard limit when this user may make one, and --memory), beside the
# in-memory path on SMALL (default 200000x500). Prints wall time, peak
# anonymous memory (sampled every 50 ms; the file pages of the mapped
# datasets are the kernel's to drop) and the cgroup's peak, which counts the
# page cache as well. Then the covariance sweep alone (covariance_bench).
# Usage: bench/streaming_pca.sh [BUILD_DIR] [BIG] [SMALL] [LIMIT]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
big=${2:-2000000x500}
small=${3:-200000x500}
limit=${4:-2G}
work=$(mktemp -d "${TMPDIR:-/tmp}/chemtk-streaming.XXXXXX")
group=/sys/fs/cgroup/memory/chemtk-bench-$$
cleanup() {
    rm -rf "$work"
    [ -d "$group" ] && rmdir "$group" 2>/dev/null || true
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"

bytes() { /usr/bin/python3 -c "import sys; u='KMGT'; s=sys.argv[1]; print(int(float(s[:-1]) * 1024 ** (u.index(s[-1].upper()) + 1)) if s[-1].upper() in u else int(s))" "$1"; }

# Runs a command, sampling its anonymous memory; prints "seconds peak_anon_MB".
measure() {
    start=$(date +%s.%N)
    "$@" >"$work/log" 2>&1 &
    pid=$!
    peak=0
    while kill -0 "$pid" 2>/dev/null; do
        anon=$(awk '/RssAnon/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
        [ -n "$anon" ] && [ "$anon" -gt "$peak" ] && peak=$anon
        sleep 0.05
    done
    wait "$pid" || { cat "$work/log" >&2; echo "failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    /usr/bin/python3 -c "print(f'{$end - $start:.1f} {$peak / 1024:.0f}')"
}

n=${big%x*} d=${big#*x}
echo "writing $big and $small synthetic spectra..."
"$build/bench/make_dataset" "$n" "$d" "$work/big.qvi" >/dev/null
"$build/bench/make_dataset" "${small%x*}" "${small#*x}" "$work/small.qvi" >/dev/null

# The limit, as a cgroup when one can be made (cgroup v1 memory controller).
confined=""
if mkdir "$group" 2>/dev/null && echo "$(bytes "$limit")" >"$group/memory.limit_in_bytes" 2>/dev/null; then
    confined="yes"
fi
# exec: the process sampled is chemtk itself.
run_big() {
    if [ -n "$confined" ]; then
        exec sh -c 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$@"
    else
        exec "$@"
    fi
}
set -- $(measure run_big "$build/cli/chemtk" pca "$work/big.qvi" --out "$work/big" --cache "$work/c1" \
    --memory "$limit" --limits none --yes --quiet)
big_time=$1 big_anon=$2
cgroup_peak="n/a"
[ -n "$confined" ] && cgroup_peak="$(($(cat "$group/memory.max_usage_in_bytes") / 1048576)) MB"
set -- $(measure "$build/cli/chemtk" pca "$work/small.qvi" --out "$work/small" --cache "$work/c2" \
    --limits none --yes --quiet)
small_time=$1 small_anon=$2
set -- $(measure "$build/cli/chemtk" pca "$work/small.qvi" --out "$work/small-streamed" --cache "$work/c3" \
    --memory 64M --limits none --yes --quiet)
small_streamed_time=$1 small_streamed_anon=$2

echo "streamed   pca $big (--memory $limit, cgroup limit: ${confined:-none}): $big_time s, peak anonymous $big_anon MB, cgroup peak $cgroup_peak"
echo "in memory  pca $small: $small_time s, peak anonymous $small_anon MB"
echo "streamed   pca $small (--memory 64M): $small_streamed_time s, peak anonymous $small_streamed_anon MB"
"$build/bench/covariance_bench" "${small%x*}" "${small#*x}" 3
