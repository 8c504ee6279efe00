# Following another machine's draft: two daemons, each with its own
# database, mount one drive. A writes other files and then a 40 MiB file;
# its uploads are slowed by the server's "rate" action and go one at a
# time, so A is still uploading when B reads the 40 MiB file. B's read
# asks A for the chunks it lacks through the server's peer chunk requests;
# A uploads those before its other work, so B's `cmp` succeeds while A
# still has chunks to upload, and every chunk B fetched had been uploaded
# by A before B asked the server for it.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

FOLLOW_LIMIT=${FOLLOW_LIMIT:-150}  # seconds B's read may take
SYNC_LIMIT=${SYNC_LIMIT:-60}       # seconds the file may take to show on B
RATE=$((4 * 1024 * 1024))          # bytes per second of each of A's uploads
CHUNK=8388608

src="$E2E_TMP/src"
mkdir -p "$src"
printf 'hello\n' >"$src/readme.txt"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base-a" "$E2E_TMP/base-b"
# One upload at a time on A, so that the order of its uploads is the order
# in which its pipeline starts them.
e2e_start_mount --drive Drive --base "$E2E_TMP/base-a" --http max-uploads=1
mnt_a=$E2E_MNT
log_a=$E2E_LOG
e2e_start_mount --drive Drive --base "$E2E_TMP/base-b"
mnt_b=$E2E_MNT
log_b=$E2E_LOG

logs() {
  [ -n "${KEEP_LOGS_AT:-}" ] && cp "$log_a" "$KEEP_LOGS_AT-a.log" && cp "$log_b" "$KEEP_LOGS_AT-b.log" &&
    cp "$E2E_TMP/server.err" "$KEEP_LOGS_AT-server.log"
  echo "--- A:"
  e2e_log_lines "$log_a" | tail -n 15
  echo "--- B:"
  e2e_log_lines "$log_b" | tail -n 15
}

requests() {
  curl -fsS "$E2E_ORIGIN/_control/requests"
}

# The "<length>-<md5>" names of the 8 MiB slices of FILE, one a line.
slice_names() {
  local file=$1 size index=0
  size=$(stat -c '%s' "$file")
  while [ $((index * CHUNK)) -lt "$size" ]; do
    local length=$((size - index * CHUNK))
    [ "$length" -gt "$CHUNK" ] && length=$CHUNK
    printf '%s-%s\n' "$length" "$(tail -c +$((index * CHUNK + 1)) "$file" | head -c "$length" | md5sum | cut -d' ' -f1)"
    index=$((index + 1))
  done
}

curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
  -d "{\"route\":\"storage_put\",\"action\":\"rate\",\"bytes_per_sec\":$RATE,\"count\":-1}" >/dev/null ||
  e2e_fail "the rate rule was not taken"
curl -fsS -X DELETE "$E2E_ORIGIN/_control/requests" >/dev/null

# A's other work: three files of ten chunks each, which A's pipeline would
# upload before the 40 MiB file (same size class, names that sort first).
: >"$E2E_TMP/other.names"
for name in a1 a2 a3; do
  head -c $((10 * CHUNK)) /dev/urandom >"$E2E_TMP/$name.bin"
  slice_names "$E2E_TMP/$name.bin" >>"$E2E_TMP/other.names"
  cp "$E2E_TMP/$name.bin" "$mnt_a/$name.bin"
done
head -c $((40 * 1024 * 1024)) /dev/urandom >"$E2E_TMP/big.bin"
slice_names "$E2E_TMP/big.bin" >"$E2E_TMP/big.names"
cp "$E2E_TMP/big.bin" "$mnt_a/big.bin"

big_on_b() {
  [ -f "$mnt_b/big.bin" ] && [ "$(stat -c '%s' "$mnt_b/big.bin")" = $((40 * 1024 * 1024)) ]
}
E2E_CHANGE_LIMIT=$SYNC_LIMIT e2e_wait_until big_on_b || e2e_fail "B never showed big.bin within ${SYNC_LIMIT}s
$(logs)"

chunk_dir() {
  find "$E2E_SERVER_ROOT" -type d -path '*/chunk' | head -n 1
}
# How many of the chunks named in NAMES (a file) the server holds.
chunks_held() {
  local dir count=0
  dir=$(chunk_dir)
  while IFS= read -r name; do
    [ -n "$dir" ] && [ -f "$dir/$name.data" ] && count=$((count + 1))
  done <"$1"
  echo "$count"
}
[ "$(chunks_held "$E2E_TMP/big.names")" -lt 5 ] ||
  e2e_fail "A had uploaded all of big.bin before B read it
$(logs)"

timeout "$FOLLOW_LIMIT" cmp "$mnt_b/big.bin" "$E2E_TMP/big.bin" ||
  e2e_fail "B's read of the file A is uploading failed or took over ${FOLLOW_LIMIT}s
$(logs)"
other_held=$(chunks_held "$E2E_TMP/other.names")
[ "$other_held" -lt "$(wc -l <"$E2E_TMP/other.names")" ] ||
  e2e_fail "A had uploaded all its other chunks before B's read ended: the chunks B asked for were not served first"

# Every chunk B fetched had been uploaded by A before B asked for it, and
# B fetched only chunks of the file.
record=$(requests)
python3 - "$record" "$E2E_TMP/big.names" <<'EOF' || e2e_fail "B fetched chunks A had not uploaded
$(logs)"
import json, re, sys
requests = json.loads(sys.argv[1])["requests"]
big = set(open(sys.argv[2]).read().split())
def name(r):
    m = re.search(r"/chunk/([0-9]+-[0-9a-f]{32})\.data", r["path"])
    return m.group(1) if m else None
uploaded = {}
for r in requests:
    if r["route"] == "storage_put" and 200 <= r["status"] < 300:
        uploaded[name(r)] = min(uploaded.get(name(r), r["end_ms"]), r["end_ms"])
gets = [r for r in requests if r["method"] == "GET" and r["route"] in ("chunk", "storage_get") and name(r)]
assert gets, "B fetched no chunk"
for r in gets:
    n = name(r)
    assert n in big, ("a chunk of another file was fetched", n)
    assert n in uploaded and uploaded[n] <= r["start_ms"], ("fetched before it was uploaded", n, r["start_ms"], uploaded.get(n))
assert not [r for r in requests if r["route"] == "blob" and r["method"] == "GET"], "B read a finished blob"
EOF
grep -q 'asked of ws#' "$E2E_TMP/server.err" "$E2E_TMP/server.out" ||
  e2e_fail "B asked no chunk of A through the server"
echo "PASS"
