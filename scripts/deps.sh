#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Installs the Debian 12 packages that building and testing need, and only
# those that are missing, so that a machine which has them all is not touched.
set -eu

packages="g++ cmake ninja-build qtbase5-dev libopenblas-dev liblapacke-dev libsimdjson-dev libboost-math-dev libqt5svg5-dev libopenmpi-dev openmpi-bin fonts-font-awesome libbenchmark-dev clang libclang-rt-14-dev python3 libqnodeeditor-dev xvfb xauth lintian poppler-utils"

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done

if [ -n "$missing" ]; then
    echo "Installing:$missing"
    if [ "$(id -u)" -ne 0 ]; then
        SUDO=sudo
    else
        SUDO=
    fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y $missing
fi
