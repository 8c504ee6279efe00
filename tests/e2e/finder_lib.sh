# Shell helpers of the Finder extension's end-to-end tests, sourced after
# mount_lib.sh: the relay service and the extension's harness
# (tools/finder_harness) as processes of the script, with XDG_RUNTIME_DIR,
# XDG_STATE_HOME and XDG_CONFIG_HOME in the scratch directory. The harness
# reads its commands from a pipe and prints to FINDER_OUT, one
# tab-separated line per call it makes of the file manager.

FINDER_TAB=$'\t'
# Seconds anything the harness waits for may take (relayed calls, events).
FINDER_WAIT_LIMIT=${FINDER_WAIT_LIMIT:-60}
FINDER_OUT="$E2E_TMP/harness.out"
FINDER_ERR="$E2E_TMP/harness.err"
RELAY_ERR="$E2E_TMP/relay.err"
FINDER_PID=""
FINDER_FD=""
RELAY_PID=""

export XDG_STATE_HOME="$E2E_TMP/state"
export XDG_CONFIG_HOME="$E2E_TMP/config"

[ -x "${VEMRAFS_XPC_SERVICE_BIN:-}" ] || e2e_fail "VEMRAFS_XPC_SERVICE_BIN is not a program: '${VEMRAFS_XPC_SERVICE_BIN:-}'"
[ -x "${VEMRAFS_FINDER_HARNESS_BIN:-}" ] || e2e_fail "VEMRAFS_FINDER_HARNESS_BIN is not a program: '${VEMRAFS_FINDER_HARNESS_BIN:-}'"

# What the harness and the relay printed, for a failure.
finder_show() {
  echo "--- harness output" >&2
  tail -n 60 "$FINDER_OUT" >&2 2>/dev/null || true
  echo "--- harness log" >&2
  tail -n 40 "$FINDER_ERR" >&2 2>/dev/null || true
  echo "--- relay log" >&2
  tail -n 20 "$RELAY_ERR" >&2 2>/dev/null || true
}

finder_fail() {
  finder_show
  e2e_fail "$@"
}

# Polls COMMAND... every 0.1 s for up to SECONDS; false when it never
# succeeds.
finder_wait_for() {
  local limit=$1 waited=0
  shift
  until "$@"; do
    [ "$waited" -lt $((limit * 10)) ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

# How many lines of a file match (grep -c's arguments): 0, not nothing, for
# a file that a program started in the background has not made yet.
count_matching() {
  local n
  n=$(grep -c "$@" 2>/dev/null)
  echo "${n:-0}"
}
relay_count() { count_matching -F -- "$1" "$RELAY_ERR"; }
relay_has() { [ "$(relay_count "$1")" -ge "${2:-1}" ]; }

# Starts the relay and waits until it listens (its COUNT-th start, default 1).
finder_start_relay() {
  local count=${1:-1}
  "$VEMRAFS_XPC_SERVICE_BIN" >>"$E2E_TMP/relay.out" 2>>"$RELAY_ERR" &
  RELAY_PID=$!
  E2E_PIDS+=("$RELAY_PID")
  finder_wait_for "$E2E_STARTUP_LIMIT" relay_has "XPC service running" "$count" ||
    finder_fail "the relay did not listen"
}

# Starts the harness on a pipe; the extension is not started yet.
finder_start_harness() {
  mkfifo "$E2E_TMP/harness.in"
  "$VEMRAFS_FINDER_HARNESS_BIN" <"$E2E_TMP/harness.in" >"$FINDER_OUT" 2>"$FINDER_ERR" &
  FINDER_PID=$!
  E2E_PIDS+=("$FINDER_PID")
  exec {FINDER_FD}>"$E2E_TMP/harness.in"
}

# Sends one command line (its words joined by tabs) and waits for its "ok".
finder_send() {
  local line=$1 word oks
  shift
  for word in "$@"; do line+="$FINDER_TAB$word"; done
  oks=$(count_matching "^ok$FINDER_TAB" "$FINDER_OUT")
  printf '%s\n' "$line" >&"$FINDER_FD"
  finder_wait_for "$FINDER_WAIT_LIMIT" finder_oks_above "$oks" || finder_fail "the harness did not finish '$line'"
}
finder_oks_above() { [ "$(count_matching "^ok$FINDER_TAB" "$FINDER_OUT")" -gt "$1" ]; }

# The number of output lines equal to the tab-joined words.
finder_count() {
  local line=$1 word
  shift
  for word in "$@"; do line+="$FINDER_TAB$word"; done
  count_matching -xF -- "$line" "$FINDER_OUT"
}
finder_has() {
  local times=$1
  shift
  [ "$(finder_count "$@")" -ge "$times" ]
}
# Waits until the output holds TIMES lines equal to the tab-joined words.
finder_wait_line() {
  local times=$1
  shift
  finder_wait_for "$FINDER_WAIT_LIMIT" finder_has "$times" "$@" ||
    finder_fail "the harness printed no $times× '$*'"
}

# The last line starting with the tab-joined words.
finder_last() {
  local line=$1 word
  shift
  for word in "$@"; do line+="$FINDER_TAB$word"; done
  grep -F -- "$line" "$FINDER_OUT" | tail -n 1
}

# Ends the harness through its quit command and waits for it.
finder_quit() {
  printf 'quit\n' >&"$FINDER_FD"
  exec {FINDER_FD}>&-
  e2e_wait_exit "$FINDER_PID" 30 || finder_fail "the harness failed"
}
