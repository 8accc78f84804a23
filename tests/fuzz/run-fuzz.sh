#!/usr/bin/env bash
# run-fuzz.sh TARGET SEEDS ARTIFACTS [libFuzzer options...]
# Runs one libFuzzer target for HARTCON_FUZZ_SECONDS (default 30) from the
# seed corpus SEEDS, which it only reads: what it finds goes to a temporary
# folder that is removed afterwards. An input that fails is kept as
# ARTIFACTS/crash-..., leak-..., timeout-... or oom-...; the exit status is
# then not 0.
set -euo pipefail
target=$1 seeds=$2 artifacts=$3
shift 3
seconds=${HARTCON_FUZZ_SECONDS:-30}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "HARTCON_FUZZ_SECONDS must be a number of seconds" >&2; exit 2; }
[ -d "$seeds" ] || { echo "no seed corpus at $seeds" >&2; exit 2; }

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/hartcon-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$artifacts"

# The target's own scratch files live in the same folder.
export TMPDIR=$work
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# Beyond the given time: one slow input, or the whole run stuck, is a failure.
timeout --kill-after=10 $((seconds + 120)) \
    "$target" "$work/corpus" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$@"
