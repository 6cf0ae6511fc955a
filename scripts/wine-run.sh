#!/usr/bin/env bash
# Runs a Windows program under Wine with the prefix given first, made on first
# use, and Wine's own messages off, so that the program's stdout, stderr and
# status are what a test sees:
#   scripts/wine-run.sh PREFIX program.exe [argument...]
# A wineserver kept running for the prefix (wineserver -p) spares each run the
# server's start; scripts/test-windows.sh keeps one for a test run.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
if [[ ! -f "$prefix/system.reg" ]]; then
  mkdir -p "$prefix"
  # Two first runs at once would both make the prefix; the lock lets one do it.
  exec 9>"$prefix.lock"
  flock 9
  [[ -f "$prefix/system.reg" ]] || wine wineboot --init >/dev/null 2>&1 || true
  flock -u 9
  exec 9>&-
fi
exec wine "$@"
