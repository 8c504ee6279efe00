# Remote changes on a mounted drive: two daemons, each with its own
# database, mount one drive of the test server. What A does through its
# volume shows on B's volume within a few seconds of the sync (a rename
# into another folder, in both folders' listings too, a deletion, a
# content change of another size and one of the same size, a new file),
# although B's kernel keeps names, attributes, listings and
# pages for long and B read each first; a file B keeps open for writing
# while A deletes it comes back as a conflict copy with B's bytes once B
# closes it; a new file of A that B opens as soon as it lists it reads
# A's bytes through that descriptor without an error; and creates and
# renames in one directory of B race A's changes to that directory without
# B's volume hanging.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

SYNC_LIMIT=${SYNC_LIMIT:-30}      # seconds a change may take to show on B
RACE_SECONDS=${RACE_SECONDS:-60}  # how long the creates race the remote changes
OP_LIMIT=${OP_LIMIT:-20}          # seconds one file operation may take before it counts as hung

src="$E2E_TMP/src"
mkdir -p "$src/dir" "$src/race"
printf 'rename me\n' >"$src/rename-me.txt"
printf 'delete me\n' >"$src/delete-me.txt"
printf 'old content\n' >"$src/change-me.txt"
printf 'same size 1\n' >"$src/same-size.txt"
printf 'base\n' >"$src/f.txt"
printf 'keep\n' >"$src/race/keep.txt"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base-a" "$E2E_TMP/base-b"
e2e_start_mount --drive Drive --base "$E2E_TMP/base-a"
mnt_a=$E2E_MNT
out_a=$E2E_LOG
e2e_start_mount --drive Drive --base "$E2E_TMP/base-b"
mnt_b=$E2E_MNT
out_b=$E2E_LOG

logs() {
  [ -n "${KEEP_LOGS_AT:-}" ] && cp "$out_a" "$KEEP_LOGS_AT-a.log" && cp "$out_b" "$KEEP_LOGS_AT-b.log"
  echo "--- A:"
  e2e_log_lines "$out_a" | tail -n 15
  echo "--- B:"
  e2e_log_lines "$out_b" | tail -n 15
}

# Waits until B shows what the command checks; fails with WHAT otherwise.
wait_on_b() {
  local what=$1
  shift
  E2E_CHANGE_LIMIT=$SYNC_LIMIT e2e_wait_until "$@" || e2e_fail "B never showed $what within ${SYNC_LIMIT}s
$(logs)"
}

file_is() {
  [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]
}

gone() {
  [ ! -e "$1" ]
}

renamed() {
  gone "$mnt_b/rename-me.txt" && file_is "$mnt_b/dir/renamed.txt" "rename me"
}

# B knows every name first, so that its kernel caches the old state.
for name in rename-me.txt delete-me.txt change-me.txt same-size.txt f.txt; do
  [ -f "$mnt_b/$name" ] || e2e_fail "B does not show $name"
done
e2e_assert_eq "$(cat "$mnt_b/change-me.txt")" "old content" "B's first read"
e2e_assert_eq "$(stat -c %s "$mnt_b/change-me.txt")" "12" "B's first size"
# Read twice, so that the second open may keep the pages of the first.
e2e_assert_eq "$(cat "$mnt_b/same-size.txt")" "same size 1" "B's first read"
e2e_assert_eq "$(cat "$mnt_b/same-size.txt")" "same size 1" "B's second read"
# Listed twice, so that the kernel may serve the second from the listing
# it keeps.
ls "$mnt_b/dir" >/dev/null
ls "$mnt_b/dir" >/dev/null
ls -l "$mnt_b" >/dev/null
ls -l "$mnt_b" >/dev/null

# B's listings read the folder without asking for its attributes first
# (ls would): a kept listing must go with the change itself, not only
# once the kernel has seen the folder's new mtime.
listed_in_on_b() {
  python3 -c 'import os, sys; sys.exit(0 if sys.argv[2] in os.listdir(sys.argv[1]) else 1)' "$mnt_b/$1" "$2"
}
listed_on_b() {
  listed_in_on_b . "$1"
}
size_is() {
  [ "$(stat -c %s "$1" 2>/dev/null)" = "$2" ]
}

mv "$mnt_a/rename-me.txt" "$mnt_a/dir/renamed.txt"
rm "$mnt_a/delete-me.txt"
printf 'new content, longer than before\n' >"$mnt_a/change-me.txt"
printf 'same size 2\n' >"$mnt_a/same-size.txt"
printf 'made on A\n' >"$mnt_a/new.txt"
wait_on_b "the rename" renamed
wait_on_b "the deletion" gone "$mnt_b/delete-me.txt"
wait_on_b "the new size" size_is "$mnt_b/change-me.txt" 32
wait_on_b "the content change" file_is "$mnt_b/change-me.txt" "new content, longer than before"
wait_on_b "the change of the same size" file_is "$mnt_b/same-size.txt" "same size 2"
wait_on_b "the new file in the listing" listed_on_b new.txt
wait_on_b "the deleted file gone from the listing" eval "! listed_on_b delete-me.txt"
wait_on_b "the renamed file in its new folder's listing" listed_in_on_b dir renamed.txt
wait_on_b "the renamed file gone from its old folder's listing" eval "! listed_on_b rename-me.txt"
wait_on_b "the new file" file_is "$mnt_b/new.txt" "made on A"

