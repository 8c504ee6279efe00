# Modes, times and attributes of a drive as Linux tools see them: a folder
# the test server imported has its search bits, an imported file shows the
# modification time of its source, the host's ACL and security-label
# attributes are refused as unsupported (so `sed -i` leaves none behind and
# `ls` shows no ACL mark), and an empty attribute value is refused rather
# than answered with success and then lost. A name that differs from a
# stored one in letter case only is no new file: an exclusive create of it
# fails with "File exists", and the daemon logs the twin once.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse
command -v setfattr >/dev/null && command -v getfattr >/dev/null || e2e_fail "setfattr and getfattr are missing (scripts/deps installs attr)"

src="$E2E_TMP/src"
mkdir -p "$src/folder"
printf 'one\ntwo\n' >"$src/folder/text"
touch -d '2020-02-03 04:05:06' "$src/folder/text"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
m=$E2E_MNT

e2e_assert_eq "$(stat -c %A "$m/folder")" "drwxrwxrwx" "the imported folder's mode"
e2e_assert_eq "$(stat -c %Y "$m/folder/text")" "$(stat -c %Y "$src/folder/text")" "the imported file's modification time"

e2e_expect_failure "Operation not supported" setfattr -n system.posix_acl_access -v 0x02000000 "$m/folder/text"
e2e_expect_failure "Operation not supported" setfattr -n security.selinux -v label "$m/folder/text"
sed -i 's/one/ONE/' "$m/folder/text" || e2e_fail "sed -i failed"
e2e_assert_eq "$(cat "$m/folder/text")" "ONE
two" "the file sed edited"
attributes=$(getfattr --absolute-names -d -m - "$m/folder/text" 2>&1)
printf '%s\n' "$attributes" | grep -q 'system\.\|security\.' && e2e_fail "sed -i left host attributes: $attributes"
ls -l "$m/folder/text" | grep -q '^-[rwx-]*+' && e2e_fail "ls shows an ACL mark: $(ls -l "$m/folder/text")"

e2e_expect_failure "Invalid argument" setfattr -n user.empty -v '""' "$m/folder/text"
setfattr -n user.kept -v value "$m/folder/text"
e2e_assert_eq "$(getfattr --absolute-names -n user.kept --only-values "$m/folder/text")" "value" "a stored value"

python3 -c 'import os, sys; os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)' "$m/folder/TEXT" \
  2>"$E2E_TMP/excl.err" && e2e_fail "an exclusive create of a case twin succeeded"
grep -q "FileExistsError" "$E2E_TMP/excl.err" || e2e_fail "an exclusive create of a case twin: $(cat "$E2E_TMP/excl.err")"
e2e_log_flushed
[ "$(grep -c 'the name differs in letter case only from the stored "text"' "$E2E_LOG")" = 1 ] ||
  e2e_fail "the case twin is not logged once: $(grep 'letter case' "$E2E_LOG")"
