#!/usr/bin/env bash
# Cross-builds the Windows programs and their tests for both targets and runs the
# tests under Wine with ctest, one wineserver kept running per prefix so that each
# program starts without waiting for a server. Run scripts/install-deps.sh
# --windows first.
#   bash scripts/test-windows.sh [BUILD_PREFIX]    (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-build-windows}
jobs=${JOBS:-$(nproc)}
for target in i686 x86_64; do
  build=$prefix-$target
  echo "== Windows $target tests under Wine, in $build"
  cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-$target.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVOLE_TESTS=ON -Wno-dev >/dev/null
  export WINEPREFIX WINEDEBUG=-all
  WINEPREFIX=$(cd "$build" && pwd)/wine-prefix
  # The first program the build runs under Wine makes the prefix.
  cmake --build "$build" -j "$jobs"
  # A server already running for the prefix is used as it is.
  wineserver -p 2>/dev/null || true
  # The first program of a session starts Wine's own services, which live on with
  # the standard streams they were given: started here, they hold none of a
  # test's, which ctest would otherwise wait on until they end.
  scripts/wine-run.sh "$WINEPREFIX" cmd /c exit </dev/null >/dev/null 2>&1 || true
  status=0
  # Wine itself now and then loses a process it starts (seen once in about ten
  # runs, never twice in a row): a test runs again once after a failure, and one
  # that fails twice fails the run. ctest's output shows each repeat.
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2 |
    tee "$build/ctest.log" || status=$?
  # The count of the tests, and each Linux test that cannot run here with why.
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$build/ctest.log")
  skipped=$(grep -c '\*\*\*Skipped' "$build/ctest.log" || true)
  echo "== Windows $target: ${total:-?} tests, $((${total:-0} - skipped)) run under Wine, $skipped skipped:"
  ctest --test-dir "$build" -R '^linux_only\.' -V 2>/dev/null |
    sed -n 's/^[0-9]*: skipped under Wine: /  /p'
  wineserver -k || true
  [[ $status -eq 0 ]] || exit $status
done
