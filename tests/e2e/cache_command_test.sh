# The cache command through the built program against a daemon started
# with "start --use-libfuse" on a drive of the loopback test server: a file
# read through the volume shows up in info as safe to clear, recover finds
# its cache file without the daemon's help, clear deletes it, and the
# settings are read and written through the daemon.
. "$(dirname "$0")/mount_lib.sh"

[ -n "${VEMRAFS_BIN:-}" ] || e2e_fail "VEMRAFS_BIN is not set"
e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"

DB="$E2E_TMP/db"
MNT="$E2E_TMP/mnt"
# The cache manager finds new cache files at its next rescan (10 s).
E2E_CHANGE_LIMIT=40
export SPDLOG_LEVEL=off

vemrafs() { "$VEMRAFS_BIN" -d "$DB" "$@"; }

# expect CODE TEXT ARGS...: vemrafs ARGS... exits with CODE and prints TEXT.
expect() { e2e_expect_output "$1" "$2" vemrafs "${@:3}"; }

# True when info lists readme.txt as safe to clear.
readme_is_clearable() {
  grep -q $'^clearable\t.*\treadme.txt$' <<<"$(vemrafs cache info --raw 2>/dev/null)"
}

vemrafs init >/dev/null || e2e_fail "init failed"
vemrafs config:drive 1 --create --remote "$E2E_ORIGIN/e2e/Drive" --user e2e@example.com >/dev/null ||
  e2e_fail "config:drive failed"
mkdir -p "$MNT"
vemrafs mount 1 work "$MNT" >/dev/null || e2e_fail "mount could not be stored"

# The daemon's actions need the daemon.
out=$(vemrafs cache info 2>&1) && e2e_fail "info ran without a daemon: $out"
grep -q "No VemraFS instance is currently running." <<<"$out" || e2e_fail "info without a daemon printed: $out"

e2e_start_daemon "$DB" --use-libfuse
out=$(vemrafs status) || e2e_fail "status failed: $out"
[[ "$out" == *"$E2E_DAEMON_PID"* ]] || e2e_fail "status does not name the daemon $E2E_DAEMON_PID: $out"
e2e_wait_until e2e_is_mounted "$MNT/work" || e2e_fail "the drive was not mounted"

[ "$(cat "$MNT/work/readme.txt")" = hello ] || e2e_fail "the volume does not show readme.txt"
e2e_wait_until readme_is_clearable || e2e_fail "info does not list readme.txt: $(vemrafs cache info --raw 2>&1)"
info=$(vemrafs cache info 2>&1) || e2e_fail "info failed: $info"
for title in "Unlinked (clear with --unlinked)" "Safe to clear" "In use" "Pinned"; do
  grep -q "^$title " <<<"$info" || e2e_fail "info lacks the table $title: $info"
done
grep -q '^TOTAL (1 files) ' <<<"$info" || e2e_fail "info lacks the total of one file: $info"
# status: how much of the files' bytes is on disk, in percent; readme.txt
# was read, folder/inner.txt not yet.
expect 0 "100" cache status 1 /readme.txt
expect 0 "0" cache status 1 /folder
expect 1 "Failed to get cached percentage" cache status 1 /no-such-file
out=$(vemrafs cache show 2>&1) || e2e_fail "show failed: $out"
[[ "$out" =~ ^"On disk: "[0-9.]+" "(bytes|kiB|MiB)$'\n'"Counted against max-size: "[0-9.]+" "(bytes|kiB|MiB)" of 25600 MiB"$ ]] ||
  e2e_fail "show printed: $out"

# Recovery reads the cache directories even while the daemon runs.
out=$(vemrafs cache recover 2>&1) || e2e_fail "recover failed: $out"
grep -q '^  Total cache files: 1$' <<<"$out" || e2e_fail "recover did not see the cache file: $out"
[ -d "$DB/recovery" ] || e2e_fail "recover made no recovery directory"

out=$(vemrafs cache clear 2>&1) || e2e_fail "clear failed: $out"
[[ "$out" =~ ^"Cache cleared: "[0-9] ]] || e2e_fail "clear printed: $out"
! readme_is_clearable || e2e_fail "readme.txt is still listed after clear"
[ "$(cat "$MNT/work/readme.txt")" = hello ] || e2e_fail "readme.txt cannot be read again after clear"
[ "$(cat "$MNT/work/folder/inner.txt")" = inside ] || e2e_fail "the volume does not show folder/inner.txt"
expect 0 "100" cache status 1 /folder
expect 0 "100" cache status 1 /Folder/Inner.txt

# What was just written and read counts at once, not after the daemon's
# next look at the cache directories (10 s): the change reaches the cache
# manager through the main loop, which a loaded machine may hold up for a
# moment.
head -c $((3 * 1048576)) /dev/urandom >"$MNT/work/fresh.bin"
sync "$MNT/work/fresh.bin"
shows_fresh_write() {
  size=$(vemrafs cache show 2>&1)
  [[ "$size" =~ ^"On disk: "([0-9]+)[0-9.]*" MiB"$'\n'"Counted against max-size: "([0-9]+)[0-9.]*" MiB of" ]] &&
    [ "${BASH_REMATCH[1]}" -ge 3 ] && [ "${BASH_REMATCH[2]}" -ge 3 ]
}
E2E_CHANGE_LIMIT=3 e2e_wait_until shows_fresh_write || e2e_fail "show right after a 3 MiB write printed: $size"
grep -q $'\tfresh.bin$' <<<"$(vemrafs cache info --raw 2>&1)" ||
  e2e_fail "info right after a write does not list it: $(vemrafs cache info --raw 2>&1)"

# The settings go through the daemon's transaction.
expect 0 "Cache config updated: clear-ratio 0.5" cache set clear-ratio 0.5
expect 0 "Clear ratio: 0.5" cache get clear-ratio
expect 1 "Failed to get root dir" cache get root-dir
