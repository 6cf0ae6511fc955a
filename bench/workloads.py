"""The benchmark's workloads: what each is, generating its tree once with its YPF,
tar and lz4 archives and keeping them under the cache, and the facts of each that
the reports quote (entries, bytes, the share in snappy entries, the largest entry)."""

import json
import math
import os
import random
import shutil
import subprocess
import sys
import time

# Bump when the generated data changes, so that cached workloads are rebuilt.
GENERATOR_VERSION = 1
MIB = 1 << 20
GIB = 1 << 30
KIB = 1 << 10
# name: what it is and how it is generated. Sizes are the full run's; --quick scales
# them down to take a few seconds in all. Workloads that take a fraction of a second
# get more runs, since a busy machine moves their times the most.
FULL = {
    "w1": dict(kind="tree4k", files=10000),
    "w2-1000": dict(kind="small", files=1000),
    "w2-10000": dict(kind="small", files=10000),
    "w2-100000": dict(kind="small", files=100000),
    "w3": dict(kind="onebig", size=GIB),
    "w4": dict(kind="mixed", scale=1.0),
    "w5": dict(kind="snappy64k", files=10000),
    "w6": dict(kind="empty", files=100000),
    "w7": dict(kind="flat256k", files=2000),
}
# Opt-in: run only when --workloads names them (not with --quick), for the peak
# memory and the speed of one entry far larger than the memory budget. They need
# about 8 GiB (w8) and 16 GiB (w9) of free disk under the cache while they run:
# the tree, the archives and one extraction.
OPT_IN = {
    "w8": dict(kind="onebig", size=2 * GIB),
    "w9": dict(kind="oneraw", size=4 * GIB - 1),
}
FULL_RUNS = {"w8": 3, "w9": 3, "w1": 21, "w2-1000": 21, "w2-10000": 15, "w2-100000": 9, "w3": 9, "w4": 5,
             "w5": 9, "w6": 9, "w7": 9}
QUICK = {
    "w1": dict(kind="tree4k", files=300),
    "w2-100": dict(kind="small", files=100),
    "w2-300": dict(kind="small", files=300),
    "w2-1000": dict(kind="small", files=1000),
    "w3": dict(kind="onebig", size=20 * MIB),
    "w4": dict(kind="mixed", scale=0.01),
    "w5": dict(kind="snappy64k", files=300),
    "w6": dict(kind="empty", files=1000),
    "w7": dict(kind="flat256k", files=40),
}
DESCRIPTION = {
    "tree4k": "{files} files of 4 KiB, tree of depth 3, raw",
    "small": "{files} files of 0-1 KiB, raw",
    "onebig": "one file of {size_text} of text, one snappy stream",
    "oneraw": "one file of {size_text} of random bytes, raw",
    "mixed": "mixed: {files} files, {size_text}, {packed_share:.0%} of bytes in snappy entries",
    "snappy64k": "{files} files of 64 KiB of text, 100 to a directory, all snappy",
    "empty": "{files} empty files, 100 to a directory",
    "flat256k": "{files} files of 256 KiB of text, all in one directory, all snappy",
}
# The workloads that hold snappy entries, and so also get a tar archive packed with lz4.
PACKED_KINDS = ("onebig", "mixed", "snappy64k", "flat256k")
# The mixed workload packs files from this size up, and keeps the small ones raw.
MIXED_PACK_FROM = 64 * KIB


def size_text(n):
    if n >= GIB:
        return "%.2f GiB" % (n / GIB)
    if n >= MIB:
        return "%.1f MiB" % (n / MIB)
    return "%.1f KiB" % (n / KIB)


