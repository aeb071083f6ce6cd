#!/usr/bin/env bash
# Runs the idiom for reading the report in a script, as the README shows it
# (the fenced block after `<!-- report idiom -->`) and as the manual renders
# it (the block after the comment `.\" report idiom`), in sh and in bash,
# each also under `set -e`, on the built tool, and ends each run in every
# way a run ends: at its limit, on a usage error, killed alone, and with its
# whole process group signalled as a terminal's Ctrl-C, `timeout` and a
# cancelled CI job do. On each path the script must pass on what the tool
# printed.
# Usage: report_idiom.sh README MANUAL REAPIT
# The idiom is shell text, quoted here to be written out as it is.
# shellcheck disable=SC2016
set -uo pipefail

readme=$1
manual=$2
reapit=$(realpath "$3")

fail() {
  echo "FAIL [report_idiom${row:+: $row}]: $*" >&2
  exit 1
}

work=$(mktemp -d)
session=
clean_up_session() {
  [[ -z $session ]] || kill -s KILL -- "-$session" 2>/dev/null
}
trap 'rm -rf "$work"' EXIT
# The idiom calls `reapit`, found on PATH as an installed one would be.
mkdir "$work/bin"
cp "$reapit" "$work/bin/reapit" || fail "cannot copy $reapit"
PATH=$work/bin:$PATH
# A space in the directory, which the idiom must quote.
dir="$work/the dir"
out=$work/stdout
err=$work/stderr
expected=$work/expected

# The README's idiom: the lines of the first fenced block after the marker.
readme_idiom() {
  awk '$0 == "<!-- report idiom -->" { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}

# The manual's idiom as `man` shows it, indentation taken off: the marker
# comment, and the end of the indented block after it, are made visible
# lines of the page so that the block can be found in what man prints.
manual_idiom() {
  command -v man >/dev/null || fail "man is needed to render $manual"
  awk '/^\.\\" report idiom/ { print "REPORT-IDIOM-START"; found = 1; next }
    found == 1 && /^\.RE/ { print; print "REPORT-IDIOM-END"; found = 2; next }
    { print }' "$manual" >"$work/reapit.1"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$work/reapit.1" 2>/dev/null |
    awk '/REPORT-IDIOM-START/ { inside = 1; next }
      /REPORT-IDIOM-END/ { exit }
      inside { lines[++n] = $0 }
      END {
        # Leading and trailing blank lines off, then the common indentation.
        first = 1; while (first <= n && lines[first] ~ /^ *$/) ++first
        while (n >= first && lines[n] ~ /^ *$/) --n
        indent = -1
        for (i = first; i <= n; ++i)
          if (lines[i] !~ /^ *$/) {
            match(lines[i], /^ */)
            if (indent < 0 || RLENGTH < indent) indent = RLENGTH
          }
        for (i = first; i <= n; ++i) print substr(lines[i], indent + 1)
      }'
}

# The reapit line of the idiom as shown, which the rows below rewrite.
shown='reapit "$dir" 60 "$@"'

# Writes the idiom $1 as a script of its own, taking the directory and then
# the names, with $2 in place of the reapit line as shown.
write_script() {
  [[ $1 == *"$shown"* ]] || fail "no \`$shown\` in the idiom:"$'\n'"$1"
  printf 'dir=$1\nshift\n%s\n' "${1//"$shown"/$2}" >"$script"
}

# Prints the process ID of the process named $2 in session $1, if there is
# one, from /proc: what a terminal's foreground group holds.
in_session() {
  local stat line rest session_id
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    [[ $line == *" ($2) "* ]] || continue
    rest=${line##*) }
    read -r _ _ _ session_id _ <<<"$rest"
    [[ $session_id == "$1" ]] && echo "${line%% *}" && return 0
  done
  return 1
}

# Prints the process ID of the tool run by the idiom in session $1, once
# the tool is blocked in its wait.
tool_waiting() {
  local tool
  for _ in $(seq 1200); do
    tool=$(in_session "$1" reapit) &&
      [[ $(cat "/proc/$tool/wchan" 2>/dev/null) == *poll* ]] &&
      echo "$tool" && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Runs the script in $shell on the names given, in a session of its own as
# a terminal or a CI job would, ended as $how says; sets $status.
run_script() {
  rm -rf "$dir" && mkdir -p "$dir/sub dir" && touch "$dir/here" "$dir/a b"
  local -a command
  read -r -a command <<<"$shell"
  command+=("$script" "$dir" "$@")
  [[ $how != timeout-script ]] || command=(timeout 600 "${command[@]}")
  # A background command of a script ignores SIGINT: every signal goes back
  # to its default, as in a job that a terminal or a CI runner starts.
  setsid env --default-signal "${command[@]}" >"$out" 2>"$err" &
  session=$!
  if [[ $how != limit ]]; then
    local tool
    tool=$(tool_waiting "$session") || fail "the tool never waited"
    case $how in
      alone\ *) kill -s "${how#alone }" "$tool" ;;
      group\ *) kill -s "${how#group }" -- "-$session" ;;
      # Its alarm is how timeout learns that the time is up.
      timeout-script) kill -s ALRM "$session" ;;
      timeout-reapit) kill -s ALRM "$(in_session "$session" timeout)" ;;
      *) fail "no way to end a run named $how" ;;
    esac
  fi
  # Not a word from this shell about the job's end by a signal.
  { wait "$session"; } 2>/dev/null
  status=$?
  session=
}

