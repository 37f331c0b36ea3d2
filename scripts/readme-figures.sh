#!/usr/bin/env bash
# Prints the figures of README.md and docs/ (ci.md, performance.md) that
# depend on the build and the machine, so they can be checked or refreshed
# instead of copied forward:
#   the size of build/release/ and of each build tree present, the wheel in
#   dist/ (when built), the installed (stripped) core, the tables and
#   migration rows a first Postgres open creates (a throwaway server), and
#   the hybrid verify timings (plain and with the key kept), with the load
#   average beside them.
# Needs a release build (scripts/build.sh release).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/env.sh"
py() { PYTHONPATH="$root/build/release/python" "$root/.venv/bin/python" "$@"; }

echo "== disk"
for d in "$root"/build/*/; do
  [[ -d "$d" ]] && du -sh "$d" | sed "s|$root/||"
done
for w in "$root"/dist/orvim-*.whl; do
  [[ -f "$w" ]] && du -h "$w" | sed "s|$root/||"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$root/build/release" --prefix "$work/prefix" >/dev/null
echo "installed liborvim.so: $(du -h "$work"/prefix/lib*/liborvim.so | cut -f1)"

echo "== schema"
count_sqlite() {
  ORVIM_DATA_DIR="$work" ORVIM_KEYRING_DIR="$work/keyring" ORVIM_PERSIST_LOG=off py - "$work/s.db" <<'EOF'
import sqlite3, sys, orvim_persist
orvim_persist.Engine(f"sqlite://{sys.argv[1]}", "figures").close()
c = sqlite3.connect(sys.argv[1])
print("sqlite: tables", c.execute("select count(*) from sqlite_master where type='table' and name not like 'sqlite_%'").fetchone()[0])
EOF
}
count_sqlite
source "$here/postgres-test-server.sh"
# In a subshell: start_test_postgres installs its own EXIT trap (stopping the
# server), which here would replace the one that removes $work; in the
# subshell it runs when the subshell ends, and the script's trap stays.
(
  start_test_postgres >/dev/null
  ORVIM_DATA_DIR="$work" ORVIM_KEYRING_DIR="$work/keyring" ORVIM_PERSIST_LOG=off py - <<'EOF'
import os, orvim_persist
orvim_persist.Engine(os.environ["ORVIM_TEST_POSTGRES_DSN"], "figures").close()
EOF
  psql "$ORVIM_TEST_POSTGRES_DSN" -Atc "select 'postgres: tables ' || count(*) from information_schema.tables
    where table_type = 'BASE TABLE' and table_schema in
    ('rododazaz', 'rododazaz_derived', 'rododazaz_secrets', 'orvimgraph', 'dizadozed')"
  psql "$ORVIM_TEST_POSTGRES_DSN" -Atc "select 'postgres: migration rows ' || count(*) from rododazaz.orvim_persist_schema_history"
)

echo "== hybrid verify (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
bench="$root/build/release/bench_crypto_pq"
if [[ -x "$bench" ]]; then
  flock /tmp/orvim-core0.lock taskset -c 0 "$bench" --benchmark_filter='BM_HybridVerify(CachedKey)?/path:0$' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_color=false 2>/dev/null | grep -E 'median|min' || true
fi
