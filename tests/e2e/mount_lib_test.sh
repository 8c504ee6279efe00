# The library's FUSE rule: where FUSE cannot work (here /dev/fuse hidden
# under an empty /dev in a mount namespace of its own, or a user other
# than root) a mount test skips with the reason (exit 77) unless CI is
# "true", where it fails instead. And how its wait for the daemon's log
# reads the log's time stamps.
. "$(dirname "$0")/mount_lib.sh"

# A log whose last line is cut off inside its stamp, after a line that
# has none: the last whole stamp (.200) decides.
log="$E2E_TMP/stamps.log"
printf '%s\n' '[2026-01-02 03:04:05.100] [mount] [info] one' '[2026-01-02 03:04:05.200] [mount] [info] two' \
  'the second line of two' >"$log"
printf '[2026-01-02 03:04:59' >>"$log"
for entry in "2026-01-02 03:04:05.100|yes" "2026-01-02 03:04:05.199|yes" "2026-01-02 03:04:05.200|yes" \
  "2026-01-02 03:04:05.201|no" "2026-01-02 03:04:06.000|no" "2026-01-02 13:00:00.000|no" "2026-01-03 00:00:00.000|no"; do
  since=${entry%|*}
  got=no
  e2e_log_has_line_since "$log" "$since" && got=yes
  e2e_assert_eq "$got" "${entry#*|}" "a line at $since or later"
done
: >"$E2E_TMP/empty.log"
! e2e_log_has_line_since "$E2E_TMP/empty.log" "2026-01-02 03:04:05.100" || e2e_fail "an empty log has a line"
! e2e_log_has_line_since "$E2E_TMP/missing.log" "2026-01-02 03:04:05.100" || e2e_fail "a missing log has a line"
[[ $(e2e_log_time) =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}$ ]] ||
  e2e_fail "the time is not written as the log writes it: $(e2e_log_time)"

e2e_require_fuse  # this host can mount: only the wrappers below take FUSE away
command -v unshare >/dev/null || e2e_unavailable "unshare is missing"
command -v setpriv >/dev/null || e2e_unavailable "setpriv is missing"

# The other user runs copies of the library and what it sources: the
# checkout may lie where only root can enter (root's home is 0700).
source_root="$(cd "$(dirname "$0")/../.." && pwd)"
chmod 711 "$E2E_TMP"
mkdir -m 755 "$E2E_TMP/pub" "$E2E_TMP/pub/tests" "$E2E_TMP/pub/tests/e2e" "$E2E_TMP/pub/scripts" \
  "$E2E_TMP/pub/scripts/lib"
for file in tests/e2e/mount_lib.sh scripts/lib/setup.sh scripts/lib/process_tree.sh; do
  install -m 644 "$source_root/$file" "$E2E_TMP/pub/$file"
done
cat >"$E2E_TMP/pub/require.sh" <<SCRIPT
. "$E2E_TMP/pub/tests/e2e/mount_lib.sh"
e2e_require_fuse
echo "FUSE usable"
SCRIPT
chmod 644 "$E2E_TMP/pub/require.sh"

# Runs the script with FUSE taken away as WAY says and CI set to the value
# given; prints "<exit status>|<last line of standard error>".
run_without_fuse() {
  local way=$1 ci=$2 status=0
  case "$way" in
    hidden-dev)
      env CI="$ci" unshare --mount --propagation private \
        bash -c 'mount -t tmpfs -o size=64k e2e-empty-dev /dev && exec bash "$0"' "$E2E_TMP/pub/require.sh" \
        >"$E2E_TMP/out" 2>"$E2E_TMP/err" || status=$?
      ;;
    not-root)
      env CI="$ci" setpriv --reuid=nobody --regid=nogroup --clear-groups bash "$E2E_TMP/pub/require.sh" \
        >"$E2E_TMP/out" 2>"$E2E_TMP/err" || status=$?
      ;;
  esac
  echo "$status|$(tail -n 1 "$E2E_TMP/err")"
}

for way in hidden-dev not-root; do
  case "$way" in
    hidden-dev) reason="/dev/fuse is missing" ;;
    not-root) reason="mount tests need root" ;;
  esac
  e2e_assert_eq "$(run_without_fuse "$way" true)" "1|FAIL: $reason (CI=true: mount tests must not be skipped)" "$way, CI=true"
  for ci in "" false; do
    e2e_assert_eq "$(run_without_fuse "$way" "$ci")" "77|SKIP: $reason" "$way, CI='$ci'"
  done
done
echo PASS
