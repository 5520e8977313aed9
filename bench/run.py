#!/usr/bin/env python3
"""Plovit benchmark driver.

Generates the corpora from a seed (under build/bench-data, never in git),
times every case side by side (the library, the raw-zlib and raw-libdeflate
references of plovit_bench and the peer tools, in alternating order, one
warm-up round and then --runs rounds), reports medians, ratios, peak RSS and
output sizes per case, checks the targets and writes bench/RESULTS.md. The library's rows run on one thread,
except in the cases whose title names a thread count: those run on every core
the machine has, and are measured against the same single-core zlib reference.

    bench/run.py --bench build/bench-release/bench/plovit_bench

bench/run.sh builds the program and calls this script.
"""

import argparse
import datetime
import hashlib
import json
import math
import os
import platform
import random
import shutil
import shlex
import signal
import statistics
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Bump when the generator changes, so stale corpora are made again.
GENERATOR_VERSION = 5

MiB = 1024 * 1024
GiB = 1024 * MiB
# The thread count of the parallel cases: every core.
CORES = os.cpu_count() or 1


# ---- corpus generation ---------------------------------------------------------


class Pools:
    """Large blocks of text, source, binary and incompressible bytes; files are
    slices of them. Deflate sees 32 KiB at a time, so slices of one pool
    compress like independent files of that kind."""

    def __init__(self, rng, size):
        self.rng = rng
        self.text = self._text(size)
        self.source = self._source(size)
        self.binary = self._binary(size)
        self.packed = rng.randbytes(size)

    def _words(self, count, lo, hi):
        letters = "etaoinshrdlucmfwypvbgkjqxz"
        weights = [12, 9, 8, 7.5, 7, 6.7, 6.3, 6, 5.9, 4.3, 4, 2.8, 2.8, 2.4, 2.2, 2.4, 2, 2,
                   1, 1.5, 2, 0.8, 0.2, 0.1, 0.2, 0.1]
        words = set()
        while len(words) < count:
            n = self.rng.randint(lo, hi)
            words.add("".join(self.rng.choices(letters, weights, k=n)))
        return sorted(words)

    def _zipf_stream(self, vocab, count):
        # Word ranks follow Zipf's law, as in natural text.
        weights = [1.0 / (rank + 1) for rank in range(len(vocab))]
        return self.rng.choices(vocab, weights, k=count)

    def _text(self, size):
        vocab = self._words(6000, 1, 11)
        out, length = [], 0
        while length < size:
            words = self._zipf_stream(vocab, 20000)
            lines = []
            for i in range(0, len(words), 11):
                line = " ".join(words[i:i + 11])
                lines.append(line[:1].upper() + line[1:] + ".")
            block = "\n".join(lines) + "\n\n"
            out.append(block)
            length += len(block)
        return "".join(out).encode()[:size]

    def _source(self, size):
        names = self._words(1500, 3, 9)
        types = ["int", "char *", "size_t", "uint32_t", "double", "struct node *", "bool"]
        rng = self.rng
        out, length = [], 0

        def ident():
            return rng.choice(names) + rng.choice(["", "_" + rng.choice(names), "_count",
                                                   "_ptr", str(rng.randint(0, 99))])

        while length < size:
            body = []
            fn = ident()
            args = ", ".join(f"{rng.choice(types)} {ident()}" for _ in range(rng.randint(0, 4)))
            body.append(f"/* {fn}: {' '.join(rng.choices(names, k=rng.randint(3, 12)))} */")
            body.append(f"static {rng.choice(types)} {fn}({args})\n{{")
            for _ in range(rng.randint(3, 30)):
                kind = rng.random()
                if kind < 0.35:
                    body.append(f"    {rng.choice(types)} {ident()} = {ident()} + "
                                f"{rng.randint(0, 4096)};")
                elif kind < 0.55:
                    body.append(f"    if ({ident()} {rng.choice(['==', '!=', '<', '>='])} "
                                f"{ident()}) {{\n        {ident()}({ident()}, {ident()});\n    }}")
                elif kind < 0.7:
                    body.append(f"    for (int i = 0; i < {ident()}; ++i)\n"
                                f"        {ident()}[i] = {ident()}->{ident()};")
                elif kind < 0.85:
                    body.append(f"    // {' '.join(rng.choices(names, k=rng.randint(2, 9)))}")
                else:
                    body.append(f"    return {ident()};")
            body.append("}\n")
            block = "\n".join(body) + "\n"
            out.append(block)
            length += len(block)
        return "".join(out).encode()[:size]

    def _binary(self, size):
        # Machine code and data tables: skewed byte values, runs of zeros,
        # little-endian integers and repeats of earlier stretches.
        rng = self.rng
        skew = bytes(min(255, int(rng.expovariate(1 / 24))) if rng.random() < 0.8 else 0
                     for _ in range(256))
        out = bytearray()
        while len(out) < size:
            kind = rng.random()
            n = rng.randint(256, 8192)
            if kind < 0.4:
                out += rng.randbytes(n).translate(skew)
            elif kind < 0.6 and len(out) > 65536:
                start = rng.randrange(0, len(out) - n)
                out += out[start:start + n]
            elif kind < 0.8:
                base, step = rng.randrange(0, 1 << 24), rng.randint(1, 64)
                out += b"".join((base + i * step).to_bytes(4, "little") for i in range(n // 4))
            elif kind < 0.9:
                out += bytes(n)
            else:
                out += rng.randbytes(n)
        return bytes(out[:size])

    def slice(self, kind, size):
        pool = getattr(self, kind)
        start = self.rng.randrange(0, len(pool) - size) if size < len(pool) else 0
        return pool[start:start + size]


def write_file(path, data, mtime):
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def some_mtime(rng):
    # Modification times spread over a year, as in a real tree.
    return MTIME - rng.randrange(0, 365 * 24 * 3600)


# File kinds of corpus A: (pool, extensions, share of the files).
KINDS_A = [
    ("text", [".txt", ".md", ".html", ".csv"], 0.25),
    ("source", [".c", ".h", ".cpp", ".py", ".js"], 0.35),
    ("binary", [".so", ".o", ".bin", ".dat"], 0.25),
    ("packed", [".gz", ".png", ".jpg", ".zst"], 0.15),
]
MTIME = datetime.datetime(2026, 6, 1, 12, 0, 0).timestamp()


def make_corpus_a(rng, pools, root, files, total):
    # Log-normal sizes, scaled to the wanted total; a few files of megabytes.
    sizes = [rng.lognormvariate(8.6, 1.7) for _ in range(files)]
    scale = total / sum(sizes)
    sizes = [min(int(s * scale), 24 * MiB) for s in sizes]
    dirs = [""]
    for i in range(files // 30):
        parent = rng.choice(dirs)
        if parent.count("/") < 4:
            dirs.append(f"{parent}dir{i:04d}/")
    kinds = [k for k in KINDS_A]
    weights = [k[2] for k in kinds]
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for i, size in enumerate(sizes):
        pool, exts, _ = rng.choices(kinds, weights)[0]
        name = f"{rng.choice(dirs)}file{i:05d}{rng.choice(exts)}"
        write_file(os.path.join(root, name), pools.slice(pool, size), some_mtime(rng))


def make_corpus_b(rng, pools, root, files):
    # 50 files in each directory of a three-level tree.
    per_dir = 50
    for i in range(files):
        d = i // per_dir
        rel = f"d{d // 100:02d}/e{d // 10 % 10:02d}/f{d % 10:02d}"
        if i % per_dir == 0:
            os.makedirs(os.path.join(root, rel), exist_ok=True)
        pool = rng.choice(["text", "source"])
        ext = ".txt" if pool == "text" else ".c"
        write_file(os.path.join(root, rel, f"note{i:05d}{ext}"),
                   pools.slice(pool, rng.randint(0, 2048)), some_mtime(rng))


def image_piece(rng, pools, size):
    # Disk-image-like: one block repeated with a few bytes changed each time.
    block = bytearray(pools.slice("binary", 8192))
    out = bytearray()
    while len(out) < size:
        for _ in range(40):
            block[rng.randrange(len(block))] = rng.randrange(256)
        out += block
    return bytes(out[:size])


def make_single(rng, pools, path, size):
    # Mostly image-like pieces (deflate goes fast over long matches, which
    # keeps the many timed runs of this file short), with stretches of every
    # other kind of content; one MiB at a time.
    with open(path, "wb") as f:
        written = 0
        while written < size:
            n = min(MiB, size - written)
            kind = rng.choices(["image", "text", "source", "binary", "packed"],
                               [85, 4, 4, 4, 3])[0]
            f.write(image_piece(rng, pools, n) if kind == "image" else pools.slice(kind, n))
            written += n
    os.utime(path, (MTIME, MTIME))


def generate(data, seed, scale):
    stamp_path = os.path.join(data, "corpus.json")
    stamp = {"seed": seed, "scale": scale, "generator": GENERATOR_VERSION}
    try:
        with open(stamp_path) as f:
            if json.load(f) == stamp:
                return
    except (OSError, ValueError):
        pass
    print(f"generating corpora (seed {seed}) in {data}", flush=True)
    started = time.monotonic()
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    rng = random.Random(seed)
    pools = Pools(rng, int(24 * MiB * min(1, scale * 4)))
    make_corpus_a(rng, pools, os.path.join(data, "corpus-a"), int(16000 * scale),
                  int(300 * 1000 * 1000 * scale))
    make_corpus_b(rng, pools, os.path.join(data, "corpus-b"), int(50000 * scale))
    make_corpus_b(rng, pools, os.path.join(data, "corpus-s"), 500)
    for name, size in (("big", int(GiB * scale)), ("small", MiB)):
        os.makedirs(os.path.join(data, name))
        make_single(rng, pools, os.path.join(data, name, f"{name}.bin"), size)
    with open(stamp_path, "w") as f:
        json.dump(stamp, f)
    print(f"  done in {time.monotonic() - started:.0f} s", flush=True)


def generate_stamped(data, seed, scale, key, what, make, **sizes):
    """Makes DATA/key anew from a generator of its own seeded from the seed,
    unless DATA/key.json says it was made with the same seed, scale, sizes
    and generator: make(rng, pools, root) fills it."""
    stamp_path = os.path.join(data, key + ".json")
    stamp = {"seed": seed, "scale": scale, "generator": GENERATOR_VERSION, **sizes}
    try:
        with open(stamp_path) as f:
            if json.load(f) == stamp:
                return
    except (OSError, ValueError):
        pass
    print(f"generating {what} (seed {seed}) in {data}", flush=True)
    started = time.monotonic()
    root = os.path.join(data, key)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    rng = random.Random(f"{seed}/{key}")
    pools = Pools(rng, int(24 * MiB * min(1, scale * 4)))
    make(rng, pools, root)
    with open(stamp_path, "w") as f:
        json.dump(stamp, f)
    print(f"  done in {time.monotonic() - started:.0f} s", flush=True)


def generate_mid(data, seed, scale):
    """The single file of 600 MB that the parallel compressFile case reads,
    made as the other single files are: the other corpora stay as they were
    when it is added."""
    size = int(600 * 1000 * 1000 * scale)
    generate_stamped(data, seed, scale, "mid", "the 600 MB file",
                     lambda rng, pools, root: make_single(rng, pools,
                                                          os.path.join(root, "mid.bin"), size),
                     size=size)


# Corpus C: a tree of small files with one large file last in the library's
# directory order (a directory's subdirectories come before its files, and
# names sort ignoring case), so that a writer or reader that takes entries in
# that order meets it at the end.
TREE_C_FILES = 6000
TREE_C_LARGE = 110 * 1000 * 1000
TREE_C_LARGE_NAME = "zz-large.bin"


def make_mixed(rng, pools, path, size):
    # Compressible data of every kind but the packed one, one MiB at a time.
    with open(path, "wb") as f:
        written = 0
        while written < size:
            n = min(MiB, size - written)
            kind = rng.choice(["text", "source", "binary"])
            f.write(pools.slice(kind, n))
            written += n
    os.utime(path, (MTIME, MTIME))


def make_corpus_c(rng, pools, root, files, large):
    # Corpus A's kinds and its sizes' shape, each file at most 1 MiB.
    dirs = [""]
    for i in range(files // 30):
        parent = rng.choice(dirs)
        if parent.count("/") < 4:
            dirs.append(f"{parent}dir{i:04d}/")
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    weights = [k[2] for k in KINDS_A]
    for i in range(files):
        size = min(int(rng.lognormvariate(8.6, 1.7)), MiB)
        pool, exts, _ = rng.choices(KINDS_A, weights)[0]
        name = f"{rng.choice(dirs)}file{i:05d}{rng.choice(exts)}"
        write_file(os.path.join(root, name), pools.slice(pool, size), some_mtime(rng))
    make_mixed(rng, pools, os.path.join(root, TREE_C_LARGE_NAME), large)


def generate_tree_c(data, seed, scale):
    """Corpus C, from a generator of its own, as the 600 MB file is."""
    files, large = int(TREE_C_FILES * scale), int(TREE_C_LARGE * scale)
    generate_stamped(data, seed, scale, "corpus-c", "corpus C",
                     lambda rng, pools, root: make_corpus_c(rng, pools, root, files, large),
                     files=files, large=large)


# The million-entry archive: every other entry empty, the others one letter,
# stored, 1000 to a directory. Below scale 1 it keeps more entries than a
# classic end record counts, so that its ZIP64 end records are always read.
MILLION = 1000 * 1000
MILLION_PER_DIR = 1000
MILLION_RECIPE = 1


def million_count(scale):
    return max(70000, int(MILLION * scale))


def million_name(i):
    return f"m{i // MILLION_PER_DIR:04d}/e{i:07d}.txt"


def million_data(i):
    return b"" if i % 2 == 0 else bytes([ord("a") + i % 26])


def make_million_entries(path, count):
    """Writes the archive straight from the format, without a peer: local
    headers and data, the central directory, then ZIP64 end records (for
    the count) and the classic end record pointing to them."""
    import struct
    import zlib
    local = struct.Struct("<IHHHHHIIIHH")
    central = struct.Struct("<IHHHHHHIIIHHHHHII")
    crcs = {b"": 0}
    offset = 0
    directory = []
    with open(path + ".part", "wb") as f:
        pieces = []
        for i in range(count):
            name = million_name(i).encode()
            data = million_data(i)
            crc = crcs.get(data)
            if crc is None:
                crc = crcs[data] = zlib.crc32(data)
            record = local.pack(0x04034B50, 10, 0, 0, 0, 0x21, crc, len(data), len(data),
                                len(name), 0) + name + data
            directory.append(central.pack(0x02014B50, 0x031E, 10, 0, 0, 0, 0x21, crc, len(data),
                                          len(data), len(name), 0, 0, 0, 0, 0o100644 << 16,
                                          offset) + name)
            pieces.append(record)
            offset += len(record)
            if len(pieces) == 10000:
                f.write(b"".join(pieces))
                pieces = []
        f.write(b"".join(pieces))
        central_bytes = b"".join(directory)
        f.write(central_bytes)
        end64_offset = offset + len(central_bytes)
        f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                            len(central_bytes), offset))
        f.write(struct.pack("<IIQI", 0x07064B50, 0, end64_offset, 1))
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(central_bytes),
                            offset, 0))
    os.replace(path + ".part", path)


