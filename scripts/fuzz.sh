#!/usr/bin/env bash
# Runs one libFuzzer harness of fuzz/ for SECONDS over its seed corpus, new
# finds kept in build-fuzz/corpus/NAME (the seeds stay as they are); a
# crash is written to build-fuzz/crashes/NAME/ and ends the run non-zero.
# Add the crashing input to fuzz/corpus/NAME/ with the fix.
#   scripts/fuzz.sh NAME SECONDS [libFuzzer options...]
#   scripts/fuzz.sh --list
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--list" ]; then
  ls fuzz/corpus
  exit 0
fi
name=${1:?usage: scripts/fuzz.sh NAME SECONDS (scripts/fuzz.sh --list names them)}
seconds=${2:?usage: scripts/fuzz.sh NAME SECONDS}
shift 2
[ -d "fuzz/corpus/$name" ] || { echo "no harness $name (scripts/fuzz.sh --list)" >&2; exit 2; }
# Runs started side by side share build-fuzz/: one configures and builds at a
# time. The test command builds every harness first, then starts them all
# with QUENMOOR_FUZZ_BUILT=1.
if [ -z "${QUENMOOR_FUZZ_BUILT:-}" ]; then
  mkdir -p build-fuzz
  flock build-fuzz/.build.lock scripts/build.sh fuzz "fuzz_$name" >/dev/null
fi
mkdir -p "build-fuzz/corpus/$name" "build-fuzz/crashes/$name"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Reports name file and line only with a symbolizer: clang-16's runtime looks
# for one beside clang itself, where Debian has none.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
  if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi
fi
exec "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$name/" "$@" \
  "build-fuzz/corpus/$name" "fuzz/corpus/$name"
