# From an empty database to a mounted drive, with the program's own
# commands only, the road scripts/demo takes: init, config:drive, start,
# status, mount, the sample read back through the mount, a large file
# copied in and uploaded, pin, cache info, unmount, stop, and a second
# database that finds the uploaded file on the server.
#
# One line per check, "PASS <check>" or "FAIL <check>: <detail>", then
# "N passed, N failed"; exits 0 only when none failed. A check whose
# ground is missing (no daemon, nothing mounted) fails at once rather than
# waiting for what cannot come.
. "$(dirname "$0")/mount_lib.sh"
# (mount_lib.sh brings the shared setup steps, scripts/lib/setup.sh.)

SAMPLE=$(cd "$(dirname "$0")/../../demo/sample-drive" && pwd)
DRIVE_PATH=e2e/sample
DRIVE_USER=e2e@example.com
# Seconds the copied file has to reach the server.
UPLOAD_LIMIT=${E2E_UPLOAD_LIMIT:-120}
# Seconds the daemon has to end after `stop`.
STOP_LIMIT=10
BIG_FILE_MIB=20

# The daemon and the server first, then the library's own cleanup, which
# takes the script's exit status from $?.
e2e_daemon_test_cleanup() {
  local status=$?
  set +e
  setup_stop_all
  (exit "$status")
  e2e_cleanup
}
trap e2e_daemon_test_cleanup EXIT

E2E_PASSED=0
E2E_FAILED=0
CHECK_DETAIL=""

# Runs the check function and reports it; a failing check never ends the
# script.
check() {
  local name=$1
  shift
  CHECK_DETAIL=""
  if "$@"; then
    echo "PASS $name"
    E2E_PASSED=$((E2E_PASSED + 1))
  else
    echo "FAIL $name: ${CHECK_DETAIL:-failed}"
    E2E_FAILED=$((E2E_FAILED + 1))
  fi
}

# Fails the current check with DETAIL.
miss() {
  CHECK_DETAIL=$*
  return 1
}

# Fails the check unless the last command's output has the line LINE.
output_has_line() {
  grep -qxF -- "$1" <<<"$SETUP_OUT" ||
    miss "'$1' not in the output of exit $SETUP_STATUS: $(printf '%s' "$SETUP_OUT" | head -c 600)"
}

# Fails the check unless the last command's output holds TEXT.
output_has() {
  grep -qF -- "$1" <<<"$SETUP_OUT" ||
    miss "'$1' not in the output of exit $SETUP_STATUS: $(printf '%s' "$SETUP_OUT" | head -c 600)"
}

daemon_alive() {
  [ -n "$SETUP_DAEMON_PID" ] && kill -0 "$SETUP_DAEMON_PID" 2>/dev/null || miss "the daemon is not running"
}

# The tree below DIR: one line per entry, folders as "d PATH", files as
# "f SIZE PATH", sorted. The two local files that every drive's root gets
# when its database is made (".fseventsd", never synced, and the volume
# icon) are not the drive's content and are left out.
tree_listing() {
  (cd "$1" && find . -mindepth 1 \( -path ./.fseventsd -o -path ./.VolumeIcon.icns \) -prune -o \
    \( -type d -printf 'd %P\n' \) -o \( -type f -printf 'f %s %P\n' \) | LC_ALL=C sort)
}

# Looks PATH up in drive 1: LOOKUP_LINE is the line printed for it (empty
# when the command fails).
lookup() {
  LOOKUP_LINE=""
  setup_vemrafs fs:lookup 1 "$1" || return 1
  LOOKUP_LINE=$(printf '%s\n' "$SETUP_OUT" | tail -n 1)
}

# --- the checks ------------------------------------------------------------

check_init() {
  setup_vemrafs init || miss "exit $SETUP_STATUS: $SETUP_OUT" || return 1
  output_has "(database contains no drives)"
}

