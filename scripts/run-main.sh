#!/usr/bin/env bash
# Builds the system in Release and starts the task host with the task plug-ins
# that are built. Ends on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zorv-ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/bin/zorv_host "$@"
