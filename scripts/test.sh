#!/usr/bin/env bash
# The test command: set up, build, run every test (C++ unit tests through
# ctest, then the Python tests through pytest against the module the same
# build produced, so the C++ is compiled once).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
bash "$here/setup.sh"
source "$here/env.sh"
bash "$here/build.sh" release
ctest --test-dir "$root/build/release" --output-on-failure --no-tests=error -j "$jobs"
PYTHONPATH="$root/build/release/python" "$root/.venv/bin/python" -m pytest -q "$root/tests/python"
