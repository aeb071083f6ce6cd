#!/usr/bin/env bash
# Packs a static build into OUT/NAME.tar.gz: a folder NAME holding the
# program stripped as `cmake --install --strip` leaves it, its manual and
# completions (the component `program`) and README, LICENSE and NEWS (the
# component `archive`). The same build and SOURCE_DATE_EPOCH give the same
# archive, byte for byte: names in byte order, owned by 0, modes made
# plain, every time that epoch, and gzip told to record no name or time.
# Usage: static_archive.sh BUILD_DIR NAME OUT_DIR
set -euo pipefail

build=$1
name=$2
out=$3
: "${SOURCE_DATE_EPOCH:?is not set: an archive made without it holds the time it was made}"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --strip --component program --prefix "$stage/$name" >/dev/null
cmake --install "$build" --component archive --prefix "$stage/$name" >/dev/null
mkdir -p "$out"
LC_ALL=C tar -C "$stage" --format=gnu --sort=name --owner=0 --group=0 \
  --numeric-owner --mode='u=rwX,go=rX' --mtime="@$SOURCE_DATE_EPOCH" \
  -cf - "$name" | gzip -9 -n >"$out/$name.tar.gz.part"
mv "$out/$name.tar.gz.part" "$out/$name.tar.gz"
