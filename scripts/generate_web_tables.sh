#!/usr/bin/env bash
# Writes the front end's copies of the native tables into web/src/generated/
# (the connection contract, the commands and their windows, the native
# message keys). Run it after changing any of them; the test
# "web_tables_current" fails until the copies match.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(scripts/build.sh asan quenmoor-web-tables | tail -1)
"$dir/tools/web_tables/quenmoor-web-tables" --write web/src/generated
