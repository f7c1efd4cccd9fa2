#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang (the modules under
# test carry coverage counters, ASan and UBSan too) and runs each for a while:
#   scripts/fuzz.sh [seconds per target, default 30] [target ...]
# Targets are the file names in tests/fuzz/ without ".cpp" (all by default).
# QF_FUZZ_PARALLEL targets run at once (default 1), each on one core.
# Each run starts from the seeds in tests/fuzz/corpus/<target>/ and grows a
# working corpus in build-fuzz/corpus/<target>/ (the seeds stay as they are).
# Prints, per target, the executions, exec/s, coverage (edges), features and
# the corpus size; findings land in build-fuzz/findings/<target>/, logs in
# build-fuzz/logs/. A target that found something, or that ended before its
# time or without libFuzzer's final statistics, fails the script. Not part of CI.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
QF_PACKAGES+=(clang)
qf_install_packages
secs=${1:-30}
shift || true
dir=$QF_ROOT/build-fuzz
export CCACHE_BASEDIR=$(dirname "$QF_ROOT") CCACHE_NOHASHDIR=1
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S "$QF_ROOT" -B "$dir" -G Ninja -DQF_FUZZ=ON -DQF_BUILD_BENCH=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
if (($#)); then
  names=("$@")
else
  mapfile -t names < <(cd "$QF_ROOT/tests/fuzz" && ls ./*.cpp | sed 's|^\./||; s/\.cpp$//')
fi
cmake --build "$dir" -j "${QF_JOBS:-$(nproc)}" --target "${names[@]/#/fuzz_}"

run_one() {
  local name=$1 secs=$2 dir=$3 root=$4
  mkdir -p "$dir/corpus/$name" "$dir/findings/$name" "$dir/logs"
  local seeds=$root/tests/fuzz/corpus/$name rc=0
  [[ -d $seeds ]] || seeds=
  (cd "$dir/findings/$name" &&
    "$dir/tests/fuzz/fuzz_$name" -max_total_time="$secs" -print_final_stats=1 -timeout=10 \
      -rss_limit_mb=2048 "$dir/corpus/$name" $seeds >"$dir/logs/$name.log" 2>&1) || rc=$?
  echo "$rc" >"$dir/logs/$name.rc"
  # A target that runs its calls in a chroot (tests/fuzz/sandbox.hpp) has an
  # input that crashed there written inside that root, which stays after a
  # crash: the input joins the findings, the root goes.
  local sandbox
  for sandbox in $(sed -n 's/^qf-fuzz sandbox root: //p' "$dir/logs/$name.log"); do
    [[ -d $sandbox ]] || continue
    find "$sandbox" -maxdepth 1 -type f -regex '.*/\(crash\|leak\|timeout\|oom\|slow-unit\)-[0-9a-f]*' \
      -exec mv -t "$dir/findings/$name/" {} +
    rm -rf "$sandbox"
  done
}
export -f run_one
printf '%s\n' "${names[@]}" |
  xargs -P "${QF_FUZZ_PARALLEL:-1}" -I{} bash -c 'run_one "$@"' _ {} "$secs" "$dir" "$QF_ROOT"

# The last status line ("#N DONE cov: C ft: F corp: K/...") and the final
# stats give the figures; a run that found something ends in a crash report.
printf '%-24s %12s %8s %7s %7s %7s  %s\n' target executions exec/s cov ft corpus result
status=0
for name in "${names[@]}"; do
  log=$dir/logs/$name.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  rc=$(cat "$dir/logs/$name.rc" 2>/dev/null || echo missing)
  # libFuzzer ends a run that used its time with "Done N runs in S second(s)"
  # and exit status 0. A target that exits or aborts on its own (in its
  # fixture, or a library that cannot load) fuzzed for less or not at all,
  # whatever its last status line says.
  ran=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  result=ok
  if grep -qE '^(==[0-9]+==ERROR|SUMMARY: |.*runtime error:|.*Test unit written)' "$log"; then
    result="FINDING (see $log)"
    status=1
  elif [[ $rc != 0 || -z $ran || -z $execs ]]; then
    result="FAILED: ended without its final statistics, exit status $rc (see $log)"
    status=1
  elif ((ran < secs)); then
    result="FAILED: ended after ${ran}s of ${secs}s (see $log)"
    status=1
  fi
  printf '%-24s %12s %8s %7s %7s %7s  %s\n' "$name" "${execs:--}" "${rate:--}" "${cov:--}" "${ft:--}" \
    "${corp:--}" "$result"
done
exit $status
