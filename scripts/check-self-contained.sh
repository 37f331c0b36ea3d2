#!/usr/bin/env bash
# Fails when a tracked file refers to a path outside the clone: a folder
# beside the checkout (the shared folder next to it, or any climb out of
# the repository root from a build file or script), or an absolute path of
# the machine the project was written on. A user's clone has nothing beside it, so such a
# reference builds here and breaks there.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
self=scripts/check-self-contained.sh
pattern='(\.\./)+shared\b|/work/(main|shared)\b|(SOURCE_DIR|BINARY_DIR)\}/\.\.(/|"|$)|\$\{?root\}?/\.\.(/|"|$)'
if hits=$(git grep -nIE "$pattern" -- . ":!$self" ":!tests/vectors/*.json" ":!tests/vectors/**/*.json"); then
  echo "check-self-contained: tracked files refer to paths outside the clone:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "check-self-contained: no tracked file refers to a path outside the clone"
