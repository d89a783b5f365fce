#!/usr/bin/env bash
# run.sh [ARGS...]: installs what is missing, builds, and runs the program.
# Without a display use: scripts/run.sh --headless
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh plain >&2
exec build/plain/merovane "$@"
