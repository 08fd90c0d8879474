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
# Ctrl-C ends everything. Afterwards the blocks, semaphores and queues of the
# prefix and the temporary home are removed; --keep-logs first copies the
# log folder to ./zorv-logs-<date>. From another terminal (same prefix, as
# printed at the start):
#   ZORV_SHM_PREFIX=<prefix> build/release/bin/zorv_status
#   ZORV_SHM_PREFIX=<prefix> build/release/bin/zorv_simctl estop press|release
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

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zorv-ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
bin=build/release/bin

home=$(mktemp -d "${TMPDIR:-/tmp}/zorv-run.XXXXXX")
prefix="zorvrun$$_"
export ZORV_HOME_DIR="$home" ZORV_SHM_PREFIX="$prefix"
modbus_pid=

finish() {
  status=$?
  trap - EXIT INT TERM
  if [[ -n "$modbus_pid" ]]; then
    kill "$modbus_pid" 2>/dev/null || true
    wait "$modbus_pid" 2>/dev/null || true
  fi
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
  port=$(sed -n 's/^zorv_modbus_standin : port //p' "$home/modbus.out")
  [[ -n "$port" ]] && break
  sleep 0.05
done
export ZORV_MODBUS_PORT="${port:?the Modbus stand-in did not start}"

echo "run-main: home $home, shared-object prefix $prefix, Modbus stand-in on port $port"
echo "run-main: status:         ZORV_SHM_PREFIX=$prefix $bin/zorv_status"
echo "run-main: emergency stop: ZORV_SHM_PREFIX=$prefix $bin/zorv_simctl estop press (release)"
echo "run-main: the drives switch on from 5 s after start-up; Ctrl-C ends the run"
# The host handles Ctrl-C itself and ends with status 0; this shell only
# notes it (the host gets the signal too).
interrupted=0
trap 'interrupted=1' INT
host_status=0
"$bin/zorv_host" "${host_args[@]+"${host_args[@]}"}" || host_status=$?
if [[ $interrupted == 0 && $host_status == 0 && ${#host_args[@]} == 0 ]]; then
  # Nobody pressed Ctrl-C: the control task ended itself, which a hard reset
  # does, as on the control box (the other tasks follow it).
  echo "run-main: the controller ended without Ctrl-C: a hard reset ends the control task and this run, as on"
  echo "run-main: the control box (the lines above say what happened)."
  echo "run-main: start the controller again with ./scripts/run-main.sh"
fi
exit "$host_status"
