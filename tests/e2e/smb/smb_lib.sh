# shellcheck shell=bash
# Shell library of the SMB conformance run (scripts/smb-conformance): serves
# a fresh directory with vemrafs-smb-share and runs client tests against
# it: smbtorture tests (several in one run), an smbclient command list or an
# impacket script.
#
#   . tests/e2e/smb/smb_lib.sh
#   SMB_SHARE_BIN=build/tools/vemrafs-smb-share
#   smb_share_start "$dir/served" "$dir"      # sets SMB_PORT, SMB_SHARE_PID
#   smb_torture "$dir/log" smb2.connect smb2.read.eof   # one smbtorture run
#   smb_torture_results "$dir/log" smb2.connect smb2.read.eof
#   smb_share_stop
#
# Every client command takes its port from the share's own line ("smb share
# //127.0.0.1:<port>/drive"): the kernel chooses the port. The share tool is
# only ever stopped by the process id this library started it with.
#
# The functions print what went wrong on standard error (or into the test's
# log) and return non-zero; they never exit.

SMB_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SMB_SHARE_NAME=drive
SMB_SHARE_BIN=${SMB_SHARE_BIN:-}
# Seconds the share tool may take to print its line, and to end after
# SIGTERM before it gets SIGKILL.
SMB_START_LIMIT=${SMB_START_LIMIT:-20}
SMB_STOP_LIMIT=${SMB_STOP_LIMIT:-10}
# Seconds one test may run (a run of several tests, that many times as
# long): smbtorture is asked to end itself a little earlier
# (--maximum-runtime); timeout ends any client that does not.
SMB_TEST_LIMIT=${SMB_TEST_LIMIT:-60}
# torture:timelimit, the length of smbtorture's timed loops (benchmarks,
# repeated opens).
SMB_TORTURE_TIMELIMIT=${SMB_TORTURE_TIMELIMIT:-5}
# The Python that has impacket: Debian's, not one found earlier on PATH.
SMB_PYTHON=${SMB_PYTHON:-/usr/bin/python3}
SMB_PORT=""
SMB_SHARE_PID=""
SMB_ROOT=""