check_config_drive() {
  setup_vemrafs config:drive 1 --create --remote "$REMOTE" --user "$DRIVE_USER" ||
    miss "exit $SETUP_STATUS: $SETUP_OUT" || return 1
  output_has "DRIVE 1" && output_has "$REMOTE"
}

check_start() {
  setup_start_daemon --use-libfuse || miss "$SETUP_OUT" || return 1
  output_has "VemraFS instance has started"
}

check_status() {
  daemon_alive || return 1
  setup_vemrafs status || miss "exit $SETUP_STATUS: $SETUP_OUT" || return 1
  local pid
  pid=$(printf '%s\n' "$SETUP_OUT" | sed -n 's/^PID: *\([0-9][0-9]*\).*/\1/p' | head -n 1)
  [ -n "$pid" ] || miss "no 'PID: <n>' line: $SETUP_OUT" || return 1
  kill -0 "$pid" 2>/dev/null || miss "process $pid is not alive" || return 1
  # The process found running as the database's daemon.
  [ "$pid" = "$SETUP_DAEMON_PID" ] || miss "status names process $pid, the daemon is $SETUP_DAEMON_PID"
}

check_mount() {
  daemon_alive || return 1
  setup_wait_synced 1 || miss "the drive did not sync: $SETUP_OUT" || return 1
  setup_vemrafs mount 1 e2e "$MOUNT_BASE" || miss "exit $SETUP_STATUS: $SETUP_OUT" || return 1
  output_has "Drive successfully mounted" || return 1
  awk -v target="$MNT" '$2 == target && $3 ~ /^fuse/ { found = 1 } END { exit !found }' /proc/mounts ||
    miss "no FUSE mount at $MNT in /proc/mounts" || return 1
  setup_vemrafs status:mount || miss "status:mount: exit $SETUP_STATUS: $SETUP_OUT" || return 1
  output_has "status: MOUNTED" && output_has "abs_path: $MNT"
}

mounted() {
  setup_is_mounted "$MNT" || miss "nothing is mounted at $MNT"
}

check_listing() {
  mounted || return 1
  local want got
  want=$(tree_listing "$SAMPLE")
  got=$(tree_listing "$MNT") || miss "listing the mount failed" || return 1
  [ "$got" = "$want" ] || miss "the mount lists
$got
the sample
$want"
}

check_contents() {
  mounted || return 1
  local path
  while IFS= read -r -d '' path; do
    cmp -s "$SAMPLE/$path" "$MNT/$path" || miss "$path differs: $(cmp "$SAMPLE/$path" "$MNT/$path" 2>&1)" || return 1
  done < <(cd "$SAMPLE" && find . -type f -printf '%P\0')
}

# True once the file with inode INO has a finished blob (while it uploads
# it has a draft), the drive is clean with equal heads and nothing is left
# to transfer. The blob comes first: before the transfers take the new
# draft up, the rest already looks settled.
upload_settled() {
  local ino=$1
  setup_vemrafs query --inode "$ino" || return 1
  grep -Eq '^ *blob +main-' <<<"$SETUP_OUT" || return 1
  setup_vemrafs query || return 1
  grep -q 'local_patch *null (clean)' <<<"$SETUP_OUT" || return 1
  local local_head remote_head
  local_head=$(printf '%s\n' "$SETUP_OUT" | sed -n 's/^ *local_head *//p' | head -n 1)
  remote_head=$(printf '%s\n' "$SETUP_OUT" | sed -n 's/^ *remote_head *//p' | head -n 1)
  [ -n "$local_head" ] && [ "$local_head" = "$remote_head" ] || return 1
  setup_vemrafs status:network --detailed || return 1
  grep -qF "Total bytes left in transfer: 0" <<<"$SETUP_OUT"
}

