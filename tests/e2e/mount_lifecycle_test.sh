# A drive mounted by the daemon is listed as our file system under its
# volume name; an unmount from outside ends the session (UNMOUNTING, then
# UNMOUNTED; a daemon started with --quit-on-unmount then stops), clears
# the drive's mount flag but not its read-only flag and removes the mount
# point; a read-only drive is mounted "ro"; stopping the daemon unmounts
# too but keeps the mount flag (the next start mounts it again); the
# mount point that a killed daemon made is removed by the unmount of the
# daemon started after it.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"
e2e_start_server Archive "$E2E_TMP/src"
mkdir -p "$E2E_TMP/base"

# Read-only, unmounted from outside.
e2e_start_mount --drive Archive --read-only --quit-on-unmount --base "$E2E_TMP/base"
e2e_assert_eq "$E2E_MNT" "$E2E_TMP/base/Archive" "mount path"
e2e_assert_eq "$(findmnt -n -t fuse.vemrafs -o SOURCE --mountpoint "$E2E_MNT")" "Archive" "source"
grep -qx ro <<<"$(findmnt -n -o OPTIONS --mountpoint "$E2E_MNT" | tr ',' '\n')" || e2e_fail "read-only drive not mounted ro"
umount "$E2E_MNT"
e2e_wait_daemon_end
e2e_assert_eq "$(e2e_mount_states "$E2E_EVENTS")" "2 3 4" "mount states"
e2e_assert_eq "$(e2e_drive_flags "$E2E_DB")" "0x2" "drive flags"
[ ! -e "$E2E_MNT" ] || e2e_fail "mount point left behind"

# Read-write, stopped by a signal.
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
e2e_assert_eq "$(findmnt -n -t fuse.vemrafs -o SOURCE --mountpoint "$E2E_MNT")" "Drive" "source"
grep -qx rw <<<"$(findmnt -n -o OPTIONS --mountpoint "$E2E_MNT" | tr ',' '\n')" || e2e_fail "drive not mounted rw"
e2e_stop_mount
e2e_assert_eq "$(e2e_mount_states "$E2E_EVENTS")" "2 3 4" "mount states"
e2e_assert_eq "$(e2e_drive_flags "$E2E_DB")" "0x1" "drive flags"
! e2e_is_mounted "$E2E_MNT" || e2e_fail "still mounted"
[ ! -e "$E2E_MNT" ] || e2e_fail "mount point left behind"

# Killed (-9), started again on the same database and unmounted: the
# folder the killed daemon made goes too.
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
first_mnt=$E2E_MNT
kill -KILL "$E2E_DAEMON_PID"
e2e_wait_gone "$E2E_DAEMON_PID" || e2e_fail "the killed daemon did not end"
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --db "$E2E_DB"
e2e_assert_eq "$E2E_MNT" "$first_mnt" "mount path after the restart"
e2e_vemrafs_ok "$E2E_DB" unmount "$E2E_DRIVE" >/dev/null
! e2e_is_mounted "$E2E_MNT" || e2e_fail "still mounted after unmount"
[ ! -e "$E2E_MNT" ] || e2e_fail "the killed daemon's mount point was left behind"
e2e_stop_mount
echo PASS
