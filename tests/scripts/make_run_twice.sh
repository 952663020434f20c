#!/usr/bin/env bash
# `make run` while VELTO runs: the second start shows the running window and leaves the team server
# that the first started running; once the first has ended (and stopped its server), a start brings
# the server back on its port. Runs scripts/run-local.sh itself with the real team server; the
# build is already done (cmake does nothing here) and a stand-in takes the app's place, one copy
# at a time as the app is (a later start only says the first was brought to the front).
# Usage: make_run_twice.sh REPO VELTO_SERVER
set -euo pipefail
repo="$1"
server_bin="$2"
tmp="$(mktemp -d)"
first=""
cleanup() {
  touch "$tmp/quit"
  if [ -n "$first" ]; then wait "$first" 2> /dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  for log in "$tmp"/*.log; do echo "== $log" >&2; cat "$log" >&2; done
  exit 1
}
# Waits at most 30 s for the command to succeed.
wait_for() {
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  return 1
}
listening() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }
not_listening() { ! listening "$1"; }

mkdir -p "$tmp/bin" "$tmp/build/team_server" "$tmp/build/app" "$tmp/home"
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/cmake"
ln -s "$server_bin" "$tmp/build/team_server/velto-server"
cat > "$tmp/build/app/velto" << 'STANDIN'
#!/usr/bin/env bash
exec 9> "$STANDIN_DIR/lock"
if ! flock -n 9; then
  echo "VELTO is already running; its window was brought to the front" >&2
  exit 0
fi
touch "$STANDIN_DIR/started"
for _ in $(seq 1200); do
  [ -e "$STANDIN_DIR/quit" ] && exit 0
  sleep 0.05
done
exit 1
STANDIN
chmod +x "$tmp/bin/cmake" "$tmp/build/app/velto"
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" PATH="$tmp/bin:$PATH" STANDIN_DIR="$tmp"
run_local() { "$repo/scripts/run-local.sh" "$tmp/build"; }

run_local > "$tmp/first.log" 2>&1 &
first=$!
wait_for test -e "$tmp/started" || fail "the first make run did not start the app"
url="$(sed -n 's/^VELTO team server at \(http:[^ ]*\) .*/\1/p' "$tmp/first.log")"
port="${url##*:}"
[ -n "$port" ] || fail "the first make run named no server address"
listening "$port" || fail "the first make run's server does not listen on $port"

run_local > "$tmp/second.log" 2>&1 || fail "the second make run failed"
grep -q "the team server started earlier runs on; using it" "$tmp/second.log" || fail "the second make run did not reuse the server"
grep -q "VELTO is already running; its window was brought to the front" "$tmp/second.log" || fail "the second start did not reach the first"
grep -q "stopping the team server" "$tmp/second.log" && fail "the second make run stopped a server it did not start"
listening "$port" || fail "the server stopped with the second make run"

touch "$tmp/quit"
wait "$first" || fail "the first make run failed"
first=""
wait_for not_listening "$port" || fail "the first make run left its server running"

# The first has ended: a start runs the server again on its port (the stand-in ends at once).
run_local > "$tmp/third.log" 2>&1 || fail "make run after the first ended failed"
grep -q "VELTO team server at $url " "$tmp/third.log" || fail "the server did not come back on $port"
grep -q "using it" "$tmp/third.log" && fail "a server that had ended was taken as running"
wait_for not_listening "$port" || fail "the third make run left its server running"
echo "make run twice: ok"
