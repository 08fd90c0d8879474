#!/usr/bin/env bash
# Builds the system in Release and runs it on the simulated hardware: the task
# host with the control task, the logging task and the streaming task, in a
# temporary home folder and shared-object prefix of its own. The home gets the
# simulated robot's robot-spec files and stand-in tools, the controller's
# parameter files, and no "UserConfig.json" (the defaults: automatic
# servo-on); a stand-in Modbus server runs on the loopback interface.
#
#   scripts/run-main.sh [--keep-logs] [zorv_host arguments]
#
# One line "ready: pendant on port P, direct control on port D" says when the
# robot takes commands. Ctrl-C ends everything. Afterwards the blocks,
# semaphores and queues of the prefix and the temporary home are removed;
# --keep-logs first copies the log folder ("release/LogData" of the home) to
# ./zorv-logs-<date>. From another terminal (same prefix, as printed at the
# start):
#   ZORV_SHM_PREFIX=<prefix> build/release/bin/zorv_status
#   ZORV_SHM_PREFIX=<prefix> build/release/bin/zorv_simctl estop press|release
#
# The exit status is the host's: 0 after Ctrl-C, 3 when the control task ended
# itself (a hard reset), 4 when a task did not stop in time. With
# ZORV_RUN_BUILD_DIR set, the programs of that build tree run as they are and
# nothing is built.
set -euo pipefail
cd "$(dirname "$0")/.."
keep_logs=0
host_args=()
for a in "$@"; do
  case "$a" in
    --keep-logs) keep_logs=1 ;;
    *) host_args+=("$a") ;;
  esac
done

if [[ -n "${ZORV_RUN_BUILD_DIR:-}" ]]; then
  bin="$ZORV_RUN_BUILD_DIR/bin"
else
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zorv-ccache}
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release -j "$(nproc)"
  bin=build/release/bin
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/zorv-run.XXXXXX")
# Under a prefix already set (a test's), this run's objects are still its own.
prefix="${ZORV_SHM_PREFIX:-}zorvrun$$_"
export ZORV_HOME_DIR="$home" ZORV_SHM_PREFIX="$prefix"
modbus_pid=
ready_pid=

finish() {
  status=$?
  trap - EXIT INT TERM
  for pid in $modbus_pid $ready_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f /dev/shm/"$prefix"* /dev/shm/sem."$prefix"* /dev/mqueue/"$prefix"* 2>/dev/null || true
  if [[ $keep_logs == 1 && -d "$home/release/LogData" ]]; then
    logs="zorv-logs-$(date +%Y%m%d-%H%M%S)"
    cp -r "$home/release/LogData" "$logs"
    echo "run-main: logs kept in $logs"
  fi
  rm -rf "$home"
  exit "$status"
}
trap finish EXIT

# The simulated robot (scripts/run-robot.txt: its start pose, clear of every
# singular pose), its robot-spec files and stand-in tools.
eval "$("$bin/zorv_simctl" home "$home" "$PWD/scripts/run-robot.txt" | grep '^export ')"
"$bin/zorv_controller_files" "$home"

# The box's own Modbus server, stood in for on a free loopback port.
"$bin/zorv_modbus_standin" 0 >"$home/modbus.out" 2>&1 &
modbus_pid=$!
for _ in $(seq 100); do
  # (The stand-in may not have opened its output file yet.)
  port=$(sed -n 's/^zorv_modbus_standin : port //p' "$home/modbus.out" 2>/dev/null || true)
  [[ -n "$port" ]] && break
  sleep 0.05
done
export ZORV_MODBUS_PORT="${port:?the Modbus stand-in did not start}"

echo "run-main: home $home, shared-object prefix $prefix, Modbus stand-in on port $port"
echo "run-main: status:         ZORV_SHM_PREFIX=$prefix $bin/zorv_status"
echo "run-main: emergency stop: ZORV_SHM_PREFIX=$prefix $bin/zorv_simctl estop press (release)"
echo "run-main: the drives switch on about 22 s from now, the robot is ready about 35 s from now (a line says so); Ctrl-C ends the run"
# The line that says the robot takes commands.
"$bin/zorv_status" --ready-line &
ready_pid=$!
# The host handles Ctrl-C itself and says by its exit status how the run
# ended (bash runs no INT trap when the foreground program handles the
# signal and exits normally).
host_status=0
"$bin/zorv_host" "${host_args[@]+"${host_args[@]}"}" || host_status=$?
case $host_status in
  3)
    # Nobody pressed Ctrl-C: the control task ended itself, which a hard reset
    # does, as on the control box (the other tasks follow it).
    echo "run-main: the controller ended itself: a hard reset ends the control task and this run, as on"
    echo "run-main: the control box (the lines above say what happened)."
    echo "run-main: start the controller again with ./scripts/run-main.sh"
    ;;
  4) echo "run-main: a task did not stop within the host's limit; the run ended without it (see above)." ;;
esac
exit "$host_status"
