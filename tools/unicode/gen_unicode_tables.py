#!/usr/bin/env python3
"""Writes src/abstract/utils/unicode_tables.cpp, the constant tables of the
Unicode normaliser, from the Unicode Character Database files of Debian's
unicode-data package (UnicodeData.txt, CaseFolding.txt, DerivedAge.txt).

The normaliser is pinned to Unicode 9.0.0: names compared on one machine must
compare the same on every other, whatever database the build host carries.
Newer databases are accepted as input; every code point assigned after 9.0
is left out. Decomposition mappings, combining classes and the C and F case
foldings of already assigned characters are stable across versions, so the
filtered data equals the 9.0.0 data.

The script prints the number of decompositions, foldings and non-zero
combining classes. For 9.0.0 they are 2060, 1401 and 814.

Table layout (read by unicode_normalize.cpp):
  Each table is a trie of 16-way nodes indexed in turn by bits 16-19, 12-15,
  8-11 and 4-7 of the code point; the last step selects a leaf of 16 values
  indexed by bits 0-3. Node 0 and leaf 0 are all zero, so that absent ranges
  fall through to value 0. Code points from U+100000 up are not covered.
  Decomposition and folding leaves hold 16-bit entries: bits 0-2 the number
  of code points, bits 3-15 their offset in the table's pool of 32-bit code
  points (bits 3-10 an index within a page of 256, bits 11-15 the page).
  Class leaves hold the 8-bit canonical combining class.
"""

import argparse
import os
import sys

PINNED_VERSION = (9, 0)
TRIE_LIMIT = 0x100000
MAX_POOL = 1 << 13
MAX_SEQUENCE = 7


def code_points(field):
    if ".." in field:
        first, last = field.split("..")
        return range(int(first, 16), int(last, 16) + 1)
    return [int(field, 16)]


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [part.strip() for part in line.split(";")]


def read_ages(ucd):
    ages = {}
    for fields in data_lines(os.path.join(ucd, "DerivedAge.txt")):
        major, minor = (int(x) for x in fields[1].split("."))
        for c in code_points(fields[0]):
            ages[c] = (major, minor)
    return ages


def read_unicode_data(ucd, pinned):
    decompositions = {}
    classes = {}
    path = os.path.join(ucd, "UnicodeData.txt")
    for fields in data_lines(path):
        c = int(fields[0], 16)
        if not pinned(c):
            continue
        if fields[3] != "0":
            classes[c] = int(fields[3])
        mapping = fields[5]
        # Compatibility mappings start with a <tag>; only canonical ones count.
        if mapping and not mapping.startswith("<"):
            decompositions[c] = [int(x, 16) for x in mapping.split()]
    return decompositions, classes


def expand(c, decompositions):
    if c not in decompositions:
        return [c]
    result = []
    for part in decompositions[c]:
        result.extend(expand(part, decompositions))
    return result


def read_foldings(ucd, pinned):
    foldings = {}
    for fields in data_lines(os.path.join(ucd, "CaseFolding.txt")):
        c = int(fields[0], 16)
        if fields[1] in ("C", "F") and pinned(c):
            foldings[c] = [int(x, 16) for x in fields[2].split()]
    return foldings


class Trie:
    """A trie of deduplicated nodes over a dict from code point to value."""

    def __init__(self, values):
        self.values = values
        self.nodes = [(0,) * 16]
        self.leaves = [(0,) * 16]
        self.node_index = {self.nodes[0]: 0}
        self.leaf_index = {self.leaves[0]: 0}
        self.root = self.build(0, 16)

    def build(self, base, shift):
        if shift < 4:
            leaf = tuple(self.values.get(base + i, 0) for i in range(16))
            return self.intern(leaf, self.leaves, self.leaf_index)
        node = tuple(self.build(base + (i << shift), shift - 4) for i in range(16))
        return self.intern(node, self.nodes, self.node_index)

    @staticmethod
    def intern(item, items, index):
        if item not in index:
            index[item] = len(items)
            items.append(item)
        return index[item]


