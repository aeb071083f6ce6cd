#!/usr/bin/env bash
# Makes the source tarball as `cpack --preset source` does and checks that
# it holds the sources only: in a git checkout, exactly the files git
# tracks or would track, and nothing from any build folder; and that the
# tree it unpacks to configures.
# Usage: source_tarball.sh CPACK_SOURCE_CONFIG SOURCE_DIR VERSION
set -uo pipefail

config=$(realpath "$1")
top=$(realpath "$2")
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL [source_tarball]: $*" >&2
  exit 1
}

said=$(cd "$work" && cpack --config "$config" -B "$work/out" 2>&1) ||
  fail "cpack: $said"
tarball=$work/out/reapit-$version.tar.gz
[[ -f $tarball ]] || fail "no $tarball: $said"
listed=$(tar tzf "$tarball" | grep -v '/$' | sort) || fail "cannot list it"
[[ $(cut -d/ -f1 <<<"$listed" | sort -u) == "reapit-$version" ]] ||
  fail "not all in one folder reapit-$version"
held=$(sed "s|^reapit-$version/||" <<<"$listed")
! grep -E '^(build|\.git)(/|$)' <<<"$held" || fail "it holds the above"

if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  sources=$(cd "$top" && git ls-files -co --exclude-standard |
    while IFS= read -r file; do [[ -e $file ]] && printf '%s\n' "$file"; done |
    sort)
  diff <(echo "$sources") <(echo "$held") >&2 ||
    fail "it differs from the files git knows (< only there, > only in it)"
fi

tar xzf "$tarball" -C "$work" || fail "cannot unpack it"
said=$(cmake -S "$work/reapit-$version" -B "$work/build" -DBUILD_TESTING=OFF 2>&1) ||
  fail "the unpacked sources do not configure: $said"
echo "PASS [source_tarball]"
