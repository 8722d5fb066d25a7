#!/usr/bin/env bash
# Runs clang-tidy (Debian's) with the checks of .clang-tidy over every unit of src/, or over the
# units given, with the compile commands of the build folder given as $1 (default: build; set it
# up with scripts/setup.sh first). Prints each finding; fails when there is one.
# Usage: scripts/tidy.sh [build-folder [src/unit.cc...]]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
shift || true

if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "Error: $build_dir/compile_commands.json is missing; build with scripts/setup.sh $build_dir first." >&2
  exit 1
fi
units=("$@")
if [ "${#units[@]}" -eq 0 ]; then units=(src/*.cc); fi

output=$(mktemp "${TMPDIR:-/tmp}/mailtrawl-tidy-XXXXXX")
trap 'rm -f "$output"' EXIT
# One unit a process, as many at once as there are processors; a finding in a header shows once
# for every unit that includes it, so the lines are made unique.
status=0
printf '%s\n' "${units[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$build_dir" >"$output" 2>/dev/null || status=$?
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$output" | sort -u || true)
if [ -n "$findings" ]; then
  # The finding lines with the source lines and notes clang-tidy printed under them.
  cat "$output"
  echo "clang-tidy: $(printf '%s\n' "$findings" | wc -l) finding(s):"
  printf '%s\n' "$findings"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$output"
  echo "Error: clang-tidy failed (status $status)." >&2
  exit 1
fi
echo "clang-tidy: no findings in ${#units[@]} unit(s)"
