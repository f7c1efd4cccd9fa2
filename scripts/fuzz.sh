#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang (ASan + UBSan) and
# runs each for a while: scripts/fuzz.sh [seconds per target, default 30].
# Not part of CI; findings land in build-fuzz/findings/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
QF_PACKAGES+=(clang)
qf_install_packages
secs=${1:-30}
dir=$QF_ROOT/build-fuzz
cmake -S "$QF_ROOT" -B "$dir" -G Ninja -DQF_FUZZ=ON -DQF_BUILD_BENCH=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
targets=$(cd "$QF_ROOT/tests/fuzz" && ls *.cpp | sed 's/\.cpp$//; s/^/fuzz_/')
# shellcheck disable=SC2086
cmake --build "$dir" -j "$(nproc)" --target $targets
mkdir -p "$dir/findings"
for t in $targets; do
  echo "== $t"
  (cd "$dir/findings" && "$dir/tests/fuzz/$t" -max_total_time="$secs" 2>&1 | tail -2)
done
