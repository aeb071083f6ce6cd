#!/usr/bin/env bash
# Makes every artifact of a release into OUT, from fresh builds in WORK:
# the .deb (native preset), the static archives for x86-64 and aarch64 and
# the .rpm (static-* presets), the Windows .zip (win32) and the source
# archive, then OUT/SHA256SUMS. With the same sources and SOURCE_DATE_EPOCH
# (the last commit's time when not given), OUT is the same byte for byte.
# Run by `cmake --workflow --preset release`.
# Usage: release.sh SOURCE_DIR WORK_DIR OUT_DIR
set -euo pipefail

src=$1
work=$2/builds
out=$3
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct) ||
    { echo "release: set SOURCE_DATE_EPOCH (no git history here)" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
# Each artifact's times are those of SOURCE_DATE_EPOCH; the zip's are local.
export TZ=UTC
jobs=$(nproc)

say() { printf '\n=== release: %s\n' "$*"; }

rm -rf "$work" "$out"
mkdir -p "$work" "$out"

# build PRESET: configures a fresh tree in WORK/PRESET, without tests, and
# builds it.
build() {
  say "$1"
  cmake -S "$src" --preset "$1" -B "$work/$1" -DBUILD_TESTING=OFF \
    -DREAPIT_WERROR=ON >/dev/null
  cmake --build "$work/$1" -j "$jobs"
}
# pack PRESET GENERATOR [cpack args]: packs it, into WORK/PRESET/packages.
pack() {
  (cd "$work/$1" && cpack -G "$2" -B "$work/$1/packages" "${@:3}" >/dev/null)
}

build native
pack native DEB
cp "$work"/native/packages/reapit_*.deb "$out/"
(cd "$work/native" && cpack --config CPackSourceConfig.cmake \
  -B "$work/source" >/dev/null)
cp "$work"/source/reapit-*.tar.gz "$out/"

for arch in x86_64 aarch64; do
  build "static-$arch"
  cmake --build "$work/static-$arch" --target archive
  cp "$work/static-$arch"/packages/reapit-*-linux.tar.gz "$out/"
done
pack static-x86_64 RPM
cp "$work"/static-x86_64/packages/reapit-*.rpm "$out/"

build win32
pack win32 ZIP
cp "$work"/win32/packages/reapit-*-win32.zip "$out/"

(cd "$out" && LC_ALL=C sha256sum -- * >SHA256SUMS)
say "done: $out"
cat "$out/SHA256SUMS"
