#!/usr/bin/env bash
# Builds and runs every test three times over: all of them under
# AddressSanitizer and UndefinedBehaviorSanitizer, the tests of concurrent code
# once more under ThreadSanitizer, and all of them again in an optimised
# (Release) build, where timing assumptions the sanitizers hide come out.
# The fuzz targets (instrumented by clang in every tree) run in the ASan tree
# only. Each tree builds with warnings as errors.
#
# One run reports everything: a check or a tree that fails does not stop the
# others (a tree that does not build runs no tests, the trees that built run
# theirs), and the run fails at the end, naming what failed.
#
# The run's tests name their shared-memory blocks, semaphores and queues under
# a prefix of the run's own; afterwards the run fails when any of them is left
# in /dev/shm or /dev/mqueue.
#
# Ctrl-C (SIGINT to the terminal's process group, which the running build or
# ctest gets too) or SIGTERM ends the whole run at once: what runs is ended,
# the run says where it was interrupted, removes what its tests left under its
# prefix and exits with 130 (143 for SIGTERM). A build or test run that a
# signal ended is not reported as a failure of its own.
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
failed=()
fail() { failed+=("$1"); status=1; }

# What the run is doing, for the line an interruption prints.
step="the checks"
interrupted() {
  trap '' INT TERM
  echo
  echo "run-tests: interrupted ($1) during $step: the run stops here, nothing after it ran"
  rm -f /tmp/zorv-format.$$ /tmp/zorv-includes.$$ /tmp/zorv-links.$$
  rm -f /dev/shm/"${ZORV_TEST_RUN_PREFIX}"* /dev/shm/sem."${ZORV_TEST_RUN_PREFIX}"* \
    /dev/mqueue/"${ZORV_TEST_RUN_PREFIX}"* 2>/dev/null || true
  exit "$2"
}
# Bash runs a trap once the command in the foreground has returned, before it
# looks at that command's status.
trap 'interrupted SIGINT 130' INT
trap 'interrupted SIGTERM 143' TERM

# Every C++ source laid out as .clang-format says; a difference fails the run.
# Only clang-format 14 lays the tree out this way (another version moves
# untouched code), so another version is named instead of checked against.
# To apply: git ls-files '*.h' '*.cpp' | xargs clang-format -i
format_needed=14
format_found=$(clang-format --version 2>/dev/null | sed -n 's/.*version \([0-9][0-9.]*\).*/\1/p' | head -1)
sources() { if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then git ls-files -z '*.h' '*.cpp'
            else find . -path ./build -prune -o \( -name '*.h' -o -name '*.cpp' \) -print0; fi; }
if [[ "${format_found%%.*}" != "$format_needed" ]]; then
  found=${format_found:+clang-format $format_found ($(command -v clang-format))}
  echo "run-tests: the format check needs clang-format $format_needed, found ${found:-none on the PATH};" \
       "the layout was not checked"
  fail "format check: needs clang-format $format_needed, found ${format_found:-none}"
elif ! sources | xargs -0 clang-format --dry-run -Werror 2>/tmp/zorv-format.$$; then
  echo "run-tests: $(grep -cE '(warning|error):' /tmp/zorv-format.$$) place(s) differ from .clang-format, first ones:"
  grep -E '(warning|error):' /tmp/zorv-format.$$ | head -10 | sed 's/^/  /'
  fail "format check"
fi
rm -f /tmp/zorv-format.$$

# Include arrows only downwards, floor by floor as scripts/floors.txt lists
# them (production code; tests may reach across); the offending lines fail the run.
if ! python3 scripts/check-includes.py >/tmp/zorv-includes.$$ 2>&1; then
  echo "run-tests: include lines against the floors of scripts/floors.txt:"
  sed 's/^/  /' /tmp/zorv-includes.$$
  fail "include check"
fi
rm -f /tmp/zorv-includes.$$

# Link arrows the same way, read from CMake in scratch trees (configured, not
# built): the default build, and the control box's with the real ports.
for options in "" "-DZORV_REAL_PORT_IO=ON -DZORV_BUILD_TESTS=OFF"; do
  # shellcheck disable=SC2086
  if ! python3 scripts/check-links.py $options >/tmp/zorv-links.$$ 2>&1; then
    echo "run-tests: link libraries against the floors of scripts/floors.txt${options:+ ($options)}:"
    sed 's/^/  /' /tmp/zorv-links.$$
    fail "link check${options:+ ($options)}"
  fi
done
rm -f /tmp/zorv-links.$$

# -O1 with line tables only: half the compile time of -O2 -g, and sanitizer
# reports still name files and lines.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DZORV_WERROR=ON)

built_trees=()
build_tree() {
  local tree=$1
  shift
  echo "run-tests: building build/$tree"
  step="the build of build/$tree"
  if cmake -S . -B "build/$tree" -G Ninja "$@" && cmake --build "build/$tree" -j "$jobs"; then
    built_trees+=("$tree")
  else
    echo "run-tests: build/$tree did not build: its tests do not run, the other trees go on"
    fail "build/$tree: build"
  fi
}
build_tree asan -DZORV_SANITIZE=address "${flags[@]}"
build_tree tsan -DZORV_SANITIZE=thread "${flags[@]}"
build_tree rel -DCMAKE_BUILD_TYPE=Release -DZORV_WERROR=ON -DZORV_FUZZ_TARGETS=OFF
built=$(date +%s)

for tree in "${built_trees[@]}"; do
  echo "run-tests: build/$tree"
  step="the tests of build/$tree"
  (cd "build/$tree" && ctest --output-on-failure -j "$jobs") || fail "build/$tree: tests"
done

# What the run's tests created and did not remove.
step="the look for objects left behind"
left=$(ls /dev/shm /dev/mqueue 2>/dev/null | grep -E "^(sem\.)?${ZORV_TEST_RUN_PREFIX}" || true)
fixed_new=$(comm -13 <(echo "$fixed_before" | sort) \
  <(ls /dev/shm /dev/mqueue 2>/dev/null | grep -E "$fixed" | sort) || true)
if [[ -n "$fixed_new" ]]; then
  echo "run-tests: objects under the system's own names appeared during the run (a test without the prefix):"
  echo "$fixed_new" | sed 's/^/  /'
  fail "objects under the system's own names"
fi
if [[ -n "$left" ]]; then
  echo "run-tests: shared objects left behind by the tests:"
  echo "$left" | sed 's/^/  /'
  rm -f /dev/shm/"${ZORV_TEST_RUN_PREFIX}"* /dev/shm/sem."${ZORV_TEST_RUN_PREFIX}"* \
    /dev/mqueue/"${ZORV_TEST_RUN_PREFIX}"* 2>/dev/null || true
  fail "shared objects left behind"
fi
end=$(date +%s)
echo "run-tests: builds $((built - start)) s, tests $((end - built)) s"
if ((${#failed[@]})); then
  echo "run-tests: FAILED: ${#failed[@]} part(s):"
  printf '  %s\n' "${failed[@]}"
else
  echo "run-tests: every check, build and test passed"
fi
exit $status
