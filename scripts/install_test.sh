#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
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

# Release with debug information, which the -dbgsym packages take.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DCHEMTK_BUILD_TESTS=OFF \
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
# Installed for /usr, the programs carry no library search path (the
# system's library folder needs none): the staged library is named instead.
export LD_LIBRARY_PATH="$libdir"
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
unset LD_LIBRARY_PATH

# The Debian packages: the library split as Debian splits one, each package
# judged by lintian as Debian's own are.
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && cpack -G DEB >"$work/cpack.txt" 2>&1) || { cat "$work/cpack.txt"; fail "cpack -G DEB failed"; }
version=2019.2-1
packages="libchemtkcore2019 libchemtk-dev chemtk chemtk-studio"
[ -x "$build/distributed/chemtk-mpi" ] && packages="$packages chemtk-mpi"
debs=""
for package in $packages; do
    deb="$build/${package}_${version}_amd64.deb"
    [ -f "$deb" ] || fail "cpack made no $(basename "$deb")"
    # The development package holds no program or library to strip.
    [ "$package" = libchemtk-dev ] || [ -f "$build/${package}-dbgsym_${version}_amd64.ddeb" ] \
        || fail "cpack made no debug symbols for $package"
    debs="$debs $deb"
    dpkg-deb --info "$deb" >"$work/info.txt"
    dpkg-deb --contents "$deb" >"$work/contents.txt"
    grep -q "^ Maintainer: .*<[^@]*@[^@]*\.[a-z]*>" "$work/info.txt" && ! grep -q "localhost" "$work/info.txt" \
        || { cat "$work/info.txt"; fail "$package has no real maintainer address"; }
    for file in "./usr/share/doc/$package/copyright" "./usr/share/doc/$package/changelog.Debian.gz"; do
        grep -q " $file\$" "$work/contents.txt" || fail "$package lacks $file"
    done
    if [ "$package" != libchemtkcore2019 ]; then
        grep -q "Depends:.*libchemtkcore2019 (= $version)" "$work/info.txt" \
            || { cat "$work/info.txt"; fail "$package does not depend on the library of its own version"; }
    fi
    # What each package holds, what it must not, and what it depends on
    # (found by dpkg-shlibdeps).
    needs=""
    case $package in
    libchemtkcore2019) has="libchemtkcore.so.2019 libchemtkcore.so.2019.2 /chemtk/plugins/libtoolkitchemometrics.so"
        hasnot="libchemtkcore\.so[[:space:]]-> /usr/bin/ /usr/include/"
        needs="libqt5core5a liblapacke libopenblas"
        dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$work/control.txt"
        grep -q "triggers" "$work/control.txt" || fail "$package has no ldconfig trigger"
        ! grep -Eq "postinst|postrm" "$work/control.txt" || fail "$package still has maintainer scripts" ;;
    libchemtk-dev) has="libchemtkcore\.so[[:space:]]-> ./usr/include/chemtk/plugin/toolkit.h /cmake/Chemtk/ChemtkConfig.cmake"
        hasnot="/libchemtkcore\.so\.2019 /usr/bin/" ;;
    chemtk) has="./usr/bin/chemtk\$ ./usr/share/man/man1/chemtk.1.gz ./usr/share/doc/chemtk/README.md ./usr/share/doc/chemtk/examples/spectra.csv"
        hasnot="chemtk-mpi chemtk-studio libchemtkcore /usr/include/" ;;
    chemtk-studio) needs="libqnodeeditor2"
        has="./usr/bin/chemtk-studio ./usr/share/man/man1/chemtk-studio.1.gz ./usr/share/applications/chemtk-studio.desktop"
        hasnot="libchemtkcore /usr/bin/chemtk\$" ;;
    chemtk-mpi) has="./usr/bin/chemtk-mpi ./usr/share/man/man1/chemtk-mpi.1.gz"
        hasnot="libchemtkcore /usr/bin/chemtk\$" ;;
    esac
    for file in $has; do
        grep -q "$file" "$work/contents.txt" || fail "$package lacks $file"
    done
    for library in $needs; do
        grep -q "Depends:.*$library" "$work/info.txt" || { cat "$work/info.txt"; fail "$package does not depend on $library"; }
    done
    for file in $hasnot; do
        ! grep -q "$file" "$work/contents.txt" || fail "$package holds $file, which belongs elsewhere"
    done
done
# Every error and warning fails; an override says why in its file
# (packaging/lintian/PACKAGE).
lintian --fail-on error,warning --display-info $debs "$build"/*-dbgsym_${version}_amd64.ddeb >"$work/lintian.txt" 2>&1 \
    || { cat "$work/lintian.txt"; fail "lintian found errors or warnings"; }

# Installed into the system and removed again, as root on a machine without
# chemtk installed: the host project builds against the installed
# libchemtk-dev alone, and removing the packages leaves none of their files.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' $packages 2>/dev/null | grep -c "install ok installed" || true)
if [ "$(id -u)" -eq 0 ] && [ "$installed" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $debs >"$work/apt.txt" 2>&1 \
        || { cat "$work/apt.txt"; fail "apt-get install of the packages failed"; }
    for package in $packages; do dpkg -L "$package"; done | sort -u >"$work/files.txt"
    /usr/bin/chemtk --version | grep -q "^chemtk 2019.2 " || fail "the packaged chemtk does not run"
    cmake -S "$root/examples/host-project" -B "$work/syshost" -G Ninja >/dev/null \
        && cmake --build "$work/syshost" >/dev/null && "$work/syshost/tinyhost" >"$work/syshost.txt" \
        || fail "the host project does not build against the installed libchemtk-dev"
    grep -q "Calculate PCA: 6 components; eigenvalues" "$work/syshost.txt" || fail "the host built on the packages gave nothing"
    DEBIAN_FRONTEND=noninteractive apt-get remove -y $packages >"$work/apt.txt" 2>&1 \
        || { cat "$work/apt.txt"; fail "apt-get remove of the packages failed"; }
    left=$(while read -r path; do
        if [ -f "$path" ] || [ -L "$path" ]; then echo "$path"; fi
    done <"$work/files.txt")
    [ -z "$left" ] || fail "removing the packages left: $left"
    # Nothing kept for a purge either (the packages have no configuration files).
    dpkg -l $packages 2>/dev/null | grep -E "^(ii|rc|i[UFHW])" && fail "the packages are not wholly removed"
    echo "install test: installed, used and removed cleanly: $packages"
else
    echo "install test: not installing into the system (not root, or chemtk is installed already)"
fi
echo "install test: passed ($packages)"
