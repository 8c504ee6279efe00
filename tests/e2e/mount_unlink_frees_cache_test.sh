# Deleting files on the mount gives their cache space back at once, not at
# a clean minutes later: a file read from the server and a file written
# here whose upload cannot get through (a draft in transfer) are removed
# with `rm`; the draft's space comes back as soon as its transfer is
# dropped, the read file's as soon as the last descriptor open on it is
# closed. Neither waits for the periodic clean (an hour here), whose grace
# for unreferenced files (a minute) has not even passed.
#
# The daemon commits only when the script says so, after the deletes, as
# its own commit a moment after the changes would: a commit between the
# copy and the `rm` would name the draft, and a draft that a commit names
# is that commit's only copy of the file, kept whatever the volume shows.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

FREE_LIMIT=45  # seconds the space may take to come back
MIB=1048576

src="$E2E_TMP/src"
mkdir -p "$src"
head -c $((8 * MIB)) /dev/urandom >"$src/seeded.bin"
e2e_start_server Drive "$src"
curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
  -d '{"route":"storage_put","action":"status","status":503,"count":-1}' >/dev/null ||
  e2e_fail "the failing-upload rule was not taken"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --cache "clean-interval=3600000" --no-auto-commit
db=$E2E_DB

# Bytes the cache's data files (committed blobs and this machine's drafts)
# occupy on disk.
cache_bytes() {
  find "$db/cache" "$db/outbound" -name '*.data' -printf '%b\n' 2>/dev/null | awk '{ s += $1 * 512 } END { print s + 0 }'
}
below() { [ "$(cache_bytes)" -lt "$1" ]; }

cmp -s "$src/seeded.bin" "$E2E_MNT/seeded.bin" || e2e_fail "reading seeded.bin gave other bytes"
head -c $((12 * MIB)) /dev/urandom >"$E2E_TMP/written.bin"
cp "$E2E_TMP/written.bin" "$E2E_MNT/written.bin" || e2e_fail "writing written.bin failed"
# The cache command brings the daemon's picture of the cache up to date.
e2e_vemrafs_ok "$db" cache show >/dev/null
before=$(cache_bytes)
[ "$before" -ge $((20 * MIB)) ] || e2e_fail "only $before bytes cached after reading 8 MiB and writing 12 MiB"

exec 3<"$E2E_MNT/seeded.bin"
rm "$E2E_MNT/seeded.bin" "$E2E_MNT/written.bin" || e2e_fail "rm failed"
e2e_vemrafs_ok "$db" commit "$E2E_DRIVE" >/dev/null
E2E_CHANGE_LIMIT=$FREE_LIMIT e2e_wait_until below $((9 * MIB)) ||
  e2e_fail "the deleted draft's space did not come back within ${FREE_LIMIT}s: $(cache_bytes) of $before bytes left
$(e2e_log_tail "$db")"
# Held open, the read file keeps its cache file; its close lets it go.
sleep 2
[ "$(cache_bytes)" -ge $((8 * MIB)) ] || e2e_fail "the cache file of a file still open went: $(cache_bytes) bytes left"
exec 3<&-
E2E_CHANGE_LIMIT=$FREE_LIMIT e2e_wait_until below "$MIB" ||
  e2e_fail "the deleted file's space did not come back within ${FREE_LIMIT}s of its close: $(cache_bytes) bytes left
$(e2e_log_tail "$db")"
logged_freed() { grep -q "freed [0-9]* unlinked cache files" "$db/vemrafs.log"; }
e2e_wait_until logged_freed || e2e_fail "the log does not say what was freed"
ls "$E2E_MNT" >/dev/null || e2e_fail "the volume does not list after the deletes"
echo PASS
