#!/usr/bin/env bash
# Makes the Debian changelog from a NEWS of several entries, as the build
# does from the real one, and has dpkg read it back: every entry there, in
# order, with its items and a date whose weekday dpkg agrees with. A NEWS
# that is not in shape, or whose newest entry is not this version's, stops
# the build.
# Usage: news_changelog.sh PATH_TO_NEWS_CMAKE
set -uo pipefail

module=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL [news_changelog]: $*" >&2
  exit 1
}

# Writes the changelog of the NEWS in $1, built as version $2, to
# $work/changelog.
make_changelog() {
  cat >"$work/make.cmake" <<CMAKE
set(PROJECT_VERSION "$2")
include("$module")
reapit_changelog_from_news("$1" "A Maintainer <a@example.org>"
  "$work/changelog" date)
message(STATUS "newest: \${date}")
CMAKE
  cmake -P "$work/make.cmake" 2>&1
}

# Dates on each side of a leap day, the turn of a year and of a century.
dates=(2100-03-01 2024-02-29 2000-01-01 1999-12-31)
versions=(4.0.0 3.1.0 3.0.0 2.0.0)
for i in "${!dates[@]}"; do
  printf 'reapit %s (%s)\n\n  * Change %d; the second [one].\n    Its detail.\n\n' \
    "${versions[i]}" "${dates[i]}" "$i"
done | sed '$d' >"$work/NEWS"

said=$(make_changelog "$work/NEWS" 4.0.0) || fail "cmake: $said"
[[ $said == *"newest: 2100-03-01"* ]] || fail "the newest date is not given: $said"
parsed=$(dpkg-parsechangelog -l "$work/changelog" --all --format rfc822 2>&1 \
  >"$work/parsed") || fail "dpkg-parsechangelog: $parsed"
[[ -z $parsed ]] || fail "dpkg-parsechangelog warns: $parsed"
mapfile -t got_versions < <(sed -n 's/^Version: //p' "$work/parsed")
mapfile -t got_dates < <(sed -n 's/^Date: //p' "$work/parsed")
[[ ${got_versions[*]} == "${versions[*]}" ]] ||
  fail "versions ${got_versions[*]}, not ${versions[*]}"
for i in "${!dates[@]}"; do
  expected=$(LC_ALL=C date -u -R -d "${dates[i]}")
  [[ ${got_dates[i]} == "$expected" ]] ||
    fail "${versions[i]} is dated '${got_dates[i]}', not '$expected'"
  grep -qF "  * Change $i; the second [one].
    Its detail." "$work/changelog" || fail "the items of ${versions[i]} are lost"
done

# What must stop the build, each with the NEWS that causes it.
for heading in "reapit 3.9.0 (2024-02-29)" "reapit 4.0.0 (29 Feb 2024)" \
  "Changes in 4.0.0"; do
  printf '%s\n\n  * A change.\n' "$heading" >"$work/NEWS"
  if said=$(make_changelog "$work/NEWS" 4.0.0); then
    fail "a NEWS starting '$heading' was taken: $(cat "$work/changelog")"
  fi
  [[ $said == *"NEWS: "* ]] || fail "no word on what is wrong with NEWS: $said"
done
echo "PASS [news_changelog]"
