#!/usr/bin/env bash
# Holds the .deb to Debian's policy (lintian, pedantic, with no error or
# warning), installs it as a user would, runs reapit from the PATH on real
# files, reads its man page, and removes the package again. Needs root.
# Usage: install_deb.sh PATH_TO_DEB
set -euo pipefail

deb=$(realpath "$1")
fail() {
  echo "FAIL [deb]: $*" >&2
  exit 1
}

# Every tag lintian shows is printed; an error or a warning fails.
tags=$(lintian -I --pedantic --fail-on error,warning "$deb" 2>&1) ||
  fail "lintian: $tags"
[[ -z $tags ]] || printf 'lintian notes:\n%s\n' "$tags"
version=$(dpkg-deb -f "$deb" Version)

if grep -q installed <(dpkg-query -W -f '${Status}' reapit 2>/dev/null); then
  fail "reapit is installed already; remove it first, this test will not"
fi
work=$(mktemp -d)
trap 'dpkg -r reapit >/dev/null 2>&1; rm -rf "$work"' EXIT

# Some images keep man pages out of every package (path-exclude in
# /etc/dpkg/dpkg.cfg.d); let this one through, as a user reading it would.
dpkg --path-include='/usr/share/man/man1/reapit.1*' \
  --path-include='/usr/share/doc/reapit/*' -i "$deb" >/dev/null

[[ $(command -v reapit) == /usr/bin/reapit ]] ||
  fail "reapit on the PATH is '$(command -v reapit)'"
touch "$work/a"
out=$(cd / && reapit "$work" 1 a missing)
[[ $out == "$(printf 'Gave up without deleting:\n\t%s/missing' "$work")" ]] ||
  fail "reapit printed: $out"
[[ ! -e $work/a ]] || fail "reapit left $work/a"

# The version, wherever a user may look for it: the package database and
# the program itself; the manual's footer follows.
[[ $(dpkg-query -W reapit) == "reapit	$version" ]] ||
  fail "dpkg-query -W reapit gives '$(dpkg-query -W reapit)'"
# Not piped into grep -q: under pipefail, strings killed by SIGPIPE once grep
# has its line would fail the check whenever more follows that line.
grep -qx "reapit $version" <(strings /usr/bin/reapit) ||
  fail "/usr/bin/reapit holds no line 'reapit $version'"

[[ $(man -w reapit) == /usr/share/man/man1/reapit.1* ]] ||
  fail "man finds '$(man -w reapit)'"
page=$(MANWIDTH=80 man reapit 2>&1) || fail "man reapit: $page"
grep -q '^NAME' <<<"$page" && grep -Eq 'reapit +- +delete +files' <<<"$page" &&
  grep -q '^EXIT STATUS' <<<"$page" || fail "man reapit printed: $page"
grep -Eq "^reapit $version +[0-9-]+ +REAPIT\(1\)\$" <<<"$page" ||
  fail "the manual's footer does not give version $version: $(tail -1 <<<"$page")"
# The completions, where each shell finds them by itself.
completions=(/usr/share/bash-completion/completions/reapit
  /usr/share/zsh/vendor-completions/_reapit
  /usr/share/fish/vendor_completions.d/reapit.fish)
for file in "${completions[@]}"; do
  [[ -f $file ]] || fail "no $file"
done
for shell in bash zsh fish; do
  bash "$(dirname "$0")/completions.sh" "$shell" || fail "completions in $shell"
done

grep -q '^License: Expat$' /usr/share/doc/reapit/copyright ||
  fail "no licence in /usr/share/doc/reapit/copyright"
zgrep -q "^reapit ($version) " /usr/share/doc/reapit/changelog.gz ||
  fail "changelog.gz has no entry for $version"

dpkg -r reapit >/dev/null
hash -r
for file in /usr/bin/reapit /usr/share/man/man1/reapit.1.gz \
  /usr/share/doc/reapit "${completions[@]}"; do
  [[ ! -e $file ]] || fail "dpkg -r left $file behind"
done
echo "PASS [deb]"
