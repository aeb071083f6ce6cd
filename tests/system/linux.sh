#!/usr/bin/env bash
# Runs the built binary on real files while this script, another process,
# changes the tree under it. Usage: linux.sh CASE PATH_TO_REAPIT
# With REAPIT_VALGRIND set, every run of the tool is under memcheck, and the
# case fails on a leak, an invalid access or a descriptor left open. With
# REAPIT_EMULATOR set (qemu-aarch64-static), every run is under that
# emulator. With REAPIT_CHROOT set, every run is in a chroot that holds
# nothing but the case's folder (the tool's copy, the tree, its output)
# and /proc.
# shellcheck source-path=SCRIPTDIR source=harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

holder=
mounted=
chroot=

set_up() {
  tree=$work/tree
  dir=$tree/d
  mkdir -p "$dir"
  if [[ -n ${REAPIT_VALGRIND:-} ]]; then
    runner_logs=yes
    wrapper=(valgrind -q --leak-check=full --show-leak-kinds=definite,indirect
      --errors-for-leak-kinds=definite,indirect --error-exitcode=97
      --track-fds=yes --log-fd=9)
  elif [[ -n ${REAPIT_EMULATOR:-} ]]; then
    # The emulated tool is the emulator's process: its /proc/PID (wchan,
    # descriptors, fdinfo) shows the system calls the tool makes, which the
    # emulator passes on.
    wrapper=("$REAPIT_EMULATOR")
  elif [[ -n ${REAPIT_CHROOT:-} ]]; then
    set_up_chroot
  fi
}

# The chroot: a folder outside the case's, holding at the same path a
# binding of the case's folder, which is a shared mount of its own so that
# what a case mounts in its tree shows in there too, /proc, and /dev/null,
# which the tool opens in place of closed standard descriptors (every
# container has one). The tool
# runs in it, in the caller's folder; a caller that may not chroot (a case's
# unprivileged user) does so in a user namespace of its own, as the same
# user, so that the tool, which keeps no capability past its start, is
# refused whatever that user is refused outside.
set_up_chroot() {
  [[ $(id -u) -eq 0 ]] || skip "only root may chroot"
  chroot=$(mktemp -d) && chmod 755 "$chroot" || fail "mktemp"
  mkdir -p "$chroot$work" "$chroot/proc" "$chroot/dev"
  touch "$chroot/dev/null"
  { mount --bind "$work" "$work" && mount --make-shared "$work" &&
    mount --bind "$work" "$chroot$work" &&
    mount --rbind /proc "$chroot/proc" &&
    mount --bind /dev/null "$chroot/dev/null"; } ||
    fail "cannot set up the chroot"
  wrapper=(bash -c 'root=$1 && shift &&
    if [[ $(id -u) -eq 0 ]]; then
      exec unshare --root="$root" --wd="$PWD" "$@"
    fi
    exec unshare --user --map-user="$(id -u)" --map-group="$(id -g)" \
      --root="$root" --wd="$PWD" "$@"' chroot
    "$chroot")
}

tear_down() {
  # shellcheck disable=SC2086  # empty when no case held the directory
  kill $holder 2>/dev/null
  [[ -z $mounted ]] || umount -l "$mounted"
  if [[ -n $chroot ]]; then
    cd / && umount -R -l "$chroot/proc" "$chroot/dev/null" "$chroot$work" "$work"
    rm -rf --one-file-system "$chroot"
  fi
}

# Valgrind lists the descriptors open at exit even when quiet: without that
# list, launch N ran the tool bare. Every descriptor still open at exit must
# have been inherited: one that the tool opened and left open is listed with
# the stack that opened it.
runner_ran() {
  [[ -n ${REAPIT_VALGRIND:-} ]] || return 0
  local log=$io/runner.$1.log
  grep -qs '^==[0-9]*== FILE DESCRIPTORS: ' "$log" ||
    fail "launch $1 of the tool did not run under valgrind"
  awk '/Open [a-zA-Z ]*file descriptor/ { getline; if ($0 !~ /inherited from parent/) bad = 1 }
       END { exit bad }' "$log" || fail "a descriptor was left open"
}

# Starts the tool in the background and returns once it is blocked in its wait.
start() {
  launch bg "$@" >"$out" 2>"$err"
  wait_until_blocked
}

wait_until_blocked() {
  for _ in $(seq 3000); do
    kill -0 "$pid" 2>/dev/null || fail "the tool ended before it waited"
    [[ $(cat "/proc/$pid/wchan" 2>/dev/null) == *poll* ]] && return
    sleep 0.01
  done
  fail "the tool never blocked"
}

# Returns once the tool watches the directory at PATH: it has armed since the
# directory came, and what is made in it from then on wakes the tool.
wait_until_watching() {
  local inode
  inode=$(printf '%x' "$(stat -c %i "$1")") || fail "no directory $1"
  for _ in $(seq 3000); do
    kill -0 "$pid" 2>/dev/null || fail "the tool ended before it watched $1"
    grep -qs "^inotify wd:[0-9]* ino:$inode " "/proc/$pid/fdinfo/"* && return
    sleep 0.01
  done
  fail "the tool never watched $1"
}

# Once the tool watches the directory that holds PATH, makes PATH, and
# expects the tool to delete it and end, by FINISH (finish unless given),
# with everything deleted.
made_once_watched() {
  wait_until_watching "${1%/*}"
  wait_until_blocked
  touch "$1"
  "${2:-finish}"
  expect_report
  expect_gone "$1"
}

# Returns true in a user and mount namespace of the case's own, where it may
# mount; elsewhere runs the case again in one and returns false.
in_own_mount_namespace() {
  [[ -n ${REAPIT_TEST_AGAIN:-} ]] && return 0
  unshare --user --map-root-user --mount true 2>/dev/null ||
    skip "no user and mount namespace of our own"
  again_under unshare --user --map-root-user --mount --propagation private
  case $? in
    0) return 1 ;;
    77) exit 77 ;; # skipped in there, and said why
    *) fail "in its own namespace" ;;
  esac
}

