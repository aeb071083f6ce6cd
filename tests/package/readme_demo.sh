#!/usr/bin/env bash
# Runs the README's demo on the built tool and checks that it prints what
# the README says it prints, so that the first thing a reader tries cannot
# drift from the tool. The demo is the fenced block after the line
# `<!-- demo -->`, its output the one after `<!-- demo output -->`; the
# demo's directory is swapped for a fresh one, so that runs cannot collide.
# Usage: readme_demo.sh README REAPIT
set -uo pipefail

readme=$1
reapit=$(realpath "$2")

fail() {
  echo "FAIL [readme_demo]: $*" >&2
  exit 1
}

# The lines of the first fenced block after the marker line $1.
block_after() {
  awk -v marker="$1" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}

demo=$(block_after '<!-- demo -->')
expected=$(block_after '<!-- demo output -->')
[[ -n $demo && -n $expected ]] || fail "no demo, or no output for it, in $readme"
[[ $demo == *build/native/reapit* ]] || fail "the demo does not run build/native/reapit"
[[ $demo == *"d=/tmp/reapit-demo;"* ]] || fail "the demo does not set d=/tmp/reapit-demo"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
demo=${demo//build\/native\/reapit/$reapit}
demo=${demo//\/tmp\/reapit-demo/$work/demo}
expected=${expected//\/tmp\/reapit-demo/$work/demo}

# Standard error too: the tool writes none, and the demo must not either.
actual=$(cd "$work" && bash -c "$demo" 2>&1)
[[ $actual == "$expected" ]] ||
  fail "the demo printed:"$'\n'"$actual"$'\n'"where the README shows:"$'\n'"$expected"
echo "PASS [readme_demo]"
