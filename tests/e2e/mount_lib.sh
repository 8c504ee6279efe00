# Shell library of the mount tests: sourced by each tests/e2e/*_test.sh
# script, which CTest runs (label e2e) with the programs' paths in
# VEMRAFS_BIN, VEMRAFS_TEST_SERVER_BIN, VEMRAFS_MOUNT_LOG_BIN and
# VEMRAFS_E2E_EVENTS_BIN.
#
#   . "$(dirname "$0")/mount_lib.sh"
#   e2e_require_fuse                        # skip or fail when FUSE cannot work here
#   e2e_make_source "$E2E_TMP/src"          # a small tree of files
#   e2e_start_server Drive "$E2E_TMP/src"   # seeds e2e/Drive, starts the server
#   e2e_start_mount --drive Drive --base "$E2E_TMP/base"
#   ls "$E2E_MNT"                           # the mounted volume
#   e2e_stop_mount                          # stops that daemon
#
# Each mount is a daemon of its own on a database of its own, brought up
# with the program's commands as a user would: init, config:drive,
# start --use-libfuse, mount (scripts/lib/setup.sh has the shared steps).
# A small client (tests/e2e/event_client) listens to the daemon's events
# and prints them, one a line, to E2E_EVENTS.
#
# FUSE in CI: a script skips (exit 77, the reason on standard error) when
# FUSE is unavailable only while CI is not "true"; with CI=true a missing
# /dev/fuse, a user other than root or a FUSE device that cannot be opened
# fail it, since CI runs as root on machines where FUSE works and a skipped
# mount test there would hide a broken mount.
#
# Every process started here is recorded by its id and stopped when the
# script exits, however it exits; volumes of ours still mounted below the
# scratch directory are unmounted (never anything else), and the scratch
# directory is removed once nothing is mounted below it.

set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/setup.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/process_tree.sh"

E2E_SKIP=77

# The scripts' python3 is the system's (scripts/deps installs it), as in
# the SMB scripts, not one that comes first on the PATH: a version
# manager's shim there costs seconds a call on a loaded machine, and polls
# call it again and again.
E2E_PYTHON=${E2E_PYTHON:-/usr/bin/python3}
[ -x "$E2E_PYTHON" ] || E2E_PYTHON=$(type -P python3 || echo /usr/bin/python3)
python3() { "$E2E_PYTHON" "$@"; }

E2E_STARTUP_LIMIT=${E2E_STARTUP_LIMIT:-90}  # seconds a server or daemon may take to start
E2E_TMP=$(mktemp -d /tmp/vemrafs-e2e-XXXXXX)
# The local services (the relay's socket) of every program a test starts
# live here: a daemon under test never registers with the relay of a user
# who runs one on the same machine, nor a test's relay with the user's.
export XDG_RUNTIME_DIR="$E2E_TMP/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
E2E_PIDS=()
E2E_ORIGIN=""
E2E_SERVER_ROOT="$E2E_TMP/server-root"
E2E_MNT=""
E2E_DAEMON_PID=""
E2E_DB=""
E2E_LOG=""
E2E_EVENTS=""
E2E_EVENTS_PID=""
E2E_MOUNT_COUNT=0
E2E_USER=e2e@example.com
# Seconds a daemon has to end after SIGTERM (its teardown unmounts, which
# may take a while).
E2E_STOP_LIMIT=${E2E_STOP_LIMIT:-45}
# The drive of each mount: the daemons here configure one drive each.
E2E_DRIVE=1
# The daemon's event-bus ids the event client listens to.
E2E_EVENT_MOUNT_STATE_CHANGE=2
E2E_EVENT_UNSAFE_NAME_WARNING=23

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
  grep -qw fuse /proc/filesystems 2>/dev/null || e2e_unavailable "the kernel has no FUSE file system"
  # A device node the container may not use cannot be opened.
  if ! (exec 3<>/dev/fuse) 2>/dev/null; then
    e2e_unavailable "/dev/fuse cannot be opened"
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
  while ! grep -qs "^$prefix" "$file"; do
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

