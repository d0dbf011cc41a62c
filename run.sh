#!/usr/bin/env bash
# Sets up, builds, and runs kestrel-cl in the current directory. Without
# arguments it runs a small demonstration range.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
if [ $# -eq 0 ]; then
  set -- -p 2e16 -P 20000000001000000 -k 1 -K 2e11 -n 64 -N 3000
fi
exec "$KESTREL_BUILD/kestrel-cl" "$@"
