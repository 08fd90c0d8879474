#!/bin/sh
# Runs a test program (a fuzz target: it has no test fixture of its own) under
# a shared-object prefix of its own, inside the test run's prefix
# (ZORV_TEST_RUN_PREFIX), and removes whatever it left under that prefix,
# whatever its outcome. The program's exit status is the script's.
prefix="${ZORV_TEST_RUN_PREFIX:-}${ZORV_SHM_PREFIX:-}$$_"
ZORV_SHM_PREFIX="$prefix"
export ZORV_SHM_PREFIX
"$@"
status=$?
rm -f /dev/shm/"$prefix"* /dev/shm/sem."$prefix"* /dev/mqueue/"$prefix"* 2>/dev/null
exit $status
