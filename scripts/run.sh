#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it. Arguments go to
# the client (for example --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release quenmoor >/dev/null
# Links of the quenmoor, clash and clashmeta schemes open this build.
scripts/install_desktop_entry.sh "$PWD/build/src/quenmoor" >/dev/null || echo "run: desktop entry not installed" >&2
exec build/src/quenmoor "$@"
