# Pins on a mounted drive: a folder of 200 files that exist only on the
# server is pinned with the pin command. The pin checks fetch them
# in the background: the first check asks for about 25 (a few more with
# several walker threads), and never more than 100 reads are outstanding
# (the server's storage answers slowly, so reads would pile up if nothing
# held them back). Once all are fetched, unpinning (pin remove) deletes
# the cache files; pinned again (pin add), they are fetched again, and each
# then reads back right through the mount with the server stopped.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

FILES=200
FILE_BYTES=3000
# Each storage download waits this long, so the reads of one check are
# still outstanding when the next checks run.
STORAGE_DELAY_MS=1500
# Reads that start within this window after the first belong to the first
# check (shorter than the storage delay: nothing has finished yet).
FIRST_CHECK_WINDOW_MS=1000
READS_PER_CHECK=25
WALKER_THREADS_MAX=8
OUTSTANDING_LIMIT=100
FETCH_LIMIT_SECONDS=120
DELETE_LIMIT_SECONDS=20
# Unpinning deletes the cache files the cache manager has found; its rescan
# finds new ones every RESCAN_MS (the cache manager's test hook; 10 s
# without it).
RESCAN_MS=1000
export VEMRAFS_TEST_CACHE_DELAYS="rescan=$RESCAN_MS"

src="$E2E_TMP/src"
mkdir -p "$src/pinned"
# One process for all the files (f000.bin ... f199.bin): two per file take
# minutes on a loaded machine.
head -c $((FILES * FILE_BYTES)) /dev/urandom |
  split -b "$FILE_BYTES" -d -a 3 --additional-suffix=.bin - "$src/pinned/f"
[ "$(find "$src/pinned" -type f | wc -l)" -eq "$FILES" ] || e2e_fail "split made the wrong number of files"
printf 'not pinned\n' >"$src/loose.txt"
e2e_start_server Drive "$src"
server_pid=${E2E_PIDS[0]}

curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
  -d "{\"route\": \"storage_get\", \"action\": \"delay\", \"delay_ms\": $STORAGE_DELAY_MS, \"count\": -1}" \
  >/dev/null || e2e_fail "cannot set the storage delay"

mkdir -p "$E2E_TMP/base"
db="$E2E_TMP/pins-db"
# A download window wider than the pin limit: only the pins hold reads back.
# The daemon's window starts narrower and is widened to the maximum by
# the first download that succeeds, that of the file outside the folder.
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --db "$db" --max-downloads 400 \
  --http aimd-successes-to-grow=1 --http aimd-additive-increase=400
e2e_assert_eq "$(cat "$E2E_MNT/loose.txt")" "not pinned" "the file outside the folder"
curl -fsS -X DELETE "$E2E_ORIGIN/_control/requests" >/dev/null || e2e_fail "cannot empty the request record"
e2e_pin "$db" add pinned

# The request record as JSON, in a file.
requests() {
  curl -fsS "$E2E_ORIGIN/_control/requests" >"$E2E_TMP/requests.json" || e2e_fail "cannot read the request record"
}

# Distinct blobs whose storage download succeeded.
fetched_blobs() {
  python3 - "$E2E_TMP/requests.json" <<'EOF'
import json, sys
record = json.load(open(sys.argv[1]))
print(len({r["path"].split("?")[0] for r in record["requests"]
           if r["route"] == "storage_get" and r["status"] in (200, 206)}))
EOF
}

# Waits until every pinned file has been downloaded since the record was
# last emptied.
wait_for_fetch() {
  local waited=0
  while :; do
    requests
    [ "$(fetched_blobs)" -ge "$FILES" ] && return 0
    e2e_alive "$E2E_DAEMON_PID" || e2e_fail "the daemon died: $(e2e_log_tail "$db")"
    [ "$waited" -lt $((FETCH_LIMIT_SECONDS * 2)) ] || e2e_fail "only $(fetched_blobs) of $FILES files fetched"
    sleep 0.5
    waited=$((waited + 1))
  done
}

# Cache files of the pinned folder: all but the one of the file outside it.
data_files() { echo $(($(find "$db" -name '*.data' | wc -l) - 1)); }

# The server records a download when it has sent it; the last bytes reach
# the cache files a moment later. Whole cache files of the pinned folder:
# all but the one of the file outside it.
whole_files() { echo $(($(e2e_cache_pages "$db" | awk '$1 == $2' | wc -l) - 1)); }
all_stored() { [ "$(whole_files)" -ge "$FILES" ]; }
wait_for_store() {
  e2e_wait_until all_stored || e2e_fail "only $(whole_files) of $FILES pinned files are whole in the cache"
}

wait_for_fetch

# The first check's reads, and the peak of downloads at once.
python3 - "$E2E_TMP/requests.json" "$FIRST_CHECK_WINDOW_MS" "$READS_PER_CHECK" "$WALKER_THREADS_MAX" \
  "$OUTSTANDING_LIMIT" <<'EOF' || e2e_fail "pin reads out of bounds"
import json, sys
record = json.load(open(sys.argv[1]))
window, per_check, threads, limit = (int(a) for a in sys.argv[2:6])
starts = sorted(r["start_ms"] for r in record["requests"] if r["route"] == "blob")
first = [s for s in starts if s < starts[0] + window]
peak = record["peak_in_flight"].get("storage_get", 0)
print(f"first check: {len(first)} reads; peak downloads at once: {peak}; blob requests: {len(starts)}")
ok = per_check - 5 <= len(first) <= per_check + threads - 1 and peak <= limit + threads - 1
sys.exit(0 if ok else 1)
EOF

# Unpinning deletes the fetched cache files the cache manager has found.
# A download the server has answered may still be on its way into its cache
# file: wait for the files rather than count them once.
all_data_files() { [ "$(data_files)" -ge "$FILES" ]; }
e2e_wait_until all_data_files || e2e_fail "only $(data_files) cache files before unpinning"
wait_for_store
# The cache command brings the manager up to date at once, as its next
# rescan would.
e2e_vemrafs_ok "$db" cache show >/dev/null
e2e_pin "$db" remove pinned
waited=0
while [ "$(data_files)" -ne 0 ]; do
  [ "$waited" -lt $((DELETE_LIMIT_SECONDS * 10)) ] || e2e_fail "$(data_files) cache files left after unpinning"
  sleep 0.1
  waited=$((waited + 1))
done

# Pinned again, every file is fetched again and is complete: it reads
# back with the server gone.
curl -fsS -X DELETE "$E2E_ORIGIN/_control/requests" >/dev/null || e2e_fail "cannot empty the request record"
e2e_pin "$db" add pinned
wait_for_fetch
wait_for_store
kill -TERM "$server_pid"
e2e_wait_exit "$server_pid" || true
differences=$(diff -rq "$src/pinned" "$E2E_MNT/pinned" 2>&1) ||
  e2e_fail "pinned files do not read back with the server stopped: $(head -n 20 <<<"$differences")"

e2e_stop_mount
echo PASS
