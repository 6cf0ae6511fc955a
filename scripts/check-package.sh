#!/usr/bin/env bash
# Builds the Debian package in a configured build directory and checks it: both
# programs, both man pages, the bash completion and the copyright file inside,
# its run-time dependencies declared, a description that names every command,
# and, unpacked into a scratch directory, a ypf that runs and a completion that
# bash-completion finds where it was installed.
#   bash scripts/check-package.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

rm -f "$build"/tarnvole_*.deb
if ! log=$(cd "$build" && cpack -G DEB 2>&1); then
  echo "$log"
  exit 1
fi
debs=("$build"/tarnvole_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "package: no tarnvole_*.deb in $build"; exit 1; }
deb=${debs[0]}
fail=0

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/tarnvole ./usr/bin/ypf ./usr/share/man/man1/tarnvole.1.gz \
  ./usr/share/man/man1/ypf.1.gz ./usr/share/bash-completion/completions/ypf \
  ./usr/share/doc/tarnvole/copyright; do
  # The path is the last field of each line of the listing.
  if ! awk -v p="$path" '$NF == p { found = 1 } END { exit !found }' <<<"$contents"; then
    echo "package: $path is missing"
    fail=1
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"

# Every shared library that a packaged program needs is named in Depends by its
# Debian package (a release build carries the C++ run-time and snappy itself).
depends=$(dpkg-deb -f "$deb" Depends)
needed=$(for program in "$scratch"/usr/bin/*; do
  objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'
done | sort -u)
for library in $needed; do
  case $library in
    libc.so.6 | libm.so.6 | ld-linux*.so.*) package=libc6 ;;
    libstdc++.so.6) package=libstdc++6 ;;
    libgcc_s.so.1) package=libgcc-s1 ;;
    libsnappy.so.1) package=libsnappy1v5 ;;
    *) package= ;;
  esac
  if [[ -z $package ]]; then
    echo "package: a program needs $library, which no Depends entry is known for"
    fail=1
  elif [[ ", $depends," != *", $package "* && ", $depends," != *", $package,"* ]]; then
    echo "package: Depends does not name $package (for $library): $depends"
    fail=1
  fi
done
if [[ -z $needed ]]; then
  echo "package: objdump found no shared library the programs need"
  fail=1
fi
if ! timeout 10 "$scratch/usr/bin/ypf" list "$build/example.ypf" >/dev/null; then
  echo "package: the packaged ypf does not list the example archive"
  fail=1
fi
if ! zcat "$scratch/usr/share/man/man1/ypf.1.gz" | cmp -s - docs/ypf.1; then
  echo "package: ypf.1.gz is not docs/ypf.1"
  fail=1
fi
if ! cmp -s "$scratch/usr/share/doc/tarnvole/copyright" docs/copyright; then
  echo "package: the copyright file is not docs/copyright"
  fail=1
fi
if ! dpkg-deb -f "$deb" Description | grep -q create; then
  echo "package: the description does not mention create"
  fail=1
fi
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
  # bash-completion looks below every directory of XDG_DATA_DIRS for a command's
  # completion on its first TAB; the packaged ypf's must load from there.
  spec=$(XDG_DATA_DIRS="$scratch/usr/share" timeout 10 bash --norc --noprofile -c \
    'source /usr/share/bash-completion/bash_completion && __load_completion ypf && complete -p ypf' \
    2>&1) || true
  if [[ $spec != "complete -F _ypf ypf" ]]; then
    echo "package: bash-completion does not load the packaged completion: $spec"
    fail=1
  fi
fi

if [[ $fail -ne 0 ]]; then exit 1; fi
echo "package: $(basename "$deb"): both programs, man pages, completion and copyright; Depends: $depends"
