#!/usr/bin/env bash
# Installs everything the build and the tests need, on a fresh Debian 12
# machine as root. Idempotent: quiet and quick when nothing is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

pkgs=(
  cmake ninja-build ccache mold g++ make pkg-config git
  clang-19 libclang-rt-19-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libboost1.81-dev libboost-url1.81-dev libfmt-dev libre2-dev
  libhowardhinnant-date-dev libvalijson-dev libnghttp2-dev
  libsqlite3-dev libssl-dev libbz2-dev libpq-dev libsodium-dev
  python3 python3-venv python3-dev iproute2
  curl postgresql-15 libfaketime
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Python tools live in the project's own virtual environment.
req="$root/scripts/requirements-dev.txt"
stamp="$root/.venv/.requirements.sha256"
want=$(sha256sum "$req" | cut -d' ' -f1)
if [[ ! -x "$root/.venv/bin/python" ]]; then
  python3 -m venv "$root/.venv"
fi
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  echo "setup: installing Python tools into .venv"
  "$root/.venv/bin/python" -m pip install -q --disable-pip-version-check -r "$req"
  echo "$want" > "$stamp"
fi
