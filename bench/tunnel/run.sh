#!/usr/bin/env bash
# In-process tunnel against wireguard-go (needs root); "DELAY=20" adds 20 ms each way.
set -euo pipefail
"$1/tunnel_bench" "${MEGABYTES:-200}"
