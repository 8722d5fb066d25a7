#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into the folder given as $2 (default: build-fuzz), then runs each
# for $1 seconds (default: 20) from its committed seed corpus. What a run finds new goes into
# build-fuzz/corpus/TARGET, kept for the next run; a failing input is written to
# build-fuzz/crashes/ and the script stops with an error.
# Usage: scripts/fuzz.sh [seconds [build-folder [target...]]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
build_dir="${2:-build-fuzz}"
shift 2 || shift $# || true

# libFuzzer's runtime ships apart from clang on Debian 12.
MAILTRAWL_EXTRA_PACKAGES="clang libclang-rt-14-dev ${MAILTRAWL_EXTRA_PACKAGES:-}" \
  CC=clang CXX=clang++ scripts/setup.sh "$build_dir" -DMAILTRAWL_FUZZ=ON -DMAILTRAWL_TESTS=OFF

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for source in fuzz/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
fi
mkdir -p "$build_dir/crashes"
for target in "${targets[@]}"; do
  seeds="fuzz/corpus/${target%_fuzz}"
  corpus="$build_dir/corpus/${target%_fuzz}"
  mkdir -p "$corpus"
  echo "== $target: $seconds s"
  "$build_dir/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build_dir/crashes/$target-" "$corpus" "$seeds" \
    2>"$build_dir/$target.log" || { tail -n 40 "$build_dir/$target.log"; exit 1; }
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build_dir/$target.log" || true
done
echo "fuzzing: ${#targets[@]} passed, 0 failed"
