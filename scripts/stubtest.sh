#!/usr/bin/env bash
# Checks the type stubs of orvim_persist and orvim_edge against the built
# modules (mypy's stubtest): every name, signature and default must agree.
#   scripts/stubtest.sh [python-dir]   default: build/release/python
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$root/build/release/python}
py="$root/.venv/bin/python"
[[ -x "$py" ]] || py=python3
# Run outside the checkout so nothing there shadows the built modules.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
PYTHONPATH="$dir" MYPYPATH="$dir" "$py" -m mypy.stubtest orvim_persist orvim_edge
