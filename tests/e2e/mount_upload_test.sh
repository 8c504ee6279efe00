# Uploads through a mounted drive: a 20 MiB file written through the mount
# ends on the server as three chunks, the 8 MiB slices of the file (length
# and MD5 as md5sum gives them), with no more presigns in flight at once
# than chunks (one each);
# a committed 20 MiB file cached nowhere, one page of it rewritten through
# the mount, ends with all its chunks on the server, its untouched bytes
# fetched from the server first.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

UPLOAD_LIMIT=${UPLOAD_LIMIT:-90}  # seconds the uploads may take

src="$E2E_TMP/src"
mkdir -p "$src"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$src/committed.bin"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"

chunk_dir() {
  find "$E2E_SERVER_ROOT" -type d -path '*/chunk' | head -n 1
}

# The "<length>-<md5>" names of the 8 MiB slices of FILE, one a line.
slice_names() {
  local file=$1 size index=0
  size=$(stat -c '%s' "$file")
  while [ $((index * 8388608)) -lt "$size" ]; do
    local length=$((size - index * 8388608))
    [ "$length" -gt 8388608 ] && length=8388608
    printf '%s-%s\n' "$length" "$(tail -c +$((index * 8388608 + 1)) "$file" | head -c "$length" | md5sum | cut -d' ' -f1)"
    index=$((index + 1))
  done
}

# Waits until the server holds a chunk under every name of NAMES (a file).
wait_for_chunks() {
  local names=$1 what=$2 waited=0
  while :; do
    local dir missing=0
    dir=$(chunk_dir)
    while IFS= read -r name; do
      [ -n "$dir" ] && [ -f "$dir/$name.data" ] || missing=1
    done <"$names"
    [ "$missing" = 0 ] && return 0
    [ "$waited" -lt $((UPLOAD_LIMIT * 10)) ] || e2e_fail "$what: chunks missing after ${UPLOAD_LIMIT}s: $(cat "$names")"
    sleep 0.1
    waited=$((waited + 1))
  done
}

requests() {
  curl -fsS "$E2E_ORIGIN/_control/requests"
}

# A new 20 MiB file written through the mount.
head -c $((20 * 1024 * 1024)) /dev/urandom >"$E2E_TMP/new.bin"
curl -fsS -X DELETE "$E2E_ORIGIN/_control/requests" >/dev/null
cp "$E2E_TMP/new.bin" "$E2E_MNT/new.bin"
slice_names "$E2E_TMP/new.bin" >"$E2E_TMP/new.names"
e2e_assert_eq "$(wc -l <"$E2E_TMP/new.names")" "3" "slices of 20 MiB"
wait_for_chunks "$E2E_TMP/new.names" "the written file"
dir=$(chunk_dir)
while IFS= read -r name; do
  e2e_assert_eq "$(stat -c '%s' "$dir/$name.data")" "${name%%-*}" "length of chunk $name"
  e2e_assert_eq "$(md5sum <"$dir/$name.data" | cut -d' ' -f1)" "${name#*-}" "MD5 of chunk $name"
done <"$E2E_TMP/new.names"
peak=$(requests | python3 -c 'import json, sys; print(json.load(sys.stdin)["peak_in_flight"].get("presign", 0))')
[ "$peak" -le 3 ] || e2e_fail "$peak presigns in flight at once for 3 chunks"

# The committed file, cached nowhere: one whole page (at 9 MiB) rewritten,
# the rest comes from the server before the chunks go up.
curl -fsS -X DELETE "$E2E_ORIGIN/_control/requests" >/dev/null
head -c 16384 /dev/urandom >"$E2E_TMP/page"
dd if="$E2E_TMP/page" of="$E2E_MNT/committed.bin" bs=16384 seek=576 count=1 conv=notrunc status=none ||
  e2e_fail "the rewrite failed: $(e2e_log_lines "$E2E_LOG" info | tail -n 25)"
cp "$src/committed.bin" "$E2E_TMP/expected.bin"
dd if="$E2E_TMP/page" of="$E2E_TMP/expected.bin" bs=16384 seek=576 count=1 conv=notrunc status=none
slice_names "$E2E_TMP/expected.bin" >"$E2E_TMP/expected.names"
wait_for_chunks "$E2E_TMP/expected.names" "the rewritten file"
record=$(requests)
python3 - "$record" <<'EOF' || e2e_fail "the committed bytes were not fetched before the first upload"
import json, sys
requests = json.loads(sys.argv[1])["requests"]
gets = [r for r in requests if r["route"] in ("blob", "storage_get")]
puts = [r for r in requests if r["route"] == "storage_put"]
assert gets and puts, (len(gets), len(puts))
assert min(r["start_ms"] for r in gets) <= min(r["start_ms"] for r in puts)
EOF
cmp "$E2E_MNT/committed.bin" "$E2E_TMP/expected.bin" ||
  e2e_fail "the rewritten file reads back differently: $(e2e_log_lines "$E2E_LOG" info | tail -n 40)"
echo "PASS"
