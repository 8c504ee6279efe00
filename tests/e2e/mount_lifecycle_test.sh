# A drive mounted by the fixture is listed as our file system under its
# volume name; an unmount from outside ends the session (UNMOUNTING, then
# UNMOUNTED), clears the drive's mount flag but not its read-only flag and
# removes the mount point; a read-only drive is mounted "ro"; stopping the
# fixture unmounts too but keeps the mount flag (the next start mounts it
# again).
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"
e2e_start_server Archive "$E2E_TMP/src"
mkdir -p "$E2E_TMP/base"

# Read-only, unmounted from outside.
e2e_start_fixture --drive Archive --read-only --base "$E2E_TMP/base"
e2e_assert_eq "$E2E_MNT" "$E2E_TMP/base/Archive" "mount path"
e2e_assert_eq "$(findmnt -n -t fuse.vemrafs -o SOURCE --mountpoint "$E2E_MNT")" "Archive" "source"
findmnt -n -o OPTIONS --mountpoint "$E2E_MNT" | tr ',' '\n' | grep -qx ro || e2e_fail "read-only drive not mounted ro"
umount "$E2E_MNT"
e2e_wait_exit "$E2E_FIXTURE_PID" || e2e_fail "fixture exited $?"
e2e_assert_eq "$(e2e_mount_states "$E2E_FIXTURE_OUT")" "2 3 4" "mount states"
grep -qx 'drive flags 0x2' "$E2E_FIXTURE_OUT" || e2e_fail "flags: $(grep 'drive flags' "$E2E_FIXTURE_OUT")"
[ ! -e "$E2E_MNT" ] || e2e_fail "mount point left behind"

# Read-write, stopped by a signal.
e2e_start_fixture --drive Drive --base "$E2E_TMP/base"
e2e_assert_eq "$(findmnt -n -t fuse.vemrafs -o SOURCE --mountpoint "$E2E_MNT")" "Drive" "source"
findmnt -n -o OPTIONS --mountpoint "$E2E_MNT" | tr ',' '\n' | grep -qx rw || e2e_fail "drive not mounted rw"
kill -TERM "$E2E_FIXTURE_PID"
e2e_wait_exit "$E2E_FIXTURE_PID" || e2e_fail "fixture exited $?"
e2e_assert_eq "$(e2e_mount_states "$E2E_FIXTURE_OUT")" "2 3 4" "mount states"
grep -qx 'drive flags 0x1' "$E2E_FIXTURE_OUT" || e2e_fail "flags: $(grep 'drive flags' "$E2E_FIXTURE_OUT")"
! e2e_is_mounted "$E2E_MNT" || e2e_fail "still mounted"
[ ! -e "$E2E_MNT" ] || e2e_fail "mount point left behind"
echo PASS
