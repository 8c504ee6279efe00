#!/usr/bin/env python3
"""Reads a directory with getdents64 and a small buffer, changing it between
calls: every batch it is given is deleted, and new names are added. Prints
each name it was given, one a line ("." and ".." left out), so that the
caller can check that no entry that was there all along is skipped or
repeated.

usage: getdents_churn.py DIR [BUFFER_BYTES] [NEW_PER_CALL]

When the volume cannot delete yet (unlink answers ENOSYS), it only adds
names and says so on standard error.
"""

import ctypes
import errno
import os
import struct
import sys

SYS_GETDENTS64 = 217  # x86_64


def main():
    directory = sys.argv[1]
    buffer_size = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
    new_per_call = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    libc = ctypes.CDLL(None, use_errno=True)
    buffer = ctypes.create_string_buffer(buffer_size)
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    can_delete = True
    added = 0
    calls = 0
    try:
        while True:
            count = libc.syscall(SYS_GETDENTS64, fd, buffer, buffer_size)
            if count < 0:
                raise OSError(ctypes.get_errno(), "getdents64")
            if count == 0:
                break
            calls += 1
            raw = buffer.raw[:count]
            at = 0
            batch = []
            while at < count:
                _ino, _off, reclen, _type = struct.unpack_from("<QqHB", raw, at)
                name = raw[at + 19:at + reclen].split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
                at += reclen
                if name not in (".", ".."):
                    batch.append(name)
            for name in batch:
                print(name)
                if can_delete:
                    try:
                        os.unlink(os.path.join(directory, name))
                    except OSError as error:
                        if error.errno != errno.ENOSYS:
                            raise
                        can_delete = False
                        print("getdents_churn: the volume cannot delete; only adding names", file=sys.stderr)
            for _ in range(new_per_call):
                with open(os.path.join(directory, "churn-new-%d" % added), "w"):
                    pass
                added += 1
    finally:
        os.close(fd)
    print("getdents_churn: %d calls" % calls, file=sys.stderr)


if __name__ == "__main__":
    main()
