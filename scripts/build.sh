#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh release [targets...]  g++ -O2 with line tables, warnings as errors
#   scripts/build.sh asan [targets...]     clang-19, ASan + UBSan: the unit tests, the
#                                          Python modules and the libFuzzer targets
#   scripts/build.sh fuzz [targets...]     the same tree as asan (the fuzz targets live there)
# Without targets the whole flavour is built. ORVIM_BUILD_LOG=<file> sends the
# build's output to that file and prints only a failure's tail.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
flavour=${1:-release}
shift || true
case "$flavour" in
  # Line tables (-g1) keep backtraces and profiles readable; full debug
  # information cost a fifth more compile time and four times the objects.
  release) dir=release
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
          "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DORVIM_WERROR=ON) ;;
  # One sanitizer tree for the tests and the fuzzers (it was two: g++ for the
  # tests, clang for the fuzzers), unoptimised with line tables: instrumented
  # clang -O1 took twice as long per source and g++ -O2 -g five times as
  # long, which a two-core machine cannot afford. The lattice code keeps its
  # own -O3, so the tests' signatures stay quick.
  asan|fuzz) dir=asan
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG"
          "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" -DORVIM_SANITIZE=ON -DORVIM_FUZZ=ON -DORVIM_BENCH=OFF
          -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
build="$root/build/$dir"
# A tree configured by an older script with other compilers is started anew
# (CMake cannot change the compiler of an existing tree).
if [[ -f "$build/CMakeCache.txt" ]] && ! grep -q "ORVIM_FLAVOUR:STRING=$dir-2" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
run() {
  if [[ -n "${ORVIM_BUILD_LOG:-}" ]]; then
    if ! "$@" >>"$ORVIM_BUILD_LOG" 2>&1; then
      tail -n 60 "$ORVIM_BUILD_LOG" >&2
      echo "build: failed, whole log in $ORVIM_BUILD_LOG" >&2
      return 1
    fi
  else
    "$@"
  fi
}
if [[ -n "${ORVIM_BUILD_LOG:-}" ]]; then
  run cmake -S "$root" -B "$build" -G Ninja "${args[@]}" -DORVIM_FLAVOUR:STRING=$dir-2
else
  cmake -S "$root" -B "$build" -G Ninja "${args[@]}" -DORVIM_FLAVOUR:STRING=$dir-2 >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
run cmake --build "$build" -j "$jobs" "${targets[@]}"
