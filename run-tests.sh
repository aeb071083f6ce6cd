#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds every preset and runs
# every test: unit and system tests (also under sanitizers and valgrind), a
# bounded fuzz run, the static checks, the .deb installed for real, the
# static programs as packed (x86-64, in a chroot, aarch64 under qemu), the
# Windows build under Wine, and the release with its .rpm, made twice.
# Exits non-zero when anything fails. With CI=true, a Windows leg that
# cannot run is a failure too; elsewhere it is skipped, loudly.
# The 32-bit Windows build runs under Wine directly where this machine runs
# its code, and inside a VM elsewhere; REAPIT_WIN32_LEG=direct|vm|auto
# (default auto: a probe decides) chooses.
set -euo pipefail
cd "$(dirname "$0")"

say() { printf '\n=== %s\n' "$*"; }
shout() { printf '\n' >&2 && printf '!!! %s\n' "$@" >&2; }

# Where clang keeps its fuzzer runtime, whatever its version; the bare name
# when it has none, and no clang means none either.
fuzzer_runtime=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null) ||
  fuzzer_runtime=libclang_rt.fuzzer-x86_64.a

# Debian packages the build and the tests need, keyed by a file each installs.
# shellcheck disable=SC2034  # read by missing_of, by name
declare -A needs=(
  [/usr/bin/cmake]=cmake
  [/usr/bin/g++]=g++
  [/usr/bin/make]=make
  [/usr/include/gtest/gtest.h]=libgtest-dev
  [/usr/include/gmock/gmock.h]=libgmock-dev
  [/usr/bin/setpriv]=util-linux
  [/usr/bin/mount]=mount
  [/usr/sbin/mkfs.ext4]=e2fsprogs
  [/usr/bin/python3]=python3-minimal
  [/usr/bin/valgrind]=valgrind
  [/usr/bin/clang++]=clang
  [$fuzzer_runtime]=libclang-rt-dev
  [/usr/bin/clang-format]=clang-format
  [/usr/bin/clang-tidy]=clang-tidy
  [/usr/bin/jq]=jq
  [/usr/bin/man]=man-db
  [/usr/bin/mandoc]=mandoc
  [/usr/share/bash-completion/bash_completion]=bash-completion
  [/usr/bin/zsh]=zsh
  [/usr/bin/fish]=fish
  [/usr/bin/dpkg-shlibdeps]=dpkg-dev
  [/usr/bin/file]=file
  [/usr/bin/lintian]=lintian
  [/usr/bin/aarch64-linux-gnu-g++]=g++-aarch64-linux-gnu
  [/usr/bin/qemu-aarch64-static]=qemu-user-static
  [/usr/bin/rpmbuild]=rpm
  [/usr/bin/rpmlint]=rpmlint
)
# And those of the Windows leg: the cross compilers, GoogleTest's sources to
# build with them, Wine to run what they build, and the VM that runs it where
# this kernel runs no 32-bit code (its kernel comes from Debian's archive at
# test time, with apt-get download).
# shellcheck disable=SC2034  # read by missing_of, by name
declare -A windows_needs=(
  [/usr/bin/i686-w64-mingw32-g++-posix]=g++-mingw-w64-i686
  [/usr/bin/x86_64-w64-mingw32-g++-posix]=g++-mingw-w64-x86-64
  [/usr/src/googletest/CMakeLists.txt]=googletest
  [/usr/bin/wine]=wine
  [/usr/lib/wine/wine]=wine32:i386
  [/usr/lib/wine/wine64]=wine64
  [/usr/bin/qemu-system-x86_64]=qemu-system-x86
  [/bin/busybox]=busybox-static
)

missing_of() {
  local -n table=$1
  local file
  for file in "${!table[@]}"; do
    [[ -e $file ]] || printf '%s\n' "${table[$file]}"
  done
}
mapfile -t missing < <(missing_of needs)
mapfile -t windows_missing < <(missing_of windows_needs)

