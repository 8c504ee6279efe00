# Files and folders made and listed on a mounted drive: touch creates an
# empty file; mkdir refuses a name that exists in other letter case, and
# both refuse a 256-byte name; a new file's mode shows whether it is
# executable; emptying a committed file with ": >" empties it for the
# other clients too; an append open closed without a write changes
# nothing; "." and ".." of an empty folder; 1,000 entries listed by ls;
# a reader with a 4 KiB getdents buffer that deletes what it was given and
# adds names between calls meets each of 5,000 entries exactly once; and
# a name other platforms cannot use is created and reported (event 23).
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

src="$E2E_TMP/src"
mkdir -p "$src/empty-folder" "$src/thousand" "$src/five-thousand"
printf 'committed bytes\n' >"$src/committed"
printf 'append to me\n' >"$src/appended"
(cd "$src/thousand" && for i in $(seq 1 1000); do : >"t-$i"; done)
(cd "$src/five-thousand" && for i in $(seq 1 5000); do : >"f-$i"; done)
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base" "$E2E_TMP/other"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
MNT=$E2E_MNT
EVENTS=$E2E_EVENTS
DAEMON=$E2E_DAEMON_PID

# The message of a failing command, without the command's own prefix.
error_of() {
  local message
  if message=$("$@" 2>&1); then
    echo "succeeded"
  else
    printf '%s\n' "$message" | sed 's/.*: //' | head -n 1
  fi
}

# touch creates the file; setting its times is setattr's business.
touch "$MNT/n" 2>/dev/null || true
e2e_assert_eq "$(stat -c '%F %s' "$MNT/n")" "regular empty file 0" "touch"

mkdir "$MNT/A" || e2e_fail "mkdir A"
e2e_assert_eq "$(error_of mkdir "$MNT/a")" "File exists" "mkdir of a name in other letter case"
long=$(printf 'n%.0s' $(seq 1 256))
e2e_assert_eq "$(error_of touch "$MNT/$long")" "File name too long" "touch of a 256-byte name"
e2e_assert_eq "$(error_of mkdir "$MNT/$long")" "File name too long" "mkdir of a 256-byte name"

python3 - "$MNT" <<'EOF'
import os, sys
for name, mode in (("exec", 0o755), ("plain", 0o644)):
    os.close(os.open(os.path.join(sys.argv[1], name), os.O_CREAT | os.O_WRONLY, mode))
EOF
e2e_assert_eq "$(stat -c '%a' "$MNT/exec") $(stat -c '%a' "$MNT/plain")" "777 666" "modes of new files"

# An append open closed without writing leaves the file as it was.
python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND))' "$MNT/appended"
e2e_assert_eq "$(stat -c '%s' "$MNT/appended")" "13" "an append open without a write"

# Emptying a closed committed file: its size and modification time change
# here at once, and the change reaches the server.
before=$(stat -c '%Y' "$MNT/committed")
sleep 1
: >"$MNT/committed"
e2e_assert_eq "$(stat -c '%s' "$MNT/committed")" "0" "the emptied file"
[ "$(stat -c '%Y' "$MNT/committed")" -gt "$before" ] || e2e_fail "the emptied file kept its modification time"

e2e_assert_eq "$(ls -a "$MNT/empty-folder" | tr '\n' ' ')" ". .. " "an empty folder"
e2e_assert_eq "$(ls "$MNT/thousand" | wc -l)" "1000" "a folder of 1,000 entries"

# A reader that changes the folder between its calls.
python3 "$(dirname "$0")/getdents_churn.py" "$MNT/five-thousand" 4096 3 >"$E2E_TMP/churn.out" \
  2>"$E2E_TMP/churn.err" || e2e_fail "the getdents reader failed: $(tail -n 3 "$E2E_TMP/churn.err")"
grep '^f-' "$E2E_TMP/churn.out" | sort >"$E2E_TMP/churn.originals"
e2e_assert_eq "$(sort -u "$E2E_TMP/churn.originals" | wc -l)" "5000" "original entries met"
e2e_assert_eq "$(wc -l <"$E2E_TMP/churn.originals")" "5000" "original entries met once each"
[ "$(sort "$E2E_TMP/churn.out" | uniq -d | wc -l)" = "0" ] || e2e_fail "a name was given twice"

# Names other platforms cannot use: created as given, reported once each.
touch "$MNT/a:b" 2>/dev/null || true
[ -f "$MNT/a:b" ] || e2e_fail "a:b was not created"
mkdir "$MNT/p:q"
touch "$MNT/p:q/c*d" 2>/dev/null || true
[ -f "$MNT/p:q/c*d" ] || e2e_fail "p:q/c*d was not created"
waited=0
until [ "$(grep -c '^unsafe name warning' "$EVENTS")" -ge 3 ] || [ "$waited" -ge 100 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
e2e_assert_eq "$(grep '^unsafe name warning' "$EVENTS")" 'unsafe name warning drive=1 op="create" basename="a:b" parent_path=""
unsafe name warning drive=1 op="mkdir" basename="p:q" parent_path=""
unsafe name warning drive=1 op="create" basename="c*d" parent_path="p^{3a}q"' "the unsafe-name warnings"

# Another client of the drive sees what this one made and emptied.
e2e_start_mount --drive Drive --base "$E2E_TMP/other"
other_sees_changes() {
  [ "$(stat -c '%s' "$E2E_MNT/committed")" = "0" ] && [ -d "$E2E_MNT/A" ] && [ -f "$E2E_MNT/exec" ]
}
e2e_wait_until other_sees_changes || e2e_fail "the changes did not reach another client"

e2e_stop_mount
e2e_stop_mount "$DAEMON"
