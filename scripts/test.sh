#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs every test.
# Usage: scripts/test.sh [build-folder [cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
# The end-to-end tests also run against a private Dovecot, index what was fetched with notmuch
# and measure peak memory with GNU time.
MAILTRAWL_EXTRA_PACKAGES="dovecot-pop3d notmuch time ${MAILTRAWL_EXTRA_PACKAGES:-}" \
  scripts/setup.sh "$@"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)"
