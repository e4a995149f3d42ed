#!/usr/bin/env bash
# Prints one checksum of the running user's ~/.ssh (names, modes and contents of
# everything in it; "absent" when there is none), found through the password
# database as ssh finds it. The suite must leave it byte-identical.
set -euo pipefail
home=$(getent passwd "$(id -u)" | cut -d: -f6)
folder="$home/.ssh"
if [ ! -e "$folder" ]; then
  echo absent
  exit 0
fi
cd "$folder"
find . -printf '%p %m %y\n' | LC_ALL=C sort | sha256sum | cut -d' ' -f1
find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum | sha256sum | cut -d' ' -f1
