#!/usr/bin/env bash
# The root given as a symbolic link, re-pointed from a large tree to a small
# one, or back, while the program walks (forced by overflowing its queue);
# a file made in the directory the link leads to must then be deleted.
# Usage: repoint.sh REAPIT [TRIES]
set -u
reapit=$(realpath "$1")
tries=${2:-20}
work=$(mktemp -d /tmp/reapit-repoint-XXXXXX)
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir big small
(cd big && for i in $(seq 0 99); do mkdir d$i; (cd d$i && mkdir $(seq -f e%g 0 99)); done)
mkdir -p small/s/t
ln -s big link
names=()
for i in $(seq "$tries"); do names+=("p$i" "s/t/p$i" "d5/e5/p$i"); done
"$reapit" "$work/link" 600 "${names[@]}" >out.txt &
pid=$!
sleep 1
failed=0
for i in $(seq "$tries"); do
  kill -STOP $pid
  (cd link && for j in $(seq 9000); do :>"q$j"; done; rm -f q*)
  kill -CONT $pid
  sleep "0.00$((RANDOM % 10))"
  if [[ $(readlink link) == big ]]; then ln -s small l2; else ln -s big l2; fi
  mv -T l2 link
  sleep 0.5
  touch "link/p$i"
  [[ -d link/s ]] && touch "link/s/t/p$i" || touch "link/d5/e5/p$i"
  for _ in $(seq 100); do
    [[ -e link/p$i || -e link/s/t/p$i || -e link/d5/e5/p$i ]] || break
    sleep 0.05
  done
  if [[ -e link/p$i || -e link/s/t/p$i || -e link/d5/e5/p$i ]]; then
    echo "try $i: not deleted after re-pointing to $(readlink link)"
    ls link link/s/t link/d5/e5 2>/dev/null
    failed=1
    break
  fi
  kill -0 $pid 2>/dev/null || { echo "try $i: the program ended"; cat out.txt; failed=1; break; }
done
echo "repoint: $tries tries, $([[ $failed == 0 ]] && echo held || echo FAILED)"
exit $failed
