# The path a volume takes: another program's file system at the drive's
# path is left mounted and untouched while the drive mounts at "<name> 1";
# a volume of ours whose daemon was killed (a dead FUSE connection) is
# replaced at the same path by the next daemon's.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"
base="$E2E_TMP/base"
mkdir -p "$base/Drive"

# A tmpfs of its own at base/Drive.
mount -t tmpfs -o size=1m e2e-tmpfs "$base/Drive"
printf 'keep me\n' >"$base/Drive/marker"
e2e_start_mount --drive Drive --base "$base"
e2e_assert_eq "$E2E_MNT" "$base/Drive 1" "mount path"
e2e_assert_eq "$(findmnt -n -o FSTYPE --mountpoint "$base/Drive")" "tmpfs" "the tmpfs is still mounted"
e2e_assert_eq "$(cat "$base/Drive/marker")" "keep me" "the tmpfs content"
e2e_stop_mount
e2e_assert_eq "$(findmnt -n -o FSTYPE --mountpoint "$base/Drive")" "tmpfs" "the tmpfs outlived the daemon"
umount "$base/Drive"

# A daemon killed hard leaves a dead volume behind.
e2e_start_mount --drive Drive --base "$base"
e2e_assert_eq "$E2E_MNT" "$base/Drive" "mount path"
kill -KILL "$E2E_DAEMON_PID"
e2e_wait_daemon_end
e2e_is_mounted "$base/Drive" || e2e_fail "the killed daemon's volume is gone already"
stat "$base/Drive" >/dev/null 2>"$E2E_TMP/stat.err" && e2e_fail "the dead volume still answers"
grep -q 'not connected' "$E2E_TMP/stat.err" || e2e_fail "unexpected stat error: $(cat "$E2E_TMP/stat.err")"
e2e_start_mount --drive Drive --base "$base"
e2e_assert_eq "$E2E_MNT" "$base/Drive" "the new volume replaces the dead one"
e2e_assert_eq "$(findmnt -n -o TARGET -t fuse.vemrafs | grep -c "^$base/Drive")" "1" "one volume of ours there"
e2e_wait_until grep -q "unmounting volume at $base/Drive" "$E2E_LOG" || e2e_fail "no stale-volume unmount logged"
echo PASS
