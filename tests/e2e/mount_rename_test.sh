# Renaming and removing on a mounted drive: mv to a new name and over an
# existing file (replaced), mv -T of a folder over a folder that is not
# empty refused, rm, rmdir of an empty folder and of one that is not
# empty refused; a rename to a name other systems cannot show prints one
# unsafe-name warning, a rename away from such a name none.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

src="$E2E_TMP/src"
mkdir -p "$src/moving/deep" "$src/target/inner" "$src/full"
printf 'first\n' >"$src/a"
printf 'old\n' >"$src/old"
printf 'new\n' >"$src/new"
printf 'deep\n' >"$src/moving/deep/file"
printf 'kept\n' >"$src/target/inner/file"
printf 'full\n' >"$src/full/file"
printf 'unsafe\n' >"$src/u:v"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
m=$E2E_MNT

# Entries are followed by their inode numbers, which a move keeps.
ino() { stat -c '%i' "$1"; }

a=$(ino "$m/a")
mv "$m/a" "$m/b"
[ -e "$m/a" ] && e2e_fail "the old name is still there"
e2e_assert_eq "$(ino "$m/b")" "$a" "the renamed file"

new=$(ino "$m/new")
mv -f "$m/new" "$m/old"
[ -e "$m/new" ] && e2e_fail "the moved file is still there"
e2e_assert_eq "$(ino "$m/old")" "$new" "the replacing file"

e2e_expect_failure "Directory not empty" mv -T "$m/moving" "$m/target"
[ -f "$m/target/inner/file" ] || e2e_fail "the target folder changed in the refused move"
[ -f "$m/moving/deep/file" ] || e2e_fail "the source folder changed in the refused move"

rm "$m/b"
[ -e "$m/b" ] && e2e_fail "rm left the file"
mkdir "$m/hollow"
rmdir "$m/hollow"
[ -e "$m/hollow" ] && e2e_fail "rmdir left the folder"
e2e_expect_failure "Directory not empty" rmdir "$m/full"
[ -f "$m/full/file" ] || e2e_fail "the refused rmdir changed the folder"

# The warnings arrive in the order of the renames: once the second unsafe
# rename's warning is printed, one for the rename in between would be too.
mv "$m/old" "$m/x:y"
e2e_assert_eq "$(ino "$m/x:y")" "$new" "the file under its unsafe name"
mv "$m/u:v" "$m/plain"
mv "$m/plain" "$m/p:q"
e2e_wait_for_line "$E2E_EVENTS" 'unsafe name warning .*basename="p:q"' "$E2E_EVENTS_PID" "the event client" \
  "$E2E_EVENTS"
warnings=$(grep '^unsafe name warning' "$E2E_EVENTS" | sed 's/ parent_path=.*//')
e2e_assert_eq "$warnings" 'unsafe name warning drive=1 op="rename" basename="x:y"
unsafe name warning drive=1 op="rename" basename="p:q"' "the unsafe-name warnings"
echo PASS
