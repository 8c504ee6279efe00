# The Finder extension's whole road: the loopback test server with a seeded
# drive, a daemon started with --use-libfuse that mounts drive 1, the relay
# service and the extension's harness, all with XDG_RUNTIME_DIR and
# XDG_STATE_HOME in the scratch directory and the revalidation period
# shortened. One PASS or FAIL line per check, then "N passed, M failed".
. "$(dirname "$0")/mount_lib.sh"
export VEMRAFS_FINDER_REVALIDATION_MS=2000
# The copied file's cache file is found by a rescan: within half a second,
# well inside its slowed upload, not after the usual ten.
export VEMRAFS_TEST_CACHE_DELAYS="rescan=500"
. "$(dirname "$0")/finder_lib.sh"

# Seconds within which the watched directories must be set.
WATCHED_LIMIT=5
# The storage pace (bytes per second) that keeps a pin download (4 MiB)
# in progress for seconds; the upload (20 MiB, its parts sent side by
# side) goes at half of it.
RATE=1048576
# Seconds the slowed upload may take before its bytes are all sent.
UPLOAD_LIMIT=${UPLOAD_LIMIT:-180}

e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$E2E_TMP/src/pin-me.bin"
e2e_start_server Drive "$E2E_TMP/src"
finder_start_relay
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
DB=$E2E_DB
FILE="$E2E_MNT/pin-me.bin"
BIG="$E2E_MNT/big.bin"

PASSED=0
FAILED=0
check() {
  local name=$1
  shift
  if "$@"; then
    echo "PASS: $name"
    PASSED=$((PASSED + 1))
  else
    echo "FAIL: $name"
    FAILED=$((FAILED + 1))
  fi
}
wait_for() { finder_wait_for "$FINDER_WAIT_LIMIT" "$@"; }
has_line() { finder_has 1 "$@"; }
count_of() { finder_count "$@"; }
in_pin_list() { e2e_vemrafs "$DB" pin list | grep -q ":$1\$"; }
harness_logged() { [ "$(count_matching -F -- "$1" "$FINDER_ERR")" -ge "${2:-1}" ]; }

check_up() {
  wait_for relay_has "Host registered: vemrafs-$DB"
}

check_watched() {
  finder_start_harness
  finder_send start
  finder_wait_for "$WATCHED_LIMIT" finder_has 1 watched "$E2E_MNT"
}

check_lookup_and_empty_badge() {
  finder_send badge "$FILE"
  wait_for finder_has 1 badge "$FILE" ""
}

check_menu_offers_pin() {
  finder_send selected "$FILE"
  finder_send menu 0
  has_line menu-item "Pin to Cache" enabled togglePinToCache tray-icon
}

check_toggle_pins() {
  curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
    -d "{\"route\":\"storage_get\",\"action\":\"rate\",\"bytes_per_sec\":$RATE,\"count\":-1}" >/dev/null || return 1
  finder_send action "Pin to Cache"
  wait_for in_pin_list pin-me.bin
}

check_pinning_then_pinned() {
  wait_for finder_has 1 badge "$FILE" Pinned || return 1
  local pinning pinned
  pinning=$(grep -nxF "badge$FINDER_TAB$FILE${FINDER_TAB}Pinning" "$FINDER_OUT" | head -n 1 | cut -d: -f1)
  pinned=$(grep -nxF "badge$FINDER_TAB$FILE${FINDER_TAB}Pinned" "$FINDER_OUT" | tail -n 1 | cut -d: -f1)
  [ -n "$pinning" ] && [ "$pinning" -lt "$pinned" ]
}

check_toggle_unpins() {
  curl -fsS -X DELETE "$E2E_ORIGIN/_control/faults" >/dev/null || return 1
  local cleared
  cleared=$(count_of badge "$FILE" "")
  finder_send menu 0
  has_line menu-item "Unpin from Cache" enabled togglePinToCache tray-icon || return 1
  finder_send action "Unpin from Cache"
  wait_for eval '! in_pin_list pin-me.bin' || return 1
  wait_for finder_has $((cleared + 1)) badge "$FILE" ""
}

