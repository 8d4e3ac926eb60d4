#!/usr/bin/env bash
# The line database's figures: a PostgreSQL server of its own in a temporary folder (on
# 127.0.0.1 and a free port, as the postgres user when run as root), then
# "kesto-records-bench --line": 10,000 waiting runs sent, and what a line database adds to a
# run's end. Builds the benchmark (Release) into build-release/ first.
#   bash bench/line-bench.sh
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
"${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w start >/dev/null
"${as[@]}" psql -h "$dir" -p "$port" -U postgres -qc "CREATE DATABASE line"
build-release/kesto-records-bench --db "$dir/station.sqlite" --line "host=127.0.0.1 port=$port dbname=line user=postgres"
