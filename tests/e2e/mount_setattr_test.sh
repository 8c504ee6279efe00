# Attribute changes and symbolic links on a mounted drive: chmod u+x shows
# mode 777 and g+x changes only the change time; chown succeeds and
# changes only the change time; truncating a closed committed file to 0
# empties it without a cache file; growing a closed file that is cached
# nowhere keeps its bytes, reads zeros after them and publishes the size;
# du counts a file's whole size in 512-byte blocks; touch -d sets the
# access and modification times; the times tar x sets on the files it
# writes stay after their close; a touched folder gets
# a new modification time; symbolic links read back exactly as written
# and show as links; and a lone chmod is committed and pushed, so that a
# second mount of the same drive sees it within a few seconds.
. "$(dirname "$0")/mount_lib.sh"

e2e_require_fuse

# How long the second mount may take to see a change of the first.
PROPAGATION_LIMIT=${PROPAGATION_LIMIT:-30}

src="$E2E_TMP/src"
mkdir -p "$src/dir"
for name in f g owned lone; do printf '%s\n' "$name" >"$src/$name"; done
head -c 300000 /dev/urandom >"$src/empty-me"
head -c 1000000 /dev/urandom >"$src/grow-me"
e2e_start_server Drive "$src"

mkdir -p "$E2E_TMP/base" "$E2E_TMP/other"
e2e_start_mount --drive Drive --base "$E2E_TMP/other"
OTHER_MNT=$E2E_MNT
e2e_start_mount --drive Drive --base "$E2E_TMP/base"
m=$E2E_MNT

# -- A lone chmod reaches the other mount of the drive: the first change
# of this mount, so that no other change carries it along.
chmod u+x "$m/lone" || e2e_fail "chmod u+x lone"
waited=0
until [ "$(stat -c '%a' "$OTHER_MNT/lone" 2>/dev/null)" = "777" ]; do
  [ "$waited" -lt $((PROPAGATION_LIMIT * 10)) ] || e2e_fail "the other mount never saw the chmod"
  sleep 0.1
  waited=$((waited + 1))
done

# -- Mode: only the owner-execute bit is kept.
chmod u+x "$m/f" || e2e_fail "chmod u+x"
e2e_assert_eq "$(stat -c '%a' "$m/f")" "777" "chmod u+x"
chmod u-x "$m/f" || e2e_fail "chmod u-x"
e2e_assert_eq "$(stat -c '%a' "$m/f")" "666" "chmod u-x"

before=$(stat -c '%a %Y %Z' "$m/g")
sleep 1.1
chmod g+x "$m/g" || e2e_fail "chmod g+x"
after=$(stat -c '%a %Y %Z' "$m/g")
e2e_assert_eq "${after% *}" "${before% *}" "chmod g+x keeps mode and modification time"
[ "${after##* }" -gt "${before##* }" ] || e2e_fail "chmod g+x did not move the change time ($before -> $after)"

# -- Owner: accepted, nothing but the change time moves.
before=$(stat -c '%a %u %g %Y %Z' "$m/owned")
sleep 1.1
chown 1234:1234 "$m/owned" || e2e_fail "chown"
after=$(stat -c '%a %u %g %Y %Z' "$m/owned")
e2e_assert_eq "${after% *}" "${before% *}" "chown keeps mode, owner and modification time"
[ "${after##* }" -gt "${before##* }" ] || e2e_fail "chown did not move the change time ($before -> $after)"

# Sizes change by path (truncate(2)), so that no open handle is involved:
# coreutils' truncate opens the file first.
truncate_closed() {
  perl -e 'truncate($ARGV[0], $ARGV[1]) or die "$!\n"' "$1" "$2"
}

# -- Size: emptied by a patch, no cache file made (committed or draft).
cache_files() {
  find "$E2E_DB" -type f \( -name '*.data' -o -name '*.meta' \) | wc -l
}
cached_before=$(cache_files)
truncate_closed "$m/empty-me" 0 || e2e_fail "truncate -s 0"
e2e_assert_eq "$(stat -c '%s' "$m/empty-me")" "0" "truncate -s 0"
e2e_assert_eq "$(wc -c <"$m/empty-me")" "0" "the emptied file reads empty"
e2e_assert_eq "$(cache_files)" "$cached_before" "cache files after emptying"

# -- Size: growing a file cached nowhere fetches its last page first.
truncate_closed "$m/grow-me" 5242880 || e2e_fail "truncate -s 5M"
e2e_assert_eq "$(stat -c '%s' "$m/grow-me")" "5242880" "truncate -s 5M"
cmp -n 1000000 "$m/grow-me" "$src/grow-me" || e2e_fail "the grown file lost its bytes"
tail -c +1000001 "$m/grow-me" | cmp -s - <(head -c 4242880 /dev/zero) || e2e_fail "the grown part is not zeros"
sync
echo 2 >/proc/sys/vm/drop_caches
e2e_assert_eq "$(stat -c '%s' "$m/grow-me")" "5242880" "the published size"

# -- Block counts: du and stat read st_blocks in 512-byte units; a file
# counts its whole size, cached or not, as on the source folder.
head -c 36322 /dev/urandom >"$m/sized" || e2e_fail "write sized"
e2e_assert_eq "$(stat -c '%b %B' "$m/sized")" "71 512" "st_blocks of a 36,322-byte file"
e2e_assert_eq "$(du --block-size=1 "$m/grow-me" | cut -f1)" "5242880" "du of a file cached nowhere"
e2e_assert_eq "$(du --block-size=1 "$m/sized" | cut -f1)" "36352" "du of a written file"

# -- Times.
touch -d @1700000000 "$m/f" || e2e_fail "touch -d"
e2e_assert_eq "$(stat -c '%X %Y' "$m/f")" "1700000000 1700000000" "touch -d"
# tar x writes each file, sets its time on the open descriptor and closes
# it: the close stamps no time of its own over the one set.
mkdir -p "$E2E_TMP/archived/t"
for i in 1 2 3 4 5 6 7 8; do head -c 4096 /dev/urandom >"$E2E_TMP/archived/t/f$i"; done
touch -d @1600000000 "$E2E_TMP/archived/t"/f*
tar -C "$E2E_TMP/archived" -cf "$E2E_TMP/t.tar" t || e2e_fail "tar c"
tar -C "$m" -xf "$E2E_TMP/t.tar" || e2e_fail "tar x"
e2e_assert_eq "$(stat -c '%Y' "$m"/t/f* | sort -u)" "1600000000" "the times tar x set"
touch -d @1650000000 "$m/dir" || e2e_fail "touch of a folder"
e2e_assert_eq "$(stat -c '%Y' "$m/dir")" "1650000000" "a touched folder"

# -- Symbolic links.
ln -s ../a/b "$m/l" || e2e_fail "ln -s"
e2e_assert_eq "$(readlink "$m/l")" "../a/b" "readlink"
e2e_assert_eq "$(stat -c '%F' "$m/l")" "symbolic link" "a link's type"
n=0
for target in /usr/bin a//b "ends/" "dir/x" "a:b"; do
  n=$((n + 1))
  ln -s "$target" "$m/link$n" || e2e_fail "ln -s $target"
  e2e_assert_eq "$(readlink "$m/link$n")" "$target" "the link to $target"
done
ln -s elsewhere "$m/L" 2>/dev/null && e2e_fail "a link over an existing name in another letter case"
readlink "$m/f" >/dev/null 2>&1 && e2e_fail "readlink of a plain file"

echo PASS
