# A file written through the mount just before the daemon is killed
# (kill -9) reaches the server whole once the daemon runs again: at start
# its draft is hashed before it is frozen, uploaded, finished by the
# server, and the file switched to the finished blob. The server keeps the
# drive server's rule that a frozen draft learns no chunk id, so a draft
# frozen before its hashes were known would never finish. Two rounds:
#   1. the server up throughout, its chunk uploads held back so that the
#      kill comes before any of them ends;
#   2. the server stopped before the writes and started again only after
#      the daemon was restarted.
# Afterwards a second client mounting the drive reads both files with the
# bytes that were written.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

FINISH_LIMIT=${FINISH_LIMIT:-90}  # seconds the upload, freeze and finish may take after a restart
KILL_AFTER=0.3                    # seconds between the last write and the kill

src="$E2E_TMP/src"
mkdir -p "$src"
printf 'hello\n' >"$src/readme.txt"
e2e_start_server Drive "$src"
server_pid=${E2E_PIDS[0]}
server_port=${E2E_ORIGIN##*:}
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
db=$E2E_DB

# Waits until NAME's bytes (SHA-256 SHA) are a finished blob on the server
# and the daemon of DB has put the file on it.
wait_committed() {
  local name=$1 sha=$2
  E2E_CHANGE_LIMIT=$FINISH_LIMIT e2e_wait_until e2e_server_holds_blob "$sha" ||
    e2e_fail "$name: the server holds no finished blob of its bytes after ${FINISH_LIMIT}s:
$(grep -E 'BLOB_IS_FROZEN|\] \[([EW]|warning|error)\] ' "$E2E_LOG" | tail -n 15)"
  E2E_CHANGE_LIMIT=$FINISH_LIMIT e2e_wait_until grep -q "Inserting patch for draft blob:.*file path:$name" "$E2E_LOG" ||
    e2e_fail "$name was not switched to its finished blob: $(e2e_log_lines "$E2E_LOG" info | tail -n 15)"
}

# Writes SOURCE into the mount as NAME and kills the daemon KILL_AFTER
# seconds after the last write, the file still open: the draft's size is
# stored by then, but while a writer holds the file its freshly written
# chunks wait unhashed, so the restart finds a draft without chunk hashes
# (a copy that closes the file first leaves it that way only on a slower
# machine).
write_and_kill() {
  local source=$1 name=$2
  exec 3>"$E2E_MNT/$name" || e2e_fail "$name could not be opened for writing"
  cat "$source" >&3 || e2e_fail "the write of $name failed"
  sleep "$KILL_AFTER"
  kill -KILL "$E2E_DAEMON_PID"
  e2e_wait_daemon_end
  exec 3>&-
}

# Round 1: uploads held back, the kill before they end, then a restart
# with the server answering normally again.
head -c $((20 * 1024 * 1024)) /dev/urandom >"$E2E_TMP/one.bin"
one_sha=$(e2e_sha_of "$E2E_TMP/one.bin")
curl -fsS -X POST -d '{"route":"storage_put","action":"delay","delay_ms":60000,"count":-1}' \
  "$E2E_ORIGIN/_control/faults" >/dev/null || e2e_fail "the upload delay was not set"
write_and_kill "$E2E_TMP/one.bin" one.bin
e2e_server_holds_blob "$one_sha" && e2e_fail "one.bin was finished before the kill: nothing left to test"
curl -fsS -X DELETE "$E2E_ORIGIN/_control/faults" >/dev/null || e2e_fail "the upload delay was not dropped"
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --db "$db"
wait_committed one.bin "$one_sha"

# Round 2: the server stopped during the writes; the daemon starts again
# while it is still down, and the server only after that.
kill -TERM "$server_pid"
e2e_wait_gone "$server_pid" 10 || e2e_fail "the test server did not stop"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$E2E_TMP/two.bin"
two_sha=$(e2e_sha_of "$E2E_TMP/two.bin")
write_and_kill "$E2E_TMP/two.bin" two.bin
e2e_launch_daemon "$db" ""
"$VEMRAFS_TEST_SERVER_BIN" --root "$E2E_SERVER_ROOT" --port "$server_port" >"$E2E_TMP/server2.out" \
  2>"$E2E_TMP/server2.err" &
server_pid=$!
E2E_PIDS+=("$server_pid")
e2e_wait_for_line "$E2E_TMP/server2.out" 'listening on ' "$server_pid" "the restarted test server" \
  "$E2E_TMP/server2.err"
wait_committed two.bin "$two_sha"

# Every change pushed, a second client reads what was written.
E2E_CHANGE_LIMIT=$FINISH_LIMIT e2e_wait_until e2e_all_pushed "$db" || e2e_fail "the changes were not pushed"
mkdir -p "$E2E_TMP/base2"
e2e_start_mount --drive Drive --base "$E2E_TMP/base2"
e2e_assert_eq "$(e2e_sha_of "$E2E_MNT/one.bin")" "$one_sha" "SHA-256 of one.bin on a second client"
e2e_assert_eq "$(e2e_sha_of "$E2E_MNT/two.bin")" "$two_sha" "SHA-256 of two.bin on a second client"
echo "PASS"
