# The cleanup and purge-history commands on a real daemon's database: a
# file written in the volume whose upload the server holds back survives
# "cleanup run" sent through the daemon and reaches the server once the
# server takes uploads again; and a history purge of the stopped daemon's
# database leaves the server's history alone after the restart.
. "$(dirname "$0")/mount_lib.sh"

[ -n "${VEMRAFS_BIN:-}" ] || e2e_fail "VEMRAFS_BIN is not set"
e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"
mkdir -p "$E2E_TMP/base" "$E2E_TMP/base2" "$E2E_TMP/base3" "$E2E_TMP/base4"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
DB=$E2E_DB
first_pid=$E2E_DAEMON_PID

remote_head() { e2e_vemrafs "$1" query | sed -n 's/^ *remote_head *//p' | head -n 1; }

# Every upload of file contents fails until the rule is dropped.
curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
  -d '{"route":"storage_put","action":"status","status":503,"count":-1}' >/dev/null ||
  e2e_fail "the fault rule was not taken"
head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$E2E_TMP/new.bin"
cp "$E2E_TMP/new.bin" "$E2E_MNT/new.bin"

out=$(e2e_vemrafs "$DB" cleanup run) || e2e_fail "cleanup run failed: $out"
case "$out" in
  "Database contains no unreferenced data" | Deleted:*) ;;
  *) e2e_fail "cleanup run printed: $out" ;;
esac
cmp "$E2E_MNT/new.bin" "$E2E_TMP/new.bin" || e2e_fail "new.bin changed under cleanup"

curl -fsS -X DELETE "$E2E_ORIGIN/_control/faults" >/dev/null || e2e_fail "the fault rule was not dropped"
E2E_CHANGE_LIMIT=120 e2e_wait_until e2e_in_step "$DB" || e2e_fail "new.bin was not committed: $(e2e_vemrafs "$DB" query)"
all_uploaded() { grep -q "all changes uploaded" <<<"$(e2e_vemrafs "$DB" status)"; }
E2E_CHANGE_LIMIT=120 e2e_wait_until all_uploaded || e2e_fail "new.bin was not uploaded: $(e2e_vemrafs "$DB" status)"
for file in "$E2E_TMP"/src/*; do
  [ -f "$file" ] || continue
  cmp "$file" "$E2E_MNT/$(basename "$file")" || e2e_fail "$(basename "$file") reads back differently"
done

# A second client sees the file with its bytes: it reached the server.
e2e_start_mount --drive Drive --base "$E2E_TMP/base2"
cmp "$E2E_MNT/new.bin" "$E2E_TMP/new.bin" || e2e_fail "the second client reads new.bin differently"
e2e_stop_mount

# A drive with a remote is left out of the purge: its next sync would push
# the purged head and rewrite the server's history for every client.
before=$(remote_head "$DB")
[ -n "$before" ] && [ "$before" != null ] || e2e_fail "no remote head before the purge"
e2e_stop_mount "$first_pid"
out=$(e2e_vemrafs "$DB" purge-history run) || e2e_fail "purge-history run failed: $out"
grep -qx "skipped drive 1: it has a remote" <<<"$out" || e2e_fail "purge-history run did not skip the drive: $out"
e2e_start_mount --drive Drive --base "$E2E_TMP/base3" --db "$DB"
after=$(remote_head "$DB")
[ "$after" = "$before" ] || e2e_fail "the server's head moved from $before to $after after the purge"
# The server's own history did not move either: a fresh client agrees.
e2e_start_mount --drive Drive --base "$E2E_TMP/base4"
[ "$(remote_head "$E2E_DB")" = "$before" ] || e2e_fail "a fresh client sees another head than $before"
cmp "$E2E_MNT/new.bin" "$E2E_TMP/new.bin" || e2e_fail "new.bin reads differently after the purge"
echo "PASS"
