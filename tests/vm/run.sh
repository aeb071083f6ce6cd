#!/usr/bin/env bash
# Runs a command inside a throwaway x86-64 VM under software emulation, for
# what this machine's kernel refuses to run (32-bit code, here). The VM boots
# Debian's own kernel on a small initramfs, sees this machine's files as they
# are (read-only, with a layer in memory on top, so it can write anywhere),
# starts in the current directory, and prints the command's output on the
# serial console, that is, on this script's standard output.
# Exits with the command's status; 125 when the VM itself fails.
# Usage: tests/vm/run.sh COMMAND [ARG...]
# Needs qemu-system-x86_64, a static /bin/busybox, apt-get, dpkg-deb and
# file. Keeps the kernel it fetches under build/vm/ (REAPIT_VM_CACHE);
# REAPIT_VM_MEMORY (MiB), REAPIT_VM_CPUS and REAPIT_VM_TIMEOUT (s) size and
# bound the VM.
set -euo pipefail
(($#)) || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
cache=${REAPIT_VM_CACHE:-$here/../../build/vm}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# Debian's generic kernel, the one its linux-image-amd64 stands for today
# (the cloud kernel lacks 9p). Unpacked, never installed.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1
}
package=$(kernel_package)
if [[ -z $package ]]; then
  apt-get update -qq >&2 || true
  package=$(kernel_package)
fi
if [[ -z $package ]]; then
  # Offline: whichever kernel an earlier run left will do.
  package=$(find "$cache" -maxdepth 1 -name 'linux-image-*' -type d \
    -printf '%f\n' | sort | tail -n 1)
fi
[[ -n $package ]] || { echo "vm: no kernel package found" >&2; exit 125; }
kernel=$cache/$package
if [[ ! -e $kernel/done ]]; then
  echo "vm: fetching $package" >&2
  # It replaces any kernel that Debian has since superseded.
  rm -rf "$cache"/linux-image-* && mkdir -p "$kernel/deb"
  (cd "$kernel/deb" && apt-get download -q "$package" >&2)
  dpkg-deb -x "$kernel"/deb/*.deb "$kernel/root"
  rm -rf "$kernel/deb"
  touch "$kernel/done"
fi
vmlinuz=$(echo "$kernel"/root/boot/vmlinuz-*)
version=${vmlinuz##*/vmlinuz-}

# The initramfs has no libraries for a busybox to load.
busybox=/bin/busybox
if ! file -L "$busybox" | grep -q 'statically linked'; then
  echo "vm: $busybox is not the static one (Debian's busybox-static)" >&2
  exit 125
fi

work=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The initramfs: busybox, the init script, and the modules that reach the
# host's files (virtio, 9p) and layer over them (overlay).
initramfs=$work/initramfs
mkdir -p "$initramfs"/{bin,proc,sys,dev,lib/modules/"$version"}
cp "$busybox" "$initramfs/bin/busybox"
cp "$here/init" "$initramfs/init"
modules=$kernel/root/lib/modules/$version
for dir in kernel/drivers/virtio kernel/net/9p kernel/fs/9p kernel/fs/netfs \
  kernel/fs/fscache kernel/fs/overlayfs; do
  mkdir -p "$initramfs/lib/modules/$version/$dir"
  cp -R "$modules/$dir/." "$initramfs/lib/modules/$version/$dir/"
done
cp "$modules"/modules.builtin* "$modules/modules.order" \
  "$initramfs/lib/modules/$version/"
"$busybox" depmod -b "$initramfs" "$version"
(cd "$initramfs" && find . | "$busybox" cpio -o -H newc 2>/dev/null) |
  gzip -1 >"$work/initrd.gz"

# What the VM runs: the command, in this directory. The scratch folders
# start empty in there, but for one that holds this directory.
share=$work/share
mkdir -p "$share"
here_now=$(pwd -P)
for dir in /tmp /run /var/tmp; do
  [[ $here_now/ == "$(realpath "$dir")"/* ]] || echo "$dir"
done >"$share/scratch"
{
  echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
  echo 'export HOME=/root LANG=C.UTF-8'
  [[ -n ${CI:-} ]] && printf 'export CI=%q\n' "$CI"
  printf 'cd %q || exit 125\n' "$PWD"
  printf 'exec'
  printf ' %q' "$@"
  printf '\n'
} >"$share/command"

# -smap: with it, every Wine process dies of a guest kernel fault under TCG.
# qboot starts the kernel at once and, unlike the default BIOS, says nothing
# on the serial console.
status=0
timeout "${REAPIT_VM_TIMEOUT:-3600}" qemu-system-x86_64 \
  -accel tcg -cpu max,-smap -smp "${REAPIT_VM_CPUS:-2}" \
  -m "${REAPIT_VM_MEMORY:-3072}" \
  -nographic -no-reboot -nodefaults -serial stdio \
  -bios qboot.rom \
  -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
  -append 'console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init' \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$share,mount_tag=share,security_model=none,multidevs=remap" \
  </dev/null || status=$?
if [[ ! -s $share/status ]]; then
  echo "vm: the VM ended (status $status) before the command did" >&2
  exit 125
fi
exit "$(cat "$share/status")"
