#!/usr/bin/env bash
# Installs what is missing, builds, and runs quillfern with the given arguments.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
qf_install_packages >&2
qf_build >&2
exec "$QF_BUILD/quillfern" "$@"
