#!/usr/bin/env python3
"""Writes src/patch/chunking/gear_table.cpp: the 256 numbers the content-defined chunker rolls over the
bytes. Entry i is the first eight bytes, big-endian, of SHA-256 of the one byte i: numbers anyone
can work out again, with no pattern a file could line up with. The chunker's boundaries depend on
this table, so it never changes once trees are published with it."""
import hashlib
import pathlib

entries = [int.from_bytes(hashlib.sha256(bytes([i])).digest()[:8], "big") for i in range(256)]
lines = [
    "// Made by tools/gear_table/make_gear_table.py: entry i is the first eight bytes, big-endian,",
    "// of SHA-256 of the one byte i. Trees are cut with it: never edit it by hand.",
    '#include "patch/chunking/gear_table.h"',
    "",
    "namespace quor::patch {",
    "",
    "const std::array<std::uint64_t, 256> kGearTable = {{",
]
for row in range(0, 256, 3):
    lines.append("    " + " ".join(f"0x{value:016x}u," for value in entries[row:row + 3]))
lines += ["}};", "", "}  // namespace quor::patch", ""]
out = pathlib.Path(__file__).resolve().parents[2] / "src" / "patch" / "gear_table.cpp"
out.write_text("\n".join(lines))
