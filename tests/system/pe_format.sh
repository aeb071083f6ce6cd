#!/usr/bin/env bash
# Checks that the Windows binary is a console program of the expected kind
# that imports from no DLL but the two every Windows has, and that it carries
# the version resource Windows shows under Properties, for this version.
# Usage: pe_format.sh OBJDUMP REAPIT_EXE FORMAT VERSION
#   FORMAT is pei-i386 or pei-x86-64.
set -uo pipefail

objdump=$1
exe=$2
format=$3
version=$4

fail() {
  echo "FAIL [pe_format]: $*" >&2
  exit 1
}

headers=$("$objdump" -p "$exe") || fail "$objdump cannot read $exe"
grep -q "file format $format\$" <<<"$headers" ||
  fail "not $format: $(grep 'file format' <<<"$headers")"
grep -Eq '^Subsystem[[:space:]]+0+3\b' <<<"$headers" ||
  fail "not a console program: $(grep '^Subsystem' <<<"$headers")"

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort -u)
expected=$(printf '%s\n' KERNEL32.dll msvcrt.dll)
[[ $imports == "$expected" ]] ||
  fail "imports from: $(tr '\n' ' ' <<<"$imports")"

# The resource directory's first level is the type: 16 is a version.
resources=$(sed -n '/^The .rsrc Resource Directory section:/,/^$/p' <<<"$headers")
grep -Eq '^[0-9a-f]+ +Entry: ID: 0x0*10,' <<<"$resources" ||
  fail "no version resource: ${resources:-no .rsrc section}"
# Its strings are UTF-16: each key, then its value.
strings=$(strings -e l "$exe")
value_of() { grep -x -A1 "$1" <<<"$strings" | sed -n 2p; }
for key_value in ProductName=Reapit ProductVersion="$version" \
  FileVersion="$version" OriginalFilename=reapit.exe; do
  key=${key_value%%=*}
  [[ $(value_of "$key") == "${key_value#*=}" ]] ||
    fail "$key is '$(value_of "$key")', not '${key_value#*=}'"
done
[[ $(value_of LegalCopyright) == *"MIT License"* ]] ||
  fail "LegalCopyright is '$(value_of LegalCopyright)'"
echo "PASS [pe_format]"