# Runs vemrafs on the database DB with the arguments given; its output
# (standard output and error) on standard output, its exit status as the
# return value.
e2e_vemrafs() {
  local db=$1
  shift
  timeout -k 5 "$E2E_STARTUP_LIMIT" "$VEMRAFS_BIN" -d "$db" "$@" 2>&1
}

# Runs vemrafs on DB and fails the script unless it succeeds.
e2e_vemrafs_ok() {
  local db=$1 out
  shift
  out=$(e2e_vemrafs "$db" "$@") || e2e_fail "vemrafs $* failed: $out
$(e2e_log_tail "$db")"
  printf '%s\n' "$out"
}

# The time as the daemon's log file writes it at the start of each line
# ("2026-01-02 03:04:05.678"); such texts sort as the times do.
e2e_log_time() {
  date '+%Y-%m-%d %H:%M:%S.%3N'
}

# True once the log FILE holds a line logged at TIME (e2e_log_time) or later.
e2e_log_has_line_since() {
  local stamp
  stamp=$(tail -c 65536 "$1" 2>/dev/null | sed -n 's/^\[\([0-9]\{4\}-[0-9-]* [0-9:.]*\)\] .*/\1/p' | tail -n 1)
  [ -n "$stamp" ] && ! [[ $stamp < $2 ]]
}

# Waits until all that the daemon on DB (default: the last one started)
# has logged so far is in its log file, for a check that a line is not
# there. The daemon writes its log file in one stream, flushed every
# second: once a line it logged after now is in the file, every earlier
# line is too. An event client that comes and goes makes it log such lines
# ("connected", "disconnected").
e2e_log_flushed() {
  local db=${1:-$E2E_DB} since out pid
  since=$(e2e_log_time)
  out="$E2E_TMP/flush-events.out"
  : >"$out"
  "$VEMRAFS_E2E_EVENTS_BIN" -d "$db" "$E2E_EVENT_MOUNT_STATE_CHANGE" >>"$out" 2>&1 &
  pid=$!
  E2E_PIDS+=("$pid")
  e2e_wait_for_line "$out" 'listening' "$pid" "the event client" "$out"
  kill -TERM "$pid" 2>/dev/null || true
  e2e_wait_gone "$pid" || e2e_fail "the event client $pid did not end"
  E2E_CHANGE_LIMIT=$E2E_STARTUP_LIMIT e2e_wait_until e2e_log_has_line_since "$db/vemrafs.log" "$since" ||
    e2e_fail "the daemon's log holds no line of $since or later within ${E2E_STARTUP_LIMIT}s; its last line:
$(tail -n 1 "$db/vemrafs.log")"
}

# The lines of the daemon's log FILE but those of the routine levels:
# trace and debug, and with "info" as the second argument info too. Both
# spellings of a level are known: the log file's own ("[info]") and the
# terminal's ("[I]").
e2e_log_lines() {
  local routine='T|D|trace|debug'
  [ "${2:-}" = info ] && routine+='|I|info'
  grep -vE "\] \[($routine)\] " "$1"
}

# The last warnings and errors of the daemon's log on DB, for a failure.
e2e_log_tail() {
  [ -f "$1/vemrafs.log" ] || return 0
  echo "--- the end of $1/vemrafs.log"
  e2e_log_lines "$1/vemrafs.log" info | tail -n 20
}

