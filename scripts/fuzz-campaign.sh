#!/usr/bin/env bash
# A long fuzz run: each target starts from its corpus in tests/fuzz/corpus/,
# runs for the time given (or until it has made IRVO_FUZZ_RUNS executions),
# and what it found is merged back into that corpus, minimised.
#
#   scripts/fuzz-campaign.sh TARGET[,TARGET...]|all SECONDS
#
# Settings (environment):
#   IRVO_FUZZ_RUNS=N        stop a target once it has made N executions
#   IRVO_FUZZ_PARALLEL=N    targets run at once (default 1)
#   IRVO_FUZZ_JOBS=N        libFuzzer processes per target (-jobs/-workers, default 1)
#   IRVO_FUZZ_MAX_CRASHES=N a target that crashes is started again from its
#                           corpus until it has crashed N times (default 5)
#   IRVO_FUZZ_OUT=DIR       working folders, logs and crash artefacts
#                           (default build-fuzz/campaign; never the corpus)
#
# The corpus keeps two kinds of file: seeds with a name (written by hand,
# by a target's IRVO_FUZZ_WRITE_SEEDS, or an input that once crashed and
# stays as a regression), which are kept as they are; and inputs named by
# the SHA-1 of their content, found by earlier campaigns, which the merge
# replaces by the smallest set that covers all the features of the named
# seeds, the old inputs and the new ones together.
#
# Prints one row per target: executions, time, coverage of the run
# (libFuzzer's last cov/ft) and of the merged corpus, the corpus size, and
# the crashes (crash, leak, out-of-memory) and hangs (libFuzzer's -timeout
# per input, or a run that outlived its time) found. Exits 1 if any target
# crashed or hung. A run interrupted with SIGINT (libFuzzer's exit code 72)
# stops there, and what it found is merged all the same.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]] || [ "$2" -eq 0 ]; then
  echo "usage: scripts/fuzz-campaign.sh TARGET[,TARGET...]|all SECONDS" >&2
  exit 2
fi
which="$1"
seconds="$2"
max_runs="${IRVO_FUZZ_RUNS:-0}"
parallel="${IRVO_FUZZ_PARALLEL:-1}"
jobs="${IRVO_FUZZ_JOBS:-1}"
max_crashes="${IRVO_FUZZ_MAX_CRASHES:-5}"
out="${IRVO_FUZZ_OUT:-build-fuzz/campaign}"
for n in "$max_runs" "$parallel" "$jobs" "$max_crashes"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "fuzz-campaign: settings are whole numbers" >&2; exit 2; }
done
[ "$parallel" -ge 1 ] && [ "$jobs" -ge 1 ] || { echo "fuzz-campaign: parallel and jobs are at least 1" >&2; exit 2; }

# Per input: 25 s before it counts as a hang (the socket targets wait 20 s
# for an answer themselves), 2 GB of memory before it counts as a blow-up.
limits=(-timeout=25 -rss_limit_mb=2048)

scripts/build.sh fuzz || { echo "fuzz-campaign: the fuzz build failed" >&2; exit 1; }
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer

targets=()
if [ "$which" = all ]; then
  for bin in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" | sed 's/^fuzz_//')")
  done
else
  IFS=, read -r -a targets <<<"$which"
  for t in "${targets[@]}"; do
    [ -x "build-fuzz/tests/fuzz/fuzz_$t" ] || { echo "fuzz-campaign: no target $t" >&2; exit 2; }
  done
fi

mkdir -p "$out"
out="$(cd "$out" && pwd)"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"

