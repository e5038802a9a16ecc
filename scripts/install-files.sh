#!/usr/bin/env bash
# The program for one user under PREFIX, from the build folder BUILD, and the
# way back:
#   install-files.sh install BUILD PREFIX     (make install, make install-files)
#   install-files.sh uninstall BUILD PREFIX   (make uninstall)
# install puts the stripped executable, the notices, the desktop entry, the
# MIME type and the icons there (cmake --install; BUILD/install_manifest.txt
# lists them) and refreshes the user's MIME, desktop and icon databases. It
# notes in BUILD/install_created.txt the prefix and every folder and database
# file that was not there before, so that uninstall takes away exactly what
# the install added: the listed files, then the databases are refreshed where
# anything else is left in them and their new files removed where not, then
# the new folders that are empty again. Uninstall removes nothing outside
# PREFIX, whatever the records say: a line naming another place is skipped
# with a warning.
set -euo pipefail
if (($# != 3)) || [[ $1 != install && $1 != uninstall ]]; then
  echo "usage: $0 install|uninstall BUILD PREFIX" >&2
  exit 2
fi
action=$1
build=$2
given=$3
prefix=${3%/}
manifest=$build/install_manifest.txt
created=$build/install_created.txt
mime=$prefix/share/mime
apps=$prefix/share/applications
icons=$prefix/share/icons/hicolor

# The prefix is named by the desktop entry and by line-based records: an
# absolute path without the characters either cannot hold. Checked before
# anything is written.
check_prefix() {
  local why=
  if [[ $prefix != /* ]]; then
    why="PREFIX must be an absolute path"
  elif [[ $prefix == *[[:cntrl:]]* ]]; then
    why="PREFIX cannot hold a line break or another control character"
  elif [[ $prefix == *[\"\`\$\\%]* ]]; then
    why='a desktop entry cannot name a path with ", `, $, \ or %'
  fi
  if [[ -n $why ]]; then
    printf '%s: %q\n' "$why" "$given" >&2
    exit 2
  fi
}

# The path that record line $1 names, with "." and ".." and the links of its
# folders resolved (a link it names itself is what is removed, not what the
# link points to), when that lies inside the prefix; else a warning and a
# non-zero status.
inside_prefix() {
  local p=$1 name parent resolved
  name=${p##*/}
  if [[ $p == /* && -n $name && $name != . && $name != .. ]]; then
    parent=$(realpath -m -- "${p%/*}/")
    resolved=${parent%/}/$name
    if [[ $resolved == "$root"/* ]]; then
      printf '%s\n' "$resolved"
      return 0
    fi
  fi
  printf 'warning: %q from the install record is not inside %q: left alone\n' "$p" "$prefix" >&2
  return 1
}

# What exists of the folders an install touches.
snapshot() {
  local p
  for p in "$prefix" "$prefix/share" "$prefix/share/icons"; do
    if [[ -e $p ]]; then printf '%s\n' "$p"; fi
  done
  for p in "$prefix/bin" "$apps" "$mime" "$icons"; do
    if [[ -e $p ]]; then find "$p"; fi
  done
}

refresh_mime() { update-mime-database "$mime"; }
refresh_apps() { update-desktop-database "$apps"; }
refresh_icons() { gtk-update-icon-cache -qtf "$icons"; }

install() {
  local before after
  check_prefix
  before=$(mktemp)
  after=$(mktemp)
  trap 'rm -f "$before" "$after"' RETURN
  snapshot | sort -u >"$before"
  cmake --install "$build" --prefix "$prefix" --strip
  refresh_mime
  refresh_apps
  if [[ -d $icons ]]; then refresh_icons; fi
  snapshot | sort -u >"$after"
  {
    printf '%s\n' "$prefix"
    {
      comm -13 "$before" "$after" | grep -vxF -f "$manifest" || true
      # a second install into the same prefix keeps what the first one added
      if [[ -f $created && $(head -n 1 "$created") == "$prefix" ]]; then
        tail -n +2 "$created" | while IFS= read -r p; do
          if [[ -e $p ]]; then printf '%s\n' "$p"; fi
        done
      fi
    } | sort -u
  } >"$created.new"
  mv "$created.new" "$created"
}

# Whether FOLDER holds anything but folders and the entries the install added.
holds_others() {
  local folder=$1
  [[ -d $folder ]] || return 1
  find "$folder" -mindepth 1 ! -type d | grep -vxF -f "$added" | grep -q .
}

# Refreshes a database that still serves other files, else removes the files
# the install added to its folder.
settle() {
  local folder=$1 refresh=$2
  [[ -d $folder ]] || return 0
  if holds_others "$folder"; then
    "$refresh"
  else
    while IFS= read -r p; do
      if [[ $p == "$folder"/* && ! -d $p ]]; then rm -f -- "$p"; fi
    done <"$added"
  fi
}

uninstall() {
  if [[ ! -f $manifest || ! -f $created ]]; then
    echo "nothing to uninstall: no install from $build (install_manifest.txt, install_created.txt)" >&2
    exit 1
  fi
  local recorded
  recorded=$(head -n 1 "$created")
  if [[ $recorded != "$prefix" ]]; then
    echo "the last install from $build went to $recorded, not to $prefix" >&2
    exit 1
  fi
  # From here on the prefix and its database folders are named as resolved,
  # as are the recorded paths.
  root=$(realpath -m -- "$prefix")
  mime=$root/share/mime
  apps=$root/share/applications
  icons=$root/share/icons/hicolor
  added=$(mktemp)
  trap 'rm -f "$added"' RETURN
  local f
  tail -n +2 "$created" | while IFS= read -r f; do inside_prefix "$f" || true; done >"$added"
  # cmake writes the manifest's last line without a line end
  while IFS= read -r f || [[ -n $f ]]; do
    f=$(inside_prefix "$f") || continue
    if [[ -f $f || -L $f ]]; then rm -f -- "$f"; fi
  done <"$manifest"
  settle "$mime" refresh_mime
  settle "$apps" refresh_apps
  settle "$icons" refresh_icons
  # the new folders, deepest first, where nothing else has come in
  sort -r "$added" | while IFS= read -r f; do
    if [[ -d $f && ! -L $f ]]; then rmdir --ignore-fail-on-non-empty -- "$f"; fi
  done
  rm -f -- "$created"
}

"$action"