def generate_million(data, scale):
    """The million-entry archive, made once beside the corpora."""
    path = os.path.join(data, "million", "million.zip")
    stamp_path = os.path.join(data, "million", "stamp.json")
    stamp = {"count": million_count(scale), "recipe": MILLION_RECIPE}
    try:
        with open(stamp_path) as f:
            if json.load(f) == stamp and os.path.exists(path):
                return path
    except (OSError, ValueError):
        pass
    print(f"writing the {stamp['count']}-entry archive in {os.path.dirname(path)}", flush=True)
    started = time.monotonic()
    shutil.rmtree(os.path.dirname(path), ignore_errors=True)
    os.makedirs(os.path.dirname(path))
    make_million_entries(path, stamp["count"])
    with open(stamp_path, "w") as f:
        json.dump(stamp, f)
    print(f"  done in {time.monotonic() - started:.0f} s", flush=True)
    return path


def tree_files(root):
    found = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, root)] = path
    return found


# ---- running and timing ----------------------------------------------------------------


PY_COMPRESS = r"""
import os, sys, zipfile
out, src = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for dirpath, dirs, files in os.walk(src):
        for name in files:
            path = os.path.join(dirpath, name)
            z.write(path, os.path.relpath(path, src))
"""
PY_LIST = r"""
import sys, zipfile
print(len(zipfile.ZipFile(sys.argv[1]).namelist()))
"""
PY_EXTRACT = r"""
import sys, zipfile
zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])
"""
PY_LOOKUP = r"""
import sys, zipfile
names = open(sys.argv[2], encoding="utf-8").read().split("\n")
z = zipfile.ZipFile(sys.argv[1])
total = 0
for name in names:
    if name:
        with z.open(name) as f:
            total += len(f.read())
print(total)
"""


class Contender:
    def __init__(self, label, argv, cwd=None, before=None, after=None, stdout=None, runs=None,
                 output=None, timeout=None, after_each=None):
        self.label = label
        self.argv = argv
        self.cwd = cwd
        self.before = before  # untimed preparation before each run
        self.after = after    # untimed check of the last run's output
        self.stdout = stdout  # a file for the program's output, for tools that write there
        # A slow anchor far from the others may run in the first few timed
        # rounds only, without a warm-up of its own (the others warm the cache).
        self.runs = runs
        # What a compressor writes, whose size the report gives (from the last run).
        self.output = output
        self.size = None
        # Seconds a run may take before it is stopped and its case fails.
        self.timeout = timeout
        # An untimed check (and removal) of every run's output, for outputs
        # too large to keep until the case ends.
        self.after_each = after_each
        # A peer in a case with extra paired rounds stops after the usual ones.
        self.last_round = None
        self.times = []
        self.rounds = {}  # round number: seconds, to pair with the others' runs
        self.rss = []


def run_once(contender, launcher):
    if contender.before:
        contender.before()
    # Written-back pages of earlier runs must not land in this one's time.
    os.sync()
    out = open(contender.stdout, "wb") if contender.stdout else subprocess.DEVNULL
    try:
        # A run that may be stopped for its time runs in a session of its
        # own, so that stopping it takes the launcher's child with it.
        process = subprocess.Popen([launcher] + contender.argv, cwd=contender.cwd, stdout=out,
                                   stderr=subprocess.PIPE,
                                   start_new_session=contender.timeout is not None)
        try:
            _, stderr = process.communicate(timeout=contender.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise SystemExit(f"{contender.label} stopped after {contender.timeout} s: "
                             f"{' '.join(contender.argv)}")
        done = subprocess.CompletedProcess(process.args, process.returncode, None, stderr)
    finally:
        if contender.stdout:
            out.close()
    err = done.stderr.decode(errors="replace").rstrip("\n")
    head, _, last = err.rpartition("\n")
    fields = last.split()
    if len(fields) != 4 or fields[0] != "bench_launch:" or done.returncode != 0:
        raise SystemExit(f"{contender.label} failed ({done.returncode}): "
                         f"{' '.join(contender.argv)}\n{err}")
    return float(fields[1]), int(fields[2])


def shared_rounds(contender, reference):
    """The rounds of a case that both rows ran in."""
    return sorted(set(contender.rounds) & set(reference.rounds))


def paired_ratio(contender, reference):
    """The median of the two's ratio within each round both ran in (timed in
    the same case): run next to each other, so that the machine's drift from
    round to round stays out of it. A row that ran the first few rounds only
    is set against the other over those rounds alone, never as the quotient
    of two medians over different rounds; rows without a round in common
    have no ratio (NaN, which meets no target)."""
    if contender is reference:
        return 1.0
    common = shared_rounds(contender, reference)
    if not common:
        return math.nan
    return statistics.median(contender.rounds[r] / reference.rounds[r] for r in common)


def paired_text(contender, reference, ratio, digits=2, unit="x of its time"):
    """A paired ratio as a target's measured value, with the rounds it pairs."""
    count = len(shared_rounds(contender, reference))
    if not count:
        return "no round run by both"
    return f"{ratio:.{digits}f}{unit} ({count} round{'s' if count != 1 else ''})"


def cross_case_ratio(contender, reference):
    """The quotient of the two's medians, for a reference row borrowed from
    another case: no round of theirs ran side by side, so none can pair."""
    return contender.median / reference.median


def time_case(case, runs, launcher, reference=None):
    """Times the case; ratios are against reference, a contender of an earlier
    case, when given, and else against the case's first row."""
    contenders = case["contenders"]
    # A case kept for its peak RSS alone may ask for fewer rounds.
    runs = min(runs, case.get("runs", runs))
    # The rows compared with the baseline build within 3% take more rounds
    # than the peers: one round's ratio varies by several percent.
    paired = case.get("paired_runs", 0)
    if paired > runs:
        for contender in contenders[case["paired_rows"]:]:
            contender.last_round = runs
        runs = paired
    print(f"\n== {case['title']}", flush=True)
    # A case of runs of minutes has its input warmed by its preparation instead.
    first_round = 0 if case.get("warmup", True) else 1
    for round_number in range(first_round, runs + 1):
        # Rotate the order every round, so that no contender always follows
        # the same neighbour (page cache, CPU frequency).
        shift = round_number % len(contenders)
        for contender in contenders[shift:] + contenders[:shift]:
            if contender.runs is not None and not 0 < round_number <= contender.runs:
                continue
            if contender.last_round is not None and round_number > contender.last_round:
                continue
            elapsed, rss = run_once(contender, launcher)
            if contender.after_each:
                contender.after_each()
            if round_number > 0:  # round 0 warms the caches up
                contender.times.append(elapsed)
                contender.rounds[round_number] = elapsed
                contender.rss.append(rss)
    for contender in contenders:
        if contender.output:
            contender.size = os.path.getsize(contender.output)
        if contender.after:
            contender.after()
    for contender in contenders:
        contender.median = statistics.median(contender.times)
        contender.peak = max(contender.rss)
    borrowed = reference is not None
    if not borrowed:
        reference = contenders[0]
    else:
        print(f"  (ratios against the {reference.label} row of {case['reference_from']}: "
              f"{reference.median:.3f} s)", flush=True)
    for contender in contenders:
        # A reference from another case ran in other rounds: no pairs there.
        contender.ratio = (cross_case_ratio(contender, reference) if borrowed
                           else paired_ratio(contender, reference))
        print(f"  {contender.label:<38} {contender.median:9.3f} s  {contender.ratio:6.2f}x"
              f"  {contender.peak / MiB:8.1f} MiB   rounds: "
              + " ".join(f"{contender.rounds[r]:.3f}" for r in sorted(contender.rounds))
              + (f"   {contender.size / 1e6:.2f} MB" if contender.size is not None else ""),
              flush=True)


def remover(path):
    def remove():
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
    return remove


def fresh_dir(path):
    def make():
        remover(path)()
        os.makedirs(path)
    return make


def same_tree(expected_root, label):
    """Checks an extraction against the corpus: every file, its size, and the
    bytes of a sample."""
    def check(actual_root):
        expected = tree_files(expected_root)
        actual = tree_files(actual_root)
        if set(expected) != set(actual):
            missing = sorted(set(expected) - set(actual))[:3]
            extra = sorted(set(actual) - set(expected))[:3]
            raise SystemExit(f"{label}: extracted tree differs (missing {missing}, extra {extra})")
        sample = random.Random(1).sample(sorted(expected), min(300, len(expected)))
        for rel in expected:
            if os.path.getsize(expected[rel]) != os.path.getsize(actual[rel]):
                raise SystemExit(f"{label}: {rel} has the wrong size")
        for rel in sample:
            with open(expected[rel], "rb") as a, open(actual[rel], "rb") as b:
                if hashlib.sha1(a.read()).digest() != hashlib.sha1(b.read()).digest():
                    raise SystemExit(f"{label}: {rel} has the wrong contents")
    return check


def check_archive(path, expected_root, label):
    """What a compressor wrote must be a sound archive holding every file."""
    def check():
        with zipfile.ZipFile(path) as z:
            bad = z.testzip()
            if bad is not None:
                raise SystemExit(f"{label}: {bad} damaged in {path}")
            names = {n.rstrip("/") for n in z.namelist() if not n.endswith("/")}
        names = {n[2:] if n.startswith("./") else n for n in names}
        if names != set(tree_files(expected_root)):
            raise SystemExit(f"{label}: {path} does not hold exactly the corpus files")
    return check


def check_gzip(path, source, label="pigz"):
    """A gzip stream must give back the source file."""
    def check():
        import zlib
        inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
        digest, size = hashlib.sha1(), 0
        with open(path, "rb") as f:
            while chunk := f.read(MiB):
                piece = inflater.decompress(chunk)
                digest.update(piece)
                size += len(piece)
        piece = inflater.flush()
        digest.update(piece)
        size += len(piece)
        with open(source, "rb") as f:
            expected = hashlib.sha1()
            while chunk := f.read(MiB):
                expected.update(chunk)
        if not inflater.eof or size != os.path.getsize(source) or \
                digest.digest() != expected.digest():
            raise SystemExit(f"{label}: {path} does not hold {source}")
    return check


def check_file(path, source, label):
    """A decompressed file must be the source, byte for byte."""
    def check():
        if os.path.getsize(path) != os.path.getsize(source) or file_digest(path) != \
                file_digest(source):
            raise SystemExit(f"{label}: {path} differs from {source}")
    return check


def file_digest(path):
    digest = hashlib.sha1()
    with open(path, "rb") as f:
        while chunk := f.read(MiB):
            digest.update(chunk)
    return digest.digest()


def check_method_archive(path, expected_root, method, label):
    """An archive the library wrote in a method: 7-Zip, which reads every
    method, finds it sound; it holds exactly the files; and its entries are
    in that method, or stored where compressing did not make a file smaller."""
    def check():
        done = subprocess.run(["7zz", "t", "-bd", "-bso0", "-bsp0", path],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise SystemExit(f"{label}: 7zz t fails on {path}:\n"
                             f"{done.stdout.decode(errors='replace')}")
        check_entries(path, expected_root, method, label)
    return check


def check_entries(path, expected_root, method, label):
    """The archive holds exactly the files, in the method or stored."""
    with zipfile.ZipFile(path) as z:
        entries = [i for i in z.infolist() if not i.filename.endswith("/")]
    if {i.filename for i in entries} != set(tree_files(expected_root)):
        raise SystemExit(f"{label}: {path} does not hold exactly the files of {expected_root}")
    methods = {i.compress_type for i in entries}
    if method not in methods or not methods <= {method, 0}:
        raise SystemExit(f"{label}: {path} has entries of methods {sorted(methods)}, "
                         f"not {method}")


def read_through(path):
    """Reads a file once, so that a case that has no warm-up round finds it
    in the page cache."""
    def warm():
        for source in tree_files(path).values() if os.path.isdir(path) else [path]:
            with open(source, "rb") as f:
                while f.read(16 * MiB):
                    pass
    return warm


# ---- the cases ---------------------------------------------------------------------------


MANY_ENTRIES = 70000


def make_many_entries(path, count):
    """An archive of count tiny stored entries whose end record claims 0xFFFF
    of them: a reader must walk the headers to their end, and an extraction
    that looks each entry up again by name costs count squared steps."""
    import struct, zlib
    body = bytearray()
    central = bytearray()
    for i in range(count):
        name = f"d{i // 1000:02d}/f{i:05d}.txt".encode()
        data = f"entry {i}\n".encode()
        crc = zlib.crc32(data)
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0x21, crc, len(data),
                            len(data), len(name), 0) + name + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 10, 0, 0, 0, 0x21,
                               crc, len(data), len(data), len(name), 0, 0, 0, 0,
                               0o100644 << 16, offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(central), len(body), 0)
    with open(path, "wb") as f:
        f.write(body + central + end)


