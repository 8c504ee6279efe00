# What a kill -9 of the daemon leaves of small files written through the
# mount: the shell writes up to 1,000 small files, one command each, and
# notes every file whose close returned; the daemon is killed once 200
# have. After a restart on the same database every noted file is there
# with its bytes, every change is pushed, and a second client mounting the
# drive reads each noted file with the same bytes.
#
# The daemon's commits reach the kernel, not the disk, before it answers:
# a killed process loses none of them. Waits poll with generous bounds.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

FILES=${FILES:-1000}        # files the shell tries to write
KILL_AFTER=${KILL_AFTER:-200}  # closes that have returned before the kill
PUSH_LIMIT=${PUSH_LIMIT:-240}  # seconds the restarted daemon may take to push it all

src="$E2E_TMP/src"
mkdir -p "$src"
printf 'hello\n' >"$src/readme.txt"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
db=$E2E_DB
mkdir "$E2E_MNT/small" || e2e_fail "the folder for the files could not be made"

# The bytes of file I.
content_of() { printf 'small file %d of this test\n' "$1"; }

# The writer: one redirection per file (open, write, close), the number
# noted outside the mount only after the shell's close returned. It stops
# at the first failure, which the kill brings.
closed="$E2E_TMP/closed.txt"
: >"$closed"
(
  for ((i = 1; i <= FILES; i++)); do
    content_of "$i" >"$E2E_MNT/small/f$i" 2>/dev/null || exit 0
    echo "$i" >>"$closed"
  done
) &
writer=$!
E2E_PIDS+=("$writer")

closes() { wc -l <"$closed"; }
at_least_closed() { [ "$(closes)" -ge "$KILL_AFTER" ] || ! e2e_alive "$writer"; }
E2E_CHANGE_LIMIT=$PUSH_LIMIT e2e_wait_until at_least_closed ||
  e2e_fail "only $(closes) files were closed within ${PUSH_LIMIT}s"
[ "$(closes)" -ge "$KILL_AFTER" ] || e2e_fail "the writer ended after $(closes) files"
kill -KILL "$E2E_DAEMON_PID"
e2e_wait_daemon_end
wait "$writer" || true
noted=$(closes)
echo "killed the daemon after $noted closes had returned"
[ "$noted" -lt "$FILES" ] || echo "note: the writer finished every file before the kill took effect"

# Every noted file: NAME's bytes as the writer wrote them, read below ROOT.
check_files() {
  local root=$1 who=$2 i missing=0 wrong=0 first=""
  while IFS= read -r i; do
    if [ ! -f "$root/small/f$i" ]; then
      missing=$((missing + 1))
      first=${first:-"f$i missing"}
    elif [ "$(cat "$root/small/f$i")" != "$(content_of "$i")" ]; then
      wrong=$((wrong + 1))
      first=${first:-"f$i holds '$(head -c 80 "$root/small/f$i")'"}
    fi
  done <"$closed"
  [ "$missing" = 0 ] && [ "$wrong" = 0 ] ||
    e2e_fail "$who: of $noted acknowledged files $missing are missing and $wrong hold other bytes (first: $first)"
}

e2e_start_mount --drive Drive --base "$E2E_TMP/base" --db "$db"
check_files "$E2E_MNT" "after the restart"

E2E_CHANGE_LIMIT=$PUSH_LIMIT e2e_wait_until e2e_all_pushed "$db" ||
  e2e_fail "the changes were not pushed within ${PUSH_LIMIT}s: $(e2e_vemrafs "$db" query)
$(e2e_log_tail "$db")"

mkdir -p "$E2E_TMP/base2"
e2e_start_mount --drive Drive --base "$E2E_TMP/base2"
check_files "$E2E_MNT" "a second client"
echo "PASS"
