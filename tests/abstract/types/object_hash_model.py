#!/usr/bin/env python3
"""An independent model of object ids, written from the record format
description alone: it hashes the fixtures that object_test.cpp builds and
prints one "name hex-id" line per fixture. The entries hash is computed the
slow, obvious way (all 65,536 bucket leaves, then pairwise up to the root),
so it checks the gap-filling shortcut of the C++ code."""
import hashlib
import struct


def sha(data):
    return hashlib.sha256(data).digest()


def murmur3_32(data, seed=0):
    c1, c2, mask = 0xCC9E2D51, 0x1B873593, 0xFFFFFFFF
    rotl = lambda x, r: ((x << r) | (x >> (32 - r))) & mask
    h = seed
    whole = len(data) // 4 * 4
    for i in range(0, whole, 4):
        k = struct.unpack_from('<I', data, i)[0]
        k = rotl((k * c1) & mask, 15) * c2 & mask
        h = (rotl(h ^ k, 13) * 5 + 0xE6546B64) & mask
    k = 0
    tail = data[whole:]
    for i, b in enumerate(tail):
        k |= b << (8 * i)
    if tail:
        h ^= rotl((k * c1) & mask, 15) * c2 & mask
    h ^= len(data)
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & mask
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & mask
    h ^= h >> 16
    return h


def bucket(name):
    return murmur3_32(name) >> 16


def attributes_hash(xattrs):
    data = struct.pack('<I', len(xattrs))
    for name, value in sorted(xattrs):
        data += sha(struct.pack('<I', len(name)) + name + value)
    return sha(data)


def entries_hash(entries):
    leaves = [b''] * 65536
    for name, child in sorted(entries, key=lambda e: (bucket(e[0]), e[0])):
        leaves[bucket(name)] += struct.pack('<I', len(name)) + name + child
    level = [sha(leaf) for leaf in leaves]
    while len(level) > 1:
        level = [sha(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def path_record(names):
    size = 12 + 8 * len(names) + sum(len(n) for n in names)
    table, name_bytes = b'', b''
    name_offset = 12 + 8 * len(names)
    for i, name in enumerate(names):
        field = 12 + 8 * i + 4
        table += struct.pack('<Ii', len(name), (name_offset + len(name_bytes) - field) if name else 0)
        name_bytes += name
    offset = 4 if names else 0
    return struct.pack('<IIi', size, len(names), offset) + table + name_bytes


def object_id(type_and_flags, time_created, xattrs, body):
    return sha(bytes([type_and_flags]) + struct.pack('<q', time_created) + attributes_hash(xattrs) + body)


def counting_id(first):
    return bytes((first + i) & 0xFF for i in range(32))


TREE, FILE, COMMIT, EXECUTABLE = 0x10, 0x20, 0x30, 0x80

# The fixtures; object_test.cpp builds the same ones.
tree_entries = [(b'hello.txt', counting_id(1)), (b'a', counting_id(2)), (b'b', counting_id(3)),
                (b'sub dir', counting_id(4)), (b'\xc3\xa9t\xc3\xa9', counting_id(5))]
tree_xattrs = [(b'user.note', b'hi'), (b'dev.vemrafs.uuid', bytes(range(16)))]
file_blob = struct.pack('<Q', 0 | 12345 << 8) + sha(b'content')
commit_xattrs = [(b'inc.vemra.machine-id', bytes([7] * 32))]
commit_hint = path_record([b'a', b'b']) + path_record([b'c'])

print('empty_entries', entries_hash([]).hex())
print('tree', object_id(TREE, 1700000000123, tree_xattrs, entries_hash(tree_entries)).hex())
print('empty_tree', object_id(TREE, 0, [], entries_hash([])).hex())
print('file', object_id(FILE | EXECUTABLE, -5, [], file_blob).hex())
print('commit', object_id(COMMIT, 42, commit_xattrs,
                          counting_id(1) + counting_id(2) + struct.pack('<I', 1) + commit_hint).hex())
print('commit_no_hints', object_id(COMMIT, 42, commit_xattrs,
                                   counting_id(1) + counting_id(2) + struct.pack('<I', 0)).hex())
print('big_tree', object_id(TREE, 3, [], entries_hash(
    [(b'f%d' % i, counting_id(i)) for i in range(300)])).hex())
