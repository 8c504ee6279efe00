# reset-transfer on a real daemon: a file written into the volume while
# the server refuses every upload stays a local draft; resetting the draft
# moves the file to a new draft, whose upload goes through once the server
# takes uploads again: the server (which, as the drive server, takes no
# chunk id for a frozen draft) finishes the new draft's blob, and a second
# client reads the file's bytes.
. "$(dirname "$0")/mount_lib.sh"

[ -n "${VEMRAFS_BIN:-}" ] || e2e_fail "VEMRAFS_BIN is not set"
e2e_require_fuse

UPLOAD_LIMIT=${UPLOAD_LIMIT:-120}  # seconds the upload after the reset may take

e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"
mkdir -p "$E2E_TMP/base" "$E2E_TMP/base2"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
DB=$E2E_DB

# Every upload of file contents fails until the rule is dropped.
curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
  -d '{"route":"storage_put","action":"status","status":503,"count":-1}' >/dev/null ||
  e2e_fail "the fault rule was not taken"
head -c $((2 * 1024 * 1024 + 33)) /dev/urandom >"$E2E_TMP/new.bin"
cp "$E2E_TMP/new.bin" "$E2E_MNT/new.bin"
ino=$(e2e_ino "$DB" new.bin)

# The blob the file shows, as query --inode prints it.
blob_of_file() {
  e2e_vemrafs "$DB" query --inode "$ino" | sed -n 's/^ *blob  *//p' | head -n 1
}
is_draft() { case "$(blob_of_file)" in draft-*) return 0 ;; *) return 1 ;; esac }
e2e_wait_until is_draft || e2e_fail "new.bin does not show a draft: $(e2e_vemrafs "$DB" query --inode "$ino")"
old=$(blob_of_file)
# The draft is still in place once the server has refused its upload.
E2E_CHANGE_LIMIT=60 e2e_wait_until e2e_server_answered storage_put 503 ||
  e2e_fail "the server refused no upload within 60s: $(curl -sS "$E2E_ORIGIN/_control/requests")"
e2e_assert_eq "$(blob_of_file)" "$old" "the refused upload leaves the draft in place"

out=$(e2e_vemrafs "$DB" reset-transfer "$old") || e2e_fail "reset-transfer failed: $out"
new=$(blob_of_file)
case "$new" in
  draft-*) ;;
  *) e2e_fail "new.bin shows no draft after the reset: $new" ;;
esac
[ "$new" != "$old" ] || e2e_fail "the reset left the old draft $old"
cmp "$E2E_MNT/new.bin" "$E2E_TMP/new.bin" || e2e_fail "new.bin reads differently after the reset"

# The old draft is gone from the tree: resetting it again is refused.
out=$(e2e_vemrafs "$DB" reset-transfer "$old") && e2e_fail "a second reset of $old succeeded: $out"
grep -q "invalid -- doesn't exist in tree (no ino refs)" <<<"$out" || e2e_fail "second reset printed: $out"

curl -fsS -X DELETE "$E2E_ORIGIN/_control/faults" >/dev/null || e2e_fail "the fault rule was not dropped"
all_uploaded() { grep -q "all changes uploaded" <<<"$(e2e_vemrafs "$DB" status)"; }
E2E_CHANGE_LIMIT=$UPLOAD_LIMIT e2e_wait_until e2e_in_step "$DB" ||
  e2e_fail "new.bin was not committed: $(e2e_log_lines "$E2E_LOG" info | tail -n 20)"
E2E_CHANGE_LIMIT=$UPLOAD_LIMIT e2e_wait_until all_uploaded ||
  e2e_fail "new.bin was not uploaded: $(e2e_vemrafs "$DB" status)"
E2E_CHANGE_LIMIT=$UPLOAD_LIMIT e2e_wait_until e2e_server_holds_blob "$(e2e_sha_of "$E2E_TMP/new.bin")" ||
  e2e_fail "the server holds no finished blob of new.bin after ${UPLOAD_LIMIT}s:
$(grep -E 'BLOB_IS_FROZEN|\] \[([EW]|warning|error)\] ' "$E2E_LOG" | tail -n 15)"

# A second daemon on a fresh database reads the bytes from the server.
e2e_start_mount --drive Drive --base "$E2E_TMP/base2"
cmp "$E2E_MNT/new.bin" "$E2E_TMP/new.bin" || e2e_fail "the second client reads new.bin differently"
echo "PASS"
