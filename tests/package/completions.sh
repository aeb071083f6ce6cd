#!/usr/bin/env bash
# Types a reapit command line into a real interactive bash, zsh or fish,
# completing it with tabs as a user would, and checks what the line then
# runs with: the directory completed, then names completed inside it rather
# than in the current directory, a subdirectory entered, a name with a
# space quoted. For bash it also drives the completion function through a
# table of command lines. Without COMPLETIONS_DIR, the shell must find the
# installed completion by itself.
# Usage: completions.sh bash|zsh|fish [COMPLETIONS_DIR]
set -uo pipefail

shell=$1
from=${2:+$(realpath "$2")}
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "FAIL [completions.$shell]: $*" >&2
  exit 1
}
command -v "$shell" >/dev/null || {
  echo "SKIP [completions.$shell]: no $shell to try them in"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The directory to complete in, and a current directory beside it whose
# names would complete the same beginnings to something else.
mkdir -p "$work/the dir/sub" "$work/cwd/subway" "$work/home"
touch "$work/the dir/sub/inner.log" "$work/the dir/name with space.log" \
  "$work/the dir/other.txt" "$work/the dir/.hidden" \
  "$work/the dir/nested:colon" "$work/cwd/name decoy" "$work/cwd/sub.log"
cd "$work/cwd" || fail "cd"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config TERM=xterm

# In each shell, `reapit` prints each argument it is given in <>, then END.
# The directory is completed with a slash after it, which zsh takes back
# when a space follows.
directory="../the dir/"
case $shell in
  bash)
    {
      if [[ -n $from ]]; then
        echo "source '$from/reapit.bash'"
      else
        echo "source /usr/share/bash-completion/bash_completion"
      fi
      echo "reapit() { printf '<%s>\n' \"\$@\"; echo END; }"
      echo "PS1='\$ '; echo READY"
    } >"$HOME/rc"
    run=(bash --rcfile "$HOME/rc" --noprofile -i)
    ;;
  zsh)
    {
      [[ -z $from ]] || echo "fpath=('$from' \$fpath)"
      echo "autoload -Uz compinit && compinit -u -D"
      echo "reapit() { printf '<%s>\n' \"\$@\"; echo END; }"
      echo "PS1='\$ '; echo READY"
    } >"$HOME/.zshrc"
    export ZDOTDIR=$HOME
    run=(zsh -i)
    directory="../the dir"
    ;;
  fish)
    {
      [[ -z $from ]] || echo "source '$from/reapit.fish'"
      echo "function reapit; printf '<%s>\n' \$argv; echo END; end"
      echo "function fish_prompt; echo -n '\$ '; end; echo READY"
    } >"$HOME/setup.fish"
    # Without a configuration, fish looks in no folder for completions.
    run=(fish -i -C "source '$HOME/setup.fish'")
    [[ -z $from ]] || run=(fish --no-config -i -C "source '$HOME/setup.fish'")
    ;;
  *) fail "no shell '$shell' known" ;;
esac

typed=$'reapit ../the\t 1 su\tin\t na\t'
printed=$(python3 "$here/type_in_shell.py" "$typed" "${run[@]}" 2>&1) ||
  fail "the shell did not run the line: $printed"
got=$(tr -d '\r' <<<"$printed" | grep -ao '<[^<>]*>$')
expected=$(printf '<%s>\n' "$directory" 1 sub/inner.log "name with space.log")
[[ $got == "$expected" ]] ||
  fail "$(printf '%q' "$typed") ran with"$'\n'"$got"$'\n'"not"$'\n'"$expected"

if [[ $shell == bash && -n $from ]]; then
  # One row per command line, the cursor at its end: the candidates, and
  # the options the function asks of readline.
  source "$from/reapit.bash"
  compopt() { options+=("$*"); }
  row() {
    local line=$1 want=$2 want_options=$3 options=()
    COMP_LINE=$line COMP_POINT=${#line}
    COMP_WORDS=() COMP_CWORD=0 # the function reads the line itself
    _reapit
    local got_replies
    got_replies=$(printf '[%s]' "${COMPREPLY[@]}")
    [[ $got_replies == "$want" && ${options[*]} == "$want_options" ]] ||
      fail "$(printf '%q' "$line") gives $got_replies, options '${options[*]}';" \
        "not $want, options '$want_options'"
  }
  d="'../the dir'"
  row "reapit ../th" "[]" "-o dirnames"
  row "reapit $d " "[]" ""
  row "reapit $d 1" "[]" ""
  row "reapit $d 1 " \
    "[name with space.log][nested:colon][other.txt][sub/]" "-o filenames"
  row "reapit $d 1 other.txt n" "[name with space.log][nested:colon]" \
    "-o filenames"
  row "reapit $d 1 name\\ w" "[name with space.log]" "-o filenames"
  row "reapit $d 1 \"name w" "[name with space.log]" "-o filenames"
  row "reapit $d 1 'name w" "[name with space.log]" "-o filenames"
  row "reapit $d 1 su" "[sub/]" "-o filenames -o nospace"
  row "reapit $d 1 sub/" "[sub/inner.log]" "-o filenames"
  row "reapit $d 1 ." "[.hidden]" "-o filenames"
  # readline completes what follows the colon as a word of its own.
  row "reapit $d 1 nested:" "[colon]" "-o filenames"
  row "reapit ../the\\ dir 1 o" "[other.txt]" "-o filenames"
  row "reapit \"../the dir\" 1 o" "[other.txt]" "-o filenames"
  row "reapit ~/../the\\ dir 1 o" "[other.txt]" "-o filenames"
  row "reapit $d 1 nothing" "[]" "-o filenames"
fi
echo "PASS [completions.$shell]"
