# process_tree PID: PID and every process below it, parents first, one a
# line (read from /proc; processes that end meanwhile are left out). Shared
# by scripts/test's phases and the end-to-end tests' hang report. Source
# it; bash only.
process_tree() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do process_tree "$child"; done
}
