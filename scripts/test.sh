#!/usr/bin/env bash
# Installs everything, builds every flavour and runs every test:
# native unit and integration tests, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows build's tests under Wine, and a
# short bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

passed=0
failed=0
summary=()
# Runs ctest in a build folder and adds its counts to the totals.
run_ctest() {
  local label="$1"; shift
  local log; log=$(mktemp)
  set +e
  ctest "$@" --output-on-failure 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line; line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -n "$line" ]; then
    local total fail
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    fail=$(sed -E 's/.*tests passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  summary+=("$label: exit $rc ${line:-}")
  return 0
}

echo "== native build and tests"
scripts/build.sh native
run_ctest native --test-dir build -j 2

echo "== sanitizers"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest asan --test-dir build-asan -j 2

echo "== Windows build, tests under Wine"
scripts/build.sh windows
export IRVO_WINEPREFIX="$root/build-windows/wineprefix"
scripts/wine-prefix.sh start
run_ctest windows --test-dir build-windows
scripts/wine-prefix.sh stop

echo "== fuzz targets (bounded)"
scripts/build.sh fuzz
# Stack traces of a failing input need the symboliser of the same clang.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
for target in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target" | sed 's/^fuzz_//')
  work=$(mktemp -d)
  if [ -d "tests/fuzz/corpus/$name" ]; then cp -r "tests/fuzz/corpus/$name/." "$work/"; fi
  if "$target" -max_total_time="${IRVO_FUZZ_SECONDS:-30}" -rss_limit_mb=2048 "$work" >"$work.log" 2>&1; then
    passed=$((passed + 1)); summary+=("fuzz $name: ok")
  else
    failed=$((failed + 1)); summary+=("fuzz $name: FAILED"); tail -n 40 "$work.log"
  fi
  rm -rf "$work" "$work.log"
done

echo "== leak lab (namespaces, the real daemon, where the traffic goes)"
if bash tests/lab/run.sh; then
  passed=$((passed + 1)); summary+=("leak lab: PASS")
else
  failed=$((failed + 1)); summary+=("leak lab: FAIL")
fi

echo
printf '%s\n' "${summary[@]}"
echo "all: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
