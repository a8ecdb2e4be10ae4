#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The main job: installs what is missing, builds the release configuration,
# and runs "Calculate PCA" and "Predict PCA" on the bundled sample through the
# reference host chemtk, writing results and plots under out/demo.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="${CHEMTK_BUILD_DIR:-$root/build}"
out="$root/out/demo"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHEMTK_BUILD_TESTS=OFF
cmake --build "$build" --target chemtk toolkitchemometrics

chemtk="$build/cli/chemtk"
mkdir -p "$out"
"$chemtk" plot "$root/examples/spectra.csv" --out "$out/spectra.png" --color-by group --cache "$out/cache"
"$chemtk" pca "$root/examples/spectra.csv" --out "$out/pca" --components 3 --plots --color-by group --cache "$out/cache"
"$chemtk" predict --model "$out/pca/loadings.qvi" --data "$root/examples/new_spectra.csv" \
    --out "$out/predict" --components 3 --plots --color-by group --cache "$out/cache"

echo
echo "Results and plots are in $out:"
echo "  pca/loadings.csv, pca/scored.csv, pca/loadings.qvi, pca/summary.json"
echo "  pca/scores, pca/loadings, pca/scree, pca/influence (.png and .svg)"
echo "  predict/scored.csv (the new spectra with PC1_score..PC3_score, T2, Q, flag), predict/scores.png"
echo "  spectra.png and spectra.svg"