# Prefix that runs a command in a user namespace of its own whose inotify
# watch limit is the word after it, leaving the machine's own limit alone.
with_watch_limit=(unshare --user --map-root-user sh -c
  'echo "$1" >/proc/sys/user/max_inotify_watches && shift && exec "$@"' sh)

need_watch_limit() {
  "${with_watch_limit[@]}" 10 true 2>/dev/null ||
    skip "no user namespace with an inotify watch limit of its own"
}

# Every path in the tree, each ended by a NUL, in byte order.
listing() { find "$tree" -print0 | LC_ALL=C sort -z; }

# The tree must be as listed in the file $1, less exactly the paths that
# follow it: nothing that was not named has gone.
expect_only_removed() {
  local before=$1
  shift
  : >"$io/removed"
  (($#)) && realpath -zms -- "$@" | sort -z >"$io/removed"
  comm -z -23 "$before" "$io/removed" >"$io/expected_listing"
  cmp -s "$io/expected_listing" <(listing) ||
    fail "the tree changed beyond the named files: $(diff \
      <(tr '\0' '\n' <"$io/expected_listing") <(listing | tr '\0' '\n'))"
}

case_deleted_at_once() {
  touch "$dir/a" "$dir/b" "$dir/other"
  mkdir "$dir/sub" && touch "$dir/sub/c"
  run "$dir" 60 b a sub/c
  expect_report
  expect_gone "$dir/a" "$dir/b" "$dir/sub/c"
  expect_there "$dir/other" "$dir/sub"
}

case_appears_later() {
  start "$dir" 60 late
  touch "$dir/late"
  finish
  expect_report
  expect_gone "$dir/late"
}

case_appears_in_new_subdirectory() {
  start "$dir" 60 sub/late
  mkdir "$dir/sub"
  # The tool wakes for the new directory and waits again, now watching it.
  made_once_watched "$dir/sub/late"
  expect_there "$dir/sub"
}

case_appears_in_moved_in_tree() {
  mkdir -p "$work/outside/in/x/y"
  start "$dir" 60 in/x/y/late
  mv "$work/outside/in" "$dir/in"
  # The tool wakes for the tree, walks it and waits again, now watching it.
  made_once_watched "$dir/in/x/y/late"
}

# Four directories: the limit of four lets the tool wait; three end the run
# after one pass, long before its limit.
case_watch_limit_at_start() {
  need_watch_limit
  mkdir -p "$dir/a/b" "$dir/c"
  under "${with_watch_limit[@]}" 4 -- start "$dir" 600 late
  touch "$dir/late"
  finish_soon
  expect_report
  expect_gone "$dir/late"

  under "${with_watch_limit[@]}" 3 -- launch bg "$dir" 600 late >"$out" 2>"$err"
  finish_soon
  expect_output "Gave up without deleting:\n\t$dir/late\n"
}

case_watch_limit_reached_later() {
  need_watch_limit
  mkdir "$dir/sub"
  under "${with_watch_limit[@]}" 3 -- start "$dir" 600 late
  mkdir -p "$dir/new/deeper"
  finish_soon
  expect_output "Gave up without deleting:\n\t$dir/late\n"
  expect_there "$dir/new/deeper"
}

case_permission_granted_later() {
  mkdir "$dir/locked"
  touch "$dir/locked/f"
  ((${#as_user[@]} == 0)) || chown -R 65534:65534 "$dir/locked"
  chmod 555 "$dir/locked"
  under "${as_user[@]}" -- start "$dir" 60 locked/f
  expect_there "$dir/locked/f"
  chmod 755 "$dir/locked"
  finish
  expect_report
  expect_gone "$dir/locked/f"
}

# A directory that the tool may not read cannot be watched, nor can one in a
# directory that it may not search; once it may, a file made there must wake
# the tool. One call per row: the directory closed, its mode while closed,
# the file that appears.
case_unreadable_directory_opened_later() {
  opened_later closed 000 closed/f
  opened_later closed 644 closed/inner/f
  opened_later . 644 inner/f
}

opened_later() {
  local closed=$1 mode=$2 name=$3
  chmod -R u+rwx "$dir" && rm -rf "$dir"
  mkdir -p "$dir/${name%/*}"
  chmod 777 "$dir/${name%/*}"
  chmod "$mode" "$dir/$closed"
  under "${as_user[@]}" -- start "$dir" 60 "$name"
  chmod 777 "$dir/$closed"
  # The tool wakes for the change of permissions and waits again.
  made_once_watched "$dir/$name"
}

# Where listings give no entry types, a name in a directory that may be read
# but not searched cannot be told a directory or not: it is refused all the
# same, and watched once the directory may be searched. The rows above that
# meet such a name, on such a file system.
case_listing_without_entry_types() {
  local said
  said=$(bash "${script%/*}/without_entry_types.sh" "$tree" 2>&1)
  case $? in
    0) mounted=$tree ;;
    77) skip "${said##*: }" ;;
    *) fail "$said" ;;
  esac
  mkdir "$dir"
  opened_later closed 644 closed/inner/f
  opened_later . 644 inner/f
}

case_deleted_while_in_use() {
  # While a process works in the watched directory, its deletion says nothing
  # to a watch on it. The tool must notice all the same, and end: what it
  # watched is gone.
  start "$dir" 600 late
  (cd "$dir" && exec sleep 600) >/dev/null 2>&1 &
  holder=$!
  rmdir "$dir"
  finish_soon
  expect_output "Gave up without deleting:\n\t$dir/late\n"
}

# Swaps two paths in one step, so that no one ever finds either missing.
exchange() {
  python3 -c 'import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
if libc.renameat2(AT_FDCWD, os.fsencode(sys.argv[1]), AT_FDCWD,
                  os.fsencode(sys.argv[2]), RENAME_EXCHANGE) != 0:
    sys.exit(os.strerror(ctypes.get_errno()))' "$1" "$2" || fail "exchange $1 $2"
}

case_directory_above_swapped() {
  # Nothing happens in the watched directory, nor to it where it stands, but
  # its path now names another one, which must be watched from then on.
  mkdir -p "$work/other/d"
  start "$dir" 60 late
  exchange "$tree" "$work/other"
  made_once_watched "$dir/late"
}

case_unmounted_below() {
  in_own_mount_namespace || return 0
  # Once what is mounted on a directory of the tree is unmounted, the
  # directory it covered shows again, and must be watched.
  mkdir "$dir/m"
  mount -t tmpfs tmpfs "$dir/m" || fail "mount"
  mounted=$dir/m
  mkdir "$dir/m/inner"
  start "$dir" 60 m/late
  umount "$dir/m" || fail "umount"
  mounted=
  made_once_watched "$dir/m/late"
}

case_missing_directory() {
  run "$work/missing" 60 b a
  expect_output "Gave up without deleting:\n\t$work/missing/a\n\t$work/missing/b\n"
}

case_no_change() {
  touch "$dir/other"
  local started ended
  started=$(date +%s%N)
  run "$dir" 1 b a A
  ended=$(date +%s%N)
  expect_output "Gave up without deleting:\n\t$dir/A\n\t$dir/a\n\t$dir/b\n"
  (( (ended - started) / 1000000 >= 1000 )) || fail "ended before its limit"
}

# One run per row: the first word names the row; each other word is a file
# name whose first byte says what is at its path before the run:
#   + a file, which must go     @ a link to a file, which must go (not its target)
#   ? nothing, reported         % a directory, reported and left alone
# Nothing but the + and @ paths may leave the tree.
case_odd_names() {
  try_names not_utf8     $'+\xff\xfe'  $'+caf\xe9'  $'?\xc3('  $'?\x80'
  try_names spaces       '+a b'  '+ '  '+trailing '  '?c d'
  try_names line_feed    $'+a\nb'  $'+\n'  $'?x\ny'
  try_names dashes       +-rf  +--  +-  +--help  +-5  '?-x'
  try_names dot_dot      +sub/../a  +../outside  '?..'  '?sub/..'  '?.'
  try_names empty        '?'
  try_names empty_twice  '?'  '?'  '+a'
  try_names a_directory  %adir  +adir/inner  '?adir/'
  try_names links        @link  @sub/link
  try_names format_text  '+%s%n'  '?%n%s%d'  '+*'  '?[a-z]*'
  try_names too_long     "?$(repeat 256 n)"  "?$(repeat 2100 d/)x"  "?$(repeat 100000 y)"
}

try_names() {
  local row=$1 word name path
  shift
  local case_name=odd_names/$row
  rm -rf "$tree"
  mkdir -p "$dir/sub"
  touch "$tree/keep" "$dir/keep"
  local -a names=() removed=() left=()
  for word; do
    name=${word:1}
    path=$dir/$name
    names+=("$name")
    case ${word:0:1} in
      +) touch "$path" && removed+=("$path") ;;
      @) ln -s "$tree/keep" "$path" && removed+=("$path") ;;
      %) mkdir "$path" && left+=("$path") ;;
      \?) left+=("$path") ;;
    esac
  done
  listing >"$io/before"
  run "$dir" 1 "${names[@]}"
  expect_report "${left[@]}"
  expect_only_removed "$io/before" "${removed[@]}"
}

