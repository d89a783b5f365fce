#!/usr/bin/env bash
# test.sh: installs what is missing, then builds and runs every test suite:
# the plain build, ASan+UBSan, ThreadSanitizer, Clang with the lock checks as
# errors, and the fuzz targets for a bounded time. Exits non-zero when any of
# them fails, and when a case passed only on its second run without being
# listed in tests/quarantine.txt. Prints the time of each step.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# ThreadSanitizer cannot map its shadow memory with the kernel's full address
# randomisation; run the TSan suite without it.
norandom=()

status=0
passed=0
failed=0
skipped=0
retried=()
flaky=()
times=()
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Runs COMMAND as the step NAME, prints how long it took and keeps that for
# the closing lines; returns the command's exit status.
timed() { # NAME -- COMMAND...
  local name=$1 start rc=0
  shift 2
  start=$(date +%s)
  "$@" || rc=$?
  times+=("$name $(( $(date +%s) - start )) s")
  echo "--- ${times[-1]}"
  return $rc
}

# The cases allowed to pass on their second run: lines "FLAVOUR NAME REASON"
# of tests/quarantine.txt (FLAVOUR is plain, asan, tsan, clang or * for all),
# "#" comments and blank lines skipped. An entry without a reason is an
# error: a quarantine nobody can explain is never lifted.
quarantine=()
while read -r q_flavour q_name q_reason; do
  [ -z "$q_flavour" ] || [ "${q_flavour:0:1}" = "#" ] && continue
  if [ -z "$q_reason" ]; then
    echo "tests/quarantine.txt: $q_flavour $q_name: no reason given" >&2
    exit 2
  fi
  quarantine+=("$q_flavour $q_name")
done < <(cat tests/quarantine.txt 2>/dev/null || true)

quarantined() { # FLAVOUR NAME
  local q
  for q in "${quarantine[@]+"${quarantine[@]}"}"; do
    [ "$q" = "$1 $2" ] || [ "$q" = "* $2" ] && return 0
  done
  return 1
}

timed "install" -- bash scripts/install-deps.sh
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

# Adds one CTest run's totals, read from its closing line and its list of
# tests that did not run, to the summary. A case that failed and then passed
# on its second run counts as failed, and fails the run, unless it is
# quarantined; either way it is named above the summary.
add_ctest_totals() { # $1 log, $2 flavour
  local line total bad skip name
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 || true)
  [ -n "$line" ] || { failed=$((failed + 1)); status=1; return; }
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
  skip=$(sed -n '/^The following tests did not run:/,/^$/p' "$1" | grep -cE '\((Skipped|Disabled)\)$' || true)
  passed=$((passed + total - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
  while read -r name; do
    [ -n "$name" ] || continue
    if quarantined "$2" "$name"; then
      retried+=("$2 $name")
    else
      flaky+=("$2 $name")
      passed=$((passed - 1))
      failed=$((failed + 1))
      status=1
    fi
  # A parameterised case's name is followed by "  # GetParam() = ...".
  done < <(comm -12 <(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) .*\*\*\*(Failed|Timeout|Exception).*/\1/p' "$1" | sort -u) \
                    <(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) .* +Passed +[0-9.]+ sec$/\1/p' "$1" | sort -u))
}

# Runs one whole step (device tests, fuzzing, mDNS) and counts it once: as
# skipped when it succeeds after saying "NAME: skipped: WHY" on a line of
# its own, which a step does when this machine cannot run it.
run_step() { # NAME COMMAND...
  local out=$logs/step.log name=$1
  shift
  if timed "$name" -- bash -o pipefail -c '"$@" 2>&1 | tee "$0"' "$out" "$@"; then
    if grep -qE '^[A-Za-z0-9_.-]+: skipped: ' "$out"; then
      skipped=$((skipped + 1))
    else
      passed=$((passed + 1))
    fi
  else
    failed=$((failed + 1))
    status=1
  fi
}

for flavour in plain asan tsan clang; do
  echo "=== build $flavour"
  timed "build $flavour" -- bash scripts/build.sh "$flavour"
  echo "=== test $flavour"
  runner=()
  [ "$flavour" = tsan ] && runner=("${norandom[@]}")
  # A case that fails is run once more, so that the log tells a flaky case
  # (it then passes) from a broken one; both fail the run, unless the flaky
  # one is quarantined. The first failure stays in the log.
  if ! timed "test $flavour" -- bash -o pipefail -c '"$@" 2>&1 | tee "$0"' "$logs/ctest-$flavour.log" \
      "${runner[@]+"${runner[@]}"}" ctest --test-dir "build/$flavour" -j "$jobs" --output-on-failure --timeout 300 \
      --repeat until-pass:2; then
    status=1
  fi
  add_ctest_totals "$logs/ctest-$flavour.log" "$flavour"
done

# The virtual camera against a real v4l2loopback device, once: the host
# cannot load kernel modules, so the plain build's static test program runs in
# a qemu guest (the script installs the kernel, qemu and the module itself).
echo "=== vcam device (qemu guest)"
run_step "vcam device" bash scripts/vcam-vm-test.sh build/plain/tests/vcam/vcam_vm_tests

# Every fuzz target for a bounded time; run through bash, so a lost
# executable bit cannot skip the step.
echo "=== fuzz"
run_step "fuzz" bash scripts/fuzz.sh

# The mDNS announcement on the wire against real avahi-daemons, inside
# network namespaces of its own (needs root; says so and counts as skipped
# otherwise).
echo "=== mdns"
run_step "mdns" bash scripts/mdns-test.sh build/plain/tests/net/mdns_announce

# One closing line for the whole run: every CTest case of the four builds,
# plus one for each whole step after them. Above it: the time of each step,
# the cases that failed the run by passing only on their second run, and the
# quarantined ones that did so (the closing line itself keeps the form that
# CI reads).
echo "times: $(printf '%s; ' "${times[@]}" | sed 's/; $//')"
if [ ${#flaky[@]} -gt 0 ]; then
  echo "flaky: ${#flaky[@]} passed only on their second run and are not quarantined (tests/quarantine.txt): $(printf '%s; ' "${flaky[@]}" | sed 's/; $//')"
fi
if [ ${#retried[@]} -gt 0 ]; then
  echo "retried: ${#retried[@]} quarantined passed only on their second run: $(printf '%s; ' "${retried[@]}" | sed 's/; $//')"
else
  echo "retried: none"
fi
echo "summary: $passed passed, $failed failed, $skipped skipped"
exit $status
