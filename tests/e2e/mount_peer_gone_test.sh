# A read of a file whose only copy is another machine's draft, when that
# machine has gone away (its daemon killed while none of its uploads got
# through, as a laptop closed mid-upload), fails with an I/O error once the
# mount's read timeouts (shortened here through their settings: the wait of
# one download and the time an entry may retry) have passed; the reader is
# not left waiting for a peer that never comes back. The kernel may read
# the page once more after the first error, and that read waits out the
# timeout too.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

READ_TIMEOUT_MS=5000
# The reads of one `cat`, each ending at the timeout, plus the downloader's
# and the kernel's own turns on a loaded machine.
READ_LIMIT_MS=$((2 * READ_TIMEOUT_MS + 10000))
SYNC_LIMIT=60  # seconds the file may take to show on B

src="$E2E_TMP/src"
mkdir -p "$src"
printf 'hello\n' >"$src/readme.txt"
e2e_start_server Drive "$src"
# No upload of A ever reaches the server.
curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
  -d '{"route":"storage_put","action":"status","status":503,"count":-1}' >/dev/null ||
  e2e_fail "the failing-upload rule was not taken"
mkdir -p "$E2E_TMP/base-a" "$E2E_TMP/base-b"
e2e_start_mount --drive Drive --base "$E2E_TMP/base-a"
mnt_a=$E2E_MNT
pid_a=$E2E_DAEMON_PID
e2e_start_mount --drive Drive --base "$E2E_TMP/base-b" \
  --http "fuse-read-active-timeout-ms=$READ_TIMEOUT_MS" --http "fuse-read-error-timeout-ms=$READ_TIMEOUT_MS"
mnt_b=$E2E_MNT
now_ms() { echo $(($(date +%s%N) / 1000000)); }

SIZE=$((3 * 1024 * 1024))
head -c "$SIZE" /dev/urandom >"$E2E_TMP/draft.bin"
cp "$E2E_TMP/draft.bin" "$mnt_a/draft.bin" || e2e_fail "writing draft.bin on A failed"
draft_on_b() {
  [ -f "$mnt_b/draft.bin" ] && [ "$(stat -c '%s' "$mnt_b/draft.bin")" = "$SIZE" ]
}
E2E_CHANGE_LIMIT=$SYNC_LIMIT e2e_wait_until draft_on_b ||
  e2e_fail "B never showed draft.bin within ${SYNC_LIMIT}s
$(e2e_log_tail "$E2E_DB")"
[ -z "$(find "$E2E_SERVER_ROOT" -path '*/chunk/*' -name "${SIZE}-*" 2>/dev/null)" ] ||
  e2e_fail "a chunk of draft.bin reached the server"

# A goes away without a word; its dead volume is unmounted at the end.
kill -KILL "$pid_a"
e2e_wait_gone "$pid_a" || e2e_fail "A did not end on SIGKILL"

start=$(now_ms)
if timeout 300 cat "$mnt_b/draft.bin" >/dev/null 2>"$E2E_TMP/read.err"; then
  e2e_fail "reading the draft of a machine that is gone succeeded"
fi
elapsed=$(($(now_ms) - start))
grep -q "Input/output error" "$E2E_TMP/read.err" || e2e_fail "the read failed otherwise: $(cat "$E2E_TMP/read.err")
$(e2e_log_tail "$E2E_DB")"
[ "$elapsed" -ge "$READ_TIMEOUT_MS" ] || e2e_fail "the read failed after $elapsed ms, before the timeout"
[ "$elapsed" -le "$READ_LIMIT_MS" ] ||
  e2e_fail "the read failed only after $elapsed ms (timeout $READ_TIMEOUT_MS ms)
$(e2e_log_tail "$E2E_DB")"
echo "the read failed after $elapsed ms"
# B itself is fine: its own files still read.
e2e_assert_eq "$(cat "$mnt_b/readme.txt")" "hello" "readme.txt on B"
echo PASS