case_directory_arguments() {
  touch "$tree/file" "$dir/a"
  listing >"$io/before"

  # No watch can be set up on these, so each run ends after its one pass
  # instead of waiting out its limit.
  run "$tree/file" 600 a
  expect_report "$tree/file/a"
  local long=$dir/$(repeat 2100 ./)
  run "$long" 600 a
  expect_report "$long/a"
  # Joined as typed: the names are then taken from the root.
  run "" 600 "reapit-test-no-such-file-$$"
  expect_report "/reapit-test-no-such-file-$$"
  expect_only_removed "$io/before"

  # A directory named like an option, given relative to the working one.
  mkdir "$tree/-d" && touch "$tree/-d/x"
  cd "$tree" || fail "cannot enter $tree"
  run -d 60 x
  cd "$work" || fail "cannot enter $work"
  expect_report
  expect_gone "$tree/-d/x"

  # A link to the directory is followed, for deleting and for watching.
  ln -s d "$tree/link"
  start "$tree/link" 60 a late
  touch "$dir/late"
  finish
  expect_report
  expect_gone "$dir/a" "$dir/late"
  [[ -L $tree/link && -d $dir && ! -L $dir ]] || fail "the link or its target went"
}

case_many_names() {
  # 100,000 names of five bytes: about 1.4 MB of arguments with their
  # pointers, within the kernel's limit for one command line.
  local -a names
  mapfile -t names < <(seq -w 0 99999 | shuf)
  (($(getconf ARG_MAX) > 1600000)) || fail "ARG_MAX $(getconf ARG_MAX) is too small"
  # The even ones exist; the odd ones never appear and are given up on.
  (cd "$dir" && seq -w 0 2 99999 | xargs touch)
  touch "$tree/keep"
  listing >"$io/before"
  local -a even odd
  mapfile -t even < <(seq -f "$dir/%05g" 0 2 99999)
  mapfile -t odd < <(seq -f "$dir/%05g" 1 2 99999)
  run "$dir" 1 "${names[@]}"
  expect_report "${odd[@]}"
  expect_only_removed "$io/before" "${even[@]}"
}

# One call per row: whether the seconds text is accepted, and the text.
case_seconds() {
  seconds yes  1
  seconds yes  +4
  seconds yes  '  3'
  seconds yes  $'\t\n\v\f\r 5'
  seconds yes  7abc
  seconds yes  '4 2'
  seconds yes  1.5
  seconds yes  1e3
  seconds yes  0012
  seconds yes  010
  seconds yes  00000000000000000000001
  seconds yes  2147483647
  seconds yes  2147483648
  seconds yes  4294967296
  seconds yes  99999999999999999999999
  seconds no   ''
  seconds no   ' '
  seconds no   0
  seconds no   -0
  seconds no   +0
  seconds no   000
  seconds no   -2
  seconds no   +-4
  seconds no   -+4
  seconds no   '- 4'
  seconds no   +
  seconds no   -
  seconds no   abc
  seconds no   0x10
  seconds no   $'\xd9\xa3'
  seconds no   -2147483648
  seconds no   -2147483649
  seconds no   -99999999999999999999999
}

