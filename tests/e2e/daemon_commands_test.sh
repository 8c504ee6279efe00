# The daemon's small commands and mount/unmount through the built program,
# against a daemon started with "start --use-libfuse" on a drive of the
# loopback test server: a mount stored without a daemon takes effect when
# it starts; status, sync, profile and peer_chunk_request answer; mount and
# unmount answer once the volume is there or gone, and a mount that cannot
# be made says why at once; stop ends the daemon.
# inspect runs from copies of the program inside and outside a checkout.
. "$(dirname "$0")/mount_lib.sh"

[ -n "${VEMRAFS_BIN:-}" ] || e2e_fail "VEMRAFS_BIN is not set"
e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
e2e_start_server Drive "$E2E_TMP/src"

DB="$E2E_TMP/db"
MNT="$E2E_TMP/mnt"
DAEMON_EXIT_LIMIT=30  # seconds a stopped daemon may take to end
# No log lines among the texts under test.
export SPDLOG_LEVEL=off

vemrafs() { "$VEMRAFS_BIN" -d "$DB" "$@"; }

# expect CODE TEXT ARGS...: vemrafs ARGS... exits with CODE and prints TEXT.
expect() { e2e_expect_output "$1" "$2" vemrafs "${@:3}"; }

# Alive and not a zombie waiting to be reaped by its new parent.
daemon_alive() {
  [ -n "$DAEMON_PID" ] && [ -r "/proc/$DAEMON_PID/stat" ] && ! grep -q ') Z ' "/proc/$DAEMON_PID/stat" 2>/dev/null
}

vemrafs init >/dev/null || e2e_fail "init failed"
vemrafs config:drive 1 --create --remote "$E2E_ORIGIN/e2e/Drive" --user e2e@example.com >/dev/null ||
  e2e_fail "config:drive failed"
mkdir -p "$MNT"

# Without a daemon the requests are stored; the last one holds at start.
STORED_MOUNT="No instance of VemraFS is running.

Requested drive to mount has been stored in the VemraFS configuration and will take effect when it starts."
STORED_UNMOUNT="No instance of VemraFS is running.

Requested unmount has been stored in the VemraFS configuration and will take effect when it starts."
expect 0 "$STORED_MOUNT" mount 1 elsewhere /nowhere
expect 0 "$STORED_UNMOUNT" unmount 1
expect 0 "$STORED_MOUNT" mount 1 work "$MNT"

# Wrong arguments are refused before any daemon is asked.
expect 1 "Required arguments: <drive number> <mount name>" mount 3
expect 1 "Invalid mount path: must be an absolute path starting with '/'." mount 3 work rel
expect 1 "Required arguments: <drive number>" unmount
expect 1 "Drive doesn't exist" mount 9 work

