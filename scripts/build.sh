#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh release   RelWithDebInfo, warnings as errors (default)
#   scripts/build.sh asan      AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/build.sh fuzz      clang + libFuzzer targets
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
flavour=${1:-release}
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIM_WERROR=ON) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIM_SANITIZE=ON -DORVIM_BENCH=OFF) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIM_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$flavour" -G Ninja "${args[@]}" >/dev/null
cmake --build "$root/build/$flavour" -j "$jobs"