# The million-entry cases: rounds of the extraction of every entry, which
# makes a million files each run (no warm-up: the archive is read once
# before), and the seconds after which any of their runs is stopped.
MILLION_RUNS = 1
MILLION_TIMEOUT = 900


def million_destination(work):
    """Where the extractions of every entry of the million-entry archive go:
    a directory of this run's own in /dev/shm when that is a tmpfs with room
    for two million files, else the work directory."""
    shm = "/dev/shm"
    try:
        st = os.statvfs(shm)
        with open("/proc/mounts") as f:
            tmpfs = any(line.split()[1] == shm and line.split()[2] == "tmpfs" for line in f)
    except OSError:
        return os.path.join(work, "million-all")
    if tmpfs and st.f_favail >= 2 * MILLION and st.f_bavail * st.f_frsize >= 8 * GiB:
        return os.path.join(shm, f"plovit-bench-{os.getpid()}")
    return os.path.join(work, "million-all")


def million_entry(path, i, label):
    """The extracted file of entry i holds its bytes."""
    def check():
        with open(path, "rb") as f:
            if f.read() != million_data(i):
                raise SystemExit(f"{label}: {path} does not hold entry {i}")
    return check


def million_tree(root, count, label):
    """An extraction of the million-entry archive: count files, and a sample
    of them holding their bytes."""
    def check():
        found = sum(len(files) for _, _, files in os.walk(root))
        if found != count:
            raise SystemExit(f"{label}: {found} files instead of {count}")
        for i in random.Random(1).sample(range(count), 1000):
            million_entry(os.path.join(root, million_name(i)), i, label)()
    return check


# The methods beyond deflate that the library writes, beside the tool of
# each, at that tool's default level (the library's default for the method):
# key, method number, name, the tool's compressing and decompressing
# command lines (file name and stdout added), its output's suffix, and the
# rounds of the 1 GiB cases (compress, extract), fewer for the slow ones.
METHODS = [
    ("bzip2", 12, "bzip2", ["bzip2", "-9", "-c"], ["bzip2", "-dc"], ".bz2", 1, 2),
    ("lzma", 14, "LZMA", ["xz", "--format=lzma", "-6", "-c"], ["xz", "--format=lzma", "-dc"],
     ".lzma", 1, None),
    ("xz", 95, "xz", ["xz", "-6", "-T1", "-c"], ["xz", "-dc", "-T1"], ".xz", 1, None),
    ("zstd", 93, "zstd", ["zstd", "-3", "-T1", "-q", "-c"], ["zstd", "-q", "-dc"], ".zst", None,
     None),
]
# Corpus A through the facade in every method it writes, deflate included.
CORPUS_METHODS = [("deflate", 8, "deflate")] + [m[:3] for m in METHODS]
# The rounds of corpus A in each method, with no warm-up: no target reads them.
CORPUS_METHOD_RUNS = 1
# 7-Zip writes the Deflate64 archives the library's decoder is timed on.
DEFLATE64_ARGS = ["7zz", "a", "-tzip", "-mm=Deflate64", "-mx=5", "-mmt1", "-bd", "-bso0",
                  "-bsp0"]


def deflate64_paths(data):
    root = os.path.join(data, "deflate64")
    return {name: os.path.join(root, f"{name}.zip") for name in ("big", "small")}


def make_deflate64_archives(data):
    """The 1 GiB and 1 MiB files in Deflate64, written once by 7-Zip and kept
    beside the corpora until these or 7-Zip change."""
    paths = deflate64_paths(data)
    root = os.path.dirname(paths["big"])
    with open(os.path.join(data, "corpus.json")) as f:
        corpus = json.load(f)
    stamp = {"corpus": corpus, "7zz": subprocess.run(["7zz"], capture_output=True,
                                                     text=True).stdout.strip().splitlines()[0],
             "args": DEFLATE64_ARGS}
    stamp_path = os.path.join(root, "stamp.json")
    try:
        with open(stamp_path) as f:
            if json.load(f) == stamp and all(os.path.exists(p) for p in paths.values()):
                return
    except (OSError, ValueError):
        pass
    print(f"writing the Deflate64 archives with 7-Zip in {root}", flush=True)
    started = time.monotonic()
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for name, path in paths.items():
        subprocess.run(DEFLATE64_ARGS + [path, f"{name}.bin"], cwd=os.path.join(data, name),
                       check=True)
        with zipfile.ZipFile(path) as z:
            if [i.compress_type for i in z.infolist()] != [9]:
                raise SystemExit(f"7zz did not write {path} in Deflate64")
    with open(stamp_path, "w") as f:
        json.dump(stamp, f)
    print(f"  done in {time.monotonic() - started:.0f} s", flush=True)


# Rows that no target reads and that run the first few rounds only, to keep
# the whole run near its 90 minutes: the peers of the 1 GiB cases, the
# libdeflate rows of the single-core cases, `7zz l` of the million entries
# and corpus C's compression.
BIG_PEER_RUNS = 2
LIBDEFLATE_RUNS = 3
SLOW_LISTING_RUNS = 2
TREE_C_COMPRESS_RUNS = 3


def fewer_rounds(peers, runs):
    """Peers that run the first few timed rounds only (none when runs is None)."""
    for peer in peers if runs is not None else []:
        peer.runs = runs


def libdeflate_output(ref):
    """Where the libdeflate reference writes the data the zlib reference
    wrote to ref."""
    return os.path.join(os.path.dirname(ref), "libdeflate.bin")


def baseline_takes_threads(baseline):
    """Whether a baseline driver knows --threads (its usage text names it)."""
    done = subprocess.run([baseline], capture_output=True, text=True)
    return "--threads" in done.stdout + done.stderr


def tool_path(bench):
    """The plovit tool of the benchmark's build, beside its bench/ directory."""
    return os.path.join(os.path.dirname(os.path.dirname(bench)), "examples", "plovit")


