#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs every test.
# Usage: scripts/test.sh [build-folder [cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
# The end-to-end tests also run against a private Dovecot.
MAILTRAWL_EXTRA_PACKAGES="dovecot-pop3d" scripts/setup.sh "$@"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)"
