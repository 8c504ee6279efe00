# test:sub_drives on a running daemon with two mounted drives.
#
# Drive 1 is a drive of the test server (readme.txt, folder/inner.txt);
# drive 2 a local drive made with `config:drive 2 --create --empty` and
# mounted beside it. `test:sub_drives splice-out 1 2 folder` makes drive 2's
# volume list "folder" with its file (and nothing else of drive 1), while
# drive 1's volume stays as it was.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

VIEW_LIMIT=${VIEW_LIMIT:-5}  # seconds the spliced tree may take to show
SUB_DRIVE=2

src="$E2E_TMP/src"
e2e_make_source "$src"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base" "$E2E_TMP/base-sub"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
master=$E2E_MNT
master_before=$(cd "$master" && find . | sort)

e2e_vemrafs_ok "$E2E_DB" config:drive "$SUB_DRIVE" --create --empty >/dev/null
out=$(e2e_vemrafs_ok "$E2E_DB" mount "$SUB_DRIVE" Sub "$E2E_TMP/base-sub")
sub="$E2E_TMP/base-sub/Sub"
e2e_is_mounted "$sub" || e2e_fail "drive $SUB_DRIVE is not mounted at $sub: $out"
[ -f "$sub/hello_vemrafs.txt" ] || e2e_fail "the new drive does not show hello_vemrafs.txt: $(ls "$sub")"

out=$(e2e_vemrafs_ok "$E2E_DB" test:sub_drives splice-out 1 "$SUB_DRIVE" folder)

has_spliced_folder() { [ -f "$sub/folder/inner.txt" ] && [ ! -e "$sub/hello_vemrafs.txt" ]; }
E2E_CHANGE_LIMIT=$VIEW_LIMIT e2e_wait_until has_spliced_folder ||
  e2e_fail "drive $SUB_DRIVE's volume does not show the spliced folder within ${VIEW_LIMIT}s: $(ls -R "$sub")
$out
$(e2e_log_tail "$E2E_DB")"
# (Drive 2 has no server to fetch the file's content from: only its
# listing is checked.)
e2e_assert_eq "$(ls "$sub/folder")" "inner.txt" "the spliced folder's listing"
e2e_assert_eq "$(ls "$sub")" "folder" "drive $SUB_DRIVE's listing"
e2e_assert_eq "$(cd "$master" && find . | sort)" "$master_before" "drive 1's volume after the splice"
e2e_assert_eq "$(cat "$master/folder/inner.txt")" "inside" "drive 1's file after the splice"

e2e_vemrafs_ok "$E2E_DB" unmount "$SUB_DRIVE" >/dev/null
e2e_stop_mount
