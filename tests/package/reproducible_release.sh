#!/usr/bin/env bash
# Checks a release folder made by `cmake --workflow --preset release`: its
# SHA256SUMS holds, and the release made again from scratch, from its own
# source archive unpacked in another folder (no build, object or package of
# the first one reused), with the same SOURCE_DATE_EPOCH, is the same byte
# for byte.
# Usage: SOURCE_DATE_EPOCH=... reproducible_release.sh RELEASE_DIR
set -uo pipefail

release=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL [reproducible_release]: $*" >&2
  exit 1
}

[[ -n ${SOURCE_DATE_EPOCH:-} ]] ||
  fail "SOURCE_DATE_EPOCH is not set: a release made without it holds the time it was made"
(cd "$release" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not hold"
sources=$(cd "$release" && ls reapit-[0-9]*[0-9].tar.gz) || fail "no source archive"
tar -xzf "$release/$sources" -C "$work" || fail "cannot unpack $sources"
top=$work/${sources%.tar.gz}
said=$(cd "$top" && cmake --workflow --preset release 2>&1) ||
  fail "the release from the source archive: $said"
again=$top/build/release
if ! diff -r "$release" "$again" >&2; then
  diff "$release/SHA256SUMS" "$again/SHA256SUMS" >&2
  fail "made again from $sources, the release differs (above)"
fi
echo "PASS [reproducible_release]: $(wc -l <"$release/SHA256SUMS") artifacts, the same"
