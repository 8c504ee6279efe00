# fetch and checkout on running daemons: an old commit of a drive shown as
# a read-only volume of its own.
#
# Daemon A mounts drive 1 of the test server as "Photos"; its head H1 is
# noted, then a file written in the volume is committed and pushed (head
# H2). Daemon B, on a fresh database, stores only H2's tree: `checkout 1
# <H1>` fails until `fetch 1 <H1>` has brought H1's tree. The checkout's
# volume then appears beside B's Photos volume, shows H1's files without
# the new one and refuses writes; a second checkout answers the same path,
# and after an unmount of the checkout drive a checkout mounts it again.
# A checkout of a commit that a later commit replaced reads its new file.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

PUSH_LIMIT=${PUSH_LIMIT:-30}    # seconds a written file may take to reach the server
VOLUME_LIMIT=${VOLUME_LIMIT:-10}  # seconds a checkout's volume may take to appear

# The local head of drive 1 in DB.
local_head_of() {
  e2e_vemrafs_ok "$1" query | sed -n 's/^ *local_head *//p' | head -n 1
}
# Drive 1 of DB is in step with the server on a head other than OLD.
moved_on_from() {
  e2e_in_step "$1" && [ "$(local_head_of "$1")" != "$2" ]
}
mounted_at() { e2e_is_mounted "$1"; }
not_mounted_at() { ! e2e_is_mounted "$1"; }

src="$E2E_TMP/src"
e2e_make_source "$src"
e2e_start_server Photos "$src"

# --- daemon A: the history --------------------------------------------------

mkdir -p "$E2E_TMP/base-a"
e2e_start_mount --drive Photos --base "$E2E_TMP/base-a"
DB_A=$E2E_DB
H1=$(local_head_of "$DB_A")
[ -n "$H1" ] && [ "$H1" != null ] || e2e_fail "drive 1 has no head"
printf 'after the checkout point\n' >"$E2E_MNT/later.txt"
E2E_CHANGE_LIMIT=$PUSH_LIMIT e2e_wait_until moved_on_from "$DB_A" "$H1" ||
  e2e_fail "the new file did not reach the server within ${PUSH_LIMIT}s: $(e2e_vemrafs "$DB_A" query)
$(e2e_log_tail "$DB_A")"
e2e_stop_mount

# --- daemon B: fetch and checkout -------------------------------------------

BASE_B="$E2E_TMP/base-b"
mkdir -p "$BASE_B"
e2e_start_mount --drive Photos --base "$BASE_B"
DB_B=$E2E_DB
[ -f "$E2E_MNT/later.txt" ] || e2e_fail "daemon B's volume lacks the pushed file"

e2e_expect_output 1 "local head create failed: the commit's files are not on this machine; fetch them first (fetch $E2E_DRIVE $H1)" \
  e2e_vemrafs "$DB_B" checkout "$E2E_DRIVE" "$H1"
out=$(e2e_vemrafs_ok "$DB_B" fetch "$E2E_DRIVE" "$H1")
grep -qE '^Received [1-9][0-9]* objects$' <<<"$out" || e2e_fail "fetch printed: $out"
e2e_expect_output 0 "Commit already fetched" e2e_vemrafs "$DB_B" fetch "$E2E_DRIVE" "$H1"

volume=$(e2e_vemrafs_ok "$DB_B" checkout "$E2E_DRIVE" "$H1")
case "$volume" in
  "$BASE_B"/Photos_*_readonly) ;;
  *) e2e_fail "checkout answered '$volume', not a volume beside $BASE_B/Photos" ;;
esac
E2E_CHANGE_LIMIT=$VOLUME_LIMIT e2e_wait_until mounted_at "$volume" ||
  e2e_fail "nothing was mounted at $volume within ${VOLUME_LIMIT}s
