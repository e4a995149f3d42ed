#!/usr/bin/env bash
# Lists everything in the running user's home folder, found through the
# password database as ssh and the services find it: for each entry its path,
# type, mode, owner, size, modification time and link target, and for the
# files of ~/.ssh a checksum of their contents. The suite must leave the
# listing as it found it. Folders given as arguments that lie inside the home
# (the source tree, the build folder, the build's compiler cache, the temporary
# folder) are left out.
set -euo pipefail
home=$(getent passwd "$(id -u)" | cut -d: -f6)
home=$(realpath -m "$home")
if [ ! -d "$home" ]; then
  echo "no home folder at $home"
  exit 0
fi
skipped=()
for folder in "$@"; do
  folder=$(realpath -m "$folder")
  case $folder in
  "$home"/*) skipped+=(-path "$folder" -prune -o) ;;
  esac
done
# An entry that cannot be read is named on standard error and listed as far as
# it can be; it does not end the listing.
{ find "$home" "${skipped[@]}" -printf '%P\t%y\t%m\t%u:%g\t%s\t%T@\t%l\n' || true; } | LC_ALL=C sort
if [ -d "$home/.ssh" ]; then
  cd "$home/.ssh"
  find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
fi
