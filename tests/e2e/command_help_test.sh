# The command line's help as a user meets it: `vemrafs --help` (and -h,
# help) lists every command once and exits 0; every listed command answers
# --help and -h with its usage on standard output, nothing on standard
# error, exit 0, without a database; and a name that is no command is not
# listed and is refused.
. "$(dirname "$0")/mount_lib.sh"

[ -n "${VEMRAFS_BIN:-}" ] || e2e_fail "VEMRAFS_BIN is not set"
cd "$E2E_TMP"

for word in --help -h help; do
  out=$("$VEMRAFS_BIN" "$word" 2>"$E2E_TMP/err") || e2e_fail "vemrafs $word exited $?"
  [ -s "$E2E_TMP/err" ] && e2e_fail "vemrafs $word wrote to standard error: $(cat "$E2E_TMP/err")"
  # The first line, without a pipe that could end early under pipefail.
  [[ "${out%%$'\n'*}" == "usage: vemrafs <command>"* ]] || e2e_fail "vemrafs $word printed: $out"
done
commands=$(printf '%s\n' "$out" | sed -n '/^commands:$/,/^$/p' | sed -n 's/^   \([^ ]*\).*/\1/p')
[ -n "$commands" ] || e2e_fail "no commands listed: $out"
duplicates=$(printf '%s\n' "$commands" | sort | uniq -d)
[ -z "$duplicates" ] || e2e_fail "listed more than once: $duplicates"
for needed in start mount fs:lookup status:http config:http cache pin reset commit cleanup; do
  printf '%s\n' "$commands" | grep -x "$needed" >/dev/null || e2e_fail "the help does not list $needed"
done

for command in $commands; do
  for word in --help -h; do
    status=0
    usage=$("$VEMRAFS_BIN" "$command" "$word" 2>"$E2E_TMP/err") || status=$?
    [ "$status" = 0 ] || e2e_fail "vemrafs $command $word exited $status: $usage"
    [ -s "$E2E_TMP/err" ] && e2e_fail "vemrafs $command $word wrote to standard error: $(cat "$E2E_TMP/err")"
    [[ "${usage%%$'\n'*}" == "usage: vemrafs $command"* ]] ||
      e2e_fail "vemrafs $command $word printed: $usage"
  done
done
"$VEMRAFS_BIN" start --help | grep -- "--use-libfuse" >/dev/null || e2e_fail "start's usage does not name --use-libfuse"
"$VEMRAFS_BIN" pin --help | grep "pin add <ino>" >/dev/null || e2e_fail "pin's usage: $("$VEMRAFS_BIN" pin --help)"

e2e_expect_failure "Unrecognised command: no-such-command" "$VEMRAFS_BIN" no-such-command 1
