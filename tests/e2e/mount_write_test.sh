# Writes on a mounted drive: a 50 MiB copy into the volume reads back the
# same, also after the daemon restarts on the same database; appending
# with ">>"; a one-byte write into a file cached nowhere waits for exactly
# one download, a write over parts of both end pages of another waits for
# its old bytes too, and both read back as expected; writes at page and
# chunk boundaries inside a large cold file read back as expected; fsync
# from Python; rewriting a cached file with its own bytes makes no draft;
# emptying a file with ": >" while another descriptor writes it keeps its
# one draft.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

src="$E2E_TMP/src"
mkdir -p "$src/dir"
head -c 1048576 /dev/urandom >"$src/dir/cold.bin"
head -c 1048576 /dev/urandom >"$src/dir/cold2.bin"
head -c 100000 /dev/urandom >"$src/dir/cached.bin"
head -c $((20 * 1048576)) /dev/urandom >"$src/dir/large.bin"
head -c 52428800 /dev/urandom >"$E2E_TMP/big.bin"
e2e_start_server Drive "$src"

db="$E2E_TMP/db"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --db "$db"

# This machine's drafts: one meta file each in the cache's outbound folder.
# The meta files of the drafts whose stored name is NAME, one a line.
# (Other drafts may finish uploading meanwhile, so a count of all would
# not tell.)
drafts_named() {
  local meta
  while IFS= read -r meta; do
    [ "$(dd if="$meta" bs=1 skip=80 count=256 status=none | tr -d '\0')" = "$1" ] && echo "$meta"
  done < <(find "$db" -path '*outbound*' -name '*.meta' | sort)
  return 0
}
# The ranged downloads from blob storage since the record was last emptied
# (one per read request; the signed address may come from the cache).
blob_downloads() {
  curl -sf "$E2E_ORIGIN/_control/requests" | jq '[.requests[] | select(.route == "storage_get")] | length'
}
clear_requests() {
  curl -sf -X DELETE "$E2E_ORIGIN/_control/requests" >/dev/null
}

# A copy in, and back out.
cp "$E2E_TMP/big.bin" "$E2E_MNT/big.bin"
cmp "$E2E_TMP/big.bin" "$E2E_MNT/big.bin" || e2e_fail "the 50 MiB copy reads back differently"
e2e_assert_eq "$(stat -c '%s' "$E2E_MNT/big.bin")" "52428800" "the copy's size"

# Appending.
printf 'one\n' >>"$E2E_MNT/dir/log.txt"
printf 'two\n' >>"$E2E_MNT/dir/log.txt"
e2e_assert_eq "$(cat "$E2E_MNT/dir/log.txt")" "one
two" "appended lines"

# One byte into a file no cache holds waits for its first page.
cp "$src/dir/cold.bin" "$E2E_TMP/cold.expected"
printf X | dd of="$E2E_TMP/cold.expected" bs=1 seek=100 conv=notrunc status=none
clear_requests
printf X | dd of="$E2E_MNT/dir/cold.bin" bs=1 seek=100 conv=notrunc status=none
record=$(curl -sf "$E2E_ORIGIN/_control/requests")
e2e_assert_eq "$(blob_downloads)" "1" "downloads a one-byte write waited for: $record"
cmp "$E2E_TMP/cold.expected" "$E2E_MNT/dir/cold.bin" || e2e_fail "the written cold file reads back differently"

# One write over parts of its first and last pages waits for both.
cp "$src/dir/cold2.bin" "$E2E_TMP/cold2.expected"
head -c 100000 /dev/urandom >"$E2E_TMP/patch.bin"
dd if="$E2E_TMP/patch.bin" of="$E2E_TMP/cold2.expected" bs=100000 seek=10000 oflag=seek_bytes conv=notrunc status=none
clear_requests
dd if="$E2E_TMP/patch.bin" of="$E2E_MNT/dir/cold2.bin" bs=100000 seek=10000 oflag=seek_bytes conv=notrunc status=none
# Its two read requests (the in-process tests count them) are served by
# one download here: the downloader fetches a blob this small whole.
record=$(curl -sf "$E2E_ORIGIN/_control/requests")
[ "$(blob_downloads)" -ge 1 ] || e2e_fail "a write over two partial pages waited for no download: $record"
cmp "$E2E_TMP/cold2.expected" "$E2E_MNT/dir/cold2.bin" || e2e_fail "the second cold file reads back differently"

