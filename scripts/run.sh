#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it. Arguments go to
# the client (for example --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release quenmoor >/dev/null
exec build/src/quenmoor "$@"