# Every line of file $2 must be in file $1, in the same order; lines in
# between are let be (dash says "Killed" of a command it ran).
expect_lines() {
  [[ $(grep -Fx -f "$2" "$1") == "$(cat "$2")" ]] ||
    fail "$3 lacks lines: $(diff "$2" "$1")"
}

# Names that must come through byte for byte: blanks, a tab at the start
# and inside, backslashes (which dash's echo would expand), a dash, a
# printf format and a subdirectory. Only `here` and `a b` exist.
names=(here 'a b' never ' lead' 'trail ' $'\tstarts' $'in\tside' 'back\slash'
  'back\tslash' -n '%s%d' 'sub dir/x y')

"$reapit" >"$work/usage"
[[ $(head -c 6 "$work/usage") == Usage: ]] || fail "no usage text from $reapit"

# One row per way a run ends: its name, how it ends (`limit`: it runs to its
# end, cut to a second), the names given (`*`: all of them), the
# script's status, and what the script must print: `gone` (that all went,
# on standard output), `list` (the paths left, on standard output),
# `usage` (the usage text, on standard error), `report` (the report, on
# standard error) or `status N` (the tool's status, on standard error).
rows=(
  'all deleted      | limit          | here,a b   | 0   | gone'
  'names left       | limit          | *          | 1   | list'
  'usage error      | limit          |            | 1   | usage'
  'reapit TERM      | alone TERM     | here,never | 1   | report'
  'reapit INT       | alone INT      | here,never | 1   | report'
  'reapit KILL      | alone KILL     | here,never | 1   | status 137'
  'Ctrl-C           | group INT      | here,never | 1   | report'
  'CI job cancelled | group TERM     | here,never | 1   | report'
  'terminal closed  | group HUP      | here,never | 1   | report'
  'timeout, script  | timeout-script | here,never | 124 | report'
  'timeout, reapit  | timeout-reapit | here,never | 1   | report'
)

# Prints $1 without the blanks around it.
trim() {
  local text=${1#"${1%%[! ]*}"}
  printf '%s' "${text%"${text##*[! ]}"}"
}

# Runs row $row of the table on the idiom $idiom in $shell; fails the row.
check_row() {
  local how given want_status want
  IFS='|' read -r row how given want_status want <<<"$row"
  row="$source, $shell, $(trim "$row")" how=$(trim "$how")
  given=$(trim "$given") want_status=$(trim "$want_status")
  want=$(trim "$want")
  local -a given_names=()
  case $given in
    '*') given_names=("${names[@]}") ;;
    '') ;;
    *) IFS=, read -r -a given_names <<<"$given" ;;
  esac
  case $how in
    # The wait cut to a second, where nothing ends the run earlier.
    limit) write_script "$idiom" 'reapit "$dir" 1 "$@"' ;;
    timeout-reapit) write_script "$idiom" "timeout --foreground 600 $shown" ;;
    *) write_script "$idiom" "$shown" ;;
  esac
  run_script "${given_names[@]}"
  ((status == want_status)) ||
    fail "the script ended with $status, not $want_status; it printed:" \
      "$(cat "$out" "$err")"
  local name
  case $want in
    gone | list)
      [[ ! -s $err ]] || fail "standard error: $(cat "$err")"
      if [[ $want == gone ]]; then
        echo "all gone" >"$expected"
      else
        for name in "${names[@]}"; do
          [[ $name == here || $name == 'a b' ]] ||
            printf 'not deleted: %s\n' "$dir/$name"
        done | LC_ALL=C sort >"$expected"
      fi
      cmp -s "$expected" "$out" ||
        fail "standard output differs: $(diff "$expected" "$out")"
      ;;
    *)
      [[ ! -s $out ]] || fail "standard output: $(cat "$out")"
      case $want in
        usage) cp "$work/usage" "$expected" ;;
        report)
          printf 'Gave up without deleting:\n\t%s\n' "$dir/never" >"$expected"
          ;;
        status\ *)
          grep -qw "${want#status }" "$err" ||
            fail "standard error does not say ${want#status }: $(cat "$err")"
          : >"$expected"
          ;;
      esac
      expect_lines "$err" "$expected" "standard error"
      ;;
  esac
  for name in "${given_names[@]}"; do
    [[ ! -e $dir/$name ]] || fail "$dir/$name is still there"
  done
}

# Runs every row on the idiom $2, shown in $1, in each shell; each row in a
# subshell of its own, so that one that fails does not hide the others.
failed=0
check_source() {
  local source=$1 idiom=$2 shell row
  script=$work/idiom.sh
  if [[ $idiom != *"$shown"* ]]; then
    echo "FAIL [report_idiom: $source]: no \`$shown\` in its idiom:" \
      "$idiom" >&2
    failed=1
    return
  fi
  # CI runners often run scripts under `set -e`, which must not end one
  # before it has read the report.
  for shell in sh 'sh -e' bash 'bash -e'; do
    for row in "${rows[@]}"; do
      (trap clean_up_session EXIT && check_row) || failed=1
    done
  done
}

check_source README "$(readme_idiom)"
check_source manual "$(manual_idiom)"
((failed == 0)) || exit 1
echo "PASS [report_idiom]"
