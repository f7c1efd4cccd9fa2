#!/usr/bin/env bash
# Installs what is missing, builds, and runs quillfern with the given arguments.
set -euo pipefail
# The user's binary is optimised and kept apart from the Debug build the tests use.
QF_BUILD=${QF_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-release}
QF_BUILD_TYPE=Release
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
qf_install_packages >&2
qf_build quillfern >&2
exec "$QF_BUILD/quillfern" "$@"
