#!/usr/bin/env bash
# The main job: set up, build, and run what the core can show today: the
# benchmarks of its cryptographic primitives and hot paths, then a short
# example through the Python module (sign an envelope, verify it directly and
# through the federation directory, refuse a tampered copy), then a tour of
# the edge module's A/V path (transit keys, group epoch keys, a relay
# re-sealing chunks per subscriber, a removed member locked out).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
bash "$here/setup.sh"
source "$here/env.sh"
bash "$here/build.sh" release
for b in crypto_classical crypto_pq canonical_json; do
  bin="$root/build/release/bench_$b"
  [[ -x "$bin" ]] || continue
  echo "== $b"
  "$bin" --benchmark_min_time=0.2 2>/dev/null
done
echo "== persist_demo"
PYTHONPATH="$root/build/release/python" "$root/.venv/bin/python" "$root/examples/persist_demo.py"
echo "== av_relay_demo"
PYTHONPATH="$root/build/release/python" "$root/.venv/bin/python" "$root/examples/av_relay_demo.py"
