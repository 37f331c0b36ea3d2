# Sourced by the scripts: build settings shared by the development build, the
# test command and CI, so a clean clone in another folder hits the same
# ccache entries.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
jobs=$(nproc)

# timed <name> <command...>: runs the command and prints how long it took, so a
# slow stage stands out in a log.
timed() {
  local name=$1 t0 rc=0
  shift
  t0=$(date +%s)
  "$@" || rc=$?
  echo "time: $name took $(( $(date +%s) - t0 )) s (rc $rc)"
  return $rc
}
