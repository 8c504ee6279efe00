# The cache manager on a mounted drive: after reading three files that
# exist only on the server, "cache info" (the daemon's view of its cache
# state) lists each of them with bytes cached, under its path from the
# drive's root, and its total counts them. The manager finds new cache
# files at its periodic rescan, so info is asked for again until they show
# or the limit passes.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

# How long the rescan and the peek that follows may take to show them.
INFO_LIMIT_SECONDS=40

src="$E2E_TMP/src"
mkdir -p "$src/music"
head -c 200000 /dev/urandom >"$src/alpha.bin"
head -c 50000 /dev/urandom >"$src/music/beta.bin"
printf 'gamma\n' >"$src/gamma.txt"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"

for path in alpha.bin music/beta.bin gamma.txt; do
  cmp -s "$src/$path" "$E2E_MNT/$path" || e2e_fail "reading $path gave other bytes"
done

# A size text of the info's size column ("812 bytes", "195.31 kiB").
SIZE_TEXT='[0-9][0-9.]* (bytes|[kMGT]iB)'

# Whether the info has a row "path size" whose path is the file's path
# from the drive's root and whose size column holds a size.
row_cached() {
  grep -Eq "^/?$2 +$SIZE_TEXT" <<<"$1"
}

waited=0
while :; do
  info=$(e2e_vemrafs "$E2E_DB" cache info) || e2e_fail "cache info failed: $info"
  if row_cached "$info" alpha.bin && row_cached "$info" music/beta.bin && row_cached "$info" gamma.txt; then
    break
  fi
  e2e_alive "$E2E_DAEMON_PID" || e2e_fail "the daemon died: $(e2e_log_tail "$E2E_DB")"
  [ "$waited" -lt "$INFO_LIMIT_SECONDS" ] || e2e_fail "cache info does not list the three files as cached:
$info"
  sleep 1
  waited=$((waited + 1))
done

# The totals of the tables count the three files and their bytes.
files=$(printf '%s\n' "$info" | sed -n 's/^TOTAL (\([0-9]*\) files).*/\1/p' | awk '{ s += $1 } END { print s + 0 }')
e2e_assert_eq "$files" "3" "files counted in the totals"
grep -Eq "$SIZE_TEXT" <<<"$(grep -E '^TOTAL \([1-9][0-9]* files\)' <<<"$info")" ||
  e2e_fail "no total holds the cached bytes:
$info"

e2e_stop_mount
echo PASS
