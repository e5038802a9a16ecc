#!/usr/bin/env bash
# The VPN service's TUN adapter against wireguard-go (needs root).
set -euo pipefail
"$1/service_bench" "${MEGABYTES:-200}"
