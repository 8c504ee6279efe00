# The steps that bring a drive from an empty database to a running daemon,
# shared by scripts/demo and the end-to-end tests (source it; bash only).
#
#   VEMRAFS_BIN=... VEMRAFS_TEST_SERVER_BIN=...   # the two programs
#   . scripts/lib/setup.sh
#   setup_init "$dir"                       # the work directory, created if missing
#   setup_server_config demo@example.com demo/sample
#   setup_import demo/sample demo/sample-drive
#   setup_start_server                      # sets SETUP_ORIGIN
#   setup_vemrafs init                      # setup_vemrafs adds "-d $SETUP_DB"
#   setup_vemrafs config:drive 1 --create --remote "$SETUP_ORIGIN/demo/sample" --user demo@example.com
#   setup_start_daemon --use-libfuse        # sets SETUP_DAEMON_PID
#   setup_wait_synced 1
#   ...
#   setup_stop_all                          # by the recorded process ids
#
# The functions print what went wrong on standard error and return
# non-zero; they never exit, so that a test can report a failed step and go
# on, and a script can end on the first one. setup_vemrafs leaves the
# command's output (standard output and error) in SETUP_OUT and its exit
# status in SETUP_STATUS.
#
# Every process started here is recorded in "$SETUP_DIR/pids" as a line
# "<pid> <executable>": another shell (scripts/demo stop) can end them
# later, and a process id that has since been reused by another program is
# left alone. Every wait has a limit, SETUP_WAIT_LIMIT seconds (default 60).

SETUP_WAIT_LIMIT=${SETUP_WAIT_LIMIT:-60}
# Seconds a process has to end after SIGTERM before it gets SIGKILL.
SETUP_STOP_LIMIT=${SETUP_STOP_LIMIT:-15}
SETUP_DIR=""
SETUP_DB=""
SETUP_ORIGIN=""
SETUP_DAEMON_PID=""
SETUP_OUT=""
SETUP_STATUS=0

setup_error() {
  echo "error: $*" >&2
  return 1
}

# Sets the paths below DIR (created if missing): the database SETUP_DB,
# the server's root SETUP_SERVER_ROOT, its log SETUP_SERVER_LOG and the
# process list SETUP_PID_FILE.
setup_init() {
  SETUP_DIR=$1
  SETUP_DB="$SETUP_DIR/db"
  SETUP_SERVER_ROOT="$SETUP_DIR/server-root"
  SETUP_SERVER_CONFIG="$SETUP_DIR/server-config.json"
  SETUP_SERVER_OUT="$SETUP_DIR/server.out"
  SETUP_SERVER_LOG="$SETUP_DIR/server.log"
  SETUP_PID_FILE="$SETUP_DIR/pids"
  mkdir -p "$SETUP_DIR"
}

# The server's configuration: USER (who logs in without a password) may
# open the drive DRIVE_PATH and no other.
setup_server_config() {
  local user=$1 drive=$2
  printf '{ "users": [ { "user": "%s", "drives": ["%s"] } ] }\n' "$user" "$drive" >"$SETUP_SERVER_CONFIG"
}

# Seeds the drive DRIVE_PATH on the server's root with the files of SOURCE.
setup_import() {
  local drive=$1 source=$2
  mkdir -p "$SETUP_SERVER_ROOT"
  # The import only takes the drive's path from the URI.
  if ! "$VEMRAFS_TEST_SERVER_BIN" import --root "$SETUP_SERVER_ROOT" "http://127.0.0.1:1/$drive" "$source" \
    >>"$SETUP_DIR/import.log" 2>&1; then
    setup_error "import of $source into $drive failed: $(tail -n 1 "$SETUP_DIR/import.log")"
  fi
}

# Records process PID (its executable from /proc) in the process list.
setup_record_pid() {
  local pid=$1 exe
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 0
  printf '%s %s\n' "$pid" "$exe" >>"$SETUP_PID_FILE"
}

# True while PID runs the executable EXE (a reused process id is not ours).
setup_pid_runs() {
  local pid=$1 exe=$2
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ]
}

setup_pid_gone() {
  ! setup_pid_runs "$1" "$2"
}

