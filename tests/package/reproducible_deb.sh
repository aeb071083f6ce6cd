#!/usr/bin/env bash
# Builds the package again from the same sources in a folder of its own,
# without the tests, and checks that it is the same, byte for byte, as the
# .deb given, which must have been made with the same SOURCE_DATE_EPOCH.
# Usage: SOURCE_DATE_EPOCH=... reproducible_deb.sh PATH_TO_DEB
set -uo pipefail

deb=$(realpath "$1")
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL [reproducible_deb]: $*" >&2
  exit 1
}

[[ -n ${SOURCE_DATE_EPOCH:-} ]] ||
  fail "SOURCE_DATE_EPOCH is not set: a package made without it holds the time it was made"
said=$(cmake -S "$top" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF 2>&1 && cmake --build "$work/build" 2>&1 &&
  cd "$work/build" && cpack -G DEB -B "$work/packages" 2>&1) ||
  fail "the second build: $said"
again=("$work"/packages/reapit_*.deb)
[[ -f ${again[0]} ]] || fail "no .deb from the second build: $said"
if ! cmp -s "$deb" "${again[0]}"; then
  # Say where they differ: in the files, their metadata, or the archive.
  dpkg-deb -R "$deb" "$work/first" && dpkg-deb -R "${again[0]}" "$work/second"
  diff -r "$work/first" "$work/second" >&2
  diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "${again[0]}") >&2
  fail "the .deb built again in another folder differs from $deb"
fi
echo "PASS [reproducible_deb]"
