# shellcheck shell=bash
# The part of the system tests that does not depend on the platform, sourced
# by linux.sh and win32.sh. Every script is called as
#   SCRIPT CASE REAPIT [extra...]
# and runs the function case_CASE in $work, a folder of its own. A script
# defines set_up, which is given the extra arguments, makes $tree and $dir
# and sets `wrapper`, what the tool runs under; it may define tear_down, run
# at exit, and runner_ran N, which fails unless the wrapper really ran the
# tool's Nth launch, whose log is $io/runner.N.log when runner_logs is set.
# Then it ends with `run_case "$@"`.
set -uo pipefail
# Bytes, not characters: names here need not be valid in any encoding.
export LC_ALL=C

script=$(realpath "$0")
arguments=()
case_name=
work=
io=
pid=
status=
wrapper=()
# The tool's command: the wrapper, then the tool. Only launch runs it.
runner=()
# What a run goes under, set by `under` for the runs made within it.
prefix=()
launches=0
# When set, each launch has a log of its own on descriptor 9 for the wrapper
# to write to: opened here, before the run, so that it never takes the place
# of a standard descriptor that a case closes.
runner_logs=
declare -A launched=() # the number of each background launch, by pid
# How each line of the tool's output ends.
line_end=
# A bound on a foreground run, in seconds, so that a fault cannot hang.
bound=120

# Root may delete and read anything; runs that must be refused go under this
# prefix, as an unprivileged user, when the tests run as root.
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

