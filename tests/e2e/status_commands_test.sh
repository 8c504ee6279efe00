# The status commands and config:http against a daemon started by
# `vemrafs start --use-libfuse`: the placeholder mount state before any
# mount and the mounted drive afterwards, the network views, the HTTP pools,
# a tuning change that the daemon keeps in memory (the listing shows what
# the daemon was started with: 60 downloads and uploads, 4 MiB chunks), and
# the upload figures while files upload.
. "$(dirname "$0")/mount_lib.sh"
. "$(dirname "$0")/../../scripts/lib/setup.sh"
trap 'status=$?; [ "$status" = 0 ] || setup_show_logs 40 >&2; setup_stop_all; (exit $status); e2e_cleanup' EXIT

e2e_require_fuse
e2e_make_source "$E2E_TMP/src"
setup_init "$E2E_TMP/setup"
setup_server_config e2e@example.com e2e/status || e2e_fail "server config"
setup_import e2e/status "$E2E_TMP/src" || e2e_fail "import"
setup_start_server || e2e_fail "server start"
setup_vemrafs init || e2e_fail "init: $SETUP_OUT"
setup_vemrafs config:drive 1 --create --remote "$SETUP_ORIGIN/e2e/status" --user e2e@example.com ||
  e2e_fail "config:drive: $SETUP_OUT"
setup_start_daemon --use-libfuse || e2e_fail "daemon start"

# Runs vemrafs and expects exit status STATUS and exactly the output TEXT.
expect_output() {
  local status=$1 text=$2
  shift 2
  setup_vemrafs "$@" || true
  e2e_assert_eq "$SETUP_STATUS" "$status" "exit status of $*"
  e2e_assert_eq "$SETUP_OUT" "$text" "output of $*"
}

expect_output 0 "status: UNMOUNTED
drive_number: 0
root_ino: 0
abs_path: (none)" status:mount

expect_output 0 "Total bytes left in transfer: 0" status:network --detailed
expect_output 1 "Choose to use either --basic or --blob <blob_id> or --detailed" status:network --basic --detailed
expect_output 1 "Choose to use either --basic or --blob <blob_id> or --detailed" \
  status:network --basic --blob main-0-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
expect_output 1 "Transfer not found" \
  status:network --blob main-0-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
# Without options: the connections, transfers and downloads in words.
setup_vemrafs status:network || e2e_fail "status:network: $SETUP_OUT"
head -n 2 <<<"$SETUP_OUT" | tr '\n' '|' |
  grep -Ex "drive connections: 1\|  drive 1: (IDLE|PULLING|PUSHING) $SETUP_ORIGIN/e2e/status\|" >/dev/null ||
  e2e_fail "status:network printed: $SETUP_OUT"
grep -qx 'transfers: 0' <<<"$SETUP_OUT" || e2e_fail "status:network printed: $SETUP_OUT"
grep -qx 'downloads: [0-9][0-9]*' <<<"$SETUP_OUT" || e2e_fail "status:network printed: $SETUP_OUT"
expect_output 0 "bytes: 12" status:network --basic

setup_vemrafs status:http || e2e_fail "status:http: $SETUP_OUT"
grep -qx 'HttpStatsState: 2 pools, captured_time_ns=[0-9][0-9]*' <<<"${SETUP_OUT%%$'\n'*}" ||
  e2e_fail "status:http header: $SETUP_OUT"
for pool in downloads uploads; do
  grep -Eqx "  \[[01]\] host=$pool bw=[0-9.]+ MB/s rtt_short=[0-9.]+ ms eff_dl=[0-9]+ eff_ul=[0-9]+ 429s=[0-9]+ 5xx=[0-9]+ curl=[0-9]+" \
    <<<"$SETUP_OUT" || e2e_fail "status:http has no line for $pool: $SETUP_OUT"
done

setup_vemrafs config:http || e2e_fail "config:http: $SETUP_OUT"
for row in "max_connections                = 81  (setup-only)" "max_concurrent_downloads       = 60" \
  "max_concurrent_uploads         = 60" "min_chunk_size                 = 4194304" \
  "max_chunk_size                 = 4194304" "ewma_alpha                     = 0.25" \
  "rate_limit_backoff_max_ms      = 64000"; do
  grep -qxF "    $row" <<<"$SETUP_OUT" || e2e_fail "config:http lacks '$row': $SETUP_OUT"
done
setup_vemrafs config:http --max-connections 10 --max-uploads 2 || e2e_fail "config:http change: $SETUP_OUT"
e2e_assert_eq "$(printf '%s\n' "$SETUP_OUT" | head -n 1)" \
  "warning: --max-connections requires vemrafs restart to take effect on the curl multi handle" "first line"
grep -qxF "    max_connections                = 10  (setup-only)" <<<"$SETUP_OUT" || e2e_fail "changed: $SETUP_OUT"
setup_vemrafs status:http || e2e_fail "status:http: $SETUP_OUT"
grep -Eq 'eff_ul=([3-9]|[1-9][0-9])' <<<"$SETUP_OUT" && e2e_fail "upload windows above 2: $SETUP_OUT"
expect_output 1 "min_chunk_size must not exceed max_chunk_size" config:http --min-chunk-size 8388608
setup_vemrafs config:http || e2e_fail "config:http: $SETUP_OUT"
grep -qxF "    min_chunk_size                 = 4194304" <<<"$SETUP_OUT" || e2e_fail "refused change kept: $SETUP_OUT"

# Mounted through FUSE: the state names the mount and its path.
setup_wait_synced 1 || e2e_fail "sync"
mkdir -p "$E2E_TMP/mnt"
setup_vemrafs mount 1 Status "$E2E_TMP/mnt" || e2e_fail "mount: $SETUP_OUT"
setup_wait_for "$SETUP_WAIT_LIMIT" setup_is_mounted "$E2E_TMP/mnt/Status" || e2e_fail "not mounted"
setup_vemrafs status:mount || e2e_fail "status:mount: $SETUP_OUT"
grep -qx "status: MOUNTED" <<<"$SETUP_OUT" || e2e_fail "status:mount: $SETUP_OUT"
grep -qx "drive_number: 1" <<<"$SETUP_OUT" || e2e_fail "status:mount: $SETUP_OUT"
grep -qxF "abs_path: $E2E_TMP/mnt/Status" <<<"$SETUP_OUT" || e2e_fail "status:mount: $SETUP_OUT"

# Upload figures while files upload: a file still waiting is never shown
# with 0 bytes and no word of why, and the end says so once. (Uploads were
# limited to 2 above, so that the four files queue.)
for i in 1 2 3 4; do head -c 10485760 /dev/urandom >"$E2E_TMP/mnt/Status/big$i.bin" || e2e_fail "write big$i"; done
samples=0
while :; do
  setup_vemrafs status || e2e_fail "status: $SETUP_OUT"
  line=$(grep '^  still to upload: ' <<<"$SETUP_OUT")
  case $line in
    *" 0 file(s), 0 bytes") grep -qx "  all changes uploaded" <<<"$SETUP_OUT" && break ;;
    *" file(s), 0 bytes") e2e_fail "files wait with 0 bytes and no reason: $line" ;;
  esac
  samples=$((samples + 1))
  [ "$samples" -lt 600 ] || e2e_fail "the files were not uploaded: $SETUP_OUT"
  sleep 0.1
done
echo PASS
