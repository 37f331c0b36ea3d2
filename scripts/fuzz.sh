#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on a copy of its seed corpus.
#   scripts/fuzz.sh [seconds per target]   (default 20)
# The targets live in the sanitizer tree (build/asan); only they are built
# here, so that CI can fuzz before it builds the rest of that tree.
# ORVIM_FUZZ_TOTAL_SECONDS=<n> instead caps the wall time of the whole run:
# each target then gets its share of n seconds times the cores, between 5
# and the seconds per target, so a small machine fuzzes every target for
# less time rather than skipping any.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
secs=${1:-20}
fuzzers=()
for f in "$root"/fuzz/*.cpp; do n=${f##*/}; fuzzers+=("fuzz_${n%.cpp}"); done
bash "$root/scripts/build.sh" asan "${fuzzers[@]}"
out="$root/build/fuzz-runs"
rm -rf "$out" && mkdir -p "$out"
targets=$(find "$root/build/asan" -maxdepth 1 -type f -name 'fuzz_*' -executable | sort)
if [[ -z "$targets" ]]; then echo "fuzz: no targets built" >&2; exit 1; fi
count=$(echo "$targets" | wc -l)
if [[ -n "${ORVIM_FUZZ_TOTAL_SECONDS:-}" ]]; then
  share=$(( ORVIM_FUZZ_TOTAL_SECONDS * jobs / count ))
  (( share < secs )) && secs=$share
  (( secs < 5 )) && secs=5
fi
echo "fuzz: $count targets, $secs s each, $jobs at a time"
run_one() {
  local bin=$1 secs=$2 root=$3 out=$4
  local name=${bin##*/fuzz_}
  local corpus="$out/$name"
  mkdir -p "$corpus"
  if [[ -d "$root/fuzz/corpus/$name" ]]; then cp -r "$root/fuzz/corpus/$name/." "$corpus/"; fi
  if "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$out/crash-$name-" "$corpus" >"$out/$name.log" 2>&1; then
    echo "fuzz: $name ok"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$out/$name.log"; return 1
  fi
}
export -f run_one
echo "$targets" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$secs" "$root" "$out"
