# Files put into a drive without the volume, through a running daemon:
# import:file adds an outside file that the volume then shows with its
# bytes, modification time and owner-execute bit; import:tree (sent by a
# small IPC client with a patch it builds) adds a whole outside folder;
# link:blob adds a file showing a blob of the drive. The imported files are
# uploaded and a second client reads them back. Refused command lines and
# patches leave the drive's local patch as it was, and without a daemon
# import:file is not run at all.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

SHOW_LIMIT=${SHOW_LIMIT:-5}    # seconds a new file may take to show on the volume
SYNC_LIMIT=${SYNC_LIMIT:-120}  # seconds the drive may take to commit and push a change

src="$E2E_TMP/src"
mkdir -p "$src/Docs"
printf 'already here\n' >"$src/Docs/existing.txt"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
MNT=$E2E_MNT
DB=$E2E_DB
DAEMON=$E2E_DAEMON_PID
LOG=$E2E_LOG

out="$E2E_TMP/outside"
mkdir -p "$out/dir"
# Several chunks: the draft is frozen when it is made, and the server (which,
# as the drive server, takes no chunk id for a frozen draft) finishes it
# only because the command hashed every chunk first.
head -c $((48 * 1024 * 1024)) /dev/urandom >"$out/r.pdf"
chmod 0755 "$out/r.pdf"
touch -m -d '2020-01-02 03:04:05' "$out/r.pdf"
ln -s "$out/r.pdf" "$out/link"
mkfifo "$out/pipe"

# The first line the command printed.
answer() {
  e2e_vemrafs "$DB" "$@" | head -n 1
}

# True once the drive's local patch is committed and pushed: the local
# patch is clean and the heads are equal.
settled() {
  local query local_head remote_head
  query=$(e2e_vemrafs "$DB" query) || return 1
  grep -q 'local_patch *null (clean)' <<<"$query" || return 1
  local_head=$(printf '%s\n' "$query" | sed -n 's/^ *local_head *//p' | head -n 1)
  remote_head=$(printf '%s\n' "$query" | sed -n 's/^ *remote_head *//p' | head -n 1)
  [ -n "$local_head" ] && [ "$local_head" = "$remote_head" ]
}

# --- import:file ---
e2e_assert_eq "$(answer import:file 1 docs/report.pdf "$out/r.pdf")" "Created file" "import:file"
E2E_CHANGE_LIMIT=$SHOW_LIMIT e2e_wait_until test -f "$MNT/Docs/report.pdf" ||
  e2e_fail "the volume does not show Docs/report.pdf: $(ls -la "$MNT/Docs" 2>&1)"
cmp "$out/r.pdf" "$MNT/Docs/report.pdf" || e2e_fail "the imported file's bytes differ
$(e2e_log_tail "$DB")"
e2e_assert_eq "$(stat -c '%Y' "$MNT/Docs/report.pdf")" "$(stat -c '%Y' "$out/r.pdf")" "the modification time"
[ -x "$MNT/Docs/report.pdf" ] || e2e_fail "the imported file lost its owner-execute bit"

E2E_CHANGE_LIMIT=$SYNC_LIMIT e2e_wait_until settled ||
  e2e_fail "the import was not committed within ${SYNC_LIMIT}s: $(e2e_vemrafs "$DB" query)"
# The times travel with the file: its commit keeps them.
e2e_assert_eq "$(stat -c '%Y' "$MNT/Docs/report.pdf")" "$(stat -c '%Y' "$out/r.pdf")" "the committed modification time"

# Refused command lines, on a settled drive: nothing changes.
while IFS='|' read -r internal external expected; do
  e2e_assert_eq "$(answer import:file 1 "$internal" "$external")" "$expected" "import:file $internal $external"
done <<EOF
DOCS/Report.PDF|$out/r.pdf|Internal path already exists
/DOCS/Report.PDF|$out/r.pdf|Internal path already exists
docs/a|$out/dir|File doesn't exist at external path
docs/a|$out/link|File doesn't exist at external path
docs/a|$out/pipe|File doesn't exist at external path
docs/a|rel/r.pdf|External path must be absolute
a//b|$out/r.pdf|Invalid internal path
//a|$out/r.pdf|Invalid internal path
/|$out/r.pdf|Invalid internal path
a/|$out/r.pdf|Invalid internal path
a/../b|$out/r.pdf|Invalid internal path
nope/a|$out/r.pdf|Internal path parent directory doesn't exist
EOF
grep -q 'local_patch *null (clean)' <<<"$(e2e_vemrafs "$DB" query)" || e2e_fail "a refused import:file changed the drive"

