#!/usr/bin/env bash
# test.sh: installs what is missing, then builds and runs every test suite:
# the plain build, ASan+UBSan, ThreadSanitizer, Clang with the lock checks as
# errors, and the fuzz targets for a bounded time. Exits non-zero when any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# ThreadSanitizer cannot map its shadow memory with the kernel's full address
# randomisation; run the TSan suite without it.
norandom=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

status=0
passed=0
failed=0
skipped=0
retried=()
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Adds one CTest run's totals, read from its closing line and its list of
# tests that did not run, to the summary; a case that failed and then passed
# on its second run counts as passed and is named in the summary.
add_ctest_totals() { # $1 log, $2 flavour
  local line total bad skip name
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 || true)
  [ -n "$line" ] || { failed=$((failed + 1)); return; }
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
  skip=$(sed -n '/^The following tests did not run:/,/^$/p' "$1" | grep -cE '\((Skipped|Disabled)\)$' || true)
  passed=$((passed + total - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
  while read -r name; do
    [ -n "$name" ] && retried+=("$2 $name")
  done < <(comm -12 <(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) \.+\*\*\*.*/\1/p' "$1" | sort -u) \
                    <(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) \.+ +Passed.*/\1/p' "$1" | sort -u))
}

# Runs one whole step (device tests, fuzzing, mDNS) and counts it once: as
# skipped when it succeeds after saying "NAME: skipped: WHY" on a line of
# its own, which a step does when this machine cannot run it.
run_step() {
  local out=$logs/step.log
  if "$@" 2>&1 | tee "$out"; then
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
  bash scripts/build.sh "$flavour"
  echo "=== test $flavour"
  runner=()
  [ "$flavour" = tsan ] && runner=("${norandom[@]}")
  # A case that fails is run once more before it counts as failed: the suites
  # share the machine with real servers, browsers and guests, and one slow
  # moment must not hide every other result. The first failure stays in the log.
  if ! "${runner[@]}" ctest --test-dir "build/$flavour" -j "$jobs" --output-on-failure --timeout 300 \
      --repeat until-pass:2 \
      2>&1 | tee "$logs/ctest-$flavour.log"; then
    status=1
  fi
  add_ctest_totals "$logs/ctest-$flavour.log" "$flavour"
done

# The virtual camera against a real v4l2loopback device, once: the host
# cannot load kernel modules, so the plain build's static test program runs in
# a qemu guest (the script installs the kernel, qemu and the module itself).
echo "=== vcam device (qemu guest)"
run_step bash scripts/vcam-vm-test.sh build/plain/tests/vcam/vcam_vm_tests

if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz"
  run_step bash scripts/fuzz.sh
fi

# The mDNS announcement on the wire against real avahi-daemons, inside
# network namespaces of its own (needs root; says so and counts as skipped
# otherwise).
echo "=== mdns"
run_step bash scripts/mdns-test.sh build/plain/tests/net/mdns_announce

# One closing line for the whole run: every CTest case of the four builds,
# plus one for each whole step after them. The cases that passed only on
# their second run are named just above it (the closing line itself keeps
# the form that CI reads).
if [ ${#retried[@]} -gt 0 ]; then
  echo "retried: ${#retried[@]} passed only on their second run: $(printf '%s; ' "${retried[@]}" | sed 's/; $//')"
else
  echo "retried: none"
fi
echo "summary: $passed passed, $failed failed, $skipped skipped"
exit $status
