# Reading a file another machine keeps rewriting: two daemons, each with
# its own database, mount one drive. B rewrites a 32 MiB file (four
# chunks) about every half second, whole or 2 MiB at a random offset,
# while readers on A read it past the kernel's cache: cat with the file's
# pages dropped after each pass, dd with O_DIRECT, a reader of a mapping
# and random preads. Each change that reaches A makes its daemon tell the
# kernel to drop the file's pages, and the kernel makes that wait for the
# pages locked for reads in flight, reads that may wait for a download
# that A's main loop answers; the server's downloads are slowed, so that
# such reads wait long enough to meet the changes. A's volume must never
# freeze: when a reader makes no progress for HANG_LIMIT seconds (the
# writer for WRITER_LIMIT), the script prints the daemons' threads and
# stacks, aborts their FUSE connections (fusectl), so that nothing stays
# hung, and fails. Once B stops, A reads B's last bytes.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

RUN_SECONDS=${RUN_SECONDS:-120}   # how long B rewrites while A reads
HANG_LIMIT=${HANG_LIMIT:-30}      # seconds without a reader's pass that count as a freeze
WRITER_LIMIT=${WRITER_LIMIT:-90}  # the same for B's rewrites, which wait for its uploads
SYNC_LIMIT=${SYNC_LIMIT:-90}      # seconds A may take to show B's last bytes
READERS=${READERS:-1}             # readers on A of each kind that reads through the kernel's pages
PAUSE=${PAUSE:-0.5}               # seconds between two rewrites on B
GET_RATE=${GET_RATE:-$((16 * 1024 * 1024))}  # bytes per second of each download (0: no limit)
SIZE=$((32 * 1024 * 1024))
SLICE=$((2 * 1024 * 1024))

src="$E2E_TMP/src"
mkdir -p "$src"
head -c "$SIZE" /dev/urandom >"$src/big.bin"
cp "$src/big.bin" "$E2E_TMP/expected.bin"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base-a" "$E2E_TMP/base-b"
e2e_start_mount --drive Drive --base "$E2E_TMP/base-a"
mnt_a=$E2E_MNT
log_a=$E2E_LOG
pid_a=$E2E_DAEMON_PID
e2e_start_mount --drive Drive --base "$E2E_TMP/base-b"
mnt_b=$E2E_MNT
log_b=$E2E_LOG
pid_b=$E2E_DAEMON_PID

if [ "$GET_RATE" != 0 ]; then
  curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
    -d "{\"route\":\"storage_get\",\"action\":\"rate\",\"bytes_per_sec\":$GET_RATE,\"count\":-1}" >/dev/null ||
    e2e_fail "the rate rule was not taken"
fi

progress="$E2E_TMP/progress"
stop="$E2E_TMP/stop"
mkdir -p "$progress"

# Runs PASS (a command) until the stop file exists, touching the progress
# file NAME after each pass, whether the pass succeeded or not: only a
# pass that never ends counts.
loop() {
  local name=$1
  shift
  : >"$progress/$name"
  (
    while [ ! -e "$stop" ]; do
      "$@" >/dev/null 2>&1 || true
      touch "$progress/$name"
    done
  ) &
  E2E_PIDS+=("$!")
}

# B's rewrites, mirrored in expected.bin: the whole file or 2 MiB at a
# random offset, in place (the size stays).
rewrite() {
  local offset=0 length=$SIZE
  if [ $((RANDOM % 2)) = 0 ]; then
    offset=$(((RANDOM % ((SIZE - SLICE) / 4096)) * 4096))
    length=$SLICE
  fi
  head -c "$length" /dev/urandom >"$E2E_TMP/slice.bin"
  dd if="$E2E_TMP/slice.bin" of="$E2E_TMP/expected.bin" bs=1M oflag=seek_bytes seek="$offset" conv=notrunc \
    status=none
  dd if="$E2E_TMP/slice.bin" of="$mnt_b/big.bin" bs=1M oflag=seek_bytes seek="$offset" conv=notrunc status=none
  echo "$(date +%s.%N) $offset $length" >>"$E2E_TMP/rewrites"
  sleep "$PAUSE"
}

cat_pass() {
  cat "$mnt_a/big.bin" >/dev/null
  # Drops the file's pages, so that the next pass reads through the daemon.
  dd if="$mnt_a/big.bin" iflag=nocache count=0 status=none
}

direct_pass() {
  dd if="$mnt_a/big.bin" of=/dev/null bs=1M iflag=direct status=none
}

# MODE mmap: touches every page of a mapping of the file; MODE pread: 64
# reads of 64 KiB at random offsets. Either drops the file's pages after.
python_pass() {
  python3 - "$1" "$mnt_a/big.bin" <<'EOF'
import mmap, os, random, sys
mode, path = sys.argv[1], sys.argv[2]
fd = os.open(path, os.O_RDONLY)
size = os.fstat(fd).st_size
if mode == "mmap" and size > 0:
    with mmap.mmap(fd, size, prot=mmap.PROT_READ) as view:
        sum(view[i] for i in range(0, size, 4096))
elif mode == "pread":
    for _ in range(64):
        os.pread(fd, 65536, random.randrange(0, max(1, size)))
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
EOF
}

