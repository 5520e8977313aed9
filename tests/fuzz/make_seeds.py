#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets.

    make_seeds.py OUTDIR

OUTDIR/archives/ gets small archives in the shapes the tests use: what Python's
zipfile and Info-ZIP zip write (stored, deflated, with data descriptors,
encrypted with the traditional cipher and with WinZip AES, behind a stub),
an archive with an entry of every compression method (so that the readers
reach every decoder, and the refusal of PPMd) and 7-Zip's AES over bzip2 and
LZMA, and hand-laid records that break the rules (shared
local headers, climbing and absolute names, lying counts and sizes, cut-off
copies). OUTDIR/roundtrip/ gets byte strings for the write round trip, which
reads its input as choices rather than as an archive. OUTDIR/deflate/ gets raw
deflate streams for the decoders' differential target: zlib's at each kind of
block, and hand-made ones that every decoder must refuse alike.
OUTDIR/segments/ gets streams of blocks led by the offsets where the segment
target cuts them: blocks that stand alone, blocks that refer back, and cuts
one byte off.
"""

import bz2
import io
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

LOCAL = 0x04034B50
CENTRAL = 0x02014B50
END = 0x06054B50
DESCRIPTOR = 0x08074B50


def text(size, seed):
    words = b"archive entry central directory local header deflate stored the of zip".split()
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:size])


def zipfile_archive(entries, comment=b"", method=zipfile.ZIP_DEFLATED, stream=False):
    """entries: (name, data, entry comment, extra) tuples."""
    raw = io.BytesIO()

    class Unseekable:
        def write(self, b):
            return raw.write(b)

        def flush(self):
            pass

    with zipfile.ZipFile(Unseekable() if stream else raw, "w", method) as z:
        for name, data, entry_comment, extra in entries:
            info = zipfile.ZipInfo(name, date_time=(2011, 9, 6, 23, 41, 6))
            info.compress_type = method
            info.comment = entry_comment
            info.extra = extra
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
        z.comment = comment
    return raw.getvalue()


def zip64_archive(entries):
    """zipfile with ZIP64 fields in every local header, then a ZIP64 end
    record and locator laid in front of the end record, whose count, size
    and offset are left at their markers."""
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            with z.open(name, "w", force_zip64=True) as w:
                w.write(data)
    archive = raw.getvalue()
    at = archive.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack("<HII", archive[at + 10:at + 20])
    record = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, count, count, size, offset)
    locator = struct.pack("<IIQI", 0x07064b50, 0, offset + size, 1)
    end = (archive[at:at + 8] + struct.pack("<HHII", 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF) +
           archive[at + 20:])
    return archive[:at] + record + locator + end


class Entry:
    def __init__(self, name, data, method=0, flags=0):
        self.name = name
        self.content = data
        self.data = zlib.compress(data)[2:-4] if method == 8 else data
        self.method = method
        self.flags = flags
        self.crc = zlib.crc32(data)
        self.csize = len(self.data)
        self.usize = len(data)
        self.local_offset = None  # None: where the local header is laid
        self.central_name = name
        self.local_name = name
        self.trailer = b""
        self.extra = b""  # the same extra field in both headers


def local_header(e):
    return struct.pack("<IHHHIIIIHH", LOCAL, 20, e.flags, e.method, 0x3F26BB43, e.crc,
                       e.csize, e.usize, len(e.local_name), len(e.extra)) + e.local_name + e.extra


def central_header(e, offset):
    return struct.pack("<IHHHHIIIIHHHHHII", CENTRAL, 20, 20, e.flags, e.method, 0x3F26BB43,
                       e.crc, e.csize, e.usize, len(e.central_name), len(e.extra), 0, 0, 0, 0,
                       offset) + e.central_name + e.extra


def aes_field(version=2, strength=3, method=0, vendor=b"AE"):
    return struct.pack("<HHH", 0x9901, 7, version) + vendor + struct.pack("<BH", strength, method)


def laid(entries, extra_central=(), count=None, prefix=b"", comment=b""):
    """Lays an archive by hand. extra_central: (entry, offset) pairs of further
    central headers, for headers that point where they should not."""
    body = bytearray()
    offsets = []
    for e in entries:
        offsets.append(len(body))
        body += local_header(e) + e.data + e.trailer
    directory = len(body)
    headers = [(e, e.local_offset if e.local_offset is not None else off)
               for e, off in zip(entries, offsets)] + list(extra_central)
    for e, off in headers:
        body += central_header(e, off)
    n = len(headers) if count is None else count
    body += struct.pack("<IHHHHIIH", END, 0, 0, n, n, len(body) - directory, directory,
                        len(comment)) + comment
    return prefix + bytes(body)


def hostile():
    seeds = {}
    a = Entry(b"a.txt", b"hello, hello, hello\n" * 4, 8)
    b = Entry(b"b.txt", b"second entry")
    seeds["plain_two"] = laid([a, b])

    # Several central headers sharing one local header's data.
    bomb = Entry(b"x", b"0" * 20000, 8)
    seeds["shared_local"] = laid([bomb], [(bomb, 0), (bomb, 0), (bomb, 0)])

    # An entry whose data span holds the next entry's local header.
    outer = Entry(b"o", b"", 0)
    inner = Entry(b"i", b"inner data")
    outer.data = local_header(inner) + inner.data
    outer.content = outer.data
    outer.crc, outer.csize, outer.usize = zlib.crc32(outer.data), len(outer.data), len(outer.data)
    body = laid([outer], [(inner, 30 + 1)])
    seeds["nested_local"] = body

    # Central headers pointing past the end, and at the directory itself.
    far = Entry(b"far", b"x")
    far.local_offset = 0x7FFFFFF0
    seeds["past_end"] = laid([a, far])
    self_ref = Entry(b"self", b"y")
    # Where the directory starts: behind both entries.
    self_ref.local_offset = len(local_header(a) + a.data + local_header(self_ref) + b"y")
    seeds["into_directory"] = laid([a, self_ref])

    # Names that climb, are absolute, use backslashes or hold a zero byte.
    for key, name in [("dotdot", b"../../escape.txt"), ("absolute", b"/tmp/plovit-escape"),
                      ("backslash", b"..\\..\\escape.txt"), ("nul", b"ok.txt\0../x"),
                      ("dir_then_file", b"d/"), ("deep", b"a/b/c/d/e/f.txt")]:
        seeds["name_" + key] = laid([Entry(name, b"payload"), Entry(b"d/f", b"file in d")])
    long_name = Entry(b"n" * 4000, b"long")
    seeds["name_long"] = laid([long_name])

    # Counts and sizes claiming more than the device holds.
    seeds["count_ffff"] = laid([a, b], count=0xFFFF)
    huge = Entry(b"huge", b"tiny", 0)
    huge.csize = huge.usize = 0xFFFFFFFF
    seeds["size_ffffffff"] = laid([huge])
    big8 = Entry(b"big8", b"z" * 1000, 8)
    big8.usize = 0xFFFFFFFF
    big8.flags = 8
    seeds["usize_lies"] = laid([big8])

    # Encrypted flag without any encryption header, and method 12.
    enc = Entry(b"enc", b"not really encrypted", 0, flags=1)
    seeds["encrypted_flag"] = laid([enc])
    odd = Entry(b"bz", b"data")
    odd.method = 12
    seeds["method_12"] = laid([odd])

    # A data descriptor with zeros in the local header.
    dd = Entry(b"dd.txt", text(3000, 5), 8, flags=8)
    dd.trailer = struct.pack("<IIII", DESCRIPTOR, dd.crc, dd.csize, dd.usize)
    seeds["descriptor"] = laid([dd])

    # Method 99: a field the format lacks, no field, and data too short for
    # salt, verifier and code. The password verifier decides the rest.
    for key, extra in [("aes_strength_4", aes_field(strength=4)), ("aes_no_field", b""),
                       ("aes_inner_12", aes_field(method=12)), ("aes_ae1", aes_field(version=1)),
                       ("aes_vendor", aes_field(vendor=b"XX"))]:
        e = Entry(b"aes", bytes(range(16)) + b"\0\0" + b"ciphertext" + bytes(10), 0, flags=1)
        e.method = 99
        e.extra = extra
        seeds[key] = laid([e])
    short = Entry(b"aes", b"\1" * 20, 0, flags=1)
    short.method = 99
    short.extra = aes_field()
    seeds["aes_short"] = laid([short])

    seeds["empty"] = laid([])
    seeds["empty_behind_stub"] = laid([], prefix=b"#!/bin/sh\nexit 0\n")
    seeds["stub"] = laid([a, b], prefix=b"MZ" + bytes(100), comment=b"archive comment")
    return seeds


def peer_seeds(tmp):
    seeds = {}
    tree = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(tree, "sub", "deeper"))
    files = {"readme.txt": text(3000, 1), "empty.dat": b"", "one.txt": b"1",
             "sub/main.c": text(20000, 2), "sub/deeper/leaf.txt": b"leaf\n"}
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    zip_tool = shutil.which("zip")
    if not zip_tool:
        return seeds
    for key, args in [("infozip", ["-r", "-q"]), ("infozip_stored", ["-r", "-q", "-0"]),
                      ("infozip_encrypted", ["-r", "-q", "-P", "secret"])]:
        out = os.path.join(tmp, key + ".zip")
        subprocess.run([zip_tool] + args + [out, "."], cwd=tree, check=True)
        with open(out, "rb") as f:
            seeds[key] = f.read()
    # Written to a pipe: descriptors behind the data, sizes found where it ends.
    for key, args in [("infozip_piped", ["-r", "-q"]), ("infozip_piped_stored", ["-r", "-q", "-0"]),
                      ("infozip_piped_encrypted", ["-r", "-q", "-P", "secret"])]:
        piped = subprocess.run([zip_tool] + args + ["-", "."], cwd=tree, check=True,
                               stdout=subprocess.PIPE)
        seeds[key] = piped.stdout
    # WinZip AES with the password the targets try, so they reach the cipher.
    seven_zip = shutil.which("7zz")
    for key, args in [("7zz_aes256", ["-mem=AES256"]), ("7zz_aes128_stored", ["-mem=AES128", "-mx0"])]:
        if not seven_zip:
            break
        out = os.path.join(tmp, key + ".zip")
        subprocess.run([seven_zip, "a", "-tzip", "-psecret", "-bd", "-bso0"] + args +
                       [out, "readme.txt", "one.txt", "sub/main.c"], cwd=tree, check=True)
        with open(out, "rb") as f:
            seeds[key] = f.read()
    return seeds


def stored_bytes(archive, name):
    """The compressed bytes of the entry name, as stored behind its local header."""
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        info = z.getinfo(name)
    at = info.header_offset
    name_size, extra_size = struct.unpack("<HH", archive[at + 26:at + 30])
    start = at + 30 + name_size + extra_size
    return info.compress_type, info.flag_bits, archive[start:start + info.compress_size]


def method_seeds(tmp):
    """One archive with an entry of every method the readers decode (Deflate64
    and PPMd from 7-Zip, zstd from the zstd tool, when they are there, zstd
    also under its early number 20), and 7-Zip's AES over bzip2 and LZMA."""
    seeds = {}
    content = text(6000, 7)
    lzma_compressor = zipfile.LZMACompressor()
    streams = [("stored", 0, 0, content), ("deflate", 8, 0, None),
               ("bzip2", 12, 0, bz2.compress(content)),
               ("lzma", 14, 2, lzma_compressor.compress(content) + lzma_compressor.flush()),
               ("xz", 95, 0, lzma.compress(content, format=lzma.FORMAT_XZ))]
    zstd = shutil.which("zstd")
    if zstd:
        frame = subprocess.run([zstd, "-q", "-c"], input=content, check=True,
                               capture_output=True).stdout
        streams += [("zstd", 93, 0, frame), ("zstd_early", 20, 0, frame)]
    seven_zip = shutil.which("7zz")
    source = os.path.join(tmp, "content.txt")
    with open(source, "wb") as f:
        f.write(content)
    for key, method in [("deflate64", "Deflate64"), ("ppmd", "PPMd")]:
        if not seven_zip:
            break
        out = os.path.join(tmp, key + ".zip")
        subprocess.run([seven_zip, "a", "-tzip", "-bd", "-bso0", "-mm=" + method, out,
                        "content.txt"], cwd=tmp, check=True)
        with open(out, "rb") as f:
            number, flags, data = stored_bytes(f.read(), "content.txt")
        streams.append((key, number, flags, data))
    entries = []
    for key, number, flags, data in streams:
        e = Entry(key.encode() + b".txt", content, 8 if number == 8 else 0)
        if data is not None:
            e.data, e.csize = data, len(data)
        e.method, e.flags = number, flags
        entries.append(e)
    seeds["methods_every"] = laid(entries)
    for key, method in [("7zz_aes256_bzip2", "BZip2"), ("7zz_aes256_lzma", "LZMA")]:
        if not seven_zip:
            break
        out = os.path.join(tmp, key + ".zip")
        subprocess.run([seven_zip, "a", "-tzip", "-psecret", "-mem=AES256", "-bd", "-bso0",
                        "-mm=" + method, out, "content.txt"], cwd=tmp, check=True)
        with open(out, "rb") as f:
            seeds[key] = f.read()
    return seeds