$(e2e_log_tail "$DB_B")"
[ "$(cat "$volume/readme.txt")" = hello ] || e2e_fail "the checkout's readme.txt: $(cat "$volume/readme.txt" 2>&1)"
[ -f "$volume/folder/inner.txt" ] || e2e_fail "the checkout lacks folder/inner.txt: $(ls -R "$volume")"
[ ! -e "$volume/later.txt" ] || e2e_fail "the checkout shows the file written after its commit"
if printf 'no\n' >"$volume/refused.txt" 2>/dev/null; then
  e2e_fail "a file could be written in the read-only checkout"
fi
[ ! -e "$volume/refused.txt" ] || e2e_fail "the refused file is listed"

e2e_assert_eq "$(e2e_vemrafs_ok "$DB_B" checkout "$E2E_DRIVE" "$H1")" "$volume" "the second checkout's answer"

checkout_drive=$(e2e_vemrafs_ok "$DB_B" query | sed -n 's/^ *DRIVE \([0-9]*\)$/\1/p' | grep -vx "$E2E_DRIVE" | head -n 1)
[ -n "$checkout_drive" ] || e2e_fail "query lists no checkout drive: $(e2e_vemrafs "$DB_B" query)"
out=$(e2e_vemrafs_ok "$DB_B" unmount "$checkout_drive")
e2e_assert_eq "$out" "Drive successfully unmounted" "the unmount's answer"
E2E_CHANGE_LIMIT=$VOLUME_LIMIT e2e_wait_until not_mounted_at "$volume" || e2e_fail "$volume is still mounted"

e2e_assert_eq "$(e2e_vemrafs_ok "$DB_B" checkout "$E2E_DRIVE" "$H1")" "$volume" "the checkout's answer after the unmount"
E2E_CHANGE_LIMIT=$VOLUME_LIMIT e2e_wait_until mounted_at "$volume" ||
  e2e_fail "the checkout was not mounted again at $volume within ${VOLUME_LIMIT}s
$(e2e_log_tail "$DB_B")"
[ ! -e "$volume/later.txt" ] || e2e_fail "the mounted-again checkout shows the later file"

# --- a checkout of a commit that a later one replaced ---------------------------

# A new file's first commit names its draft. Once the draft is uploaded it
# is swapped for its blob, the draft's files becoming the blob's, and the
# next commit replaces that first one (get-history no longer lists it).
# A checkout of the replaced commit reads the file through the blob.
created_in() {
  { e2e_vemrafs "$DB_B" get-history "$E2E_DRIVE" "/$1" 2>/dev/null || true; } | awk '/ CREATE / {print $NF}' | head -n 1
}
created() { [ -n "$(created_in "$1")" ]; }
swapped() { grep -q "Inserting patch for draft blob:.* @ file path:$1\$" "$DB_B/vemrafs.log"; }
replaced() { [ "$(created_in "$1")" != "$2" ]; }
printf 'A\n' >"$E2E_MNT/hA.txt"
E2E_CHANGE_LIMIT=$PUSH_LIMIT e2e_wait_until created hA.txt || e2e_fail "hA.txt was not committed
$(e2e_log_tail "$DB_B")"
first=$(created_in hA.txt)
E2E_CHANGE_LIMIT=$PUSH_LIMIT e2e_wait_until swapped hA.txt || e2e_fail "hA.txt's draft was not swapped for its blob
$(e2e_log_tail "$DB_B")"
printf 'B\n' >"$E2E_MNT/hB.txt"
E2E_CHANGE_LIMIT=$PUSH_LIMIT e2e_wait_until replaced hA.txt "$first" ||
  e2e_fail "the commit that created hA.txt was not replaced: $(e2e_vemrafs "$DB_B" get-history "$E2E_DRIVE" /hA.txt)"
old_volume=$(e2e_vemrafs_ok "$DB_B" checkout "$E2E_DRIVE" "$first" Replaced)
E2E_CHANGE_LIMIT=$VOLUME_LIMIT e2e_wait_until mounted_at "$old_volume" ||
  e2e_fail "nothing was mounted at $old_volume within ${VOLUME_LIMIT}s
$(e2e_log_tail "$DB_B")"
e2e_assert_eq "$(cat "$old_volume/hA.txt" 2>&1)" "A" "hA.txt in the checkout of the replaced commit"
e2e_stop_mount
echo "PASS"
