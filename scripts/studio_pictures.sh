#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Draws the README's pictures of chemtk-studio from the real window, under
# Xvfb, on the bundled examples, into docs/images/ (or OUT). Run it after a
# change to the window, and look at what it drew.
# Usage: sh scripts/studio_pictures.sh [BUILD] [OUT]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build}"
out="${2:-$root/docs/images}"
studio="$build/studio/chemtk-studio"
[ -x "$studio" ] || { echo "studio_pictures.sh: no $studio (build it first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root"/examples/*.csv "$root"/examples/studio.json "$root"/examples/studio-all.json "$work"/
mkdir -p "$out"

# shot RECIPE PICTURE [chemtk-studio options...]: the whole window, or with
# --screenshot-view the results view alone.
shot() {
    recipe=$1 picture=$2
    shift 2
    xvfb-run -a -s "-screen 0 1400x900x24" env QT_QPA_PLATFORM=xcb HOME="$work/home" \
        "$studio" "$work/$recipe" --run --cache "$work/cache" "$@" --quit >"$work/log" 2>&1 ||
        { cat "$work/log" >&2; exit 1; }
    echo "$out/$picture"
}

shot studio.json studio-scores.png --select limits --tab Scores --brush 12,45,46,100,180 --screenshot "$out/studio-scores.png"
shot studio.json studio-spectra.png --select limits --tab Spectra --brush 12,45,46,100,180 --screenshot-view "$out/studio-spectra.png"
for tab in Loadings Scree; do
    name=$(echo "$tab" | tr 'A-Z' 'a-z')
    shot studio.json "studio-$name.png" --select limits --tab "$tab" --screenshot-view "$out/studio-$name.png"
done
# The spectra brushed in the scores are ringed in the other pictures too.
shot studio.json studio-influence.png --select limits --tab Influence --brush 12,45,46,100,180 --screenshot-view "$out/studio-influence.png"
shot studio-all.json studio-graph.png --select contributions --tab Contributions --screenshot "$out/studio-graph.png"
shot studio-all.json studio-contributions.png --select contributions --tab Contributions --screenshot-view "$out/studio-contributions.png"
shot studio-all.json studio-validation.png --select validation --tab Validation --screenshot-view "$out/studio-validation.png"
shot studio-all.json studio-acceptance.png --select classify --tab Acceptance --screenshot-view "$out/studio-acceptance.png"
shot studio-all.json studio-coomans.png --select classify --tab Coomans --screenshot-view "$out/studio-coomans.png"
shot studio-all.json studio-confusion.png --select classify --tab Confusion --screenshot-view "$out/studio-confusion.png"
for tab in Predicted Validation Coefficients Intervals; do
    name=$(echo "$tab" | tr 'A-Z' 'a-z')
    shot studio-all.json "studio-pls-$name.png" --select pls --tab "$tab" --screenshot-view "$out/studio-pls-$name.png"
done
shot studio-all.json studio-pls-predict.png --select predict --tab Predicted --screenshot-view "$out/studio-pls-predict.png"
shot studio-all.json studio-preprocess.png --select prep --tab Spectra --screenshot-view "$out/studio-preprocess.png"
shot studio-all.json studio-plsda-membership.png --select plsda --tab "Membership B" --screenshot-view "$out/studio-plsda-membership.png"
shot studio-all.json studio-plsda-confusion.png --select assign --tab Confusion --screenshot-view "$out/studio-plsda-confusion.png"