check_copy_in() {
  mounted || return 1
  head -c $((BIG_FILE_MIB * 1048576)) /dev/urandom >"$E2E_TMP/big.bin"
  cp "$E2E_TMP/big.bin" "$MNT/big.bin" || miss "copying into the mount failed" || return 1
  cmp -s "$E2E_TMP/big.bin" "$MNT/big.bin" || miss "big.bin reads back otherwise: $(cmp "$E2E_TMP/big.bin" "$MNT/big.bin" 2>&1)" ||
    return 1
  lookup /big.bin || miss "fs:lookup failed: $SETUP_OUT" || return 1
  local ino=${LOOKUP_LINE%% *}
  if ! setup_wait_for "$UPLOAD_LIMIT" upload_settled "$ino"; then
    setup_vemrafs query --inode "$ino"
    local inode_report=$SETUP_OUT
    setup_vemrafs query
    local drive_report=$SETUP_OUT
    setup_vemrafs status:network --detailed
    miss "not uploaded within ${UPLOAD_LIMIT}s: query --inode $ino:
$inode_report
query:
$drive_report
status:network --detailed:
$SETUP_OUT"
  fi
}

check_pin() {
  daemon_alive || return 1
  local ino
  lookup /big.bin || miss "fs:lookup failed: $SETUP_OUT" || return 1
  ino=${LOOKUP_LINE%% *}
  [ -n "$ino" ] && [ "$ino" != 0 ] || miss "fs:lookup found no big.bin: '$LOOKUP_LINE'" || return 1
  setup_vemrafs pin add "$ino" || miss "pin add $ino: exit $SETUP_STATUS: $SETUP_OUT" || return 1
  lookup /big.bin
  [ "$LOOKUP_LINE" = "$ino 1 big.bin" ] || miss "fs:lookup after pin add: '$LOOKUP_LINE'" || return 1
  setup_vemrafs pin list || miss "pin list: exit $SETUP_STATUS: $SETUP_OUT" || return 1
  # The drive's URI, ":" and the path from the drive's root.
  output_has_line "$REMOTE:big.bin"
}

check_cache_info() {
  daemon_alive || return 1
  setup_vemrafs cache info || miss "exit $SETUP_STATUS: $SETUP_OUT" || return 1
  local heading
  for heading in "Unlinked (clear with --unlinked)" "Safe to clear" "In use" "Pinned"; do
    output_has "$heading" || return 1
  done
  # The pinned file is listed in the section "Pinned", after its heading.
  grep -qF "big.bin" <<<"$(sed -n '/^Pinned/,$p' <<<"$SETUP_OUT")" ||
    miss "big.bin not under 'Pinned': $SETUP_OUT"
}

# The README's short tour of the commands, read from README.md itself and
# run as written against this database: "<dir>/db" is the database, "<ino>"
# the inode that the tour's fs:lookup printed, "<commit id>" the oldest
# commit that its list-commits printed. Each command must succeed, and
# list-commits print whole lines.
check_readme_tour() {
  daemon_alive || return 1
  local readme tour line words ino="" commit="" ran=0
  readme="$(dirname "$0")/../../README.md"
  tour=$(sed -n '/^A short tour of the other commands/,/^`get-history`/p' "$readme" |
    sed -n 's/^    build\/src\/vemrafs -d <dir>\/db //p' | sed 's/  *#.*$//')
  [ -n "$tour" ] || miss "no tour found in $readme" || return 1
  while IFS= read -r line; do
    [[ $line == *"<ino>"* ]] && { [ -n "$ino" ] || miss "'$line' comes before an inode was looked up" || return 1; }
    [[ $line == *"<commit id>"* ]] && { [ -n "$commit" ] || miss "'$line' comes before a commit was listed" || return 1; }
    line=${line//<ino>/$ino}
    line=${line//<commit id>/$commit}
    eval "words=($line)"
    setup_vemrafs "${words[@]}" || miss "vemrafs ${words[*]}: exit $SETUP_STATUS: $SETUP_OUT" || return 1
    ran=$((ran + 1))
    case ${words[0]} in
      fs:lookup) ino=$(printf '%s\n' "$SETUP_OUT" | tail -n 1 | cut -d ' ' -f 1) ;;
      list-commits)
        [ -n "$SETUP_OUT" ] || miss "vemrafs ${words[*]} listed no commit" || return 1
        # An author with an address has a user name (the server's own
        # first commit has no address).
        ! grep -Evx '[0-9a-f]{64}, [^,@]+, , [0-9]+|[0-9a-f]{64}, [^,]+, [^,]+, [0-9]+' <<<"$SETUP_OUT" >/dev/null ||
          miss "vemrafs ${words[*]} printed a line with an empty or missing field: $SETUP_OUT" || return 1
        commit=$(printf '%s\n' "$SETUP_OUT" | tail -n 1 | cut -d , -f 1)
        ;;
    esac
  done <<<"$tour"
  [ "$ran" -ge 5 ] || miss "only $ran commands in the tour: $tour"
}

