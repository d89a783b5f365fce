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
for flavour in plain asan tsan; do
  echo "=== build $flavour"
  bash scripts/build.sh "$flavour"
  echo "=== test $flavour"
  runner=()
  [ "$flavour" = tsan ] && runner=("${norandom[@]}")
  if ! "${runner[@]}" ctest --test-dir "build/$flavour" -j "$jobs" --output-on-failure --timeout 300; then
    status=1
  fi
done

# The virtual camera against a real v4l2loopback device, once: the host
# cannot load kernel modules, so the plain build's static test program runs in
# a qemu guest (the script installs the kernel, qemu and the module itself).
echo "=== vcam device (qemu guest)"
bash scripts/vcam-vm-test.sh build/plain/tests/vcam/vcam_vm_tests || status=1

if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz"
  bash scripts/fuzz.sh || status=1
fi

# The mDNS announcement on the wire against real avahi-daemons, inside
# network namespaces of its own (needs root; says so and passes otherwise).
echo "=== mdns"
bash scripts/mdns-test.sh build/plain/tests/net/mdns_announce || status=1
exit $status
