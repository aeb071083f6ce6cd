#!/usr/bin/env bash
# Mounts, on the directory DIR, a small ext4 file system made without the
# filetype feature, whose listings give no entry types (DT_UNKNOWN for every
# name), as XFS with ftype=0 and some network file systems do. The image is
# a loop device's only: unmounting frees it. Needs root and a loop device;
# exits 77, saying why, where either is lacking.
# Usage: without_entry_types.sh DIR
set -uo pipefail

dir=${1:?usage: without_entry_types.sh DIR}
skip() {
  echo "no file system without entry types: $*"
  exit 77
}

[[ $(id -u) -eq 0 ]] || skip "mounting one needs root"
for tool in mkfs.ext4 dumpe2fs; do
  command -v "$tool" >/dev/null || skip "no $tool (e2fsprogs)"
done
image=$(mktemp) || exit 1
trap 'rm -f "$image"' EXIT
if ! truncate -s 256M "$image" ||
  ! mkfs.ext4 -q -F -O ^filetype "$image" >/dev/null 2>&1; then
  skip "mkfs.ext4 -O ^filetype failed"
fi
if dumpe2fs -h "$image" 2>/dev/null | grep -i '^Filesystem features:.*\bfiletype\b'; then
  echo "mkfs.ext4 -O ^filetype made a file system with entry types" >&2
  exit 1
fi
# A mount refused inside a user namespace or without a loop device is a
# limit of the machine, not a fault.
mount -o loop "$image" "$dir" 2>/dev/null || skip "cannot mount a loop device here"
