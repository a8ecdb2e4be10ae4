#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Builds the tests with ThreadSanitizer in build-tsan/ and runs them. Qt and
# OpenBLAS are not built with it, so races seen only through their internals
# (queued signal delivery, the thread pool, BLAS worker threads) are
# suppressed by tests/tsan.supp; races in the toolkit's own code are not.
# Usage: sh scripts/tsan.sh [CTEST ARGUMENTS...]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="${CHEMTK_TSAN_BUILD_DIR:-$root/build-tsan}"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCHEMTK_TSAN=ON -DCHEMTK_BUILD_TESTS=ON -DCHEMTK_BUILD_BENCH=OFF
cmake --build "$build"
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=0 exitcode=66 second_deadlock_stack=1"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure "$@"
