#!/usr/bin/env python3
"""Writes blocklist hash files (.dat): the listed entries' SHA-256 digests and their lengths.

Usage: blocklist_dat.py OUT [options] [ENTRY ...]
       blocklist_dat.py --batch FILE    (one such command line per line of FILE, shell-quoted)

Entries are byte strings (URLs or URL prefixes) given as arguments or, one a line, in --entries-from.
The file is valid unless an option below makes it defective on purpose:

  --length N        the length table holds N (repeatable); default: the entries' distinct lengths
  --no-lengths      an empty length table
  --version N       the header's version (default 1)
  --digest-count N  the header's digest count, as a raw unsigned 64-bit value
  --length-count N  the header's length count, as a signed 64-bit value
  --bad-magic       one byte of the leading magic changed
  --bad-trailer     one byte of the trailing magic changed
  --twice           every digest listed twice
  --descending      the digest table written in descending order
  --truncate N      the file cut to its first N bytes
  --append HEX      bytes written after the trailer
  --print-to FILE   writes the --print lines to FILE instead
  --print           prints "<DIGEST> <entry>" per entry (upper-case hex, from hashlib), as bytes

As a module: write(path, entries, **defects) and digest_hex(entry).
"""
import argparse
import hashlib
import shlex
import struct
import sys

MAGIC = b"KRVT13DB00192385439217650928176\0"
assert len(MAGIC) == 32


def digest_hex(entry):
    """The digest a lookup reports for `entry` (bytes or str): 64 upper-case hexadecimal digits."""
    if isinstance(entry, str):
        entry = entry.encode()
    return hashlib.sha256(entry).hexdigest().upper()


def build(entries, lengths=None, version=1, digest_count=None, length_count=None, bad_magic=False,
          bad_trailer=False, twice=False, descending=False, truncate=None, append=b""):
    """The bytes of a .dat file listing `entries`, with the defects asked for."""
    entries = [e.encode() if isinstance(e, str) else e for e in entries]
    digests = sorted({hashlib.sha256(e).digest() for e in entries}, reverse=descending)
    if twice:
        digests = [d for d in digests for _ in (0, 1)]
    if lengths is None:
        lengths = sorted({len(e) for e in entries})
    if digest_count is None:
        digest_count = len(digests)
    if length_count is None:
        length_count = len(lengths)
    magic = bytearray(MAGIC)
    if bad_magic:
        magic[5] ^= 0x01
    trailer = bytearray(MAGIC)
    if bad_trailer:
        trailer[31] ^= 0x01
    out = bytearray(magic)
    out += bytes(8)  # reserved
    out += struct.pack("<QQq", version, digest_count & 0xFFFFFFFFFFFFFFFF, length_count)
    out += b"".join(struct.pack("<i", n) for n in lengths)
    out += b"".join(digests)
    out += trailer
    out += append
    if truncate is not None:
        out = out[:truncate]
    return bytes(out)


def write(path, entries, **defects):
    data = build(entries, **defects)
    with open(path, "wb") as f:
        f.write(data)
    return data


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out")
    p.add_argument("entries", nargs="*")
    p.add_argument("--entries-from")
    p.add_argument("--length", type=int, action="append", dest="lengths")
    p.add_argument("--no-lengths", action="store_true")
    p.add_argument("--version", type=int, default=1)
    p.add_argument("--digest-count", type=int)
    p.add_argument("--length-count", type=int)
    p.add_argument("--bad-magic", action="store_true")
    p.add_argument("--bad-trailer", action="store_true")
    p.add_argument("--twice", action="store_true")
    p.add_argument("--descending", action="store_true")
    p.add_argument("--truncate", type=int)
    p.add_argument("--append", default="")
    p.add_argument("--print", action="store_true")
    p.add_argument("--print-to")
    a = p.parse_intermixed_args(argv)
    entries = [e.encode("utf-8", "surrogateescape") for e in a.entries]
    if a.entries_from:
        with open(a.entries_from, "rb") as f:
            entries += [line.rstrip(b"\r\n") for line in f if line.rstrip(b"\r\n")]
    write(a.out, entries, lengths=[] if a.no_lengths else a.lengths, version=a.version, digest_count=a.digest_count,
          length_count=a.length_count, bad_magic=a.bad_magic, bad_trailer=a.bad_trailer, twice=a.twice,
          descending=a.descending, truncate=a.truncate, append=bytes.fromhex(a.append))
    if a.print or a.print_to:
        out = open(a.print_to, "wb") if a.print_to else sys.stdout.buffer
        for e in entries:
            out.write(digest_hex(e).encode() + b" " + e + b"\n")
        if a.print_to:
            out.close()
    return 0


def batch(path):
    with open(path) as f:
        for line in f:
            if line.strip():
                main(shlex.split(line))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--batch":
        sys.exit(batch(sys.argv[2]))
    sys.exit(main(sys.argv[1:]))
