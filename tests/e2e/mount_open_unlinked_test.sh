# A file taken out of the tree while a descriptor holds it open keeps its
# bytes for that descriptor, as on a local disk (editors' swap files, a
# reader of a file that a save replaces by a rename): a table of
# {fresh file (a draft whose upload cannot get through), file settled on
# the server, file of another client never read here} x {unlink, rename
# of another file over it}. Through the open descriptor, before and after
# the change is committed: fstat gives the old size and pread the old
# bytes (the uncached file's fetched only now), writes and an ftruncate
# read back. After the close nothing of the file is left in the cache,
# and once every change is pushed the server holds nothing written after
# the file left (nor the fresh file, which no commit ever named).
#
# The daemon commits only when the script says so, so that the fresh
# file is never part of a commit. Waits poll with bounded limits.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

SIZE=300000
FREE_LIMIT=${FREE_LIMIT:-60}  # seconds the cache files may take to go after the close
PUSH_LIMIT=${PUSH_LIMIT:-120}  # seconds the changes may take to reach the server

src="$E2E_TMP/src"
mkdir -p "$src"
for op in unlink rename; do
  head -c "$SIZE" /dev/urandom >"$src/remote-$op.bin"
done
e2e_start_server Drive "$src"
mkdir -p "$E2E_TMP/base"
e2e_start_mount --drive Drive --base "$E2E_TMP/base" --no-auto-commit
db=$E2E_DB
mnt=$E2E_MNT

# The names of DB's cache files, committed blobs' and this machine's
# drafts alike, one a line.
cache_names() {
  e2e_cache_pages "$db" cache outbound | cut -d' ' -f3-
}
# The table's process asks with it while it holds the files open.
export -f cache_names e2e_cache_pages python3
export db E2E_PYTHON

# Commits what the local patch holds and tells whether all is pushed.
pushed_after_commit() {
  e2e_all_pushed "$db" && return 0
  e2e_vemrafs "$db" commit "$E2E_DRIVE" >/dev/null || true
  return 1
}

# The settled files: uploaded, their switch to the finished blob committed
# and pushed, their cache files committed ones.
for op in unlink rename; do
  head -c "$SIZE" /dev/urandom >"$E2E_TMP/settled-$op.bin"
  cp "$E2E_TMP/settled-$op.bin" "$mnt/settled-$op.bin" || e2e_fail "writing settled-$op.bin failed"
done
settled() {
  local op
  for op in unlink rename; do
    e2e_server_holds_blob "$(e2e_sha_of "$E2E_TMP/settled-$op.bin")" || return 1
    # Its committed blob's cache file.
    e2e_cache_pages "$db" | grep -q " settled-$op.bin\$" || return 1
  done
  pushed_after_commit
}
E2E_CHANGE_LIMIT=$PUSH_LIMIT e2e_wait_until settled || e2e_fail "the settled files did not settle within ${PUSH_LIMIT}s:
$(cache_names)
$(e2e_vemrafs "$db" query)
$(e2e_log_tail "$db")"

# From here no upload gets through: the fresh files stay drafts.
curl -fsS -X POST "$E2E_ORIGIN/_control/faults" \
  -d '{"route":"storage_put","action":"status","status":503,"count":-1}' >/dev/null ||
  e2e_fail "the failing-upload rule was not taken"
for op in unlink rename; do
  head -c "$SIZE" /dev/urandom >"$E2E_TMP/fresh-$op.bin"
  cp "$E2E_TMP/fresh-$op.bin" "$mnt/fresh-$op.bin" || e2e_fail "writing fresh-$op.bin failed"
done

# The table, through descriptors held open by one process. It commits
# with the program's command once every file has left, and writes the
# SHA-256 of every content the server must never hold to the file given.
never_on_server="$E2E_TMP/never-on-server.txt"
python3 - "$mnt" "$E2E_TMP" "$VEMRAFS_BIN" "$db" "$E2E_DRIVE" "$FREE_LIMIT" "$never_on_server" <<'PY' ||
import hashlib, os, re, subprocess, sys, time

mnt, tmp, program, db, drive, free_limit, never_path = sys.argv[1:8]
failures = []

def fail(case, what):
    failures.append(f"{case}: {what}")

def cache_names():
    return set(subprocess.run(["bash", "-c", "cache_names"], capture_output=True, text=True).stdout.splitlines())

def wait_until(check, limit):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True

def vemrafs(*args):
    return subprocess.run([program, "-d", db, *args], capture_output=True, text=True, timeout=90)

def local_patch_clean():
    vemrafs("commit", drive)
    return re.search(r"local_patch *null \(clean\)", vemrafs("query").stdout) is not None

