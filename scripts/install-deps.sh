#!/usr/bin/env bash
# Installs the Debian packages that building, testing and measuring tarnvole need.
# Run as root, or as a user who may use sudo; packages already present are kept.
#   bash scripts/install-deps.sh          the build and the tests
#   bash scripts/install-deps.sh --all    also fuzzing, formatting and the benchmark
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config libsnappy-dev      # the build
  libcli11-dev nlohmann-json3-dev                     # ypf's command line and JSON
  pybind11-dev python3-dev                            # the Python module, import ypf
  libgtest-dev python3-pil python3-pytest             # the tests; Pillow judges the BMP codecs
  libfuse3-dev fuse3                                  # ypf mount, and fusermount3 for its tests
  bash-completion                                     # completion tested as users load it
  dpkg-dev file                                       # dpkg-shlibdeps for the package's Depends; cpack
                                                      # runs file on the binaries before it
)
all=0
if [[ "${1:-}" == "--all" ]]; then
  all=1
  packages+=(clang clang-format lz4 python3-matplotlib libarchive-tools)  # fuzzing, formatting, the benchmark
fi

sudo=()
[[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
updated=0
install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $updated -eq 0 ]]; then
    "${sudo[@]}" apt-get update -qq
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

install "${packages[@]}"
if [[ $all -eq 1 ]]; then
  # libFuzzer and the sanitizer run-times come in the package of the installed
  # clang's own major version (libclang-rt-14-dev on Debian 12).
  major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
  install "libclang-rt-${major}-dev"
fi
