#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the team server's tests and benchmark.
#   pg-test-cluster.sh start FILE   creates one in a new temporary folder, listening only on a Unix
#                                   socket there, and writes its address (line 1) and folder (line 2)
#                                   to FILE
#   pg-test-cluster.sh stop FILE    stops it and removes the folder and FILE
# PG_TEST_OPTIONS adds server options at start (e.g. "-c shared_preload_libraries=pg_stat_statements").
# PostgreSQL refuses to run as root: run as root, the cluster belongs to the system user "postgres"
# (or "nobody" when there is none).
set -euo pipefail
cmd="${1:-}"
file="${2:-}"
if [ -z "$file" ] || { [ "$cmd" != start ] && [ "$cmd" != stop ]; }; then
  echo "usage: $0 start|stop FILE" >&2
  exit 2
fi

bindir=""
for dir in /usr/lib/postgresql/*/bin; do
  [ -x "$dir/initdb" ] && bindir="$dir"
done
if [ -z "$bindir" ]; then
  echo "PostgreSQL's server programs are missing: run scripts/install-deps.sh --test" >&2
  exit 1
fi

owner=""
if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  getent passwd postgres >/dev/null || owner=nobody
fi
as_owner() {
  if [ -n "$owner" ]; then runuser -u "$owner" -- "$@"; else "$@"; fi
}

if [ "$cmd" = stop ]; then
  [ -f "$file" ] || exit 0
  dir="$(sed -n 2p "$file")"
  case "$dir" in /tmp/velto-pg-*) ;; *) echo "$file names no test cluster" >&2; exit 1 ;; esac
  if [ -d "$dir/data" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir" "$file"
  exit 0
fi

# A cluster left by an earlier run that ended early goes first.
"$0" stop "$file"
dir="$(mktemp -d /tmp/velto-pg-XXXXXX)"
# The socket in this folder must be reachable for the tests, whoever runs them.
chmod 755 "$dir"
[ -n "$owner" ] && chown "$owner" "$dir"
if ! as_owner "$bindir/initdb" -D "$dir/data" -U velto --auth=trust -E UTF8 --locale=C >"$dir/initdb.log" 2>&1; then
  cat "$dir/initdb.log" >&2
  rm -rf "$dir"
  exit 1
fi
# Durability is not what these tests measure: no syncs. Two server processes of a test or of the
# benchmark each keep a pool of connections.
if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir -c listen_addresses='' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=400 ${PG_TEST_OPTIONS:-}" \
    start >/dev/null; then
  cat "$dir/server.log" >&2 || true
  rm -rf "$dir"
  exit 1
fi
printf 'postgresql:///postgres?host=%s&user=velto\n%s\n' "$dir" "$dir" >"$file"
echo "PostgreSQL test cluster at $dir"
