#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs every test. When a test was
# skipped, the run ends with one line per reason naming the tests skipped for it.
# Usage: scripts/test.sh [build-folder [cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
# The end-to-end tests also run against a private Dovecot, index what was fetched with notmuch
# and measure peak memory with GNU time.
MAILTRAWL_EXTRA_PACKAGES="dovecot-pop3d notmuch time ${MAILTRAWL_EXTRA_PACKAGES:-}" \
  scripts/setup.sh "$@"
cd "$build_dir"
summary=$(mktemp "${TMPDIR:-/tmp}/mailtrawl-ctest-XXXXXX")
trap 'rm -f "$summary" "$summary.skipped"' EXIT
status=0
ctest --output-on-failure -j "$(nproc)" | tee "$summary" || status=$?

# ctest names the skipped tests only; why each was skipped is in its output in the log: the line
# after GoogleTest's "Skipped", or a script's "SKIP: " line.
sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \(.*\) ([A-Za-z ]*)$/\1/p' \
  "$summary" >"$summary.skipped"
if [ -s "$summary.skipped" ]; then
  awk 'FILENAME == ARGV[1] { order[++tests] = $0; skipped[$0] = 1; next }
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); test = $0; next_is_why = 0; next }
    !(test in skipped) || (test in why) { next }
    next_is_why { why[test] = $0; next }
    / Skipped$/ { next_is_why = 1; next }
    /^SKIP: / { why[test] = substr($0, 7) }
    END {
      for (i = 1; i <= tests; i++) {
        test = order[i]
        reason = (test in why) ? why[test] : "no reason given"
        name = test
        sub(/  # .*$/, "", name)
        if (!(reason in names)) { reasons[++kinds] = reason; names[reason] = name }
        else names[reason] = names[reason] ", " name
        count[reason]++
      }
      for (k = 1; k <= kinds; k++) {
        reason = reasons[k]
        printf "Skipped %d test%s (%s): %s\n", count[reason], (count[reason] == 1 ? "" : "s"),
          reason, names[reason]
      }
    }' "$summary.skipped" Testing/Temporary/LastTest.log
fi
exit "$status"
