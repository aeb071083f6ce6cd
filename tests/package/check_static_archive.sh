#!/usr/bin/env bash
# Packs a static build with the release's own script, unpacks the archive
# into OUT and checks it: one folder NAME holding README, LICENSE, NEWS, the
# program, its manual and the completions, nothing else; a program for ARCH
# that needs no shared library (no program interpreter, no NEEDED entry),
# position-independent and with its relocations read-only, that carries its
# version; the same archive when packed again. The system cases then run
# OUT/NAME/bin/reapit.
# Usage: check_static_archive.sh PACK_SCRIPT BUILD_DIR NAME OUT ARCH VERSION
set -uo pipefail

pack=$1 build=$2 name=$3 out=$4 arch=$5 version=$6
fail() {
  echo "FAIL [static archive]: $*" >&2
  exit 1
}

rm -rf "$out" && mkdir -p "$out/first" "$out/second" || fail "cannot make $out"
bash "$pack" "$build" "$name" "$out/first" || fail "packing"
bash "$pack" "$build" "$name" "$out/second" || fail "packing again"
cmp "$out/first/$name.tar.gz" "$out/second/$name.tar.gz" ||
  fail "packed twice, the archives differ"
tar -xzf "$out/first/$name.tar.gz" -C "$out" || fail "cannot unpack"

listed=$(cd "$out" && find "$name" -type f | LC_ALL=C sort)
expected=$(printf "$name/%s\n" LICENSE NEWS README bin/reapit \
  share/bash-completion/completions/reapit \
  share/fish/vendor_completions.d/reapit.fish share/man/man1/reapit.1.gz \
  share/zsh/site-functions/_reapit)
[[ $listed == "$expected" ]] || fail "holds: $listed"
owners=$(tar -tvzf "$out/first/$name.tar.gz" | awk '{ print $2 }' | sort -u)
[[ $owners == 0/0 ]] || fail "owned by $owners"

program=$out/$name/bin/reapit
headers=$(LC_ALL=C readelf -lhd "$program") || fail "readelf: $headers"
machine=$(grep -E '^ +Machine:' <<<"$headers")
case $arch in
  x86_64) [[ $machine == *X86-64* ]] || fail "not for $arch: $machine" ;;
  aarch64) [[ $machine == *AArch64* ]] || fail "not for $arch: $machine" ;;
  *) fail "no check for $arch" ;;
esac
! grep -q 'INTERP' <<<"$headers" || fail "it asks for a program interpreter"
! grep -q '(NEEDED)' <<<"$headers" || fail "it needs a shared library"
grep -Eq '^ +Type: +DYN' <<<"$headers" || fail "not position-independent"
grep -q 'GNU_RELRO' <<<"$headers" && grep -q 'BIND_NOW' <<<"$headers" ||
  fail "relocations are not made read-only at start"
# Not piped into grep -q, whose early exit would fail readelf under pipefail
# and so pass the check.
sections=$(LC_ALL=C readelf -S "$program") || fail "readelf -S: $sections"
! grep -q '\.debug_' <<<"$sections" || fail "not stripped"
strings -a "$program" | grep -x "reapit $version" >/dev/null ||
  fail "holds no line 'reapit $version'"
zcat "$out/$name/share/man/man1/reapit.1.gz" |
  grep "^\.TH REAPIT 1 .*reapit $version" >/dev/null ||
  fail "the manual is not that of $version"
echo "PASS [static archive]"
