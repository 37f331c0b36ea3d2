#!/usr/bin/env bash
# The test command: set up, build, start a throwaway Postgres server, run
# every test (C++ unit tests through ctest, then the Python tests through
# pytest against the module the same build produced, so the C++ is compiled
# once). The Postgres tests reach the server through ORVIM_TEST_POSTGRES_DSN;
# the server is stopped and its files removed when this script exits.
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
bash "$here/setup.sh"
source "$here/env.sh"
source "$here/postgres-test-server.sh"
bash "$here/build.sh" release
start_test_postgres
ctest --test-dir "$root/build/release" --output-on-failure --no-tests=error -j "$jobs"
PYTHONPATH="$root/build/release/python" "$root/.venv/bin/python" -m pytest -q "$root/tests/python"