# smb_share_start ROOT WORKDIR: serves the directory ROOT (made when
# missing) as "drive"; the tool's output goes to WORKDIR/share.out and
# WORKDIR/share.err. Waits for the share line; sets SMB_PORT,
# SMB_SHARE_PID and SMB_ROOT.
smb_share_start() {
  local root=$1 work=$2 waited=0 line
  SMB_PORT="" SMB_SHARE_PID="" SMB_ROOT=$root
  mkdir -p "$root" "$work"
  "$SMB_SHARE_BIN" --root "$root" --share "$SMB_SHARE_NAME" --port 0 >"$work/share.out" 2>"$work/share.err" &
  SMB_SHARE_PID=$!
  while :; do
    line=$(head -n 1 "$work/share.out" 2>/dev/null)
    if [[ "$line" =~ ^smb\ share\ //127\.0\.0\.1:([0-9]+)/ ]]; then
      SMB_PORT=${BASH_REMATCH[1]}
      return 0
    fi
    if ! kill -0 "$SMB_SHARE_PID" 2>/dev/null; then
      echo "the share tool ended before it served: $(tail -n 5 "$work/share.err")" >&2
      smb_share_stop
      return 1
    fi
    if ((waited >= SMB_START_LIMIT * 20)); then
      echo "the share tool printed no share line within ${SMB_START_LIMIT}s" >&2
      smb_share_stop
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
}

# Whether the share tool started last still runs.
smb_share_alive() {
  [ -n "$SMB_SHARE_PID" ] && kill -0 "$SMB_SHARE_PID" 2>/dev/null
}

# Stops the share tool started last: SIGTERM, then SIGKILL after
# SMB_STOP_LIMIT seconds. Returns non-zero when it had to be killed or
# ended with a status other than 0 (a crash, a sanitizer report).
smb_share_stop() {
  local pid=$SMB_SHARE_PID waited=0 status=0
  [ -n "$pid" ] || return 0
  SMB_SHARE_PID=""
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do
    if ((waited >= SMB_STOP_LIMIT * 20)); then
      echo "the share tool $pid did not end within ${SMB_STOP_LIMIT}s of SIGTERM: killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
      status=1
      break
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
  wait "$pid" 2>/dev/null || status=1
  return $status
}

# The name smbtorture reports for an entry of its --list output: the list
# repeats a test's own name as the last component (smb2.read.eof.eof).
smb_torture_name() {
  local entry=$1
  local last=${entry##*.} rest=${entry%.*}
  if [ "${rest##*.}" = "$last" ]; then echo "$rest"; else echo "$entry"; fi
}

# The tests of an smbtorture suite (or the one test of that name), one a
# line. A name ending in a shell pattern (smb2.ioctl.copy_chunk_*) selects
# the tests of its suite that match it. smbtorture lists by prefix
# (smb2.notify also gives smb2.notify-inotify); only the suite's own tests
# count.
smb_torture_list() {
  local suite=$1 pattern entry name
  if [[ "$suite" == *[*?[]* ]]; then
    pattern=$suite
    suite=${suite%%[*?[]*}
    suite=${suite%.*}
  else
    pattern=$suite
  fi
  smbtorture --list "$suite" 2>/dev/null | while IFS= read -r entry; do
    case "$entry" in
      smbtorture\ *|"") continue ;;
    esac
    name=$(smb_torture_name "$entry")
    # shellcheck disable=SC2053  # the pattern is a glob
    if [[ "$name" == $pattern || "$name" == "$pattern".* ]]; then echo "$name"; fi
  done
}

# smb_torture LOG NAME...: runs the smbtorture tests NAME... in one run
# against the share, in the order given; the whole output goes to LOG. The
# run may take SMB_TEST_LIMIT seconds a test. Returns smbtorture's exit
# status (124 or 137 when it was stopped at the limit). Each test's verdict
# comes from smb_torture_results, its part of the log from smb_torture_log.
smb_torture() {
  local log=$1 status=0 work limit
  shift
  limit=$((SMB_TEST_LIMIT * $#))
  # smbtorture leaves empty directories of its own where it runs: it runs
  # in the test's scratch directory "torture" beside the log.
  work=$(dirname "$log")/torture
  mkdir -p "$work"
  (cd "$work" && timeout -k 5 "$limit" smbtorture "//127.0.0.1/$SMB_SHARE_NAME" -p "$SMB_PORT" -U% \
    --fullname "--option=torture:timelimit=$SMB_TORTURE_TIMELIMIT" "--maximum-runtime=$((limit - 5))" \
    "$@") >"$log" 2>&1 </dev/null || status=$?
  return $status
}

# smb_torture_results LOG NAME...: one line per test of a run's LOG,
# "VERDICT SECONDS NAME": pass, fail or skip when the test's own result
# line follows its own "test: NAME" line, "none" when it has none (the run
# crashed, or was stopped before the test ended). SECONDS is the test's
# time by smbtorture's clock (0 without a result). A result line counts
# only for the test it names exactly: "success: NAME streams" is not one
# of NAME's.
smb_torture_results() {
  local log=$1
  shift
  printf '%s\n' "$@" | awk -v log_file="$log" '
    function seconds(t,   d) {
      # "time: 2026-12-16 07:18:52.795502": the seconds of the day.
      split(t, d, /[ :]/)
      return d[2] * 3600 + d[3] * 60 + d[4]
    }
    { wanted[$0] = 1; order[++n] = $0 }
    END {
      while ((getline line < log_file) > 0) {
        if (index(line, "test: ") == 1) {
          current = substr(line, 7)
          began = ""; last = ""
          continue
        }
        if (index(line, "time: ") == 1) {
          if (began == "") began = seconds(substr(line, 7))
          last = seconds(substr(line, 7))
          continue
        }
        if (current == "" || !(current in wanted) || (current in verdict)) continue
        if (!match(line, /^(success|failure|error|skip|xfail|uxsuccess): /)) continue
        kind = substr(line, 1, index(line, ":") - 1)
        rest = substr(line, RLENGTH + 1)
        # "NAME" alone, or "NAME [" before the reason.
        if (rest != current && substr(rest, 1, length(current) + 2) != current " [") continue
        verdict[current] = kind == "success" ? "pass" : kind == "skip" ? "skip" : "fail"
        secs = (began != "" && last != "") ? last - began : 0
        if (secs < 0) secs += 86400
        took[current] = int(secs + 0.5)
      }
      for (i = 1; i <= n; i++) {
        name = order[i]
        if (name in verdict) print verdict[name], took[name], name
        else print "none", 0, name
      }
    }'
}

# smb_torture_log LOG NAME: the part of a run's LOG that is NAME's: from
# its "test: NAME" line to the next test's line (the last test's part runs
# to the end); nothing when the run never started it.
smb_torture_log() {
  awk -v name="$2" '
    index($0, "test: ") == 1 { inside = (substr($0, 7) == name) }
    inside' "$1"
}

# smb_client_list FILE LOG: runs the smbclient command list FILE against the
# share and prints pass or fail. Its output goes to LOG.
#
# A list holds smbclient commands, one a line; consecutive commands run in
# one smbclient session, and a command answered with an error status
# (smbclient prints "NT_STATUS_...", and goes on) fails the test. A line
# "! COMMAND" runs COMMAND with bash on this machine, in the client's
# scratch directory (the current directory of the session too: put and get
# name files there), with SMB_ROOT set to the served directory; a non-zero
# status fails the test. Empty lines and lines starting with "#" are
# comments.
smb_client_list() {
  local file=$1 log=$2 scratch line
  local -a session=()
  scratch=$(dirname "$log")/client
  mkdir -p "$scratch"
  : >"$log"
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      ""|"#"*) continue ;;
      "!"*)
        smb_client_session "$scratch" "$log" "${session[@]}" || { echo fail; return 0; }
        session=()
        echo "! ${line#!}" >>"$log"
        if ! (cd "$scratch" && SMB_ROOT=$SMB_ROOT timeout "$SMB_TEST_LIMIT" bash -c "${line#!}") >>"$log" 2>&1; then
          echo "the local command failed" >>"$log"
          echo fail
          return 0
        fi ;;
      *) session+=("$line") ;;
    esac
  done <"$file"
  smb_client_session "$scratch" "$log" "${session[@]}" || { echo fail; return 0; }
  echo pass
}

# smb_client_session DIR LOG COMMAND...: one smbclient session in DIR
# running the commands; false when a command failed.
smb_client_session() {
  local dir=$1 log=$2 status=0 commands="" out
  shift 2
  (($#)) || return 0
  commands=$(printf '%s; ' "$@")
  echo "smbclient -c '$commands'" >>"$log"
  out=$(cd "$dir" && timeout -k 5 "$SMB_TEST_LIMIT" smbclient "//127.0.0.1/$SMB_SHARE_NAME" -p "$SMB_PORT" -U% \
        -c "$commands" 2>&1 </dev/null) || status=$?
  printf '%s\n' "$out" >>"$log"
  if ((status)); then
    echo "smbclient ended with status $status" >>"$log"
    return 1
  fi
  if grep -q "NT_STATUS_" <<<"$out"; then
    echo "a command was answered with an error" >>"$log"
    return 1
  fi
}

# smb_impacket SCRIPT LOG: runs the impacket script SCRIPT against the
# share and prints pass (exit 0), skip (exit 77) or fail. The script gets
# SMB_PORT, SMB_SHARE and SMB_ROOT in its environment and the directory of
# the helper module smb_guest.py on its path.
smb_impacket() {
  local script=$1 log=$2 status=0
  (cd "$(dirname "$log")" && SMB_PORT=$SMB_PORT SMB_SHARE=$SMB_SHARE_NAME SMB_ROOT=$SMB_ROOT \
    PYTHONPATH="$SMB_LIB_DIR/impacket" timeout -k 5 "$SMB_TEST_LIMIT" "$SMB_PYTHON" "$script") \
    >"$log" 2>&1 </dev/null || status=$?
  case $status in
    0) echo pass ;;
    77) echo skip ;;
    *) echo "exit status $status" >>"$log"; echo fail ;;
  esac
}

# --- the daemon's share (scripts/smb-conformance --daemon) --------------------
# smb_daemon_start WORKDIR: serves an empty drive as "drive" the way users
# get it: the loopback test server holds the drive, a vemrafs daemon
# (VEMRAFS_BIN, started without --use-libfuse) syncs it and mounts it, and
# its SMB server serves the mount. The steps are scripts/lib/setup.sh's;
# everything lives below WORKDIR/daemon. Waits for the daemon's serving
# line; sets SMB_PORT, SMB_SHARE_PID (the daemon) and SMB_ROOT (the mount
# point: a plain directory where the machine mounts no SMB volume, so a
# test that looks at the served files there sees none).
smb_daemon_start() {
  local work=$1 base log port
  SMB_PORT="" SMB_SHARE_PID="" SMB_ROOT=""
  # shellcheck source=scripts/lib/setup.sh
  . "$SMB_LIB_DIR/../../../scripts/lib/setup.sh"
  setup_init "$work/daemon"
  base=$SETUP_DIR/base
  mkdir -p "$SETUP_DIR/source" "$base"
  setup_import smb/drive "$SETUP_DIR/source" && setup_start_server && setup_vemrafs init || {
    echo "the drive's server or database did not start: $SETUP_OUT" >&2
    setup_stop_all
    return 1
  }
  setup_vemrafs config:drive 1 --create --remote "$SETUP_ORIGIN/smb/drive" --user smb@example.com || {
    echo "config:drive failed: $SETUP_OUT" >&2
    setup_stop_all
    return 1
  }
  if ! setup_start_daemon || ! setup_wait_synced 1; then
    setup_stop_all
    return 1
  fi
  setup_vemrafs mount 1 "$SMB_SHARE_NAME" "$base" || {
    echo "mount failed: $SETUP_OUT" >&2
    setup_stop_all
    return 1
  }
  log=$SETUP_DB/vemrafs.log
  smb_daemon_serving() {
    grep -o "smb: serving $base/$SMB_SHARE_NAME as //localhost:[0-9]*/$SMB_SHARE_NAME" "$log" 2>/dev/null | head -n 1
  }
  if ! setup_wait_for "$SMB_START_LIMIT" smb_daemon_serving >/dev/null; then
    echo "the daemon printed no serving line within ${SMB_START_LIMIT}s: $(tail -n 5 "$log")" >&2
    setup_stop_all
    return 1
  fi
  port=$(smb_daemon_serving)
  port=${port##*//localhost:}
  SMB_PORT=${port%%/*}
  SMB_SHARE_PID=$SETUP_DAEMON_PID
  SMB_ROOT=$base/$SMB_SHARE_NAME
}

# Stops what smb_daemon_start started (the daemon first, then the server).
# Returns non-zero when the daemon had to be killed.
smb_daemon_stop() {
  local pid=$SMB_SHARE_PID status=0
  SMB_SHARE_PID=""
  [ -n "$SETUP_DIR" ] || return 0
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    if ! setup_wait_for "$SMB_STOP_LIMIT" setup_pid_gone "$pid" "$(readlink -f "$VEMRAFS_BIN")"; then
      echo "the daemon $pid did not end within ${SMB_STOP_LIMIT}s of SIGTERM" >&2
      status=1
    fi
  fi
  setup_stop_all
  return $status
}
