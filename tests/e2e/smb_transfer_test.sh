# Files moved through a drive served over SMB by the daemon (started
# without --use-libfuse): smbclient reads a file the daemon had not cached
# (the read answers pending and completes after the download), puts a
# 20 MiB file and gets it back equal, and a second daemon on another
# database, mounting the drive through FUSE, reads the file the SMB client
# wrote once it reached the test server. Last, with the test server
# stopped, the daemon's stop ends within 10 s while a client's read waits
# on a download that cannot come.
. "$(dirname "$0")/mount_lib.sh"

command -v smbclient >/dev/null || e2e_unavailable "smbclient is not installed"
e2e_require_fuse

src="$E2E_TMP/src"
e2e_make_source "$src"
head -c $((3 * 1048576 + 77)) /dev/urandom >"$src/cold.bin"
head -c $((5 * 1048576)) /dev/urandom >"$src/stall.bin"
e2e_start_server Drive "$src"
server_pid=${E2E_PIDS[0]}
base="$E2E_TMP/base"
mkdir -p "$base"

db="$E2E_TMP/db-smb"
e2e_serve_smb "$db" "$base" work
pid=$E2E_SMB_PID mnt=$E2E_SMB_MOUNT port=$E2E_SMB_PORT log=$E2E_SMB_LOG
smb() { e2e_smb "$@"; }

# ---- A file not cached yet reads equal: its read waits for the download.
out=$(smb -c "get cold.bin $E2E_TMP/cold.back") || e2e_fail "get of cold.bin failed: $out"
cmp -s "$E2E_TMP/cold.back" "$src/cold.bin" || e2e_fail "cold.bin read back differs"

# ---- A 20 MiB file put and got back equal.
head -c $((20 * 1048576)) /dev/urandom >"$E2E_TMP/big.bin"
out=$(smb -c "put $E2E_TMP/big.bin big.bin") || e2e_fail "put failed: $out"
out=$(smb -c "get big.bin $E2E_TMP/big.back") || e2e_fail "get failed: $out"
cmp -s "$E2E_TMP/big.back" "$E2E_TMP/big.bin" || e2e_fail "big.bin read back differs"


# ---- The written file reaches the server: a second daemon, mounting the
#      drive through FUSE, reads it equal.
smb_pid=$pid
mkdir -p "$E2E_TMP/fuse-base"
e2e_start_mount --drive Drive --base "$E2E_TMP/fuse-base"
fuse_has_big() { cmp -s "$E2E_MNT/big.bin" "$E2E_TMP/big.bin"; }
E2E_CHANGE_LIMIT=60 e2e_wait_until fuse_has_big || e2e_fail "the FUSE-mounted drive does not hold big.bin
$(e2e_log_tail "$db")"
e2e_stop_mount

# ---- The stop ends within 10 s while a read waits on a download from a
#      stopped server.
kill -TERM "$server_pid"
e2e_wait_gone "$server_pid" 10 || e2e_fail "the test server did not stop"
smb -c "get stall.bin $E2E_TMP/stall.back" >"$E2E_TMP/stall.out" 2>&1 &
reader=$!
E2E_PIDS+=("$reader")
sleep 1
e2e_alive "$reader" || e2e_fail "the read of stall.bin did not wait: $(cat "$E2E_TMP/stall.out")"
kill -TERM "$smb_pid"
e2e_wait_gone "$smb_pid" 10 || e2e_fail "the SMB daemon did not stop within 10 s while a read waited"
echo "smb transfer: ok"
