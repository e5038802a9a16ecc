#!/usr/bin/env bash
# Installs the Debian packages of the given lists (by default
# scripts/packages.txt) that are missing. Runs apt-get update once, and only
# when something has to be installed. Recommended packages are left out
# (wireguard-tools alone would bring a kernel image and build an initramfs),
# so the lists name everything the build and the tests use.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
if ((${#lists[@]} == 0)); then lists=("$here/packages.txt"); fi
mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^\s*#' | sed 's/\s.*//' | grep -v '^$')
missing=()
for p in "${wanted[@]}"; do
  # node and npm may come from elsewhere on a developer machine
  if [[ $p == nodejs && -x "$(command -v node)" ]] || [[ $p == npm && -x "$(command -v npm)" ]]; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
sudo=""
if [[ $(id -u) != 0 ]]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
