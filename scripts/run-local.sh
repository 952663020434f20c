#!/usr/bin/env bash
# The whole system on this machine: builds the three programs it runs, starts the team server on
# a local port with its own data folder under the user's cache, and starts the app built to use
# that server. The server stops when the app ends; its log grows across starts. Run again while
# VELTO runs, it shows VELTO's window and leaves the running server alone.
# JOBS=N limits the parallel compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
read -r -a extra_flags <<< "${CMAKE_FLAGS:-}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/velto"
data="$cache/server"
app_log="$cache/app.log"
server="$build/team_server/velto-server"
jobs=()
if [ -n "${JOBS:-}" ]; then jobs=(-j "$JOBS"); fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${extra_flags[@]}"
cmake --build "$build" "${jobs[@]}" --target velto-server

# The data folder is made once: its port, the app's token and the operators' token stay the same.
port="$("$server" init --data "$data" | sed -n 's/^port=//p')"
if [ ! -s "$data/app-token" ]; then
  (umask 077 && "$server" token add --label "$(hostname)" --data "$data" > "$data/app-token")
  (umask 077 && "$server" admin-token --data "$data" > "$data/admin-token")
fi
url="http://127.0.0.1:$port"

# The app carries the server's address and token as its compiled-in defaults.
cmake -S . -B "$build" -DVELTO_DEFAULT_URL="$url" -DVELTO_DEFAULT_TOKEN="$(cat "$data/app-token")" \
  -DVELTO_ACCOUNT_SITE="$url" -DVELTO_UPDATE_FEED="$url/latest.json" "${extra_flags[@]}"
# Only what runs: the app, the agent beside it and the server (no tests, no benchmarks).
cmake --build "$build" "${jobs[@]}" --target velto zeph velto-server

# The log keeps every start; only this start's lines are looked at below.
log="$data/server.log"
touch "$log"
# A server an earlier `make run` started and that still runs is used as it is (and left running
# when this start ends); otherwise this start runs its own on the data folder's port.
pid_file="$data/serve.pid"
server_pid=""
running_pid="$(cat "$pid_file" 2> /dev/null || true)"
if [[ "$running_pid" =~ ^[0-9]+$ ]] && tr '\0' ' ' < "/proc/$running_pid/cmdline" 2> /dev/null |
  grep -qF "velto-server serve --data $data "; then
  echo "the team server started earlier runs on; using it"
else
  echo "== velto-server starting $(date '+%Y-%m-%d %H:%M:%S')" >> "$log"
  from=$(($(wc -c < "$log") + 1))
  "$server" serve --data "$data" >> "$log" 2>&1 &
  server_pid=$!
  echo "$server_pid" > "$pid_file"
  stop_server() {
    kill "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
    rm -f "$pid_file"
  }
  trap stop_server EXIT

  for _ in $(seq 100); do
    tail -c "+$from" "$log" | grep -q '^listening on' && break
    if ! kill -0 "$server_pid" 2> /dev/null; then
      echo "the team server did not start:" >&2
      tail -c "+$from" "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
fi

machine="$(hostname)"
cat <<EOF

VELTO team server at $url (data: $data, log: $log)
  app's log        $app_log
  operators' page  $url/admin   (admin token in $data/admin-token)
  machines         $server machine list --data $data
  link by hand     $server token list --data $data   then
                   $server token link ID you@example.com --brand "Your Brand" --data $data
  queue a task     $server task add "$machine" --data $data --title haiku --prompt "Write a haiku about tea into haiku.md"
  activity         $server activity --data $data

EOF
settings="$HOME/.velto/app.json"
if [ -f "$settings" ] && ! grep -q "\"endpoint_url\": \"$url\"" "$settings"; then
  echo "note: $settings names another server; set the team server address to $url in the window's settings (the gear) to use this one" >&2
fi

# Everything the app says goes to its log. The terminal gets all of it but the desktop's complaints
# that mean nothing on a developer's machine (no session bus to start the settings service, the
# status icon's menu, the accessibility bus or the notification service with) and the blank lines
# GLib puts before them.
desktop_noise='^$|dconf|dbus-launch|accessibility bus|Failed to connect to bus|libnotify'
(umask 077 && touch "$app_log")
echo "== velto starting $(date '+%Y-%m-%d %H:%M:%S')" >> "$app_log"
exec 3>&1
set +e +o pipefail
"$build/app/velto" 2>&1 1>&3 3>&- | tee -a "$app_log" | grep --line-buffered -v -E "$desktop_noise" >&2
status=${PIPESTATUS[0]}
set -e -o pipefail
if [ -n "$server_pid" ]; then echo "the app has ended; stopping the team server"; fi
exit "$status"
