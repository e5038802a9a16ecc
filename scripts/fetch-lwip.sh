#!/usr/bin/env bash
# Puts Debian 12's lwIP source package into third_party/lwip-src, where the
# build (src/netstack/module.cmake) compiles it with our own options.
#
# The machine's apt configuration stays untouched: the deb-src entry, the
# package lists and apt's caches live in a private folder that is removed
# afterwards. The archive is the one the machine's own apt already uses for
# bookworm main, so the source is checked against that archive's signed index
# with the same key. Does nothing when the source is already there.
set -euo pipefail

suite=bookworm
package=lwip
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
third_party="$root/third_party"
dest="$third_party/lwip-src"

# Our changes to lwIP's own code (src/netstack/lwip_port/patches), applied in
# order to a fresh copy of the source. The tree records which series it has
# (the patches' checksum): a tree with another series, or with none recorded,
# is fetched afresh, since patches that touch the same lines cannot be told
# apart once applied.
patch_series() {
  cat "$root"/src/netstack/lwip_port/patches/*.patch 2>/dev/null | sha256sum | cut -d' ' -f1
}
marker=.vantiro-patches

apply_patches() {
  local tree=$1 p
  for p in "$root"/src/netstack/lwip_port/patches/*.patch; do
    [[ -f $p ]] || continue
    echo "fetch-lwip: applying $(basename "$p")"
    patch -d "$tree" -p1 -s -f --no-backup-if-mismatch <"$p"
  done
  patch_series >"$tree/$marker"
}

if [[ -f $dest/src/core/tcp.c && -f $dest/src/include/lwip/tcp.h ]]; then
  if [[ -f $dest/$marker && $(cat "$dest/$marker") == "$(patch_series)" ]]; then
    exit 0
  fi
  echo "fetch-lwip: $dest does not hold the current patches: fetching it afresh"
fi

for tool in apt-get apt-config dpkg-source; do
  if ! command -v "$tool" >/dev/null; then
    echo "fetch-lwip: $tool is missing (install dpkg-dev, see scripts/packages.txt)" >&2
    exit 1
  fi
done

# Prints "URI<TAB>SIGNED-BY" for every entry of the machine's apt sources that
# serves binary packages of $suite with the component main. SIGNED-BY is empty
# when the entry names no key file (an inline key block counts as none).
archive_entries() {
  local list parts
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  local files=()
  [[ -f $list ]] && files+=("$list")
  if [[ -d $parts ]]; then
    local f
    for f in "$parts"/*.list; do [[ -f $f ]] && files+=("$f"); done
    for f in "$parts"/*.sources; do [[ -f $f ]] && files+=("$f"); done
  fi
  local f
  for f in "${files[@]}"; do
    if [[ $f == *.sources ]]; then
      # deb822: stanzas separated by blank lines; continuation lines begin with white space.
      awk -v suite="$suite" '
        function has(list, word,   n, i, a) {
          n = split(list, a, /[ \t]+/)
          for (i = 1; i <= n; i++) if (a[i] == word) return 1
          return 0
        }
        function flush(   n, u) {
          if (has(types, "deb") && has(suites, suite) && has(comps, "main") && tolower(enabled) != "no") {
            n = split(uris, u, /[ \t]+/)
            for (i = 1; i <= n; i++) if (u[i] != "") print u[i] "\t" (signed ~ /^\// ? signed : "")
          }
          types = uris = suites = comps = signed = enabled = ""
        }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { next }
        {
          key = tolower($1); sub(/:$/, "", key)
          val = $0; sub(/^[^:]*:[ \t]*/, "", val); sub(/[ \t]+$/, "", val)
          if (key == "types") types = val
          else if (key == "uris") uris = val
          else if (key == "suites") suites = val
          else if (key == "components") comps = val
          else if (key == "signed-by") signed = val
          else if (key == "enabled") enabled = val
        }
        END { flush() }
      ' "$f"
    else
      # One-line form: deb [options] URI suite component...
      awk -v suite="$suite" '
        /^[ \t]*#/ || NF < 4 || $1 != "deb" { next }
        {
          i = 2; signed = ""
          if ($2 ~ /^\[/) {
            while (i <= NF) {
              opt = $i; gsub(/[\[\]]/, "", opt)
              if (opt ~ /^signed-by=/) { signed = opt; sub(/^signed-by=/, "", signed) }
              if ($i ~ /\]$/) { i++; break }
              i++
            }
          }
          uri = $i; s = $(i + 1)
          main = 0
          for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
          if (s == suite && main) print uri "\t" (signed ~ /^\// ? signed : "")
        }
      ' "$f"
    fi
  done
}

entry=$(archive_entries | head -n 1)
if [[ -z $entry ]]; then
  echo "fetch-lwip: the machine's apt sources name no archive for '$suite main'" >&2
  exit 1
fi
uri=${entry%%$'\t'*}
signed_by=${entry#*$'\t'}
options=""
if [[ -n $signed_by ]]; then options="[signed-by=$signed_by] "; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vtr-lwip.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt downloads as the unprivileged user _apt when run as root, which must reach these folders.
chmod 755 "$work"
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/get"
chmod 755 "$work/parts" "$work/lists" "$work/cache" "$work/get"
if [[ $(id -u) == 0 ]] && id _apt >/dev/null 2>&1; then chown _apt "$work/get"; fi
echo "deb-src ${options}${uri} ${suite} main" >"$work/sources.list"

apt_private=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
)

echo "fetch-lwip: fetching the $package source package from $uri ($suite main)"
apt-get -q "${apt_private[@]}" update
(cd "$work/get" && apt-get -q "${apt_private[@]}" source "$package")

unpacked=$(find "$work/get" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
if [[ -z $unpacked || ! -f $unpacked/src/core/tcp.c ]]; then
  echo "fetch-lwip: the unpacked source package holds no src/core/tcp.c" >&2
  exit 1
fi

mkdir -p "$third_party"
rm -rf "$dest.partial"
cp -a "$unpacked" "$dest.partial"
apply_patches "$dest.partial"
rm -rf "$dest"
mv "$dest.partial" "$dest"
echo "fetch-lwip: lwIP source in $dest ($(basename "$unpacked"))"
