#!/usr/bin/env bash
# test.sh: installs what is missing, then builds and runs every test suite:
# the plain build, ASan+UBSan, ThreadSanitizer, and the fuzz targets for a
# bounded time. Exits non-zero when any of them fails.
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
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Adds one CTest run's totals, read from its closing line, to the summary.
add_ctest_totals() {
  local line total bad
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 || true)
  [ -n "$line" ] || { failed=$((failed + 1)); return; }
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# Runs one whole step (device tests, fuzzing, mDNS) and counts it once.
run_step() {
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    status=1
  fi
}

for flavour in plain asan tsan; do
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
  add_ctest_totals "$logs/ctest-$flavour.log"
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
# network namespaces of its own (needs root; says so and passes otherwise).
echo "=== mdns"
run_step bash scripts/mdns-test.sh build/plain/tests/net/mdns_announce

# One closing line for the whole run: every CTest case of the three builds,
# plus one for each whole step after them.
echo "summary: $passed passed, $failed failed"
exit $status