hashed() { [[ "$(basename "$1")" =~ ^[0-9a-f]{40}$ ]]; }
# Crashes and hangs among a folder's artefacts.
count_art() { find "$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' \) | wc -l; }
count_hang() { find "$1" -maxdepth 1 -type f -name 'timeout-*' | wc -l; }

# Runs one target; its row goes to $out/$t.row, its story to $out/$t/campaign.log.
campaign() {
  local t="$1" bin corpus w art start round=0 execs=0 cov=- ft=- killed=0
  bin="$(pwd)/build-fuzz/tests/fuzz/fuzz_$t"
  corpus="$(pwd)/tests/fuzz/corpus/$t"
  w="$out/$t"
  art="$out/artifacts/$t-$stamp"
  rm -rf "$w"
  mkdir -p "$w/new" "$w/merged" "$art" "$corpus"
  exec 3>"$w/campaign.log"
  start=$(date +%s)
  while :; do
    local left runs_left=0 before rundir rc
    left=$((seconds - ($(date +%s) - start)))
    [ "$left" -gt 0 ] || break
    if [ "$max_runs" -gt 0 ]; then
      runs_left=$((max_runs - execs))
      [ "$runs_left" -gt 0 ] || break
    fi
    round=$((round + 1))
    rundir="$w/round$round"
    mkdir -p "$rundir"
    before=$(( $(count_art "$art") + $(count_hang "$art") ))
    local args=("${limits[@]}" -max_total_time="$left" -print_final_stats=1 -artifact_prefix="$art/")
    if [ "$jobs" -gt 1 ]; then
      args+=(-jobs="$jobs" -workers="$jobs")
      [ "$runs_left" -gt 0 ] && args+=(-runs=$(( (runs_left + jobs - 1) / jobs )))
    else
      [ "$runs_left" -gt 0 ] && args+=(-runs="$runs_left")
    fi
    echo "round $round: ${left}s left$([ "$runs_left" -gt 0 ] && echo ", $runs_left executions left")" >&3
    # libFuzzer's -jobs writes each job's log as fuzz-N.log in the folder it runs in.
    (cd "$rundir" && exec nice -n 5 timeout --kill-after=10 $((left + 120)) \
      "$bin" "${args[@]}" "$w/new" "$corpus" >"$rundir/main.log" 2>&1)
    rc=$?
    # With -jobs the main log repeats each job's log once the job ends.
    local logs=("$rundir/main.log") e
    [ "$jobs" -gt 1 ] && logs=("$rundir"/fuzz-*.log)
    e=$(cat "${logs[@]}" | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s+=$1} END {print s+0}')
    execs=$((execs + e))
    local last
    last=$(cat "${logs[@]}" | grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' | tail -n 1)
    if [ -n "$last" ]; then
      cov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$last")
      ft=$(sed -E 's/.*ft: ([0-9]+).*/\1/' <<<"$last")
    fi
    echo "round $round: rc $rc, $e executions, last: $last" >&3
    if [ "$rc" -eq 72 ]; then
      echo "round $round: interrupted (SIGINT); what it found is merged" >&3
      break
    fi
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
      killed=$((killed + 1))
      echo "round $round: the run outlived its time and was killed (a hang)" >&3
      break
    fi
    local after=$(( $(count_art "$art") + $(count_hang "$art") ))
    if [ "$after" -gt "$before" ] || [ "$rc" -ne 0 ]; then
      grep -hE 'ERROR: |SUMMARY: |fuzz check failed|Test unit written' "$rundir"/*.log >&3
      [ "$after" -gt "$before" ] || { echo "round $round: failed (rc $rc) without an artefact" >&3; break; }
      [ "$after" -lt "$max_crashes" ] || { echo "round $round: $after crashes, stopping" >&3; break; }
      continue
    fi
    break
  done
  local secs=$(( $(date +%s) - start ))

  # Merge into a fresh folder: the named seeds first (kept whatever they
  # cover), then the old and new hashed inputs where they add features,
  # chosen as a small set cover of those features.
  local f
  for f in "$corpus"/*; do
    [ -f "$f" ] && ! hashed "$f" && cp "$f" "$w/merged/"
  done
  local merged=no
  if nice -n 5 timeout 1800 "$bin" "${limits[@]}" -set_cover_merge=1 "$w/merged" "$corpus" "$w/new" >"$w/merge.log" 2>&1; then
    for f in "$corpus"/*; do hashed "$f" && rm -f "$f"; done
    for f in "$w/merged"/*; do hashed "$f" && cp "$f" "$corpus/"; done
    merged=yes
  else
    echo "merge failed; the corpus is left as it was (see $w/merge.log)" >&3
  fi
  # Coverage of the corpus as it now is: what any later run starts from.
  local init ccov=- cft=-
  init=$(nice -n 5 timeout 600 "$bin" "${limits[@]}" -runs=0 "$corpus" 2>&1 | grep -E 'INITED.*cov:' | tail -n 1)
  if [ -n "$init" ]; then
    ccov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$init")
    cft=$(sed -E 's/.*ft: ([0-9]+).*/\1/' <<<"$init")
  fi
  local files bytes crashes hangs
  files=$(find "$corpus" -maxdepth 1 -type f | wc -l)
  bytes=$(du -sb "$corpus" | cut -f1)
  crashes=$(count_art "$art")
  hangs=$(( $(count_hang "$art") + killed ))
  [ "$((crashes + hangs))" -gt 0 ] || rmdir "$art"
  printf '%-16s %12s %7s %6s/%-7s %6s/%-7s %6s %8s %8s %6s %s\n' "$t" "$execs" "$secs" "$cov" "$ft" "$ccov" "$cft" \
    "$files" "$bytes" "$crashes" "$hangs" "$merged" >"$out/$t.row"
}

header() {
  printf '%-16s %12s %7s %14s %14s %6s %8s %8s %6s %s\n' target executions seconds "run cov/ft" "corpus cov/ft" \
    files bytes crashes hangs merged
}

echo "fuzz campaign: ${targets[*]}; ${seconds}s each$([ "$max_runs" -gt 0 ] && echo " or $max_runs executions");" \
  "$parallel at once, $jobs process(es) each; logs in $out"
running=0
for t in "${targets[@]}"; do
  rm -f "$out/$t.row"
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  campaign "$t" &
  running=$((running + 1))
done
wait

header
status=0
for t in "${targets[@]}"; do
  if [ -f "$out/$t.row" ]; then
    cat "$out/$t.row"
    read -r _ _ _ _ _ _ _ c h _ <"$out/$t.row"
    [ "$c" -eq 0 ] && [ "$h" -eq 0 ] || status=1
  else
    echo "$t: no result (see $out/$t/campaign.log)"
    status=1
  fi
done
[ "$status" -eq 0 ] || echo "crash artefacts: $out/artifacts/"
exit "$status"
