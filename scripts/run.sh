#!/usr/bin/env bash
# Installs what is missing, builds, and runs quillfern with the given arguments.
set -euo pipefail
# The user's binary is optimised and kept apart from the Debug build the tests use.
QF_BUILD=${QF_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-release}
QF_BUILD_TYPE=Release
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
qf_install_packages >&2
# The build shows its lines only when it does something: the glob check and
# "no work to do" of a build that finds everything current stay out of the
# command's output. A failed build still stops here with its status.
qf_build quillfern 2>&1 |
  { grep --line-buffered -v -x -e '\[0/2\] Re-checking globbed directories\.\.\.' -e 'ninja: no work to do\.' || true; } >&2
exec "$QF_BUILD/quillfern" "$@"
