#!/usr/bin/env bash
# Builds and runs every test three times over: all of them under
# AddressSanitizer and UndefinedBehaviorSanitizer, the tests of concurrent code
# once more under ThreadSanitizer, and all of them again in an optimised
# (Release) build, where timing assumptions the sanitizers hide come out.
# The fuzz targets (instrumented by clang in every tree) run in the ASan tree
# only. Each tree builds with warnings as errors.
#
# The run's tests name their shared-memory blocks, semaphores and queues under
# a prefix of the run's own; afterwards the run fails when any of them is left
# in /dev/shm or /dev/mqueue.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zorv-ccache}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export ZORV_TEST_RUN_PREFIX="zr$$_"
start=$(date +%s)
# The system's own names, for a test that forgot the prefix: those that
# appear during the run count as left behind.
fixed='^(sem\.)?(zorvSHM|quenVOShm|zorvShortCmd|zorvSimControl|TOLMSystemData|mq_quenVO)$'
fixed_before=$(ls /dev/shm /dev/mqueue 2>/dev/null | grep -E "$fixed" || true)

status=0
# Every C++ source laid out as .clang-format says; a difference fails the run
# (the trees still build and run, so one run reports everything).
# To apply: git ls-files '*.h' '*.cpp' | xargs clang-format -i
sources() { if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then git ls-files -z '*.h' '*.cpp'
            else find . -path ./build -prune -o \( -name '*.h' -o -name '*.cpp' \) -print0; fi; }
if ! sources | xargs -0 clang-format --dry-run -Werror 2>/tmp/zorv-format.$$; then
  echo "run-tests: $(grep -cE '(warning|error):' /tmp/zorv-format.$$) place(s) differ from .clang-format, first ones:"
  grep -E '(warning|error):' /tmp/zorv-format.$$ | head -10 | sed 's/^/  /'
  status=1
fi
rm -f /tmp/zorv-format.$$

# Include arrows only downwards, floor by floor as scripts/floors.txt lists
# them (production code; tests may reach across); the offending lines fail the run.
if ! python3 scripts/check-includes.py >/tmp/zorv-includes.$$ 2>&1; then
  echo "run-tests: include lines against the floors of scripts/floors.txt:"
  sed 's/^/  /' /tmp/zorv-includes.$$
  status=1
fi
rm -f /tmp/zorv-includes.$$

# -O1 with line tables only: half the compile time of -O2 -g, and sanitizer
# reports still name files and lines.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DZORV_WERROR=ON)

cmake -S . -B build/asan -G Ninja -DZORV_SANITIZE=address "${flags[@]}"
cmake --build build/asan -j "$jobs"
cmake -S . -B build/tsan -G Ninja -DZORV_SANITIZE=thread "${flags[@]}"
cmake --build build/tsan -j "$jobs"
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_WERROR=ON -DZORV_FUZZ_TARGETS=OFF
cmake --build build/rel -j "$jobs"
built=$(date +%s)

for tree in asan tsan rel; do
  echo "run-tests: build/$tree"
  (cd "build/$tree" && ctest --output-on-failure -j "$jobs") || status=1
done

# What the run's tests created and did not remove.
left=$(ls /dev/shm /dev/mqueue 2>/dev/null | grep -E "^(sem\.)?${ZORV_TEST_RUN_PREFIX}" || true)
fixed_new=$(comm -13 <(echo "$fixed_before" | sort) \
  <(ls /dev/shm /dev/mqueue 2>/dev/null | grep -E "$fixed" | sort) || true)
if [[ -n "$fixed_new" ]]; then
  echo "run-tests: objects under the system's own names appeared during the run (a test without the prefix):"
  echo "$fixed_new" | sed 's/^/  /'
  status=1
fi
if [[ -n "$left" ]]; then
  echo "run-tests: shared objects left behind by the tests:"
  echo "$left" | sed 's/^/  /'
  rm -f /dev/shm/"${ZORV_TEST_RUN_PREFIX}"* /dev/shm/sem."${ZORV_TEST_RUN_PREFIX}"* \
    /dev/mqueue/"${ZORV_TEST_RUN_PREFIX}"* 2>/dev/null || true
  status=1
fi
end=$(date +%s)
echo "run-tests: builds $((built - start)) s, tests $((end - built)) s"
exit $status
