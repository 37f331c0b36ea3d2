#!/usr/bin/env bash
# The test command: set up, build, start a throwaway Postgres server, run
# every test (C++ unit tests through ctest, then the Python tests through
# pytest against the module the same build produced, so the C++ is compiled
# once). The Postgres tests reach the server through ORVIM_TEST_POSTGRES_DSN;
# the server is stopped and its files removed when this script exits. Each
# stage prints its time; the build's output goes to build/release-build.log
# and is shown only when the build fails.
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/env.sh"
timed setup bash "$here/setup.sh"
source "$here/postgres-test-server.sh"
mkdir -p "$root/build"
: >"$root/build/release-build.log"
ORVIM_BUILD_LOG="$root/build/release-build.log" timed "release build" bash "$here/build.sh" release
start_test_postgres
timed "release unit tests" ctest --test-dir "$root/build/release" --output-on-failure --no-tests=error -j "$jobs"
timed "python tests" env PYTHONPATH="$root/build/release/python" "$root/.venv/bin/python" -m pytest -q "$root/tests/python"
timed "type stubs against the modules" bash "$here/stubtest.sh" "$root/build/release/python"
timed "examples under mypy --strict" bash "$here/typecheck-examples.sh" "$root/build/release/python"
