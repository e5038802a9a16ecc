#!/usr/bin/env bash
# In-process tunnel against wireguard-go with Linux TCP (needs root):
# MEGABYTES per stream (default 100), ROUNDS (default 3).
set -euo pipefail
"$1/tunnel_bench" "${MEGABYTES:-100}" "${ROUNDS:-3}"