class TextSource:
    """Text-like bytes: lines of words drawn with Zipf-like frequencies. A pool of
    lines is made once and recombined, which keeps large amounts fast to make while
    any 64 KiB window (all that snappy and lz4 look at) still reads as fresh text."""

    def __init__(self, rng, pool_lines=200000):
        letters = "etaoinshrdlcumwfgypbvkjxqz"
        letter_weights = [12, 9, 8, 8, 7, 6, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1,
                          1, 1]
        words = []
        for _ in range(8000):
            n = min(1 + int(rng.expovariate(1 / 4.5)), 14)
            words.append("".join(rng.choices(letters, letter_weights, k=n)))
        cumulative = []
        total = 0.0
        for i in range(len(words)):
            total += 1.0 / (i + 1)
            cumulative.append(total)
        self.lines = []
        for _ in range(pool_lines):
            k = rng.randint(3, 16)
            line = " ".join(rng.choices(words, cum_weights=cumulative, k=k))
            self.lines.append((line[0].upper() + line[1:] + ".\n").encode())
        self.rng = rng

    def make(self, size):
        parts = []
        have = 0
        while have < size:
            batch = self.rng.choices(self.lines, k=max(16, (size - have) // 40))
            chunk = b"".join(batch)
            parts.append(chunk)
            have += len(chunk)
        return b"".join(parts)[:size]

    def write(self, path, size):
        with open(path, "wb") as f:
            left = size
            while left > 0:
                n = min(left, 16 * MIB)
                f.write(self.make(n))
                left -= n


def pool_lines(size):
    """Lines in the text pool: fewer for small workloads, which are quicker made."""
    return int(min(200000, max(10000, size // 500)))


def put(root, name, data):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def generate_tree(spec, tree):
    """Writes the workload's files below tree."""
    rng = random.Random(20260105)
    kind = spec["kind"]
    if kind == "tree4k":
        for i in range(spec["files"]):
            name = "d%d/d%d/d%d/file%05d.dat" % (i // 1000, i // 100 % 10, i // 10 % 10, i)
            put(tree, name, rng.randbytes(4096))
    elif kind == "small":
        for i in range(spec["files"]):
            name = "g%02d/h%02d/f%06d.dat" % (i // 10000, i // 100 % 100, i)
            put(tree, name, rng.randbytes(rng.randint(0, 1024)))
    elif kind == "empty":
        for i in range(spec["files"]):
            put(tree, "g%02d/h%02d/f%06d.dat" % (i // 10000, i // 100 % 100, i), b"")
    elif kind == "oneraw":
        os.makedirs(tree)
        with open(os.path.join(tree, "raw.bin"), "wb") as f:
            left = spec["size"]
            while left > 0:
                n = min(left, 64 * MIB)
                f.write(rng.randbytes(n))
                left -= n
    elif kind == "onebig":
        os.makedirs(tree)
        text = TextSource(rng, pool_lines(spec["size"]))
        text.write(os.path.join(tree, "big.txt"), spec["size"])
    elif kind == "mixed":
        scale = spec["scale"]
        text = TextSource(rng, pool_lines(2 * GIB * scale))
        # Many small files, text and binary, which stay raw; fewer large ones,
        # mostly text, which are packed, and some incompressible, which stay raw.
        for i in range(int(18000 * scale)):
            size = rng.randint(0, 16 * KIB)
            if rng.random() < 0.6:
                put(tree, "scripts/s%02d/%05d.txt" % (i % 40, i), text.make(size))
            else:
                put(tree, "data/d%02d/e%d/%05d.bin" % (i % 30, i // 30 % 8, i), rng.randbytes(size))
        for i in range(int(2000 * scale)):
            size = int(math.exp(rng.uniform(math.log(64 * KIB), math.log(4 * MIB))))
            if rng.random() < 0.85:
                put(tree, "media/m%02d/%04d.txt" % (i % 25, i), text.make(size))
            else:
                put(tree, "media/raw%d/%04d.bin" % (i % 5, i), rng.randbytes(size))
    elif kind == "snappy64k":
        text = TextSource(rng, pool_lines(spec["files"] * 64 * KIB))
        for i in range(spec["files"]):
            put(tree, "t%02d/f%05d.txt" % (i // 100, i), text.make(64 * KIB))
    elif kind == "flat256k":
        text = TextSource(rng, pool_lines(spec["files"] * 256 * KIB))
        for i in range(spec["files"]):
            put(tree, "voice/v%05d.txt" % i, text.make(256 * KIB))
    else:
        raise ValueError(kind)


def tree_manifest(tree):
    """Every directory and file below tree, relative, with each file's size."""
    dirs = set()
    files = {}
    for top, subdirs, names in os.walk(tree):
        rel = os.path.relpath(top, tree)
        for d in subdirs:
            dirs.add(os.path.normpath(os.path.join(rel, d)))
        for n in names:
            files[os.path.normpath(os.path.join(rel, n))] = os.lstat(os.path.join(top, n)).st_size
    return dirs, files


def run_checked(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if result.returncode != 0:
        sys.exit("run_bench: %s failed (status %d): %s" %
                 (" ".join(args), result.returncode, result.stderr.decode(errors="replace")))
    return result


def prepare(name, spec, cache, tools):
    """Generates the workload under cache/name unless a matching one is there."""
    directory = os.path.join(cache, name)
    stamp_path = os.path.join(directory, "stamp.json")
    stamp = dict(version=GENERATOR_VERSION, spec=spec)
    try:
        with open(stamp_path) as f:
            kept = json.load(f)
        if kept.get("version") == stamp["version"] and kept.get("spec") == spec:
            return kept
    except (OSError, ValueError):
        pass

    started = time.time()
    print("generating %s in %s ..." % (name, directory), flush=True)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    tree = os.path.join(directory, "tree")
    generate_tree(spec, tree)
    ypf = os.path.join(directory, "archive.ypf")
    pack = []
    if spec["kind"] in ("onebig", "snappy64k", "flat256k"):
        pack = ["--snappy"]
    elif spec["kind"] == "mixed":
        pack = ["--snappy-min", str(MIXED_PACK_FROM)]
    run_checked([tools["make_archive"], ypf, "--from", tree] + pack)
    members = sorted(os.listdir(tree))
    run_checked(["tar", "--sort=name", "-cf", os.path.join(directory, "archive.tar"), "-C", tree]
                + members)
    if spec["kind"] in PACKED_KINDS:
        run_checked(["tar", "--sort=name", "-I", "lz4", "-cf",
                     os.path.join(directory, "archive.tar.lz4"), "-C", tree] + members)

    dirs, files = tree_manifest(tree)
    stamp["entries"] = len(files)
    stamp["directories"] = len(dirs)
    stamp["bytes"] = sum(files.values())
    stamp.update(archive_facts(ypf))
    for suffix in ("ypf", "tar", "tar.lz4"):
        path = os.path.join(directory, "archive." + suffix)
        if os.path.exists(path):
            stamp["size_" + suffix] = os.path.getsize(path)
    with open(stamp_path, "w") as f:
        json.dump(stamp, f)
    os.sync()
    print("  %d files, %s, in %.0f s" % (len(files), size_text(stamp["bytes"]),
                                         time.time() - started), flush=True)
    return stamp


def archive_facts(ypf):
    """Reads the archive's table back: how many bytes sit in packed entries, and the
    largest entry's stored and unpacked sizes (what the memory budget allows)."""
    with open(ypf, "rb") as f:
        header = f.read(32)
        count = int.from_bytes(header[8:12], "little")
        table = f.read(int.from_bytes(header[12:16], "little"))
    length_table = list(range(256))
    for a, b in ((3, 10), (6, 53), (9, 11), (12, 16), (13, 19), (17, 24), (20, 46), (21, 27),
                 (28, 30), (32, 35), (38, 41), (44, 47)):
        length_table[a], length_table[b] = b, a
    p = 0
    packed_bytes = 0
    largest = (0, 0)
    for _ in range(count):
        n = length_table[255 - table[p + 4]]
        after = p + 5 + n
        unpacked = int.from_bytes(table[after + 2:after + 6], "little")
        stored = int.from_bytes(table[after + 6:after + 10], "little")
        if stored != unpacked:
            packed_bytes += unpacked
        if stored + unpacked > sum(largest):
            largest = (stored, unpacked)
        p += 23 + n
    return dict(packed_bytes=packed_bytes, largest_stored=largest[0], largest_unpacked=largest[1])


def describe(spec, stamp):
    return DESCRIPTION[spec["kind"]].format(
        files=stamp["entries"], size_text=size_text(stamp["bytes"]),
        packed_share=stamp["packed_bytes"] / max(1, stamp["bytes"]))
