#!/bin/bash
# A key rotation of 300 clips (one of 50 MiB) killed at 20 moments spread by
# a seeded schedule, each followed by a restart that must leave every clip
# pasting its original bytes and no ".rot."/".bak." file: the e2e suite
# tests/e2e/rotation_recovery.py with 20 kills (CTest runs it with 8).
#   bench/rotation_kill.sh [path/to/quillfern] [kills]   (default build-release/quillfern, 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build-release/quillfern}")
QF_BINARY=$bin QF_ROTATION_KILLS=${2:-20} exec /usr/bin/python3 "$root/tests/e2e/rotation_recovery.py"
