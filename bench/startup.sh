#!/bin/bash
# Start-up cost of the whole process: building the command tree and parsing
# must not be noticeable. Prints the median wall time of each command line,
# with /bin/true as the floor of starting any process on this machine.
#   bench/startup.sh [path/to/quillfern]   (default: $QF_BINARY, then build/quillfern)
set -euo pipefail
bin=${1:-${QF_BINARY:-$(dirname "$0")/../build/quillfern}}
[ -x "$bin" ] || { echo "no quillfern binary at $bin" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Neither command line touches the configuration directory, but keep any run
# away from the user's own files all the same.
export QUILLFERN_CONFIG_DIR=$out/config QUILLFERN_RUNTIME_DIR=$out/run QUILLFERN_IPC_SOCKET=$out/run/sock
hyperfine --warmup 20 --min-runs 300 -N \
  --export-json "$out/startup.json" \
  "$bin --version" "$bin copy --help" "/bin/true" >&2
/usr/bin/python3 - "$out/startup.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{r['command']}: median {r['median'] * 1000:.3f} ms "
          f"(min {r['min'] * 1000:.3f} ms, {len(r['times'])} runs)")
PY
