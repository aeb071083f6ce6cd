#!/usr/bin/env bash
# The 32-bit Windows leg of the test command: every test of the win32 preset,
# on the 32-bit build that ships, under Wine.
# Usage: tests/vm/win32_leg.sh probe|direct|vm [JOBS]
#   probe   succeeds when Wine on this machine runs the build's 32-bit code
#           as Windows would: a small program of it prints what it should
#           and its access violation reaches its own handler. A kernel
#           without 32-bit support fails it; so does an emulator in user
#           space, which may start Wine yet lose the kind of a fault.
#   direct  the probe, then `ctest --preset win32` here
#   vm      `direct`, inside a VM whose kernel runs 32-bit code (tests/vm/run.sh)
# Run after `cmake --build --preset win32`.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/win32
jobs=${2:-$(nproc)}

# The environment the build's tests give Wine (cmake/mingw.cmake), so that
# the probe makes and uses the same prefix as they do.
wine_env=(env "WINEPREFIX=$PWD/$build/wine" WINEARCH=win32 WINEDEBUG=-all
  "WINEDLLOVERRIDES=mscoree,mshtml=")

probe() {
  local log=$build/probe.log out status=0
  out=$("${wine_env[@]}" wine "$build/tests/helpers/probe.exe" 2>"$log") ||
    status=$?
  # The server that this first program started ends a little after it.
  "${wine_env[@]}" wineserver -w >/dev/null 2>&1 || true
  out=${out//$'\r'/}
  if [[ $status -eq 42 &&
    $out == $'reapit probe: 32-bit code runs\nfault c0000005' ]]; then
    return 0
  fi
  {
    echo "the 32-bit probe ended with status $status (42 expected)"
    [[ -z $out ]] || printf '%s\n' "$out" | sed 's/^/  out| /'
    sed 's/^/  err| /' "$log"
  } >&2
  return 1
}

case ${1:-} in
  probe) probe ;;
  direct)
    probe || { echo "Wine here does not run 32-bit code as Windows would" >&2; exit 1; }
    ctest --preset win32 -j "$jobs"
    ;;
  vm) exec tests/vm/run.sh tests/vm/win32_leg.sh direct ;;
  *) echo "usage: $0 probe|direct|vm [JOBS]" >&2; exit 2 ;;
esac