# A's connection to the kernel, as fusectl names it: the minor number of
# the volume's device, read from the mount table (asking the volume would
# hang with it).
connection_of() {
  awk -v mnt="$1" '$5 == mnt { split($3, dev, ":"); print dev[2] }' /proc/self/mountinfo | head -n 1
}

# The freeze report: every thread of both daemons with the kernel function
# it waits in and its kernel stack, the user stacks when gdb is there, and
# the end of the logs. Then both FUSE connections are aborted: every
# request waiting on them ends, and so does the freeze.
report_and_abort() (
  set +e +o pipefail
  local pid tid wchan connection mnt
  for pid in "$pid_a" "$pid_b"; do
    echo "--- threads of daemon $pid ($([ "$pid" = "$pid_a" ] && echo A || echo B)), the main loop first"
    for tid in $(ls /proc/"$pid"/task 2>/dev/null | sort -n); do
      wchan=$(cat /proc/"$pid"/task/"$tid"/wchan 2>/dev/null)
      echo "thread $tid $(cat /proc/"$pid"/task/"$tid"/comm 2>/dev/null) in $wchan"
      # The kernel stack of each thread that waits elsewhere than for work.
      case $wchan in
        futex_do_wait|do_epoll_wait|poll_schedule_timeout*|fuse_dev_do_read|hrtimer_nanosleep) ;;
        *) sed 's/^/    /' /proc/"$pid"/task/"$tid"/stack 2>/dev/null | head -n 12 ;;
      esac
    done
    if command -v gdb >/dev/null; then
      # gdb cannot stop a thread asleep in the kernel: it gives up, and the
      # daemon, which it may leave stopped, is let go on.
      echo "--- user stacks of daemon $pid"
      timeout -k 5 10 gdb -p "$pid" -batch -ex 'thread apply all bt 16' 2>/dev/null | grep -E '^(Thread|#)' | head -n 200
      kill -CONT "$pid" 2>/dev/null
    fi
  done
  local mounted_fusectl=0
  if ! grep -qs ' /sys/fs/fuse/connections ' /proc/self/mountinfo; then
    mount -t fusectl fusectl /sys/fs/fuse/connections && mounted_fusectl=1
  fi
  for mnt in "$mnt_a" "$mnt_b"; do
    connection=$(connection_of "$mnt")
    if [ -n "$connection" ] && [ -e "/sys/fs/fuse/connections/$connection/abort" ]; then
      echo "--- aborting the FUSE connection $connection of $mnt"
      echo 1 >"/sys/fs/fuse/connections/$connection/abort"
    fi
  done
  [ "$mounted_fusectl" = 0 ] || umount /sys/fs/fuse/connections
  echo "--- A:"
  e2e_log_lines "$log_a" | tail -n 15
  echo "--- B:"
  e2e_log_lines "$log_b" | tail -n 15
  [ -z "${KEEP_LOGS_AT:-}" ] || cp "$log_a" "$KEEP_LOGS_AT-a.log"
  [ -z "${KEEP_LOGS_AT:-}" ] || cp "$log_b" "$KEEP_LOGS_AT-b.log"
)

# Fails, after the report, when a loop has made no progress for its limit.
check_progress() {
  local file now age limit
  now=$(date +%s)
  for file in "$progress"/*; do
    age=$((now - $(stat -c %Y "$file")))
    limit=$HANG_LIMIT
    [ "${file##*/}" = writer ] && limit=$WRITER_LIMIT
    if [ "$age" -ge "$limit" ]; then
      : >"$stop"
      e2e_fail "the ${file##*/} loop made no progress for ${age}s, $((now - started))s into the run: a mount froze
$(report_and_abort 2>&1)"
    fi
  done
}

# The readers first, so that A always has reads in flight.
loop direct direct_pass
for ((i = 1; i <= READERS; i++)); do
  loop "cat-$i" cat_pass
  loop "mmap-$i" python_pass mmap
  loop "pread-$i" python_pass pread
done
started=$(date +%s)
loop writer rewrite
while [ $(($(date +%s) - started)) -lt "$RUN_SECONDS" ]; do
  sleep 1
  check_progress
done
: >"$stop"
# Every loop ends its pass.
for pid in "${E2E_PIDS[@]: -$((3 * READERS + 2))}"; do
  while e2e_alive "$pid"; do
    sleep 1
    check_progress
  done
done
echo "B rewrote the file $(wc -l <"$E2E_TMP/rewrites") times in ${RUN_SECONDS}s"

a_has_last_bytes() {
  cmp -s "$E2E_TMP/expected.bin" "$mnt_a/big.bin"
}
e2e_assert_eq "$(e2e_sha_of "$mnt_b/big.bin")" "$(e2e_sha_of "$E2E_TMP/expected.bin")" "B's bytes"
E2E_CHANGE_LIMIT=$SYNC_LIMIT e2e_wait_until a_has_last_bytes ||
  e2e_fail "A never showed B's last bytes within ${SYNC_LIMIT}s
$(e2e_log_lines "$log_a" | tail -n 15)"
[ -z "${KEEP_LOGS_AT:-}" ] || cp "$log_a" "$KEEP_LOGS_AT-a.log"
[ -z "${KEEP_LOGS_AT:-}" ] || cp "$log_b" "$KEEP_LOGS_AT-b.log"
[ -z "${KEEP_LOGS_AT:-}" ] || cp "$E2E_TMP/rewrites" "$KEEP_LOGS_AT-rewrites"
echo "PASS"