def build_cases(bench, data, work, python, scale, baseline=None, paired_runs=0):
    cases = []

    def paired(case):
        if baseline:
            case["paired_runs"] = paired_runs
            case["paired_rows"] = 3  # the reference, the library, the baseline build
        return case

    a, b = os.path.join(data, "corpus-a"), os.path.join(data, "corpus-b")
    s = os.path.join(data, "corpus-s")
    big, small = os.path.join(data, "big"), os.path.join(data, "small")
    mid = os.path.join(data, "mid")
    # The library's rows of the single-core cases ask for one thread.
    one = ["--threads", "1"]
    # A baseline build from before the thread count existed ran on one thread
    # without being asked (and rejects the option).
    base_one = one if baseline and baseline_takes_threads(baseline) else []

    def compress_case(key, title, src, files, peer_runs=None):
        out = os.path.join(work, key)
        os.makedirs(out, exist_ok=True)
        target = os.path.join(out, "{}.zip")
        # Only the library's archive and the reference's output are read later.
        cleanup = [remover(target.format(name)) for name in ("infozip", "python", "bsdtar")]

        def c(label, argv, path, cwd=None, check=True):
            return Contender(label, argv, cwd, before=remover(path), output=path,
                             after=check_archive(path, src, label) if check else None)

        ref, ldref = os.path.join(out, "ref.bin"), os.path.join(out, "libdeflate.bin")
        lib = target.format("plovit")
        contenders = [Contender("zlib reference", [bench, "ref-deflate", ref, src],
                                before=remover(ref), output=ref),
                      c("plovit compressDir" if not files else "plovit compressFile",
                        [bench, "compress-dir"] + one + [lib, src] if not files else
                        [bench, "compress-file"] + one + [lib, os.path.join(src, files)], lib)]
        if baseline:
            base = target.format("baseline")
            cleanup.append(remover(base))
            contenders.append(c(f"{contenders[1].label}, baseline build", [baseline] + (
                ["compress-dir"] + base_one + [base, src] if not files else
                ["compress-file"] + base_one + [base, os.path.join(src, files)]), base))
        contenders.append(libdeflate_deflating(ldref, src))
        fewer_rounds(contenders[-1:], LIBDEFLATE_RUNS)
        contenders += [c("zip -r -q -6", ["zip", "-r", "-q", "-6", target.format("infozip"), "."],
                         target.format("infozip"), cwd=src),
                       c("python zipfile", [python, "-c", PY_COMPRESS, target.format("python"),
                                            src], target.format("python")),
                       c("bsdtar --format zip",
                         ["bsdtar", "--format", "zip", "--options", "zip:compression-level=6",
                          "-cf", target.format("bsdtar"), "-C", src, "."],
                         target.format("bsdtar"))]
        fewer_rounds(contenders[-3:], peer_runs)
        cases.append(paired({"key": key, "title": title, "contenders": contenders,
                             "kind": "compress", "cleanup": lambda: [f() for f in cleanup]}))
        return lib, ref

    def extract_case(key, title, archive, ref, src, read_entry=None, peer_runs=None):
        """With read_entry, the name of a single entry, the case also reads
        it through PlovitFile into a file, as the reference inflates it."""
        out = os.path.join(work, key)
        dests = {name: os.path.join(out, name) for name in
                 ("ref", "libdeflate", "plovit", "baseline", "read", "read-n", "unzip", "python",
                  "bsdtar")}
        ldref = libdeflate_output(ref)

        def c(label, argv, name):
            check = same_tree(src, label)
            return Contender(label, argv, before=fresh_dir(dests[name]),
                             after=lambda: check(dests[name]))

        contenders = [c("zlib reference", [bench, "ref-inflate", ref, dests["ref"]], "ref"),
                      c("plovit extractDir", [bench, "extract-dir"] + one +
                        [archive, dests["plovit"]], "plovit")]
        if baseline:
            contenders.append(c("plovit extractDir, baseline build",
                                [baseline, "extract-dir"] + base_one +
                                [archive, dests["baseline"]], "baseline"))
        contenders.append(c("libdeflate reference",
                            [bench, "libdeflate-inflate", ldref, dests["libdeflate"]],
                            "libdeflate"))
        fewer_rounds(contenders[-1:], LIBDEFLATE_RUNS)
        if read_entry:
            # On one thread, as the target asks, and on every core, which
            # an entry the library wrote (its blocks indexed) allows.
            for label, n, dest in (("plovit PlovitFile read", 1, "read"),
                                   (f"plovit PlovitFile read, {CORES} threads", CORES, "read-n")):
                read_out = os.path.join(dests[dest], read_entry)
                contenders.append(Contender(label,
                                            [bench, "read-entry", "--threads", str(n), archive,
                                             read_entry, read_out],
                                            before=fresh_dir(dests[dest]),
                                            after=check_file(read_out,
                                                             os.path.join(src, read_entry),
                                                             label)))
        contenders += [c("unzip -q", ["unzip", "-q", "-o", archive, "-d", dests["unzip"]],
                         "unzip"),
                       c("python extractall", [python, "-c", PY_EXTRACT, archive,
                                               dests["python"]], "python"),
                       c("bsdtar -x", ["bsdtar", "-xf", archive, "-C", dests["bsdtar"]],
                         "bsdtar")]
        fewer_rounds(contenders[-3:], peer_runs)

        cases.append(paired({"key": key, "title": title, "contenders": contenders,
                             "kind": "extract", "prepare": archives_for(archive, ref, src),
                             "cleanup": remover(out)}))

    def archives_for(archive, ref, src, threads=None):
        def prepare():
            # Running an extraction case alone still needs its archives.
            if not os.path.exists(archive):
                subprocess.run([bench, "compress-dir"] + (threads or one) + [archive, src],
                               check=True)
            if not os.path.exists(ref):
                subprocess.run([bench, "ref-deflate", ref, src], check=True)
            if not os.path.exists(libdeflate_output(ref)):
                subprocess.run([bench, "libdeflate-deflate", libdeflate_output(ref), src],
                               check=True)
        return prepare

    def libdeflate_deflating(path, src):
        return Contender("libdeflate reference", [bench, "libdeflate-deflate", path, src],
                         before=remover(path), output=path)

    # The parallel cases: the library on every core and the anchors that run
    # on as many threads, with their ratios against the zlib reference row of
    # the single-core case of the same data. That row is timed again, as the
    # case's first, when its own case does not run (or, for the 600 MB file,
    # does not exist).
    threads = ["--threads", str(CORES)]
    mmt = f"-mmt{CORES}"

    def parallel_compress_case(key, title, src, files, reference_case):
        out = os.path.join(work, key)
        os.makedirs(out, exist_ok=True)
        ref = os.path.join(out, "ref.bin")
        lib = os.path.join(out, "plovit.zip")
        sevenzip = os.path.join(out, "7zz.zip")
        reference = Contender("zlib reference, 1 thread", [bench, "ref-deflate", ref, src],
                              before=remover(ref), output=ref)
        # A case of its own reference has the libdeflate reference beside it.
        contenders = [] if reference_case else [
            reference, libdeflate_deflating(libdeflate_output(ref), src)]
        if not files:
            contenders.append(Contender(f"plovit compressDir, {CORES} threads",
                                        [bench, "compress-dir"] + threads + [lib, src],
                                        before=remover(lib), output=lib,
                                        after=check_archive(lib, src, "plovit compressDir")))
        else:
            contenders.append(Contender(f"plovit compressFile, {CORES} threads",
                                        [bench, "compress-file"] + threads +
                                        [lib, os.path.join(src, files)],
                                        before=remover(lib), output=lib,
                                        after=check_archive(lib, src, "plovit compressFile")))
        # 7-Zip's own deflate encoder; -mx5 comes closest to zlib's level 6.
        # On a single file it runs on one thread, some 25 times as long as
        # the others: one run tells enough there.
        contenders.append(Contender(f"7zz a -tzip -mx5 {mmt}" + (", 1 run" if files else ""),
                                    ["7zz", "a", "-tzip", "-mx5", mmt, "-bd", "-bso0", "-bsp0",
                                     sevenzip, files or "."],
                                    cwd=src, before=remover(sevenzip), output=sevenzip,
                                    after=check_archive(sevenzip, src, "7zz a"),
                                    runs=1 if files else None))
        gz = os.path.join(out, "pigz.gz")
        if files:
            contenders.append(Contender(f"pigz -p {CORES} -6 (gzip)",
                                        ["pigz", "-p", str(CORES), "-6", "-c",
                                         os.path.join(src, files)],
                                        before=remover(gz), stdout=gz, output=gz,
                                        after=check_gzip(gz, os.path.join(src, files))))
        # A single file's archive and references stay for its extraction case.
        cases.append({"key": key, "title": title, "contenders": contenders, "kind": "compress",
                      "reference_case": reference_case,
                      "own_reference": reference if reference_case else None,
                      "cleanup": (lambda: (remover(sevenzip)(), remover(gz)())) if files
                      else remover(out)})
        return lib, ref

    def parallel_extract_case(key, title, archive, ref, src, reference_case):
        out = os.path.join(work, key)
        dests = {name: os.path.join(out, name) for name in ("ref", "plovit")}

        def c(label, argv, name):
            check = same_tree(src, label)
            return Contender(label, argv, before=fresh_dir(dests[name]),
                             after=lambda: check(dests[name]))

        # 7-Zip reads a ZIP archive on one thread whatever -mmt says, so it
        # is no anchor here; the single-core cases have the peers.
        reference = c("zlib reference, 1 thread", [bench, "ref-inflate", ref, dests["ref"]], "ref")
        contenders = [c(f"plovit extractDir, {CORES} threads",
                        [bench, "extract-dir"] + threads + [archive, dests["plovit"]], "plovit")]
        cases.append({"key": key, "title": title, "contenders": contenders, "kind": "extract",
                      "reference_case": reference_case, "own_reference": reference,
                      "prepare": archives_for(archive, ref, src), "cleanup": remover(out)})

    lib_a, ref_a = compress_case("compress-a", "compressDir, corpus A (mixed)", a, None)
    lib_b, ref_b = compress_case("compress-b", "compressDir, corpus B (tiny files)", b, None)
    extract_case("extract-a", "extractDir, corpus A", lib_a, ref_a, a)
    extract_case("extract-b", "extractDir, corpus B", lib_b, ref_b, b)

    # Listing and lookups read the library's archive of corpus B; the small
    # archive of 500 entries gives the baseline for memory per entry.
    lib_s = os.path.join(work, "corpus-s.zip")
    names = os.path.join(work, "lookup-names.txt")
    names_s = os.path.join(work, "lookup-names-s.txt")
    entries = (len(tree_files(b)), len(tree_files(s)))
    cases.append({"key": "list-b", "title": "getFileList, archive of corpus B", "kind": "list",
                  "entries": entries,
                  "contenders": [
                      Contender("plovit getFileList", [bench, "list", lib_b]),
                      Contender("unzip -l", ["unzip", "-l", lib_b]),
                      Contender("python namelist", [python, "-c", PY_LIST, lib_b]),
                      Contender("bsdtar -t", ["bsdtar", "-tf", lib_b]),
                      Contender("plovit, 500 entries", [bench, "list", lib_s])]})
    cases.append({"key": "lookup-b", "title": "1000 lookups by name + read, archive of corpus B",
                  "kind": "lookup", "entries": entries,
                  "contenders": [
                      Contender("plovit setCurrentFile", [bench, "lookup", lib_b, names]),
                      Contender("python open().read()", [python, "-c", PY_LOOKUP, lib_b, names]),
                      Contender("plovit, 500 entries", [bench, "lookup", lib_s, names_s])]})

    lib_big, ref_big = compress_case("compress-big", "compressFile, one 1 GiB file", big,
                                     "big.bin", BIG_PEER_RUNS)
    lib_small, ref_small = compress_case("compress-small", "compressFile, one 1 MiB file", small,
                                         "small.bin")
    extract_case("extract-big", "extractDir, one 1 GiB file", lib_big, ref_big, big, "big.bin",
                 BIG_PEER_RUNS)
    extract_case("extract-small", "extractDir, one 1 MiB file", lib_small, ref_small, small)

    # Bounded time on a directory whose count no longer tells its size.
    many = os.path.join(work, "many-entries.zip")
    many_out = os.path.join(work, "extract-many")
    many_dests = {name: os.path.join(many_out, name) for name in ("plovit", "bsdtar")}

    def many_count(label, name):
        def check():
            files = tree_files(many_dests[name])
            if len(files) != MANY_ENTRIES:
                raise SystemExit(f"{label}: {len(files)} files instead of {MANY_ENTRIES}")
        return check

    cases.append({"key": "extract-many",
                  "title": f"extractDir, {MANY_ENTRIES} entries under a count of 0xFFFF",
                  "kind": "extract", "may_fail": True,
                  "prepare": lambda: os.path.exists(many) or make_many_entries(many, MANY_ENTRIES),
                  "cleanup": remover(many_out),
                  "contenders": [
                      # unzip stops at the count; bsdtar reads the local headers.
                      Contender("bsdtar -x", ["bsdtar", "-xf", many, "-C", many_dests["bsdtar"]],
                                before=fresh_dir(many_dests["bsdtar"]),
                                after=many_count("bsdtar -x", "bsdtar")),
                      Contender("plovit extractDir", [bench, "extract-dir", many,
                                                      many_dests["plovit"]],
                                before=fresh_dir(many_dests["plovit"]),
                                after=many_count("plovit extractDir", "plovit"))]})

    parallel_compress_case("compress-a-par", f"compressDir, corpus A (mixed), {CORES} threads",
                           a, None, "compress-a")
    parallel_compress_case("compress-b-par",
                           f"compressDir, corpus B (tiny files), {CORES} threads", b, None,
                           "compress-b")
    parallel_extract_case("extract-a-par", f"extractDir, corpus A, {CORES} threads", lib_a, ref_a,
                          a, "extract-a")
    parallel_extract_case("extract-b-par", f"extractDir, corpus B, {CORES} threads", lib_b, ref_b,
                          b, "extract-b")
    lib_mid, ref_mid = parallel_compress_case(
        "compress-mid-par", f"compressFile, one 600 MB file, {CORES} threads", mid, "mid.bin",
        None)
    # The 600 MB entry the library wrote on N threads, against both references
    # inflating the same data on one thread, in the same rounds.
    mid_out = os.path.join(work, "extract-mid-par")
    mid_dests = {name: os.path.join(mid_out, name)
                 for name in ("ref", "libdeflate", "plovit-1", "plovit-n")}

    def mid_row(label, argv, name):
        check = same_tree(mid, label)
        return Contender(label, argv, before=fresh_dir(mid_dests[name]),
                         after=lambda: check(mid_dests[name]))

    cases.append({"key": "extract-mid-par",
                  "title": f"extractDir, one 600 MB entry, {CORES} threads", "kind": "extract",
                  "may_fail": True, "prepare": archives_for(lib_mid, ref_mid, mid, threads),
                  "cleanup": remover(mid_out),
                  "contenders": [
                      mid_row("zlib reference, 1 thread",
                              [bench, "ref-inflate", ref_mid, mid_dests["ref"]], "ref"),
                      mid_row("libdeflate reference, 1 thread",
                              [bench, "libdeflate-inflate", libdeflate_output(ref_mid),
                               mid_dests["libdeflate"]], "libdeflate"),
                      mid_row("plovit extractDir, 1 thread", [bench, "extract-dir"] + one +
                              [lib_mid, mid_dests["plovit-1"]], "plovit-1"),
                      mid_row(f"plovit extractDir, {CORES} threads",
                              [bench, "extract-dir"] + threads + [lib_mid, mid_dests["plovit-n"]],
                              "plovit-n")]})
    # Memory alone: the threads must not make it grow with the file.
    big_par = os.path.join(work, "compress-big-par")
    big_par_zip = os.path.join(big_par, "plovit.zip")
    cases.append({"key": "compress-big-par",
                  "title": f"compressFile, one 1 GiB file, {CORES} threads (peak RSS)",
                  "kind": "compress", "runs": 1, "cleanup": remover(big_par),
                  "prepare": lambda: os.makedirs(big_par, exist_ok=True),
                  "contenders": [
                      Contender(f"plovit compressFile, {CORES} threads",
                                [bench, "compress-file"] + threads +
                                [big_par_zip, os.path.join(big, "big.bin")],
                                before=remover(big_par_zip), output=big_par_zip,
                                after=check_archive(big_par_zip, big, "plovit compressFile"))]})

    # Corpus C, one large file last among thousands of small ones: written by
    # the library on one thread, then extracted on one thread and on N, each
    # case against its own references.
    tree_c = os.path.join(data, "corpus-c")
    c_out = os.path.join(work, "compress-c")
    lib_c, ref_c = os.path.join(c_out, "plovit.zip"), os.path.join(c_out, "ref.bin")
    lib_c_all = os.path.join(c_out, "plovit-n.zip")

    def tree_c_writer(label, count, path):
        return Contender(label, [bench, "compress-dir", "--threads", str(count), path, tree_c],
                         before=remover(path), output=path,
                         after=check_archive(path, tree_c, label))

    cases.append({"key": "compress-c", "title": "compressDir, corpus C (one large file last)",
                  "kind": "compress", "may_fail": True, "runs": TREE_C_COMPRESS_RUNS,
                  "prepare": lambda: os.makedirs(c_out, exist_ok=True),
                  "cleanup": remover(lib_c_all),
                  "contenders": [
                      Contender("zlib reference", [bench, "ref-deflate", ref_c, tree_c],
                                before=remover(ref_c), output=ref_c),
                      tree_c_writer("plovit compressDir", 1, lib_c),
                      libdeflate_deflating(libdeflate_output(ref_c), tree_c),
                      tree_c_writer(f"plovit compressDir, {CORES} threads", CORES, lib_c_all)]})
    c_dests = {name: os.path.join(work, "extract-c", name)
               for name in ("ref", "libdeflate", "plovit-1", "plovit-n")}

    def tree_c_row(label, argv, name):
        check = same_tree(tree_c, label)
        return Contender(label, argv, before=fresh_dir(c_dests[name]),
                         after=lambda: check(c_dests[name]))

    cases.append({"key": "extract-c", "title": "extractDir, corpus C (one large file last)",
                  "kind": "extract", "may_fail": True,
                  "prepare": archives_for(lib_c, ref_c, tree_c),
                  "cleanup": remover(os.path.join(work, "extract-c")),
                  "contenders": [
                      tree_c_row("zlib reference", [bench, "ref-inflate", ref_c, c_dests["ref"]],
                                 "ref"),
                      tree_c_row("plovit extractDir", [bench, "extract-dir"] + one +
                                 [lib_c, c_dests["plovit-1"]], "plovit-1"),
                      tree_c_row("libdeflate reference",
                                 [bench, "libdeflate-inflate", libdeflate_output(ref_c),
                                  c_dests["libdeflate"]], "libdeflate"),
                      tree_c_row(f"plovit extractDir, {CORES} threads",
                                 [bench, "extract-dir"] + threads + [lib_c, c_dests["plovit-n"]],
                                 "plovit-n")]})

    # The million-entry archive: listing, one named entry, and every entry.
    # Its runs are stopped past MILLION_TIMEOUT, failing their case alone.
    million = os.path.join(data, "million", "million.zip")
    count = million_count(scale)
    last = million_name(count - 1)
    m_out = os.path.join(work, "million")
    # A million files go to a tmpfs: on a disk, writing them back and
    # removing them between runs takes many times as long as the runs.
    m_all = million_destination(work)
    m_dests = {name: os.path.join(m_out, name) for name in ("one-plovit", "one-unzip")}
    m_dests.update({name: os.path.join(m_all, name)
                    for name in ("plovit-1", "plovit-n", "unzip", "7zz")})

    def m_row(label, argv, name=None, **more):
        return Contender(label, argv, before=fresh_dir(m_dests[name]) if name else None,
                         timeout=MILLION_TIMEOUT, **more)

    def m_tree(name, label):
        # Checked and removed after each run, so that one tree is there at a time.
        check = million_tree(m_dests[name], count, label)
        return lambda: (check(), subprocess.run(["rm", "-rf", m_dests[name]], check=True))

    cases.append({"key": "list-million", "title": f"listing, {count} entries", "kind": "list",
                  "may_fail": True, "prepare": read_through(million),
                  "contenders": [
                      m_row("plovit getFileList", [bench, "list", million]),
                      m_row("unzip -l", ["unzip", "-l", million]),
                      m_row("7zz l", ["7zz", "l", "-bd", million], runs=SLOW_LISTING_RUNS)]})
    one_plovit = os.path.join(m_dests["one-plovit"], os.path.basename(last))
    cases.append({"key": "extract-one-million",
                  "title": f"extracting the last entry by name, {count} entries",
                  "kind": "extract", "may_fail": True, "prepare": read_through(million),
                  "cleanup": remover(m_out),
                  "contenders": [
                      m_row("plovit extractFile", [bench, "extract-file", million, last,
                                                   one_plovit], "one-plovit",
                            after=million_entry(one_plovit, count - 1, "plovit extractFile")),
                      m_row("unzip -o -q a.zip NAME", ["unzip", "-o", "-q", million, last, "-d",
                                                       m_dests["one-unzip"]], "one-unzip",
                            after=million_entry(os.path.join(m_dests["one-unzip"], last),
                                                count - 1, "unzip"))]})
    cases.append({"key": "extract-million", "title": f"extractDir, {count} entries",
                  "kind": "extract", "may_fail": True, "runs": MILLION_RUNS, "warmup": False,
                  "prepare": read_through(million),
                  "cleanup": lambda: subprocess.run(["rm", "-rf", m_all], check=True),
                  "contenders": [
                      m_row("plovit extractDir", [bench, "extract-dir"] + one +
                            [million, m_dests["plovit-1"]], "plovit-1",
                            after_each=m_tree("plovit-1", "plovit extractDir")),
                      m_row(f"plovit extractDir, {CORES} threads", [bench, "extract-dir"] +
                            threads + [million, m_dests["plovit-n"]], "plovit-n",
                            after_each=m_tree("plovit-n", "plovit extractDir on N threads")),
                      m_row("unzip -q", ["unzip", "-q", "-o", million, "-d", m_dests["unzip"]],
                            "unzip", after_each=m_tree("unzip", "unzip")),
                      m_row("7zz x", ["7zz", "x", "-bd", "-bso0", "-bsp0", "-y",
                                      f"-o{m_dests['7zz']}", million], "7zz",
                            after_each=m_tree("7zz", "7zz x"))]})

    # ---- every method: the 1 GiB file beside each method's tool, and corpus A
    big_file, small_file = os.path.join(big, "big.bin"), os.path.join(small, "small.bin")

    def ensure(path, argv, stdout=None):
        # Running an extraction case alone still needs what its compression case writes.
        if os.path.exists(path):
            return
        with open(stdout, "wb") if stdout else open(os.devnull, "wb") as out:
            subprocess.run(argv, stdout=out, check=True)

    def plovit_compress(method, archive, source):
        return [bench, "compress-file"] + one + ["--method", str(method), archive, source]

    for key, method, name, pack, unpack, suffix, pack_runs, unpack_runs in METHODS:
        out = os.path.join(work, f"big-{key}")
        lib, lib_small = os.path.join(out, "plovit.zip"), os.path.join(out, "plovit-small.zip")
        packed = os.path.join(out, f"tool{suffix}")
        tool = " ".join(pack)
        case = {"key": f"compress-big-{key}", "method": name, "method_key": key,
                "may_fail": True,
                "title": f"compressFile in {name}, one 1 GiB file", "kind": "compress",
                "prepare": lambda out=out: (os.makedirs(out, exist_ok=True),
                                            read_through(big_file)()),
                "warmup": pack_runs is None,
                "contenders": [
                    Contender(tool, pack + [big_file], before=remover(packed), stdout=packed,
                              output=packed),
                    Contender("plovit compressFile", plovit_compress(method, lib, big_file),
                              before=remover(lib), output=lib,
                              after=check_method_archive(lib, big, method,
                                                         f"plovit compressFile ({name})")),
                    Contender("plovit compressFile, 1 MiB file",
                              plovit_compress(method, lib_small, small_file),
                              before=remover(lib_small), output=lib_small,
                              after=check_method_archive(lib_small, small, method,
                                                         f"plovit compressFile ({name})"))]}
        if pack_runs is not None:
            case["runs"] = pack_runs
        cases.append(case)

        dest = os.path.join(out, "extract")
        unpacked = os.path.join(dest, "tool.bin")
        lib_dest, small_dest = os.path.join(dest, "plovit"), os.path.join(dest, "plovit-small")

        def prepare(out=out, lib=lib, lib_small=lib_small, packed=packed, pack=pack,
                    method=method, dest=dest):
            os.makedirs(dest, exist_ok=True)
            ensure(packed, pack + [big_file], stdout=packed)
            ensure(lib, plovit_compress(method, lib, big_file))
            ensure(lib_small, plovit_compress(method, lib_small, small_file))
            check_entries(lib, big, method, "plovit compressFile")
            check_entries(lib_small, small, method, "plovit compressFile")
            read_through(packed)()
            read_through(lib)()

        case = {"key": f"extract-big-{key}", "method": name, "method_key": key,
                "may_fail": True,
                "title": f"extractDir in {name}, one 1 GiB file (the tool: its own output)",
                "kind": "extract", "prepare": prepare, "warmup": unpack_runs is None,
                "cleanup": remover(dest),
                "contenders": [
                    Contender(" ".join(unpack), unpack + [packed],
                              before=remover(unpacked), stdout=unpacked,
                              after=check_file(unpacked, big_file, " ".join(unpack))),
                    Contender("plovit extractDir", [bench, "extract-dir"] + one +
                              [lib, lib_dest], before=fresh_dir(lib_dest),
                              after=lambda lib_dest=lib_dest:
                              same_tree(big, "plovit extractDir")(lib_dest)),
                    Contender("plovit extractDir, 1 MiB file", [bench, "extract-dir"] + one +
                              [lib_small, small_dest], before=fresh_dir(small_dest),
                              after=lambda small_dest=small_dest:
                              same_tree(small, "plovit extractDir")(small_dest))]}
        if unpack_runs is not None:
            case["runs"] = unpack_runs
        cases.append(case)

    # Deflate64, which the library reads only: 7-Zip's archive of the file.
    d64_out = os.path.join(work, "big-deflate64")
    d64 = deflate64_paths(data)
    d64_dests = {name: os.path.join(d64_out, name) for name in ("7zz", "plovit", "plovit-small")}
    cases.append({"key": "extract-big-deflate64", "method": "Deflate64",
                  "method_key": "deflate64", "may_fail": True,
                  "title": "extractDir in Deflate64, one 1 GiB file (7-Zip's archive)",
                  "kind": "extract",
                  "prepare": lambda: (make_deflate64_archives(data), read_through(d64["big"])()),
                  "cleanup": remover(d64_out),
                  "contenders": [
                      Contender("7zz x -mmt1", ["7zz", "x", "-mmt1", "-bd", "-bso0", "-bsp0",
                                                "-y", f"-o{d64_dests['7zz']}", d64["big"]],
                                before=fresh_dir(d64_dests["7zz"]),
                                after=lambda: same_tree(big, "7zz x")(d64_dests["7zz"])),
                      Contender("plovit extractDir", [bench, "extract-dir"] + one +
                                [d64["big"], d64_dests["plovit"]],
                                before=fresh_dir(d64_dests["plovit"]),
                                after=lambda: same_tree(big, "plovit extractDir")(
                                    d64_dests["plovit"])),
                      Contender("plovit extractDir, 1 MiB file", [bench, "extract-dir"] + one +
                                [d64["small"], d64_dests["plovit-small"]],
                                before=fresh_dir(d64_dests["plovit-small"]),
                                after=lambda: same_tree(small, "plovit extractDir")(
                                    d64_dests["plovit-small"]))]})

    # Corpus A in every method: one thread and every core, sizes and times.
    for key, method, name in CORPUS_METHODS:
        out = os.path.join(work, f"a-{key}")
        lib_one, lib_all = os.path.join(out, "plovit-1.zip"), os.path.join(out, "plovit-n.zip")

        def compress_dir(archive, count, method=method):
            return [bench, "compress-dir", "--threads", str(count), "--method", str(method),
                    archive, a]

        def compare_and_remove(lib_one=lib_one, lib_all=lib_all, key=key):
            # The archive's bytes are to be the same whatever the thread count.
            case = next(c for c in cases if c["key"] == f"compress-a-{key}")
            if os.path.exists(lib_one) and os.path.exists(lib_all):
                case["same_bytes"] = file_digest(lib_one) == file_digest(lib_all)
            remover(lib_all)()

        cases.append({"key": f"compress-a-{key}", "method": name, "method_key": key,
                      "may_fail": True,
                      "title": f"compressDir in {name}, corpus A", "kind": "compress",
                      "runs": CORPUS_METHOD_RUNS, "warmup": False,
                      "cleanup": compare_and_remove,
                      "prepare": lambda out=out: (os.makedirs(out, exist_ok=True),
                                                  read_through(a)()),
                      "contenders": [
                          Contender("plovit compressDir", compress_dir(lib_one, 1),
                                    before=remover(lib_one), output=lib_one,
                                    after=check_method_archive(lib_one, a, method,
                                                               f"compressDir ({name})")),
                          Contender(f"plovit compressDir, {CORES} threads",
                                    compress_dir(lib_all, CORES), before=remover(lib_all),
                                    output=lib_all,
                                    after=check_method_archive(lib_all, a, method,
                                                               f"compressDir ({name})"))]})
        dests = {count: os.path.join(out, f"extract-{count}") for count in (1, CORES)}

        def c(count, lib_one=lib_one, dests=dests):
            label = "plovit extractDir" + (f", {CORES} threads" if count != 1 else "")
            return Contender(label, [bench, "extract-dir", "--threads", str(count), lib_one,
                                     dests[count]], before=fresh_dir(dests[count]),
                             after=lambda: same_tree(a, label)(dests[count]))

        cases.append({"key": f"extract-a-{key}", "method": name, "method_key": key,
                      "may_fail": True,
                      "title": f"extractDir in {name}, corpus A", "kind": "extract",
                      "runs": CORPUS_METHOD_RUNS, "warmup": False,
                      "prepare": lambda out=out, lib_one=lib_one, compress_dir=compress_dir,
                      method=method: (
                          os.makedirs(out, exist_ok=True),
                          ensure(lib_one, compress_dir(lib_one, 1)),
                          check_entries(lib_one, a, method, "plovit compressDir"),
                          read_through(lib_one)()),
                      "cleanup": lambda dests=dests: [remover(d)() for d in dests.values()],
                      "contenders": [c(1), c(CORES)]})

    # ---- writing into a pipe: the tool's zip - against its zip into a file
    # The pipe ends in cat, into a file, so that the bytes are real; every row
    # runs on one thread, the shell's children measured with it.
    tool = tool_path(bench)

    def pipe_case(key, title, src, paths, runs=None):
        out = os.path.join(work, key)
        os.makedirs(out, exist_ok=True)
        file_zip, pipe_zip = os.path.join(out, "file.zip"), os.path.join(out, "pipe.zip")

        def piped(label, command, name):
            path = os.path.join(out, name)
            return Contender(label, ["sh", "-c", command + " | cat"], cwd=src,
                             before=remover(path), stdout=path, output=path,
                             after=check_archive(path, src, label))

        quoted = " ".join(shlex.quote(p) for p in paths)
        contenders = [
            Contender("plovit zip, into a file",
                      [tool, "zip", "-q", "--threads", "1", file_zip] + paths, cwd=src,
                      before=remover(file_zip), output=file_zip,
                      after=check_archive(file_zip, src, "plovit zip")),
            piped("plovit zip -, into a pipe",
                  f"{shlex.quote(tool)} zip -q --threads 1 - {quoted}", "pipe.zip")]
        if runs is None:
            contenders += [piped("zip -r -q -, into a pipe", f"zip -r -q - {quoted}", "infozip.zip"),
                           piped("bsdtar --format zip, into a pipe",
                                 f"bsdtar -cf - --format zip {quoted}", "bsdtar.zip")]
        case = {"key": key, "title": title, "kind": "compress", "contenders": contenders,
                "cleanup": remover(out)}
        if runs is not None:
            case["runs"] = runs
        cases.append(case)

    pipe_case("compress-a-pipe", "compressDir of corpus A into a pipe (the tool, one thread)", a,
              ["."])
    # Memory alone: the 1 GiB file through the pipe and into a file.
    pipe_case("compress-big-pipe", "one 1 GiB file into a pipe (the tool, one thread)", big,
              ["big.bin"], runs=3)

    def prepare_lookups():
        # Needs the archive of corpus B, which its compression case leaves.
        if os.path.exists(names) and os.path.exists(lib_s):
            return
        if not os.path.exists(lib_b):
            subprocess.run([bench, "compress-dir", lib_b, b], check=True)
        subprocess.run([bench, "compress-dir", lib_s, s], check=True)
        with zipfile.ZipFile(lib_b) as z:
            all_names = z.namelist()
        with zipfile.ZipFile(lib_s) as z:
            small_names = z.namelist()
        rng = random.Random(1000)
        with open(names, "w", encoding="utf-8") as f:
            f.write("\n".join(rng.sample(all_names, min(1000, len(all_names)))) + "\n")
        with open(names_s, "w", encoding="utf-8") as f:
            f.write("\n".join(rng.sample(small_names, len(small_names)) * 2) + "\n")

    return cases, prepare_lookups


