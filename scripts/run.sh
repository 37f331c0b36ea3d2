#!/usr/bin/env bash
# The main job: set up, build, and run two edges on loopback, each in its own
# process with its own engine on an embedded SQLite file: they register each
# other's keys, exchange signed inline texts over the Reticulum mesh, send a
# durable text that the receiver acknowledges, show what the receiver
# verified (sender key id, both signature halves, the trust decision) and
# refuse a tampered copy. Then the further examples: the persistence module
# on its own (sign, verify directly and through the directory, refuse a
# tampered copy), the edge module's A/V path (transit keys, group epoch keys,
# a relay re-sealing chunks per subscriber, a removed member locked out), and
# the benchmarks of the cryptographic primitives and hot paths.
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
bash "$here/setup.sh"
source "$here/env.sh"
# The compiler's output goes to a log, shown only when the build fails, so
# what the user sees is the demo.
mkdir -p "$root/build"
: >"$root/build/release-build.log"
echo "build: compiling (log in build/release-build.log; a first build takes 5 to 20 minutes)"
ORVIM_BUILD_LOG="$root/build/release-build.log" bash "$here/build.sh" release
py() { PYTHONPATH="$root/build/release/python" "$root/.venv/bin/python" "$@"; }
echo "== two_edges_demo"
py "$root/examples/two_edges_demo.py"
echo "== persist_demo"
py "$root/examples/persist_demo.py"
echo "== av_relay_demo"
py "$root/examples/av_relay_demo.py"
for b in crypto_classical crypto_pq canonical_json; do
  bin="$root/build/release/bench_$b"
  [[ -x "$bin" ]] || continue
  echo "== $b"
  "$bin" --benchmark_min_time=0.2 2>/dev/null
done