# Writes into the middle of a large file no cache holds, at page and chunk
# boundaries: each waits for the old bytes of its end pages, and the bytes
# written one by one after the first go straight into the page it fetched.
cp "$src/dir/large.bin" "$E2E_TMP/large.expected"
for spec in 9437184:5:1 10485759:2:1 8388598:20:20 16777216:16384:16384 16772216:100000:100000 20971519:1:1; do
  IFS=: read -r offset count bs <<<"$spec"
  head -c "$count" /dev/urandom >"$E2E_TMP/patch.bin"
  dd if="$E2E_TMP/patch.bin" of="$E2E_TMP/large.expected" bs="$bs" seek="$offset" oflag=seek_bytes conv=notrunc status=none
  dd if="$E2E_TMP/patch.bin" of="$E2E_MNT/dir/large.bin" bs="$bs" seek="$offset" oflag=seek_bytes conv=notrunc \
    status=none || e2e_fail "writing $count bytes at $offset into the large file failed"
done
cmp "$E2E_TMP/large.expected" "$E2E_MNT/dir/large.bin" || e2e_fail "the large file reads back differently"
e2e_log_flushed
! grep -q 'FileIO::write failed' "$E2E_LOG" || e2e_fail "a write failed: $(grep 'FileIO::write failed' "$E2E_LOG")"

# fsync of a written file.
python3 - "$E2E_MNT/dir/synced.bin" <<'EOF' || e2e_fail "os.fsync failed"
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)
os.write(fd, b"synced" * 1000)
os.fsync(fd)
os.close(fd)
EOF
e2e_assert_eq "$(stat -c '%s' "$E2E_MNT/dir/synced.bin")" "6000" "the synced file's size"

# A cached committed file rewritten with its own bytes stays as it is.
# (No draft holds its name: other drafts may finish meanwhile, so their
# count alone would not tell.)
cat "$E2E_MNT/dir/cached.bin" >/dev/null
dd if="$src/dir/cached.bin" of="$E2E_MNT/dir/cached.bin" bs=65536 conv=notrunc status=none
draft_names=$(find "$db" -path '*outbound*' -name '*.meta' -exec sh -c \
  'for meta; do dd if="$meta" bs=1 skip=80 count=256 status=none | tr -d "\0"; echo; done' sh {} +)
! grep -qxF cached.bin <<<"$draft_names" || e2e_fail "rewriting the same bytes made a draft"
cmp "$src/dir/cached.bin" "$E2E_MNT/dir/cached.bin" || e2e_fail "the rewritten file changed"

# Emptied while another descriptor writes it: the same draft, now empty.
exec 3>>"$E2E_MNT/dir/shared.txt"
printf 'abc' >&3
before=$(drafts_named shared.txt)
[ -n "$before" ] || e2e_fail "no draft holds shared.txt while it is written"
: >"$E2E_MNT/dir/shared.txt"
e2e_assert_eq "$(stat -c '%s' "$E2E_MNT/dir/shared.txt")" "0" "size after ': >'"
printf 'de' >&3
exec 3>&-
e2e_assert_eq "$(drafts_named shared.txt)" "$before" "the drafts of shared.txt after emptying it while it is written"
e2e_assert_eq "$(cat "$E2E_MNT/dir/shared.txt")" "de" "what the other descriptor wrote after the emptying"

# The same bytes after a restart on the same database and cache.
e2e_stop_mount
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --db "$db"
cmp "$E2E_TMP/big.bin" "$E2E_MNT/big.bin" || e2e_fail "the 50 MiB copy reads back differently after the restart"
cmp "$E2E_TMP/cold.expected" "$E2E_MNT/dir/cold.bin" || e2e_fail "the cold file reads back differently after the restart"
cmp "$E2E_TMP/large.expected" "$E2E_MNT/dir/large.bin" || e2e_fail "the large file reads back differently after the restart"
e2e_stop_mount
