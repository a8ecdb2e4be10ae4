#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Installs what is missing, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors), runs every test, then runs
# each fuzz target for a short while so that a regression they know fails too,
# and last installs a release build and uses it with no build tree around.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="${CHEMTK_TEST_BUILD_DIR:-$root/build-test}"

"$root/scripts/deps.sh"
sh "$root/scripts/check_licence.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCHEMTK_SANITIZE=ON -DCHEMTK_WERROR=ON -DCHEMTK_BUILD_TESTS=ON
cmake --build "$build"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure
sh "$root/scripts/fuzz.sh" 15
sh "$root/scripts/install_test.sh"
