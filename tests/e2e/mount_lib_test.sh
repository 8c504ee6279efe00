# The library's FUSE rule: where FUSE cannot work (here /dev/fuse hidden
# under an empty /dev in a mount namespace of its own, or a user other
# than root) a mount test skips with the reason (exit 77) unless CI is
# "true", where it fails instead.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse  # this host can mount: only the wrappers below take FUSE away
command -v unshare >/dev/null || e2e_unavailable "unshare is missing"
command -v setpriv >/dev/null || e2e_unavailable "setpriv is missing"

lib="$(cd "$(dirname "$0")" && pwd)/mount_lib.sh"
chmod 711 "$E2E_TMP"
mkdir -m 755 "$E2E_TMP/pub"
cat >"$E2E_TMP/pub/require.sh" <<SCRIPT
. "$lib"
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
