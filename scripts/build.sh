#!/usr/bin/env bash
# Configures and builds one flavour into build/ (release) or build-asan/
# (Debug with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as
# errors: the flavour the tests run), or the libFuzzer harnesses into
# build-fuzz/ (clang-16; only the sources the harnesses link are built, or
# with QUENMOOR_FUZZ_WHOLE=1 every source of the libraries they link).
#   scripts/build.sh [release|asan|fuzz] [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

case "$flavour" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENMOOR_SANITIZE=OFF -DQUENMOOR_WERROR=OFF) ;;
  # Line tables only (-g1): a sanitizer report and a debugger's backtrace
  # still name file and line, and a unit compiles in about a tenth less
  # CPU time (a fifth for the heaviest).
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
    -DQUENMOOR_SANITIZE=ON -DQUENMOOR_WERROR=ON) ;;
  fuzz)
    dir=build-fuzz
    flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS=-O1
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
      -DQUENMOOR_FUZZ=ON -DQUENMOOR_FUZZ_WHOLE="${QUENMOOR_FUZZ_WHOLE:-OFF}" -DQUENMOOR_WERROR=OFF -DQUENMOOR_BUILD_TESTS=OFF -DQUENMOOR_BUILD_WINDOW=OFF)
    # Only the harnesses and what they link, unless targets are named
    # (options alone, -j6 say, still build just the harnesses).
    targets=0
    for arg in "$@"; do [[ $arg == -* ]] || targets=1; done
    ((targets)) || set -- "$@" fuzzers
    ;;
  *) echo "unknown flavour $flavour (release|asan|fuzz)" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}" "${launcher[@]}" >/dev/null
ninja -C "$dir" "$@"
echo "$dir"