# Runs `vemrafs start` on DB with the arguments given and records the
# daemon it launched (E2E_DAEMON_PID, and E2E_PIDS so that the script's end
# stops it, also when the start failed while the daemon runs); fails the
# script unless the start succeeded.
e2e_start_daemon() {
  local db=$1 out status=0
  shift
  out=$(e2e_vemrafs "$db" start "$@") || status=$?
  E2E_DAEMON_PID=$(setup_started_pid "$out")
  [ -n "$E2E_DAEMON_PID" ] && E2E_PIDS+=("$E2E_DAEMON_PID")
  if [ "$status" = 1 ] && [ -n "$E2E_DAEMON_PID" ] &&
    setup_await_daemon "$db" "$E2E_DAEMON_PID" "$E2E_STARTUP_LIMIT"; then
    status=0
  fi
  [ "$status" = 0 ] || e2e_fail "start failed: $out
$(e2e_log_tail "$db")"
  [ -n "$E2E_DAEMON_PID" ] || e2e_fail "start printed no process id: $out"
}

# True while process PID runs.
e2e_alive() {
  setup_alive "$1"
}

# Waits up to SECONDS (default E2E_STOP_LIMIT) for process PID, which need
# not be a child of this shell, to end; false when it still runs.
e2e_wait_gone() {
  local pid=$1 limit=${2:-$E2E_STOP_LIMIT} waited=0
  while e2e_alive "$pid"; do
    [ "$waited" -lt $((limit * 10)) ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
  wait "$pid" 2>/dev/null || true
}

# The drive flags stored in DB (bit 0: mount, bit 1: read-only), as
# "0x<hex>", read from the database file while nothing writes it.
e2e_drive_flags() {
  mdb_dump -s drives "$1" | python3 -c '
import sys
lines = sys.stdin.read().split("\n")
data = [l[1:] for l in lines[lines.index("HEADER=END") + 1:] if l.startswith(" ")]
record = bytes.fromhex(data[1])
print(hex(int.from_bytes(record[8:12], "little")))'
}

# Sets the read-only flag of the drive stored in DB; the record is written
# back whole (mdb_load replaces it).
e2e_set_read_only() {
  local db=$1
  mdb_dump -s drives "$db" | python3 -c '
import sys
lines = sys.stdin.read().split("\n")
start = lines.index("HEADER=END") + 1
for i in range(start + 1, len(lines), 2):
    if not lines[i].startswith(" "):
        break
    record = bytearray(bytes.fromhex(lines[i][1:]))
    record[8] |= 2
    lines[i] = " " + record.hex()
# A header line that mdb_dump writes and mdb_load does not read.
lines = [l for l in lines if not l.startswith("db_pagesize=")]
sys.stdout.write("\n".join(lines))' >"$E2E_TMP/drives.dump"
  mdb_load -s drives "$db" <"$E2E_TMP/drives.dump" || e2e_fail "the read-only flag could not be stored"
}

# True once drive 1 of DB has a tree and is in step with the server: its
# local head is the remote head. (A daemon started again mounts a drive
# flagged for it at once, before its connection has caught up.)
e2e_in_step() {
  local heads
  e2e_vemrafs "$1" fs:lookup "$E2E_DRIVE" / >/dev/null || return 1
  heads=$(e2e_heads "$1") || return 1
  [ "${heads% *}" != null ] && [ "${heads% *}" = "${heads#* }" ]
}

# Drive 1's heads in DB as query prints them: "LOCAL REMOTE" ("null" for
# none); fails when query does.
e2e_heads() {
  local out local_head remote_head
  out=$(e2e_vemrafs "$1" query) || return 1
  local_head=$(printf '%s\n' "$out" | sed -n 's/^ *local_head *//p' | head -n 1)
  remote_head=$(printf '%s\n' "$out" | sed -n 's/^ *remote_head *//p' | head -n 1)
  echo "${local_head:-null} ${remote_head:-null}"
}

# True once drive 1 of DB holds a commit of its own that the server has
# not taken: its local head is not the remote head.
e2e_ahead() {
  local heads
  heads=$(e2e_heads "$1") || return 1
  [ "${heads% *}" != null ] && [ "${heads% *}" != "${heads#* }" ]
}

# True once every change of drive 1 of DB is on the server: it is in step
# and has no local patch waiting for its commit (a change made just now,
# such as a file's switch to its finished blob, waits a moment for it).
e2e_all_pushed() {
  e2e_in_step "$1" && grep -q 'local_patch *null (clean)' <<<"$(e2e_vemrafs "$1" query)"
}

# The SHA-256 of FILE's bytes.
e2e_sha_of() {
  sha256sum <"$1" | cut -d' ' -f1
}

# True once the test server holds a finished blob whose bytes have SHA-256
# SHA.
e2e_server_holds_blob() {
  local sha=$1 file
  while IFS= read -r file; do
    [ "$(e2e_sha_of "$file")" = "$sha" ] && return 0
  done < <(find "$E2E_SERVER_ROOT" -type f -path '*/blob/*.data')
  return 1
}

# True once the test server has begun a request of ROUTE (of any route
# when none is given) since its request record was last emptied
# (DELETE /_control/requests); the request may still be running.
e2e_server_began() {
  curl -fsS "$E2E_ORIGIN/_control/requests" 2>/dev/null | python3 -c '
import json, sys
peaks = json.load(sys.stdin)["peak_in_flight"]
route = sys.argv[1]
sys.exit(0 if any(n > 0 and route in ("", r) for r, n in peaks.items()) else 1)' "${1:-}"
}

# True once the test server's request record lists a request of ROUTE
# answered with STATUS.
e2e_server_answered() {
  curl -fsS "$E2E_ORIGIN/_control/requests" 2>/dev/null | python3 -c '
import json, sys
route, status = sys.argv[1], int(sys.argv[2])
sys.exit(0 if any(r["route"] == route and r["status"] == status for r in json.load(sys.stdin)["requests"]) else 1)' "$1" "$2"
}

# True while process PID waits for the answer to a FUSE request of its
# own (the kernel function it sleeps in, as /proc shows it): a direct read
# does, a buffered one waits on the page cache instead.
e2e_waits_on_fuse() {
  grep -qE 'request_wait_answer|fuse' "/proc/$1/wchan" 2>/dev/null
}

# The cache files of DB, one a line: "PRESENT PAGES NAME", the pages of
# 16 KiB that are in its data file, the pages its size needs, and the
# file name its meta header holds (the name it was read or written under).
# The committed blobs' files, or those below the folders of DB given
# after it (outbound: this machine's drafts).
e2e_cache_pages() {
  local db=$1 folder folders=()
  shift
  for folder in "${@:-cache}"; do
    folders+=("$db/$folder")
  done
  python3 -c '
import os, struct, sys
for folder, _, files in (walked for root in sys.argv[1:] for walked in os.walk(root)):
    for file in files:
        try:
            with open(os.path.join(folder, file), "rb") as meta:
                header = meta.read(336)
        except OSError:
            continue
        if len(header) < 336 or header[:16] != b"VEMRAFS!" + bytes(8):
            continue
        size, present = struct.unpack_from("<Q4xI", header, 16)
        name = header[80:336].split(b"\0")[0].decode(errors="replace")
        print(present, (size + 16383) // 16384, name)' "${folders[@]}"
}

# True once DB has a cache file under NAME and all such files have every
# page in their data files.
e2e_fully_cached() {
  local pages
  pages=$(e2e_cache_pages "$1" | awk -v name="$2" '$3 == name')
  [ -n "$pages" ] && awk '$1 != $2 { exit 1 }' <<<"$pages"
}

# Starts the event client on the daemon of DB, writing to FILE, and waits
# until its listeners are in place. Sets E2E_EVENTS_PID.
e2e_start_events() {
  local db=$1 file=$2
  : >>"$file"
  "$VEMRAFS_E2E_EVENTS_BIN" -d "$db" "$E2E_EVENT_MOUNT_STATE_CHANGE" "$E2E_EVENT_UNSAFE_NAME_WARNING" >>"$file" 2>&1 &
  E2E_EVENTS_PID=$!
  E2E_PIDS+=("$E2E_EVENTS_PID")
  e2e_wait_for_line "$file" 'listening' "$E2E_EVENTS_PID" "the event client" "$file"
}

# Starts a daemon on DB with `vemrafs start` and the extra arguments,
# waits until it answers and records it: E2E_DAEMON_PID. With an access
# token, or with --no-auto-commit, the daemon is started in this process
# group as "start --inproc" (the launcher passes neither on); the token
# goes with "--token ORIGIN -" on its standard input.
e2e_launch_daemon() {
  local db=$1 token=$2 inproc=0 arg
  shift 2
  [ -n "$token" ] && inproc=1
  for arg; do
    [ "$arg" = --no-auto-commit ] && inproc=1
  done
  if [ "$inproc" = 0 ]; then
    e2e_start_daemon "$db" --use-libfuse "$@"
    return 0
  fi
  if [ -n "$token" ]; then
    # The token goes in on standard input: an argument would show it to
    # every local user for the daemon's whole life.
    printf '%s\n' "$token" | "$VEMRAFS_BIN" -d "$db" start --inproc --use-libfuse "$@" --token "$E2E_ORIGIN" - \
      >>"$db.out" 2>&1 &
  else
    "$VEMRAFS_BIN" -d "$db" start --inproc --use-libfuse "$@" </dev/null >>"$db.out" 2>&1 &
  fi
  E2E_DAEMON_PID=$!
  # Recorded at once: the script's end stops it however the wait ends.
  E2E_PIDS+=("$E2E_DAEMON_PID")
  setup_await_daemon "$db" "$E2E_DAEMON_PID" "$E2E_STARTUP_LIMIT" && return 0
  e2e_alive "$E2E_DAEMON_PID" || e2e_fail "the daemon exited before it answered: $(tail -n 5 "$db.out")"
  e2e_fail "the daemon did not answer within ${E2E_STARTUP_LIMIT}s"
}

# Mounts drive 1 of the database DB below BASE as NAME through its
# daemon and waits until the volume is there; sets E2E_MNT from the
# daemon's mount state.
e2e_mount_drive() {
  local db=$1 name=$2 base=$3 out
  out=$(e2e_vemrafs "$db" mount "$E2E_DRIVE" "$name" "$base") || e2e_fail "mount failed: $out
$(e2e_log_tail "$db")"
  case "$out" in
    "Drive successfully mounted at "* | "Drive already mounted at "*) ;;
    *) e2e_fail "mount printed: $out" ;;
  esac
  out=$(e2e_vemrafs_ok "$db" status:mount)
  E2E_MNT=$(printf '%s\n' "$out" | sed -n 's/^abs_path: //p' | head -n 1)
  e2e_is_mounted "$E2E_MNT" || e2e_fail "nothing is mounted at '$E2E_MNT': $out"
}

