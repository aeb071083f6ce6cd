# bash completion for reapit: a directory, then nothing for the seconds,
# then names inside the directory as typed rather than the current one,
# which is where the tool will look for them.

# Sets _reapit_words to the words of the command line up to the cursor as
# the tool will get them: quotes and backslashes taken off, a leading ~
# expanded. Sets _reapit_cut to how many leading bytes of the last word,
# the one being completed, readline leaves out of its text: those up to a
# character of COMP_WORDBREAKS outside quotes, such as ':' or '='.
_reapit_words() {
  local line=${COMP_LINE:0:COMP_POINT} word='' quote='' started='' tilde='' c i
  _reapit_words=()
  _reapit_cut=0
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ -n $quote ]]; then
      if [[ $c == "$quote" ]]; then
        quote=''
      elif [[ $quote == '"' && $c == \\ && ${line:i+1:1} == [\$\`\"\\] ]]; then
        word+=${line:i+1:1}
        ((i++))
      else
        word+=$c
      fi
    elif [[ $c == \\ ]]; then
      word+=${line:i+1:1}
      started=1
      ((i++))
    elif [[ $c == [\"\'] ]]; then
      quote=$c
      started=1
    elif [[ $c == [[:space:]] ]]; then
      [[ -n $started ]] && _reapit_add "$word" "$tilde"
      word='' started='' tilde=''
      _reapit_cut=0
    else
      [[ -z $started && $c == '~' ]] && tilde=1
      word+=$c
      started=1
      [[ $COMP_WORDBREAKS == *"$c"* ]] && _reapit_cut=${#word}
    fi
  done
  _reapit_add "$word" "$tilde"
}

# Adds WORD to _reapit_words; when TILDE is set, a ~ or ~user that starts it
# unquoted is replaced with that home directory, as the shell does.
_reapit_add() {
  local word=$1 home home_path='^~([[:alnum:]._-]*)(/.*)?$'
  if [[ -n $2 && $word =~ $home_path ]]; then
    # Safe to evaluate: the user name is made of the characters above only.
    eval "home=~${BASH_REMATCH[1]}"
    word=$home${BASH_REMATCH[2]}
  fi
  _reapit_words+=("$word")
}

_reapit() {
  local -a _reapit_words
  local _reapit_cut
  _reapit_words
  COMPREPLY=()
  case ${#_reapit_words[@]} in
    2)
      # The directory: readline's own completion of directory names.
      compopt -o dirnames
      return
      ;;
    3) return ;; # the seconds: nothing to offer
  esac
  local prefix=${_reapit_words[1]}/ typed=${_reapit_words[-1]} path globs
  globs=$(shopt -p nullglob dotglob failglob)
  shopt -s nullglob
  shopt -u dotglob failglob
  for path in "$prefix$typed"*; do
    [[ ${path##*/} == . || ${path##*/} == .. ]] && continue
    [[ -d $path ]] && path+=/
    COMPREPLY+=("${path:${#prefix}+_reapit_cut}")
  done
  eval "$globs"
  # Quoted by readline as file names are; a directory is completed without
  # a space after it, so that a name inside it can follow.
  compopt -o filenames
  if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]]; then
    compopt -o nospace
  fi
}

complete -F _reapit reapit
