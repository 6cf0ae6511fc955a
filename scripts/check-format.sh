#!/usr/bin/env bash
# Fails, listing them, when tracked C++ files differ from what clang-format makes
# of them. Fix with: git ls-files '*.cc' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || bash scripts/install-deps.sh --all
bad=()
while IFS= read -r -d '' f; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done < <(git ls-files -z '*.cc' '*.h')
if [[ ${#bad[@]} -gt 0 ]]; then
  echo "not formatted with clang-format (.clang-format at the top):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "formatting: every C++ file is as clang-format makes it"