# B keeps f.txt open for writing while A deletes it, and writes to it once
# the deletion has reached B. (Had B written first, its commit and A's
# would race, each made at its machine's next commit tick; when B's comes
# first the merge on A keeps B's version and drops the deletion.)
exec 3>>"$mnt_b/f.txt"
rm "$mnt_a/f.txt"
wait_on_b "the deletion of the open file" gone "$mnt_b/f.txt"
# Listed again without it, so that the kernel keeps a listing from before
# the conflict copy is made.
wait_on_b "the deletion of the open file in the listing" eval "! listed_on_b f.txt"
printf 'written on B\n' >&3
exec 3>&-
# The glob reads the root's listing, where the daemon made the copy.
conflict_copy() {
  local copy
  for copy in "$mnt_b"/f-conflict-*.txt; do
    [ -f "$copy" ] && [ "$(cat "$copy")" = "$(printf 'base\nwritten on B')" ] && return 0
  done
  return 1
}
wait_on_b "the conflict copy with B's bytes" conflict_copy

# A file new on A, opened on B as soon as B lists it (its size 0 then,
# the commit naming A's draft before B holds the draft's record): reads
# through that descriptor, and through the other opens B makes of the file
# meanwhile, never fail and never end short of the size fstat gives, and
# bring A's bytes.
head -c $((3 * 1048576 + 12345)) /dev/urandom >"$E2E_TMP/fresh.bin"
python3 - "$mnt_b/fresh.bin" "$E2E_TMP/fresh.bin" "$SYNC_LIMIT" >"$E2E_TMP/reader.out" 2>&1 <<'EOF_READER' &
import os, sys, time
path, expected_path, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
expected = open(expected_path, "rb").read()
deadline = time.time() + limit
while not os.path.exists(path):
    if time.time() > deadline:
        sys.exit("never listed")
    time.sleep(0.02)
fd = os.open(path, os.O_RDONLY)
reads = 0
while True:
    size = os.fstat(fd).st_size
    try:
        data = os.pread(fd, len(expected) + 4096, 0)
        other = os.open(path, os.O_RDONLY)
        try:
            os.read(other, 65536)
        finally:
            os.close(other)
    except OSError as error:
        sys.exit(f"read {reads} failed at size {size}: {error}")
    reads += 1
    if len(data) < size:
        sys.exit(f"read {reads} ended at {len(data)} of the {size} bytes fstat gave")
    if data != expected[:len(data)]:
        sys.exit(f"read {reads} gave other bytes than A's")
    if data == expected:
        break
    if time.time() > deadline:
        sys.exit(f"{len(data)} bytes after {reads} reads")
    time.sleep(0.05)
EOF_READER
reader=$!
E2E_PIDS+=("$reader")
cp "$E2E_TMP/fresh.bin" "$mnt_a/fresh.bin"
wait "$reader" || e2e_fail "B's reader of the new file: $(cat "$E2E_TMP/reader.out")
$(logs)"

# Creates and renames on B in the directory A keeps changing.
race_a() {
  local i=0
  while [ ! -e "$E2E_TMP/race-over" ]; do
    printf 'a %s\n' "$i" >"$mnt_a/race/a-$i.txt"
    [ "$i" -ge 2 ] && rm -f "$mnt_a/race/a-$((i - 2)).txt"
    mv "$mnt_a/race/a-$i.txt" "$mnt_a/race/a-$i.moved" 2>/dev/null || true
    i=$((i + 1))
    sleep 0.2
  done
}
race_a &
racer=$!
E2E_PIDS+=("$racer")
end=$((SECONDS + RACE_SECONDS))
i=0
while [ "$SECONDS" -lt "$end" ]; do
  timeout "$OP_LIMIT" sh -c "printf 'b\n' >'$mnt_b/race/b-$i.txt'" ||
    e2e_fail "a create on B hung or failed (b-$i.txt)
$(logs)"
  timeout "$OP_LIMIT" mv "$mnt_b/race/b-$i.txt" "$mnt_b/race/b-$i.moved" ||
    e2e_fail "a rename on B hung or failed (b-$i.txt)
$(logs)"
  timeout "$OP_LIMIT" ls "$mnt_b/race" >/dev/null || e2e_fail "a listing on B hung
$(logs)"
  i=$((i + 1))
done
touch "$E2E_TMP/race-over"
e2e_wait_exit "$racer" "$OP_LIMIT" || e2e_fail "A's side of the race failed"
[ "$i" -gt 0 ] || e2e_fail "B made no file during the race"
wait_on_b "its own last file" file_is "$mnt_b/race/b-$((i - 1)).moved" "b"
wait_on_b "the kept file" file_is "$mnt_b/race/keep.txt" "keep"
e2e_alive "$E2E_DAEMON_PID" || e2e_fail "daemon B ended
$(logs)"
echo "PASS"
