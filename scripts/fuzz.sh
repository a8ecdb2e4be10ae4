#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for
# SECONDS (default 15). The corpora grow in build-fuzz/corpus/ and are kept
# between runs (never committed); a crash, a leak, a time-out or running out
# of memory fails the run and leaves the input that caused it in build-fuzz/.
# Usage: sh scripts/fuzz.sh [SECONDS]
set -eu

seconds="${1:-15}"
root=$(cd "$(dirname "$0")/.." && pwd)
build="${CHEMTK_FUZZ_BUILD_DIR:-$root/build-fuzz}"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCHEMTK_FUZZ=ON >/dev/null
cmake --build "$build"

corpus="$build/corpus"
# The seeds, written (again) beside what the corpora grew to.
/usr/bin/python3 "$root/scripts/make_fuzz_corpus.py" "$corpus"

status=0
for target in datafile csv model recipe jcamp spc; do
    echo "fuzzing ${target} for ${seconds} s"
    (cd "$build" && QT_QPA_PLATFORM=offscreen \
        ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp" \
        "./fuzz/${target}fuzzer" "$corpus/$target" -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 2>"$build/${target}fuzzer.log") || status=1
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)" "$build/${target}fuzzer.log" || true
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$build/${target}fuzzer.log"
        exit "$status"
    fi
done
