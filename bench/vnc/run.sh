#!/usr/bin/env bash
# The VNC bridge benchmark against the build folder $1.
set -uo pipefail
build=${1:?build folder}
if [ ! -x "$build/vnc_bench" ]; then
  echo "vnc_bench not built (it needs VANTIRO_TESTS=ON)"
  exit 1
fi
exec "$build/vnc_bench"
