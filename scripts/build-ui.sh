#!/usr/bin/env bash
# Builds the page (ui/ into dist/). The front end's packages are installed
# only when ui/node_modules does not hold what package.json and the lock file
# name, so a built tree builds again without the npm registry. npm ci empties
# node_modules before it installs; the packages that were there are kept aside
# until the new ones are complete and come back when the install fails.
set -euo pipefail
cd "$(dirname "$0")/../ui"

stamp=node_modules/.vantiro-installed
wanted=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$wanted" ]]; then
  rm -rf node_modules.previous
  if [[ -d node_modules ]]; then mv node_modules node_modules.previous; fi
  if npm ci --no-audit --no-fund; then
    echo "$wanted" >"$stamp"
    rm -rf node_modules.previous
  else
    rm -rf node_modules
    if [[ -d node_modules.previous ]]; then mv node_modules.previous node_modules; fi
    echo "build-ui: installing the front end's packages failed (npm ci)" >&2
    exit 1
  fi
fi
npm run build