# Waits until COMMAND... succeeds, for up to LIMIT seconds of wall time;
# false when it never does.
setup_wait_for() {
  local limit=$1 deadline
  shift
  deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Waits while process PID has not yet executed EXE (the moment between a
# shell's fork and its exec): true once it runs EXE, false when it ended.
setup_wait_exec() {
  local pid=$1 exe=$2
  until setup_pid_runs "$pid" "$exe"; do
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.01
  done
}

# Starts the server on a free port of 127.0.0.1 and waits until it prints
# its origin, which goes to SETUP_ORIGIN.
setup_start_server() {
  local config=() pid
  [ -f "$SETUP_SERVER_CONFIG" ] && config=(--config "$SETUP_SERVER_CONFIG")
  mkdir -p "$SETUP_SERVER_ROOT"
  "$VEMRAFS_TEST_SERVER_BIN" --root "$SETUP_SERVER_ROOT" --port 0 "${config[@]}" \
    >"$SETUP_SERVER_OUT" 2>"$SETUP_SERVER_LOG" &
  pid=$!
  if ! setup_wait_exec "$pid" "$(readlink -f "$VEMRAFS_TEST_SERVER_BIN")"; then
    setup_error "the test server did not start: $(tail -n 5 "$SETUP_SERVER_LOG")"
    return 1
  fi
  setup_record_pid "$pid"
  local deadline=$((SECONDS + SETUP_WAIT_LIMIT))
  until grep -q '^listening on ' "$SETUP_SERVER_OUT"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      setup_error "the test server exited: $(tail -n 5 "$SETUP_SERVER_LOG")"
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      setup_error "the test server did not listen within ${SETUP_WAIT_LIMIT}s"
      return 1
    fi
    sleep 0.1
  done
  SETUP_ORIGIN=$(sed -n 's/^listening on //p' "$SETUP_SERVER_OUT" | head -n 1)
}

# Runs vemrafs on the database with the arguments given; output in
# SETUP_OUT, exit status in SETUP_STATUS and as the return value. A command
# that has not ended after SETUP_WAIT_LIMIT seconds is killed (status 124).
setup_vemrafs() {
  SETUP_STATUS=0
  SETUP_OUT=$(timeout -k 5 "$SETUP_WAIT_LIMIT" "$VEMRAFS_BIN" -d "$SETUP_DB" "$@" 2>&1) || SETUP_STATUS=$?
  if [ "$SETUP_STATUS" = 124 ]; then
    SETUP_OUT="$SETUP_OUT
(vemrafs $* did not end within ${SETUP_WAIT_LIMIT}s)"
  fi
  return "$SETUP_STATUS"
}

# The process id that `vemrafs start` printed in OUTPUT (its line
# "PID: N"); empty when it printed none.
setup_started_pid() {
  local line
  while IFS= read -r line; do
    if [[ $line =~ ^PID:\ ([0-9]+)$ ]]; then
      printf '%s\n' "${BASH_REMATCH[1]}"
      return 0
    fi
  done <<<"$1"
}

# The process id of the daemon that holds the database (its lock file
# "daemon.lock", which the holder keeps locked and writes its id into);
# empty when no daemon holds it.
setup_daemon_pid() {
  local lock="$SETUP_DB/daemon.lock" pid=""
  [ -f "$lock" ] || return 0
  # A lock nobody holds can be taken at once.
  flock -n -s "$lock" true 2>/dev/null && return 0
  read -r pid <"$lock" || true
  [[ $pid =~ ^[0-9]+$ ]] && printf '%s\n' "$pid"
  return 0
}

# True while process PID runs (a zombie has ended).
setup_alive() {
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] && ! grep -q ') Z ' "/proc/$1/stat" 2>/dev/null
}

# True once the daemon of database DB, process PID, answers, within
# SECONDS; false when it ends first or does not answer in time.
# `vemrafs start` gives up on the daemon it launched after five seconds
# and says so, but leaves it running: on a loaded machine a daemon can
# take longer than that to come up.
setup_await_daemon() {
  local db=$1 pid=$2 limit=$3 deadline
  deadline=$((SECONDS + limit))
  until timeout -k 5 "$limit" "$VEMRAFS_BIN" -d "$db" status >/dev/null 2>&1; do
    setup_alive "$pid" || return 1
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# `vemrafs start` with the arguments given (e.g. --use-libfuse): the
# launcher returns once the daemon it launched answers, and prints that
# daemon's process id, which goes to SETUP_DAEMON_PID and the process list
# (also when the start failed, as long as the daemon runs, so that
# setup_stop_all ends it); the launcher's output is in SETUP_OUT. A daemon
# the launcher stopped waiting for is given SETUP_WAIT_LIMIT in all.
setup_start_daemon() {
  local status=0
  setup_vemrafs start "$@" || status=$?
  SETUP_DAEMON_PID=$(setup_started_pid "$SETUP_OUT")
  # Recorded with the program's path, not read back from /proc.
  [ -n "$SETUP_DAEMON_PID" ] && printf '%s %s\n' "$SETUP_DAEMON_PID" "$(readlink -f "$VEMRAFS_BIN")" >>"$SETUP_PID_FILE"
  if [ "$status" = 1 ] && [ -n "$SETUP_DAEMON_PID" ] &&
    setup_await_daemon "$SETUP_DB" "$SETUP_DAEMON_PID" "$SETUP_WAIT_LIMIT"; then
    status=0
  fi
  if [ "$status" != 0 ]; then
    setup_error "start failed ($status): $SETUP_OUT"
    return 1
  fi
  if [ -z "$SETUP_DAEMON_PID" ]; then
    setup_error "start printed no process id: $SETUP_OUT"
    return 1
  fi
}

# True once drive N's root can be looked up, i.e. the daemon's first sync
# has brought the drive's tree.
setup_drive_synced() {
  setup_vemrafs fs:lookup "$1" /
}

# Waits until drive N has synced once.
setup_wait_synced() {
  local drive=$1
  setup_wait_for "$SETUP_WAIT_LIMIT" setup_drive_synced "$drive" ||
    setup_error "drive $drive did not sync within ${SETUP_WAIT_LIMIT}s: $SETUP_OUT"
}

# True when a file system is mounted exactly at PATH.
setup_is_mounted() {
  local path=$1 target
  while IFS= read -r target; do
    [ "$target" = "$path" ] && return 0
  done < <(setup_mount_points)
  return 1
}

# Every mount point, one a line, in mount order (/proc/self/mountinfo, its
# octal escapes decoded).
setup_mount_points() {
  awk '{ print $5 }' /proc/self/mountinfo | sed -e 's/\\040/ /g' -e 's/\\011/\t/g' -e 's/\\134/\\/g'
}

# The mount points below DIR (default: the work directory).
setup_mounts_below_dir() {
  local dir=${1:-$SETUP_DIR} path
  setup_mount_points | while IFS= read -r path; do
    case "$path" in
      "$dir"/*) printf '%s\n' "$path" ;;
    esac
  done
}

# Ends the process PID running EXE: SIGTERM, then SIGKILL after
# SETUP_STOP_LIMIT seconds.
setup_stop_pid() {
  local pid=$1 exe=$2
  setup_pid_runs "$pid" "$exe" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  if ! setup_wait_for "$SETUP_STOP_LIMIT" setup_pid_gone "$pid" "$exe"; then
    echo "process $pid did not end within ${SETUP_STOP_LIMIT}s: killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    setup_wait_for "$SETUP_STOP_LIMIT" setup_pid_gone "$pid" "$exe" || true
  fi
  # Our own child: collect it, so that it leaves no zombie behind.
  wait "$pid" 2>/dev/null || true
}

# Ends every recorded process, the latest first (the daemon before the
# server it talks to), unmounts what is still mounted below the work
# directory (a daemon killed hard leaves its volumes) and empties the
# process list. Safe to call when nothing was started.
setup_stop_all() {
  [ -n "$SETUP_DIR" ] || return 0
  if [ -f "$SETUP_PID_FILE" ]; then
    local line pid exe
    while IFS= read -r line; do
      pid=${line%% *}
      exe=${line#* }
      setup_stop_pid "$pid" "$exe"
    done < <(tac "$SETUP_PID_FILE")
    rm -f "$SETUP_PID_FILE"
  fi
  setup_mounts_below_dir | tac | while IFS= read -r target; do
    umount -l "$target" 2>/dev/null || true
  done
  SETUP_DAEMON_PID=""
}

# The last lines of the daemon's log and of the server's log, for a failure.
setup_show_logs() {
  local lines=${1:-25} log
  for log in "$SETUP_DB/vemrafs.log" "$SETUP_SERVER_LOG"; do
    [ -f "$log" ] || continue
    echo "--- last $lines lines of $log" >&2
    tail -n "$lines" "$log" >&2
  done
}
