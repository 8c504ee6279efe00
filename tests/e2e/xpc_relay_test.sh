# The relay service between a real daemon and relay clients: the test
# server, a daemon started by `vemrafs start` on drive 1 and the relay
# program, all with XDG_RUNTIME_DIR in the scratch directory; the clients
# are tests/e2e/xpc_client, played line by line through pipes.
#
# The daemon registers as "vemrafs-" + its database directory; relayed
# status:mount and fs:lookup calls are answered, raw:token is refused; a
# cache watch that client A installs brings client B (subscribed only) an
# event when a file is pinned, and none once A has left (the relay tells the
# daemon, which drops A's watch list); a restarted relay gets the daemon
# back.
. "$(dirname "$0")/mount_lib.sh"
. "$(dirname "$0")/../../scripts/lib/setup.sh"

# Seconds after a pin remove in which no watch event may arrive.
QUIET_SECONDS=2
# Seconds the daemon may take to register with a restarted relay (its
# reconnects come 1, 2, 4, 8 s apart).
REREGISTER_LIMIT=10

declare -A CLIENT_PID CLIENT_FD
RELAY_PID=""
RELAY_ERR="$E2E_TMP/relay.err"

show_relay() {
  echo "--- relay log" >&2
  tail -n 40 "$RELAY_ERR" >&2 || true
  local name
  for name in "${!CLIENT_PID[@]}"; do
    echo "--- client $name" >&2
    cat "$E2E_TMP/client-$name.out" >&2 || true
  done
}

stop_clients() {
  local name
  for name in "${!CLIENT_PID[@]}"; do
    kill "${CLIENT_PID[$name]}" 2>/dev/null || true
    wait "${CLIENT_PID[$name]}" 2>/dev/null || true
  done
}
trap 'status=$?; [ "$status" = 0 ] || { setup_show_logs 40; show_relay; } >&2; stop_clients; setup_stop_all; (exit $status); e2e_cleanup' EXIT

relay_lines() { grep -c -- "$1" "$RELAY_ERR" 2>/dev/null || true; }
relay_has_lines() { [ "$(relay_lines "$1")" -ge "$2" ]; }

# Starts a relay and waits until it listens (its COUNT-th start).
start_relay() {
  local count=$1
  XDG_STATE_HOME="$E2E_TMP/state" "$VEMRAFS_XPC_SERVICE_BIN" >>"$E2E_TMP/relay.out" 2>>"$RELAY_ERR" &
  RELAY_PID=$!
  setup_wait_exec "$RELAY_PID" "$(readlink -f "$VEMRAFS_XPC_SERVICE_BIN")" || e2e_fail "the relay did not start"
  setup_record_pid "$RELAY_PID"
  setup_wait_for "$SETUP_WAIT_LIMIT" relay_has_lines "XPC service running" "$count" ||
    e2e_fail "the relay did not listen"
}

# Starts client NAME, reading its commands from a pipe.
start_client() {
  local name=$1 fd
  mkfifo "$E2E_TMP/client-$name.in"
  "$VEMRAFS_E2E_XPC_CLIENT_BIN" <"$E2E_TMP/client-$name.in" >"$E2E_TMP/client-$name.out" 2>&1 &
  CLIENT_PID[$name]=$!
  exec {fd}>"$E2E_TMP/client-$name.in"
  CLIENT_FD[$name]=$fd
}

client_send() { printf '%s\n' "$2" >&"${CLIENT_FD[$1]}"; }
client_count() { grep -cE -- "^$2\$" "$E2E_TMP/client-$1.out" 2>/dev/null || true; }
client_has() { [ "$(client_count "$1" "$2")" -ge "${3:-1}" ]; }
# Waits for COUNT (default 1) lines of client NAME matching REGEX.
client_wait() {
  setup_wait_for "$SETUP_WAIT_LIMIT" client_has "$@" ||
    e2e_fail "client $1 printed no line '$2':
$(cat "$E2E_TMP/client-$1.out")"
}
# Ends client NAME, which closes its connection. (Its pipe's end of input
# would not come: the clients started later hold the pipe open too.)
client_quit() {
  local name=$1
  client_send "$name" quit
  wait "${CLIENT_PID[$name]}" || e2e_fail "client $name failed: $(cat "$E2E_TMP/client-$name.out")"
  unset "CLIENT_PID[$name]"
}

