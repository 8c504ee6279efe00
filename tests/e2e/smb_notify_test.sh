# Remote changes reach change notification: a client of the daemon's SMB
# share waits on the share's root (smbclient's `notify .`) while a second
# daemon, mounting the same drive through FUSE, renames a file there. Once
# the SMB daemon learns of the rename from the drive, the waiting client is
# told the directory changed (the server cannot say what, so it asks the
# client to list the directory again), and a new listing shows the new name.
. "$(dirname "$0")/mount_lib.sh"

command -v smbclient >/dev/null || e2e_unavailable "smbclient is not installed"
e2e_require_fuse

src="$E2E_TMP/src"
e2e_make_source "$src"
e2e_start_server Drive "$src"
base="$E2E_TMP/base"
mkdir -p "$base"

db="$E2E_TMP/db-smb"
e2e_serve_smb "$db" "$base" work
pid=$E2E_SMB_PID mnt=$E2E_SMB_MOUNT port=$E2E_SMB_PORT log=$E2E_SMB_LOG
smb() { e2e_smb "$@"; }
out=$(smb -c ls) || e2e_fail "listing the share failed: $out"
grep -q ' readme.txt ' <<<"$out" || e2e_fail "the share does not list readme.txt: $out"

# ---- The second daemon mounts the drive through FUSE.
mkdir -p "$E2E_TMP/fuse-base"
e2e_start_mount --drive Drive --base "$E2E_TMP/fuse-base"
[ -f "$E2E_MNT/readme.txt" ] || e2e_fail "the FUSE mount does not hold readme.txt"

# ---- A client waits on the share's root; the rename is made through FUSE.
notify_out="$E2E_TMP/notify.out"
# smbclient prints each change as it comes only when its output is not
# block-buffered into the file.
timeout -k 5 90 stdbuf -oL smbclient "//127.0.0.1/work" -p "$port" -N -m SMB3 -c 'notify .' >"$notify_out" 2>&1 &
notifier=$!
E2E_PIDS+=("$notifier")
# Give smbclient a moment to send its request: a change made before it
# arrives would be missed and the wait below would fail.
sleep 1
e2e_alive "$notifier" || e2e_fail "smbclient's notify ended before any change: $(cat "$notify_out")"
mv "$E2E_MNT/readme.txt" "$E2E_MNT/renamed.txt"

# smbclient prints a change it was told of as "<action> <name>" and the
# request to list the directory again as the line NOTIFY_ENUM_DIR.
notified() { grep -qx 'NOTIFY_ENUM_DIR' "$notify_out"; }
E2E_CHANGE_LIMIT=60 e2e_wait_until notified || e2e_fail "the waiting client was not told of the rename: $(cat "$notify_out")
--- the SMB daemon's log:
$(grep -v 'XPC\|write throttle' "$log" | tail -n 25)
--- the FUSE daemon's log:
$(grep -v 'XPC\|write throttle' "$E2E_LOG" | tail -n 15)"

# ---- A new listing shows the new name.
listed() { grep -q ' renamed.txt ' <<<"$(smb -c ls)"; }
E2E_CHANGE_LIMIT=30 e2e_wait_until listed || e2e_fail "the share does not list renamed.txt: $(smb -c ls)"
smb -c ls | grep -q ' readme.txt ' && e2e_fail "the share still lists readme.txt: $(smb -c ls)"
echo "smb notify: ok"
