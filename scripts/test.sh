#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers, and runs every test:
# the layering check, the C++ suites (ctest, including the window screenshot
# under Xvfb), the front end's type check, lint and unit tests, the browser
# end-to-end tests against the built client, and every fuzz harness (built
# with clang beside the suites) run for a few seconds. Ends with one line
# "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh || exit 1

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$(mktemp -d)
passed=0
failed=0
note() { passed=$((passed + $1)); failed=$((failed + $2)); echo "== $3: $1 passed, $2 failed"; }
# Seconds each phase took, printed at the end so a slow run shows where
# its time went.
phases=()
phase_start=0
phase() { phases+=("$1 $((SECONDS - phase_start))s"); phase_start=$SECONDS; }

phase setup
# The benchmarks are built too (they are not part of "all"), so that a change
# of the code they drive cannot leave them broken until someone measures.
if ! scripts/build.sh asan all bench > "$logs/build.log" 2>&1; then
  tail -60 "$logs/build.log"
  echo "== build failed"
  echo "0 passed, 1 failed"
  exit 1
fi
phase build

# Fuzz harnesses: built with clang and libFuzzer in build-fuzz/, from the
# sources the harnesses link (fuzz/unlinked_sources.txt names the others),
# at the lowest priority beside the suites below, whose tests mostly wait:
# on two cores that hides most of the build. Should a harness then not
# link, a source it needs is on the list: the whole libraries are built
# instead, and the run says so. Ninja goes on past a failure so that each
# harness stands alone; they run at the end.
mkdir -p build-fuzz
(
  started=$SECONDS
  if ! nice -n 19 flock build-fuzz/.build.lock scripts/build.sh fuzz -k0 > "$logs/fuzz-build.log" 2>&1; then
    echo "fuzz: a harness did not link from the listed sources; building the whole libraries" \
      "(scripts/fuzz_sources.py writes fuzz/unlinked_sources.txt again)" | tee "$logs/fuzz-whole.txt"
    nice -n 19 flock build-fuzz/.build.lock env QUENMOOR_FUZZ_WHOLE=1 scripts/build.sh fuzz -k0 \
      >> "$logs/fuzz-build.log" 2>&1
  fi
  echo "$((SECONDS - started))" > "$logs/fuzz-build.seconds"
) > /dev/null 2>&1 &
fuzz_build=$!

# Layering: every include of our C++ files against the build's link graph.
if python3 scripts/check_layers.py build-asan > "$logs/layers.log" 2>&1; then note 1 0 "layering"; else
  cat "$logs/layers.log"; note 0 1 "layering"; fi

# C++ suites: each test program runs as a few shards; their cases are
# counted from the shards' gtest XML (scripts/test_counts.py).
rm -rf build-asan/test-results
(cd build-asan && ctest --output-on-failure -j"$(nproc)" --timeout 300) > "$logs/ctest.log" 2>&1
grep -E "tests passed|Failed|\*\*\*|FAILED" "$logs/ctest.log" | tail -30
# What each failing case said, so that a run on another machine explains itself.
grep -E -A12 ": Failure$|runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer" "$logs/ctest.log" | head -150
if counts=$(python3 scripts/test_counts.py build-asan "$logs/ctest.log" 2> "$logs/ctest-failed.txt") && [ -n "$counts" ]; then
  cat "$logs/ctest-failed.txt"
  read -r cp cf <<< "$counts"
  if ((cp + cf > 0)); then note "$cp" "$cf" "C++ (ctest)"; else note 0 1 "C++ (ctest ran no case)"; fi
else
  note 0 1 "C++ (ctest did not run)"
fi
phase "layering+ctest"


