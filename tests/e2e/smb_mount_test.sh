# A drive served over SMB by the daemon: started without --use-libfuse, the
# daemon runs its SMB server on the loopback interface and publishes a
# mounted drive as a share named after its mount point (no kernel SMB client
# mounts it here; smbclient reaches it). The log names where the share is
# served, smbclient lists the drive, after "unmount" the share is gone, and
# the daemon's stop ends within 10 s.
. "$(dirname "$0")/mount_lib.sh"

command -v smbclient >/dev/null || e2e_unavailable "smbclient is not installed"

src="$E2E_TMP/src"
e2e_make_source "$src"
e2e_start_server Drive "$src"
base="$E2E_TMP/base"
mkdir -p "$base"

db="$E2E_TMP/db-smb"
e2e_vemrafs_ok "$db" init >/dev/null
e2e_vemrafs_ok "$db" config:drive "$E2E_DRIVE" --create --remote "$E2E_ORIGIN/e2e/Drive" --user "$E2E_USER" >/dev/null
out=$(e2e_vemrafs "$db" start) || e2e_fail "start failed: $out
$(e2e_log_tail "$db")"
pid=$(e2e_daemon_pid "$db")
[ -n "$pid" ] || e2e_fail "the daemon started but its process was not found: $out"
E2E_PIDS+=("$pid")
E2E_CHANGE_LIMIT=$E2E_STARTUP_LIMIT e2e_wait_until e2e_in_step "$db" ||
  e2e_fail "the drive did not sync within ${E2E_STARTUP_LIMIT}s
$(e2e_log_tail "$db")"

out=$(e2e_vemrafs "$db" mount "$E2E_DRIVE" work "$base") || e2e_fail "mount failed: $out
$(e2e_log_tail "$db")"
mnt="$base/work"

# The log names the port and the share.
log="$db/vemrafs.log"
serving_line() { grep -o "smb: serving $mnt as //localhost:[0-9]*/work" "$log"; }
e2e_wait_until serving_line >/dev/null || e2e_fail "no serving line in the log
$(e2e_log_tail "$db")"
port=$(serving_line | head -n 1 | sed 's|.*//localhost:\([0-9]*\)/work|\1|')
grep -q "smb: listening on localhost:$port" "$log" || e2e_fail "no listening line for port $port"

smb() {
  timeout -k 5 120 smbclient "//127.0.0.1/work" -p "$port" -N -m SMB3 "$@" 2>&1
}

# ---- A listing holds the drive's files.
out=$(smb -c 'ls') || e2e_fail "smbclient ls failed: $out"
printf '%s\n' "$out" | grep -q 'readme.txt' || e2e_fail "ls lacks readme.txt: $out"
printf '%s\n' "$out" | grep -q 'folder' || e2e_fail "ls lacks folder: $out"

# ---- Unmounted, the share is gone.
e2e_vemrafs_ok "$db" unmount "$E2E_DRIVE" >/dev/null
gone() {
  local out
  out=$(smb -c 'ls') && return 1
  printf '%s\n' "$out" | grep -q NT_STATUS_BAD_NETWORK_NAME
}
E2E_CHANGE_LIMIT=20 e2e_wait_until gone || e2e_fail "the share is still served after unmount: $(smb -c ls)"

# ---- The stop ends within 10 s.
kill -TERM "$pid"
e2e_wait_gone "$pid" 10 || e2e_fail "the daemon did not stop within 10 s"
echo "smb mount: ok"
