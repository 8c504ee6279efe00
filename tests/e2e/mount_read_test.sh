# Reads on a mounted drive whose files exist only on the loopback test
# server: files of sizes around the page and chunk edges read back equal to
# their sources and leave their names in their cache files' meta headers;
# a 100 MiB file read cold, then again from the cache with no new
# download; four concurrent readers of one cold file; reads at
# random offsets and past the end; a file's first read fetching the whole
# file in the background; a server stopped during a read giving an I/O
# error within the (shortened) read error time-out instead of a hang; and
# a blob the server answers 404 for failing its read with an I/O error,
# then its next open for a while.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

# The read time-outs, shortened: a read that cannot be served fails after
# READ_ERROR_TIMEOUT_MS, at the first failed download attempt after that
# (the downloader's own HTTP retries shortened too, so an attempt fails
# within a second).
READ_ERROR_TIMEOUT_MS=6000
READ_ACTIVE_TIMEOUT_MS=2000
# A reader sees the error only after the kernel's read-ahead requests and
# its own read failed one after the other, each within the time-out.
READER_ERROR_LIMIT_S=$((4 * READ_ERROR_TIMEOUT_MS / 1000 + 10))
# How long the background fetch of a whole file may take.
SEED_LIMIT_S=60

src="$E2E_TMP/src"
mkdir -p "$src/sizes"
for size in 0 1 16383 16384 16385 $((8 * 1048576 + 1)); do
  head -c "$size" /dev/urandom >"$src/sizes/f$size"
done
head -c $((100 * 1048576)) /dev/urandom >"$src/big"
head -c $((100 * 1048576)) /dev/urandom >"$src/seeded"
head -c $((20 * 1048576)) /dev/urandom >"$src/shared"
head -c $((3 * 1048576 + 12345)) /dev/urandom >"$src/random"
head -c $((40 * 1048576)) /dev/urandom >"$src/interrupted"
# A size no other file has: its blob name holds "-123457-".
head -c 123457 /dev/urandom >"$src/missing"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base" \
  --http "fuse-read-error-timeout-ms=$READ_ERROR_TIMEOUT_MS" \
  --http "fuse-read-active-timeout-ms=$READ_ACTIVE_TIMEOUT_MS" \
  --http retry-base-delay-ms=100 --http retry-max-delay-ms=200

control() {
  curl -sS -X "$1" "$E2E_ORIGIN/_control/$2" "${@:3}"
}
# The downloads the server served since the record was cleared.
downloads() {
  control GET requests | grep -o '"route":"\(blob\|chunk\|storage_get\)"' | wc -l
}
drop_kernel_caches() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
}
sha() {
  sha256sum <"$1" | cut -d' ' -f1
}

