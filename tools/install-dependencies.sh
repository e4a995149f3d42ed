#!/usr/bin/env bash
# Installs the Debian packages listed in tools/debian-packages.txt (run as root);
# with --tests, also the Turkish locale that the tests use.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t packages < <(grep -v '^\s*#' "$here/debian-packages.txt" | grep -v '^\s*$')
# One query for the whole list: a query per package takes a while on a busy
# machine. A package that dpkg does not know at all is missing as well.
declare -A installed
while IFS=$'\t' read -r status name; do
  if [ "$status" = "install ok installed" ]; then
    installed[$name]=1
  fi
done < <(dpkg-query -W -f='${Status}\t${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[${p%%:*}]:-}" ] || missing+=("$p")
done
# How long another apt may hold what ours needs (the daily update at boot, a
# second clone's set-up): dpkg's lock, which apt waits for itself, and the
# package lists', which apt-get update takes at once or fails without.
patience=${WENDAR_APT_LOCK_PATIENCE:-900}
# The process that holds the package lists' lock, if any (none named where
# the locks cannot be listed: apt then says it when it fails).
listsLockHolder() {
  { lslocks --noheadings --raw --output PID,COMMAND,PATH 2>/dev/null || true; } |
    awk -v lock="$listsLock" '$3 == lock && !found { print "process " $1 " (" $2 ")"; found = 1 }'
}
updateThePackageLists() {
  local listsDir holder deadline=$((SECONDS + patience)) told=no
  eval "$(apt-config shell listsDir Dir::State::lists/d)"
  listsLock=${listsDir%/}/lock
  while :; do
    holder=$(listsLockHolder)
    if [ -z "$holder" ]; then
      apt-get -o DPkg::Lock::Timeout="$patience" update -q && return 0
      # Another apt may have taken the lock between the look and the update.
      holder=$(listsLockHolder)
      [ -n "$holder" ] || return 1
    fi
    if [ $told = no ]; then
      echo "install-dependencies.sh: another apt, $holder, holds the package lists' lock $listsLock: waiting up to $patience s for it"
      told=yes
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "install-dependencies.sh: the package lists' lock $listsLock is still held by $holder after $patience s; run this again once that apt has ended" >&2
      return 1
    fi
    sleep 1
  done
}
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  updateThePackageLists
  apt-get -o DPkg::Lock::Timeout="$patience" install -y -q --no-install-recommends "${missing[@]}"
fi
# Turkish, for the tests of protocol text that must not follow the locale
# ("i" upper-cases to "İ" there). locale-gen is slow: only when it is missing,
# and not for the application alone.
if [ "${1:-}" = --tests ] && ! locale -a 2>/dev/null | grep -qxE 'tr_TR\.(utf8|UTF-8)'; then
  sed -i 's/^# *\(tr_TR\.UTF-8 UTF-8\)$/\1/' /etc/locale.gen
  grep -qx 'tr_TR\.UTF-8 UTF-8' /etc/locale.gen || echo 'tr_TR.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen
fi
