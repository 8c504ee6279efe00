# Shell library of the mount tests: sourced by each tests/e2e/*_test.sh
# script, which CTest runs (label e2e) with the programs' paths in
# VEMRAFS_TEST_SERVER_BIN and VEMRAFS_MOUNT_FIXTURE_BIN.
#
#   . "$(dirname "$0")/mount_lib.sh"
#   e2e_require_fuse                        # skip or fail when FUSE cannot work here
#   e2e_make_source "$E2E_TMP/src"          # a small tree of files
#   e2e_start_server Drive "$E2E_TMP/src"   # seeds e2e/Drive, starts the server
#   e2e_start_fixture --drive Drive --base "$E2E_TMP/base"
#   ls "$E2E_MNT"                           # the mounted volume
#
# FUSE in CI: a script skips (exit 77, the reason on standard error) when
# FUSE is unavailable only while CI is not "true"; with CI=true a missing
# /dev/fuse, a user other than root or a failed probe mount fail it, since
# CI runs as root on machines where FUSE works and a skipped mount test
# there would hide a broken mount.
#
# It brings the steps from an empty database to a running daemon along
# (scripts/lib/setup.sh, the same steps scripts/demo takes).
#
# Every process started here is recorded by its id and stopped when the
# script exits, however it exits; volumes of ours still mounted below the
# scratch directory are unmounted (never anything else), and the scratch
# directory is removed once nothing is mounted below it.

set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/setup.sh"

E2E_SKIP=77
E2E_STARTUP_LIMIT=${E2E_STARTUP_LIMIT:-90}  # seconds a server or fixture may take to start
E2E_TMP=$(mktemp -d /tmp/vemrafs-e2e-XXXXXX)
E2E_PIDS=()
E2E_ORIGIN=""
E2E_SERVER_ROOT="$E2E_TMP/server-root"
E2E_MNT=""
E2E_FIXTURE_PID=""
E2E_FIXTURE_OUT=""
E2E_FIXTURE_COUNT=0

e2e_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

e2e_skip() {
  echo "SKIP: $*" >&2
  exit "$E2E_SKIP"
}

# FUSE cannot work here for the reason given: skip, or fail on CI.
e2e_unavailable() {
  if [ "${CI:-}" = "true" ]; then
    e2e_fail "$* (CI=true: mount tests must not be skipped)"
  fi
  e2e_skip "$*"
}

e2e_require_fuse() {
  [ -c /dev/fuse ] || e2e_unavailable "/dev/fuse is missing"
  [ "$(id -u)" = "0" ] || e2e_unavailable "mount tests need root"
  local probe="$E2E_TMP/probe"
  mkdir -p "$probe"
  if ! "$VEMRAFS_MOUNT_FIXTURE_BIN" --probe "$probe" >"$E2E_TMP/probe.log" 2>&1; then
    e2e_unavailable "probe mount failed: $(tail -n 1 "$E2E_TMP/probe.log")"
  fi
}

# A few files and a folder at dir.
e2e_make_source() {
  local dir=$1
  mkdir -p "$dir/folder"
  printf 'hello\n' >"$dir/readme.txt"
  printf 'inside\n' >"$dir/folder/inner.txt"
}

# Waits until FILE has a line starting with PREFIX, written by process
# PID (named WHAT); fails, showing the end of LOG, when the process exits
# first or E2E_STARTUP_LIMIT passes.
e2e_wait_for_line() {
  local file=$1 prefix=$2 pid=$3 what=$4 log=$5 waited=0
  while ! grep -q "^$prefix" "$file"; do
    kill -0 "$pid" 2>/dev/null || e2e_fail "$what exited before it was ready:
$(tail -n 15 "$log")"
    [ "$waited" -lt $((E2E_STARTUP_LIMIT * 10)) ] || e2e_fail "$what was not ready within ${E2E_STARTUP_LIMIT}s"
    sleep 0.1
    waited=$((waited + 1))
  done
}

# Seeds the drive e2e/NAME with the files of SOURCE_DIR, then starts the
# server (once per script; later calls only seed, before the first start).
e2e_start_server() {
  local name=$1 source=$2
  mkdir -p "$E2E_SERVER_ROOT"
  "$VEMRAFS_TEST_SERVER_BIN" import --root "$E2E_SERVER_ROOT" "http://127.0.0.1:1/e2e/$name" "$source" \
    >>"$E2E_TMP/import.log" 2>&1 || e2e_fail "import of $name failed: $(tail -n 1 "$E2E_TMP/import.log")"
  [ -n "$E2E_ORIGIN" ] && return 0
  "$VEMRAFS_TEST_SERVER_BIN" --root "$E2E_SERVER_ROOT" >"$E2E_TMP/server.out" 2>"$E2E_TMP/server.err" &
  local pid=$!
  E2E_PIDS+=("$pid")
  e2e_wait_for_line "$E2E_TMP/server.out" 'listening on ' "$pid" "the test server" "$E2E_TMP/server.err"
  E2E_ORIGIN=$(sed -n 's/^listening on //p' "$E2E_TMP/server.out" | head -n 1)
}