# The inode of PATH ('/' between names) on drive 1 of DB; fails when it
# is not on the drive.
e2e_ino() {
  local db=$1 path=$2 out
  out=$(e2e_vemrafs "$db" fs:lookup "$E2E_DRIVE" "/$path") || e2e_fail "fs:lookup of $path failed: $out"
  out=$(printf '%s\n' "$out" | tail -n 1)
  [ -n "${out%% *}" ] && [ "${out%% *}" != 0 ] || e2e_fail "$path is not on the drive: $out"
  printf '%s\n' "${out%% *}"
}

# Pins (ACTION add) or unpins (remove) PATH of drive 1 of DB with the pin
# command.
e2e_pin() {
  local db=$1 action=$2 path=$3 ino
  ino=$(e2e_ino "$db" "$path")
  e2e_vemrafs_ok "$db" pin "$action" "$ino" >/dev/null
}

# Starts a daemon on a database of its own for the drive e2e/NAME of the
# test server and mounts the drive below BASE: sets E2E_MNT (the volume's
# path), E2E_DB (the database), E2E_LOG (the daemon's log), E2E_DAEMON_PID
# and E2E_EVENTS (the event client's output: "mount state N drive=1",
# "unsafe name warning ...").
#   --drive NAME           the volume name and the drive path e2e/NAME
#   --base DIR             where the volume is mounted
#   --db DIR               the database (default: a new one in the scratch
#                          directory); an existing one is started again
#   --user USER            the drive's user (default e2e@example.com)
#   --read-only            the drive is synced, then flagged read-only
#   --mount-log FILE       start --mount-log-file FILE
#   --quit-on-unmount      start --quit-on-unmount
#   --max-downloads N      start --max-downloads N
#   --no-auto-commit       start --no-auto-commit: local changes are
#                          committed only by the commit command
#   --cache KEY=VALUE      "cache set KEY VALUE" before the start (may repeat)
#   --http NAME=VALUE      "config:http --NAME VALUE" once the daemon runs,
#                          before a new drive gets its remote (may repeat)
#   --access-token TOKEN   the user's access token, for a server that
#                          offers only the "vemra-auth" scheme
#   --pin PATH             pins PATH once mounted (may repeat)
e2e_start_mount() {
  local name="" base="" db="" read_only=0 token="" user=$E2E_USER
  local start_args=() cache=() http=() pins=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --drive) name=$2; shift 2 ;;
      --base) base=$2; shift 2 ;;
      --db) db=$2; shift 2 ;;
      --user) user=$2; shift 2 ;;
      --read-only) read_only=1; shift ;;
      --mount-log) start_args+=(--mount-log-file "$2"); shift 2 ;;
      --quit-on-unmount) start_args+=(--quit-on-unmount); shift ;;
      --max-downloads) start_args+=(--max-downloads "$2"); shift 2 ;;
      --no-auto-commit) start_args+=(--no-auto-commit); shift ;;
      --cache) cache+=("$2"); shift 2 ;;
      --http) http+=("$2"); shift 2 ;;
      --access-token) token=$2; shift 2 ;;
      --pin) pins+=("$2"); shift 2 ;;
      *) e2e_fail "e2e_start_mount: unknown argument $1" ;;
    esac
  done
  [ -n "$name" ] && [ -n "$base" ] || e2e_fail "e2e_start_mount needs --drive and --base"
  E2E_MOUNT_COUNT=$((E2E_MOUNT_COUNT + 1))
  [ -n "$db" ] || db="$E2E_TMP/db-$E2E_MOUNT_COUNT"
  E2E_DB=$db
  E2E_LOG="$db/vemrafs.log"
  E2E_EVENTS="$E2E_TMP/events-$E2E_MOUNT_COUNT.out"
  # The HTTP settings hold for the server's host only when they are in
  # place before the daemon first talks to it: a new drive then gets its
  # remote after them.
  local remote_args=(--remote "$E2E_ORIGIN/e2e/$name" --user "$user") remote_later=0
  if [ ! -f "$db/data.mdb" ]; then
    e2e_vemrafs_ok "$db" init >/dev/null
    if [ ${#http[@]} -gt 0 ]; then
      e2e_vemrafs_ok "$db" config:drive "$E2E_DRIVE" --create >/dev/null
      remote_later=1
    else
      e2e_vemrafs_ok "$db" config:drive "$E2E_DRIVE" --create "${remote_args[@]}" >/dev/null
    fi
  fi
  local setting
  for setting in "${cache[@]}"; do
    e2e_vemrafs_ok "$db" cache set "${setting%%=*}" "${setting#*=}" >/dev/null
  done
  e2e_launch_daemon "$db" "$token" "${start_args[@]}"
  for setting in "${http[@]}"; do
    e2e_vemrafs_ok "$db" config:http "--${setting%%=*}" "${setting#*=}" >/dev/null
  done
  [ "$remote_later" = 1 ] && e2e_vemrafs_ok "$db" config:drive "$E2E_DRIVE" "${remote_args[@]}" >/dev/null
  E2E_CHANGE_LIMIT=$E2E_STARTUP_LIMIT e2e_wait_until e2e_in_step "$db" ||
    e2e_fail "the drive did not sync within ${E2E_STARTUP_LIMIT}s: $(e2e_vemrafs "$db" query)
$(e2e_log_tail "$db")"
  # A read-only drive has no connection and does not sync: it is flagged
  # once it has its tree.
  [ "$read_only" = 1 ] && e2e_set_read_only "$db"
  e2e_start_events "$db" "$E2E_EVENTS"
  e2e_mount_drive "$db" "$name" "$base"
  local path
  for path in "${pins[@]}"; do
    e2e_pin "$db" add "$path"
  done
}

# Waits until the daemon PID (default: the last one started) has ended by
# itself; for the last one, its event client too, so that E2E_EVENTS is
# complete.
e2e_wait_daemon_end() {
  local pid=${1:-$E2E_DAEMON_PID}
  e2e_wait_gone "$pid" || e2e_fail "the daemon $pid did not end within ${E2E_STOP_LIMIT}s"
  if [ "$pid" = "$E2E_DAEMON_PID" ] && [ -n "$E2E_EVENTS_PID" ]; then
    e2e_wait_gone "$E2E_EVENTS_PID" || e2e_fail "the event client did not end with its daemon"
  fi
}

# Stops the daemon PID (default: the last one started) with SIGTERM and
# waits until it has ended.
e2e_stop_mount() {
  local pid=${1:-$E2E_DAEMON_PID}
  kill -TERM "$pid" 2>/dev/null || true
  e2e_wait_daemon_end "$pid"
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
  grep -q "$message" <<<"$out" || e2e_fail "'$*' failed otherwise: $out"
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

# The states of drive 1's volume in the event client's output FILE
# ("mount state N drive=1" lines), as one line "N N ...".
e2e_mount_states() {
  sed -n "s/^mount state \([0-9]*\) drive=$E2E_DRIVE\$/\1/p" "$1" | tr '\n' ' ' | sed 's/ $//'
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
  # The watchdog may be gone already (where /dev/fd is missing it ends at
  # once): a failed kill must not become the script's status under set -e.
  if [ -n "${E2E_WATCHDOG_PID:-}" ]; then kill "$E2E_WATCHDOG_PID" 2>/dev/null || true; fi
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
  # What the script left mounted below the scratch directory (a daemon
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

# What a script that hangs is waiting on, for its failure report: the
# processes of the script and of the daemons it started (their state and
# the kernel function they sleep in, and the kernel stack of each one
# asleep in the kernel), and the end of every daemon log below E2E_TMP.
e2e_report_hang() (
  # A report, not a test: nothing in it may end the watchdog before it
  # ends the script.
  set +e +o pipefail
  local pids pid log
  pids=$( (process_tree "$$"; pgrep -f -- "$E2E_TMP") 2>/dev/null | sort -un)
  echo "--- processes of the script and its daemons"
  # shellcheck disable=SC2086
  ps -o pid,ppid,stat,wchan:28,etime,args -p "$(echo $pids | tr ' ' ,)" 2>/dev/null | cut -c1-200
  for pid in $pids; do
    [ "$pid" = "$BASHPID" ] && continue
    case $(cut -d' ' -f3 /proc/"$pid"/stat 2>/dev/null) in
      D|S) ;;
      *) continue ;;
    esac
    [ -r /proc/"$pid"/stack ] || continue
    case $(cat /proc/"$pid"/wchan 2>/dev/null) in
      do_wait|do_select|do_sys_poll|hrtimer_nanosleep) continue ;;
    esac
    echo "--- kernel stack of $pid ($(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null | cut -c1-80))"
    head -n 8 /proc/"$pid"/stack 2>/dev/null
  done
  for log in $(find "$E2E_TMP" -name vemrafs.log 2>/dev/null); do
    e2e_log_tail "$(dirname "$log")"
  done
)

