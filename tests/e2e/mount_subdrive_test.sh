# A sub-drive on a real mount: a client whose drive token names the path
# "shared" (the server puts the paths of its user's settings into the
# tokens it issues for that user's access token) lists only that folder in
# its root, cannot make anything
# outside it (and pushes nothing), receives a full-drive client's change
# inside it but not one outside, and its own change inside reaches the
# full-drive client at the same path. A database that holds a change
# outside the paths, made with a full-drive token and never pushed, does
# not bring that change to the server when it logs in as the sub-drive.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

src="$E2E_TMP/src"
mkdir -p "$src/shared" "$src/private"
printf 'shared\n' >"$src/shared/one"
printf 'private\n' >"$src/private/two"
printf 'top\n' >"$src/top"
# Drive tokens come from the users' access tokens: a full one, and one
# whose tokens carry the paths.
FULL_USER=e2e@example.com
SUB_USER=sub@example.com
mkdir -p "$E2E_SERVER_ROOT"
cat >"$E2E_SERVER_ROOT/config.json" <<JSON
{ "auth_schemes": ["vemra-auth"],
  "users": [ { "user": "$FULL_USER", "access_token": "full-access" },
             { "user": "$SUB_USER", "access_token": "sub-access", "paths": ["shared"] } ] }
JSON
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/full" "$E2E_TMP/sub"

e2e_start_mount --drive Drive --base "$E2E_TMP/full" --user "$FULL_USER" --access-token full-access
FULL=$E2E_MNT
FULL_PID=$E2E_DAEMON_PID
e2e_start_mount --drive Drive --base "$E2E_TMP/sub" --user "$SUB_USER" --access-token sub-access
SUB=$E2E_MNT
SUB_PID=$E2E_DAEMON_PID
SUB_OUT=$E2E_LOG

pushes_of_sub() {
  grep -c 'pushing changes' "$SUB_OUT" || true
}

e2e_assert_eq "$(ls "$SUB" | tr '\n' ' ')" "shared " "the sub-drive's root"
e2e_assert_eq "$(ls "$SUB/shared" | tr '\n' ' ')" "one " "the shared folder"

# Outside its paths the sub-drive refuses, and sends nothing.
message=$(mkdir "$SUB/x" 2>&1) && e2e_fail "mkdir outside the sub-drive succeeded"
e2e_assert_eq "${message##*: }" "Permission denied" "mkdir outside the sub-drive"
sleep 3
e2e_assert_eq "$(pushes_of_sub)" "0" "pushes after the refused mkdir"
[ -e "$FULL/x" ] && e2e_fail "the refused folder reached the full drive"

# The full drive changes inside and outside the paths: only the inside
# change reaches the sub-drive.
: >"$FULL/shared/from-full"
: >"$FULL/outside-from-full"
e2e_wait_until test -e "$SUB/shared/from-full" || e2e_fail "the change inside did not reach the sub-drive"
e2e_assert_eq "$(ls "$SUB" | tr '\n' ' ')" "shared " "the sub-drive's root after the full drive's changes"
[ -e "$SUB/outside-from-full" ] && e2e_fail "the change outside reached the sub-drive"

# The sub-drive's own change inside reaches the full drive at its path.
: >"$SUB/shared/from-sub"
e2e_wait_until test -e "$FULL/shared/from-sub" || e2e_fail "the sub-drive's change did not reach the full drive"
e2e_assert_eq "$(ls "$FULL" | tr '\n' ' ')" "outside-from-full private shared top " "the full drive's root"

e2e_stop_mount "$SUB_PID"

# A change outside the paths, committed locally while the server drops
# every head it is sent, then the same database as the sub-drive.
mkdir -p "$E2E_TMP/late"
e2e_start_mount --drive Drive --base "$E2E_TMP/late" --db "$E2E_TMP/late-db" --user "$FULL_USER" \
  --access-token full-access
LATE_PID=$E2E_DAEMON_PID
curl -sf -X POST -d '{"route":"ws_set_head","action":"drop","count":-1}' "$E2E_ORIGIN/_control/faults" >/dev/null ||
  e2e_fail "the fault rule was not taken"
: >"$E2E_MNT/outside-unpushed"
e2e_wait_until e2e_ahead "$E2E_DB" || e2e_fail "the change outside was not committed: $(e2e_heads "$E2E_DB")"
e2e_stop_mount "$LATE_PID"
curl -sf -X DELETE "$E2E_ORIGIN/_control/faults" >/dev/null || e2e_fail "the fault rules were not dropped"
# The full-drive token the database stored goes, so that the sub-drive's
# takes effect.
e2e_vemrafs_ok "$E2E_TMP/late-db" config --delete-token "$E2E_ORIGIN/e2e/Drive" >/dev/null
e2e_start_mount --drive Drive --base "$E2E_TMP/late" --db "$E2E_TMP/late-db" --access-token sub-access
LATE_PID=$E2E_DAEMON_PID
e2e_assert_eq "$(ls "$E2E_MNT" | tr '\n' ' ')" "shared " "the sub-drive's root over the old database"
sleep 3
[ -e "$FULL/outside-unpushed" ] && e2e_fail "the change outside the paths reached the full drive"
e2e_assert_eq "$(ls "$FULL" | tr '\n' ' ')" "outside-from-full private shared top " "the full drive's root at the end"

e2e_stop_mount "$LATE_PID"
e2e_stop_mount "$FULL_PID"