# ---- Whole files of every size read back equal.
for file in "$src"/sizes/*; do
  name=$(basename "$file")
  e2e_assert_eq "$(sha "$E2E_MNT/sizes/$name")" "$(sha "$file")" "sha256 of $name"
done

# ---- Each file read leaves its name in its cache file's meta header
#      (bytes 80 to 335, NUL-padded); the meta files lie in the database's
#      directory.
stored_names=$(find "$E2E_DB/cache" -type f -exec sh -c \
  'for meta; do dd if="$meta" bs=1 skip=80 count=256 status=none | tr -d "\0"; echo; done' sh {} +)
for file in "$src"/sizes/*; do
  name=$(basename "$file")
  [ -s "$file" ] || continue # no content, no cache file
  grep -qxF "$name" <<<"$stored_names" || e2e_fail "no meta header holds the name $name: $stored_names"
done

# ---- Cold, then warm from the cache with nothing downloaded.
dd if="$E2E_MNT/big" of="$E2E_TMP/big.copy" bs=1M status=none || e2e_fail "cold dd of big"
cmp -s "$E2E_TMP/big.copy" "$src/big" || e2e_fail "cold dd of big differs"
control DELETE requests >/dev/null
drop_kernel_caches
dd if="$E2E_MNT/big" of="$E2E_TMP/big.copy" bs=1M status=none || e2e_fail "warm dd of big"
cmp -s "$E2E_TMP/big.copy" "$src/big" || e2e_fail "warm dd of big differs"
e2e_assert_eq "$(downloads)" "0" "downloads of a warm read"
rm -f "$E2E_TMP/big.copy"

# ---- Four readers of one cold file at once.
pids=()
for i in 1 2 3 4; do
  cat "$E2E_MNT/shared" >"$E2E_TMP/shared.$i" &
  pids+=($!)
done
for i in 1 2 3 4; do
  wait "${pids[$((i - 1))]}" || e2e_fail "concurrent cat $i failed"
  cmp -s "$E2E_TMP/shared.$i" "$src/shared" || e2e_fail "concurrent cat $i differs"
  rm -f "$E2E_TMP/shared.$i"
done

# ---- Random offsets and lengths, some reaching past the end, and reads
#      beyond it.
size=$(stat -c '%s' "$src/random")
for _ in $(seq 1 25); do
  offset=$(((RANDOM * 32768 + RANDOM) % (size + 1000)))
  count=$((RANDOM % 300000 + 1))
  got=$(dd if="$E2E_MNT/random" iflag=skip_bytes,count_bytes skip="$offset" count="$count" bs=65536 status=none |
    sha256sum | cut -d' ' -f1)
  want=$(dd if="$src/random" iflag=skip_bytes,count_bytes skip="$offset" count="$count" bs=65536 status=none |
    sha256sum | cut -d' ' -f1)
  e2e_assert_eq "$got" "$want" "dd of $count bytes at $offset"
done
e2e_assert_eq "$(dd if="$E2E_MNT/random" iflag=skip_bytes skip=$((size + 5)) bs=4096 status=none | wc -c)" "0" \
  "a read past the end"
e2e_assert_eq "$(tail -c 10 "$E2E_MNT/random" | sha256sum)" "$(tail -c 10 "$src/random" | sha256sum)" "the last bytes"

# ---- One read of a cold file fetches all of it in the background.
control DELETE requests >/dev/null
head -c 1 "$E2E_MNT/seeded" >/dev/null || e2e_fail "first read of seeded"
fetched=0
for _ in $(seq 1 $((SEED_LIMIT_S * 10))); do
  fetched=$(control GET requests | grep -o '"body_bytes":[0-9]*' | cut -d: -f2 | awk '{ s += $1 } END { print s + 0 }')
  [ "$fetched" -ge $((100 * 1048576)) ] && break
  sleep 0.1
done
[ "$fetched" -ge $((100 * 1048576)) ] || e2e_fail "only $fetched bytes of seeded fetched after its first read"
# The server records a download once it has sent it; the last pages reach
# the cache file a moment later.
e2e_wait_until e2e_fully_cached "$E2E_DB" seeded ||
  e2e_fail "seeded is not whole in the cache: $(e2e_cache_pages "$E2E_DB" | grep ' seeded$')"
control DELETE requests >/dev/null
drop_kernel_caches
e2e_assert_eq "$(sha "$E2E_MNT/seeded")" "$(sha "$src/seeded")" "sha256 of seeded"
e2e_assert_eq "$(downloads)" "0" "downloads of the seeded file"

# ---- A blob the server answers 404 for: the read fails, then the open.
control POST faults -d '{"route":"any","path_contains":"-123457-","count":-1,"action":"status","status":404}' \
  >/dev/null
exec 3<"$E2E_MNT/missing" || e2e_fail "the first open of missing failed"
if err=$(cat <&3 2>&1 >/dev/null); then e2e_fail "a read of a blob answered 404 succeeded"; fi
exec 3<&-
case "$err" in *"Input/output error"*) ;; *) e2e_fail "read of missing: $err" ;; esac
if (exec 4<"$E2E_MNT/missing") 2>/dev/null; then e2e_fail "missing opened again within 30 s of its 404"; fi
control DELETE faults >/dev/null

# ---- The server stops during a read: an I/O error within the error
#      time-out, never a hang.
control POST faults -d '{"route":"any","path_contains":"-41943040-","count":-1,"action":"rate","bytes_per_sec":1048576}' \
  >/dev/null
control DELETE requests >/dev/null
start=$(date +%s%N)
cat "$E2E_MNT/interrupted" >/dev/null 2>"$E2E_TMP/interrupted.err" &
reader=$!
# The server stops once a download for the reader is under way.
reading() {
  e2e_alive "$reader" || e2e_fail "the read of interrupted ended early: $(cat "$E2E_TMP/interrupted.err")"
  e2e_server_began storage_get
}
e2e_wait_until reading || e2e_fail "no download began for the read: $(control GET requests)"
kill -TERM "${E2E_PIDS[0]}"  # the server
if e2e_wait_exit "$reader" "$READER_ERROR_LIMIT_S"; then e2e_fail "a read across the server's stop succeeded"; fi
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
grep -q "Input/output error" "$E2E_TMP/interrupted.err" ||
  e2e_fail "read across the server's stop: $(cat "$E2E_TMP/interrupted.err")"
echo "the interrupted read failed after ${elapsed_ms} ms"
