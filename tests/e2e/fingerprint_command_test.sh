# fingerprint on a real daemon: the files of a fresh client are only on the
# server; "fingerprint compute" downloads what it reads (the cache misses
# are logged), stores every fingerprint, "fingerprint check" then finds
# none missing, and the attribute read through the volume holds the
# version-1 record of the file's bytes.
. "$(dirname "$0")/mount_lib.sh"

[ -n "${VEMRAFS_BIN:-}" ] || e2e_fail "VEMRAFS_BIN is not set"
command -v getfattr >/dev/null || e2e_fail "getfattr is missing (scripts/deps installs attr)"
e2e_require_fuse

src="$E2E_TMP/src"
mkdir -p "$src/folder"
head -c 5000 /dev/urandom >"$src/small.bin"
head -c $((300 * 1024 + 11)) /dev/urandom >"$src/folder/large.bin"
printf 'hello\n' >"$src/readme.txt"
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
DB=$E2E_DB

out=$(e2e_vemrafs "$DB" fingerprint check) || e2e_fail "fingerprint check failed: $out"
missing=$(sed -n 's/^ *Files without fingerprints: *//p' <<<"$out" | head -n 1)
[ "${missing:-0}" -ge 3 ] || e2e_fail "check before compute printed: $out"
grep -q "^$missing files don't have fingerprints\.$" <<<"$out" || e2e_fail "check printed no total: $out"
grep -q "^Run 'vemrafs fingerprint compute' to fill them in\.$" <<<"$out" || e2e_fail "check printed no hint: $out"

out=$(e2e_vemrafs "$DB" fingerprint compute) || e2e_fail "fingerprint compute failed: $out"
e2e_assert_eq "$out" "$(printf 'Files skipped: 0\nFiles failed: 0\nFiles updated: %s' "$missing")" "compute's answer"
e2e_wait_until grep -qF "[fingerprint compute] cache miss on [" "$E2E_LOG" ||
  e2e_fail "no cache miss was logged: $(tail -n 20 "$E2E_LOG")"

out=$(e2e_vemrafs "$DB" fingerprint check) || e2e_fail "fingerprint check failed: $out"
grep -q "^ *Files without fingerprints: *0$" <<<"$out" || e2e_fail "check after compute printed: $out"
e2e_assert_eq "$(printf '%s\n' "$out" | tail -n 1)" "All files have fingerprints." "check after compute"

# The record of a file under 128 KiB: version 1, its size 24, the file size
# in 48 bits, then the MD5 of the size (u64, little-endian) and the bytes.
expected=$(python3 - "$src/small.bin" <<'PY'
import hashlib, struct, sys
data = open(sys.argv[1], "rb").read()
header = bytes([1, 24]) + struct.pack("<Q", len(data))[:6]
print((header + hashlib.md5(struct.pack("<Q", len(data)) + data).digest()).hex())
PY
)
actual=$(getfattr --absolute-names -n dev.vemrafs.fingerprint --only-values "$E2E_MNT/small.bin" | od -An -tx1 | tr -d ' \n')
e2e_assert_eq "$actual" "$expected" "the fingerprint attribute of small.bin"
cmp "$E2E_MNT/folder/large.bin" "$src/folder/large.bin" || e2e_fail "large.bin reads differently"
echo "PASS"