seconds() {
  local accepted=$1 text=$2
  local case_name
  case_name="seconds '$(printf '%q' "$text")' accepted: $accepted"
  touch "$dir/a"
  run "$dir" "$text" a
  if [[ $accepted == yes ]]; then
    expect_report
    expect_gone "$dir/a"
  else
    expect_output "$usage"
    expect_there "$dir/a"
  fi
}

# Runs the tool with standard output going where $1 says: closed, a full
# device, or a pipe whose reader has already gone.
run_into() {
  local target=$1
  shift
  case $target in
    closed) launch fg "$@" >&- 2>"$err" ;;
    full) launch fg "$@" >/dev/full 2>"$err" ;;
    broken_pipe)
      # Opening the pipe for reading and writing needs no peer; the write
      # end opened next outlives the only reader, closed before the run.
      mkfifo "$io/pipe"
      exec 3<>"$io/pipe" 4>"$io/pipe" 3<&-
      launch fg "$@" >&4 2>"$err"
      ;;
  esac
  exec 4>&-
  rm -f "$io/pipe"
}

case_lost_output() {
  local target case_name
  for target in closed full broken_pipe; do
    case_name="lost_output, $target, usage"
    touch "$dir/a"
    run_into "$target" "$dir" 0 a
    expect_clean_exit
    expect_there "$dir/a"
    case_name="lost_output, $target, report"
    run_into "$target" "$dir" 1 a missing
    expect_clean_exit
    expect_gone "$dir/a"
  done
}

# Closed standard descriptors are opened on the null device at start, so
# none of the tool's own descriptors takes their place.
case_closed_standard_descriptors() {
  launch bg "$dir" 60 late <&- >&- 2>&-
  wait_until_blocked
  local fd
  for fd in 0 1 2; do
    # The same file, wherever it was reached from (in a chroot, its link
    # names the chroot's /dev/null).
    [[ /proc/$pid/fd/$fd -ef /dev/null ]] ||
      fail "descriptor $fd is $(readlink "/proc/$pid/fd/$fd")"
  done
  touch "$dir/late"
  finish
  [[ $status -eq 0 ]] || fail "exit status $status"
  expect_gone "$dir/late"
}

# Changes of attributes, as fast as any user who may write in the tree can
# make them, on a directory of 6000 subdirectories and on a file in it: each
# must cost the tool little, whatever the width of the directory, so that
# the run still ends at its limit. The bounds are only there so that it
# cannot hang (and a slow build has the time to walk the tree before its
# limit); bench/attribute_burst.py measures how long the run takes.
case_attribute_burst() {
  (cd "$dir" && seq -f 'd%g' 6000 | xargs mkdir) || fail "mkdir"
  touch "$dir/f"
  start "$dir" 10 never
  # Alternating, so that the kernel folds none of them into the one before,
  # and fewer than its queue holds, so that none is lost to an overflow.
  python3 -c 'import os, sys
d = sys.argv[1]
f = os.path.join(d, "f")
for _ in range(8000):
    os.utime(d)
    os.utime(f)' "$dir" || fail "the burst"
  finish_soon
  expect_report "$dir/never"
}