# The daemon logs (to "vemrafs.log" in the database directory).
# Standard output alone: the command line's warnings go to standard error.
out=$(SPDLOG_LEVEL=info vemrafs start --use-libfuse) || e2e_fail "start failed: $out"
DAEMON_PID=$(setup_started_pid "$out")
[ -n "$DAEMON_PID" ] && E2E_PIDS+=("$DAEMON_PID")
[ "$out" = "VemraFS instance has started
PID: $DAEMON_PID" ] || e2e_fail "start printed: $out"
out=$(vemrafs status) || e2e_fail "status failed: $out"
[[ "$out" == *"$DAEMON_PID"* ]] || e2e_fail "status does not name the daemon $DAEMON_PID: $out"
daemon_alive || e2e_fail "no process $DAEMON_PID"

# The stored mount, once the drive's first sync gave it a root.
e2e_wait_until e2e_is_mounted "$MNT/work" || e2e_fail "the stored mount did not happen"
expect 0 "Drive already mounted at $MNT/work" mount 1 work "$MNT"

expect 0 "" sync 1
expect 1 "No drive connection running matching drive number" sync 7
expect 1 "Requires argument <drive number>" sync 0
expect 1 "Requires argument <drive number>" sync x

expect 1 "Usage: profile <start, stop>" profile
expect 1 "Usage: profile <start, stop>" profile Start
expect 0 "Profiler started" profile start
expect 0 "Profiler stopped" profile stop

HASH=$(printf 'ab%.0s' $(seq 32))
expect 1 "Blob must be a draft blob" peer_chunk_request "main-0-$HASH" 1
expect 1 "Requires arguments <blob_id> <chunk_idx>" peer_chunk_request "draft-$HASH-00000000000001"
expect 1 "Can't find drive connection for blob" peer_chunk_request "draft-$HASH-00000000000001" 1

expect 0 "Drive successfully unmounted" unmount 1
! e2e_is_mounted "$MNT/work" || e2e_fail "still mounted after unmount"
expect 0 "Drive already unmounted" unmount 1
expect 0 "Drive successfully mounted at $MNT/work" mount 1 work "$MNT"
[ "$(findmnt -n -o FSTYPE --mountpoint "$MNT/work")" = fuse.vemrafs ] || e2e_fail "not a FUSE volume at $MNT/work"
[ "$(cat "$MNT/work/readme.txt")" = hello ] || e2e_fail "the volume does not show the drive"

# A mount that cannot be made answers with where and why as soon as it
# fails (here once the drive's first sync gave it a root), and the status
# commands show it until the drive is unmounted.
vemrafs config:drive 3 --create --remote "$E2E_ORIGIN/e2e/Drive" --user e2e@example.com >/dev/null ||
  e2e_fail "config:drive 3 failed"
expect 1 "Failed to mount drive at /no/such/base/other: the mount base /no/such/base does not exist" \
  mount 3 other /no/such/base
out=$(vemrafs status) || e2e_fail "status failed: $out"
grep -qxF "  MOUNT_FAILED at /no/such/base/other: the mount base /no/such/base does not exist" <<<"$out" ||
  e2e_fail "status does not show the failed mount: $out"
out=$(vemrafs status:mount) || e2e_fail "status:mount failed: $out"
grep -qx "status: MOUNT_FAILED" <<<"$out" && grep -qx "abs_path: /no/such/base/other" <<<"$out" ||
  e2e_fail "status:mount does not show the failed mount: $out"
expect 0 "Drive successfully unmounted" unmount 3
out=$(vemrafs status) || e2e_fail "status failed: $out"
! grep -q MOUNT_FAILED <<<"$out" || e2e_fail "the failure outlived the unmount: $out"

# A folder of that name holding a file: the volume takes the next free
# name and says where; the folder it made goes with the unmount, the
# user's stays.
mkdir "$MNT/second" && echo mine >"$MNT/second/file"
expect 0 "Drive successfully mounted at $MNT/second 1" mount 3 second "$MNT"
expect 0 "Drive already mounted at $MNT/second 1" mount 3 second "$MNT"
expect 0 "Drive successfully unmounted" unmount 3
[ ! -e "$MNT/second 1" ] || e2e_fail "the mount point $MNT/second 1 stayed after unmount"
[ "$(cat "$MNT/second/file")" = mine ] || e2e_fail "the user's folder changed"
expect 0 "Drive 3 deleted" config:drive 3 --delete

# inspect runs in the command line from where the program lies.
CHECKOUT="$E2E_TMP/checkout"
mkdir -p "$CHECKOUT/.git" "$CHECKOUT/build" "$E2E_TMP/plain"
ln "$VEMRAFS_BIN" "$CHECKOUT/build/vemrafs" 2>/dev/null || cp "$VEMRAFS_BIN" "$CHECKOUT/build/vemrafs"
inspect_from() {
  local program=$1 code=$2 text=$3 out status=0
  out=$(cd "$E2E_TMP" && "$program" inspect -d db 2>&1) || status=$?
  [ "$status" = "$code" ] || e2e_fail "inspect from $program exited $status: $out"
  [ "$out" = "$text" ] || e2e_fail "inspect from $program printed: $out"
}
# A checkout without the inspector's sources has nothing to build.
inspect_from "$CHECKOUT/build/vemrafs" 1 \
  "Can't locate inspector executable. It may not have been included with this copy of VemraFS."
mkdir -p "$CHECKOUT/examples/inspector"
inspect_from "$CHECKOUT/build/vemrafs" 1 "Inspector hasn't been built yet.

Build instructions:

   cd examples/inspector
   npm install
   npm run package"
APP="$CHECKOUT/examples/inspector/out/VemraFS Inspector-linux-x64/VemraFS Inspector.app/Contents/MacOS"
mkdir -p "$APP"
printf '#!/bin/sh\necho "$@" >"%s"\n' "$E2E_TMP/inspector-args" >"$APP/VemraFS Inspector"
chmod +x "$APP/VemraFS Inspector"
inspect_from "$CHECKOUT/build/vemrafs" 0 ""
e2e_wait_until test -s "$E2E_TMP/inspector-args" || e2e_fail "the inspector was not started"
e2e_assert_eq "$(cat "$E2E_TMP/inspector-args")" "-d $DB" "inspector arguments"
mv "$CHECKOUT/build/vemrafs" "$E2E_TMP/plain/vemrafs"
inspect_from "$E2E_TMP/plain/vemrafs" 1 \
  "Can't locate inspector executable. It may not have been included with this copy of VemraFS."

# A mount still waiting when the daemon stops (drive 2 has no remote, so
# never a root) ends with its connection.
vemrafs config:drive 2 --create >/dev/null || e2e_fail "config:drive 2 failed"
vemrafs mount 2 idle "$MNT" >"$E2E_TMP/waiting.out" 2>&1 &
WAITING_PID=$!
E2E_PIDS+=("$WAITING_PID")
e2e_wait_until grep -q 'requested drive to mount (2) has no local head' "$DB/vemrafs.log" || e2e_fail "drive 2's mount was not asked for"

expect 0 "VemraFS instance is stopping..." stop
waited=0
while daemon_alive; do
  [ "$waited" -lt $((DAEMON_EXIT_LIMIT * 10)) ] || e2e_fail "the daemon did not end within ${DAEMON_EXIT_LIMIT}s"
  sleep 0.1
  waited=$((waited + 1))
done
! e2e_is_mounted "$MNT/work" || e2e_fail "still mounted after stop"
status=0
e2e_wait_exit "$WAITING_PID" || status=$?
e2e_assert_eq "$status" 1 "exit code of the mount left waiting"
e2e_assert_eq "$(cat "$E2E_TMP/waiting.out")" "Command was aborted" "mount left waiting"
expect 1 "No VemraFS instance is currently running.
(no IPC address in database)" status
echo PASS
