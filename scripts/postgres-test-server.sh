# Sourced by the test command: a throwaway Postgres cluster for the tests.
#
# start_test_postgres creates a cluster in a fresh temporary directory with
# `initdb --auth=scram-sha-256` (as an unprivileged user: `nobody` when the
# caller is root), starts it on 127.0.0.1 on a free port, creates the
# database `orvim_test` and exports
#   ORVIM_TEST_POSTGRES_DSN=postgres://orvim:<password>@127.0.0.1:<port>/orvim_test
# The cluster is stopped and its directory removed by stop_test_postgres,
# which start_test_postgres installs as the EXIT trap.
pg_bin=${ORVIM_POSTGRES_BIN:-/usr/lib/postgresql/15/bin}

stop_test_postgres() {
  if [ -n "${orvim_pg_dir:-}" ] && [ -d "$orvim_pg_dir" ]; then
    $orvim_pg_as "$pg_bin/pg_ctl" -D "$orvim_pg_dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$orvim_pg_dir"
  fi
  orvim_pg_dir=
}

start_test_postgres() {
  if [ ! -x "$pg_bin/initdb" ]; then
    echo "test postgres: $pg_bin/initdb not found (install postgresql-15)" >&2
    return 1
  fi
  orvim_pg_dir=$(mktemp -d /tmp/orvim-pg.XXXXXX)
  orvim_pg_as=
  if [ "$(id -u)" = 0 ]; then
    # The server refuses to run as root.
    chown nobody "$orvim_pg_dir"
    orvim_pg_as="runuser -u nobody --"
  fi
  trap stop_test_postgres EXIT
  local password port
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  (umask 077 && printf '%s\n' "$password" >"$orvim_pg_dir/pwfile")
  [ -z "$orvim_pg_as" ] || chown nobody "$orvim_pg_dir/pwfile"
  $orvim_pg_as "$pg_bin/initdb" -D "$orvim_pg_dir/data" --auth=scram-sha-256 --username=orvim \
    --pwfile="$orvim_pg_dir/pwfile" --encoding=UTF8 --no-locale >"$orvim_pg_dir/initdb.log" 2>&1 || {
    cat "$orvim_pg_dir/initdb.log" >&2
    return 1
  }
  rm -f "$orvim_pg_dir/pwfile"
  # Write-heavy settings, as a server that takes trace batches would run:
  # a batch is megabytes of WAL, which the stock 4 MB of WAL buffers (an
  # eighth of 128 MB of shared buffers) cannot hold, so every writer would
  # flush WAL itself under the one WAL write lock and the writers would run
  # one after another; a 1 GB WAL budget would checkpoint every few hundred
  # batches. Memory is taken only as it is used.
  local tuning="-c shared_buffers=1GB -c wal_buffers=64MB -c max_wal_size=8GB -c checkpoint_timeout=30min"
  # A free port: bind port 0 and read what the kernel chose. Another process
  # could take it before the server binds; pg_ctl then fails and we try again.
  local attempt
  for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    if $orvim_pg_as "$pg_bin/pg_ctl" -D "$orvim_pg_dir/data" -l "$orvim_pg_dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $orvim_pg_dir -c max_connections=400 -c fsync=off $tuning" \
      start >/dev/null; then
      break
    fi
    if [ "$attempt" = 5 ]; then
      cat "$orvim_pg_dir/server.log" >&2
      return 1
    fi
  done
  PGPASSWORD=$password "$pg_bin/createdb" -h 127.0.0.1 -p "$port" -U orvim orvim_test
  export ORVIM_TEST_POSTGRES_DSN="postgres://orvim:$password@127.0.0.1:$port/orvim_test"
  echo "test postgres: server on 127.0.0.1:$port (data in $orvim_pg_dir)"
}