# ---- targets and the report ----------------------------------------------------------------


def by_key(cases):
    return {case["key"]: {c.label: c for c in case["contenders"]} for case in cases}


def evaluate(cases):
    k = by_key(cases)
    entries = {case["key"]: case.get("entries") for case in cases}
    case_of = {case["key"]: case for case in cases}
    checks = []

    failed = {case["key"] for case in cases if "failed" in case}

    def ratio_target(key, lib, limit):
        c, ref = k[key][lib], k[key]["zlib reference"]
        ratio = paired_ratio(c, ref)
        checks.append((f"{key}: {lib} on one thread at most {limit:.2f}x the zlib reference",
                       paired_text(c, ref, ratio, 3, "x"), ratio <= limit))

    def ahead_of_peers(key, lib, peers):
        c = k[key][lib]
        for peer in peers:
            p = k[key][peer]
            ratio = paired_ratio(c, p)
            checks.append((f"{key}: {lib} faster than {peer}", paired_text(c, p, ratio),
                           ratio < 1))

    ratio_target("compress-a", "plovit compressDir", 0.50)
    ratio_target("compress-b", "plovit compressDir", 0.85)
    ratio_target("extract-a", "plovit extractDir", 0.75)
    ratio_target("extract-b", "plovit extractDir", 1.00)
    # Faster than zlib, and no larger: the whole archive, headers and all,
    # against the reference's output with its own (smaller) index.
    lib, ref = k["compress-a"]["plovit compressDir"], k["compress-a"]["zlib reference"]
    checks.append(("compress-a: plovit compressDir's archive no larger than the zlib "
                   "reference's output", f"{lib.size / 1e6:.2f} MB against {ref.size / 1e6:.2f}",
                   lib.size <= ref.size))
    # The 1 GiB entry read into a file through PlovitFile, against the
    # reference inflating it into one.
    c, ref = k["extract-big"]["plovit PlovitFile read"], k["extract-big"]["zlib reference"]
    share = paired_ratio(c, ref)
    checks.append(("extract-big: the 1 GiB entry read through PlovitFile on one thread at most "
                   "0.55x the zlib reference's inflate time", paired_text(c, ref, share, 3, "x"),
                   share <= 0.55))
    # The one-thread calls against a build from before the threads, timed in
    # the same rounds; 3% is the margin allowed. The ratio is taken within each
    # round, where the two ran next to each other, and its median reported, so
    # that the machine's drift from round to round does not enter it.
    for key, lib in (("compress-a", "plovit compressDir"), ("compress-b", "plovit compressDir"),
                     ("extract-a", "plovit extractDir"), ("extract-b", "plovit extractDir"),
                     ("compress-big", "plovit compressFile"),
                     ("extract-big", "plovit extractDir")):
        base = k[key].get(f"{lib}, baseline build")
        if base is not None:
            c = k[key][lib]
            paired = paired_ratio(c, base)
            checks.append((f"{key}: {lib} on one thread within 3% of the baseline build "
                           "(median of the rounds' ratios)", paired_text(c, base, paired, 3),
                           paired <= 1.03))
    for key, lib in (("compress-a", "plovit compressDir"), ("compress-b", "plovit compressDir")):
        ahead_of_peers(key, lib, ["zip -r -q -6", "python zipfile", "bsdtar --format zip"])
    for key in ("extract-a", "extract-b"):
        ahead_of_peers(key, "plovit extractDir", ["unzip -q", "python extractall", "bsdtar -x"])
    ahead_of_peers("list-b", "plovit getFileList", ["unzip -l", "python namelist"])
    lookups = k["lookup-b"]["plovit setCurrentFile"]
    python = k["lookup-b"]["python open().read()"]
    share = paired_ratio(lookups, python)
    checks.append(("lookup-b: plovit at most 0.50x the time of Python",
                   paired_text(lookups, python, share, 3, "x"), share <= 0.5))

    for what, big, small, lib in (("compress", "compress-big", "compress-small",
                                   "plovit compressFile"),
                                  ("extract", "extract-big", "extract-small",
                                   "plovit extractDir")):
        grown = k[big][lib].peak - k[small][lib].peak
        checks.append((f"{what}: peak RSS for 1 GiB within 16 MiB of that for 1 MiB",
                       f"{grown / MiB:+.1f} MiB", grown <= 16 * MiB))
    many = next((case for case in cases if case["key"] == "extract-many"), None)
    if many is not None and "failed" in many:
        checks.append(("extract-many: plovit extractDir within 2x the time of bsdtar",
                       "failed", False))
    elif many is not None:
        c = k["extract-many"]["plovit extractDir"]
        u = k["extract-many"]["bsdtar -x"]
        share = paired_ratio(c, u)
        checks.append(("extract-many: plovit extractDir within 2x the time of bsdtar",
                       paired_text(c, u, share, 2, "x"), share <= 2))
    # On N cores, as shares of the single-core zlib reference's time: a
    # floor for the machines of many cores, a share of 1/N for those of few.
    # The 600 MB entry and corpus C are held to their own single-core
    # reference rows, timed in the same rounds.
    n = CORES
    for key, lib, floor, share, formula in (
            ("compress-a-par", "plovit compressDir", 0.05, 0.75, "max(0.05, 0.75/N)"),
            ("compress-b-par", "plovit compressDir", 0.28, 2.5, "max(0.28, 2.5/N)"),
            ("extract-a-par", "plovit extractDir", 0.12, 1.5, "max(0.12, 1.5/N)"),
            ("extract-b-par", "plovit extractDir", 0.42, 3, "max(0.42, 3/N)"),
            ("compress-mid-par", "plovit compressFile", 0.07, 1, "max(0.07, 1/N)"),
            ("extract-mid-par", "plovit extractDir", 0.05, 1, "max(0.05, 1/N)"),
            ("extract-c", "plovit extractDir", 0.12, 1.5, "max(0.12, 1.5/N)")):
        limit = max(floor, share / n)
        what = (f"{key}: {lib} on N = {n} threads at most {formula} = {limit:.3f}x the "
                "single-core zlib reference")
        if key in failed:
            checks.append((what, "failed", False))
            continue
        c = k[key][f"{lib}, {n} threads"]
        case = case_of[key]
        if "reference" in case:
            # Borrowed from the single-core case: timed in other rounds, so
            # the one target that takes the quotient of two medians.
            measured = f"{c.ratio:.3f}x (medians of two cases)"
        else:
            measured = paired_text(c, case["contenders"][0], c.ratio, 3, "x")
        checks.append((what, measured, c.ratio <= limit))
    mid, pigz = (k["compress-mid-par"][f"plovit compressFile, {n} threads"],
                 k["compress-mid-par"][f"pigz -p {n} -6 (gzip)"])
    share = paired_ratio(mid, pigz)
    checks.append((f"compress-mid-par: plovit compressFile on N = {n} threads faster than "
                   f"pigz -p {n} -6", paired_text(mid, pigz, share), share < 1))
    checks.append((f"compress-mid-par: plovit compressFile's archive smaller than "
                   f"pigz -p {n} -6's gzip output",
                   f"{mid.size / 1e6:.2f} MB against {pigz.size / 1e6:.2f}",
                   mid.size < pigz.size))
    grown = (k["compress-big-par"][f"plovit compressFile, {n} threads"].peak -
             k["compress-mid-par"][f"plovit compressFile, {n} threads"].peak)
    checks.append((f"compress on {n} threads: peak RSS for 1 GiB within 16 MiB of that for "
                   "600 MB", f"{grown / MiB:+.1f} MiB", grown <= 16 * MiB))
    for key, lib in (("list-b", "plovit getFileList"), ("lookup-b", "plovit setCurrentFile")):
        grown = k[key][lib].peak - k[key]["plovit, 500 entries"].peak
        many, few = entries[key]
        per_entry = grown / (many - few)
        checks.append((f"{key}: peak RSS per entry of the 50 000-entry archive",
                       f"{per_entry:.0f} bytes", per_entry <= 200))
    checks += evaluate_million(k, failed)
    checks += evaluate_pipe(k)
    return checks


