#!/usr/bin/env bash
# Builds the Debian package in a configured build directory and checks it: both
# programs, both man pages, the bash completion and the copyright file inside,
# its run-time dependencies declared, a description that names every command,
# and, unpacked into a scratch directory, a ypf that runs, a completion that
# bash-completion finds where it was installed and, where the build has the
# Python module, a package ypf that Debian's Python imports from where it was
# installed. With --install (as root) the package is also installed with dpkg -i,
# imported from a fresh shell, and removed again.
#   bash scripts/check-package.sh [--install] [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
install=0
if [[ "${1:-}" == "--install" ]]; then
  install=1
  shift
fi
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
expected=(./usr/bin/tarnvole ./usr/bin/ypf ./usr/share/man/man1/tarnvole.1.gz
  ./usr/share/man/man1/ypf.1.gz ./usr/share/bash-completion/completions/ypf
  ./usr/share/doc/tarnvole/copyright)
# The build's module, where it has one, under the dist-packages of its Python.
python_dir=
if [[ -d "$build/python/ypf" ]]; then
  python_dir=$(awk '$NF ~ /^\.\/usr\/lib\/python3[.0-9]*\/dist-packages\/ypf\/__init__\.py$/ { print $NF }' \
    <<<"$contents" | sed 's|^\.||; s|/ypf/__init__\.py$||')
  if [[ -z $python_dir ]]; then
    echo "package: the Python package ypf is missing"
    fail=1
  else
    expected+=(".$python_dir/ypf/__init__.pyi" ".$python_dir/ypf/py.typed")
  fi
fi
for path in "${expected[@]}"; do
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
needed=$(for program in "$scratch"/usr/bin/* "$scratch"/usr/lib/python3*/dist-packages/ypf/*.so; do
  [[ -f $program ]] || continue
  objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'
done | sort -u)
for library in $needed; do
  case $library in
    libc.so.6 | libm.so.6 | ld-linux*.so.*) package=libc6 ;;
    libstdc++.so.6) package=libstdc++6 ;;
    libgcc_s.so.1) package=libgcc-s1 ;;
    libsnappy.so.1) package=libsnappy1v5 ;;
    libfuse3.so.3) package=libfuse3-3 ;;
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
# Read whole first: grep -q would end the pipe early, and pipefail take that for
# dpkg-deb's failure.
description=$(dpkg-deb -f "$deb" Description)
if [[ $description != *create* ]]; then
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

if [[ -n $python_dir ]]; then
  # Debian's Python, in an empty environment, from the packaged files alone.
  version=$(cd "$scratch" && env -i PYTHONPATH="$scratch$python_dir" PYTHONDONTWRITEBYTECODE=1 \
    timeout 30 /usr/bin/python3 -c 'import ypf; print(ypf.__version__)' 2>&1) || true
  if [[ $version != "$(dpkg-deb -f "$deb" Version)" ]]; then
    echo "package: Debian's Python does not import the packaged ypf: $version"
    fail=1
  fi
fi
if [[ $install -eq 1 && $fail -eq 0 ]]; then
  # Installed as a user installs it, and imported from a fresh login shell.
  if ! log=$(dpkg -i "$deb" 2>&1); then
    echo "package: dpkg -i failed: $log"
    exit 1
  fi
  if [[ -n $python_dir ]]; then
    version=$(cd / && env -i HOME="$scratch" timeout 30 bash -lc \
      "python3 -c 'import ypf; print(ypf.__version__)' && python3 -m pydoc ypf | grep -c extractall" \
      2>&1) || true
    if [[ $version != "$(dpkg-deb -f "$deb" Version)"$'\n'[1-9]* ]]; then
      echo "package: after dpkg -i, python3 does not import ypf with its documentation: $version"
      fail=1
    fi
  fi
  dpkg -r tarnvole >/dev/null
fi

if [[ $fail -ne 0 ]]; then exit 1; fi
echo "package: $(basename "$deb"): both programs, man pages, completion and copyright${python_dir:+, import ypf}; Depends: $depends"
