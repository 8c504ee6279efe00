# The command line's help as a user meets it: `vemrafs --help` (and -h,
# help) lists every command once and exits 0; every listed command answers
# --help and -h with its usage on standard output, nothing on standard
# error, exit 0, without a database, and names only options the parser
# takes; --version names the version and revision; and a name that is no
# command is not listed and is refused.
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

# Also in the README's form, after "-d <db>", which need not exist.
for command in $commands; do
  for words in "$command --help" "$command -h" "-d $E2E_TMP/no-db $command --help"; do
    status=0
    # shellcheck disable=SC2086 # the words are split on purpose
    usage=$("$VEMRAFS_BIN" $words 2>"$E2E_TMP/err") || status=$?
    [ "$status" = 0 ] || e2e_fail "vemrafs $words exited $status: $usage"
    [ -s "$E2E_TMP/err" ] && e2e_fail "vemrafs $words wrote to standard error: $(cat "$E2E_TMP/err")"
    [[ "${usage%%$'\n'*}" == "usage: vemrafs $command"* ]] || e2e_fail "vemrafs $words printed: $usage"
  done
done
# Every option a usage names is one the parser takes: typed alone, it may
# lack its value or its command's arguments, but is never unknown. Typed
# in an empty folder, where no command finds a database to act on.
mkdir "$E2E_TMP/empty"
cd "$E2E_TMP/empty"
for command in $commands; do
  usage=$("$VEMRAFS_BIN" "$command" --help)
  for option in $(grep -o -- '--[a-z][a-z0-9-]*' <<<"$usage" | sort -u); do
    [ "$option" = --help ] && continue
    out=$(timeout 20 "$VEMRAFS_BIN" "$command" "$option" 2>&1 </dev/null) || true
    case $out in
      *"Unrecognised option"*) e2e_fail "vemrafs $command --help names $option, which is refused: $out" ;;
    esac
  done
done
[ -z "$(ls -A)" ] || e2e_fail "an option typed alone made files: $(ls -A)"
cd "$E2E_TMP"
start_usage=$("$VEMRAFS_BIN" start --help)
for option in --inproc --use-libfuse --mount --offline --quit-on-unmount --mount-log-file --max-uploads \
  --max-downloads --max-chunk-size --no-auto-commit --no-auto-sync --token --multipart-pin --test-subdrive \
  --profile --profile-summary; do
  grep -q -- "$option " <<<"$start_usage" || e2e_fail "start's usage does not name $option"
done
version=$("$VEMRAFS_BIN" --version) || e2e_fail "vemrafs --version exited $?"
[[ "$version" =~ ^vemrafs\ [0-9][^\ ]*\ \([0-9a-f]{7,}\)$ ]] || e2e_fail "vemrafs --version printed: $version"
"$VEMRAFS_BIN" pin --help | grep "pin add <ino>" >/dev/null || e2e_fail "pin's usage: $("$VEMRAFS_BIN" pin --help)"

e2e_expect_failure "Unrecognised command: no-such-command" "$VEMRAFS_BIN" no-such-command 1

# With no daemon running, the answer stands alone: no log line on the
# terminal before it, and a pin is refused with the reason.
mkdir "$E2E_TMP/db"
"$VEMRAFS_BIN" -d "$E2E_TMP/db" init >/dev/null 2>&1 || e2e_fail "init failed"
status=0
out=$("$VEMRAFS_BIN" -d "$E2E_TMP/db" status 2>"$E2E_TMP/err") || status=$?
e2e_assert_eq "$status" 1 "exit status of status without a daemon"
[ -s "$E2E_TMP/err" ] && e2e_fail "status without a daemon wrote to standard error: $(cat "$E2E_TMP/err")"
[[ "$out" == "No VemraFS instance is currently running."* ]] || e2e_fail "status without a daemon printed: $out"
status=0
out=$("$VEMRAFS_BIN" -d "$E2E_TMP/db" pin add 5 2>&1) || status=$?
e2e_assert_eq "$status" 1 "exit status of pin add without a daemon"
[[ "$out" == "No VemraFS instance is currently running."* ]] || e2e_fail "pin add without a daemon printed: $out"
