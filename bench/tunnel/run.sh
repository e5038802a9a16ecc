#!/usr/bin/env bash
# The data path's steps one packet at a time, then the in-process tunnel
# against wireguard-go with Linux TCP (needs root): MEGABYTES per stream
# (default 100), ROUNDS (default 3).
set -euo pipefail
"$1/packet_bench"
"$1/tunnel_bench" "${MEGABYTES:-100}" "${ROUNDS:-3}"
