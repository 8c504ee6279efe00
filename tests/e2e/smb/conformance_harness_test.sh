#!/usr/bin/env bash
# The conformance run checked on small lists of its own (CTest, label smb):
# a test listed as passing that fails is a regression, named, with a
# non-zero exit; a test the list lacks fails the run too; tests never run
# are not run; --update rewrites a list, keeping the lines of tests it did
# not run and the reasons of failing tests and adding the by-design
# reason, and refuses to run against a handler broken on purpose; the
# share tool's break switch takes only the name of a command's handler.
#
# Needs VEMRAFS_SMB_SHARE_BIN (the built share tool); the impacket guest
# login and smbtorture's smb2.lease.request (which skips: leasing is never
# announced) are the tests run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
conformance=$here/../../../scripts/smb-conformance
tmp=$(mktemp -d /tmp/vemrafs-smb-harness-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- output of the last run:" >&2
  cat "$tmp/out" >&2
  exit 1
}

# run LIST ARGS...: the conformance run against LIST; its output in
# $tmp/out, its exit status in status.
run() {
  local list=$1
  shift
  status=0
  "$conformance" --results "$tmp/results" --list "$list" "$@" >"$tmp/out" 2>&1 || status=$?
}

# The section of the output under HEADING.
section() {
  sed -n "/^$1/,/^[^ ]/p" "$tmp/out" | sed '1d; $d'
}

printf 'pass impacket.guest_login\n' >"$tmp/list"
run "$tmp/list" impacket.guest_login
[ "$status" = 0 ] || fail "a listed pass that passes: exit $status"
echo "PASS a listed pass that passes"

# A login that cannot get past SESSION_SETUP: the guest login regresses,
# after a second run.
VEMRAFS_SMB_SHARE_BREAK=session_setup run "$tmp/list" impacket.guest_login
[ "$status" = 1 ] || fail "a regression: exit $status"
section "REGRESSIONS" | grep -q "^  fail impacket.guest_login " || fail "the regression is not named"
grep -q "a second run of the 1 tests" "$tmp/out" || fail "no second run"
echo "PASS a broken handler is a regression, named"

printf '# nothing\n' >"$tmp/list"
run "$tmp/list" impacket.guest_login
[ "$status" = 1 ] || fail "a test missing from the list: exit $status"
section "not in the list" | grep -qx "  pass impacket.guest_login" || fail "the missing test is not named"
echo "PASS a test missing from the list fails the run"

run "$tmp/list" smb2.notify.session-reconnect
[ "$status" = 2 ] || fail "a test never run was asked for: exit $status"
[ ! -e "$tmp/results/tests/smb2.notify.session-reconnect" ] || fail "a test never run ran"
echo "PASS a test never run is not run"

# The switch names a command with a handler, exactly.
for name in cancel Create; do
  status=0
  VEMRAFS_SMB_SHARE_BREAK=$name "$VEMRAFS_SMB_SHARE_BIN" --root "$tmp" >"$tmp/out" 2>&1 || status=$?
  [ "$status" = 2 ] || fail "the share tool with the break switch at \"$name\": exit $status"
  grep -qx "vemrafs-smb-share: VEMRAFS_SMB_SHARE_BREAK=\"$name\" names no command whose handler can be broken" \
    "$tmp/out" || fail "the share tool does not say why it refuses \"$name\""
done
echo "PASS the break switch refuses names of no handler"

cat >"$tmp/list" <<'EOF'
# The header stays.
fail impacket.guest_login  # a reason that no longer holds
fail smb2.lease.request
fail smb2.zz.not run  # a line of a test not run stays as it is
EOF
run "$tmp/list" --update impacket.guest_login smb2.lease.request
[ "$status" = 0 ] || fail "--update: exit $status"
cat >"$tmp/want" <<'EOF'
# The header stays.
pass impacket.guest_login
skip smb2.lease.request  # leasing is never announced: clients cache through oplocks
fail smb2.zz.not run  # a line of a test not run stays as it is
EOF
diff -u "$tmp/want" "$tmp/list" >&2 || fail "--update wrote another list"
echo "PASS --update rewrites the list"

cp "$tmp/want" "$tmp/list"
VEMRAFS_SMB_SHARE_BREAK=session_setup run "$tmp/list" --update impacket.guest_login
[ "$status" = 2 ] || fail "--update with a broken handler: exit $status"
diff -q "$tmp/want" "$tmp/list" >/dev/null || fail "--update with a broken handler changed the list"
echo "PASS no --update against a handler broken on purpose"

# A run against a daemon's share never rewrites the share tool's list.
status=0
"$conformance" --results "$tmp/results" --daemon --update impacket.guest_login >"$tmp/out" 2>&1 || status=$?
[ "$status" = 2 ] || fail "--daemon --update without --list: exit $status"
grep -q "^smb-conformance: --daemon --update needs --list" "$tmp/out" || fail "no reason for refusing --daemon --update"
echo "PASS --daemon --update needs a list of its own"
