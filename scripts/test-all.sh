#!/usr/bin/env bash
# Builds tarnvole and runs the whole test suite: the normal build, the build with
# the address and undefined-behaviour sanitizers, the Debian package, a short
# fuzzing run of every fuzz target and a quick run of the benchmark, to show that
# each still works.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --all
jobs=$(nproc)

echo "== normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== Debian package (cpack -G DEB), its contents and dependencies"
# On CI, as root on a machine of its own, the package is installed and removed too.
if [[ -n "${CI:-}" && "$(id -u)" -eq 0 ]]; then
  bash scripts/check-package.sh --install build
else
  bash scripts/check-package.sh build
fi

echo "== sanitizer build (address, undefined)"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNVOLE_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== fuzzing (clang, libFuzzer, address, undefined), 60 s a target"
bash fuzz/run_ci.sh 60

echo "== benchmark, quick version (shows it still works; its times mean little)"
/usr/bin/python3 bench/run_bench.py --quick --build build

echo "== ypf mount's benchmark, quick version (skipped where FUSE is missing)"
/usr/bin/python3 bench/mount_bench.py --quick --build build
