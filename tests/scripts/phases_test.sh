#!/usr/bin/env bash
# The phases of scripts/test (scripts/lib/phases.sh) checked on small runs
# of their own: a build behind the tests starts at idle priority and is
# raised to the usual one when a phase waits for it; its row gives its own
# wall time; a failed one fails the run, its row says so and the end of its
# log is shown above the table; a failed test phase is reported with what
# failed in it (from CTest's log) and ends the builds still behind it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
phases=$here/../../scripts/lib/phases.sh
tmp=$(mktemp -d /tmp/vemrafs-phases-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# Bound on every wait for a process to end.
WAIT_LIMIT=${WAIT_LIMIT:-60}

fail() {
  echo "FAIL: $*" >&2
  echo "--- output of the last run:" >&2
  cat "$tmp/out" >&2
  exit 1
}
expect_line() {
  grep -qE -- "$1" "$tmp/out" || fail "no line matching '$1'"
}

# run BODY: a run sourcing the phases, then BODY (bash); its output in
# $tmp/out, its exit status in status.
run() {
  cat >"$tmp/run.sh" <<SCRIPT
set -euo pipefail
cd "$tmp"
jobs=2
. "$phases"
trap report_phases EXIT
$1
SCRIPT
  status=0
  bash "$tmp/run.sh" >"$tmp/out" 2>&1 || status=$?
}

# A build behind a phase: idle while it runs, raised when awaited (raising
# a priority needs root), its own time in its row, and the run goes on. The
# phase waits until the build has looked at its own priority: at idle
# priority on a busy machine it may not have run at all before the wait.
run '
policy() { chrt -p "$BASHPID" | sed -n "s/.*scheduling policy: //p"; }
build() {
  policy >started.tmp && mv started.tmp started
  ((EUID == 0)) || { sleep 2; return 0; }
  local i
  for ((i = 0; i < '$((WAIT_LIMIT * 10))'; i++)); do
    [[ $(policy) == SCHED_OTHER ]] && { policy >ended; sleep 2; return 0; }
    sleep 0.1
  done
  return 1
}
until_started() {
  local i
  for ((i = 0; i < '$((WAIT_LIMIT * 10))'; i++)); do [[ -f started ]] && return 0; sleep 0.1; done
  echo "the build behind never started"; return 1
}
behind_start b "build b/" b/build.log build
phase "test a/" until_started
behind_await b
phase "after" true'
((status == 0)) || fail "a run with a build behind it failed ($status)"
[[ $(cat "$tmp/started") == SCHED_IDLE ]] || fail "the build started as $(cat "$tmp/started"), not SCHED_IDLE"
if ((EUID == 0)); then
  [[ $(cat "$tmp/ended") == SCHED_OTHER ]] || fail "the awaited build ran on as $(cat "$tmp/ended")"
fi
# Its row: at least the 2 s it slept.
seconds=$(awk '/^  build b\/ / { split($3, t, /[ms]/); print t[1] * 60 + t[2] }' "$tmp/out")
[[ -n $seconds ]] && ((seconds >= 2)) || fail "the build's row does not give its own time (${seconds:-no row})"
expect_line '^  after '
echo "PASS: a build behind a phase starts idle, is raised when awaited, has its own row"

# A failed build behind a phase: the run fails at once, its row says so,
# the end of its log is shown, nothing after it runs.
run '
broken() { echo "compiling one"; echo "error: no such file" >&2; return 1; }
behind_start b "build b/" b/build.log broken
phase "test a/" true
behind_await b
phase "never" true'
((status != 0)) || fail "a run whose behind build failed exited 0"
expect_line '^  build b/ \(FAILED\)'
expect_line "^== what failed \(the end of b/build.log\)"
expect_line '^error: no such file'
! grep -q '^  never' "$tmp/out" || fail "a phase after the failed build ran"
echo "PASS: a failed behind build fails the run and shows its log's end"

# A failed test phase: what failed in it, from CTest's log, and the build
# still behind it ended.
mkdir -p "$tmp/t"
cat >"$tmp/t/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(phases_test NONE)
enable_testing()
add_test(NAME e2e.broken_test COMMAND sh -c "echo 'FAIL: the volume never mounted'; exit 1")
add_test(NAME e2e.fine_test COMMAND true)
CMAKE
cmake -S "$tmp/t" -B "$tmp/t/build" >/dev/null
# The phase first waits until the build has started what it must end.
run '
endless() { sleep 600 & echo $! >endless.tmp; mv endless.tmp endless.pid; wait; }
tests_once_started() {
  local i
  for ((i = 0; i < '$((WAIT_LIMIT * 10))'; i++)); do [[ -f endless.pid ]] && break; sleep 0.1; done
  run_tests t/build
}
behind_start b "build b/" b/build.log endless
phase "test t/" tests_once_started
behind_await b'
[[ -f $tmp/endless.pid ]] || fail "the build behind never started"
((status != 0)) || fail "a run whose tests failed exited 0"
expect_line '^  test t/ \(FAILED\)'
expect_line '^== what failed \(from t/build/Testing/Temporary/LastTest.log\)'
expect_line 'e2e.broken_test'
expect_line 'FAIL: the volume never mounted'
grep -q 'e2e.fine_test' <(sed -n '/^== what failed/,$p' "$tmp/out") && fail "a passing test is named as failed"
pid=$(cat "$tmp/endless.pid")
for ((i = 0; i < WAIT_LIMIT * 10; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && { kill "$pid"; fail "the build behind the failed phase still runs (pid $pid)"; }
echo "PASS: a failed test phase says what failed and ends the build behind it"