# CTest ends a script that runs past its time limit with SIGKILL, which
# leaves the daemons it started (not its children: they have sessions of
# their own) and their volumes behind. The script ends itself first,
# through its cleanup: a watchdog sends it SIGTERM after E2E_SCRIPT_LIMIT
# seconds (CTest sets it below its own limit). The watchdog waits in a
# builtin (read on a pipe that never ends), so that ending it leaves no
# process behind.
# Where /dev/fd is missing (a test that hides /dev) there is no watchdog:
# bash would make the pipe a named one, and its bookkeeping of that child
# then prints "wait_for: No record of process" into the script's output.
if [ -n "${E2E_SCRIPT_LIMIT:-}" ] && [ -d /dev/fd ]; then
  # Only a timed-out read (status above 128) ends the script.
  (
    status=0
    # Standard error is closed around the read, not sent to /dev/null: a
    # test that hides /dev has neither /dev/fd nor /dev/null, and bash's
    # complaint would otherwise land after the test's own last line.
    { read -r -t "$E2E_SCRIPT_LIMIT" _ <> <(:); } 2>&- || status=$?
    if [ "$status" -gt 128 ]; then
      echo "FAIL: the script did not end within ${E2E_SCRIPT_LIMIT}s" >&2
      e2e_report_hang >&2
      kill -TERM $$
    fi
    # Standard input closed explicitly: otherwise bash opens /dev/null for a
    # background job, which a test that hides /dev does not have.
  ) <&- &
  E2E_WATCHDOG_PID=$!