# A limit on descriptors that leaves room for the inotify instance and no
# more: no directory can be listed, so a subdirectory could not be watched.
# Rather than wait on a tree watched in part, where the file would come
# unseen, the arming fails and the run ends after its one pass. With a few
# descriptors more, the same run waits and sees the file come.
# Prefix that runs a command with room for the number of descriptors given
# after it above the lowest free one, whatever is inherited.
with_spare_descriptors=(sh -c 'n=3
  while [ -e "/proc/self/fd/$n" ]; do n=$((n + 1)); done
  ulimit -n $((n + $1)) && shift && exec "$@"' sh)

case_descriptors_run_out() {
  [[ -z ${REAPIT_VALGRIND:-} ]] || skip "valgrind needs descriptors of its own"
  mkdir "$dir/sub"
  local -a limit=("${with_spare_descriptors[@]}")
  # Where one descriptor is too few to start in (a sanitizer's runtime
  # wants some), no arming could be starved of them.
  under "${limit[@]}" 1 -- run "$work/missing" 1 m
  [[ $status -eq 0 && ! -s $err ]] ||
    skip "the tool does not start with one descriptor to spare"
  under "${limit[@]}" 1 -- launch bg "$dir" 600 sub/late >"$out" 2>"$err"
  finish_soon
  expect_report "$dir/sub/late"

  under "${limit[@]}" 12 -- start "$dir" 600 sub/late
  touch "$dir/sub/late"
  finish_soon
  expect_report
  expect_gone "$dir/sub/late"
}

# Prefix that runs a command with as much address space, in KiB, as the
# word after it. Only that command runs under the limit: a shell setting it
# for itself could run out first, building the command's arguments, and die
# of it (as it does where the limit is as low as a static program starts in).
with_memory=(sh -c 'kib=$1 && shift && exec prlimit --as=$((kib * 1024)) "$@"' sh)

# Sets `least` to the least address space (KiB) the tool starts in, found on
# an empty tree; a build that reserves much more, as with a sanitizer, is
# skipped. A static program starts in about 2 MB, a dynamic one in more.
find_least_memory() {
  [[ -z ${REAPIT_EMULATOR:-} ]] ||
    skip "the emulator maps more address space of its own than these limits leave"
  for least in $(seq 1000 500 64000); do
    under "${with_memory[@]}" "$least" -- run "$dir" 1 m
    [[ $status -eq 0 && ! -s $err ]] && return
  done
  skip "the tool does not start within 64 MB"
}

# Memory for little more than the tool itself, and a tree whose watch needs
# more: the arming fails, but the pass still runs and the report is printed.
case_low_memory() {
  [[ -z ${REAPIT_VALGRIND:-} ]] || skip "valgrind needs memory of its own"
  local least
  find_least_memory
  # 20,000 directories with names of 100 bytes: their names alone take 2 MB.
  (cd "$dir" && seq -f "%0100g" 20000 | xargs mkdir) || fail "mkdir"
  touch "$dir/e"
  under "${with_memory[@]}" $((least + 1000)) -- run "$dir" 5 e m
  expect_report "$dir/m"
  expect_gone "$dir/e"
}

# Memory that runs out while the command line is read: nothing is deleted
# and every path is reported as given up, never the empty report that would
# read as all deleted. The address space grows a step at a time until the
# run has enough to delete every file.
case_low_memory_reading_names() {
  [[ -z ${REAPIT_VALGRIND:-} ]] || skip "valgrind needs memory of its own"
  [[ -z ${REAPIT_CHROOT:-} ]] ||
    skip "the chroot's launcher, a shell, cannot pass 1.7 MB of names in so little memory"
  local least
  find_least_memory
  # 8000 names of 200 bytes, out of order and some twice: 1.7 MB on the
  # stack, and more than that again as paths.
  local -a names paths
  mapfile -t names < <(seq -f "%0200g" 8000 | shuf)
  paths=("${names[@]/#/$dir/}")
  names+=("${names[@]:0:10}")
  (($(getconf ARG_MAX) > 1800000)) || fail "ARG_MAX $(getconf ARG_MAX) is too small"
  local from=$((least + 8000 * (201 + 8) / 1024)) kib ran_out=no
  for kib in $(seq "$from" 250 $((from + 16000))); do
    (cd "$dir" && printf '%s\0' "${names[@]}" | xargs -0 touch) || fail "touch"
    under "${with_memory[@]}" "$kib" -- run "$dir" 1 "${names[@]}"
    # Too little to map the libraries: the loader refused, the tool never ran.
    [[ $status -eq 127 ]] && grep -q 'error while loading shared' "$err" &&
      continue
    if [[ -e ${paths[0]} ]]; then
      expect_report "${paths[@]}"
      expect_there "${paths[@]}"
      ran_out=yes
    else
      expect_report
      expect_gone "${paths[@]}"
      [[ $ran_out == yes ]] ||
        fail "memory never ran out while the names were read, from $from KiB"
      return
    fi
  done
  fail "the names were never deleted, up to $kib KiB"
}

case_link_on_the_path_repointed() {
  # The root is typed through a link that a deployment repoints: from then on
  # the path names the other release, which must be watched.
  mkdir -p "$dir/app/releases/v1/logs" "$dir/app/releases/v2/logs"
  ln -s releases/v1 "$dir/app/current"
  cd "$dir" || fail "cannot enter $dir"
  start app/current/logs 60 x
  ln -sfn releases/v2 app/current
  made_once_watched "$dir/app/releases/v2/logs/x"
}

case_mount_table_changed() {
  in_own_mount_namespace || return 0
  # Binding a directory over one of the tree, or taking such a binding away,
  # changes what the tree holds without an event in it: only the mount table
  # tells.
  mkdir -p "$dir/bound" "$dir/bare" "$work/other" "$work/another"
  mount --bind "$work/other" "$dir/bound" || fail "mount"
  mounted=$dir/bound
  start "$dir" 60 bound/x
  umount "$dir/bound" || fail "umount"
  mounted=
  made_once_watched "$dir/bound/x"

  start "$dir" 60 bare/x
  mount --bind "$work/another" "$dir/bare" || fail "mount"
  mounted=$dir/bare
  made_once_watched "$dir/bare/x"
  expect_gone "$work/another/x"
}

# Seven directories and a limit of eight: the watches above the root take
# the slot left, and give it up when the tree grows into it.
case_watch_limit_shared_with_the_path() {
  need_watch_limit
  mkdir "$dir"/{a,b,c,d,e,f}
  under "${with_watch_limit[@]}" 8 -- start "$dir" 600 new/late
  mkdir "$dir/new"
  made_once_watched "$dir/new/late" finish_soon
}

case_root_gone_but_reachable() {
  # The tool works in the directory that it watches, given as ".": once that
  # is removed, there is no directory there, and the tool reports at once.
  cd "$dir" || fail "cannot enter $dir"
  start . 600 x
  cd "$work" || fail "cannot enter $work"
  rmdir "$dir"
  finish_soon
  expect_report ./x

  # Likewise when the link given as the root, kept apart from the directory
  # it leads to, is removed.
  mkdir "$dir" "$work/links"
  ln -s "$dir" "$work/links/root"
  start "$work/links/root" 600 x
  rm "$work/links/root"
  finish_soon
  expect_report "$work/links/root/x"
}

# The tool must have been ended by the signal named $1, having written
# nothing on standard error; what it printed is then checked like the output
# of a clean exit.
expect_ended_by() {
  [[ $status -eq $((128 + $(kill -l "$1"))) ]] ||
    fail "exit status $status, not the end by SIG$1"
  [[ ! -s $err ]] || fail "standard error: $(cat "$err")"
  status=0
}

case_ended_by_signal() {
  # Asked to end during its wait, the tool reports what is left, as at its
  # limit, and then ends by the same signal, so that the caller sees it.
  # A background command of a script ignores SIGINT unless told otherwise.
  local signal
  for signal in TERM INT HUP; do
    local case_name="ended_by_signal SIG$signal"
    touch "$dir/gone"
    under env --default-signal="$signal" -- start "$dir" 600 late gone
    kill -s "$signal" "$pid"
    finish_soon
    expect_ended_by "$signal"
    expect_report "$dir/late"
    expect_gone "$dir/gone"
  done

  # A signal that the caller has the tool ignore changes nothing.
  case_name="ended_by_signal, ignored"
  under env --ignore-signal=TERM -- start "$dir" 600 late
  kill -s TERM "$pid"
  touch "$dir/late"
  finish_soon
  expect_report
  expect_gone "$dir/late"
}

case_ended_by_two_signals() {
  # A second signal, still held back when the first is taken in, must not
  # end the process before the report that is waiting in its buffer is out.
  under env --default-signal=HUP,TERM -- start "$dir" 600 late
  kill -s HUP "$pid"
  kill -s TERM "$pid"
  finish_soon
  # Either may be the one taken in first.
  local by=HUP
  [[ $status -ne $((128 + $(kill -l TERM))) ]] || by=TERM
  expect_ended_by "$by"
  expect_report "$dir/late"
}

case_unmounted_during_the_walk() {
  in_own_mount_namespace || return 0
  # The mount table must be watched from before the walk: an unmount that
  # comes while the walk is under way, after it has watched what was
  # mounted, is a change like any other. The tool is stopped in the middle
  # of its walk for the unmount.
  mkdir -p "$dir/sub" "$dir/wide" "$work/other"
  # A file system of its own, which goes with the namespace, and so spares
  # the clean-up deleting the wide tree.
  mount -t tmpfs wide "$dir/wide" || fail "mount tmpfs"
  (cd "$dir/wide" && seq 20000 | xargs mkdir) || fail "mkdir"
  mount --bind "$work/other" "$dir/sub" || fail "mount"
  mounted=$dir/sub
  launch bg "$dir" 60 sub/x >"$out" 2>"$err"
  wait_until_watching "$work/other"
  # Stopped once it has gone on to other directories: while it lists one,
  # or is about to, it holds it open, and an unmount of what holds it waits.
  local watches=0 tries
  for ((tries = 0; watches < 300 && tries < 30000; ++tries)); do
    watches=$(cat "/proc/$pid/fdinfo/"* 2>/dev/null | grep -c '^inotify wd:')
  done
  kill -s STOP "$pid"
  watches=$(cat "/proc/$pid/fdinfo/"* | grep -c '^inotify wd:')
  ((watches < 20000)) || {
    kill -s CONT "$pid"
    skip "the walk was over before the tool could be stopped"
  }
  umount "$dir/sub" || fail "umount"
  mounted=
  kill -s CONT "$pid"
  made_once_watched "$dir/sub/x"
  umount "$dir/wide"
}

# Makes a chain of directories named a, LEVELS deep below DIR, each made
# from a descriptor of the one above, as no path may name the deepest. Each
# further word DEPTH:NAME:DOWN puts at that depth a link NAME to the
# directory DOWN levels further down.
make_chain() {
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
levels = int(sys.argv[2])
links = {}
for word in sys.argv[3:]:
    depth, name, down = word.split(":")
    links[int(depth)] = (name, int(down))
for depth in range(levels + 1):
    if depth in links:
        name, down = links[depth]
        os.symlink("/".join(["a"] * down), name, dir_fd=fd)
    if depth == levels:
        break
    os.mkdir("a", dir_fd=fd)
    below = os.open("a", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = below' "$@" || fail "make_chain $*"
}

# Starts the tool with the arguments after the first three while another
# process flaps, from before the start until the tool sleeps in its wait:
# `move PATH AWAY` moves the directory PATH to AWAY and back, `repoint LINK
# OTHER` points the link LINK at OTHER and back. Each flap leaves things
# changed for half a millisecond, long enough for a walk to meet it, and in
# place for a millisecond, so that the tool mostly finds them in place when
# it takes the flaps in.
start_while_flapping() {
  local how=$1 path=$2 other=$3
  shift 3
  rm -f "$io/pid" "$io/pid.flapping"
  python3 -c 'import os, sys, time
how, path, other, pid_file = sys.argv[1:]
if how == "move":
    def away():
        os.rename(path, other)
    def back():
        os.rename(other, path)
else:
    was = os.readlink(path)
    def point(target):
        os.symlink(target, path + ".new")
        os.rename(path + ".new", path)
    def away():
        point(other)
    def back():
        point(was)
def flap():
    away()
    time.sleep(0.0005)
    back()
    time.sleep(0.001)
flap()
open(pid_file + ".flapping", "w").close()
pid = None
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    flap()
    if pid is None:
        if os.path.exists(pid_file):
            pid = open(pid_file).read().strip()
        continue
    try:
        if "poll" in open("/proc/%s/wchan" % pid).read():
            break
    except OSError:
        break' "$how" "$path" "$other" "$io/pid" &
  local flapper=$!
  for _ in $(seq 3000); do
    [[ -e $io/pid.flapping ]] && break
    sleep 0.01
  done
  launch bg "$@" >"$out" 2>"$err"
  echo "$pid" >"$io/pid.new" && mv "$io/pid.new" "$io/pid"
  wait "$flapper" || fail "flapping $path"
  wait_until_blocked
}

# Makes each file given, one at a time, and waits for the tool to delete it
# before making the next, so that none goes with a pass that another one
# woke; fails on the first one left for a minute.
expect_each_deleted_as_made() {
  python3 -c 'import os, sys, time
for done, path in enumerate(sys.argv[1:]):
    open(path, "w").close()
    deadline = time.monotonic() + 60
    while os.path.lexists(path):
        if time.monotonic() > deadline:
            sys.exit("%s was left, after %d deleted" % (path, done))
        time.sleep(0.001)' "$@" || fail "a file was left"
}

# A directory walked while it is moved out of the tree and back, or while
# the link typed as the root points at another tree and back: every
# directory below it must be watched all the same, those that the walk
# could not reach while it was away included.
case_flapped_during_the_walk() {
  flapped_during_the_walk move
  flapped_during_the_walk repoint
}

flapped_during_the_walk() {
  local how=$1
  local case_name="flapped_during_the_walk $how"
  # A tree of its own for each row: deleting the last one's right after the
  # tool let go of its watches can take seconds.
  local root held above base=$tree/$how
  mkdir -p "$base"
  case $how in
    move)
      root=$base held=$base/X above=X/
      mkdir "$held"
      ;;
    repoint)
      root=$base/link held=$base/A above=
      mkdir "$held" "$base/B"
      ln -s A "$root"
      # The other tree has the same directories, but none of theirs.
      (cd "$base/B" && seq -f 's%04g' 0 1999 | xargs mkdir) || fail "mkdir"
      ;;
  esac
  (cd "$held" && seq -f 's%04g' 0 1999 | xargs mkdir &&
    seq -f 's%04g/c' 0 1999 | xargs mkdir) || fail "mkdir"
  # One directory in ten is tried: the walk misses far more than that.
  local -a names targets
  mapfile -t names < <(seq -f "${above}s%04g/c/t" 0 10 1999)
  mapfile -t targets < <(seq -f "$held/s%04g/c/t" 0 10 1999)
  case $how in
    move) start_while_flapping move "$held" "$tree/X" "$root" 600 "${names[@]}" ;;
    repoint) start_while_flapping repoint "$root" B "$root" 600 "${names[@]}" ;;
  esac
  expect_each_deleted_as_made "${targets[@]}"
  finish_soon
  expect_report
}

