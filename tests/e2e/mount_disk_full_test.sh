# A cache disk that is all but full: a copy larger than the free space fails with
# "No space left on device" (not an I/O error) without waiting out the
# write throttle again and again, and `status` says that the cache disk is
# full. The cache lies on a small tmpfs of the test's own.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

SMALL_MIB=8
COPY_MIB=30
# A full disk is reported within this many seconds: the write throttle's
# last measurement and one short wait for room.
FULL_LIMIT_S=10

e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"
small="$E2E_TMP/small"
mkdir -p "$small" "$E2E_TMP/base"
mount -t tmpfs -o "size=${SMALL_MIB}m" tmpfs "$small" || e2e_fail "no tmpfs for the cache"
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --cache "root-dir=$small"

head -c $((COPY_MIB * 1048576)) /dev/urandom >"$E2E_TMP/big"
# Something else fills the disk up to the last LEFT_KIB.
LEFT_KIB=256
free_kib=$(df --output=avail -k "$small" | tail -n 1 | tr -d ' ')
head -c $(((free_kib - LEFT_KIB) * 1024)) /dev/zero >"$small/filler" || e2e_fail "the filler did not fit"
# The daemon measures the free space again (every second on a disk this
# small) and logs what it found.
measured_full() { grep -q 'write throttle: cache disk free space 0MiB,' "$E2E_LOG"; }
E2E_CHANGE_LIMIT=$E2E_STARTUP_LIMIT e2e_wait_until measured_full ||
  e2e_fail "the daemon did not measure the filled disk within ${E2E_STARTUP_LIMIT}s: $(grep 'write throttle: cache disk' "$E2E_LOG" | tail -n 3)"
start=$(date +%s)
if cp "$E2E_TMP/big" "$E2E_MNT/big" 2>"$E2E_TMP/cp.err"; then e2e_fail "a copy larger than the cache disk succeeded"; fi
elapsed=$(($(date +%s) - start))
grep -q "No space left on device" "$E2E_TMP/cp.err" || e2e_fail "the full disk was reported as: $(cat "$E2E_TMP/cp.err")"
[ "$elapsed" -le "$FULL_LIMIT_S" ] || e2e_fail "the copy failed only after ${elapsed}s"
echo "the copy failed after ${elapsed}s"
out=$(e2e_vemrafs_ok "$E2E_DB" status)
grep -qx "  cache disk full" <<<"$out" || e2e_fail "status does not say the cache disk is full: $out"
