# Freezing and finishing a draft written through a mounted drive: a 20 MiB
# file copied in and closed is uploaded, its draft frozen no sooner than
# 3 s after its last chunk went up, finished by the server with the blob
# sync running, and the file switched to the finished blob, whose bytes
# have the file's SHA-256 (as the mount still reads it).
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

FINISH_LIMIT=${FINISH_LIMIT:-90}  # seconds the upload, freeze and finish may take

src="$E2E_TMP/src"
mkdir -p "$src"
printf 'hello\n' >"$src/readme.txt"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
out=$E2E_LOG
server_log=$E2E_TMP/server.out

# Milliseconds of the day of a log line's "[HH:MM:SS.mmm]" stamp (stdin).
stamp_ms() {
  sed -n 's/^\[\([0-9]*\):\([0-9]*\):\([0-9]*\)\.\([0-9]*\)\].*/\1 \2 \3 \4/p' |
    awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'
}

head -c $((20 * 1024 * 1024)) /dev/urandom >"$E2E_TMP/new.bin"
expected=$(sha256sum <"$E2E_TMP/new.bin" | cut -d' ' -f1)
cp "$E2E_TMP/new.bin" "$E2E_MNT/new.bin"

E2E_CHANGE_LIMIT=$FINISH_LIMIT e2e_wait_until grep -q "finished as main-" "$server_log" ||
  e2e_fail "the server finished no blob within ${FINISH_LIMIT}s: $(e2e_log_lines "$out" info | tail -n 25)"
E2E_CHANGE_LIMIT=$FINISH_LIMIT e2e_wait_until grep -q "Inserting patch for draft blob:.*file path:new.bin" "$out" ||
  e2e_fail "new.bin was not switched to the finished blob: $(e2e_log_lines "$out" info | tail -n 25)"

# The freeze waits 3 s after the pass that saw the last chunk uploaded;
# only a frozen draft is finished.
last_put=$(grep -E '\] PUT /storage/.*/chunk/.* -> 200' "$server_log" | tail -n 1 | stamp_ms)
finish=$(grep "finished as main-" "$server_log" | head -n 1 | stamp_ms)
[ -n "$last_put" ] && [ -n "$finish" ] || e2e_fail "no time for the last upload or the finish"
[ $((finish - last_put)) -ge 3000 ] || e2e_fail "finished $((finish - last_put)) ms after the last upload"

name=$(grep "finished as main-" "$server_log" | head -n 1 | sed 's/.*finished as //')
stored=$(find "$E2E_SERVER_ROOT" -type f -path "*/blob/$name.data" | head -n 1)
[ -n "$stored" ] || e2e_fail "the server holds no blob $name"
e2e_assert_eq "$(sha256sum <"$stored" | cut -d' ' -f1)" "$expected" "SHA-256 of the finished blob"
e2e_assert_eq "$(sha256sum <"$E2E_MNT/new.bin" | cut -d' ' -f1)" "$expected" "SHA-256 through the mount"
echo "PASS"
