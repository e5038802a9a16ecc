#!/usr/bin/env bash
# The camera proxy through the in-process tunnel (needs root): SECONDS per run
# (default 5), KIB per picture (default 100), FPS of the camera stream (default 25).
set -euo pipefail
"$1/camera_bench" "${SECONDS_PER_RUN:-5}" "${KIB:-100}" "${FPS:-25}"
