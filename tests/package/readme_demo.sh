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

# The demo's output, standard error included (the tool writes none there,
# and the demo must not either), with TOOL for the tool and DIR for its
# directory; and the README's output for DIR.
run_demo() {
  local script=${demo//build\/native\/reapit/$1}
  script=${script//\/tmp\/reapit-demo/$2}
  (cd "$work" && bash -c "$script" 2>&1)
}
expected_in() { printf '%s' "${expected//\/tmp\/reapit-demo/$1}"; }

# A tool that tries each file once and never waits must not pass for this
# one, or the demo would show nothing of the waiting. It runs first, so
# that the file the demo makes late is made before the directory goes.
one_pass=$work/one-pass
cat >"$one_pass" <<'STANDIN'
#!/bin/sh
dir=$1
shift 2
echo 'Gave up without deleting:'
for name; do rm "$dir/$name" 2>/dev/null || printf '\t%s\n' "$dir/$name"; done
STANDIN
chmod +x "$one_pass"
[[ $(run_demo "$one_pass" "$work/one-pass-demo") != "$(expected_in "$work/one-pass-demo")" ]] ||
  fail "a tool that never waits prints what the README shows"

actual=$(run_demo "$reapit" "$work/demo")
[[ $actual == "$(expected_in "$work/demo")" ]] ||
  fail "the demo printed:"$'\n'"$actual"$'\n'"where the README shows:"$'\n'"$(expected_in "$work/demo")"
echo "PASS [readme_demo]"