# Front end: type check and lint side by side (each is one process), then
# the unit tests, one worker per core (vitest keeps one core free by
# default, which on two cores is half of them).
(cd web && npm run -s typecheck) > "$logs/typecheck.log" 2>&1 &
typecheck=$!
(cd web && npm run -s lint) > "$logs/lint.log" 2>&1 &
lint=$!
if wait "$typecheck"; then note 1 0 "typecheck"; else cat "$logs/typecheck.log"; note 0 1 "typecheck"; fi
if wait "$lint"; then note 1 0 "lint"; else tail -60 "$logs/lint.log"; note 0 1 "lint"; fi
(cd web && npx vitest run --maxWorkers="$(nproc)" --reporter=default --reporter=json --outputFile="$logs/vitest.json") > "$logs/vitest.log" 2>&1
if [ -f "$logs/vitest.json" ]; then
  read -r vp vf < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests || (r.success ? 0 : 1))' "$logs/vitest.json")
  [ "$vf" -gt 0 ] && tail -40 "$logs/vitest.log"
  note "$vp" "$vf" "front end (vitest)"
else
  tail -40 "$logs/vitest.log"; note 0 1 "front end (vitest did not run)"
fi
phase "typecheck+lint+vitest"

# Browser end to end against the built client; its screenshots stay with
# the logs. Node runs one file fewer than there are cores at a time, which
# on two cores is one file after the other; a journey mostly waits on the
# client and the browser, so at least three run side by side.
e2e_jobs=$(($(nproc) - 1)); ((e2e_jobs < 3)) && e2e_jobs=3
(cd web && QUENMOOR_CLIENT="$root/build-asan/src/quenmoor" ASAN_OPTIONS=detect_leaks=0 \
  QUENMOOR_SCREENSHOT_DIR="$logs/screenshots" \
  node --experimental-websocket --test --test-concurrency="$e2e_jobs" e2e/) > "$logs/e2e.log" 2>&1
ep=$(sed -nE 's/^# pass ([0-9]+)/\1/p' "$logs/e2e.log"); ef=$(sed -nE 's/^# fail ([0-9]+)/\1/p' "$logs/e2e.log")
if [ -n "$ep" ]; then
  [ "${ef:-0}" -gt 0 ] && tail -60 "$logs/e2e.log"
  note "$ep" "${ef:-0}" "browser end to end"
else
  tail -40 "$logs/e2e.log"; note 0 1 "browser end to end (did not run)"
fi

phase "browser end to end"

# The fuzz harnesses, built above beside the suites: all side by side over
# their seed corpus and a few seconds of new inputs. A harness that does not
# build or link, or that crashes, leaks or hangs, fails its entry.
wait "$fuzz_build"
[ -f "$logs/fuzz-whole.txt" ] && cat "$logs/fuzz-whole.txt"
grep -E "error:|FAILED:" "$logs/fuzz-build.log" | head -40
fuzz_seconds=5
fuzz_names=()
fuzz_pids=()
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  # Up to date after the build above, or it did not build (ninja tries its
  # link again): a binary left from an earlier build is not run.
  if ! flock build-fuzz/.build.lock ninja -C build-fuzz "fuzz_$name" >> "$logs/fuzz-build.log" 2>&1; then
    note 0 1 "fuzz $name (did not build, see $logs/fuzz-build.log)"
    continue
  fi
  QUENMOOR_FUZZ_BUILT=1 timeout -k 10 $((fuzz_seconds + 120)) scripts/fuzz.sh "$name" "$fuzz_seconds" \
    > "$logs/fuzz-$name.log" 2>&1 &
  fuzz_names+=("$name")
  fuzz_pids+=($!)
done
for i in "${!fuzz_pids[@]}"; do
  name=${fuzz_names[$i]}
  if wait "${fuzz_pids[$i]}"; then note 1 0 "fuzz $name"; else
    tail -40 "$logs/fuzz-$name.log"; note 0 1 "fuzz $name"; fi
done
phase "fuzz runs"
phases+=("(fuzz build beside the suites $(cat "$logs/fuzz-build.seconds" 2>/dev/null || echo ?)s)")
echo "phases: ${phases[*]}"
echo "logs: $logs"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
