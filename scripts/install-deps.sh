#!/usr/bin/env bash
# Installs the Debian packages that building, testing and measuring tarnvole need.
# Run as root, or as a user who may use sudo; packages already present are kept.
#   bash scripts/install-deps.sh          the build and the tests
#   bash scripts/install-deps.sh --all    also fuzzing, formatting and the benchmark
#   bash scripts/install-deps.sh --windows
#                                         also the Windows cross-build: mingw-w64, Wine for
#                                         both targets, and the sources of snappy and
#                                         GoogleTest that the build compiles for them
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
windows=0
for option in "$@"; do
  case "$option" in
    --all)
      all=1
      packages+=(clang clang-format lz4 python3-matplotlib libarchive-tools)  # fuzzing, formatting, the benchmark
      ;;
    --windows)
      windows=1
      packages+=(
        g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix  # the -posix compilers have std::thread
        binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 mingw-w64-tools
        wine wine64 zip                                   # the tests run under Wine; the release zips
        googletest                                        # GoogleTest's source, in /usr/src/googletest
      )
      ;;
    *)
      echo "install-deps.sh: unknown option $option (--all, --windows)" >&2
      exit 2
      ;;
  esac
done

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
if [[ $windows -eq 1 ]]; then
  # The 32-bit programs need the 32-bit half of Wine, from the i386 architecture.
  # Each listing is read whole before it is searched: grep -q would end the pipe
  # early, and pipefail take that for a failure of the command before it.
  architectures=$(dpkg --print-foreign-architectures)
  if ! grep -qx i386 <<<"$architectures"; then
    "${sudo[@]}" dpkg --add-architecture i386
    updated=0
  fi
  install wine32:i386
  # Debian builds snappy for Linux only, so the Windows build compiles it from
  # Debian's source package, patches applied, kept in /usr/src/snappy. Its
  # deb-src entry names the same archive as the first deb entry of the sources.
  if [[ ! -f /usr/src/snappy/CMakeLists.txt ]]; then
    targets=$(apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null || true)
    if ! grep -qx Sources <<<"$targets"; then
      uri=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
      [[ -n "$uri" ]] || uri=http://deb.debian.org/debian
      suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
      printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
        "$uri" "$suite" /usr/share/keyrings/debian-archive-keyring.gpg |
        "${sudo[@]}" tee /etc/apt/sources.list.d/tarnvole-sources.sources >/dev/null
      "${sudo[@]}" apt-get update -qq
    fi
    work=$(mktemp -d)
    (cd "$work" && apt-get source -qq snappy >/dev/null)
    "${sudo[@]}" rm -rf /usr/src/snappy
    "${sudo[@]}" mv "$work"/snappy-*/ /usr/src/snappy
    rm -rf "$work"
  fi
fi
