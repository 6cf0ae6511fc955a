#!/usr/bin/env bash
# Installs the Debian packages that building, testing and measuring tarnvole need.
# Run as root, or as a user who may use sudo; packages already present are kept.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config libsnappy-dev  # the build
  libgtest-dev python3-pil                         # the tests; Pillow judges the BMP codecs
)
if [[ "${1:-}" == "--all" ]]; then
  packages+=(clang libclang-rt-14-dev lz4 python3-matplotlib)  # fuzzing and the benchmark
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"
