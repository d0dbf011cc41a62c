#!/usr/bin/env bash
# Sets up, builds, and runs the whole test suite; non-zero on any failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$KESTREL_BUILD"
ctest --output-on-failure -j "$(nproc)" "$@"
