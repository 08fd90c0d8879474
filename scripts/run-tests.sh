#!/usr/bin/env bash
# Builds and runs every test: all of them under AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests of concurrent code once more under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zorv-ccache}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# -O1 with line tables only: half the compile time of -O2 -g, and sanitizer
# reports still name files and lines.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DZORV_WERROR=ON)

cmake -S . -B build/asan -G Ninja -DZORV_SANITIZE=address "${flags[@]}"
cmake --build build/asan -j "$jobs"
cmake -S . -B build/tsan -G Ninja -DZORV_SANITIZE=thread "${flags[@]}"
cmake --build build/tsan -j "$jobs"

status=0
(cd build/asan && ctest --output-on-failure -j "$jobs") || status=1
(cd build/tsan && ctest --output-on-failure -j "$jobs") || status=1
exit $status
