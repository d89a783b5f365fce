#!/usr/bin/env bash
# build.sh [FLAVOUR]: configures and builds one build folder.
#   plain   build/plain, warnings as errors (default)
#   asan    build/asan, AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    build/tsan, ThreadSanitizer
#   fuzz    build/fuzz, clang with the libFuzzer targets
#   clang   build/clang, clang with the lock checks (-Wthread-safety) as errors
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
args=(-G Ninja -DMEROVANE_WERROR=ON)
case "$flavour" in
  plain) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # The page tests run the pages in Chromium, none of our native code: the
  # plain build alone runs them.
  asan) args+=(-DCMAKE_BUILD_TYPE=Debug -DMEROVANE_SANITIZE=address -DMEROVANE_BENCH=OFF -DMEROVANE_PAGE_TESTS=OFF) ;;
  tsan) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEROVANE_SANITIZE=thread -DMEROVANE_BENCH=OFF -DMEROVANE_PAGE_TESTS=OFF) ;;
  # Clang alone checks the lock annotations; the tests are built so that the
  # fixtures' locking is checked as well.
  clang) args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                -DMEROVANE_BENCH=OFF -DMEROVANE_PAGE_TESTS=OFF) ;;
  fuzz) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
               -DMEROVANE_FUZZ=ON -DMEROVANE_BENCH=OFF -DMEROVANE_TESTS=OFF) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" "${args[@]}" >/dev/null
cmake --build "build/$flavour" -j "$(nproc)"
