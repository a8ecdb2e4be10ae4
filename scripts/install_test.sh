#!/bin/sh
# Installs a release build into a temporary DESTDIR and uses it with no build
# tree around: the installed chemtk runs on the bundled sample, and a tiny
# host project outside the tree (examples/host-project) finds the package
# with find_package(Chemtk), loads the installed plug-in and runs Calculate
# PCA. Then CPack makes the Debian package, whose control data and contents
# are checked. Exits non-zero on the first failure.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-install}
work=$(mktemp -d "${TMPDIR:-/tmp}/chemtk-install.XXXXXX")
away=""
cleanup() {
    [ -n "$away" ] && [ -d "$away" ] && mv "$away" "$build"
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHEMTK_BUILD_TESTS=OFF \
    -DCHEMTK_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build"
DESTDIR="$work/root" cmake --install "$build" >/dev/null
prefix="$work/root/usr"

# lib, or Debian's multiarch lib/x86_64-linux-gnu under /usr.
libdir=$(dirname "$(find "$prefix/lib" -name 'libchemtkcore.so' | head -n 1)")
[ -n "$libdir" ] && [ "$libdir" != "." ] || fail "libchemtkcore.so is not installed"
for file in bin/chemtk include/chemtk/plugin/toolkit.h include/chemtk/data/matrix.h \
        include/chemtk/libsgraph/node.h share/doc/chemtk/README.md share/doc/chemtk/docs/formats.md \
        share/doc/chemtk/docs/images/first-scores.png share/doc/chemtk/examples/spectra.csv \
        share/man/man1/chemtk.1.gz bin/chemtk-studio share/applications/chemtk-studio.desktop \
        share/icons/hicolor/scalable/apps/chemtk-studio.svg share/doc/chemtk/examples/studio.json; do
    [ -e "$prefix/$file" ] || fail "$file is not installed"
done
for file in cmake/Chemtk/ChemtkConfig.cmake cmake/Chemtk/ChemtkConfigVersion.cmake chemtk/plugins/libtoolkitchemometrics.so \
        libchemtkcore.so.2019 libchemtkcore.so.2019.2; do
    [ -e "$libdir/$file" ] || fail "$libdir/$file is not installed"
done
objdump -p "$libdir/libchemtkcore.so" | grep -q "SONAME *libchemtkcore.so.2019" || fail "no SONAME"
if objdump -p "$prefix/bin/chemtk" | grep -E "R(UN)?PATH" | grep -q "$build"; then
    fail "the installed chemtk still looks into the build tree"
fi

# What the runs below write anywhere under the prefix is newer than this.
touch "$work/installed"
sleep 1

# No build tree around: it is moved away while the installed files run.
away="$build.away-$$"
mv "$build" "$away"
unset CHEMTK_PLUGIN
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export QT_QPA_PLATFORM=offscreen
"$prefix/bin/chemtk" --version | grep -q "^chemtk 2019.2 (toolkit 201902.00)" || fail "chemtk --version"
"$prefix/bin/chemtk" pca "$prefix/share/doc/chemtk/examples/spectra.csv" --out "$work/pca" --plots --quiet \
    || fail "the installed chemtk pca failed"
for file in loadings.csv scored.csv loadings.qvi scores.png scores.svg; do
    [ -s "$work/pca/$file" ] || fail "the installed chemtk wrote no $file"
done
# The installed studio finds the installed plug-in and runs the example
# recipe (copied where it may write its output).
mkdir -p "$work/studio"
cp "$prefix/share/doc/chemtk/examples/studio.json" "$prefix/share/doc/chemtk/examples/spectra.csv" "$work/studio/"
"$prefix/bin/chemtk-studio" --version | grep -q "2019.2" || fail "chemtk-studio --version"
"$prefix/bin/chemtk-studio" "$work/studio/studio.json" --run --quit --screenshot "$work/studio/window.png" \
    >/dev/null 2>&1 || fail "the installed chemtk-studio could not run the example recipe"
[ -s "$work/studio/out/studio/judged.csv" ] && [ -s "$work/studio/window.png" ] \
    || fail "the installed chemtk-studio wrote no result or screenshot"
# Nothing was written under the prefix at run time.
[ -z "$(find "$work/root" -newer "$work/installed")" ] || fail "chemtk wrote into the install prefix"

cmake -S "$root/examples/host-project" -B "$work/host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host" >/dev/null
"$work/host/tinyhost" >"$work/tinyhost.txt" || { cat "$work/tinyhost.txt"; fail "the tiny host failed"; }
grep -q 'PCANode "Calculate PCA"' "$work/tinyhost.txt" || fail "the tiny host lists no Calculate PCA"
grep -q "Calculate PCA: 6 components; eigenvalues" "$work/tinyhost.txt" || fail "the tiny host's PCA gave nothing"
cat "$work/tinyhost.txt"
mv "$away" "$build"
away=""

# The Debian package(s).
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$build"/chemtk_2019.2_*.deb)
dpkg-deb --info "$deb" >"$work/info.txt"
for field in "Package: chemtk" "Version: 2019.2" "Depends:.*libqt5core5a" "Depends:.*libqnodeeditor2" "Depends:.*libopenblas0|Depends:.*libopenblas" \
        "Depends:.*liblapacke"; do
    grep -Eq "$field" "$work/info.txt" || { cat "$work/info.txt"; fail "the package's control data lacks $field"; }
done
dpkg-deb --contents "$deb" >"$work/contents.txt"
for file in ./usr/bin/chemtk ./usr/bin/chemtk-studio ./usr/share/applications/chemtk-studio.desktop \
        "/chemtk/plugins/libtoolkitchemometrics.so" /cmake/Chemtk/ChemtkConfig.cmake \
        ./usr/include/chemtk/plugin/toolkit.h ./usr/share/doc/chemtk/README.md; do
    grep -q "$file" "$work/contents.txt" || fail "the package lacks $file"
done
if grep -q "chemtk-mpi" "$work/contents.txt"; then
    fail "chemtk-mpi belongs in its own package"
fi
echo "install test: passed ($(basename "$deb"))"