# The file is 2,500 levels down, a path of 5 KB, but a short name reaches it
# through two links inside the tree, each shorter than a path may be.
case_deeper_than_a_path_reaches() {
  make_chain "$dir" 2500 0:L1:1500 1500:L2:1000
  start "$dir" 600 L1/L2/x
  touch "$dir/L1/L2/x"
  expect_gone_soon "$dir/L1/L2/x"
  finish_soon
  expect_report
}

# A chain of 2,000 levels is watched whole with no more than 1,024
# descriptors open at once; one of 100 levels with the dozen descriptors
# that a tree of one directory is watched with.
case_deep_chain_with_few_descriptors() {
  deep_chain_with_few 2000 prlimit --nofile=1024
  [[ -z ${REAPIT_VALGRIND:-} ]] || return 0 # valgrind needs descriptors too
  deep_chain_with_few 100 "${with_spare_descriptors[@]}" 12
}

deep_chain_with_few() {
  local levels=$1
  shift
  local case_name="deep_chain_with_few_descriptors $levels levels"
  rm -rf "$dir" && mkdir "$dir"
  make_chain "$dir" "$levels"
  local name
  name=$(repeat "$levels" a/)x
  under "$@" -- start "$dir" 600 "$name"
  touch "$dir/$name"
  expect_gone_soon "$dir/$name"
  finish_soon
  expect_report
}

