#!/usr/bin/env bash
# Checks the Windows .zip: one folder holding nothing but a 32-bit console
# program that needs no DLL beyond Windows' own and carries its version, a
# README and the licence, both with Windows line ends.
# Usage: check_zip.sh ZIP (named reapit-VERSION-win32.zip, as CPack names it)
set -uo pipefail

zip=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL [zip]: $*" >&2
  exit 1
}

cd "$work" && cmake -E tar xf "$zip" || fail "cannot unpack $zip"
folder=$(basename "$zip" .zip)
version=${folder#reapit-}
version=${version%-win32}
listed=$(find . -type f | sort)
[[ $listed == "$(printf "./$folder/%s\n" LICENSE.txt README.txt reapit.exe)" ]] ||
  fail "holds: $listed"
bash "$here/../system/pe_format.sh" i686-w64-mingw32-objdump \
  "$folder/reapit.exe" pei-i386 "$version" || fail "reapit.exe is not as built"
for text in README.txt LICENSE.txt; do
  lines=$(wc -l <"$folder/$text")
  crlf=$(grep -c $'\r$' "$folder/$text")
  ((lines > 0 && lines == crlf)) ||
    fail "$text: $crlf of $lines lines end in CR LF"
done
grep -q '^Copyright (c) [0-9]* Reapit developers' "$folder/LICENSE.txt" ||
  fail "LICENSE.txt names no copyright holder"
echo "PASS [zip]"
