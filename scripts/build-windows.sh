#!/usr/bin/env bash
# Cross-builds tarnvole.exe and ypf.exe for 32-bit x86 and for x86-64 Windows with
# mingw-w64, and makes a zip of each target: both programs, the README and the
# licences of the project and of what the programs carry (snappy, the mingw-w64
# run-time, GCC's C++ run-time). Run scripts/install-deps.sh --windows first.
#   bash scripts/build-windows.sh [BUILD_PREFIX]
# builds in BUILD_PREFIX-i686 and BUILD_PREFIX-x86_64 (default build-windows) and
# writes tarnvole-VERSION-windows-i686.zip and -x86_64.zip into each. The tests
# are scripts/test-windows.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-build-windows}
jobs=${JOBS:-$(nproc)}
version=$(sed -n 's/^project(tarnvole VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

licences=(
  "LICENSE:LICENSE.txt"
  "/usr/src/snappy/COPYING:licences/snappy.txt"
  "/usr/share/doc/mingw-w64-common/copyright:licences/mingw-w64.txt"
  "/usr/share/doc/gcc-mingw-w64-base/copyright:licences/gcc-runtime.txt"
)

for target in i686 x86_64; do
  build=$prefix-$target
  echo "== Windows $target in $build"
  cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-$target.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -Wno-dev >/dev/null
  cmake --build "$build" -j "$jobs" --target tarnvole ypf
  stage=$build/release/tarnvole-$version-windows-$target
  rm -rf "$stage" && mkdir -p "$stage/licences"
  # Stripped: the debugging sections are most of each file and serve no user.
  $target-w64-mingw32-strip -o "$stage/tarnvole.exe" "$build/tarnvole.exe"
  $target-w64-mingw32-strip -o "$stage/ypf.exe" "$build/ypf/ypf.exe"
  # Windows' own editors want CR LF line ends.
  sed 's/$/\r/' README.md >"$stage/README.txt"
  for pair in "${licences[@]}"; do
    from=${pair%%:*}
    [[ -f "$from" ]] || continue
    sed 's/$/\r/' "$from" >"$stage/${pair#*:}"
  done
  for exe in tarnvole ypf; do
    dlls=$($target-w64-mingw32-objdump -p "$stage/$exe.exe" | sed -n 's/.*DLL Name: //p' |
      tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
    # What every Windows has: the kernel and the C run-time that ships with it.
    if [[ "$dlls" != "kernel32.dll msvcrt.dll " ]]; then
      echo "build-windows.sh: $exe.exe needs DLLs beyond Windows' own: $dlls" >&2
      exit 1
    fi
    file "$stage/$exe.exe"
  done
  zip="$(cd "$build" && pwd)/tarnvole-$version-windows-$target.zip"
  rm -f "$zip"
  (cd "$(dirname "$stage")" && zip -qrX "$zip" "$(basename "$stage")")
  echo "$zip"
done
