#!/usr/bin/env bash
# Holds the .rpm to rpmlint (no error, less what rpmlint.toml says is by
# design; every note printed), installs it
# into a scratch root as a Fedora, RHEL or openSUSE machine would install
# it (rpm --root, without the dependency checks a Debian host cannot
# answer), and runs the program installed there, on real files.
# Usage: install_rpm.sh PATH_TO_RPM
set -uo pipefail

rpm_file=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL [rpm]: $*" >&2
  exit 1
}

if command -v rpmlint >/dev/null; then
  notes=$(rpmlint -c "$(dirname "$0")/rpmlint.toml" "$rpm_file" 2>&1)
  printf 'rpmlint:\n%s\n' "$notes"
  grep -Eq '^ *[0-9]+ packages and [0-9]+ specfiles checked; 0 errors' <<<"$notes" ||
    fail "rpmlint found errors"
else
  echo "no rpmlint here: the .rpm is not linted"
fi

version=$(rpm -qp --qf '%{VERSION}' "$rpm_file") || fail "rpm -qp"
root=$work/root
mkdir -p "$root"
said=$(rpm --root "$root" --dbpath /var/lib/rpm -i --nodeps "$rpm_file" 2>&1) ||
  fail "rpm -i: $said"
[[ $(rpm --root "$root" --dbpath /var/lib/rpm -q reapit) == "reapit-$version-1.x86_64" ]] ||
  fail "rpm -q reapit says $(rpm --root "$root" --dbpath /var/lib/rpm -q reapit)"
for file in usr/bin/reapit usr/share/man/man1/reapit.1.gz \
  usr/share/licenses/reapit/LICENSE usr/share/doc/reapit/NEWS \
  usr/share/bash-completion/completions/reapit \
  usr/share/zsh/site-functions/_reapit \
  usr/share/fish/vendor_completions.d/reapit.fish; do
  [[ -f $root/$file ]] || fail "no /$file"
done

mkdir "$work/d" && touch "$work/d/a"
out=$(cd / && "$root/usr/bin/reapit" "$work/d" 1 a missing)
[[ $out == "$(printf 'Gave up without deleting:\n\t%s/missing' "$work/d")" ]] ||
  fail "reapit printed: $out"
[[ ! -e $work/d/a ]] || fail "reapit left $work/d/a"
strings -a "$root/usr/bin/reapit" | grep -x "reapit $version" >/dev/null ||
  fail "/usr/bin/reapit holds no line 'reapit $version'"

rpm --root "$root" --dbpath /var/lib/rpm -e reapit || fail "rpm -e"
[[ ! -e $root/usr/bin/reapit ]] || fail "rpm -e left /usr/bin/reapit"
echo "PASS [rpm]"
