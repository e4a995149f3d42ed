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
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -q
  apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi
# Turkish, for the tests of protocol text that must not follow the locale
# ("i" upper-cases to "İ" there). locale-gen is slow: only when it is missing,
# and not for the application alone.
if [ "${1:-}" = --tests ] && ! locale -a 2>/dev/null | grep -qxE 'tr_TR\.(utf8|UTF-8)'; then
  sed -i 's/^# *\(tr_TR\.UTF-8 UTF-8\)$/\1/' /etc/locale.gen
  grep -qx 'tr_TR\.UTF-8 UTF-8' /etc/locale.gen || echo 'tr_TR.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen
fi
