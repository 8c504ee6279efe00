# Freezing and finishing a draft written through a mounted drive: a 20 MiB
# file copied in and closed is uploaded, its draft frozen no sooner than
# 3 s after the pass that saw every chunk uploaded, finished by the server
# with the blob sync running, the file switched to the finished blob (same
# SHA-256 through the mount), and its transfer dropped about 20 s later.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

FINISH_LIMIT=${FINISH_LIMIT:-90}   # seconds the upload, freeze and finish may take
CLEANUP_LIMIT=${CLEANUP_LIMIT:-40} # seconds from the finish until the transfer is gone

src="$E2E_TMP/src"
mkdir -p "$src"
printf 'hello\n' >"$src/readme.txt"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
SPDLOG_LEVEL=debug e2e_start_fixture --drive Drive --base "$E2E_TMP/base"
out=$E2E_FIXTURE_OUT

# Waits up to LIMIT seconds for a line of the fixture's output that holds
# TEXT.
wait_for_log() {
  local text=$1 limit=$2 what=$3
  E2E_CHANGE_LIMIT=$limit e2e_wait_until grep -qF -- "$text" "$out" ||
    e2e_fail "$what: no \"$text\" within ${limit}s: $(grep -v '\] \[I\] ' "$out" | tail -n 25)"
}

# Milliseconds of the day of the first line holding TEXT.
time_of() {
  grep -F -- "$1" "$out" | head -n 1 | sed -n 's/^\[\([0-9]*\):\([0-9]*\):\([0-9]*\)\.\([0-9]*\)\].*/\1 \2 \3 \4/p' |
    awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'
}

head -c $((20 * 1024 * 1024)) /dev/urandom >"$E2E_TMP/new.bin"
expected=$(sha256sum <"$E2E_TMP/new.bin" | cut -d' ' -f1)
cp "$E2E_TMP/new.bin" "$E2E_MNT/new.bin"

wait_for_log "frozen after delay" "$FINISH_LIMIT" "the freeze"
queued=$(time_of "queued for freezing after upload completion")
frozen=$(time_of "frozen after delay")
[ -n "$queued" ] && [ -n "$frozen" ] || e2e_fail "no time for the queueing or the freeze"
[ $((frozen - queued)) -ge 2900 ] || e2e_fail "frozen $((frozen - queued)) ms after it was queued"

wait_for_log "Inserting patch for draft blob:" "$FINISH_LIMIT" "the finish"
grep -F "Inserting patch for draft blob:" "$out" | grep -qF "file path:new.bin" ||
  e2e_fail "the patch is not for new.bin: $(grep -F 'Inserting patch' "$out")"
e2e_assert_eq "$(sha256sum <"$E2E_MNT/new.bin" | cut -d' ' -f1)" "$expected" "SHA-256 of the finished file"
finished=$(find "$E2E_SERVER_ROOT" -type f -path '*/blob/*' | wc -l)
[ "$finished" -ge 1 ] || e2e_fail "the server holds no finished blob"

wait_for_log "Cleaning up finished transfer for blob id" "$CLEANUP_LIMIT" "the transfer clean-up"
e2e_assert_eq "$(sha256sum <"$E2E_MNT/new.bin" | cut -d' ' -f1)" "$expected" "SHA-256 after the clean-up"
echo "PASS"
