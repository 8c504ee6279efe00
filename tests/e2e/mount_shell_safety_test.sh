# Paths reach the system only as arguments, never through a shell: a base
# whose name holds a command substitution mounts and unmounts (from
# outside and by the daemon's own teardown) without running it.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"
work="$E2E_TMP/work"
base="$work/\"\$(touch P)\" and 'quotes'"
mkdir -p "$base"
cd "$work"

e2e_start_mount --drive Drive --quit-on-unmount --base "$base"
e2e_assert_eq "$E2E_MNT" "$base/Drive" "mount path"
e2e_assert_eq "$(findmnt -n -t fuse.vemrafs -o SOURCE --mountpoint "$E2E_MNT")" "Drive" "source"
umount "$E2E_MNT"
e2e_wait_daemon_end
e2e_assert_eq "$(e2e_mount_states "$E2E_EVENTS")" "2 3 4" "mount states"

e2e_start_mount --drive Drive --base "$base"
e2e_stop_mount
! e2e_is_mounted "$E2E_MNT" || e2e_fail "still mounted"
[ -z "$(find "$E2E_TMP" -name P)" ] || e2e_fail "a shell ran the name: $(find "$E2E_TMP" -name P)"
[ ! -e P ] && [ ! -e "/P" ] || e2e_fail "a shell ran the name"
echo PASS