e2e_make_source "$E2E_TMP/src"
setup_init "$E2E_TMP/setup"
setup_server_config e2e@example.com e2e/relay || e2e_fail "server config"
setup_import e2e/relay "$E2E_TMP/src" || e2e_fail "import"
setup_start_server || e2e_fail "server start"
setup_vemrafs init || e2e_fail "init: $SETUP_OUT"
setup_vemrafs config:drive 1 --create --remote "$SETUP_ORIGIN/e2e/relay" --user e2e@example.com ||
  e2e_fail "config:drive: $SETUP_OUT"

start_relay 1
setup_start_daemon || e2e_fail "daemon start"
setup_wait_synced 1 || e2e_fail "sync"
HOST="vemrafs-$SETUP_DB"
setup_wait_for "$SETUP_WAIT_LIMIT" relay_has_lines "com.vemra.xpc/service: Host registered: $HOST\$" 1 ||
  e2e_fail "the daemon did not register as $HOST"

setup_vemrafs fs:lookup 1 / || e2e_fail "fs:lookup /: $SETUP_OUT"
ROOT_LINE=$(tail -n 1 <<<"$SETUP_OUT")
ROOT_INO=${ROOT_LINE%% *}
setup_vemrafs fs:lookup 1 /readme.txt || e2e_fail "fs:lookup /readme.txt: $SETUP_OUT"
FILE_LINE=$(tail -n 1 <<<"$SETUP_OUT")
FILE_INO=${FILE_LINE%% *}

# Client A: the host list, the two read calls and the refused one.
start_client A
client_send A register
client_wait A "registered"
client_has A "host $HOST" || e2e_fail "A's host list: $(cat "$E2E_TMP/client-A.out")"
client_send A "call s1 $HOST status:mount"
client_wait A "response s1 mount-states valid"
client_send A "call l1 $HOST fs:lookup 1 \"/\""
client_wait A "response l1 (result|error) .*"
grep -F "response l1 result " "$E2E_TMP/client-A.out" | grep -qF -- "$ROOT_LINE" ||
  e2e_fail "fs:lookup through the relay: $(grep 'response l1' "$E2E_TMP/client-A.out"), expected '$ROOT_LINE'"
client_send A "call t1 $HOST raw:token"
client_wait A "response t1 error Method not allowed"

# Client B subscribes only; A watches the root.
start_client B
client_send B register
client_wait B "registered"
client_send B "subscribe cache_watch_change"
client_send B sync
client_wait B "synced 1"
client_send A "call w1 $HOST cache:watch --interval 100ms $ROOT_INO"
client_wait A "response w1 result 0 "
setup_vemrafs pin add "$FILE_INO" || e2e_fail "pin add: $SETUP_OUT"
client_wait B "event cache_watch_change $HOST [0-9]+"

# A leaves. Once the relay has seen it go, a call of B's runs in the
# daemon after the notice (both come on the relay's one connection and the
# daemon runs them in order), so every event of A's list came before B's
# answer.
A_ID=$(sed -n 's/^client //p' "$E2E_TMP/client-A.out")
client_quit A
setup_wait_for "$SETUP_WAIT_LIMIT" relay_has_lines "com.vemra.xpc/service: Client disconnected: $A_ID\$" 1 ||
  e2e_fail "the relay did not see A leave"
client_send B "call b1 $HOST status:mount"
client_wait B "response b1 mount-states valid"
events_before=$(client_count B "event .*")
setup_vemrafs pin remove "$FILE_INO" || e2e_fail "pin remove: $SETUP_OUT"
sleep "$QUIET_SECONDS"
client_send B sync
client_wait B "synced 2"
events_after=$(client_count B "event .*")
e2e_assert_eq "$events_after" "$events_before" "watch events after A left"

# The relay goes and comes back; the daemon registers again.
setup_stop_pid "$RELAY_PID" "$(readlink -f "$VEMRAFS_XPC_SERVICE_BIN")"
client_wait B "connection-error .*"
start_relay 2
setup_wait_for "$REREGISTER_LIMIT" relay_has_lines "com.vemra.xpc/service: Host registered: $HOST\$" 2 ||
  e2e_fail "the daemon did not register again within ${REREGISTER_LIMIT}s"
start_client C
client_send C register
client_wait C "host $HOST"
echo "PASS"
