#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Runs the same commands with two builds of chemtk and compares what they
# wrote: every file of every output folder byte for byte (PNG pictures
# excepted, which may differ by rendering only; the output manifest, which
# records file times), what they printed and their exit status. A refactoring
# that changes none of the results passes.
#
#   sh scripts/compare_outputs.sh OLD_CHEMTK NEW_CHEMTK
#   sh scripts/compare_outputs.sh --revision REV NEW_CHEMTK   (builds REV first)
#
# Works in a temporary folder; prints each case, and the differences found.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/chemtk-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ "${1:-}" = "--revision" ]; then
    [ $# -eq 3 ] || { echo "usage: $0 --revision REV NEW_CHEMTK" >&2; exit 2; }
    echo "Building $2 in $work/old-source ..."
    git -C "$root" worktree add --detach "$work/old-source" "$2" >/dev/null
    cmake -S "$work/old-source" -B "$work/old-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCHEMTK_BUILD_TESTS=OFF -DCHEMTK_BUILD_BENCH=OFF >/dev/null
    cmake --build "$work/old-build" --target chemtk toolkitchemometrics >/dev/null
    old="$work/old-build/host/chemtk"
    [ -x "$old" ] || old="$work/old-build/cli/chemtk"
    new=$3
    trap 'git -C "$root" worktree remove --force "$work/old-source" 2>/dev/null; rm -rf "$work"' EXIT
else
    [ $# -eq 2 ] || { echo "usage: $0 OLD_CHEMTK NEW_CHEMTK | --revision REV NEW_CHEMTK" >&2; exit 2; }
    old=$1
    new=$2
fi
old=$(cd "$(dirname "$old")" && pwd)/$(basename "$old")
new=$(cd "$(dirname "$new")" && pwd)/$(basename "$new")

# The inputs: the bundled examples, and variants that take the readers'
# other paths (a transposed file, a missing value, a dataset pair).
data="$work/data"
mkdir -p "$data"
cp "$root"/examples/*.csv "$root/examples/recipe.json" "$data/"
/usr/bin/python3 - "$data" <<'EOF'
import csv, sys
folder = sys.argv[1]
rows = list(csv.reader(open(f"{folder}/spectra.csv")))
with open(f"{folder}/transposed.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["wavelength"] + [r[0] for r in rows[1:60]])
    for j in range(2, len(rows[0])):
        w.writerow([rows[0][j]] + [r[j] for r in rows[1:60]])
rows[5][10] = "NA"
rows[9][3] = ""
with open(f"{folder}/missing.csv", "w", newline="") as f:
    csv.writer(f).writerows(rows)
EOF

# One case per line: a name, then the arguments (DATA and OUT are replaced
# by the data folder and the case's output folder).
cases="$work/cases"
cat >"$cases" <<'EOF'
pca-plots|pca DATA/spectra.csv --out OUT --plots --color-by group
pca-data-driven|pca DATA/spectra.csv --out OUT --limits data-driven --contributions --plots --components 4
pca-validated|pca DATA/spectra.csv --out OUT --validate 5 --test DATA/new_spectra.csv --plots --preprocess snv,sg:11:2:1 --limits-for all --max-components 8 --json OUT/extra.json --with-spectra
pca-where|pca DATA/spectra.csv --out OUT --where group=A --id sample --label sample --pcs 1,3 --plots --confidence 0.9,0.999
pca-random-folds|pca DATA/spectra.csv --out OUT --validate 4 --folds random:7 --contributions all --quiet
pca-no-limits|pca DATA/spectra.csv --out OUT --limits none --components 2 --plots --size 500x400 --dpi 150
pca-transposed|pca DATA/transposed.csv --out OUT --transpose --plots
pca-missing|pca DATA/missing.csv --out OUT --missing drop-spectra
pca-missing-wavelengths|pca DATA/missing.csv --out OUT --missing drop-wavelengths --plots
pca-missing-refused|pca DATA/missing.csv --out OUT
import|import DATA/spectra.csv OUT/spectra.qvi
pca-dataset|pca OUT/../import/spectra.qvi --out OUT --components 3 --plots --color-by group
predict|predict --model OUT/../pca-plots/loadings.qvi --data DATA/new_spectra.csv --out OUT --plots --contributions all --color-by group
predict-chain|predict --model OUT/../pca-validated/loadings.qvi --data DATA/new_spectra.csv --out OUT --plots --components 3 --with-spectra
predict-data-driven|predict --model OUT/../pca-data-driven/loadings.qvi --data DATA/new_spectra.csv --out OUT --plots --contributions --components 4
predict-no-limits|predict --model OUT/../pca-no-limits/loadings.qvi --data DATA/new_spectra.csv --out OUT --components 2
simca-train|simca train DATA/spectra.csv --class group --out OUT --plots --preprocess snv --components 3
simca-train-two|simca train DATA/spectra.csv --class group --classes A,B --components A=2,4 --estimation robust --alpha 0.01 --out OUT --plots
simca-predict|simca predict --model OUT/../simca-train/simca.qvi --data DATA/new_spectra.csv --class group --out OUT --plots
simca-predict-two|simca predict --model OUT/../simca-train-two/simca.qvi --data DATA/new_spectra.csv --class group --out OUT --plots --json OUT/s.json
pls|pls DATA/calibration.csv --y moisture --validate 5 --test DATA/calibration_test.csv --plots --out OUT
pls-chain|pls DATA/calibration.csv --y moisture --components 3 --preprocess msc --scale-y --out OUT --plots
pls-predict|predict --model OUT/../pls/model.qvi --data DATA/calibration_test.csv --out OUT
pls-predict-chain|predict --model OUT/../pls-chain/model.qvi --data DATA/calibration_test.csv --out OUT
preprocess-csv|preprocess DATA/spectra.csv --chain msc,sg:15:2:1 --out OUT/treated.csv --plots --color-by group
preprocess-qvi|preprocess DATA/spectra.csv --chain range:1200-1500,snv,autoscale --out OUT/treated.qvi
export|export DATA/new_spectra.csv OUT/exported.csv --where group!=B
plot|plot DATA/spectra.csv --out OUT/spectra.png --color-by group --max-spectra 40
run|run DATA/recipe.json
usage-components|pca DATA/spectra.csv --out OUT --components 0
usage-contributions|pca DATA/spectra.csv --out OUT --limits none --contributions
bad-pcs|predict --model OUT/../pca-plots/loadings.qvi --data DATA/new_spectra.csv --out OUT --plots --pcs 1,200
bad-id|pca DATA/spectra.csv --out OUT --id nothing
nodes|nodes
help|pls --help
usage-validate|pca DATA/spectra.csv --out OUT --validate 0
usage-folds|pca DATA/spectra.csv --out OUT --validate 3 --folds random:x
usage-alpha|simca train DATA/spectra.csv --class group --out OUT --alpha 0.7
usage-size|plot DATA/spectra.csv --out OUT/s.png --size 10x10
EOF

# Runs every case with one binary into $work/$1 (its own cache): each
# case's files in out/CASE, what it printed in out/CASE.txt.
run_all() {
    binary=$1
    base="$work/$2"
    mkdir -p "$base/out"
    while IFS='|' read -r name arguments; do
        out="$base/out/$name"
        mkdir -p "$out"
        set -f
        # shellcheck disable=SC2086
        set -- $(echo "$arguments" | sed "s#DATA#$data#g; s#OUT#$out#g")
        set +f
        status=0
        (cd "$base" && "$binary" "$@" --cache "$base/cache" --yes) >"$out.stdout" 2>"$out.stderr" || status=$?
        {
            echo "exit $status"
            echo "--- stdout"
            sed "s#$base#BASE#g; s#$data#DATA#g" "$out.stdout"
            echo "--- stderr"
            sed "s#$base#BASE#g; s#$data#DATA#g" "$out.stderr"
        } >"$out.txt"
        rm -f "$out.stdout" "$out.stderr"
    done <"$cases"
    # The recipe writes beside itself.
    if [ -d "$data/out" ]; then
        mv "$data/out" "$base/out/run/written"
    fi
}

echo "Old: $old"
echo "New: $new"
run_all "$old" old
run_all "$new" new

differences=0
for name in $(cut -d'|' -f1 "$cases"); do
    if ! cmp -s "$work/old/out/$name.txt" "$work/new/out/$name.txt"; then
        echo "DIFFERENT $name: what it printed or its exit status"
        diff "$work/old/out/$name.txt" "$work/new/out/$name.txt" | head -20
        differences=$((differences + 1))
    fi
    files=$(cd "$work/old/out/$name" && find . -type f ! -name '*.png' ! -name '.chemtk-outputs.json' | sort)
    newfiles=$(cd "$work/new/out/$name" && find . -type f ! -name '*.png' ! -name '.chemtk-outputs.json' | sort)
    if [ "$files" != "$newfiles" ]; then
        echo "DIFFERENT $name: the files written"
        printf '%s\n' "$files" >"$work/a"
        printf '%s\n' "$newfiles" >"$work/b"
        diff "$work/a" "$work/b" || true
        differences=$((differences + 1))
    fi
    for file in $files; do
        [ -f "$work/new/out/$name/$file" ] || continue
        cmp -s "$work/old/out/$name/$file" "$work/new/out/$name/$file" && continue
        # A model names the cached selection it was made from, which lies
        # in each run's own cache: that path aside, the files must agree.
        sed "s#$work/old/#BASE/#g" "$work/old/out/$name/$file" >"$work/a"
        sed "s#$work/new/#BASE/#g" "$work/new/out/$name/$file" >"$work/b"
        if ! cmp -s "$work/a" "$work/b"; then
            echo "DIFFERENT $name: $file"
            differences=$((differences + 1))
        fi
    done
    pngs=$(cd "$work/old/out/$name" && find . -type f -name '*.png' | sort)
    newpngs=$(cd "$work/new/out/$name" && find . -type f -name '*.png' | sort)
    if [ "$pngs" != "$newpngs" ]; then
        echo "DIFFERENT $name: the pictures drawn"
        differences=$((differences + 1))
    fi
    count=$(printf '%s\n' "$files" | grep -c . || true)
    echo "case $name: $count files compared"
done
if [ "$differences" -gt 0 ]; then
    echo "$differences differences"
    exit 1
fi
echo "Every case wrote and printed the same."