def sequence_entries(mappings, name):
    """Packs sequences into a pool; returns ({code point: entry}, pool)."""
    pool = []
    offsets = {}
    entries = {}
    for c in sorted(mappings):
        sequence = tuple(mappings[c])
        if not 1 <= len(sequence) <= MAX_SEQUENCE:
            sys.exit(f"{name}: U+{c:04X} maps to {len(sequence)} code points")
        if sequence not in offsets:
            offsets[sequence] = len(pool)
            pool.extend(sequence)
        entries[c] = (offsets[sequence] << 3) | len(sequence)
    if len(pool) > MAX_POOL:
        sys.exit(f"{name}: pool of {len(pool)} code points does not fit 13 bits")
    return entries, pool


def format_rows(rows, width):
    lines = []
    for row in rows:
        lines.append("    {" + ", ".join(f"{v:#0{width}x}" for v in row) + "},")
    return "\n".join(lines)


def format_pool(pool):
    lines = []
    for i in range(0, len(pool), 8):
        lines.append("    " + ", ".join(f"0x{v:05x}" for v in pool[i:i + 8]) + ",")
    return "\n".join(lines)


def emit_trie(out, prefix, trie, leaf_type, leaf_width):
    out.append(f"const uint16_t {prefix}_ROOT = {trie.root};")
    out.append(f"const uint16_t {prefix}_NODES[][16] = {{")
    out.append(format_rows(trie.nodes, 6))
    out.append("};")
    out.append(f"const {leaf_type} {prefix}_LEAVES[][16] = {{")
    out.append(format_rows(trie.leaves, leaf_width))
    out.append("};")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--ucd", default="/usr/share/unicode",
                        help="directory of the Unicode Character Database files")
    parser.add_argument("--output", default=os.path.join(
        here, "..", "..", "src", "abstract", "utils", "unicode_tables.cpp"))
    args = parser.parse_args()

    ages = read_ages(args.ucd)

    def pinned(c):
        return c < TRIE_LIMIT and c in ages and ages[c] <= PINNED_VERSION

    decompositions, classes = read_unicode_data(args.ucd, pinned)
    foldings = read_foldings(args.ucd, pinned)
    expanded = {c: expand(c, decompositions) for c in decompositions}

    decomposition_entries, decomposition_pool = sequence_entries(expanded, "decompositions")
    folding_entries, folding_pool = sequence_entries(foldings, "foldings")
    decomposition_trie = Trie(decomposition_entries)
    folding_trie = Trie(folding_entries)
    class_trie = Trie(classes)

    out = [
        "// Generated by tools/unicode/gen_unicode_tables.py from the Unicode",
        "// Character Database, restricted to Unicode 9.0.0. Do not edit; rerun the",
        "// script instead. The layout is described in the script.",
        f"// {len(expanded)} decompositions, {len(foldings)} foldings, "
        f"{len(classes)} non-zero combining classes.",
        '#include "abstract/utils/unicode_tables.h"',
        "",
        "namespace unicode_tables {",
        "",
    ]
    emit_trie(out, "DECOMPOSITION", decomposition_trie, "uint16_t", 6)
    out.append("const int32_t DECOMPOSITION_POOL[] = {")
    out.append(format_pool(decomposition_pool))
    out.append("};")
    out.append("")
    emit_trie(out, "FOLDING", folding_trie, "uint16_t", 6)
    out.append("const int32_t FOLDING_POOL[] = {")
    out.append(format_pool(folding_pool))
    out.append("};")
    out.append("")
    emit_trie(out, "COMBINING_CLASS", class_trie, "uint8_t", 4)
    out.append("")
    out.append("}  // namespace unicode_tables")
    out.append("")

    with open(args.output, "w", encoding="utf-8") as f:
        f.write("\n".join(out))

    size = (2 * 16 * (len(decomposition_trie.nodes) + len(decomposition_trie.leaves)
                      + len(folding_trie.nodes) + len(folding_trie.leaves)
                      + len(class_trie.nodes))
            + 16 * len(class_trie.leaves)
            + 4 * (len(decomposition_pool) + len(folding_pool)))
    print(f"decompositions: {len(expanded)}")
    print(f"foldings: {len(foldings)}")
    print(f"non-zero combining classes: {len(classes)}")
    print(f"table bytes: {size}")


if __name__ == "__main__":
    main()
