# Extended attributes on a mounted drive: a user attribute set and dumped
# without the system's own names; the 16-byte id of a folder made by
# mkdir read by name; a synchronised value of 4,096 bytes stored and one of
# 4,097 refused; removing an absent name refused; a short buffer, an
# exclusive create and a replace of an absent name refused through the
# system calls; and, with the server stopped, the Finder information of a
# file that cannot be read, and a local attribute stored without a change
# of the drive's local patch.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse
command -v setfattr >/dev/null && command -v getfattr >/dev/null || e2e_fail "setfattr and getfattr are missing (scripts/deps installs attr)"
command -v mdb_dump >/dev/null || e2e_fail "mdb_dump is missing (scripts/deps installs lmdb-utils)"

src="$E2E_TMP/src"
mkdir -p "$src/folder"
printf 'file\n' >"$src/file"
head -c 100000 /dev/urandom >"$src/uncached"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
m=$E2E_MNT
db=$E2E_DB
server_pid=${E2E_PIDS[0]}

setfattr -n user.k -v v "$m/file"
dump=$(getfattr --absolute-names -d -m - "$m/file")
grep -qx 'user.k="v"' <<<"$dump" || e2e_fail "user.k is not listed: $dump"
grep -q 'dev\.vemrafs\.' <<<"$dump" && e2e_fail "a system name is listed: $dump"

mkdir "$m/made"
e2e_assert_eq "$(getfattr --absolute-names -n dev.vemrafs.uuid --only-values "$m/made" | wc -c)" "16" "the new folder's id"
getfattr --absolute-names -d -m - "$m/made" | grep -q 'dev\.vemrafs\.' && e2e_fail "the folder's id is listed"

largest=$(head -c 4096 /dev/zero | tr '\0' 'a')
setfattr -n user.big -v "$largest" "$m/file"
e2e_assert_eq "$(getfattr --absolute-names -n user.big --only-values "$m/file" | wc -c)" "4096" "the largest synchronised value"
e2e_expect_failure "Argument list too long" setfattr -n user.big -v "${largest}a" "$m/file"
e2e_expect_failure "No such attribute" setfattr -x user.absent "$m/file"
setfattr -x user.k "$m/file"
e2e_expect_failure "No such attribute" getfattr --absolute-names -n user.k "$m/file"

# What getfattr and setfattr cannot show: a buffer shorter than the value,
# and the create and replace flags.
python3 - "$m/file" <<'EOF' || e2e_fail "the system calls got other answers"
import ctypes, errno, os, sys

path = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
libc.getxattr.restype = ctypes.c_ssize_t
libc.getxattr.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t]
buffer = ctypes.create_string_buffer(16)
if libc.getxattr(path.encode(), b"user.big", buffer, 16) != -1 or ctypes.get_errno() != errno.ERANGE:
    sys.exit("a 16-byte buffer for a 4096-byte value: %s" % os.strerror(ctypes.get_errno()))
for name, flags, expected in [("user.big", os.XATTR_CREATE, errno.EEXIST),
                              ("user.none", os.XATTR_REPLACE, errno.ENODATA)]:
    try:
        os.setxattr(path, name, b"x", flags)
        sys.exit("%s with flags %d succeeded" % (name, flags))
    except OSError as error:
        if error.errno != expected:
            sys.exit("%s with flags %d: %s" % (name, flags, error))
os.setxattr(path, "user.none", b"x", os.XATTR_CREATE)
os.setxattr(path, "user.none", b"y", os.XATTR_REPLACE)
if os.getxattr(path, "user.none") != b"y":
    sys.exit("the replaced value differs")
EOF

# The server goes. The drive counts as online until its reconnects have
# failed for a while; "uncached" is looked up for the first time only
# after that, so it is watched as a file that cannot be read.
kill -TERM "$server_pid"
e2e_wait_exit "$server_pid" || true
e2e_wait_for_line "$E2E_LOG" '.*status ERROR_NETWORK' "$E2E_DAEMON_PID" "the daemon" "$E2E_LOG"
e2e_assert_eq "$(getfattr --absolute-names -n com.apple.FinderInfo --only-values "$m/uncached" | head -c 8)" "brokMACS" \
  "the Finder information of a file that cannot be read"
e2e_assert_eq "$(getfattr --absolute-names -n com.apple.FinderInfo --only-values "$m/uncached" | wc -c)" "32" "its length"

# Offline, nothing else changes the drive's record (which holds the local
# patch): a local attribute leaves it as it is, a synchronised one does not.
drives() { mdb_dump -s drives "$db"; }
before=$(drives)
setfattr -n com.apple.quarantine -v 0081 "$m/file"
e2e_assert_eq "$(getfattr --absolute-names -n com.apple.quarantine --only-values "$m/file")" "0081" "the local attribute"
[ "$(drives)" = "$before" ] || e2e_fail "the local attribute changed the drive's record"
setfattr -n user.offline -v 1 "$m/file"
[ "$(drives)" != "$before" ] || e2e_fail "the synchronised attribute left the local patch as it was"
echo PASS
