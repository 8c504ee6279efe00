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
  printf '%s\n' "$out" | head -n 1 | grep -q '^usage: vemrafs <command>' || e2e_fail "vemrafs $word printed: $out"
done
commands=$(printf '%s\n' "$out" | sed -n '/^commands:$/,/^$/p' | sed -n 's/^   \([^ ]*\).*/\1/p')
[ -n "$commands" ] || e2e_fail "no commands listed: $out"
duplicates=$(printf '%s\n' "$commands" | sort | uniq -d)
[ -z "$duplicates" ] || e2e_fail "listed more than once: $duplicates"
for gone in reset commit cleanup; do
  printf '%s\n' "$commands" | grep -qx "$gone" && e2e_fail "the help lists $gone, which is no command"
done
for needed in start mount fs:lookup status:http config:http cache pin; do
  printf '%s\n' "$commands" | grep -qx "$needed" || e2e_fail "the help does not list $needed"
done

for command in $commands; do
  for word in --help -h; do
    status=0
    usage=$("$VEMRAFS_BIN" "$command" "$word" 2>"$E2E_TMP/err") || status=$?
    [ "$status" = 0 ] || e2e_fail "vemrafs $command $word exited $status: $usage"
    [ -s "$E2E_TMP/err" ] && e2e_fail "vemrafs $command $word wrote to standard error: $(cat "$E2E_TMP/err")"
    printf '%s\n' "$usage" | head -n 1 | grep -q "^usage: vemrafs $command" ||
      e2e_fail "vemrafs $command $word printed: $usage"
  done
done
"$VEMRAFS_BIN" start --help | grep -q -- "--use-libfuse" || e2e_fail "start's usage does not name --use-libfuse"
"$VEMRAFS_BIN" pin --help | grep -q "pin add <ino>" || e2e_fail "pin's usage: $("$VEMRAFS_BIN" pin --help)"

e2e_expect_failure "Unrecognised command: reset" "$VEMRAFS_BIN" reset 1