fi

# e2e_serve_smb DB BASE SHARE: a daemon on a new database DB, started
# without --use-libfuse so that it serves drives over SMB, syncs the test
# drive and mounts it as SHARE below BASE. Sets E2E_SMB_PID (the daemon),
# E2E_SMB_MOUNT (the mount point), E2E_SMB_SHARE and E2E_SMB_PORT (from the
# log's serving line, checked against its listening line). e2e_smb ARGS...
# then runs smbclient on that share.
e2e_serve_smb() {
  local db=$1 base=$2 share=$3 out
  e2e_vemrafs_ok "$db" init >/dev/null
  e2e_vemrafs_ok "$db" config:drive "$E2E_DRIVE" --create --remote "$E2E_ORIGIN/e2e/Drive" --user "$E2E_USER" >/dev/null
  e2e_start_daemon "$db"
  E2E_SMB_PID=$E2E_DAEMON_PID
  E2E_CHANGE_LIMIT=$E2E_STARTUP_LIMIT e2e_wait_until e2e_in_step "$db" ||
    e2e_fail "the drive did not sync within ${E2E_STARTUP_LIMIT}s
$(e2e_log_tail "$db")"
  out=$(e2e_vemrafs "$db" mount "$E2E_DRIVE" "$share" "$base") || e2e_fail "mount failed: $out
$(e2e_log_tail "$db")"
  E2E_SMB_MOUNT="$base/$share"
  E2E_SMB_SHARE=$share
  E2E_SMB_LOG="$db/vemrafs.log"
  e2e_wait_until e2e_smb_serving_line >/dev/null || e2e_fail "no serving line in the log
$(e2e_log_tail "$db")"
  E2E_SMB_PORT=$(e2e_smb_serving_line | head -n 1 | sed "s|.*//localhost:\([0-9]*\)/$share|\1|")
  grep -q "smb: listening on localhost:$E2E_SMB_PORT" "$E2E_SMB_LOG" ||
    e2e_fail "no listening line for port $E2E_SMB_PORT"
}

e2e_smb_serving_line() { grep -o "smb: serving $E2E_SMB_MOUNT as //localhost:[0-9]*/$E2E_SMB_SHARE" "$E2E_SMB_LOG"; }

e2e_smb() {
  timeout -k 5 120 smbclient "//127.0.0.1/$E2E_SMB_SHARE" -p "$E2E_SMB_PORT" -N -m SMB3 "$@" 2>&1
}
