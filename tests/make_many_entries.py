#!/usr/bin/env python3
"""Writes an archive of many tiny stored entries, fast, for trying the
library on directories of a million entries by hand (too large for the unit
tests).

    tests/make_many_entries.py OUT.zip [--entries N] [--per-dir K]

Entry i is named "dNNNN/fNNNNNNN" (K entries to a directory) and holds
nothing when i is even, one byte when it is odd. Past 65,534 entries the
archive ends with ZIP64 end records, as every writer does.
"""

import argparse
import struct
import zlib

DOS_TIME = (0 << 11) | (0 << 5) | 0  # 00:00:00
DOS_DATE = ((2020 - 1980) << 9) | (1 << 5) | 1  # 2020-01-01
MADE_BY = (3 << 8) | 20  # Unix, 2.0
FILE_MODE = (0o100644 << 16)
ONE_BYTE = b"x"
ONE_BYTE_CRC = zlib.crc32(ONE_BYTE)


def entry_name(index, per_dir):
    return ("d%04d/f%07d" % (index // per_dir, index)).encode("ascii")


def write_archive(path, entries, per_dir):
    local = struct.Struct("<IHHHHHIIIHH")
    central = struct.Struct("<IHHHHHHIIIHHHHHII")
    body = bytearray()
    directory = bytearray()
    for index in range(entries):
        name = entry_name(index, per_dir)
        data = ONE_BYTE if index % 2 else b""
        crc = ONE_BYTE_CRC if data else 0
        offset = len(body)
        body += local.pack(0x04034B50, 20, 0, 0, DOS_TIME, DOS_DATE, crc, len(data), len(data),
                           len(name), 0)
        body += name
        body += data
        directory += central.pack(0x02014B50, MADE_BY, 20, 0, 0, DOS_TIME, DOS_DATE, crc,
                                  len(data), len(data), len(name), 0, 0, 0, 0, FILE_MODE,
                                  offset)
        directory += name
    directory_offset = len(body)
    tail = bytearray()
    if entries >= 0xFFFF:
        record_offset = directory_offset + len(directory)
        tail += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, entries, entries,
                            len(directory), directory_offset)
        tail += struct.pack("<IIQI", 0x07064B50, 0, record_offset, 1)
        count = 0xFFFF
    else:
        count = entries
    tail += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(directory),
                        directory_offset, 0)
    with open(path, "wb") as out:
        out.write(body)
        out.write(directory)
        out.write(tail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--entries", type=int, default=1000000)
    parser.add_argument("--per-dir", type=int, default=1000)
    args = parser.parse_args()
    write_archive(args.out, args.entries, max(1, args.per_dir))


if __name__ == "__main__":
    main()
