#!/usr/bin/env bash
# Installs everything, builds every flavour and runs every test:
# native unit and integration tests, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows build's tests under Wine, a
# short bounded run of each fuzz target, and the leak lab (with and without
# lockdown; the lockdown run with a short chaos group).
#
# The last line reads "all: N passed, N failed, N skipped"; the lines above
# it name every skipped and every failed test. Under CI=true, a test skipped
# for a missing real peer (wireguard-go, tor, iperf3) or for missing root
# counts as failed: this script installs the peers and CI runs as root.
# No test may run for ever: every CTest stage has a per-test time-out, and
# a hung test fails its stage under its own name.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

ci=false
[ "${CI:-}" = true ] && ci=true
# Seconds a test may run unless its TIMEOUT property allows more.
test_timeout="${IRVO_TEST_TIMEOUT:-300}"

passed=0
failed=0
skipped=0
summary=()
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
: >"$results/skips"
: >"$results/fails"

fail_line() {
  failed=$((failed + 1))
  echo "$1" >>"$results/fails"
}

# The real peers and the rights that the integration tests need. Missing
# ones are failures under CI, where they cannot be missing.
if $ci; then
  [ "$(id -u)" -eq 0 ] || fail_line "CI: not running as root"
  for peer in wireguard-go tor iperf3; do
    command -v "$peer" >/dev/null || [ -x "/usr/sbin/$peer" ] || fail_line "CI: $peer is not installed"
  done
fi

# run_ctest LABEL DIR [ctest options...]: runs one stage and adds its counts
# to the totals. A stage that registers no test fails.
run_ctest() {
  local label="$1" dir="$2"; shift 2
  local junit="$results/$label.xml"
  local tally=(--junit "$junit" --stage "$label" --skips "$results/skips" --fails "$results/fails")
  $ci && tally+=(--ci)
  # Per-case results that the Windows build's executables write under Wine;
  # last run's files must not count again.
  rm -rf "$root/$dir/gtest-results"
  mkdir -p "$root/$dir/gtest-results"
  tally+=(--gtest-xml "$root/$dir/gtest-results")
  set +e
  ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout "$test_timeout" \
    --output-junit "$junit" "$@"
  local rc=$?
  set -e
  local counts
  counts=$(python3 scripts/ctest-tally.py "${tally[@]}")
  local p f s
  read -r p f s <<<"$counts"
  # CTest failing with nothing failed in its results: no tests, or it broke.
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    f=1
    echo "$label: ctest exited with $rc (no test registered, or ctest itself failed)" >>"$results/fails"
  fi
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
  summary+=("$label: $p passed, $f failed, $s skipped")
  return 0
}

echo "== native build and tests"
scripts/build.sh native
run_ctest native build -j 2

echo "== sanitizers"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest asan build-asan -j 2

echo "== Windows build, tests under Wine"
scripts/build.sh windows
export IRVO_WINEPREFIX="$root/build-windows/wineprefix"
scripts/wine-prefix.sh start
run_ctest windows build-windows
scripts/wine-prefix.sh stop

echo "== fuzz targets (bounded)"
scripts/build.sh fuzz
# Stack traces of a failing input need the symboliser of the same clang.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
fuzz_seconds="${IRVO_FUZZ_SECONDS:-30}"
fuzz_ran=0
for target in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  fuzz_ran=$((fuzz_ran + 1))
  name=$(basename "$target" | sed 's/^fuzz_//')
  work=$(mktemp -d)
  if [ -d "tests/fuzz/corpus/$name" ]; then cp -r "tests/fuzz/corpus/$name/." "$work/"; fi
  # One input may take 25 s at most; the whole run gets its time plus two
  # minutes for start-up and the corpus, then it is killed.
  if timeout --kill-after=10 $((fuzz_seconds + 120)) \
      "$target" -max_total_time="$fuzz_seconds" -timeout=25 -rss_limit_mb=2048 "$work" >"$work.log" 2>&1; then
    passed=$((passed + 1)); summary+=("fuzz $name: ok")
  else
    fail_line "fuzz: $name"; summary+=("fuzz $name: FAILED"); tail -n 40 "$work.log"
  fi
  rm -rf "$work" "$work.log"
done
[ "$fuzz_ran" -gt 0 ] || fail_line "fuzz: no fuzz target was built"

echo "== leak lab (namespaces, the real daemon, where the traffic goes)"
# The lab is bounded like any test: a hang fails it under its name.
if timeout --kill-after=10 "${IRVO_LAB_TIMEOUT:-1200}" bash tests/lab/run.sh; then
  passed=$((passed + 1)); summary+=("leak lab: PASS")
else
  fail_line "leak lab"; summary+=("leak lab: FAIL")
fi

echo "== leak lab --lockdown (the same with the daemon's lockdown option, and a short chaos group)"
# The chaos group's short form: one try of each change (its 40-try run and
# the soak are scripts, see the README).
if timeout --kill-after=10 "${IRVO_LAB_TIMEOUT:-1500}" bash tests/lab/run.sh --lockdown --chaos-tries 6; then
  passed=$((passed + 1)); summary+=("leak lab --lockdown: PASS")
else
  fail_line "leak lab --lockdown"; summary+=("leak lab --lockdown: FAIL")
fi

echo
printf '%s\n' "${summary[@]}"
if [ -s "$results/fails" ]; then
  echo "failed:"
  sed 's/^/  /' "$results/fails"
fi
if [ -s "$results/skips" ]; then
  echo "skipped:"
  sed 's/^/  /' "$results/skips"
fi
echo "all: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
