# Names and attributes on a mounted drive: the root is inode 1 and a
# directory; a committed file reports its size, its blocks of 256 KiB and
# the block size; names resolve in other letter case and through "^{..}"
# escapes; the volume's statistics count the drive's bytes in blocks of
# 256 KiB (a drive one 262,144-byte file larger shows one block fewer free,
# one 262,145-byte file larger two fewer); batched forgets after the
# kernel drops its caches leave the mount answering; and the mount log,
# decoded, pairs each operation with its reply.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse
MOUNT_LOG_BIN=${VEMRAFS_MOUNT_LOG_BIN:?the mount log reader}

# The drive: a committed 300,000-byte file in a folder, a name with a
# character other systems cannot show, and a long name.
src="$E2E_TMP/src"
mkdir -p "$src/dir"
head -c 300000 /dev/urandom >"$src/dir/file"
printf 'colon\n' >"$src/a:b"
printf 'long\n' >"$src/a-name-longer-than-fifteen-bytes"
e2e_start_server Drive "$src"

# Drives whose byte totals differ by exactly one 262,144-byte file and one
# 262,145-byte file from an empty one.
mkdir -p "$E2E_TMP/empty" "$E2E_TMP/one" "$E2E_TMP/two"
: >"$E2E_TMP/empty/nothing"
head -c 262144 /dev/urandom >"$E2E_TMP/one/block"
head -c 262145 /dev/urandom >"$E2E_TMP/two/block-and-a-byte"
e2e_start_server Empty "$E2E_TMP/empty"
e2e_start_server One "$E2E_TMP/one"
e2e_start_server Two "$E2E_TMP/two"
mkdir -p "$E2E_TMP/base"

free_blocks() {
  stat -f -c '%f' "$1"
}

log="$E2E_TMP/mount.log"
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --mount-log "$log"

e2e_assert_eq "$(stat -c '%i %F' "$E2E_MNT")" "1 directory" "the root"
e2e_assert_eq "$(stat -c '%s %b %B %o' "$E2E_MNT/dir/file")" "300000 586 512 262144" "a committed file"
e2e_assert_eq "$(stat -c '%i' "$E2E_MNT/DIR/File")" "$(stat -c '%i' "$E2E_MNT/dir/file")" "other letter case"
e2e_assert_eq "$(stat -c '%s' "$E2E_MNT/a^{3a}b")" "6" "an escaped name"
stat "$E2E_MNT/missing" >/dev/null 2>&1 && e2e_fail "a missing name resolved"

total=$(find "$src" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
e2e_assert_eq "$(stat -f -c '%S %b' "$E2E_MNT")" "262144 38146973" "block size and blocks"
e2e_assert_eq "$(free_blocks "$E2E_MNT")" "$((38146973 - (total + 262143) / 262144))" "free blocks"

# Every name the kernel learnt is forgotten in batches once it drops its
# caches; the daemon answers none of them and keeps serving.
find "$E2E_MNT" >/dev/null 2>&1 || true
for path in dir dir/file DIR/FILE a:b "a^{3a}b" a-name-longer-than-fifteen-bytes; do
  stat "$E2E_MNT/$path" >/dev/null
done
sync
echo 2 >/proc/sys/vm/drop_caches
# The kernel has sent the forgets; the mount log records each as it is
# handled.
forgotten() { grep -q '^forget drive=[0-9]* ino=[0-9]* -> reply ' <<<"$("$MOUNT_LOG_BIN" "$log" 2>/dev/null)"; }
e2e_wait_until forgotten || e2e_fail "no forget was handled: $(e2e_log_tail "$E2E_DB")"
e2e_alive "$E2E_DAEMON_PID" || e2e_fail "the daemon died after the forgets: $(e2e_log_tail "$E2E_DB")"
e2e_assert_eq "$(stat -c '%s' "$E2E_MNT/dir/file")" "300000" "a lookup after the forgets"
e2e_stop_mount

decoded=$("$MOUNT_LOG_BIN" "$log")
printf '%s\n' "$decoded" >"$E2E_TMP/mount.log.txt"
grep -q '^lookup drive=[0-9]* ino=[0-9]* name="a-name-longer-t" -> reply_entry ' <<<"$decoded" ||
  e2e_fail "no paired lookup of the long name cut at 15 bytes"
grep -q '^lookup drive=[0-9]* ino=[0-9]* name="missing" -> reply ENOENT ' <<<"$decoded" ||
  e2e_fail "no paired failed lookup"
grep -q '^getattr drive=[0-9]* ino=[0-9]* -> reply_attr ' <<<"$decoded" || e2e_fail "no paired getattr"
grep -q '^statfs drive=[0-9]* ino=[0-9]* -> reply_statfs ' <<<"$decoded" || e2e_fail "no paired statfs"
grep -q '^forget drive=[0-9]* ino=[0-9]* -> reply ' <<<"$decoded" || e2e_fail "no forget recorded"
if grep -q -- '-> (no reply)$' <<<"$decoded"; then
  e2e_fail "an operation without a reply: $(printf '%s\n' "$decoded" | grep -- '-> (no reply)$' | head -n 3)"
fi

# One block fewer for 262,144 more bytes, two fewer for 262,145.
e2e_start_mount --drive Empty --base "$E2E_TMP/base"
e2e_assert_eq "$(free_blocks "$E2E_MNT")" "38146973" "an empty drive"
e2e_stop_mount
e2e_start_mount --drive One --base "$E2E_TMP/base"
e2e_assert_eq "$(free_blocks "$E2E_MNT")" "38146972" "262,144 bytes"
e2e_stop_mount
e2e_start_mount --drive Two --base "$E2E_TMP/base"
e2e_assert_eq "$(free_blocks "$E2E_MNT")" "38146971" "262,145 bytes"
echo PASS
