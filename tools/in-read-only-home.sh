#!/usr/bin/env bash
# Runs a command with the home folder read-only, but for the folders named
# that lie in it, which stay writable (the source tree, the build folder, the
# build's compiler cache, the temporary folder), in a mount namespace of its
# own whose mounts reach no other: the command and all it starts see the real
# home, and whatever they write there fails with an error that names the path,
# while what other programs write there meanwhile goes on as before. Mounts
# below the home turn read-only too, but for those in a writable folder.
#
# Fails, saying why, and runs nothing when it cannot make the home read-only
# (no right to make a mount namespace or to mount, or a writable folder that
# holds the home).
#
# Usage: in-read-only-home.sh <home> [<writable folder>...] -- <command> [arguments...]
set -euo pipefail
# Nothing is mounted before the namespace is there: unshare makes every mount
# in it private.
if [ "$1" != --in-own-mount-namespace ]; then
  exec unshare --mount -- "$0" --in-own-mount-namespace "$@"
fi
shift
home=$(realpath -e -- "$1")
shift

# Whether the first path is the second or lies below it.
within() {
  [ "$2" = / ] || [ "$1" = "$2" ] || case $1 in "$2"/*) ;; *) false ;; esac
}

writable=()
while [ "$1" != -- ]; do
  if folder=$(realpath -e -- "$1" 2>/dev/null); then
    if within "$home" "$folder"; then
      echo "cannot make the home $home read-only: $1 must stay writable and holds it" >&2
      exit 1
    fi
    if within "$folder" "$home"; then
      writable+=("$folder")
    fi
  fi
  shift
done
shift

# The writable folders first, on their own mounts, which the home's recursive
# bind carries along writable.
for folder in "${writable[@]}"; do
  mount --bind "$folder" "$folder"
done
mount --rbind "$home" "$home"

# The mounts of the home as this namespace now sees it: the one just made over
# it, the last at its path, and all below that one (a parent comes before its
# children in the list). Mounts that it hides, the home's own among them, are
# left alone, as is one below it that another hides (its path leads nowhere).
# /proc/self/mountinfo writes a blank, a backslash and the like in a path as
# \NNN.
ids=()
parents=()
points=()
while read -r id parent _ _ escaped _; do
  printf -v point '%b' "$escaped"
  ids+=("$id")
  parents+=("$parent")
  points+=("$point")
  if [ "$point" = "$home" ]; then
    top=$id
  fi
done </proc/self/mountinfo
declare -A inHome=(["$top"]=1)
for i in "${!ids[@]}"; do
  if [ -n "${inHome[${parents[$i]}]:-}" ]; then
    inHome[${ids[$i]}]=1
  fi
done
for i in "${!ids[@]}"; do
  [ -n "${inHome[${ids[$i]}]:-}" ] && [ -e "${points[$i]}" ] || continue
  for folder in "${writable[@]}"; do
    if within "${points[$i]}" "$folder"; then
      continue 2
    fi
  done
  mount -o remount,bind,ro "${points[$i]}"
done
exec "$@"
