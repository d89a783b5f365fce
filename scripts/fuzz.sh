#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang and runs each one
# for SECONDS (default 300) with FUZZ_JOBS worker processes (default 2), as
# many targets at once as the machine has cores for, within FUZZ_BUDGET
# seconds in all. A target's seeds run first: one that fails fails the run.
# Any crash, leak, timeout or sanitizer report fails the run; the input that
# caused it stays in build/fuzz-crashes/ (named after the target), and its
# path (and, when small, its base64) is printed. Replay one with:
# build/fuzz/fuzz/TARGET FILE. Each target's seed inputs are in
# fuzz/<module>/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-300}}
workers=${FUZZ_JOBS:-2}
bash scripts/build.sh fuzz
shopt -s nullglob
targets=(build/fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
crashes=$PWD/build/fuzz-crashes
mkdir -p "$crashes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every input written from now on is a failure, whether or not the target
# said so.
touch "$work/started"
# Each target gets its full time on its own cores: on a small machine the
# targets take turns instead of sharing, so that each one searches as long
# wherever it runs.
slots=$(( $(nproc) / workers ))
[ "$slots" -ge 1 ] || slots=1
# Turns never take more than FUZZ_BUDGET seconds in all (default 900), so
# that the whole CI run stays within its time on a small machine; there each
# target gets less time, and says so.
budget=${FUZZ_BUDGET:-900}
turns=$(( (${#targets[@]} + slots - 1) / slots ))
if [ $((seconds * turns)) -gt "$budget" ]; then
  echo "fuzz: $turns turns of $seconds s would pass the budget of $budget s; $((budget / turns)) s each"
  seconds=$((budget / turns))
fi
echo "fuzz: ${#targets[@]} targets, $seconds s each with $workers workers, $slots at a time"

running=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds=(fuzz/*/corpus/"$name")
  for s in "${seeds[@]}"; do cp -r "$s"/. "$corpus"/ 2>/dev/null || true; done
  if [ "$running" -ge "$slots" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  (
    rc=0
    # The workers share the corpus (each reloads what the others found);
    # every other one profiles the values compared as well, which finds
    # magic numbers and boundaries soonest, while the plain ones keep a
    # smaller corpus that moves faster through long inputs.
    pids=()
    start=$(date +%s)
    for ((w = 0; w < workers; w++)); do
      "$t" -max_total_time="$seconds" -use_value_profile=$((w % 2)) -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$crashes/$name-" "$corpus" >"$work/$name.$w.log" 2>&1 &
      pids+=("$!")
    done
    for _ in "${pids[@]}"; do
      status=0
      wait -n || status=$?
      if [ "$status" != 0 ] && [ "$rc" = 0 ]; then
        rc=$status
        echo "$(( $(date +%s) - start ))" >"$work/$name.after"
        # The others would only search on for the rest of the time.
        kill "${pids[@]}" 2>/dev/null || true
      fi
    done
    cat "$work/$name".*.log >"$work/$name.log"
    echo "$rc" >"$work/$name.rc"
  ) &
  running=$((running + 1))
done
wait

failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  log=$work/$name.log
  rc=$(cat "$work/$name.rc" 2>/dev/null || echo 1)
  inputs=$(find "$crashes" -maxdepth 1 -type f -name "$name-*" -newer "$work/started" | sort)
  # A report that a recovering sanitizer printed without stopping the
  # target fails the run all the same.
  if [ "$rc" = 0 ] && [ -z "$inputs" ] &&
      ! grep -qE 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)' "$log"; then
    runs=$(awk -F: '/^stat::number_of_executed_units/ { n += $NF } END { print n + 0 }' "$log")
    echo "fuzz $name: ok ($runs runs)"
  else
    echo "fuzz $name: FAILED (exit status $rc after $(cat "$work/$name.after" 2>/dev/null || echo "$seconds") s)"
    tail -n 60 "$log"
    if [ -n "$inputs" ]; then
      # The log may outlive the machine (CI): small inputs go into it too.
      while read -r input; do
        echo "fuzz $name: crash input kept: $input"
        [ "$(stat -c %s "$input")" -gt 65536 ] || echo "fuzz $name: its base64: $(base64 -w0 "$input")"
      done <<<"$inputs"
    else
      echo "fuzz $name: no input was written; the log above says why"
    fi
    failed=1
  fi
done
exit $failed
