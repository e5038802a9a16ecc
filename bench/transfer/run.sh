#!/usr/bin/env bash
# The import of the largest exchange file the 16 MiB limit admits: every plant
# of one name, all kept, into an empty list and into a list that holds them all.
set -euo pipefail
"$1/import_bench"