def evaluate_pipe(k):
    """Writing to a pipe against writing to a file: time on corpus A, paired
    within rounds, and the peak RSS of the 1 GiB file."""
    checks = []
    lib, pipe = "plovit zip, into a file", "plovit zip -, into a pipe"
    if "compress-a-pipe" in k:
        c, ref = k["compress-a-pipe"][pipe], k["compress-a-pipe"][lib]
        ratio = paired_ratio(c, ref)
        checks.append(("compress-a-pipe: plovit zip - of corpus A into a pipe at most 1.05x its "
                       "time into a file", paired_text(c, ref, ratio, 3, "x"), ratio <= 1.05))
    if "compress-big-pipe" in k:
        grown = k["compress-big-pipe"][pipe].peak - k["compress-big-pipe"][lib].peak
        checks.append(("compress-big-pipe: peak RSS of the 1 GiB file through a pipe within "
                       "16 MiB of that into a file", f"{grown / MiB:+.1f} MiB",
                       grown <= 16 * MiB))
    return checks


def evaluate_million(k, failed):
    """The million-entry archive's targets: listing, one entry, every entry."""
    checks = []

    def check(key, what, measure):
        if key in failed:
            checks.append((f"{key}: {what}", "failed", False))
        else:
            checks.append((f"{key}: {what}",) + measure(k[key]))

    def faster(rows):
        share = paired_ratio(rows["plovit getFileList"], rows["unzip -l"])
        return paired_text(rows["plovit getFileList"], rows["unzip -l"], share), share < 1

    check("list-million", "plovit getFileList faster than unzip -l", faster)
    check("extract-one-million", "plovit extractFile at most 0.3 s",
          lambda rows: (f"{rows['plovit extractFile'].median:.3f} s",
                        rows["plovit extractFile"].median <= 0.3))
    check("extract-one-million", "plovit extractFile's peak RSS at most 64 MiB",
          lambda rows: (f"{rows['plovit extractFile'].peak / MiB:.1f} MiB",
                        rows["plovit extractFile"].peak <= 64 * MiB))
    for lib in ("plovit extractDir", f"plovit extractDir, {CORES} threads"):
        check("extract-million", f"{lib}: peak RSS at most 256 MiB",
              lambda rows, lib=lib: (f"{rows[lib].peak / MiB:.1f} MiB",
                                     rows[lib].peak <= 256 * MiB))
    return checks


