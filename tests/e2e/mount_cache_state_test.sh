# The cache manager on a mounted drive: after reading three files that
# exist only on the server, the fixture's dump of the cache state (printed
# on SIGUSR1) lists each of them with bytes cached, below the drive's root,
# which sums them. The manager finds new cache files at its periodic
# rescan, so the dump is asked for again until they show or the limit
# passes.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

# How long the rescan and the peek that follows may take to show them.
DUMP_LIMIT_SECONDS=40

src="$E2E_TMP/src"
mkdir -p "$src/music"
head -c 200000 /dev/urandom >"$src/alpha.bin"
head -c 50000 /dev/urandom >"$src/music/beta.bin"
printf 'gamma\n' >"$src/gamma.txt"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_fixture --drive Drive --base "$E2E_TMP/base"

for path in alpha.bin music/beta.bin gamma.txt; do
  cmp -s "$src/$path" "$E2E_MNT/$path" || e2e_fail "reading $path gave other bytes"
done

# The latest dump in the fixture's output, without its marker lines.
latest_dump() {
  awk '/^cache state$/ { dump = ""; inside = 1; next }
       /^end of cache state$/ { inside = 0; last = dump; next }
       inside { dump = dump $0 "\n" }
       END { printf "%s", last }' "$E2E_FIXTURE_OUT"
}

# A size text of the dump's cached column ("812 bytes", "195.31 kiB").
SIZE_TEXT='[0-9][0-9.]* (bytes|[kMGT]iB)'

# Whether the dump has a row "ino pin path cached [pinned]" whose path
# ends with the name and whose cached column holds a size.
row_cached() {
  printf '%s\n' "$1" | grep -Eq "[ /]$2 +$SIZE_TEXT"
}

waited=0
while :; do
  dumps_before=$(grep -c '^end of cache state$' "$E2E_FIXTURE_OUT" || true)
  kill -USR1 "$E2E_FIXTURE_PID"
  while [ "$(grep -c '^end of cache state$' "$E2E_FIXTURE_OUT" || true)" -le "$dumps_before" ]; do
    kill -0 "$E2E_FIXTURE_PID" 2>/dev/null || e2e_fail "the fixture died: $(tail -n 5 "$E2E_FIXTURE_OUT")"
    sleep 0.1
  done
  dump=$(latest_dump)
  if row_cached "$dump" alpha.bin && row_cached "$dump" music/beta.bin && row_cached "$dump" gamma.txt; then
    break
  fi
  [ "$waited" -lt "$DUMP_LIMIT_SECONDS" ] || e2e_fail "the dump does not list the three files as cached:
$dump"
  sleep 1
  waited=$((waited + 1))
done

# Every other row is the drive's root (or the drive's folder above
# them), and it counts their bytes too.
above=$(printf '%s\n' "$dump" | sed 1d | grep -Ev 'alpha|beta|gamma|music')
[ -n "$above" ] || e2e_fail "no row above the files:
$dump"
printf '%s\n' "$above" | grep -Eq "$SIZE_TEXT" || e2e_fail "the root holds no cached bytes:
$dump"

kill -TERM "$E2E_FIXTURE_PID"
e2e_wait_exit "$E2E_FIXTURE_PID" || e2e_fail "fixture exited $?"
echo PASS
