# scripts/demo stop ends whatever daemon holds the demo's database, and the
# relay service the demo started beside it, by its process id: a demo
# whose daemon was stopped and started again by hand (so that the process
# the demo recorded is gone) is stopped all the same, and its volume is
# unmounted. The demo's closing lines name the database, the status command
# that shows the uploads, and the log.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse
root=$(cd "$(dirname "$0")/../.." && pwd)
export VEMRAFS_DEMO_DIR="$E2E_TMP/demo"
db="$VEMRAFS_DEMO_DIR/db"

"$root/scripts/demo" >"$E2E_TMP/demo.out" 2>&1 || e2e_fail "the demo did not start: $(tail -n 20 "$E2E_TMP/demo.out")"
# The test names the programs: the demo builds nothing (a build would
# change the tree the other tests run from).
if grep -qE '^deps:|ninja|Building CXX' "$E2E_TMP/demo.out"; then
  e2e_fail "the demo built although its programs were named: $(grep -m 3 -E '^deps:|ninja|Building CXX' "$E2E_TMP/demo.out")"
fi
# The demo's own processes (its server and daemon) end with the script
# even when a check below fails before "demo stop".
while read -r recorded _; do E2E_PIDS+=("$recorded"); done <"$VEMRAFS_DEMO_DIR/pids"
grep -qF -- "-d $db" "$E2E_TMP/demo.out" || e2e_fail "the demo does not name its database: $(tail -n 8 "$E2E_TMP/demo.out")"
grep -qF -- "-d $db status" "$E2E_TMP/demo.out" || e2e_fail "the demo does not name the status command"
grep -qF "$db/vemrafs.log" "$E2E_TMP/demo.out" || e2e_fail "the demo does not name the log"

# The relay service the demo started, on a socket of the demo's own: it
# runs whatever relay serves the user, the demo's daemon registers with
# it, and the demo prints how to start the harness on it.
relay=$(awk '$2 ~ /vemrafs-xpc-service$/ { print $1 }' "$VEMRAFS_DEMO_DIR/pids")
[ -n "$relay" ] && kill -0 "$relay" 2>/dev/null || e2e_fail "the demo's relay is not running: $(cat "$VEMRAFS_DEMO_DIR/relay.log")"
grep -qF "relay service running (process $relay)" "$E2E_TMP/demo.out" || e2e_fail "the demo does not name its relay"
grep -qF "XDG_RUNTIME_DIR=$VEMRAFS_DEMO_DIR/run " "$E2E_TMP/demo.out" ||
  e2e_fail "the demo does not say where its relay listens: $(tail -n 8 "$E2E_TMP/demo.out")"
e2e_wait_until grep -q "Host registered" "$VEMRAFS_DEMO_DIR/relay.log" ||
  e2e_fail "the demo's daemon did not register with the demo's relay: $(cat "$VEMRAFS_DEMO_DIR/relay.log")"

# The daemon that holds the demo's database, if any.
held_by() { SETUP_DB=$db setup_daemon_pid; }

# The daemon stopped and started again by hand.
first=$(held_by)
[ -n "$first" ] || e2e_fail "no daemon holds the demo's database"
e2e_vemrafs_ok "$db" stop >/dev/null
e2e_wait_gone "$first" || e2e_fail "the demo's daemon did not stop"
e2e_vemrafs_ok "$db" start --use-libfuse >/dev/null
pid=$(held_by)
[ -n "$pid" ] || e2e_fail "the daemon started by hand is not running"
E2E_PIDS+=("$pid")

out=$("$root/scripts/demo" stop 2>&1) || e2e_fail "demo stop failed: $out"
e2e_wait_gone "$pid" 10 || e2e_fail "demo stop left the daemon $pid running: $out"
[ -z "$relay" ] || e2e_wait_gone "$relay" 10 || e2e_fail "demo stop left the relay $relay running: $out"
[ -z "$(held_by)" ] || e2e_fail "a daemon still holds the demo's database"
[ -z "$(setup_mounts_below_dir "$VEMRAFS_DEMO_DIR")" ] || e2e_fail "still mounted below the demo directory"