# --- link:blob ---
blob=$(e2e_vemrafs "$DB" query --inode "$(e2e_ino "$DB" Docs/existing.txt)" | sed -n 's/^ *blob *//p' | head -n 1)
e2e_assert_eq "$(answer link:blob 1 Docs/linked.txt "$blob")" "Linked blob $blob at path Docs/linked.txt" "link:blob"
E2E_CHANGE_LIMIT=$SHOW_LIMIT e2e_wait_until test -f "$MNT/Docs/linked.txt" ||
  e2e_fail "the volume does not show Docs/linked.txt"
cmp "$src/Docs/existing.txt" "$MNT/Docs/linked.txt" || e2e_fail "the linked file's bytes differ
$(e2e_log_tail "$DB")"
e2e_assert_eq "$(answer link:blob 1 docs/LINKED.txt "$blob")" "Path already exists" "link:blob onto a name"

# --- import:tree ---
tree="$E2E_TMP/tree"
mkdir -p "$tree/sub"
printf 'aa' >"$tree/a"
printf 'bbb' >"$tree/b"
printf 'c' >"$tree/sub/c"
E2E_CHANGE_LIMIT=$SYNC_LIMIT e2e_wait_until settled ||
  e2e_fail "link:blob was not committed within ${SYNC_LIMIT}s: $(e2e_vemrafs "$DB" query)"
tree_answer() {
  "$VEMRAFS_E2E_IMPORT_TREE_BIN" -d "$DB" "$tree" "$@" 2>&1
}
while IFS='|' read -r shape expected; do
  e2e_assert_eq "$(tree_answer "$shape")" "$expected" "import:tree of shape $shape"
done <<EOF
two-inputs|Invalid patch (needs at least 3 inputs)
other-op|Invalid patch (first op should be 2nd input)
two-xattrs|Invalid patch (expecting one xattr)
other-xattr|Invalid patch (expecting imported from attribute)
dot-dot|Invalid patch (bad entry name)
missing|File doesn't exist at path: $tree/gone
EOF
grep -q 'local_patch *null (clean)' <<<"$(e2e_vemrafs "$DB" query)" || e2e_fail "a refused import:tree changed the drive"

e2e_assert_eq "$(tree_answer good)" "Added 3 files, 2 trees" "import:tree"
E2E_CHANGE_LIMIT=$SHOW_LIMIT e2e_wait_until test -f "$MNT/Imported/sub/c" ||
  e2e_fail "the volume does not show the imported tree: $(ls -laR "$MNT" 2>&1)"
for f in a b sub/c; do
  cmp "$tree/$f" "$MNT/Imported/$f" || e2e_fail "Imported/$f differs
$(e2e_log_tail "$DB")"
done

# --- a second client reads the imported files ---
# Each import is uploaded: the server finishes its blob and the file is
# switched to it; once that is pushed, a daemon on a fresh database reads
# the files back as they were outside.
for f in "$out/r.pdf" "$tree/a" "$tree/b" "$tree/sub/c"; do
  E2E_CHANGE_LIMIT=$SYNC_LIMIT e2e_wait_until e2e_server_holds_blob "$(e2e_sha_of "$f")" ||
    e2e_fail "the server holds no finished blob of $f after ${SYNC_LIMIT}s:
$(grep -E 'BLOB_IS_FROZEN|\] \[([EW]|warning|error)\] ' "$LOG" | tail -n 15)"
done
E2E_CHANGE_LIMIT=$SYNC_LIMIT e2e_wait_until grep -q "Inserting patch for draft blob:.*file path:.*report\\.pdf" "$LOG" ||
  e2e_fail "Docs/report.pdf was not switched to its finished blob: $(e2e_log_lines "$LOG" info | tail -n 15)"
E2E_CHANGE_LIMIT=$SYNC_LIMIT e2e_wait_until settled ||
  e2e_fail "the finished imports were not pushed within ${SYNC_LIMIT}s: $(e2e_vemrafs "$DB" query)"
mkdir -p "$E2E_TMP/base2"
e2e_start_mount --drive Drive --base "$E2E_TMP/base2"
cmp "$out/r.pdf" "$E2E_MNT/Docs/report.pdf" || e2e_fail "a second client reads Docs/report.pdf differently
$(e2e_log_tail "$E2E_DB")"
for f in a b sub/c; do
  cmp "$tree/$f" "$E2E_MNT/Imported/$f" || e2e_fail "a second client reads Imported/$f differently
$(e2e_log_tail "$E2E_DB")"
done

# --- without a daemon the command line does not run it ---
e2e_stop_mount "$DAEMON"
# (The command line also logs why it found no daemon.)
no_daemon=$(e2e_vemrafs "$DB" import:file 1 docs/other.pdf "$out/r.pdf") && e2e_fail "import:file ran without a daemon"
grep -qx 'No VemraFS instance is currently running.' <<<"$no_daemon" ||
  e2e_fail "import:file without a daemon: $no_daemon"