sources = {"fresh": tmp, "settled": tmp, "remote": os.path.join(tmp, "src")}
cases = [(origin, op) for origin in ("fresh", "settled", "remote") for op in ("unlink", "rename")]
names = {case: f"{case[0]}-{case[1]}.bin" for case in cases}
expected = {}
for case in cases:
    with open(os.path.join(sources[case[0]], names[case]), "rb") as source:
        expected[case] = bytearray(source.read())
never = [hashlib.sha256(expected[case]).hexdigest() for case in cases if case[0] == "fresh"]

def check_old_bytes(case, fd, when):
    try:
        size = os.fstat(fd).st_size
        if size != len(expected[case]):
            fail(case, f"{when}: fstat gives {size} bytes, not {len(expected[case])}")
        data = os.pread(fd, len(expected[case]) + 4096, 0)
        if data != bytes(expected[case]):
            fail(case, f"{when}: pread gives {len(data)} bytes, not the {len(expected[case])} the file had")
    except OSError as error:
        fail(case, f"{when}: {error}")

# A write inside, one past the end, a shrink: each reads back.
def check_writes(case, fd):
    model = expected[case]
    marker = f"written through {names[case]} after it left".encode()
    try:
        os.pwrite(fd, marker, 1000)
        model[1000:1000 + len(marker)] = marker
        os.pwrite(fd, marker, len(model) + 5000)
        model.extend(bytes(5000))
        model.extend(marker)
        never.append(hashlib.sha256(model).hexdigest())
        if os.fstat(fd).st_size != len(model):
            fail(case, f"after the writes fstat gives {os.fstat(fd).st_size} bytes, not {len(model)}")
        if os.pread(fd, len(model) + 4096, 0) != bytes(model):
            fail(case, "the writes do not read back")
        os.ftruncate(fd, 200000)
        del model[200000:]
        never.append(hashlib.sha256(model).hexdigest())
        if os.fstat(fd).st_size != len(model):
            fail(case, f"after ftruncate fstat gives {os.fstat(fd).st_size} bytes, not {len(model)}")
        if os.pread(fd, len(model) + 4096, 0) != bytes(model):
            fail(case, "the bytes after ftruncate are not the first 200000 written")
    except OSError as error:
        fail(case, f"writing after it left: {error}")

fds = {case: os.open(os.path.join(mnt, names[case]), os.O_RDWR) for case in cases}
for case in cases:
    path = os.path.join(mnt, names[case])
    if case[1] == "unlink":
        os.unlink(path)
    else:
        replacement = os.path.join(mnt, f"{case[0]}-{case[1]}.new")
        with open(replacement, "wb") as new:
            new.write(os.urandom(1000))
        os.rename(replacement, path)
for case in cases:
    # The uncached files are read only once they are committed away.
    if case[0] != "remote":
        check_old_bytes(case, fds[case], "right after it left")

if not wait_until(local_patch_clean, 60):
    fail("all", "the changes were not committed within 60s")
for case in cases:
    check_old_bytes(case, fds[case], "once committed")
    check_writes(case, fds[case])
    if names[case] not in cache_names():
        fail(case, "no cache file holds the file while it is open")

for fd in fds.values():
    os.close(fd)
left = lambda: not any(names[case] in cache_names() for case in cases)
if not wait_until(left, float(free_limit)):
    for case in cases:
        if names[case] in cache_names():
            fail(case, f"its cache files are still there {free_limit}s after the close")
with open(never_path, "w") as out:
    out.write("\n".join(never) + "\n")
for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
PY
  e2e_fail "the open descriptors did not keep their files (above)
$(e2e_log_tail "$db")"

# Uploads get through again: the replacements and the deletions reach the
# server, and nothing written after a file left goes with them.
curl -fsS -X DELETE "$E2E_ORIGIN/_control/faults" >/dev/null || e2e_fail "the failing-upload rule was not dropped"
E2E_CHANGE_LIMIT=$PUSH_LIMIT e2e_wait_until pushed_after_commit ||
  e2e_fail "the changes were not pushed within ${PUSH_LIMIT}s: $(e2e_vemrafs "$db" query)
$(e2e_log_tail "$db")"
while IFS= read -r sha; do
  [ -n "$sha" ] || continue
  ! e2e_server_holds_blob "$sha" || e2e_fail "the server holds bytes no commit named (sha256 $sha)"
done <"$never_on_server"
for origin in fresh settled remote; do
  [ ! -e "$mnt/$origin-unlink.bin" ] || e2e_fail "$origin-unlink.bin is back on the volume"
  [ "$(stat -c %s "$mnt/$origin-rename.bin")" = 1000 ] || e2e_fail "$origin-rename.bin is not its replacement"
done
echo PASS