# The methods whose state stops growing with the input within the first MiB
# (bzip2's 900 kB blocks, zstd's window at level 3, Deflate64's 64 KiB), held
# to the deflate rows' target: 1 GiB within 16 MiB of 1 MiB. LZMA and xz at
# level 6 size their 8 MiB dictionary (some 94 MiB of encoder state) down to
# a small file, so for them the bound is that state as the tool itself
# holds it; every method is held to that bound too.
FLAT_STATE = ("bzip2", "zstd", "deflate64")
# The library's own memory beside a method's state, as in the deflate rows.
SLACK = 16 * MiB
# How much larger than the tool's output the library's archive may be and
# still count as the same size: the ZIP container's headers, and a margin.
SIZE_TOLERANCE = 0.005


def method_cases(cases):
    """The cases of the other methods that ran, by key."""
    return {case["key"]: case for case in cases if "method" in case}


def evaluate_methods(cases):
    """The targets of the other methods' cases, for those that ran."""
    ran = method_cases(cases)
    checks = []

    def failed(key, what):
        checks.append((f"{key}: {what}", "failed", False))

    tools = {key: (" ".join(pack), " ".join(unpack)) for key, _, _, pack, unpack, *_ in METHODS}
    tools["deflate64"] = (None, "7zz x -mmt1")
    for key, (pack, unpack) in tools.items():
        for what, case_key, tool, lib, limit in (
                ("compress", f"compress-big-{key}", pack, "plovit compressFile", 1.15),
                ("extract", f"extract-big-{key}", unpack, "plovit extractDir",
                 1.0 if key == "deflate64" else 1.15)):
            case = ran.get(case_key)
            if case is None:
                continue
            timing = f"{lib} at most {limit:.2f}x the time of `{tool}`"
            memory = (f"peak RSS of {lib} on 1 GiB at most that of `{tool}` (the method's own "
                      f"state) + {SLACK // MiB} MiB")
            growth = f"peak RSS of {lib} for 1 GiB within {SLACK // MiB} MiB of that for 1 MiB"
            if "failed" in case:
                failed(case_key, timing)
                continue
            c = {contender.label: contender for contender in case["contenders"]}
            share = paired_ratio(c[lib], c[tool])
            checks.append((f"{case_key}: {timing}", paired_text(c[lib], c[tool], share, 3, "x"),
                           share <= limit))
            if what == "compress":
                grown = c[lib].size / c[tool].size - 1
                checks.append((f"{case_key}: {lib}'s archive no larger than `{tool}`'s output "
                               f"(within +{SIZE_TOLERANCE:.1%}, for the ZIP headers)",
                               f"{grown:+.2%}", grown <= SIZE_TOLERANCE))
            extra = c[lib].peak - c[tool].peak
            checks.append((f"{case_key}: {memory}", f"{extra / MiB:+.1f} MiB", extra <= SLACK))
            if key in FLAT_STATE:
                grown = c[lib].peak - c[f"{lib}, 1 MiB file"].peak
                checks.append((f"{case_key}: {growth}", f"{grown / MiB:+.1f} MiB",
                               grown <= SLACK))
    return checks


