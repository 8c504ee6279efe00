#!/usr/bin/env bash
# The conformance run checked on small lists of its own (CTest, label smb):
# a test listed as passing that fails is a regression, named, with a
# non-zero exit; a test the list lacks fails the run too; tests never run
# are not run; --update rewrites a list, keeping the lines of tests it did
# not run and the reasons of failing tests and adding the by-design
# reason, and refuses to run against a handler broken on purpose; the
# share tool's break switch takes only the name of a command's handler;
# several smbtorture tests share one run, each judged by its own result
# line, and those a run cut at its limit leaves unjudged run again apart.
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

# Each test of a shared smbtorture run is judged by its own result line
# after its own "test:" line only: a result line naming a longer name that
# begins with the test's own, or one before the test started, is not its.
. "$here/smb_lib.sh"
cat >"$tmp/torture.log" <<'LOG'
smbtorture 4.17.12-Debian
time: 2026-12-16 07:18:52.000000
test: suite.copy-chunk
time: 2026-12-16 07:18:52.500000
time: 2026-12-16 07:18:59.000000
success: suite.copy-chunk streams
test: suite.copy-chunk streams
time: 2026-12-16 07:18:59.100000
time: 2026-12-16 07:18:59.300000
success: suite.copy-chunk streams
success: suite.late
test: suite.late
time: 2026-12-16 23:59:59.500000
time: 2026-12-17 00:00:02.600000
failure: suite.late [
late: wrong
]
test: suite.cut
time: 2026-12-17 00:00:03.000000
LOG
smb_torture_results "$tmp/torture.log" "suite.copy-chunk" "suite.copy-chunk streams" suite.late suite.cut suite.never \
  >"$tmp/out"
cat >"$tmp/want" <<'WANT'
none 0 suite.copy-chunk
pass 0 suite.copy-chunk streams
fail 3 suite.late
none 0 suite.cut
none 0 suite.never
WANT
diff -u "$tmp/want" "$tmp/out" >&2 || fail "the verdicts read from a shared run's log"
smb_torture_log "$tmp/torture.log" suite.late >"$tmp/out"
[ "$(head -n 1 "$tmp/out")" = "test: suite.late" ] && [ "$(tail -n 1 "$tmp/out")" = "]" ] ||
  fail "a test's own part of the log"
echo "PASS each test of a shared run is judged by its own result line"

# Three tests of one suite in one run (a pass, a skip, a failure), each
# judged alone with a log of its own.
cat >"$tmp/list" <<'EOF2'
pass smb2.ioctl.copy-chunk streams
skip smb2.ioctl.network_interface_info
fail smb2.ioctl.bug14769
EOF2
rm -rf "$tmp/results"
VEMRAFS_SMB_BATCH=8 run "$tmp/list" "smb2.ioctl.copy-chunk streams" smb2.ioctl.network_interface_info smb2.ioctl.bug14769
[ "$status" = 0 ] || fail "three tests in one run: exit $status"
runs=$(find "$tmp/results/runs" -mindepth 1 -maxdepth 1 | wc -l)
[ "$runs" = 1 ] || fail "three tests of one suite took $runs shared runs"
grep -c "^test: " "$tmp/results/runs/smb2.ioctl.copy-chunk streams/smbtorture.log" | grep -qx 3 ||
  fail "the shared run did not run the three tests"
for pair in "pass:smb2.ioctl.copy-chunk streams" "skip:smb2.ioctl.network_interface_info" "fail:smb2.ioctl.bug14769"; do
  want=${pair%%:*} name=${pair#*:}
  log=$tmp/results/tests/$name/log
  grep -q "^  $want $name (" "$tmp/out" || fail "$name: not judged $want"
  [ "$(grep "^test: " "$log")" = "test: $name" ] || fail "$name: its log holds other tests: $(grep "^test: " "$log")"
done
echo "PASS three tests in one run, each judged alone with its own log"

# A run cut at its limit: a test that runs longer than a test may (a
# benchmark of 120 seconds against a limit of 20, which leaves a quick test
# run alone 15 seconds even on a loaded machine) leaves itself and the test
# after it without a result. The first then runs alone and fails as it
# always did; the second runs apart and passes.
cat >"$tmp/list" <<'EOF2'
fail smb2.create.bench-path-contention-shared
pass smb2.create.blob
EOF2
rm -rf "$tmp/results"
SMB_TEST_LIMIT=20 SMB_TORTURE_TIMELIMIT=120 run "$tmp/list" smb2.create.bench-path-contention-shared smb2.create.blob
[ "$status" = 0 ] || fail "a run cut at its limit: exit $status"
grep -q "^  fail smb2.create.bench-path-contention-shared (" "$tmp/out" || fail "the long test did not fail"
grep -q "^  pass smb2.create.blob (" "$tmp/out" || fail "the test after the long one did not pass"
grep -q "^no result in the run of 2 tests" "$tmp/results/tests/smb2.create.blob/log" 2>/dev/null &&
  fail "the log of the test run again is the shared run's"
grep -q "^success: smb2.create.blob" "$tmp/results/tests/smb2.create.blob/log" || fail "the second test's log is not its own run's"
grep -qE "^(timed out after 20s|no result for smb2.create.bench-path-contention-shared)" \
  "$tmp/results/tests/smb2.create.bench-path-contention-shared/log" || fail "the long test's log does not say why it failed"
echo "PASS a run cut at its limit: the first test fails alone, the second passes"
