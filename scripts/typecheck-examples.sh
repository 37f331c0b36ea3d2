#!/usr/bin/env bash
# Type-checks the Python examples as a user's editor would: every ```python
# block of README.md and every examples/*.py, under mypy --strict, against
# the built modules and the stubs beside them.
#   scripts/typecheck-examples.sh [python-dir]   default: build/release/python
# A README block is checked as readme_<line>.py, padded with empty lines so
# that the line numbers mypy reports are the README's own.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$root/build/release/python}
py="$root/.venv/bin/python"
[[ -x "$py" ]] || py=python3
# Run outside the checkout so nothing there shadows the built modules.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$py" - "$root/README.md" "$work" <<'PY'
import pathlib
import re
import sys

readme, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
text = readme.read_text()
blocks = list(re.finditer(r"^```python\n(.*?)^```$", text, re.S | re.M))
if not blocks:
    sys.exit(f"{readme}: no python block found")
for m in blocks:
    line = text.count("\n", 0, m.start(1)) + 1
    (work / f"readme_{line}.py").write_text("\n" * (line - 1) + m.group(1))
PY
cp "$root"/examples/*.py "$work"/
cd "$work"
PYTHONPATH="$dir" MYPYPATH="$dir" "$py" -m mypy --strict --no-incremental *.py
