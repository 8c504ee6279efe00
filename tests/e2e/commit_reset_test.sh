# commit and reset on a running daemon with a mounted drive.
#
# A local drive (config:drive --create --empty, no remote, so nothing
# commits or syncs behind the script's back): a file made in the volume is
# gone from it soon after `reset 1`; a file made and committed with
# `commit 1` is gone after `reset 1 first-commit` while the first commit's
# hello_vemrafs.txt stays, and `reset 1 <that commit>` brings it back with
# its content. (A file's content is in the local patch once its close
# returns, but the release that follows may still stamp its modification
# time there after the commit, so the drive need not be clean after
# `commit`.)
#
# A drive of the test server on a daemon started without auto-commit: a
# file written in the volume and committed with `commit 1` reaches the
# server, the commit having triggered the push.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

# The cache finds new cache files at its rescans; a quick one finds the
# committed file's draft before the reset away from its commit, so that the
# cache's cleanup of files that left their trees always meets it.
export VEMRAFS_TEST_CACHE_DELAYS="rescan=200"

VIEW_LIMIT=${VIEW_LIMIT:-5}   # seconds a reset may take to show in the volume
PUSH_LIMIT=${PUSH_LIMIT:-30}  # seconds a commit may take to reach the server

listed() { grep -qxF "$2" <<<"$(ls "$1")"; }
not_listed() { ! listed "$@"; }

# Waits until the volume's listing shows (listed) or lacks (not_listed)
# NAME; fails with WHAT otherwise.
wait_listing() {
  local check=$1 name=$2 what=$3
  E2E_CHANGE_LIMIT=$VIEW_LIMIT e2e_wait_until "$check" "$E2E_MNT" "$name" ||
    e2e_fail "$what within ${VIEW_LIMIT}s: $(ls "$E2E_MNT" | tr '\n' ' ')
$(e2e_log_tail "$E2E_DB")"
}

# The 64-digit head that a commit or reset answer names.
head_of() {
  printf '%s\n' "$1" | sed -n 's/^\(New local_head\|local head set to\): \([0-9a-f]\{64\}\)$/\2/p' | head -n 1
}

# --- a local drive -------------------------------------------------------------

E2E_DB="$E2E_TMP/db-local"
e2e_vemrafs_ok "$E2E_DB" init >/dev/null
e2e_vemrafs_ok "$E2E_DB" config:drive "$E2E_DRIVE" --create --empty >/dev/null
e2e_launch_daemon "$E2E_DB" ""
mkdir -p "$E2E_TMP/base-local"
e2e_mount_drive "$E2E_DB" Local "$E2E_TMP/base-local"
listed "$E2E_MNT" hello_vemrafs.txt || e2e_fail "the new drive does not show hello_vemrafs.txt"

printf 'thrown away\n' >"$E2E_MNT/dropped.txt"
listed "$E2E_MNT" dropped.txt || e2e_fail "the new file is not listed"
out=$(e2e_vemrafs_ok "$E2E_DB" reset "$E2E_DRIVE")
[ -n "$(head_of "$out")" ] || e2e_fail "reset printed: $out"
wait_listing not_listed dropped.txt "the dropped file is still listed"

printf 'kept\n' >"$E2E_MNT/committed.txt"
out=$(e2e_vemrafs_ok "$E2E_DB" commit "$E2E_DRIVE")
committed=$(head_of "$out")
[ -n "$committed" ] || e2e_fail "commit printed: $out"

out=$(e2e_vemrafs_ok "$E2E_DB" reset "$E2E_DRIVE" first-commit)
first=$(head_of "$out")
[ -n "$first" ] && [ "$first" != "$committed" ] || e2e_fail "reset to the first commit printed: $out"
wait_listing not_listed committed.txt "the committed file is still listed after the reset to the first commit"
listed "$E2E_MNT" hello_vemrafs.txt || e2e_fail "hello_vemrafs.txt went with the reset"

out=$(e2e_vemrafs_ok "$E2E_DB" reset "$E2E_DRIVE" "$committed")
e2e_assert_eq "$(head_of "$out")" "$committed" "the head after the reset to the commit"
wait_listing listed committed.txt "the committed file is not back"
# A failed read shows what the daemon did with the file's cache file.
content=$(cat "$E2E_MNT/committed.txt" 2>&1) ||
  e2e_fail "the committed file cannot be read: $content
$(grep -aE 'unlinked|cache file|blob change' "$E2E_DB/vemrafs.log" | tail -n 20)
$(e2e_log_tail "$E2E_DB")"
e2e_assert_eq "$content" "kept" "the committed file's content"
e2e_stop_mount

# --- a drive of the test server, no auto-commit ------------------------------

src="$E2E_TMP/src"
e2e_make_source "$src"
e2e_start_server Drive "$src"
E2E_DB="$E2E_TMP/db-server"
e2e_vemrafs_ok "$E2E_DB" init >/dev/null
e2e_vemrafs_ok "$E2E_DB" config:drive "$E2E_DRIVE" --create --remote "$E2E_ORIGIN/e2e/Drive" --user "$E2E_USER" >/dev/null
e2e_launch_daemon "$E2E_DB" "" --no-auto-commit
E2E_CHANGE_LIMIT=$E2E_STARTUP_LIMIT e2e_wait_until e2e_in_step "$E2E_DB" ||
  e2e_fail "the drive did not sync within ${E2E_STARTUP_LIMIT}s: $(tail -n 5 "$E2E_DB.out")
$(e2e_log_tail "$E2E_DB")"
mkdir -p "$E2E_TMP/base-server"
e2e_mount_drive "$E2E_DB" Drive "$E2E_TMP/base-server"

printf 'pushed\n' >"$E2E_MNT/pushed.txt"
out=$(e2e_vemrafs_ok "$E2E_DB" commit "$E2E_DRIVE")
pushed=$(head_of "$out")
[ -n "$pushed" ] || e2e_fail "commit printed: $out"
remote_head_is() {
  grep -qE "^ *remote_head +$1\$" <<<"$(e2e_vemrafs "$E2E_DB" query)"
}
E2E_CHANGE_LIMIT=$PUSH_LIMIT e2e_wait_until remote_head_is "$pushed" ||
  e2e_fail "the commit did not reach the server within ${PUSH_LIMIT}s: $(e2e_vemrafs "$E2E_DB" query)
$(e2e_log_tail "$E2E_DB")"
e2e_stop_mount
echo "PASS"
