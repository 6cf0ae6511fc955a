#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the address and undefined-
# behaviour sanitizers, then runs every target at once, each for a bounded time,
# from seeds that the project's own writers make. Fails on any finding: a crash,
# a sanitizer report, a leak, an input slower than the timeout or memory past the
# limit. A finding is kept in BUILD/fuzz-run/findings/TARGET/ and reproduces with
#   BUILD/fuzz/TARGET_replay FILE
#
#   bash fuzz/run_ci.sh [SECONDS]    seconds per target, 60 when not given
#
# Needs clang and libclang-rt-14-dev (libFuzzer and the sanitizer run-times),
# beside the normal build's packages. BUILD is build-fuzz, or $FUZZ_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"

echo "== fuzz build (clang, libFuzzer, address, undefined)"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNVOLE_FUZZ=ON -DTARNVOLE_TESTS=OFF -DTARNVOLE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build"

build="$(cd "$build" && pwd)"
run="$build/fuzz-run"
rm -rf "$run"
for kind in archive read_bitmap write_bitmap create ypf_text plan_names; do
  mkdir -p "$run/seeds/$kind"
  "$build/fuzz/make_seeds" "$kind" "$run/seeds/$kind"
done

# The targets that go through files work in a scratch directory of their own below
# TMPDIR; memory-backed storage keeps them fast and off the disk.
scratch="$run/scratch"
if [[ -d /dev/shm && -w /dev/shm ]]; then scratch="$(mktemp -d /dev/shm/tarnvole-fuzz-run.XXXXXX)"; fi
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

# target  seeds  largest input in bytes
targets=(
  "archive_table archive 16384"
  "extract archive 4096"
  "read_bitmap read_bitmap 65536"
  "write_bitmap write_bitmap 4096"
  "create create 4096"
  "ypf_text ypf_text 1024"
  "plan_names plan_names 4096"
)

pids=()
for line in "${targets[@]}"; do
  read -r name seeds max_len <<<"$line"
  dir="$run/$name"
  mkdir -p "$dir/corpus" "$run/findings/$name"
  echo "== fuzzing $name for $seconds s"
  # -close_fd_mask=2 silences the extractor's one-line messages; libFuzzer keeps
  # its own copy of stderr for its reports and the sanitizers'.
  (cd "$dir" && TMPDIR="$scratch" "$build/fuzz/${name}_fuzzer" \
     -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
     -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$run/findings/$name/" \
     corpus "$run/seeds/$seeds" >"$dir/log" 2>&1) &
  pids+=("$!")
done

failed=0
i=0
for line in "${targets[@]}"; do
  read -r name _ <<<"$line"
  status=0
  wait "${pids[$i]}" || status=$?
  i=$((i + 1))
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$run/$name/log" | grep -o '[0-9]*$' || true)
  findings=$(ls -A "$run/findings/$name")
  if [[ $status -ne 0 || -n "$findings" ]]; then
    failed=1
    echo "!! $name: finding (status $status)"
    tail -n 60 "$run/$name/log"
    for f in $findings; do echo "   kept: $run/findings/$name/$f"; done
  else
    echo "ok $name: ${runs:-?} inputs in $seconds s, no finding"
  fi
done
exit "$failed"
