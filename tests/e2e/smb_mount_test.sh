# A drive served over SMB by the daemon: started without --use-libfuse, the
# daemon runs its SMB server on the loopback interface and publishes a
# mounted drive as a share named after its mount point (no kernel SMB client
# mounts it here; smbclient reaches it). The log names where the share is
# served, smbclient lists the drive, after "unmount" the share is gone, and
# the daemon's stop ends within 10 s; the folder the mount made goes with
# the share after either.
. "$(dirname "$0")/mount_lib.sh"

command -v smbclient >/dev/null || e2e_unavailable "smbclient is not installed"

src="$E2E_TMP/src"
e2e_make_source "$src"
e2e_start_server Drive "$src"
base="$E2E_TMP/base"
mkdir -p "$base"

db="$E2E_TMP/db-smb"
e2e_serve_smb "$db" "$base" work
pid=$E2E_SMB_PID mnt=$E2E_SMB_MOUNT port=$E2E_SMB_PORT log=$E2E_SMB_LOG
smb() { e2e_smb "$@"; }

# ---- A listing holds the drive's files.
out=$(smb -c 'ls') || e2e_fail "smbclient ls failed: $out"
grep -q 'readme.txt' <<<"$out" || e2e_fail "ls lacks readme.txt: $out"
grep -q 'folder' <<<"$out" || e2e_fail "ls lacks folder: $out"

# ---- Unmounted, the share is gone.
e2e_vemrafs_ok "$db" unmount "$E2E_DRIVE" >/dev/null
gone() {
  local out
  out=$(smb -c 'ls') && return 1
  grep -q NT_STATUS_BAD_NETWORK_NAME <<<"$out"
}
E2E_CHANGE_LIMIT=20 e2e_wait_until gone || e2e_fail "the share is still served after unmount: $(smb -c ls)"
# The mount made the folder it was served at; empty, it goes with it.
[ ! -e "$mnt" ] || e2e_fail "the mount point $mnt stayed after unmount: $(ls -la "$base")"

# ---- Served again, then stopped: the stop ends within 10 s and takes the
# folder away as well.
e2e_vemrafs_ok "$db" mount "$E2E_DRIVE" work "$base" >/dev/null
E2E_CHANGE_LIMIT=20 e2e_wait_until eval '! gone' || e2e_fail "the share is not served again"
[ -d "$mnt" ] || e2e_fail "no mount point at $mnt"
e2e_vemrafs_ok "$db" stop >/dev/null
e2e_wait_gone "$pid" 10 || e2e_fail "the daemon did not stop within 10 s"
[ ! -e "$mnt" ] || e2e_fail "the mount point $mnt stayed after stop: $(ls -la "$base")"
echo "smb mount: ok"