case_permissions_flap_above_a_new_directory() {
  # The tree is the tool's user's. A directory comes while one two levels
  # above it is closed, and can be watched once that one is opened again,
  # though nothing changed around the new one.
  mkdir -p "$dir/A/B"
  ((${#as_user[@]} == 0)) || chown -R 65534:65534 "$dir"
  under "${as_user[@]}" -- start "$dir" 600 A/B/C/target
  chmod 000 "$dir/A"
  # Not even the owner may make a directory below one closed to him: root
  # makes it, or the owner as root of a user namespace of his own.
  if ((${#as_user[@]})); then
    mkdir "$dir/A/B/C" && chown 65534:65534 "$dir/A/B/C"
  else
    unshare --user --map-root-user mkdir "$dir/A/B/C"
  fi || fail "mkdir"
  # Made after it elsewhere: once this one is watched, the tool has taken in
  # the new directory while the way to it was closed.
  mkdir "$dir/after"
  wait_until_watching "$dir/after"
  chmod 755 "$dir/A"
  touch "$dir/A/B/C/target"
  expect_gone_soon "$dir/A/B/C/target"
  finish_soon
  expect_report
}

# Six watches, and a root two levels below the case's tree: the tree grows by
# four directories, which takes the slots of the watches above it, and
# shrinks again. A directory above the root, exchanged with another of the
# same shape, must be noticed, whether after the tool has taken in the
# shrinking or before the tree shrinks: the slots freed go back to the
# watches above the root, and what changed while they were away counts.
case_watch_slots_taken_back() {
  need_watch_limit
  slots_taken_back exchange_after_shrinking
  slots_taken_back exchange_before_shrinking
}

slots_taken_back() {
  local order=$1
  local case_name="watch_slots_taken_back $order"
  rm -rf "$tree"
  mkdir -p "$dir/p/q" "$tree/other/p/q"
  local root=$dir/p/q
  under "${with_watch_limit[@]}" 6 -- start "$root" 600 late taken_in
  mkdir "$root"/{1,2,3,4}
  wait_until_watching "$root/1"
  wait_until_watching "$root/4"
  wait_until_blocked
  if [[ $order == exchange_after_shrinking ]]; then
    rmdir "$root"/{1,2,3,4}
    # Deleted once the tool has taken in what came before it; then nothing
    # is left for it to take in.
    touch "$root/taken_in"
    expect_gone_soon "$root/taken_in"
    wait_until_blocked
    exchange "$dir" "$tree/other"
  else
    exchange "$dir" "$tree/other"
    rmdir "$tree/other/p/q"/{1,2,3,4}
    touch "$root/taken_in"
  fi
  wait_until_watching "$root"
  wait_until_blocked
  touch "$root/late"
  expect_gone_soon "$root/late" "$root/taken_in"
  finish_soon
  expect_report
}

# Skips the case where this build of the tool cannot even print its usage
# text, as one with a sanitizer's runtime, which reads /proc, cannot without.
can_start_here() {
  [[ -n ${REAPIT_VALGRIND:-} ]] || "${runner[@]}" </dev/null >/dev/null 2>&1 ||
    skip "this build cannot start under this /proc"
}

case_no_mount_table() {
  [[ -z ${REAPIT_CHROOT:-} ]] ||
    skip "it covers the system's /proc, not the one bound into the chroot"
  in_own_mount_namespace || return 0
  # Without the mount table, a mount over a directory of the tree would go
  # unseen: rather than wait on a watch blind to it, the run ends after its
  # one pass. First /proc is covered by one that holds all but the mount
  # table, which valgrind can run in; the real one is kept below it, moved
  # out of the case's folder so that the clean-up never goes into it.
  local real=$work/proc entry name
  mkdir "$real" && mount --bind /proc "$real" && mount -t tmpfs none /proc &&
    mkdir /proc/real /proc/self && mount --move "$real" /proc/real ||
    fail "cover /proc"
  for entry in /proc/real/*; do
    name=${entry##*/}
    case $name in
      self | thread-self | mounts | [0-9]*) ;;
      *) ln -s "$entry" "/proc/$name" ;;
    esac
  done
  for entry in /proc/real/self/*; do
    name=${entry##*/}
    case $name in
      mountinfo | mounts | mountstats) ;;
      *) ln -s "/proc/real/self/$name" "/proc/self/$name" ;;
    esac
  done
  can_start_here
  launch bg "$dir" 600 late >"$out" 2>"$err"
  finish_soon
  expect_report "$dir/late"

  # Then by an empty one, where valgrind itself cannot run.
  [[ -z ${REAPIT_VALGRIND:-} ]] || return 0
  mount -t tmpfs none /proc || fail "cover /proc"
  can_start_here
  launch bg "$dir" 600 late >"$out" 2>"$err"
  finish_soon
  expect_report "$dir/late"
}