def raw_deflate(data, level, strategy=zlib.Z_DEFAULT_STRATEGY):
    encoder = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    return encoder.compress(data) + encoder.flush()


def deflate_seeds():
    mixed = text(6000, 7) + bytes(random.Random(8).randrange(256) for _ in range(2000)) + b"a" * 900
    seeds = {
        "stored": raw_deflate(mixed, 0),
        "fast": raw_deflate(mixed, 1),
        "default": raw_deflate(mixed, 6),
        "best": raw_deflate(text(20000, 9), 9),
        "fixed": raw_deflate(b"hello, hello, hello", 6, zlib.Z_FIXED),
        "runs": raw_deflate(b"z" * 70000, 9, zlib.Z_RLE),
        "huffman_only": raw_deflate(text(3000, 10), 6, zlib.Z_HUFFMAN_ONLY),
        "empty": bytes.fromhex("0300"),
        "trailing": raw_deflate(b"hello", 6) + b"PK\x07\x08 descriptor",
        # Each refused by zlib for its own reason.
        "bad_type": bytes.fromhex("07"),
        "stored_lengths": bytes.fromhex("010500000068656c6c6f"),
        "too_far_back": bytes.fromhex("4b044200"),
        "distance_code_30": bytes.fromhex("4b043e00"),
        "length_code_286": bytes.fromhex("4b1c0300"),
        "over_subscribed": bytes.fromhex("05e093244992244992000000"),
    }
    seeds["cut_short"] = seeds["default"][: len(seeds["default"]) // 2]
    return seeds


def segment_seeds():
    """Streams of blocks for fuzz_segments, each led by its cuts: a count,
    then the offsets (2 bytes each) where its blocks meet."""
    parts = [text(3000, 11), bytes(random.Random(12).randrange(256) for _ in range(900)),
             text(2500, 13), b"q" * 4000]

    def stream(chained, flush=zlib.Z_SYNC_FLUSH):
        out, ends = b"", []
        encoder = zlib.compressobj(6, zlib.DEFLATED, -15)
        for i, part in enumerate(parts):
            if not chained:
                encoder = zlib.compressobj(6, zlib.DEFLATED, -15)
            last = i + 1 == len(parts)
            out += encoder.compress(part) + encoder.flush(zlib.Z_FINISH if last else flush)
            ends.append(len(out))
        return out, ends[:-1]

    def led(data, cuts):
        return bytes([len(cuts)]) + b"".join(struct.pack("<H", c) for c in cuts) + data

    seeds = {}
    alone, ends = stream(False)
    seeds["blocks_alone"] = led(alone, ends)
    seeds["blocks_alone_off_by_one"] = led(alone, [e + 1 for e in ends])
    chained, ends = stream(True)
    seeds["blocks_chained"] = led(chained, ends)
    full, ends = stream(True, zlib.Z_FULL_FLUSH)
    seeds["blocks_full_flush"] = led(full, ends)
    seeds["one_block"] = led(raw_deflate(text(5000, 14), 6), [])
    return seeds


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    archives = os.path.join(out, "archives")
    roundtrip = os.path.join(out, "roundtrip")
    deflate = os.path.join(out, "deflate")
    os.makedirs(archives, exist_ok=True)
    os.makedirs(roundtrip, exist_ok=True)
    os.makedirs(deflate, exist_ok=True)

    seeds = {
        "zipfile_deflated": zipfile_archive(
            [("readme.txt", text(3000, 1), b"first", b""), ("empty.dat", b"", b"", b""),
             ("src/main.c", text(40000, 2), b"", b"\x55\x54\x05\x00\x01\x00\x00\x00\x00"),
             ("hollow/", b"", b"", b"")], comment=b"global comment"),
        "zipfile_stored": zipfile_archive(
            [("one.txt", b"1", b"", b""), ("block.bin", bytes(range(256)) * 70, b"", b"")],
            method=zipfile.ZIP_STORED),
        "zipfile_stream": zipfile_archive(
            [("s1.txt", text(500, 3), b"", b""), ("s2.txt", b"", b"", b"")], stream=True),
        # Stored data whose end only its descriptor tells, with a false one inside.
        "zipfile_stream_stored": zipfile_archive(
            [("s1.txt", text(300, 5) + b"PK\x07\x08\x00\x00\x00\x00PK\x03\x04", b"", b""),
             ("s2.txt", b"", b"", b"")], method=zipfile.ZIP_STORED, stream=True),
    }
    seeds["zipfile_zip64"] = zip64_archive(
        [("wide.txt", text(2000, 4)), ("wide/empty", b"")])
    seeds.update(hostile())
    with tempfile.TemporaryDirectory() as tmp:
        seeds.update(peer_seeds(tmp))
    with tempfile.TemporaryDirectory() as tmp:
        seeds.update(method_seeds(tmp))

    # Cut-off copies of a small archive: every way its end can be missing.
    small = seeds["plain_two"]
    for cut in range(0, len(small), 7):
        seeds["cut_%03d" % cut] = small[:cut]

    for key, data in sorted(seeds.items()):
        with open(os.path.join(archives, key + ".zip"), "wb") as f:
            f.write(data)

    for key, data in sorted(deflate_seeds().items()):
        with open(os.path.join(deflate, key + ".bin"), "wb") as f:
            f.write(data)

    segments = os.path.join(out, "segments")
    os.makedirs(segments, exist_ok=True)
    for key, data in sorted(segment_seeds().items()):
        with open(os.path.join(segments, key + ".bin"), "wb") as f:
            f.write(data)

    rng = random.Random(9)
    for i in range(24):
        with open(os.path.join(roundtrip, "choices_%02d" % i), "wb") as f:
            f.write(bytes(rng.randrange(256) for _ in range(rng.randrange(8, 600))))


if __name__ == "__main__":
    main()