fail() {
  echo "FAIL [$case_name]: $*" >&2
  local log
  [[ -z $io ]] || for log in "$io"/*.log; do
    [[ -s $log ]] && cat "$log" >&2
  done
  exit 1
}

skip() {
  echo "SKIP [$case_name]: $*"
  exit 77
}

runner_ran() { :; }

# Every run of the tool comes here: `launch fg ARGS` runs it to its end and
# sets $status, `launch bg ARGS` starts it and sets $pid. Redirections given
# to launch are the tool's.
launch() {
  local how=$1
  shift
  ((++launches))
  if [[ -n $runner_logs ]]; then
    exec 9>>"$io/runner.$launches.log"
  fi
  case $how in
    fg)
      timeout "$bound" "${prefix[@]}" "${runner[@]}" "$@"
      status=$?
      ;;
    bg)
      # Without `<&0`, a background command's standard input would be the
      # null device even when the caller closed it.
      "${prefix[@]}" "${runner[@]}" "$@" <&0 &
      pid=$!
      launched[$pid]=$launches
      ;;
    *) fail "launch $how" ;;
  esac
  exec 9>&-
}

# under PREFIX... -- COMMAND [ARGS...]: runs a helper program under PREFIX,
# or, when COMMAND is a function here such as run or start, runs it so that
# the tool it launches goes under PREFIX, inside the wrapper.
under() {
  local -a words=()
  while (($#)) && [[ $1 != -- ]]; do
    words+=("$1")
    shift
  done
  (($#)) || fail "under: no -- before the command"
  shift
  if declare -F "$1" >/dev/null; then
    local -a prefix=("${prefix[@]}" "${words[@]}")
    # Said here, or a tool that cannot start reads as one that ended early.
    if ((${#as_user[@]})) && [[ ${words[*]} == "${as_user[*]}"* ]]; then
      "${as_user[@]}" test -x "${runner[-1]}" ||
        fail "${runner[-1]} cannot be run as ${as_user[*]}: is" \
          "${TMPDIR:-/tmp} closed to other users?"
    fi
    "$@"
  else
    "${words[@]}" "$@"
  fi
}

# Runs the tool in the foreground.
run() {
  launch fg "$@" >"$out" 2>"$err"
}

# Waits for the tool started in the background to end.
finish() {
  [[ -n $pid && -n ${launched[$pid]:-} ]] ||
    fail "process '$pid' was not started by launch"
  wait "$pid"
  status=$?
  pid=
}

# Like finish, for a tool that must end on its own well before its limit.
finish_soon() {
  if ! timeout 60 tail --pid="$pid" -f /dev/null; then
    kill "$pid"
    fail "the tool kept waiting"
  fi
  finish
}

# Runs this script's case again, in a process of its own under PREFIX, with
# REAPIT_TEST_AGAIN set so that the case knows.
again_under() {
  REAPIT_TEST_AGAIN=1 "$@" bash "$script" "${arguments[@]}"
}

# The tool always exits 0 and never writes to standard error.
expect_clean_exit() {
  [[ $status -eq 0 ]] || fail "exit status $status"
  [[ ! -s $err ]] || fail "standard error: $(cat "$err")"
}

# Standard output must be the text given, with printf's escapes.
expect_output() {
  expect_clean_exit
  diff -u <(printf '%b' "$1" | sed "s/\$/$line_end/") "$out" >&2 ||
    fail "standard output differs"
}

# Standard output must be the report of exactly the paths given, in byte
# order, each once; nothing at all when none is given.
expect_report() {
  expect_clean_exit
  local expected=$io/expected_report
  : >"$expected"
  if (($#)); then
    {
      printf 'Gave up without deleting:\n'
      printf '%s\0' "$@" | LC_ALL=C sort -zu | sed -z 's/^/\t/' | tr '\0' '\n'
    } | sed "s/\$/$line_end/" >"$expected"
  fi
  cmp -s "$expected" "$out" ||
    fail "standard output differs: $(diff "$expected" "$out" | head -c 2000)"
}

expect_gone() {
  for path; do [[ ! -e $path && ! -L $path ]] || fail "$path is still there"; done
}

# Returns once none of the paths given is there, for a tool still running
# that must delete them as they come; fails, saying how many are left, when
# some still are after a minute.
expect_gone_soon() {
  local path
  local -a left
  for _ in $(seq 600); do
    left=()
    for path; do [[ -e $path || -L $path ]] && left+=("$path"); done
    ((${#left[@]} == 0)) && return
    sleep 0.1
  done
  fail "${#left[@]} of $# still there, such as ${left[0]}"
}

expect_there() {
  for path; do [[ -e $path ]] || fail "$path was deleted"; done
}

# Prints STRING N times.
repeat() {
  local i
  for ((i = 0; i < $1; ++i)); do printf '%s' "$2"; done
}

usage='Usage:\nReapit <directory> <wait seconds> <filename> [filename...]\n'

case_usage() {
  refused
  refused "$dir"
  refused "$dir" 5
  refused "$dir" 0 a
  refused "$dir" -2 a
  refused "$dir" abc a
  touch "$dir/a"
  refused "$dir" "" a
  expect_there "$dir/a"
}

refused() {
  run "$@"
  expect_output "$usage"
}

clean_up() {
  [[ -z $pid ]] || kill "$pid" 2>/dev/null
  ! declare -F tear_down >/dev/null || tear_down
  [[ -z $work ]] || { chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"; }
}

# A misspelt command inside a case must fail it, not pass unnoticed; the
# handler runs in a subshell, so it stops this script by signal.
command_not_found_handle() {
  echo "FAIL [$case_name]: no command $1" >&2
  kill -s TERM $$
}

run_case() {
  if (($# < 2)); then
    echo "Usage: ${0##*/} CASE REAPIT [extra...]" >&2
    exit 2
  fi
  case_name=$1
  local tool
  tool=$(realpath "$2") || exit 2
  shift 2
  arguments=("$case_name" "$tool" "$@")
  work=$(mktemp -d)
  trap clean_up EXIT
  chmod 755 "$work"
  # Every user may run this copy of the tool, wherever the checkout lives.
  mkdir -m 755 "$work/bin"
  cp "$tool" "$work/bin/" || fail "cannot copy $tool"
  chmod 755 "$work/bin/${tool##*/}"
  # What the tool prints, kept apart from the tree it works on.
  io=$work/io
  out=$io/stdout
  err=$io/stderr
  mkdir -m 777 "$io"
  chmod 777 "$io"
  set_up "$@"
  cd "$work" || fail "cannot enter $work"
  runner=("${wrapper[@]}" "$work/bin/${tool##*/}")
  declare -F "case_$case_name" >/dev/null || fail "no case named $case_name"
  "case_$case_name"
  local n
  for ((n = 1; n <= launches; ++n)); do runner_ran "$n"; done
  echo "PASS [$case_name]"
}
