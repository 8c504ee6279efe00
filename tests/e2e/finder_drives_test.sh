# The Finder extension's library learns the mounted drives through the
# relay: a daemon with drive 1 mounted (FUSE), the relay service and the
# extension's harness, all with XDG_RUNTIME_DIR in the scratch directory.
# The harness learns drive 1 with its root ino and mount path and watches
# that path; an unmount brings a "mount_state_change" event, a new
# "status:mount", no drives and an empty watched set; a mount brings them
# back.
. "$(dirname "$0")/mount_lib.sh"
. "$(dirname "$0")/finder_lib.sh"

e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"
finder_start_relay
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
ROOT_INO=$(e2e_ino "$E2E_DB" "")

finder_start_harness
finder_send start
finder_wait_line 1 watched "$E2E_MNT"
finder_send drives
finder_has 1 drive 1 "$ROOT_INO" "$E2E_MNT" || finder_fail "drive 1 is not listed with ino $ROOT_INO at $E2E_MNT"
finder_has 1 drives 1 || finder_fail "the harness lists other drives"

e2e_vemrafs_ok "$E2E_DB" unmount "$E2E_DRIVE" >/dev/null
finder_wait_line 1 watched
grep -qF "mount_state_change event received, refreshing drives" "$FINDER_ERR" ||
  finder_fail "no mount_state_change event was logged"
finder_send drives
finder_has 1 drives 0 || finder_fail "drives remain after the unmount"

e2e_mount_drive "$E2E_DB" Drive "$E2E_TMP/base"
finder_wait_line 2 watched "$E2E_MNT"
finder_send drives
finder_has 2 drive 1 "$ROOT_INO" "$E2E_MNT" || finder_fail "drive 1 did not come back"
finder_quit
echo "PASS"
