#!/usr/bin/env python3
"""Independent model of a committed blob's id, for the blob draft tests.

For each file named on the command line prints one line
"main-<size>-<64 hex>": the content is cut into 8 MiB chunks, each chunk's
id is its MD5, and the content hash is a binary hash tree over SHA-256 of
each chunk id. The tree is written here as a recursion (the left subtree
holds the largest power of two of leaves below the count, the right one the
rest), not as the incremental merging the C++ code uses. A single leaf is
the root itself; no chunks give SHA-256 of nothing.
"""
import hashlib
import sys

CHUNK = 1 << 23


def sha(data):
    return hashlib.sha256(data).digest()


def tree(leaves):
    if len(leaves) == 1:
        return leaves[0]
    split = 1
    while split * 2 < len(leaves):
        split *= 2
    return sha(tree(leaves[:split]) + tree(leaves[split:]))


def blob_id(path):
    with open(path, "rb") as f:
        data = f.read()
    leaves = [sha(hashlib.md5(data[i:i + CHUNK]).digest()) for i in range(0, len(data), CHUNK)]
    root = tree(leaves) if leaves else sha(b"")
    return "main-%d-%s" % (len(data), root.hex())


if __name__ == "__main__":
    for name in sys.argv[1:]:
        print(blob_id(name))
