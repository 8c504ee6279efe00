# Folder listings on a mounted drive after changes through the volume: the
# kernel keeps a folder's listing across opens, so each folder is listed
# twice before every change, and right after the change (no wait) lists
# exactly its new entries: a create, an unlink, a mkdir and an rmdir, a
# rename inside a folder, a rename of a file out of one folder into
# another, a rename over an existing file, and a rename of a folder into
# another folder (the moved folder listing what it held).
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

src="$E2E_TMP/src"
mkdir -p "$src/a" "$src/b" "$src/c"
printf 'one\n' >"$src/a/one"
printf 'two\n' >"$src/a/two"
printf 'three\n' >"$src/b/three"
printf 'over\n' >"$src/b/over"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"

# The folder's entries (the volume's own dot files aside), sorted, on one line.
entries() { ls "$E2E_MNT/$1" | sort | tr '\n' ' ' | sed 's/ $//'; }

# Lists every folder twice, so that the kernel keeps the listings from
# the first and serves the second from them.
list_all() {
  local folder
  for folder in "" a b c; do
    entries "$folder" >/dev/null
    entries "$folder" >/dev/null
  done
}

# Checks each "FOLDER=ENTRIES" pair; STEP names the change.
expect() {
  local step=$1 pair
  shift
  for pair in "$@"; do
    e2e_assert_eq "$(entries "${pair%%=*}")" "${pair#*=}" "after $step, the listing of '${pair%%=*}'"
  done
}

list_all
expect "the mount" "=a b c" "a=one two" "b=over three" "c="

printf 'new\n' >"$E2E_MNT/a/new"
expect "a create" "a=new one two"
list_all

rm "$E2E_MNT/a/one"
expect "an unlink" "a=new two"
list_all

mkdir "$E2E_MNT/a/sub"
expect "a mkdir" "a=new sub two" "a/sub="
list_all
rmdir "$E2E_MNT/a/sub"
expect "an rmdir" "a=new two"
list_all

mv "$E2E_MNT/a/new" "$E2E_MNT/a/renamed"
expect "a rename inside a folder" "a=renamed two"
list_all

mv "$E2E_MNT/a/two" "$E2E_MNT/b/two"
expect "a rename out of a folder into another" "a=renamed" "b=over three two"
list_all

mv "$E2E_MNT/a/renamed" "$E2E_MNT/b/over"
expect "a rename over an existing file" "a=" "b=over three two"
e2e_assert_eq "$(cat "$E2E_MNT/b/over")" "new" "the replaced file's content"
list_all

mv "$E2E_MNT/b" "$E2E_MNT/c/b"
expect "a rename of a folder into another" "=a c" "c=b" "c/b=over three two"
echo "PASS"