clear_faults() { curl -fsS -X DELETE "$E2E_ORIGIN/_control/faults" >/dev/null; }
no_bytes_left() { e2e_vemrafs "$DB" status:network --detailed | grep -qx "Total bytes left in transfer: 0"; }
# The faults go whatever the outcome: a still-slowed upload would hold up
# the stop that follows.
check_upload() {
  local result=0
  upload_shows_uploading_then_none || result=1
  clear_faults || result=1
  return "$result"
}
upload_shows_uploading_then_none() {
  curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
    -d "{\"route\":\"storage_put\",\"action\":\"rate\",\"bytes_per_sec\":$((RATE / 2)),\"count\":-1}" >/dev/null ||
    return 1
  head -c $((20 * 1024 * 1024)) /dev/urandom >"$E2E_TMP/big.bin"
  cp "$E2E_TMP/big.bin" "$BIG" || return 1
  finder_send badge "$BIG"
  wait_for finder_has 1 badge "$BIG" Uploading || {
    echo "no Uploading badge; the copy's badges and the transfers:" >&2
    grep -F "$BIG" "$FINDER_OUT" | sort | uniq -c >&2
    e2e_vemrafs "$DB" status:network --detailed >&2
    return 1
  }
  E2E_CHANGE_LIMIT=$UPLOAD_LIMIT e2e_wait_until no_bytes_left || {
    echo "bytes still left after ${UPLOAD_LIMIT}s:" >&2
    e2e_vemrafs "$DB" status:network --detailed >&2
    return 1
  }
  local uploading
  uploading=$(grep -nxF "badge$FINDER_TAB$BIG${FINDER_TAB}Uploading" "$FINDER_OUT" | tail -n 1 | cut -d: -f1)
  last_badge_of_big_is_none() {
    local last
    last=$(grep -nF "badge$FINDER_TAB$BIG$FINDER_TAB" "$FINDER_OUT" | tail -n 1)
    [ "${last#*:}" = "badge$FINDER_TAB$BIG$FINDER_TAB" ] && [ "${last%%:*}" -gt "$uploading" ]
  }
  wait_for last_badge_of_big_is_none
}

check_open_link() {
  finder_send selected "$FILE"
  finder_send menu 0
  finder_send action "Open in Vemra"
  has_line url "vemra://modal?type=assetPopupModal&path=$FILE"
}

no_drives() {
  finder_send drives
  [ "$(grep "^drives$FINDER_TAB" "$FINDER_OUT" | tail -n 1 | cut -f2)" = 0 ]
}
check_stop() {
  clear_faults || return 1
  e2e_vemrafs_ok "$DB" stop >/dev/null
  e2e_wait_daemon_end || return 1
  wait_for no_drives
}

check_restart() {
  local revalidations
  e2e_start_mount --drive Drive --base "$E2E_TMP/base" --db "$DB" || return 1
  wait_for harness_logged "Host connected: vemrafs-$DB" || return 1
  revalidations=$(count_matching "Revalidating 2 paths" "$FINDER_ERR")
  finder_wait_for $((VEMRAFS_FINDER_REVALIDATION_MS / 1000 + 10)) harness_logged "Revalidating 2 paths" \
    $((revalidations + 1))
}

check "relay and daemon up, daemon registered" check_up
check "watched directories equal the mount path" check_watched
check "badge request brings a lookup and the empty badge" check_lookup_and_empty_badge
check "menu offers Pin to Cache" check_menu_offers_pin
check "toggling pins the file" check_toggle_pins
check "badge goes Pinning, then Pinned" check_pinning_then_pinned
check "toggling again unpins and clears the badge" check_toggle_unpins
check "an upload shows Uploading, then no badge" check_upload
check "Open in Vemra prints the link" check_open_link
check "vemrafs stop empties the drives" check_stop
check "a restarted daemon is chosen and the paths looked up again" check_restart
finder_quit
echo "$PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ] || { finder_show; exit 1; }