case_unsearchable_above_the_root() {
  # The root's path no longer leads the tool's user to it: the run ends
  # after one more pass.
  under "${as_user[@]}" -- start "$dir" 600 late
  chmod 000 "$tree"
  finish_soon
  expect_report "$dir/late"
}

case_mounted_below_a_moved_root() {
  in_own_mount_namespace || return 0
  # The root, typed as ".", stays the same directory when a directory above
  # it is moved, but its place in the mount table is another one: a mount
  # over a directory of the tree made then is a change all the same.
  mkdir "$dir/sub"
  cd "$dir" || fail "cannot enter $dir"
  start . 600 sub/x
  mv "$tree" "$work/moved"
  mount -t tmpfs tmpfs "$work/moved/d/sub" || fail "mount"
  mounted=$work/moved/d/sub
  touch "$work/moved/d/sub/x"
  expect_gone_soon "$work/moved/d/sub/x"
  finish_soon
  expect_report
}

# One directory reached at two places of the tree through bind mounts shows
# the same directories below it at both, but for the mounts below it, which
# belong to one place only: what each place shows must be watched. One call
# per row: the row's name, the names that it must see made.
case_one_directory_at_two_places() {
  in_own_mount_namespace || return 0
  at_two_places two_bindings p1/sub/x p2/sub/in/x
  # A binding takes no mount below its source along: the directory that the
  # binding covers shows again one level down, with what it holds.
  at_two_places bound_into_itself in/in/deep/x
}

at_two_places() {
  local row=$1
  shift
  local case_name="one_directory_at_two_places $row"
  # The tree is a file system of its own, so that taking it away at the end
  # takes every mount in it.
  mount -t tmpfs tmpfs "$dir" || fail "mount"
  mounted=$dir
  case $row in
    two_bindings)
      mkdir -p "$work/other/sub" "$dir/p1" "$dir/p2"
      mount --bind "$work/other" "$dir/p1" &&
        mount --bind "$work/other" "$dir/p2" &&
        mount -t tmpfs tmpfs "$dir/p2/sub" && mkdir "$dir/p2/sub/in"
      ;;
    bound_into_itself)
      mkdir -p "$dir/in/deep" && mount --bind "$dir" "$dir/in"
      ;;
  esac || fail "mount"
  start "$dir" 600 "$@"
  local -a paths=()
  local name
  for name; do paths+=("$dir/$name"); done
  expect_each_deleted_as_made "${paths[@]}"
  finish_soon
  expect_report
  umount -l "$dir"
  mounted=
}

# What is mounted below a directory belongs to the mount it was reached
# through: the directory moved to a place of the tree seen through another
# mount of the same file system leaves those mounts behind, and shows the
# directories that they covered.
case_moved_away_from_its_mounts() {
  # Debian's qemu-user sets STATX_MNT_ID in statx's mask but leaves the mount
  # ID 0, so the emulated tool cannot tell one mount from another, as on a
  # kernel before 5.8.
  [[ -z ${REAPIT_EMULATOR:-} ]] ||
    skip "the emulator passes on no mount ID, by which mounts are told apart"
  in_own_mount_namespace || return 0
  mkdir -p "$dir/bound" "$work/outside/e/c"
  mount --bind "$work/outside" "$dir/bound" || fail "mount"
  mounted=$dir/bound
  mount -t tmpfs tmpfs "$dir/bound/e/c" || fail "mount"
  mkdir "$dir/bound/e/c/covering"
  start "$dir" 600 moved/c/x moved/c/new/x
  wait_until_watching "$dir/bound/e/c/covering"
  mv "$work/outside/e" "$dir/moved"
  mkdir "$dir/moved/c/new"
  wait_until_watching "$dir/moved/c/new"
  expect_each_deleted_as_made "$dir/moved/c/x" "$dir/moved/c/new/x"
  finish_soon
  expect_report
}

# A directory that holds a mount, moved into the tree, brings the mount in
# without a change of the mount table; once that mount is gone, the
# directory it covered shows, and must be watched.
case_mount_moved_in_then_unmounted() {
  [[ -z ${REAPIT_EMULATOR:-} ]] ||
    skip "the emulator passes on no mount ID, by which mounts are told apart"
  in_own_mount_namespace || return 0
  mkdir -p "$work/source" "$work/outside/x/d/ae"
  mount --bind "$work/source" "$work/outside/x/d/ae" || fail "mount"
  mounted=$work/outside/x/d/ae
  start "$dir" 600 x/d/ae/t
  wait_until_watching "$dir"
  mv "$work/outside/x" "$dir/x"
  mounted=$dir/x/d/ae
  wait_until_watching "$dir/x/d/ae"
  umount -l "$dir/x/d/ae" || fail "umount"
  mounted=
  made_once_watched "$dir/x/d/ae/t"
}

# A mount that a rename took elsewhere in the tree, moved back with
# mount --move to the path it had when the tree was walked, leaves a line of
# the mount table as it was then; the directory it covered, at its other
# place, shows, and must be watched.
case_mount_moved_back_to_where_it_was() {
  [[ -z ${REAPIT_EMULATOR:-} ]] ||
    skip "the emulator passes on no mount ID, by which mounts are told apart"
  in_own_mount_namespace || return 0
  # The tree is a file system of its own, private: a mount under a shared
  # one cannot be moved, and taking the tree away takes every mount in it.
  mount -t tmpfs tmpfs "$dir" && mount --make-private "$dir" || fail "mount"
  mounted=$dir
  mkdir -p "$dir/y/m"
  mount -t tmpfs tmpfs "$dir/y/m" || fail "mount"
  start "$dir" 600 z/m/t
  mv "$dir/y" "$dir/z"
  mkdir -p "$dir/y/m"
  wait_until_watching "$dir/y/m"
  mount --move "$dir/z/m" "$dir/y/m" || fail "mount --move"
  made_once_watched "$dir/z/m/t"
}

run_case "$@"
