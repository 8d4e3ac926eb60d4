#!/usr/bin/env bash
# The line database's figures: a PostgreSQL server of its own in a temporary folder (on
# 127.0.0.1 and a free port, as the postgres user when run as root), then
# "kesto-records-bench --line": 10,000 waiting runs sent, and what a line database adds to a
# run's end. Builds the benchmark (Release) into build-release/ first.
#   bash bench/line-bench.sh
# With --plant: "kesto-records-bench --plant" instead, on a server with 1 GB of shared
# buffers: a line database of ten stations of 10,000 runs (100,000 box rows), then of
# 1,000,000 runs (10,000,000 box rows, about 3 GB in the temporary folder, deleted at the
# end), filled on the server, every line report timed with kesto-cli's peak memory.
#   bash bench/line-bench.sh --plant
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh build
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_BUILD_TESTS=OFF >/dev/null
cmake --build build-release --target kesto-records-bench kesto-cli

bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
dir=$(mktemp -d)
as=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 0777 "$dir"
  as=(runuser -u postgres --)
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cleanup() {
  "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
"${as[@]}" "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=trust --no-sync >/dev/null
printf "listen_addresses = '127.0.0.1'\nport = %s\nunix_socket_directories = '%s'\n" "$port" "$dir" >>"$dir/data/postgresql.conf"
if [ "${1:-}" = "--plant" ]; then
  printf "shared_buffers = '1GB'\nmax_wal_size = '8GB'\n" >>"$dir/data/postgresql.conf"
fi
"${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w start >/dev/null
"${as[@]}" psql -h "$dir" -p "$port" -U postgres -qc "CREATE DATABASE line"
conninfo="host=127.0.0.1 port=$port dbname=line user=postgres"
if [ "${1:-}" = "--plant" ]; then
  status=0
  for runs in ${PLANT_RUNS:-10000 1000000}; do
    build-release/kesto-records-bench --plant "$conninfo" --runs "$runs" || status=1
    echo
  done
  exit $status
fi
build-release/kesto-records-bench --db "$dir/station.sqlite" --line "host=127.0.0.1 port=$port dbname=line user=postgres"
