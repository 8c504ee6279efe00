# The phases of a long run (scripts/test) and the builds it runs behind its
# tests, with a table of their times at the end. Source it; bash only, with
# errexit (set -e) on in the sourcing shell.
#
#   . scripts/lib/phases.sh
#   trap report_phases EXIT
#   phase "build x/" build x
#   behind_start y "build y/" y/build.log build y   # at idle priority
#   phase "test x/" run x
#   behind_await y                                  # its row; fails if it did
#
# jobs (the parallel jobs of CTest, and the table's heading) is the
# sourcing shell's.

phases_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$phases_lib/process_tree.sh"

# --- phases -----------------------------------------------------------------
# phase NAME COMMAND...: runs COMMAND and records its wall and CPU time.
phase_names=() phase_wall=() phase_cpu=()
start=$SECONDS
tick=$(getconf CLK_TCK)
# CPU seconds used so far by the finished children of this shell (their own
# children included): fields 16 and 17 of /proc/PID/stat.
children_cpu() {
  local stat
  read -ra stat < /proc/$$/stat
  echo $(((stat[15] + stat[16]) / tick))
}
phase() {
  local name=$1; shift
  echo "== $name"
  local t0=$SECONDS c0 rc
  c0=$(children_cpu)
  # A subshell of its own, with -e of its own (an "||" would switch it off).
  set +e
  (set -e; "$@")
  rc=$?
  set -e
  if ((rc)); then name+=" (FAILED)"; fi
  phase_names+=("$name")
  phase_wall+=($((SECONDS - t0)))
  phase_cpu+=($(($(children_cpu) - c0)))
  return $rc
}
mmss() { printf '%3dm%02ds' $(($1 / 60)) $(($1 % 60)); }
# The CTest logs of the test phases that failed, one a line (run_tests
# writes them from its subshell). CI keeps only the tail of the output:
# what failed is printed last, just above the table.
failed_logs=$(mktemp)
# The logs of the builds behind the tests that failed (behind_await).
failed_builds=$(mktemp)
# The builds behind the tests (behind_start): their process ids (of those
# not yet waited for), row names, logs and start times, by key.
declare -A behind_pid=() behind_name=() behind_log=() behind_began=() behind_ended=()
report_failures() {
  local log
  while IFS= read -r log; do
    [ -f "$log" ] || continue
    echo
    echo "== what failed (the end of $log)"
    tail -n 40 "$log"
  done <"$failed_builds"
  rm -f "$failed_builds"
  while IFS= read -r log; do
    [ -f "$log" ] || continue
    echo
    echo "== what failed (from $log)"
    awk -f "$phases_lib/what_failed.awk" "$log"
  done <"$failed_logs"
  rm -f "$failed_logs"
}
report_phases() {
  behind_stop
  report_failures
  echo
  echo "== phase times ($jobs jobs; wall, CPU)"
  local i
  for i in "${!phase_names[@]}"; do
    printf '  %-46s %s %s\n' "${phase_names[$i]}" "$(mmss "${phase_wall[$i]}")" "$(mmss "${phase_cpu[$i]}")"
  done
  printf '  %-46s %s %s\n' total "$(mmss $((SECONDS - start)))" "$(mmss "$(children_cpu)")"
}
# --- builds behind the tests ------------------------------------------------
# behind_start KEY NAME LOG COMMAND...: runs COMMAND in the background at
# idle priority (SCHED_IDLE and nice 19: it gets only the CPU the tests
# leave), its output in LOG; NAME is its row in the phase table. Call it
# from this shell, not from a phase: only this shell can wait for it.
behind_start() {
  local key=$1 name=$2 log=$3; shift 3
  mkdir -p "$(dirname "$log")"
  behind_name[$key]=$name
  behind_log[$key]=$log
  behind_began[$key]=$(date +%s)
  echo "== $name: started behind the tests, log $log"
  behind_ended[$key]=$(mktemp)
  (
    chrt --idle -p 0 $BASHPID >/dev/null 2>&1 || true
    renice -n 19 -p $BASHPID >/dev/null 2>&1 || true
    set +e
    (set -e; "$@")
    rc=$?
    date +%s >"${behind_ended[$key]}"
    exit $rc
  ) >"$log" 2>&1 &
  behind_pid[$key]=$!
}
# behind_raise KEY: gives the build and every process it has started this
# shell's own priority (new compilers inherit it from ninja). Lowering a
# nice value needs root; elsewhere the build just stays at idle priority.
behind_raise() {
  local usual pid pass
  usual=$(ps -o ni= -p $$ | tr -d ' ')
  for pass in 1 2; do  # the second for what was started during the first
    for pid in $(process_tree "${behind_pid[$1]}"); do
      chrt --other -p 0 "$pid" >/dev/null 2>&1 || true
      renice -n "$usual" -p "$pid" >/dev/null 2>&1 || true
    done
  done
}
# behind_await KEY: raises the build's priority, waits for it and records
# its row in the phase table (its wall time from its start to its end, its
# CPU time).
# A failed build fails the run; the end of its log is shown with the
# failures.
behind_await() {
  local key=$1 name=${behind_name[$1]} t0=$SECONDS c0 rc=0 ended
  echo "== $name: waiting for it (log ${behind_log[$key]})"
  c0=$(children_cpu)
  behind_raise "$key"
  wait "${behind_pid[$key]}" || rc=$?
  unset "behind_pid[$key]"
  echo "== $name: done, $((SECONDS - t0)) s after the wait began"
  if ((rc)); then
    name+=" (FAILED)"
    echo "${behind_log[$key]}" >>"$failed_builds"
  fi
  phase_names+=("$name")
  ended=$(cat "${behind_ended[$key]}" 2>/dev/null)
  rm -f "${behind_ended[$key]}"
  phase_wall+=($((${ended:-$(date +%s)} - behind_began[$key])))
  phase_cpu+=($(($(children_cpu) - c0)))
  return $rc
}
# behind_stop: ends the builds nobody waited for (a phase before failed).
behind_stop() {
  local key pids
  for key in "${!behind_pid[@]}"; do
    pids=$(process_tree "${behind_pid[$key]}")
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    wait "${behind_pid[$key]}" 2>/dev/null || true
  done
}

# run_tests DIR CTEST_OPTION...: runs DIR's tests; when they fail, their
# log is read for the report (what failed).
run_tests() {
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") && return 0
  echo "$dir/Testing/Temporary/LastTest.log" >>"$failed_logs"
  return 1
}
