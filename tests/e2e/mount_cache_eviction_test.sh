# Eviction on a mounted drive with a 64 MiB cache and a short clean
# interval: after 200 MiB of files that exist only on the server are read
# in a known order, a clean brings the unpinned cache files down to at
# most 0.9 x 64 MiB, oldest access first, so the files read last stay:
# reading them again asks the server for nothing, while the first file
# read is downloaded again. A pinned file, read early, stays too.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

MAX_CACHE_MIB=64
TARGET_BYTES=$((MAX_CACHE_MIB * 1048576 * 9 / 10))
# The first clean runs FIRST_CLEAN_MS after the start (30 s without the
# cache manager's test hook), then every interval; the manager learns the
# files' sizes within its rescan (RESCAN_MS here, 10 s without the hook)
# and its 5 s peek. While the files are read the cache may hold them all
# (READ_CACHE_MIB): a clean in the middle of the reads would leave the cache
# anywhere under the maximum. The maximum comes down to MAX_CACHE_MIB once
# all are read, and the next clean takes the cache to its target.
FIRST_CLEAN_MS=5000
READ_CACHE_MIB=1024
RESCAN_MS=1000
export VEMRAFS_TEST_CACHE_DELAYS="rescan=$RESCAN_MS,first-clean=$FIRST_CLEAN_MS"
CLEAN_INTERVAL_MS=2000
CLEAN_LIMIT_SECONDS=90
FILE_COUNT=10
FILE_MIB=20

src="$E2E_TMP/src"
mkdir -p "$src"
for i in $(seq 1 "$FILE_COUNT"); do
  head -c $((FILE_MIB * 1048576)) /dev/urandom >"$src/file-$i.bin"
done
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
PINNED=file-2.bin
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --pin "$PINNED" \
  --cache "max-size=$READ_CACHE_MIB" --cache "clean-interval=$CLEAN_INTERVAL_MS"
db=$E2E_DB

# Bytes the committed cache files occupy on disk.
cache_bytes() {
  find "$db/cache" -name '*.data' -printf '%b\n' 2>/dev/null | awk '{ s += $1 * 512 } END { print s + 0 }'
}

# Downloads of blob bytes the server has served since the last clear.
clear_requests() {
  curl -sf -X DELETE "$E2E_ORIGIN/_control/requests" >/dev/null || e2e_fail "cannot clear the request record"
}
blob_requests() {
  curl -sf "$E2E_ORIGIN/_control/requests" | grep -o '/storage/[^"]*' | wc -l
}

for i in $(seq 1 "$FILE_COUNT"); do
  cmp -s "$src/file-$i.bin" "$E2E_MNT/file-$i.bin" || e2e_fail "reading file-$i.bin gave other bytes"
  # Distinct access times, in reading order.
  sleep 0.05
done
read_bytes=$(cache_bytes)
[ "$read_bytes" -gt "$TARGET_BYTES" ] || e2e_fail "only $read_bytes bytes cached after reading 200 MiB"
# A clean deletes by the sizes the manager knows: it must know the whole
# of every file read (the unpinned ones; "cache show" brings it up to date)
# before the maximum comes down, or it stops short of the target.
READ_MIB=$(((FILE_COUNT - 1) * FILE_MIB))
# The whole MiB of the size the clean weighs (empty while below 1 MiB).
manager_mib() {
  e2e_vemrafs "$db" cache show | sed -n 's/^Counted against max-size: \([0-9]*\)[0-9.]* MiB of .*/\1/p'
}
manager_knows_the_reads() { [ "$(manager_mib)" -ge $((READ_MIB - 1)) ] 2>/dev/null; }
e2e_wait_until manager_knows_the_reads ||
  e2e_fail "the cache manager counts $(manager_mib) MiB of the $READ_MIB MiB read"
e2e_vemrafs_ok "$db" cache set max-size "$MAX_CACHE_MIB" >/dev/null

# The pinned file is not part of the cache size and stays on top of it.
waited=0
while [ "$(cache_bytes)" -gt $((TARGET_BYTES + FILE_MIB * 1048576)) ]; do
  e2e_alive "$E2E_DAEMON_PID" || e2e_fail "the daemon died: $(e2e_log_tail "$db")"
  [ "$waited" -lt "$CLEAN_LIMIT_SECONDS" ] ||
    e2e_fail "the cache still holds $(cache_bytes) bytes after ${CLEAN_LIMIT_SECONDS}s (target $TARGET_BYTES)"
  sleep 1
  waited=$((waited + 1))
done

# The last two files read and the pinned one stay in the cache; the first
# does not.
clear_requests
for name in "file-$((FILE_COUNT - 1)).bin" "file-$FILE_COUNT.bin" "$PINNED"; do
  cmp -s "$src/$name" "$E2E_MNT/$name" || e2e_fail "reading $name again gave other bytes"
done
e2e_assert_eq "$(blob_requests)" "0" "downloads for the files read last and the pinned file"
# The kernel may still hold file-1's pages (an open of the same blob keeps
# them); they are its right bytes, but this asks about the daemon's cache.
dd if="$E2E_MNT/file-1.bin" iflag=nocache count=0 status=none
cmp -s "$src/file-1.bin" "$E2E_MNT/file-1.bin" || e2e_fail "reading file-1.bin again gave other bytes"
[ "$(blob_requests)" -gt 0 ] || e2e_fail "the first file read was not downloaded again"

e2e_stop_mount
echo PASS