if ((${#missing[@]})) && [[ $(id -u) -ne 0 ]]; then
  echo "run as root (or install these yourself): ${missing[*]}" >&2
  exit 1
fi
windows=true
if ((${#windows_missing[@]})) && [[ $(id -u) -ne 0 ]]; then
  shout "THE WINDOWS LEG CANNOT RUN: it needs ${windows_missing[*]}," \
    "and only root can install them."
  [[ ${CI:-} == true ]] && exit 1
  windows=false
  windows_missing=()
fi
install=("${missing[@]}" "${windows_missing[@]}")
if ((${#install[@]})); then
  say "installing ${install[*]}"
  if [[ " ${install[*]} " == *:i386* ]] &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${install[@]}"
fi

jobs=$(nproc)
build() {
  say "$1: build"
  cmake --preset "$1" -DREAPIT_WERROR=ON -DBUILD_TESTING=ON "${@:2}" >/dev/null
  cmake --build --preset "$1"
}

# The valgrind copies of the system tests are part of every run.
build native -DREAPIT_VALGRIND_TESTS=ON
for preset in native sanitize fuzz; do
  [[ $preset == native ]] || build "$preset"
  say "$preset: test"
  ctest --preset "$preset" -j "$jobs"
done

say "static checks"
tests/static_checks.sh build/native build/fuzz

say "package: .deb"
rm -f build/packages/*.deb
# What the packages record as the time of their files: the last commit's,
# unless given, so that the same sources give the same packages.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
cpack --preset deb
say "package: .deb made again in another folder, the same"
tests/package/reproducible_deb.sh build/packages/reapit_*.deb
if [[ $(id -u) -eq 0 ]]; then
  tests/package/install_deb.sh build/packages/reapit_*.deb
else
  echo "not root: the .deb was built but not installed and tried"
fi

# The static programs as they are packed: every system case on the x86-64
# one, again in a bare chroot, and on the aarch64 one under qemu. No
# valgrind here: the native build's cases run under it.
for preset in static-x86_64 static-aarch64; do
  build "$preset"
  say "$preset: test"
  ctest --preset "$preset" -j "$jobs"
done

if [[ $windows == true ]]; then
  build win32
  leg=${REAPIT_WIN32_LEG:-auto}
  if [[ $leg == auto ]]; then
    say "win32: can this machine run the 32-bit build?"
    if tests/vm/win32_leg.sh probe; then
      leg=direct
    else
      echo "(so no: its tests run inside a VM whose kernel runs it)"
      leg=vm
    fi
  fi
  case $leg in
    direct)
      say "win32: test, directly"
      tests/vm/win32_leg.sh direct "$jobs"
      ;;
    vm)
      # A kernel booted without 32-bit support refuses the build's code
      # outright: a VM with one that runs it runs every win32 test instead.
      say "win32: test, inside a VM"
      tests/vm/win32_leg.sh vm
      # Meanwhile the same code, built for 64 bits, runs under Wine here,
      # outside an emulator.
      build win64
      say "win64: test"
      ctest --preset win64 -j "$jobs"
      ;;
    *)
      echo "REAPIT_WIN32_LEG is direct, vm or auto, not '$leg'" >&2
      exit 2
      ;;
  esac
  say "package: .zip"
  rm -f build/packages/*.zip
  cpack --preset zip
  tests/package/check_zip.sh build/packages/reapit-*-win32.zip

  # Every artifact, from fresh builds, with its checksum; then all again
  # from the release's own source archive elsewhere, the same.
  say "release: every artifact"
  cmake --workflow --preset release
  say "release: made again from its source archive in another folder, the same"
  tests/package/reproducible_release.sh build/release
  say "release: the .rpm installed into a scratch root and run"
  tests/package/install_rpm.sh build/release/reapit-*.x86_64.rpm
fi
say "all tests passed"
