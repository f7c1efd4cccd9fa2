#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
qf_install_packages
qf_build
cd "$QF_BUILD"
ctest --output-on-failure -j "$(nproc)" "$@"
