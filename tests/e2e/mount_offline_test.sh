# A drive whose server goes away and comes back: a reader waiting on a
# download the server holds back exits at once on SIGINT (the daemon
# withdraws the interrupted request and answers EINTR); once the server is
# gone a read of bytes that are not cached fails with an I/O error within
# the (shortened) offline grace, and the next one at once; `status` says
# since when the drive is offline and that changes wait; files written
# meanwhile are kept, and once the server is back they are all uploaded
# promptly, not after the backoff their failed attempts earned.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

OFFLINE_GRACE_MS=4000
# How much longer than the grace the first failing read may take: the
# downloader notices a failed attempt within a few seconds.
OFFLINE_SLACK_S=10
# A reader interrupted while its read waits ends within this many seconds.
INTERRUPT_LIMIT_S=3
# How long the server stays away while files wait for their upload: long
# enough for their failed attempts to earn a backoff of tens of seconds.
AWAY_S=35
# Once the server is back: the connection's reconnect delay (at most 10 s)
# and the uploads themselves.
BACK_LIMIT_S=20

src="$E2E_TMP/src"
mkdir -p "$src"
head -c 3000000 /dev/urandom >"$src/cold"
# A size no other file has: its blob name holds "-2000003-".
head -c 2000003 /dev/urandom >"$src/held"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --http "fuse-read-offline-grace-ms=$OFFLINE_GRACE_MS"

control() {
  curl -sS -X "$1" "$E2E_ORIGIN/_control/$2" "${@:3}"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# ---- An interrupted read ends at once. A direct read is one synchronous
#      request, which the kernel can only abandon once the daemon answers.
control POST faults -d '{"route":"any","path_contains":"-2000003-","count":-1,"action":"delay","delay_ms":60000}' \
  >/dev/null
control DELETE requests >/dev/null
# A command started in the background of a script ignores SIGINT: the
# reader gets back the default action, as at a terminal.
perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV' \
  dd if="$E2E_MNT/held" of=/dev/null iflag=direct bs=65536 count=1 status=none 2>"$E2E_TMP/held.err" &
reader=$!
# The reader waits on the daemon, and the daemon on the server.
held() {
  e2e_alive "$reader" || e2e_fail "the held read ended before the interrupt: $(cat "$E2E_TMP/held.err")"
  e2e_waits_on_fuse "$reader" && e2e_server_began
}
e2e_wait_until held ||
  e2e_fail "the read is not held: the reader waits in $(cat "/proc/$reader/wchan"), the server's record: $(control GET requests)"
kill -INT "$reader"
start=$(now_ms)
e2e_wait_gone "$reader" "$INTERRUPT_LIMIT_S" || e2e_fail "a reader given SIGINT still waits after ${INTERRUPT_LIMIT_S}s
$(e2e_log_tail "$E2E_DB")"
echo "the interrupted reader ended after $(($(now_ms) - start)) ms"
control DELETE faults >/dev/null

# ---- The server goes away: a cold read fails within the grace, then at once.
kill -TERM "${E2E_PIDS[0]}"
start=$(now_ms)
if cat "$E2E_MNT/cold" >/dev/null 2>"$E2E_TMP/cold.err"; then e2e_fail "a cold read with the server gone succeeded"; fi
elapsed=$(($(now_ms) - start))
grep -q "Input/output error" "$E2E_TMP/cold.err" || e2e_fail "cold read with the server gone: $(cat "$E2E_TMP/cold.err")"
[ "$elapsed" -le $((OFFLINE_GRACE_MS + OFFLINE_SLACK_S * 1000)) ] ||
  e2e_fail "the cold read failed only after $elapsed ms (grace $OFFLINE_GRACE_MS ms)"
echo "the cold read failed after $elapsed ms"
start=$(now_ms)
if cat "$E2E_MNT/cold" >/dev/null 2>/dev/null; then e2e_fail "the second cold read succeeded"; fi
elapsed=$(($(now_ms) - start))
[ "$elapsed" -le 2000 ] || e2e_fail "the second cold read failed only after $elapsed ms"

# ---- While the server is away `status` says so, and writes wait.
out=$(e2e_vemrafs_ok "$E2E_DB" status)
grep -q "^drive 1: offline since [0-9-]* [0-9:]*$" <<<"$out" || e2e_fail "status while the server is away: $out"
for i in 1 2 3 4 5 6; do
  head -c $((100000 + i)) /dev/urandom >"$E2E_TMP/new$i"
  cp "$E2E_TMP/new$i" "$E2E_MNT/new$i" || e2e_fail "writing new$i while the server is away failed"
done
sleep 5
out=$(e2e_vemrafs_ok "$E2E_DB" status)
grep -q "all changes uploaded" <<<"$out" && e2e_fail "status claims everything uploaded while offline: $out"
sleep $((AWAY_S - 5))

# ---- The server comes back on its port: everything is uploaded promptly.
port=${E2E_ORIGIN##*:}
"$VEMRAFS_TEST_SERVER_BIN" --root "$E2E_SERVER_ROOT" --port "$port" >"$E2E_TMP/server2.out" 2>"$E2E_TMP/server2.err" &
E2E_PIDS+=($!)
e2e_wait_for_line "$E2E_TMP/server2.out" 'listening on ' "$!" "the test server, again" "$E2E_TMP/server2.err"
start=$(now_ms)
all_uploaded() { grep -q "all changes uploaded" <<<"$(e2e_vemrafs "$E2E_DB" status)"; }
E2E_CHANGE_LIMIT=$BACK_LIMIT_S e2e_wait_until all_uploaded ||
  e2e_fail "not all changes uploaded ${BACK_LIMIT_S}s after the server came back: $(e2e_vemrafs "$E2E_DB" status)
$(e2e_log_tail "$E2E_DB")"
echo "everything was uploaded $(($(now_ms) - start)) ms after the server came back"
out=$(e2e_vemrafs_ok "$E2E_DB" status)
grep -q "^drive 1: online$" <<<"$out" || e2e_fail "status once the server is back: $out"
