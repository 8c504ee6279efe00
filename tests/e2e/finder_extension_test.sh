# The Finder extension's path cache against a real daemon: a daemon with
# drive 1 mounted (FUSE), the relay service and the extension's harness,
# all with XDG_RUNTIME_DIR in the scratch directory. Badge requests for
# the files `a b"c` and `x\y` resolve them, through "fs:lookup" with quoted
# params, to the inos that `vemrafs fs:lookup` prints; a badge request for
# an uncached file caches it, and a pin add of its ino through the harness
# makes `vemrafs pin list` show the file and its badge turn Pinned.
. "$(dirname "$0")/mount_lib.sh"
. "$(dirname "$0")/finder_lib.sh"

e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
printf 'quoted\n' >"$E2E_TMP/src/a b\"c"
printf 'slashed\n' >"$E2E_TMP/src/x\\y"
e2e_start_server Drive "$E2E_TMP/src"
finder_start_relay
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"

finder_start_harness
finder_send start
finder_wait_line 1 watched "$E2E_MNT"

# The cached ino of PATH, "-" when not cached.
cached_ino() {
  finder_send cached "$1"
  finder_last cached "$1" | cut -f3
}
cached_is() { [ "$(cached_ino "$1")" = "$2" ]; }

for name in 'a b"c' 'x\y'; do
  ino=$(e2e_ino "$E2E_DB" "$name")
  finder_send badge "$E2E_MNT/$name"
  finder_wait_for "$FINDER_WAIT_LIMIT" cached_is "$E2E_MNT/$name" "$ino" ||
    finder_fail "'$name' did not resolve to ino $ino: $(finder_last cached "$E2E_MNT/$name")"
done

# An uncached file: cached, watched, then pinned through the harness.
ino=$(e2e_ino "$E2E_DB" readme.txt)
finder_send badge "$E2E_MNT/readme.txt"
finder_wait_for "$FINDER_WAIT_LIMIT" cached_is "$E2E_MNT/readme.txt" "$ino" || finder_fail "readme.txt was not cached"
finder_wait_line 1 badge "$E2E_MNT/readme.txt" ""
finder_send pin-add "$ino"
pinned() { e2e_vemrafs "$E2E_DB" pin list | grep -q ':readme.txt$'; }
finder_wait_for "$FINDER_WAIT_LIMIT" pinned || finder_fail "pin list does not show readme.txt: $(e2e_vemrafs "$E2E_DB" pin list)"
finder_wait_line 1 badge "$E2E_MNT/readme.txt" Pinned
finder_send pin-remove "$ino"
unpinned() { ! e2e_vemrafs "$E2E_DB" pin list | grep -q ':readme.txt$'; }
finder_wait_for "$FINDER_WAIT_LIMIT" unpinned || finder_fail "readme.txt stayed pinned"
finder_quit
echo "PASS"