check_unmount() {
  daemon_alive || return 1
  setup_vemrafs unmount 1 || miss "exit $SETUP_STATUS: $SETUP_OUT" || return 1
  output_has "Drive successfully unmounted" || return 1
  ! setup_is_mounted "$MNT" || miss "$MNT is still mounted"
}

check_stop() {
  daemon_alive || return 1
  local pid=$SETUP_DAEMON_PID
  setup_vemrafs stop || miss "exit $SETUP_STATUS: $SETUP_OUT" || return 1
  output_has "VemraFS instance is stopping..." || return 1
  setup_wait_for "$STOP_LIMIT" eval "! kill -0 $pid 2>/dev/null" || miss "the daemon still runs ${STOP_LIMIT}s after stop" ||
    return 1
  setup_vemrafs status
  output_has "No VemraFS instance is currently running." && output_has "(no IPC address in database)"
}

# A database of its own for the same drive finds the uploaded file.
check_second_database() {
  SETUP_DB="$E2E_TMP/db2"
  setup_vemrafs init || miss "init: $SETUP_OUT" || return 1
  setup_vemrafs config:drive 1 --create --remote "$REMOTE" --user "$DRIVE_USER" || miss "config:drive: $SETUP_OUT" ||
    return 1
  setup_start_daemon --use-libfuse || miss "start: $SETUP_OUT" || return 1
  setup_wait_synced 1 || miss "the drive did not sync: $SETUP_OUT" || return 1
  lookup /big.bin || miss "fs:lookup 1 /big.bin: exit $SETUP_STATUS: $SETUP_OUT" || return 1
  [ "${LOOKUP_LINE%% *}" != 0 ] || miss "the second database does not find big.bin: '$LOOKUP_LINE'"
}

# --- the run ---------------------------------------------------------------

e2e_require_fuse
setup_init "$E2E_TMP"
MOUNT_BASE="$E2E_TMP/mnt"
MNT="$MOUNT_BASE/e2e"
mkdir -p "$MOUNT_BASE"
setup_server_config "$DRIVE_USER" "$DRIVE_PATH"
setup_import "$DRIVE_PATH" "$SAMPLE" || e2e_fail "the sample could not be imported"
setup_start_server || e2e_fail "the test server did not start"
REMOTE="$SETUP_ORIGIN/$DRIVE_PATH"

check "init" check_init
check "config:drive" check_config_drive
check "start" check_start
check "status" check_status
check "mount" check_mount
check "listing" check_listing
check "contents" check_contents
check "copy in and upload" check_copy_in
check "pin" check_pin
check "cache info" check_cache_info
check "the README's tour" check_readme_tour
check "unmount" check_unmount
check "stop" check_stop
check "second database" check_second_database

echo "$E2E_PASSED passed, $E2E_FAILED failed"
if [ "$E2E_FAILED" -ne 0 ]; then
  for SETUP_DB in "$E2E_TMP/db" "$E2E_TMP/db2"; do
    setup_show_logs 40
  done
  exit 1
fi
