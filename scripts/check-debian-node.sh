#!/usr/bin/env bash
# Builds the page and runs its tests (Vitest and the browser check) with
# Debian 12's own Node 18, whatever Node the machine has installed: a fresh
# Debian 12 machine has only that one.
#
# The machine's Node stays as it is. Debian's nodejs and libnode packages are
# unpacked into a cache folder of their own and that node runs with the
# unpacked library; the three builtins that Debian's libnode loads from
# /usr/share/nodejs come from their Debian packages. The page is built in a
# copy of ui/, so the tree's node_modules and dist/ are not touched.
#
# Debian's npm cannot be installed beside another nodejs package, so the copy's
# packages are installed by the machine's npm from the same lock file; building
# and testing then run on Node 18 alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

version=18.20.4+dfsg-1~deb12u3
cache=${VANTIRO_DEBIAN_NODE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantiro/debian-node-$version}
unpacked="$cache/root"

bash "$here/install-deps.sh" <(printf '%s\n' node-acorn node-cjs-module-lexer node-undici)

if [[ ! -x $unpacked/usr/bin/node ]]; then
  rm -rf "$cache"
  mkdir -p "$cache/debs"
  fetch() { (cd "$cache/debs" && apt-get download "nodejs=$version" "libnode108=$version"); }
  if ! fetch; then
    # apt's package lists may not know this version yet
    sudo=""
    if [[ $(id -u) != 0 ]]; then sudo="sudo"; fi
    $sudo apt-get update -q
    fetch
  fi
  for deb in "$cache"/debs/*.deb; do dpkg -x "$deb" "$cache/root.part"; done
  mv "$cache/root.part" "$unpacked"
  rm -rf "$cache/debs"
fi

# A node on PATH, so that the tools' own `#!/usr/bin/env node` find it too.
mkdir -p "$cache/bin"
cat >"$cache/bin/node" <<EOF
#!/bin/sh
LD_LIBRARY_PATH='$unpacked/usr/lib/x86_64-linux-gnu' exec '$unpacked/usr/bin/node' "\$@"
EOF
chmod +x "$cache/bin/node"
node18="$cache/bin/node"
echo "check-debian-node: $("$node18" --version) from Debian's package $version"

# The page's build reads lwIP's version and licence from third_party/ beside
# ui/ and writes ../dist, so the copy gets the same neighbours.
work=$(mktemp -d "${TMPDIR:-/tmp}/vtr-node18-XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -C "$root/ui" --exclude=./node_modules -cf - . | tar -C "$work" --one-top-level=ui -xf -
ln -s "$root/third_party" "$work/third_party"
cd "$work/ui"
npm ci --no-audit --no-fund --loglevel=error
export PATH="$cache/bin:$PATH"
"$node18" node_modules/vite/bin/vite.js build
"$node18" node_modules/vitest/vitest.mjs run
"$node18" tests/browser/check-page.mjs