def methods_report(cases, runs):
    """The tables of the other methods: the 1 GiB file beside each tool, the
    memory of both, and corpus A in every method."""
    ran = method_cases(cases)
    if not ran:
        return []
    lines = ["## Compression methods", ""]
    fewer = []
    for _, _, name, _, _, _, pack_runs, unpack_runs in METHODS:
        fewer += [f"{name} compression {min(pack_runs, runs)}"] if pack_runs else []
        fewer += [f"{name} extraction {min(unpack_runs, runs)}"] if unpack_runs else []
    rounds = (", ".join(fewer) + f"; corpus A in each method {min(CORPUS_METHOD_RUNS, runs)} "
              f"(the other cases of the methods run {runs} after a warm-up round)")
    lines.append(
        "Each method's cases write or read a single entry of the 1 GiB file through the facade "
        "on one thread (`compressFile` with `CompressOptions::method` set, its level the "
        "method's default; `extractDir`), beside the method's own command-line tool on the "
        "same file at the same level, on one thread, writing to a file; the tool's "
        "decompression reads its own output. Deflate64, which the library reads only, is "
        "timed on an archive 7-Zip writes once (`7zz a -tzip -mm=Deflate64 -mx=5 -mmt1`, kept "
        "beside the corpora) beside `7zz x -mmt1` of it. Runs of minutes take fewer rounds, "
        "without a warm-up round (their inputs are read once before, to be in the page cache): "
        f"{rounds}. Every archive is tested by `7zz t`, its entries' methods checked, and every "
        "extraction compared with the source. The \"1 MiB file\" rows give the memory "
        "baseline of the same calls.")
    lines.append("")
    lines.append("| method | tool | tool s | plovit s | time | tool MB | plovit MB | size |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for key, _, name, pack, unpack, *_ in METHODS:
        for case_key, tool, lib in ((f"compress-big-{key}", " ".join(pack), "plovit compressFile"),
                                    (f"extract-big-{key}", " ".join(unpack), "plovit extractDir")):
            case = ran.get(case_key)
            if case is None or "failed" in case:
                continue
            c = {contender.label: contender for contender in case["contenders"]}
            t, p = c[tool], c[lib]
            sizes = (f"{t.size / 1e6:.2f} | {p.size / 1e6:.2f} | {p.size / t.size:.4f}x"
                     if t.size is not None else " |  | ")
            lines.append(f"| {name} | `{tool}` | {t.median:.3f} | {p.median:.3f} | "
                         f"{paired_ratio(p, t):.3f}x | {sizes} |")
    case = ran.get("extract-big-deflate64")
    if case is not None and "failed" not in case:
        c = {contender.label: contender for contender in case["contenders"]}
        t, p = c["7zz x -mmt1"], c["plovit extractDir"]
        lines.append(f"| Deflate64 | `7zz x -mmt1` | {t.median:.3f} | {p.median:.3f} | "
                     f"{paired_ratio(p, t):.3f}x |  |  |  |")
    lines.append("")
    lines.append("Peak RSS in MiB, at each method's default level:")
    lines.append("")
    lines.append("| method | compress: tool | plovit, 1 GiB | plovit, 1 MiB | extract: tool | "
                 "plovit, 1 GiB | plovit, 1 MiB |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|")
    for key, name in [(m[0], m[2]) for m in METHODS] + [("deflate64", "Deflate64")]:
        cells = []
        for what in ("compress", "extract"):
            case = ran.get(f"{what}-big-{key}")
            if case is None or "failed" in case:
                cells += ["", "", ""]
                continue
            rows = case["contenders"]
            cells += [f"{rows[i].peak / MiB:.1f}" for i in range(3)]
        if any(cells):
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines.append("")
    if not any(f"{what}-a-{key}" in ran for key, _, _ in CORPUS_METHODS
               for what in ("compress", "extract")):
        return lines
    lines.append(f"Corpus A in every method the library writes, at its default level, on one "
                 f"thread and on N = {CORES}; no target. \"Same bytes\": whether the archive "
                 "written on N threads is the one written on one.")
    lines.append("")
    lines.append(f"| method | compress 1 thread s | {CORES} threads s | archive MB | same bytes | "
                 f"extract 1 thread s | {CORES} threads s | peak RSS MiB: compress 1 / {CORES} | "
                 f"extract 1 / {CORES} |")
    lines.append("|---|---:|---:|---:|:---:|---:|---:|---:|---:|")
    for key, _, name in CORPUS_METHODS:
        compress, extract = ran.get(f"compress-a-{key}"), ran.get(f"extract-a-{key}")
        if compress is None and extract is None:
            continue
        cells = []
        if compress is not None and "failed" not in compress:
            one, every = compress["contenders"]
            same = compress.get("same_bytes")
            cells += [f"{one.median:.3f}", f"{every.median:.3f}", f"{one.size / 1e6:.2f}",
                      "?" if same is None else "yes" if same else "**no**"]
        else:
            cells += ["failed" if compress else "", "", "", ""]
        if extract is not None and "failed" not in extract:
            e_one, e_every = extract["contenders"]
            cells += [f"{e_one.median:.3f}", f"{e_every.median:.3f}"]
        else:
            cells += ["failed" if extract else "", ""]
        cells.append(f"{one.peak / MiB:.1f} / {every.peak / MiB:.1f}"
                     if compress is not None and "failed" not in compress else "")
        cells.append(f"{e_one.peak / MiB:.1f} / {e_every.peak / MiB:.1f}"
                     if extract is not None and "failed" not in extract else "")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines.append("")
    return lines


def machine():
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return model, os.cpu_count()


def tool_versions(python):
    def first_line(argv):
        try:
            out = subprocess.run(argv, capture_output=True, text=True).stdout
            return out.strip().splitlines()[0] if out.strip() else "?"
        except OSError:
            return "missing"
    def zip_version():
        out = subprocess.run(["zip", "-v"], capture_output=True, text=True).stdout.splitlines()
        return next((line.strip() for line in out if line.startswith("This is Zip")), "?")
    return {
        "zip": zip_version(),
        "unzip": first_line(["unzip", "-v"]),
        "python": first_line([python, "--version"]),
        "bsdtar": first_line(["bsdtar", "--version"]),
        "7zz": first_line(["7zz"]),
        "pigz": first_line(["pigz", "--version"]),
        # bzip2 tells its version on stderr only.
        "bzip2": (subprocess.run(["bzip2", "-V"], stdin=subprocess.DEVNULL, capture_output=True,
                                 text=True).stderr.strip().splitlines() or ["?"])[0],
        "xz": first_line(["xz", "-V"]),
        "zstd": first_line(["zstd", "-V"]),
        "libdeflate (the reference's)": first_line(["pkg-config", "--modversion",
                                                     "libdeflate"]),
    }


def report(cases, checks, args, started, loads, data):
    model, cores = machine()
    lines = []
    lines.append("# Benchmark results")
    lines.append("")
    lines.append("Regenerate with `bench/run.sh` (this file is its output). Times are medians of "
                 f"{args.runs} runs after one warm-up round, each contender run as its own process "
                 "in rotating order, with the page cache warm and dirty pages written back before "
                 "each run; ratios are against the first row of each case (the raw-zlib "
                 "reference, where there is one), as the median of the two's ratio within each "
                 "round, which the machine's drift between rounds does not enter. Peak RSS is "
                 "the largest of the runs, measured from a small launcher so that the driver's "
                 "own memory does not count. Rows that no target reads run in the first rounds "
                 "only, without a warm-up of their own, which keeps the whole run near 90 "
                 f"minutes: the peers of the two 1 GiB cases of compressFile and extractDir in "
                 f"{min(BIG_PEER_RUNS, args.runs)}, the libdeflate rows of the single-core cases "
                 f"in {min(LIBDEFLATE_RUNS, args.runs)}, `7zz l` of the million entries in "
                 f"{min(SLOW_LISTING_RUNS, args.runs)}; corpus C's compression runs "
                 f"{min(TREE_C_COMPRESS_RUNS, args.runs)} rounds.")
    lines.append("")
    lines.append("Every target that sets two rows of a case against each other (the library "
                 "against a peer or a method's tool, against a reference, against the baseline "
                 "build, or one of its calls against another) takes their ratio within each "
                 "round that both ran, side by side, and then the median of those ratios; the "
                 "target's measured value says over how many rounds. A row that runs fewer "
                 "rounds than the other (the peers, when a baseline build gives the library's "
                 "rows more rounds) is so set against it over the rounds both ran, never as the "
                 "quotient of two medians taken over different rounds; so is the ratio column "
                 "of the rows above that run the first rounds only. The medians in the table "
                 "are each over the row's own rounds, so the quotient of two of them can differ "
                 "from the ratio a target reads. The one exception is a case on N threads whose "
                 "zlib reference row is borrowed from its single-core case: timed in another "
                 "case, it shares no round with the case's rows, so their ratios are the "
                 "quotient of the two medians, and those targets say so.")
    lines.append("")
    lines.append("Beside the raw-zlib reference, which stays the yardstick of every ratio and "
                 "target, each case with one has a raw-libdeflate reference: the same data in "
                 "the same container, each file deflated whole by libdeflate at level 6 and "
                 "inflated whole (`plovit_bench libdeflate-deflate` and `libdeflate-inflate`, "
                 "linked to libdeflate directly, with its CRC-32), which holds each file in "
                 "memory, so that its peak RSS grows with the largest file and its time takes in "
                 "the page faults of that memory (on the 1 GiB file, more than the inflation "
                 "itself, and varying from run to run). \"Output MB\" is "
                 "the size of what a compressing row wrote in its last run: the archive, the "
                 "gzip stream, or a reference's output (its streams, then an index of 22 bytes "
                 "and the name per file, where a ZIP archive has two headers per entry).")
    lines.append("")
    lines.append(f"- Date: {started:%Y-%m-%d %H:%M} (local time); run took "
                 f"{(time.time() - started.timestamp()) / 60:.1f} min")
    lines.append(f"- Machine: {cores} cores, {model}; {platform.system()} {platform.release()}")
    lines.append(f"- Load average (1 min) before / after the run: {loads[0]:.2f} / "
                 f"{os.getloadavg()[0]:.2f} (the machine is shared)")
    lines.append(f"- Seed {args.seed}, scale {args.scale}; corpora under "
                 f"`{os.path.relpath(data, ROOT)}`")
    if args.baseline:
        lines.append(f"- Baseline build: {args.baseline_name or args.baseline}, timed in the "
                     "single-core cases' rounds; there the reference, library and baseline "
                     f"rows run {args.paired_runs} rounds and the peers the first {args.runs}")
    versions = tool_versions(args.python)
    lines.append("- Peers: " + "; ".join(f"{k}: {v}" for k, v in versions.items()))
    lines.append("")
    corpus = tree_files(os.path.join(data, "corpus-a"))
    size_a = sum(os.path.getsize(p) for p in corpus.values())
    lines.append(f"Corpus A: {len(corpus)} files, {size_a / 1e6:.0f} MB of text, source, "
                 "binary-like and incompressible data. Corpus B: "
                 f"{len(tree_files(os.path.join(data, 'corpus-b')))} files of 0 to 2 KiB in "
                 "1 000 directories, three levels deep. Extraction, listing and lookups read the "
                 "archives written by the library.")
    lines.append("")
    tree_c = tree_files(os.path.join(data, "corpus-c"))
    large_c = os.path.getsize(tree_c[TREE_C_LARGE_NAME])
    small_c = sum(os.path.getsize(p) for p in tree_c.values()) - large_c
    million = os.path.join(data, "million", "million.zip")
    million_place = ("a tmpfs (`/dev/shm`: on this disk, writing a million files back and "
                     "removing them takes minutes a run)"
                     if million_destination(data).startswith("/dev/shm") else "the work directory")
    lines.append(f"Corpus C: {len(tree_c) - 1} files of corpus A's kinds, each at most 1 MiB "
                 f"({small_c / 1e6:.0f} MB), and one of {large_c / 1e6:.0f} MB of text, source "
                 f"and binary-like data, `{TREE_C_LARGE_NAME}` at its top, the last entry in the "
                 "library's directory order (subdirectories before files, names sorted); its "
                 "extraction reads the library's archive of it, written on one thread. The "
                 f"million-entry archive: {million_count(args.scale)} stored entries, every other "
                 f"one empty and the others one byte, {MILLION_PER_DIR} to a directory, with "
                 f"ZIP64 end records ({os.path.getsize(million) / 1e6:.0f} MB), written by the "
                 "benchmark from the format alone, no peer involved. Its cases: listing beside "
                 "`unzip -l` and `7zz l` (their output to /dev/null); extracting the last entry "
                 "by name (`ZeCompress::extractFile`) beside `unzip -o -q a.zip NAME`; "
                 "extracting every entry on one thread and on N beside `unzip -q` and `7zz x`, "
                 f"{MILLION_RUNS} round{'s' if MILLION_RUNS != 1 else ''} without a warm-up "
                 "(the archive is read once before), "
                 f"into {million_place}, each run's files checked and removed before the "
                 "next run. A run of these cases that takes more than "
                 f"{MILLION_TIMEOUT} s is stopped, and its case reported as failed.")
    lines.append("")
    lines.append(f"Cases whose title names a thread count run the library on N = {cores} threads "
                 "(`os.cpu_count()`, every core); their ratios are against the zlib reference row "
                 "of the single-core case of the same data, repeated at the head of the case "
                 "(the 600 MB file, which has no single-core case, has a reference row of its "
                 "own, timed in the same rounds; so do the extraction of the 600 MB entry, which "
                 "reads the archive the library wrote of it on N threads, and corpus C's cases, "
                 "which time the library on one thread and on N). The library's rows "
                 "of every other case ask for one thread (`--threads 1`, through the calls that "
                 "take options, whose other defaults select and write what the calls without "
                 "options do). The anchors on N threads: `7zz a -tzip -mx5 -mmtN`, 7-Zip's ZIP "
                 "writer, whose deflate encoder is its own and knows no zlib levels: -mx5 (its "
                 "default: one pass of its normal parser) comes closest to zlib's level 6, a "
                 "little smaller (158 MB against 161 MB for corpus A in a trial, where -mx1 to "
                 "-mx4, its fast parser, wrote 165 MB); it deflates one file per thread, so a "
                 "single file gets one (and, taking some 25 times as long as the others there, "
                 "runs once). `pigz -p N -6` writes gzip, not ZIP: an anchor for speed "
                 "only. 7-Zip reads ZIP archives on one thread whatever -mmt says (-mmt1 and "
                 "-mmt15 took the same time on corpus A), so the extraction cases have no "
                 "parallel anchor. The 1 GiB case on N threads runs once after the warm-up, for "
                 "its peak RSS.")
    lines.append("")
    lines.append("Every timing target is a share of the single-core raw-zlib reference's time, "
                 "on one thread and on N alike: the library is to be faster than zlib can be, "
                 "and no larger. An earlier RESULTS.md is no yardstick for the library's rows: "
                 "its figures come from another "
                 "run on a shared machine, where the same build moves by more than 3% from day "
                 "to day. With a baseline build (`bench/run.sh --baseline REV`), the "
                 "single-core cases also time that build's calls in the same rounds, and the "
                 "one-thread calls must stay within 3% of its time, taken as the median of the "
                 "two calls' ratio within each round. One round's ratio varies by several "
                 "percent, so in those cases the three rows run more rounds than the peers "
                 "(`--paired-runs`).")
    lines.append("")
    lines.append("| case | contender | median s | ratio | peak RSS MiB | output MB |")
    lines.append("|---|---|---:|---:|---:|---:|")
    for case in cases:
        rows = [(c.label, c) for c in case["contenders"]]
        if "reference" in case:
            rows.insert(0, (f"{case['reference'].label}, 1 thread (its single-core case's row)",
                            case["reference"]))
        if "failed" in case:
            lines.append(f"| {case['title']} | failed: "
                         f"{case['failed'].splitlines()[0].replace('|', '/')} |  |  |  |  |")
            continue
        for i, (label, c) in enumerate(rows):
            ratio = c.ratio if i > 0 else 1.0
            size = f"{c.size / 1e6:.2f}" if c.size is not None else ""
            lines.append(f"| {case['title'] if i == 0 else ''} | {label} | {c.median:.3f} | "
                         f"{ratio:.2f}x | {c.peak / MiB:.1f} | {size} |")
    lines.append("")
    lines += methods_report(cases, args.runs)
    lines.append("## Targets")
    lines.append("")
    lines.append("| target | measured | met |")
    lines.append("|---|---:|:---:|")
    for what, value, ok in checks:
        lines.append(f"| {what} | {value} | {'yes' if ok else '**no**'} |")
    lines.append("")
    met = all(ok for _, _, ok in checks)
    lines.append("Every target met in this run." if met else "Not every target was met in this run.")
    lines.append("")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bench", required=True, help="the plovit_bench program")
    parser.add_argument("--data", default=os.path.join(ROOT, "build", "bench-data"))
    parser.add_argument("--seed", type=int, default=8)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="corpus size factor; below 1 for a quick trial run")
    parser.add_argument("--only", nargs="*", help="case keys to run (default: all)")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--results", help="the report to write (default bench/RESULTS.md; "
                        "with --only, none unless named: then it holds the cases that ran and "
                        "the targets of the compression methods' cases)")
    parser.add_argument("--work", help="where the cases write (default: DATA/work, emptied "
                        "first), so that two runs can share the corpora")
    parser.add_argument("--baseline", help="a plovit_bench of an earlier build, timed beside "
                        "the library's single-core rows")
    parser.add_argument("--paired-runs", type=int, default=15,
                        help="rounds of the reference, library and baseline rows of the "
                             "single-core cases when a baseline build is timed")
    parser.add_argument("--baseline-name", default="",
                        help="what the baseline build is, for the report")
    args = parser.parse_args()

    started = datetime.datetime.now()
    loads = os.getloadavg()
    bench = os.path.abspath(args.bench)
    launcher = os.path.join(os.path.dirname(bench), "bench_launch")
    data = os.path.abspath(args.data)
    generate(data, args.seed, args.scale)
    generate_mid(data, args.seed, args.scale)
    generate_tree_c(data, args.seed, args.scale)
    generate_million(data, args.scale)
    work = os.path.abspath(args.work) if args.work else os.path.join(data, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    cases, prepare_lookups = build_cases(bench, data, work, args.python, args.scale, baseline,
                                         args.paired_runs)
    if args.only:
        wanted = set(args.only)
        cases = [c for c in cases if c["key"] in wanted]
    timed = {}
    for case in cases:
        if case["key"] in ("list-b", "lookup-b"):
            prepare_lookups()
        # A parallel case borrows the reference row of its single-core case
        # when that ran; alone, it times the reference itself.
        reference = None
        borrowed = timed.get(case.get("reference_case"))
        if borrowed is not None:
            reference = borrowed["contenders"][0]
            case["reference_from"] = borrowed["title"]
            case["reference"] = reference
        elif case.get("own_reference") is not None:
            case["contenders"].insert(0, case["own_reference"])
        try:
            if "prepare" in case:
                case["prepare"]()
            time_case(case, args.runs, launcher, reference)
        except (SystemExit, subprocess.CalledProcessError) as failure:
            if not case.get("may_fail"):
                raise
            # Reported as a missed target; the other cases still run.
            print(failure, flush=True)
            case["failed"] = str(failure)
            for contender in case["contenders"]:
                contender.median = contender.ratio = 0.0
                contender.peak = 0
        if "cleanup" in case:
            case["cleanup"]()
        timed[case["key"]] = case
    shutil.rmtree(work, ignore_errors=True)
    if args.only and not args.results:
        return
    checks = (evaluate_pipe(by_key(cases)) if args.only else evaluate(cases)) + \
        evaluate_methods(cases)
    text = report(cases, checks, args, started, loads, data)
    with open(args.results or os.path.join(HERE, "RESULTS.md"), "w") as f:
        f.write(text)
    print("\n" + text)


if __name__ == "__main__":
    main()
