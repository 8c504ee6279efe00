# Imported files whose outside copies change before their uploads are done:
# one keeps its size but gets new bytes and a new modification time, one
# grows, and one is replaced by another file of its size while the daemon
# is stopped. Their chunks were hashed and presigned from the old bytes,
# which the server would never receive, so each upload starts again from
# the outside file as it is now: `status` names the files meanwhile, the
# volume shows the new bytes, and once the server takes uploads the new
# bytes are what it holds.
. "$(dirname "$0")/mount_lib.sh"

[ -n "${VEMRAFS_BIN:-}" ] || e2e_fail "VEMRAFS_BIN is not set"
e2e_require_fuse

CHANGE_LIMIT=${CHANGE_LIMIT:-120}  # seconds the daemon may take to notice a change
UPLOAD_LIMIT=${UPLOAD_LIMIT:-120}  # seconds the uploads may take once allowed

e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"
mkdir -p "$E2E_TMP/base" "$E2E_TMP/base2"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
DB=$E2E_DB
MNT=$E2E_MNT

# Every upload of file contents fails until the rule is dropped: the
# imports stay drafts whose chunks were hashed from the first bytes.
curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
  -d '{"route":"storage_put","action":"status","status":503,"count":-1}' >/dev/null ||
  e2e_fail "the fault rule was not taken"

out="$E2E_TMP/outside"
mkdir -p "$out"
head -c $((2 * 1024 * 1024 + 33)) /dev/urandom >"$out/same-size.bin"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$out/grows.bin"
head -c $((1024 * 1024)) /dev/urandom >"$out/replaced.bin"
touch -m -d '2020-01-02 03:04:05' "$out/same-size.bin" "$out/grows.bin" "$out/replaced.bin"
NAMES="same-size.bin grows.bin replaced.bin"
for name in $NAMES; do
  answer=$(e2e_vemrafs "$DB" import:file 1 "$name" "$out/$name" | head -n 1)
  e2e_assert_eq "$answer" "Created file" "import:file $name"
done

# True once the server refused uploads of N different chunks.
refused_chunks() {
  curl -fsS "$E2E_ORIGIN/_control/requests" 2>/dev/null | python3 -c '
import json, sys
paths = {r["path"] for r in json.load(sys.stdin)["requests"] if r["route"] == "storage_put" and r["status"] == 503}
sys.exit(0 if len(paths) >= int(sys.argv[1]) else 1)' "$1"
}
E2E_CHANGE_LIMIT=60 e2e_wait_until refused_chunks 3 ||
  e2e_fail "the server refused no upload of every file within 60s: $(curl -sS "$E2E_ORIGIN/_control/requests")"

# The same size with other bytes (a rewrite in place, so the same inode)
# and a later modification time; and a longer file.
head -c $((2 * 1024 * 1024 + 33)) /dev/urandom >"$E2E_TMP/same-size.new"
cat "$E2E_TMP/same-size.new" >"$out/same-size.bin"
touch -m -d '2021-05-06 07:08:09' "$out/same-size.bin"
head -c $((1024 * 1024 + 5)) /dev/urandom >>"$out/grows.bin"

# True once status names each NAME:REASON given.
names() {
  local status pair
  status=$(e2e_vemrafs "$DB" status) || return 1
  for pair in "$@"; do
    grep -qF "${pair%%:*}: changed outside since its import (${pair#*:}); its upload started again" <<<"$status" ||
      return 1
  done
}
E2E_CHANGE_LIMIT=$CHANGE_LIMIT e2e_wait_until names "same-size.bin:its modification time changed" \
  "grows.bin:its size changed" ||
  e2e_fail "status does not name the changed files: $(e2e_vemrafs "$DB" status)
$(e2e_log_lines "$E2E_LOG" info | tail -n 20)"

# Another file of the same size takes the third one's place while the
# daemon is stopped: the daemon started again tells it.
e2e_stop_mount
head -c $((1024 * 1024)) /dev/urandom >"$out/replaced.new"
mv "$out/replaced.new" "$out/replaced.bin"
touch -m -d '2020-01-02 03:04:05' "$out/replaced.bin"
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --db "$DB"
MNT=$E2E_MNT
E2E_CHANGE_LIMIT=$CHANGE_LIMIT e2e_wait_until names "replaced.bin:another file took its place" ||
  e2e_fail "status does not name the replaced file: $(e2e_vemrafs "$DB" status)
$(e2e_log_lines "$E2E_LOG" info | tail -n 20)"
# The volume shows the outside files as they are now.
for name in $NAMES; do
  cmp "$out/$name" "$MNT/$name" || e2e_fail "the volume shows $name with other bytes than its outside file"
done

curl -fsS -X DELETE "$E2E_ORIGIN/_control/faults" >/dev/null || e2e_fail "the fault rule was not dropped"
all_uploaded() { grep -q "all changes uploaded" <<<"$(e2e_vemrafs "$DB" status)"; }
E2E_CHANGE_LIMIT=$UPLOAD_LIMIT e2e_wait_until all_uploaded ||
  e2e_fail "the changed files were not uploaded: $(e2e_vemrafs "$DB" status)
$(e2e_log_lines "$E2E_LOG" info | tail -n 20)"
for name in $NAMES; do
  E2E_CHANGE_LIMIT=$UPLOAD_LIMIT e2e_wait_until e2e_server_holds_blob "$(e2e_sha_of "$out/$name")" ||
    e2e_fail "the server does not hold the new bytes of $name"
done
status=$(e2e_vemrafs "$DB" status)
grep -q "changed outside" <<<"$status" && e2e_fail "status still names a file once its upload is done: $status"
E2E_CHANGE_LIMIT=$UPLOAD_LIMIT e2e_wait_until e2e_all_pushed "$DB" ||
  e2e_fail "the files were not committed: $(e2e_vemrafs "$DB" query)"

# A second daemon on a fresh database reads the new bytes from the server.
e2e_start_mount --drive Drive --base "$E2E_TMP/base2"
for name in $NAMES; do
  cmp "$out/$name" "$E2E_MNT/$name" || e2e_fail "the second client reads $name differently"
done
echo "PASS"