# Starts the fixture with the server's origin and the arguments given, and
# waits until it has mounted: sets E2E_MNT (the volume's path),
# E2E_FIXTURE_PID and E2E_FIXTURE_OUT (its output file). Fails when the
# fixture exits first.
e2e_start_fixture() {
  E2E_FIXTURE_COUNT=$((E2E_FIXTURE_COUNT + 1))
  E2E_FIXTURE_OUT="$E2E_TMP/fixture-$E2E_FIXTURE_COUNT.out"
  # Its database in the scratch directory, so that it goes away even when
  # the fixture is killed (a --db of the caller's comes later and wins).
  "$VEMRAFS_MOUNT_FIXTURE_BIN" --server "$E2E_ORIGIN" --db "$E2E_TMP/db-$E2E_FIXTURE_COUNT" "$@" \
    >"$E2E_FIXTURE_OUT" 2>&1 &
  E2E_FIXTURE_PID=$!
  E2E_PIDS+=("$E2E_FIXTURE_PID")
  e2e_wait_for_line "$E2E_FIXTURE_OUT" 'mounted at ' "$E2E_FIXTURE_PID" "the fixture" "$E2E_FIXTURE_OUT"
  E2E_MNT=$(sed -n 's/^mounted at //p' "$E2E_FIXTURE_OUT" | head -n 1)
}

# Waits up to SECONDS (default 30) for process PID to end; its exit status,
# or fails when it does not end.
e2e_wait_exit() {
  local pid=$1 limit=${2:-30} waited=0
  while kill -0 "$pid" 2>/dev/null; do
    [ "$waited" -lt $((limit * 10)) ] || e2e_fail "process $pid did not exit within ${limit}s"
    sleep 0.1
    waited=$((waited + 1))
  done
  local status=0
  wait "$pid" || status=$?
  return "$status"
}

# Runs COMMAND... and fails unless it fails with MESSAGE in its output.
e2e_expect_failure() {
  local message=$1 out
  shift
  if out=$("$@" 2>&1); then
    e2e_fail "'$*' succeeded"
  fi
  printf '%s\n' "$out" | grep -q "$message" || e2e_fail "'$*' failed otherwise: $out"
}

# e2e_expect_output CODE TEXT COMMAND...: fails unless COMMAND exits with
# CODE and prints exactly TEXT (standard error included; the shell drops
# line ends at the end).
e2e_expect_output() {
  local code=$1 text=$2 out status=0
  shift 2
  out=$("$@" 2>&1) || status=$?
  [ "$status" = "$code" ] || e2e_fail "'$*' exited $status, not $code: $out"
  [ "$out" = "$text" ] || e2e_fail "'$*' printed:
$out
expected:
$text"
}

# Runs a command until it succeeds, for up to E2E_CHANGE_LIMIT seconds
# (default 30): false when it never does.
e2e_wait_until() {
  local waited=0
  until "$@"; do
    [ "$waited" -lt $((${E2E_CHANGE_LIMIT:-30} * 10)) ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

# True when a file system is mounted exactly at PATH.
e2e_is_mounted() {
  findmnt --mountpoint "$1" >/dev/null 2>&1
}

# The fixture's output lines "mount state N", as one line "N N ...".
e2e_mount_states() {
  sed -n 's/^mount state //p' "$1" | tr '\n' ' ' | sed 's/ $//'
}

e2e_assert_eq() {
  [ "$1" = "$2" ] || e2e_fail "${3:-values differ}: expected '$2', got '$1'"
}

# The mount points below the scratch directory, one a line, in mount order.
e2e_mounts_below_tmp() {
  setup_mounts_below_dir "$E2E_TMP"
}

e2e_cleanup() {
  local status=$?
  local i pid
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${E2E_PIDS[$i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 150 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # What the script left mounted below the scratch directory (a fixture
  # killed hard, a tmpfs of its own), innermost first.
  e2e_mounts_below_tmp | tac | while IFS= read -r target; do
    umount -l "$target" 2>/dev/null || true
  done
  if [ -n "$(e2e_mounts_below_tmp)" ]; then
    echo "left $E2E_TMP in place: something is still mounted below it" >&2
  else
    rm -rf "$E2E_TMP"
  fi
  exit "$status"
}
trap e2e_cleanup EXIT
