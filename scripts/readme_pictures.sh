#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Draws the README's pictures of chemtk's figures and reports from the
# bundled examples into docs/images/ (or OUT): the commands the README shows,
# then one page of each example report (PCA with flagged spectra, SIMCA,
# PLS) through pdftoppm. Run it after a change to the figures or the
# reports, and look at what it drew.
# Usage: sh scripts/readme_pictures.sh [BUILD] [OUT]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out="${2:-$root/docs/images}"
chemtk="$build/cli/chemtk"
[ -x "$chemtk" ] || { echo "readme_pictures.sh: no $chemtk (build it first)" >&2; exit 1; }
command -v pdftoppm >/dev/null || { echo "readme_pictures.sh: pdftoppm (poppler-utils) is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root"/examples/*.csv "$work"/
mkdir -p "$out"
cd "$work"
run() { QT_QPA_PLATFORM=offscreen "$chemtk" "$@" --quiet; }

run pca spectra.csv --out first --validate 10 --contributions --plots --color-by group --report pca.pdf
for picture in scores loadings scree influence validation contributions; do
    cp "first/$picture.png" "$out/first-$picture.png"
done
run pca masked.csv --components 4 --out classic --plots
run pca masked.csv --components 4 --robust --out robust --plots
cp classic/influence.png "$out/robust-classic-influence.png"
cp robust/influence.png "$out/robust-influence.png"
run simca train spectra.csv --class group --components 3 --out simca --plots --report simca.pdf
run simca predict --model simca/simca.qvi --data new_spectra.csv --class group --out checked --plots
run simca train spectra.csv --class group --classes A,B --components 3 --out simca-ab --plots
cp checked/acceptance-B.png "$out/simca-acceptance.png"
cp simca-ab/coomans.png "$out/simca-coomans.png"
run pls calibration.csv --y moisture --validate 10 --test calibration_test.csv --out pls --plots --report pls.pdf
for picture in predicted rmse coefficients; do
    cp "pls/$picture.png" "$out/pls-$picture.png"
done
run pls calibration.csv --y moisture --validate 5 --intervals 10 --out ipls --plots
cp ipls/intervals.png "$out/pls-intervals.png"

# A page of each report: its first, and the first with a figure.
for report in pca simca pls; do
    pdftoppm -r 60 -png -f 1 -l 1 -singlefile "$report.pdf" "$out/report-$report"
done
pdftoppm -r 60 -png -f 5 -l 5 -singlefile pca.pdf "$out/report-pca-figures"
echo "Drew the pictures into $out; look at them."
