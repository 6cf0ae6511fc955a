#!/usr/bin/python3
"""Measures tarnvole and ypf against GNU tar and against the floor of the work they do.

Each workload is generated once (a file tree, then its YPF archive written by the
project's own make_archive, a tar archive and an lz4-compressed tar archive of the
same tree) and kept under --cache for later runs. Every run extracts into a fresh
empty directory on the same file system, the tools taking turns run by run; the
directory is removed and the file system synced between runs, outside the timing.
`ypf extract` runs at -j 1, -j 2 and its default (every core it may use), with
--sweep also at -j 4 and -j 8; `ypf list` and `ypf test` run beside `tar -tf` and
`tar -xOf`. --cores LIST runs every measured command under `taskset -c LIST`.

Then measures the peak resident memory of tarnvole and of ypf's list, list --json,
test and extract on archives of 1 million and 3 million empty entries (--quick:
20,000), where the entry table is all there is to hold.

Prints a table of medians, ranges, ratios and peak resident memory, and writes
results.csv (one line per workload and tool), runs.csv (every run),
memory.csv (the table's memory), workload2.png (time against entry count) and
threads.png (time against ypf's threads) under --out.

  /usr/bin/python3 bench/run_bench.py [--build build] [--cache DIR] [--quick]
                                      [--cores LIST] [--sweep] [--create]
                                      [--table-memory COUNTS]

With --create it measures `ypf create` (at its default -j and at -j 1) beside
`tar -cf` and `tar -cf - | lz4 -1` on the trees of the small, 64 KiB text and
mixed workloads instead, each output synced, and writes create.csv.
"""

import argparse
import csv
import filecmp
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
FULL_RUNS = {"w1": 21, "w2-1000": 21, "w2-10000": 15, "w2-100000": 9, "w3": 9, "w4": 5,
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
    "mixed": "mixed: {files} files, {size_text}, {packed_share:.0%} of bytes in snappy entries",
    "snappy64k": "{files} files of 64 KiB of text, 100 to a directory, all snappy",
    "empty": "{files} empty files, 100 to a directory",
    "flat256k": "{files} files of 256 KiB of text, all in one directory, all snappy",
}
# The workloads that hold snappy entries, and so also get a tar archive packed with lz4.
PACKED_KINDS = ("onebig", "mixed", "snappy64k", "flat256k")
# What each tool's times are divided by, where the workload has them.
RATIO_TOOLS = {
    "tarnvole": ("tar", "bsdtar", "tar-lz4", "floor", "floor+start", "unpack+write"),
    "ypf-list": ("tar-tf",),
    "ypf-test": ("tar-xOf",),
}
YPF_EXTRACT_RATIO_TOOLS = ("tarnvole", "tar", "bsdtar", "tar-lz4")
# Every ratio column of results.csv.
RATIO_COLUMNS = ("tar", "bsdtar", "tar-lz4", "floor", "floor+start", "unpack+write", "tarnvole", "tar-tf",
                 "tar-xOf")
# The mixed workload packs files from this size up, and keeps the small ones raw.
MIXED_PACK_FROM = 64 * KIB


def size_text(n):
    if n >= GIB:
        return "%.2f GiB" % (n / GIB)
    if n >= MIB:
        return "%.1f MiB" % (n / MIB)
    return "%.1f KiB" % (n / KIB)


# ---------------------------------------------------------------- generating data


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


# ---------------------------------------------------------------- measuring


def measure(args, directory, tools, pin, discard_stdout=False):
    """Runs args in directory through bench_timed_run; returns wall seconds, peak RSS
    in KiB, CPU seconds (of the command and the children it waited for), status and
    what it printed. pin (taskset and its core list, or nothing) goes before the
    starter, so that its own start stays outside the timing and the command inherits
    the cores. With discard_stdout the command writes its stdout to /dev/null, which
    costs the listings nothing beyond making them."""
    parent = os.path.dirname(directory)
    report = os.path.join(parent, "report.txt")
    with open(os.path.join(parent, "stdout.txt"), "w+b") as out, \
            open(os.path.join(parent, "stderr.txt"), "w+b") as err:
        subprocess.run(pin + [tools["bench_timed_run"], report] + args, cwd=directory,
                       stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL if discard_stdout else out, stderr=err,
                       check=True)
        out.seek(0)
        err.seek(0)
        figures = read_figures(open(report).read())
        return dict(wall=figures["wall_seconds"], rss_kib=int(figures["peak_rss_kib"]),
                    cpu=figures["cpu_seconds"], status=int(figures["status"]),
                    stdout=out.read().decode(errors="replace"),
                    stderr=err.read().decode(errors="replace"))


def check_output(out_dir, tree, expected, full_compare):
    dirs, files = tree_manifest(out_dir)
    if (dirs, files) != expected:
        missing = set(expected[1]) - set(files)
        wrong = [n for n in files if expected[1].get(n) != files[n]]
        return "output differs from the tree (%d files missing, %d wrong or extra)" % (
            len(missing), len(wrong))
    if full_compare:
        for name in files:
            if not filecmp.cmp(os.path.join(out_dir, name), os.path.join(tree, name),
                               shallow=False):
                return "contents of %s differ" % name
    return None


def remove_tree(path):
    subprocess.run(["rm", "-rf", "--", path], check=True)


# The tools that extract the whole archive into the run's directory, whose output is
# checked against the tree; ypf's at any -j are named "ypf-jN" and "ypf" (default -j).
EXTRACTING = ("tarnvole", "tar", "bsdtar", "tar-lz4", "floor")
# Where bsdtar (libarchive) is installed, it extracts the plain tar too; main sets this.
HAVE_BSDTAR = False
# The tools that only read the archive and print to stdout: listing and testing.
READING = ("ypf-list", "tar-tf", "ypf-test", "tar-xOf")


def is_ypf_extract(tool):
    return tool == "ypf" or tool.startswith("ypf-j")


def jobs_of(tool, cores):
    """The threads of a ypf extraction: its -j, or for the default every core the
    process may use, as ypf counts them (sched_getaffinity)."""
    return cores if tool == "ypf" else int(tool[len("ypf-j"):])


def tools_for(kind, sweep_jobs, listing):
    tools = ["tarnvole", "tar"]
    if HAVE_BSDTAR:
        tools.append("bsdtar")
    if kind in PACKED_KINDS:
        tools.append("tar-lz4")
    if kind == "onebig":
        tools.append("unpack")
    tools.append("floor")
    tools += ["ypf-j%d" % n for n in sorted({1, 2} | set(sweep_jobs))] + ["ypf"]
    if listing:
        tools += ["ypf-list", "tar-tf"]
    if kind == "mixed":
        tools += ["ypf-test", "tar-xOf"]
    return tools


def command_for(tool, directory, tools):
    ypf_archive = os.path.join(directory, "archive.ypf")
    tar_archive = os.path.join(directory, "archive.tar")
    if tool.startswith("ypf-j"):
        return [tools["ypf"], "extract", "-j", tool[len("ypf-j"):], ypf_archive]
    return {
        "tarnvole": [tools["tarnvole"], ypf_archive],
        "tar": ["tar", "-xf", tar_archive],
        "bsdtar": ["bsdtar", "-xf", tar_archive],
        "tar-lz4": ["tar", "-I", "lz4", "-xf", os.path.join(directory, "archive.tar.lz4")],
        "floor": [tools["bench_floor"], os.path.join(directory, "tree")],
        "unpack": [tools["bench_unpack"], ypf_archive],
        "ypf": [tools["ypf"], "extract", ypf_archive],
        "ypf-list": [tools["ypf"], "list", ypf_archive],
        "tar-tf": ["tar", "-tf", tar_archive],
        "ypf-test": [tools["ypf"], "test", ypf_archive],
        "tar-xOf": ["tar", "-xOf", tar_archive],
    }[tool]


def check_reader(tool, directory, tools, stamp):
    """Runs a listing or testing command once, untimed, and checks what it prints,
    since the timed runs send that to /dev/null. None when it is right."""
    with tempfile.TemporaryFile() as err:
        child = subprocess.Popen(command_for(tool, directory, tools), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=err)
        printed = b""
        size = 0
        # tar -xOf prints every byte of the tree: count it rather than keep it.
        while True:
            chunk = child.stdout.read(MIB)
            if not chunk:
                break
            size += len(chunk)
            if tool != "tar-xOf":
                printed += chunk
        status = child.wait()
        err.seek(0)
        complaints = err.read().decode(errors="replace")
        if status != 0:
            return "failed (status %d): %s" % (status, complaints.strip())
    lines = printed.decode(errors="replace").splitlines()
    entries = stamp["entries"]
    if tool == "ypf-list" and len(lines) != entries:
        return "listed %d lines for %d entries" % (len(lines), entries)
    # tar lists the directories too, each with a "/" at the end.
    if tool == "tar-tf" and sum(not line.endswith("/") for line in lines) != entries:
        return "listed %d files for %d" % (sum(not line.endswith("/") for line in lines), entries)
    # ypf test ends with its summary line, on stderr, with what extraction would write.
    summary = (complaints.splitlines() or lines or [""])[-1]
    if tool == "ypf-test" and summary != test_summary(entries, stamp["bytes"]):
        return "ended with %r" % summary
    if tool == "tar-xOf" and size != stamp["bytes"]:
        return "printed %d bytes of %d" % (size, stamp["bytes"])
    return None


def counted(n, one, many):
    return "%d %s" % (n, one if n == 1 else many)


def test_summary(entries, total):
    """The last line of a ypf test that finds no problem in an archive of that many
    entries, which would write total bytes."""
    return "%s, 0 problems, %s to write" % (counted(entries, "entry", "entries"),
                                            counted(total, "byte", "bytes"))


def read_figures(stdout):
    figures = {}
    for line in stdout.splitlines():
        key, _, value = line.partition(" ")
        figures[key] = float(value)
    return figures


def run_workload(name, spec, stamp, cache, tools, runs, full_compare, all_runs, pin, sweep_jobs,
                 listing, cores_text):
    directory = os.path.join(cache, name)
    tree = os.path.join(directory, "tree")
    expected = tree_manifest(tree)
    # Read every input once so that no tool pays for bringing it into the cache.
    for entry in os.listdir(directory):
        if entry.startswith("archive."):
            with open(os.path.join(directory, entry), "rb") as f:
                while f.read(16 * MIB):
                    pass
    scratch = os.path.join(cache, "scratch")
    os.makedirs(scratch, exist_ok=True)
    order = tools_for(spec["kind"], sweep_jobs, listing)
    for tool in order:
        if tool in READING:
            problem = check_reader(tool, directory, tools, stamp)
            if problem:
                sys.exit("run_bench: %s on %s: %s" % (tool, name, problem))
    samples = {}  # figure name -> list of (seconds, rss_kib)
    for run in range(runs):
        # Each round starts with a different tool, so that none always runs first.
        shift = run % len(order)
        for tool in order[shift:] + order[:shift]:
            out_dir = os.path.join(scratch, "out")
            if os.path.exists(out_dir):
                remove_tree(out_dir)
            os.mkdir(out_dir)
            result = measure(command_for(tool, directory, tools), out_dir, tools, pin,
                             discard_stdout=tool in READING)
            if result["status"] != 0:
                sys.exit("run_bench: %s on %s failed (status %d): %s" %
                         (tool, name, result["status"], result["stderr"].strip()))
            if run == 0 and (tool in EXTRACTING or is_ypf_extract(tool)):
                problem = check_output(out_dir, tree, expected, full_compare)
                if problem:
                    sys.exit("run_bench: %s on %s: %s" % (tool, name, problem))
            if run == 0 and tool in READING and os.listdir(out_dir):
                sys.exit("run_bench: %s on %s wrote files" % (tool, name))
            figures = {tool: result["wall"]}
            if tool == "floor":
                got = read_figures(result["stdout"])
                figures = {"floor": got["floor_seconds"]}
                # With the start and end of its process, less its reading of the
                # tree: what a program doing only this work would take, start-up
                # included like tarnvole's. Only where the data read in is small,
                # since the end of the process pays for freeing it.
                if spec["kind"] in ("tree4k", "small", "empty"):
                    figures["floor+start"] = result["wall"] - got["load_seconds"]
            elif tool == "unpack":
                got = read_figures(result["stdout"])
                figures = {"unpack": got["unpack_seconds"],
                           "unpack+write": got["unpack_write_seconds"]}
            for figure, seconds in figures.items():
                samples.setdefault(figure, []).append((seconds, result["rss_kib"]))
                all_runs.append(dict(workload=name, cores=cores_text, tool=figure, run=run + 1,
                                     seconds="%.6f" % seconds, wall_seconds="%.6f" % result["wall"],
                                     cpu_seconds="%.6f" % result["cpu"],
                                     peak_rss_kib=result["rss_kib"]))
            remove_tree(out_dir)
            os.sync()
    return samples


# ---------------------------------------------------------------- reporting


def ratio_tools(tool):
    return YPF_EXTRACT_RATIO_TOOLS if is_ypf_extract(tool) else RATIO_TOOLS.get(tool, ())


def summarize(name, spec, stamp, samples, cores, cores_text):
    """One row per tool, and the medians and minima of every tool. Ratios are given
    of the medians and of the minima: on a noisy machine the minimum is the time
    least disturbed by anything else."""
    rows = []
    medians = {tool: statistics.median(s for s, _ in runs) for tool, runs in samples.items()}
    minima = {tool: min(s for s, _ in runs) for tool, runs in samples.items()}
    for tool, runs in samples.items():
        seconds = [s for s, _ in runs]
        row = dict(workload=name, entries=stamp["entries"], bytes=stamp["bytes"], cores=cores_text,
                   tool=tool, jobs=jobs_of(tool, cores) if is_ypf_extract(tool) else "",
                   runs=len(runs), median_s="%.4f" % medians[tool], min_s="%.4f" % minima[tool],
                   max_s="%.4f" % max(seconds),
                   peak_rss_mib="%.1f" % (max(r for _, r in runs) / 1024))
        for other in ratio_tools(tool):
            if other in medians:
                row["vs_" + other] = "%.3f" % (medians[tool] / medians[other])
                row["vs_%s_min" % other] = "%.3f" % (minima[tool] / minima[other])
        rows.append(row)
    return rows, medians, minima


def describe(spec, stamp):
    return DESCRIPTION[spec["kind"]].format(
        files=stamp["entries"], size_text=size_text(stamp["bytes"]),
        packed_share=stamp["packed_bytes"] / max(1, stamp["bytes"]))


def print_table(rows_by_workload, specs, stamps):
    print()
    header = "%-10s %-13s %9s %9s %9s %9s  %s" % ("workload", "tool", "median s", "min s", "max s",
                                                  "peak MiB", "tool / other: medians (minima)")
    print(header)
    print("-" * len(header))
    for name, rows in rows_by_workload.items():
        print("%s: %s" % (name, describe(specs[name], stamps[name])))
        for row in rows:
            ratios = ", ".join("%s %s (%s)" % (other, row["vs_" + other], row["vs_%s_min" % other])
                               for other in ratio_tools(row["tool"]) if "vs_" + other in row)
            print("%-10s %-13s %9s %9s %9s %9s  %s" % ("", row["tool"], row["median_s"],
                                                       row["min_s"], row["max_s"],
                                                       row["peak_rss_mib"], ratios))
    print()


# Printed in place of the goals after a --quick run, whose "MISSED" lines a reader
# would take for failures.
QUICK_GOALS_LINE = ("goals: not judged; the quick workloads are too small for them to mean "
                    "anything. The full run judges them: "
                    "/usr/bin/python3 bench/run_bench.py --build build")


# The goals of ypf's threads, by workload: default -j / tar -xf, default -j / tar -I
# lz4 -xf (None: no lz4 archive) and -j 2 on 2 cores / tarnvole on 2 cores.
THREAD_GOALS = {
    "w1": (0.20, None, 0.70),
    "w2-100000": (0.20, None, 0.70),
    "w5": (0.25, 0.15, 0.60),
    "w4": (0.30, 0.20, 0.70),
    "w3": (1.00, 0.60, 0.90),
    "w7": (None, None, None),
}
# -j 2 on two cores may spend this multiple of tarnvole's CPU seconds at most.
TWO_CORE_CPU_GOAL = 1.15
# ypf extract at its default -j against the best floor on as many workers.
FLOOR_GOAL = 1.10
# ypf's peak resident memory may pass the largest entry's stored and unpacked sizes
# by this much, at any -j.
YPF_MEMORY_SLACK = 64 * MIB


def print_goals(medians_by_workload, minima_by_workload, samples_by_workload, specs, stamps,
                cores, all_runs):
    """The goals, each with the ratio of medians that meets it or not, and the ratio
    of minima beside it. Reported, never enforced. The default -j goals need every
    core of the machine, the 2-core ones a run under --cores with two."""
    lines = []

    def ratio_line(name, tool, tool_text, other, other_text, limit):
        medians = medians_by_workload[name]
        minima = minima_by_workload[name]
        if tool not in medians or other not in medians:
            return
        median = medians[tool] / medians[other]
        least = minima[tool] / minima[other]
        verdict = "(no goal)" if limit is None else "(goal <= %.2f) %s" % (
            limit, "met" if median <= limit else "MISSED")
        lines.append("  %-60s %7.3f %7.3f  %s" % (
            "%s: %s / %s" % (name, tool_text, other_text), median, least, verdict))

    def goal(name, text, other, limit):
        ratio_line(name, "tarnvole", "tarnvole", other, text, limit)

    for name in medians_by_workload:
        kind = specs[name]["kind"]
        if kind in ("tree4k", "small"):
            # The tree of three levels, where every file's directory differs from the
            # last one's, is where a walk of each path's directories would show.
            goal(name, "tar -xf", "tar", 0.85 if kind == "tree4k" else 1.0)
            goal(name, "floor", "floor", 1.2)
            goal(name, "floor with its process's start", "floor+start", 1.2)
        if kind == "onebig":
            goal(name, "(unpack + write)", "unpack+write", 1.15)
        if kind == "mixed":
            goal(name, "tar -I lz4 -xf", "tar-lz4", 1.0)
    for name in medians_by_workload:
        if name not in THREAD_GOALS:
            continue
        vs_tar, vs_lz4, two_cores = THREAD_GOALS[name]
        if cores["all"]:
            ratio_line(name, "ypf", "ypf (default -j %d)" % cores["count"], "tar", "tar -xf",
                       vs_tar)
            if vs_lz4 is not None:
                ratio_line(name, "ypf", "ypf (default -j %d)" % cores["count"], "tar-lz4",
                           "tar -I lz4 -xf", vs_lz4)
        if cores["count"] == 2:
            ratio_line(name, "ypf-j2", "ypf -j 2", "tarnvole", "tarnvole, both on 2 cores",
                       two_cores)
            # Two cores gain only by sharing the work, not by doing more of it.
            cpu = {tool: statistics.median(float(r["cpu_seconds"]) for r in all_runs
                                           if r["workload"] == name and r["tool"] == tool)
                   for tool in ("ypf-j2", "tarnvole")
                   if any(r["workload"] == name and r["tool"] == tool for r in all_runs)}
            if len(cpu) == 2:
                ratio = cpu["ypf-j2"] / cpu["tarnvole"]
                lines.append("  %-60s %7.3f %7s  (goal <= %.2f) %s" % (
                    "%s: ypf -j 2 / tarnvole, CPU seconds" % name, ratio, "", TWO_CORE_CPU_GOAL,
                    "met" if ratio <= TWO_CORE_CPU_GOAL else "MISSED"))
    if not cores["all"] and cores["count"] != 2:
        lines.append("  (the default -j goals need every core, the 2-core ones --cores with two; "
                     "this run had %s)" % cores["text"])
    # -j 1 is the sequential loop that tarnvole runs, and as fast.
    for name in medians_by_workload:
        ratio_line(name, "ypf-j1", "ypf -j 1", "tarnvole", "tarnvole", 1.03)
    for name in medians_by_workload:
        ratio_line(name, "ypf-list", "ypf list", "tar-tf", "tar -tf", None)
        ratio_line(name, "ypf-test", "ypf test", "tar-xOf", "tar -xOf", None)
    for name, samples in samples_by_workload.items():
        ypf_runs = [(r, tool) for tool, runs in samples.items()
                    if is_ypf_extract(tool) or tool in ("ypf-list", "ypf-test") for _, r in runs]
        if not ypf_runs:
            continue
        peak, tool = max(ypf_runs)
        stamp = stamps[name]
        budget = stamp["largest_stored"] + stamp["largest_unpacked"] + YPF_MEMORY_SLACK
        lines.append("  %-60s %7.1f MiB  (goal <= %.1f MiB) %s" % (
            "%s: peak RSS of every ypf run (largest: %s)" % (name, tool), peak / 1024,
            budget / MIB, "met" if peak * KIB <= budget else "MISSED"))
        if specs[name]["kind"] == "empty" and "tarnvole" in samples:
            # Entries with nothing in them: what is held is the plan of the table.
            tarnvole_peak = max(r for _, r in samples["tarnvole"])
            ratio = peak / max(1, tarnvole_peak)
            lines.append("  %-60s %7.2f x      (goal <= %.2f) %s" % (
                "%s: peak RSS of every ypf run / tarnvole's" % name, ratio,
                TABLE_MEMORY_RATIO_GOAL, "met" if ratio <= TABLE_MEMORY_RATIO_GOAL else "MISSED"))
    small = sorted((stamps[n]["entries"], m["tarnvole"]) for n, m in medians_by_workload.items()
                   if specs[n]["kind"] == "small")
    for (n0, t0), (n1, t1) in zip(small, small[1:]):
        lines.append("  workload 2: %d -> %d entries (x%d) costs x%.2f  (%.2f -> %.2f us/entry)" %
                     (n0, n1, n1 // n0, t1 / t0, t0 / n0 * 1e6, t1 / n1 * 1e6))
    print("goals:")
    print("  %-60s %7s %7s" % ("", "medians", "minima"))
    print("\n".join(lines))


def memory_report(samples_by_workload, stamps, specs):
    for name, samples in samples_by_workload.items():
        if specs[name]["kind"] != "onebig":
            continue
        stamp = stamps[name]
        budget = (stamp["largest_stored"] + stamp["largest_unpacked"]) / MIB
        peak = max(r for _, r in samples["tarnvole"]) / 1024
        print("  %s: tarnvole peak RSS %.1f MiB; stored + unpacked buffers %.1f MiB; "
              "excess %.1f MiB (goal: a few MiB)" % (name, peak, budget, peak - budget))


# ---------------------------------------------------------------- the table's memory

# The archives of empty entries that the table's memory is measured on, by entry
# count: the full run's, and --quick's, which shows only that the section works.
TABLE_MEMORY_COUNTS = (1000000, 3000000)
TABLE_MEMORY_QUICK_COUNTS = (20000,)
# On this many entries, ypf list, test and extract may peak at this multiple of
# tarnvole's peak on the same archive; on every count, ypf extract within 64 MiB
# of what ypf list holds (the table and its plan, which grow with the entries),
# since no entry has data.
TABLE_MEMORY_RATIO_ENTRIES = 1000000
TABLE_MEMORY_RATIO_GOAL = 2.5
TABLE_MEMORY_RATIO_TOOLS = ("ypf list", "ypf test", "ypf extract")
# The commands measured, in order: name, arguments before the archive, whether it
# extracts (into the run's fresh directory) or prints (to /dev/null).
TABLE_MEMORY_COMMANDS = (
    ("tarnvole", "tarnvole", [], True),
    ("ypf list", "ypf", ["list"], False),
    ("ypf list --json", "ypf", ["list", "--json"], False),
    ("ypf test", "ypf", ["test"], False),
    ("ypf extract", "ypf", ["extract"], True),
)


def empty_entries_archive(cache, count, tools):
    """The archive of count empty entries under cache, written by make_archive
    --empty unless it is there already; returns its path and its table's size."""
    directory = os.path.join(cache, "empty-%d" % count)
    path = os.path.join(directory, "archive.ypf")
    # Each name is d0000/e0000000, 14 bytes, in a record of 23 bytes besides it.
    table = count * (14 + 23)
    if not (os.path.exists(path) and os.path.getsize(path) == 32 + table):
        print("generating %d empty entries in %s ..." % (count, directory), flush=True)
        os.makedirs(directory, exist_ok=True)
        run_checked([tools["make_archive"], path, "--empty", str(count)])
    return path, table


def count_files(root):
    return sum(len(files) for _, _, files in os.walk(root))


def table_memory(tools, cache, out, counts, pin, judge):
    """Peak resident memory, from wait4 in bench_timed_run, of tarnvole and of
    ypf's list, list --json, test and extract on archives of empty entries, where
    the entry table is all there is to hold. One run of each: a peak moves far
    less between runs than a time. Prints each with its ratio to tarnvole's peak
    on the same archive, and, when judge is set, the goals; writes memory.csv."""
    scratch = os.path.join(cache, "scratch")
    os.makedirs(scratch, exist_ok=True)
    out_dir = os.path.join(scratch, "out")
    rows = []
    for count in counts:
        archive, table = empty_entries_archive(cache, count, tools)
        peaks = {}
        for name, program, args, extracts in TABLE_MEMORY_COMMANDS:
            if os.path.exists(out_dir):
                remove_tree(out_dir)
            os.mkdir(out_dir)
            result = measure([tools[program]] + args + [archive], out_dir, tools, pin,
                             discard_stdout=not extracts)
            if result["status"] != 0:
                sys.exit("run_bench: %s on %d empty entries failed (status %d): %s" %
                         (name, count, result["status"], result["stderr"].strip()))
            if extracts and count_files(out_dir) != count:
                sys.exit("run_bench: %s on %d empty entries wrote %d files" %
                         (name, count, count_files(out_dir)))
            if name == "ypf test" and result["stderr"].splitlines()[-1:] != [
                    test_summary(count, 0)]:
                sys.exit("run_bench: ypf test on %d empty entries ended with %r" %
                         (count, result["stderr"].strip()[-200:]))
            remove_tree(out_dir)
            os.sync()
            peaks[name] = result["rss_kib"]
            rows.append(dict(entries=count, table_bytes=table, tool=name,
                             peak_rss_mib="%.1f" % (result["rss_kib"] / 1024),
                             vs_tarnvole="%.2f" % (result["rss_kib"] / peaks["tarnvole"]),
                             seconds="%.2f" % result["wall"]))
    print()
    print("memory: peak RSS on archives of empty entries (one run each; the table is all "
          "there is to hold)")
    header = "  %-9s %-16s %9s %11s %8s" % ("entries", "tool", "peak MiB", "/ tarnvole",
                                             "wall s")
    print(header)
    for row in rows:
        goal = ""
        if judge and row["tool"] == "ypf extract":
            listed = [r for r in rows if r["entries"] == row["entries"] and r["tool"] == "ypf list"]
            bound = float(listed[0]["peak_rss_mib"]) * MIB + YPF_MEMORY_SLACK
            goal = "  (goal <= %.1f MiB, list's table and plan + 64 MiB) %s" % (
                bound / MIB, "met" if float(row["peak_rss_mib"]) * MIB <= bound else "MISSED")
        if (judge and row["entries"] == TABLE_MEMORY_RATIO_ENTRIES and
                row["tool"] in TABLE_MEMORY_RATIO_TOOLS):
            goal += "  (goal <= %.2f x tarnvole) %s" % (
                TABLE_MEMORY_RATIO_GOAL,
                "met" if float(row["vs_tarnvole"]) <= TABLE_MEMORY_RATIO_GOAL else "MISSED")
        print("  %-9d %-16s %9s %11s %8s%s" % (row["entries"], row["tool"], row["peak_rss_mib"],
                                               row["vs_tarnvole"], row["seconds"], goal))
    with open(os.path.join(out, "memory.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["entries", "table_bytes", "tool", "peak_rss_mib",
                                               "vs_tarnvole", "seconds"])
        writer.writeheader()
        writer.writerows(rows)
    return os.path.join(out, "memory.csv")


def write_plot(path, rows, stamps, specs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 5))
    small = [r for r in rows if specs[r["workload"]]["kind"] == "small"]
    for tool, style in (("tarnvole", "o-"), ("tar", "s--"), ("floor", "^:"),
                        ("floor+start", "v:")):
        points = sorted((int(r["entries"]), float(r["median_s"]), float(r["min_s"]),
                         float(r["max_s"])) for r in small if r["tool"] == tool)
        if not points:
            continue
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        errors = [[p[1] - p[2] for p in points], [p[3] - p[1] for p in points]]
        label = {"tar": "tar -xf", "floor": "floor (file system work only)",
                 "floor+start": "floor with its process's start and end"}.get(tool, tool)
        ax.errorbar(xs, ys, yerr=errors, fmt=style, capsize=3, label=label)
        if tool == "tarnvole":
            # Linear cost through the middle point, to judge the growth against.
            middle = points[len(points) // 2]
            ax.plot(xs, [middle[1] * x / middle[0] for x in xs], "-", color="grey", alpha=0.5,
                    linewidth=4, label="tarnvole, if linear")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("entries (files of 0-1 KiB, stored raw)")
    ax.set_ylabel("extraction time, s (median; bars: min-max)")
    ax.set_title("Workload 2: time against entry count")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def write_threads_plot(path, rows, specs, cores_text):
    """One panel per workload: ypf extract's median time against its threads, with
    tarnvole, tar -xf and tar -I lz4 -xf as lines across."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [n for n in specs if any(r["workload"] == n and r["tool"] == "ypf" for r in rows)]
    columns = min(4, len(names))
    lines = (len(names) + columns - 1) // columns
    fig, axes = plt.subplots(lines, columns, figsize=(4 * columns, 3.4 * lines), squeeze=False)
    for ax, name in zip(axes.flat, names):
        by_tool = {r["tool"]: r for r in rows if r["workload"] == name}
        points = {}
        # Where the default -j is also a measured -j N, the -j N run stands for it.
        for tool in sorted(by_tool, key=lambda t: t == "ypf"):
            if is_ypf_extract(tool):
                r = by_tool[tool]
                points.setdefault(int(r["jobs"]), (float(r["median_s"]), float(r["min_s"]),
                                                   float(r["max_s"])))
        xs = sorted(points)
        ys = [points[x][0] for x in xs]
        errors = [[points[x][0] - points[x][1] for x in xs],
                  [points[x][2] - points[x][0] for x in xs]]
        ax.errorbar(xs, ys, yerr=errors, fmt="o-", capsize=3, label="ypf extract -j N")
        for tool, style, label in (("tarnvole", "-", "tarnvole"), ("tar", "--", "tar -xf"),
                                   ("tar-lz4", ":", "tar -I lz4 -xf")):
            if tool in by_tool:
                ax.axhline(float(by_tool[tool]["median_s"]), linestyle=style, color="grey"
                           if tool != "tarnvole" else "tab:red", label=label)
        ax.set_xscale("log", base=2)
        ax.set_xticks(xs)
        ax.set_xticklabels([str(x) for x in xs])
        ax.set_ylim(bottom=0)
        ax.set_title("%s (%d files)" % (name, int(by_tool["ypf"]["entries"])))
        ax.set_xlabel("threads (-j; the default is %s)" % by_tool["ypf"]["jobs"])
        ax.set_ylabel("time, s (median; bars: min-max)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize="small")
    for ax in list(axes.flat)[len(names):]:
        ax.set_visible(False)
    fig.suptitle("ypf extract: time against threads, on cores %s" % cores_text)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


# ---------------------------------------------------------------- floors on many workers

# The workloads of many small files, where ypf extract is held against the floor on
# as many workers as it has threads.
PARALLEL_FLOOR_KINDS = ("tree4k", "empty")
# How the floor's workers run: threads sharing the process's one descriptor table,
# threads that each take a table of their own, and processes.
FLOOR_MODES = ("threads", "unshare", "processes")


def file_system_type(path):
    result = subprocess.run(["stat", "-f", "-c", "%T", path], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    return result.stdout.decode().strip() if result.returncode == 0 else ""


def floor_places(cache, tmpfs_option):
    """The file systems to extract into: the benchmark's own, and a tmpfs (the one
    given, or /dev/shm when it is one). Returns (label, scratch directory) pairs and
    the line to print when the tmpfs is skipped."""
    places = [("%s (cache)" % (file_system_type(cache) or "?"), os.path.join(cache, "scratch"))]
    skipped = None
    if tmpfs_option:
        base = os.path.abspath(tmpfs_option)
        kind = file_system_type(base)
        if not os.path.isdir(base):
            skipped = "floors on tmpfs: skipped (--tmpfs %s is no directory)" % base
        else:
            places.append(("%s (--tmpfs)" % (kind or "?"), os.path.join(base,
                                                                        "tarnvole-bench-scratch")))
    elif os.path.isdir("/dev/shm") and file_system_type("/dev/shm") == "tmpfs":
        places.append(("tmpfs (/dev/shm)", "/dev/shm/tarnvole-bench-scratch"))
    else:
        skipped = "floors on tmpfs: skipped (no tmpfs at /dev/shm; give --tmpfs DIR)"
    return places, skipped


def run_floor_workload(name, stamp, cache, scratch, tools, runs, full_compare, pin, workers,
                       place, floor_runs):
    """ypf extract at its default -j and the floor on as many workers, three ways, in
    turns, extracting below scratch. Returns figure -> list of (wall, cpu, whole)
    seconds: wall and cpu of the whole process for ypf, of the timed part for the
    floors; whole, the process's wall time less the floor's reading of the tree."""
    directory = os.path.join(cache, name)
    tree = os.path.join(directory, "tree")
    expected = tree_manifest(tree)
    order = ["ypf"] + ["floor-" + mode for mode in FLOOR_MODES]
    commands = {"ypf": [tools["ypf"], "extract", os.path.join(directory, "archive.ypf")]}
    for mode in FLOOR_MODES:
        commands["floor-" + mode] = [tools["bench_floor"], "-t", str(workers), "-m", mode, tree]
    os.makedirs(scratch, exist_ok=True)
    samples = {}
    for run in range(runs):
        shift = run % len(order)
        for tool in order[shift:] + order[:shift]:
            out_dir = os.path.join(scratch, "out")
            if os.path.exists(out_dir):
                remove_tree(out_dir)
            os.mkdir(out_dir)
            result = measure(commands[tool], out_dir, tools, pin)
            if result["status"] != 0:
                sys.exit("run_bench: %s on %s in %s failed (status %d): %s" %
                         (tool, name, scratch, result["status"], result["stderr"].strip()))
            if run == 0:
                problem = check_output(out_dir, tree, expected, full_compare)
                if problem:
                    sys.exit("run_bench: %s on %s in %s: %s" % (tool, name, scratch, problem))
            wall, cpu = result["wall"], result["cpu"]
            whole = wall
            if tool != "ypf":
                got = read_figures(result["stdout"])
                wall, cpu = got["floor_seconds"], got["floor_cpu_seconds"]
                whole = result["wall"] - got["load_seconds"]
            samples.setdefault(tool, []).append((wall, cpu, whole))
            floor_runs.append(dict(workload=name, file_system=place, tool=tool, workers=workers,
                                   run=run + 1, wall_seconds="%.6f" % wall,
                                   cpu_seconds="%.6f" % cpu,
                                   with_start_seconds="%.6f" % whole))
            remove_tree(out_dir)
            os.sync()
    shutil.rmtree(scratch, ignore_errors=True)
    return samples


def floor_section(specs, stamps, cache, tools, runs_for, quick, pin, cores, tmpfs_option, out):
    """ypf extract at its default -j against the best of the three floors on as many
    workers, on the benchmark's file system and on a tmpfs: wall and CPU seconds,
    medians, and ypf / best floor. Writes floors.csv and floor-runs.csv under out."""
    names = [n for n in specs if specs[n]["kind"] in PARALLEL_FLOOR_KINDS]
    if not names:
        return
    workers = cores["count"]
    places, skipped = floor_places(cache, tmpfs_option)
    print("floors on %d workers beside ypf extract (default -j %d), on %s ..." % (
        workers, workers, " and ".join(label for label, _ in places)), flush=True)
    rows = []
    floor_runs = []
    for label, scratch in places:
        for name in names:
            samples = run_floor_workload(name, stamps[name], cache, scratch, tools, runs_for(name),
                                         quick, pin, workers, label, floor_runs)
            medians = {tool: tuple(statistics.median(run[k] for run in runs) for k in range(3))
                       for tool, runs in samples.items()}
            best = min((t for t in medians if t != "ypf"), key=lambda t: medians[t][0])
            for tool, (wall, cpu, whole) in medians.items():
                rows.append(dict(workload=name, file_system=label, tool=tool, workers=workers,
                                 runs=len(samples[tool]), median_wall_s="%.4f" % wall,
                                 min_wall_s="%.4f" % min(run[0] for run in samples[tool]),
                                 median_cpu_s="%.4f" % cpu,
                                 ypf_vs_this="%.3f" % (medians["ypf"][0] / wall),
                                 best_floor=best, median_with_start_s="%.4f" % whole,
                                 ypf_vs_with_start="%.3f" % (medians["ypf"][0] / whole)))

    print()
    print("ypf extract (default -j %d) / the best floor on %d workers: wall seconds of the "
          "whole ypf process, of the floors' timed part; CPU seconds beside; and the floors' "
          "whole process less their reading of the tree, with ypf / that (medians)" % (
              workers, workers))
    header = "%-8s %-20s %-16s %9s %9s %9s  %-28s %9s  %s" % (
        "workload", "file system", "tool", "wall s", "min s", "cpu s", "ypf / this: wall (cpu)",
        "whole s", "ypf / whole")
    print(header)
    print("-" * len(header))
    for row in rows:
        ypf_row = next(r for r in rows if r["workload"] == row["workload"] and
                       r["file_system"] == row["file_system"] and r["tool"] == "ypf")
        ratio = ""
        whole_ratio = ""
        if row["tool"] != "ypf":
            ratio = "%s (%.3f)%s" % (row["ypf_vs_this"], float(ypf_row["median_cpu_s"]) /
                                     max(1e-9, float(row["median_cpu_s"])),
                                     "  <- best" if row["tool"] == row["best_floor"] else "")
            whole_ratio = row["ypf_vs_with_start"]
        print("%-8s %-20s %-16s %9s %9s %9s  %-28s %9s  %s" % (
            row["workload"], row["file_system"], row["tool"], row["median_wall_s"],
            row["min_wall_s"], row["median_cpu_s"], ratio, row["median_with_start_s"],
            whole_ratio))
    if skipped:
        print(skipped)
    if not quick:
        for row in rows:
            if row["tool"] == row["best_floor"]:
                ratio = float(row["ypf_vs_this"])
                print("goal %s on %s: ypf / the best floor (%s) %.3f (goal <= %.2f): %s" % (
                    row["workload"], row["file_system"], row["tool"], ratio, FLOOR_GOAL,
                    "met" if ratio <= FLOOR_GOAL else "MISSED"))
    with open(os.path.join(out, "floors.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    with open(os.path.join(out, "floor-runs.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(floor_runs[0]))
        writer.writeheader()
        writer.writerows(floor_runs)
    print("floors:  %s, %s" % (os.path.join(out, "floors.csv"),
                               os.path.join(out, "floor-runs.csv")))


def cpu_list_text(cpus):
    """A set of core numbers as taskset writes them: 0-3,6."""
    cpus = sorted(cpus)
    spans = []
    for cpu in cpus:
        if spans and spans[-1][1] == cpu - 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in spans)


# ---------------------------------------------------------------- ypf create


# The creators measured with --create, on the workloads of these kinds: small raw
# files, 64 KiB text files and the mixed tree.
CREATE_KINDS = ("small", "snappy64k", "mixed")
CREATE_TOOLS = ("ypf-create", "ypf-create-j1", "tar-cf", "tar-cf-lz4")
# Goals, on every core: at most this share of tar -cf | lz4 -1 on the text
# workloads, and at most this multiple of tar -cf on the small raw files.
CREATE_GOAL_LZ4 = 0.5
CREATE_GOAL_TAR = 1.2


def create_command(tool, tree, output, tools):
    """The timed command that packs tree into output. ypf create syncs its archive
    before renaming it, so each tar run syncs its own too: the same work reaches the
    disk."""
    members = " ".join(sorted(os.listdir(tree)))
    if tool == "ypf-create":
        return [tools["ypf"], "create", "-q", "-C", tree, output] + sorted(os.listdir(tree))
    if tool == "ypf-create-j1":
        return [tools["ypf"], "create", "-q", "-j", "1", "-C", tree, output] + \
            sorted(os.listdir(tree))
    if tool == "tar-cf":
        return ["sh", "-c", "tar -cf '%s' -C '%s' %s && sync '%s'" % (output, tree, members,
                                                                     output)]
    if tool == "tar-cf-lz4":
        return ["sh", "-c", "tar -cf - -C '%s' %s | lz4 -1 -q > '%s' && sync '%s'" % (
            tree, members, output, output)]
    raise ValueError(tool)


def check_created(output, tree, tools, scratch):
    """ypf create's archive, extracted again, must give back the tree."""
    back = os.path.join(scratch, "created-back")
    if os.path.exists(back):
        remove_tree(back)
    run_checked([tools["ypf"], "extract", "-q", "-C", back, output])
    problem = check_output(back, tree, tree_manifest(tree), False)
    remove_tree(back)
    return problem


def run_create_workload(name, cache, tools, runs, pin):
    """Median seconds and peak RSS of each creator on the workload's tree, the tools
    taking turns run by run; the output removed and the disk synced between runs."""
    tree = os.path.join(cache, name, "tree")
    scratch = os.path.join(cache, "scratch")
    os.makedirs(scratch, exist_ok=True)
    # Every file read once, so that no creator pays for bringing the tree in.
    for top, _, names in os.walk(tree):
        for n in names:
            with open(os.path.join(top, n), "rb") as f:
                while f.read(16 * MIB):
                    pass
    samples = {tool: [] for tool in CREATE_TOOLS}
    sizes = {}
    for run in range(runs):
        shift = run % len(CREATE_TOOLS)
        for tool in CREATE_TOOLS[shift:] + CREATE_TOOLS[:shift]:
            out_dir = os.path.join(scratch, "out")
            if os.path.exists(out_dir):
                remove_tree(out_dir)
            os.mkdir(out_dir)
            output = os.path.join(out_dir, "created")
            result = measure(create_command(tool, tree, output, tools), out_dir, tools, pin)
            if result["status"] != 0:
                sys.exit("run_bench: %s on %s failed (status %d): %s" %
                         (tool, name, result["status"], result["stderr"].strip()))
            if run == 0 and tool.startswith("ypf-create"):
                problem = check_created(output, tree, tools, scratch)
                if problem:
                    sys.exit("run_bench: %s on %s: %s" % (tool, name, problem))
            sizes[tool] = os.path.getsize(output)
            samples[tool].append((result["wall"], result["rss_kib"], result["cpu"]))
            remove_tree(out_dir)
            os.sync()
    return {tool: dict(median=statistics.median(s for s, _, _ in got),
                       cpu=statistics.median(c for _, _, c in got),
                       rss_mib=max(r for _, r, _ in got) / 1024, size=sizes[tool])
            for tool, got in samples.items()}


def run_create_benchmark(specs, stamps, cache, tools, runs_for, pin, cores, out, quick):
    """--create: ypf create beside tar -cf and tar -cf | lz4 -1 on the same trees."""
    rows = []
    print("ypf create on %s, medians of alternating runs (each output synced)" % cores["text"])
    print("%-10s %-15s %10s %9s %10s %9s %12s %9s" % ("workload", "tool", "median_s", "cpu_s",
                                                      "vs_tar", "vs_lz4", "size_mib", "peak_mib"))
    verdicts = []
    for name, spec in specs.items():
        if spec["kind"] not in CREATE_KINDS:
            continue
        got = run_create_workload(name, cache, tools, runs_for(name), pin)
        tar = got["tar-cf"]["median"]
        lz4 = got["tar-cf-lz4"]["median"]
        for tool in CREATE_TOOLS:
            g = got[tool]
            rows.append(dict(workload=name, entries=stamps[name]["entries"],
                             bytes=stamps[name]["bytes"], cores=cores["list"], tool=tool,
                             runs=runs_for(name), median_s="%.4f" % g["median"],
                             cpu_s="%.4f" % g["cpu"],
                             vs_tar="%.3f" % (g["median"] / tar),
                             vs_lz4="%.3f" % (g["median"] / lz4),
                             peak_rss_mib="%.1f" % g["rss_mib"], size_bytes=g["size"]))
            print("%-10s %-15s %10.4f %9.3f %10.3f %9.3f %12.1f %9.1f" % (
                name, tool, g["median"], g["cpu"], g["median"] / tar, g["median"] / lz4,
                g["size"] / MIB, g["rss_mib"]))
        # ypf create holds the largest file and 64 MiB at most, as extraction does.
        largest = max((os.path.getsize(os.path.join(top, n))
                       for top, _, names in os.walk(os.path.join(cache, name, "tree"))
                       for n in names), default=0)
        bound = largest / MIB + YPF_MEMORY_SLACK / MIB
        for tool in ("ypf-create", "ypf-create-j1"):
            peak = got[tool]["rss_mib"]
            verdicts.append("%s: %s peak RSS %.1f MiB (goal <= largest file + 64 = %.1f MiB): %s" % (
                name, tool, peak, bound, "met" if peak <= bound else "MISSED"))
        ypf = got["ypf-create"]["median"]
        if spec["kind"] == "small":
            verdicts.append("%s: ypf create %.2f x tar -cf (goal <= %.1f): %s" % (
                name, ypf / tar, CREATE_GOAL_TAR, "met" if ypf / tar <= CREATE_GOAL_TAR else
                "MISSED"))
        else:
            verdicts.append("%s: ypf create %.2f x tar -cf | lz4 -1 (goal <= %.1f): %s" % (
                name, ypf / lz4, CREATE_GOAL_LZ4, "met" if ypf / lz4 <= CREATE_GOAL_LZ4 else
                "MISSED"))
    if quick:
        print(QUICK_GOALS_LINE + " --create")
    else:
        for line in verdicts:
            print("goal " + line)
    path = os.path.join(out, "create.csv")
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["workload", "entries", "bytes", "cores", "tool",
                                               "runs", "median_s", "cpu_s", "vs_tar", "vs_lz4",
                                               "peak_rss_mib", "size_bytes"])
        writer.writeheader()
        writer.writerows(rows)
    print("results: %s" % path)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build",
                        help="build directory holding tarnvole, tools/ and bench/ (default: build)")
    parser.add_argument("--cache", default="/tmp/tarnvole-bench",
                        help="where workloads are generated and kept, and extracted into "
                             "(default: /tmp/tarnvole-bench)")
    parser.add_argument("--out", help="where the CSV files and the plot go (default: CACHE/results)")
    parser.add_argument("--runs", type=int,
                        help="runs of each tool on every workload (default: 15 to 5 by "
                             "workload, 3 with --quick)")
    parser.add_argument("--quick", action="store_true",
                        help="small workloads, a few seconds in all: shows that it works")
    parser.add_argument("--workloads", help="comma-separated names to run (default: all)")
    parser.add_argument("--cores",
                        help="run every measured command under 'taskset -c CORES', e.g. 0,1 "
                             "for the 2-core figures (default: every core this script may use)")
    parser.add_argument("--table-memory", metavar="COUNTS",
                        help="comma-separated entry counts of the archives of empty entries "
                             "that the table's memory is measured on, or 'none' (default: "
                             "1000000,3000000, 20000 with --quick)")
    parser.add_argument("--sweep", action="store_true",
                        help="also run ypf extract at -j 4 and -j 8, below the core count, for "
                             "the plot of time against threads (always with --quick)")
    parser.add_argument("--create", action="store_true",
                        help="measure ypf create beside tar -cf and tar -cf | lz4 -1 instead, on "
                             "the small, 64 KiB text and mixed workloads; writes create.csv")
    parser.add_argument("--tmpfs",
                        help="a directory on a tmpfs to extract into for the floors on many "
                             "workers (default: /dev/shm when it is a tmpfs)")
    args = parser.parse_args()

    build = os.path.abspath(os.path.join(REPO, args.build) if not os.path.isabs(args.build)
                            else args.build)
    if not os.path.isabs(args.build) and not os.path.isdir(build):
        build = os.path.abspath(args.build)
    tools = dict(tarnvole=os.path.join(build, "tarnvole"),
                 make_archive=os.path.join(build, "tools", "make_archive"),
                 bench_floor=os.path.join(build, "bench", "bench_floor"),
                 bench_unpack=os.path.join(build, "bench", "bench_unpack"),
                 bench_timed_run=os.path.join(build, "bench", "bench_timed_run"),
                 ypf=os.path.join(build, "ypf", "ypf"))
    for tool, path in tools.items():
        if not os.access(path, os.X_OK):
            sys.exit("run_bench: no %s at %s; build first (cmake --build %s)" % (tool, path, build))
    for program, package in (("tar", "tar"), ("lz4", "lz4"), ("rm", "coreutils"),
                             ("taskset", "util-linux")):
        if shutil.which(program) is None:
            sys.exit("run_bench: %s is not installed (Debian package %s)" % (program, package))
    global HAVE_BSDTAR
    HAVE_BSDTAR = shutil.which("bsdtar") is not None
    if not HAVE_BSDTAR:
        print("bsdtar -xf: skipped (not installed; Debian package libarchive-tools)")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        sys.exit("run_bench: matplotlib is missing (Debian package python3-matplotlib; "
                 "run with /usr/bin/python3)")

    specs = QUICK if args.quick else FULL
    if args.workloads:
        wanted = args.workloads.split(",")
        unknown = [w for w in wanted if w not in specs]
        if unknown:
            sys.exit("run_bench: unknown workload %s (have: %s)" % (", ".join(unknown),
                                                                 ", ".join(specs)))
        specs = {name: specs[name] for name in wanted}
    def runs_for(name):
        if args.runs:
            return args.runs
        return 3 if args.quick else FULL_RUNS[name]

    # The cores the measured commands run on, and how many: what ypf's default -j uses.
    machine_cores = len(os.sched_getaffinity(0))
    if args.cores:
        counted = subprocess.run(["taskset", "-c", args.cores, "nproc"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        if counted.returncode != 0:
            sys.exit("run_bench: --cores %s: %s" % (args.cores,
                                                    counted.stderr.decode(errors="replace").strip()))
        count = int(counted.stdout)
        pin = ["taskset", "-c", args.cores]
        cores_list = args.cores
    else:
        count = machine_cores
        pin = []
        cores_list = cpu_list_text(os.sched_getaffinity(0))
    cores = dict(count=count, all=count == machine_cores, list=cores_list,
                 text="%d core%s (%s)" % (count, "" if count == 1 else "s", cores_list))
    # -j 1, -j 2 and the default always run; the sweep adds what lies between, since
    # more threads than cores is not a figure anyone asked for.
    sweep_jobs = [n for n in (4, 8) if n < count] if args.sweep or args.quick else []
    listed = max((n for n in specs if specs[n]["kind"] == "small"),
                 key=lambda n: specs[n]["files"], default=None)

    cache = os.path.join(os.path.abspath(args.cache), "quick" if args.quick else "full")
    results_name = "results-cores-" + args.cores if args.cores else "results"
    out = os.path.abspath(args.out) if args.out else os.path.join(cache, results_name)
    os.makedirs(out, exist_ok=True)

    started = time.time()
    stamps = {name: prepare(name, spec, cache, tools) for name, spec in specs.items()}
    if args.create:
        run_create_benchmark(specs, stamps, cache, tools, runs_for, pin, cores, out, args.quick)
        return
    print("measuring with %s and %s on %s%s" % (
        tools["tarnvole"], tools["ypf"], cores["text"],
        ", under taskset -c " + args.cores if args.cores else ""), flush=True)
    all_runs = []
    rows_by_workload = {}
    medians_by_workload = {}
    minima_by_workload = {}
    samples_by_workload = {}
    for name, spec in specs.items():
        samples = run_workload(name, spec, stamps[name], cache, tools, runs_for(name), args.quick,
                               all_runs, pin, sweep_jobs, name == listed, cores_list)
        rows, medians, minima = summarize(name, spec, stamps[name], samples, count, cores_list)
        rows_by_workload[name] = rows
        medians_by_workload[name] = medians
        minima_by_workload[name] = minima
        samples_by_workload[name] = samples
        print("  %s: %d runs of each tool" % (name, runs_for(name)), flush=True)

    print_table(rows_by_workload, specs, stamps)
    if args.quick:
        print(QUICK_GOALS_LINE)
    else:
        print_goals(medians_by_workload, minima_by_workload, samples_by_workload, specs, stamps,
                    cores, all_runs)
        memory_report(samples_by_workload, stamps, specs)
    floor_section(specs, stamps, cache, tools, runs_for, args.quick, pin, cores, args.tmpfs, out)

    if args.table_memory == "none":
        memory_counts = ()
    elif args.table_memory:
        memory_counts = tuple(int(n) for n in args.table_memory.split(","))
    else:
        memory_counts = TABLE_MEMORY_QUICK_COUNTS if args.quick else TABLE_MEMORY_COUNTS
    memory_csv = None
    if memory_counts:
        memory_csv = table_memory(tools, cache, out, memory_counts, pin, not args.quick)

    all_rows = [row for rows in rows_by_workload.values() for row in rows]
    fields = ["workload", "entries", "bytes", "cores", "tool", "jobs", "runs", "median_s", "min_s",
              "max_s", "peak_rss_mib"]
    fields += ["vs_" + other for other in RATIO_COLUMNS]
    fields += ["vs_%s_min" % other for other in RATIO_COLUMNS]
    with open(os.path.join(out, "results.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        writer.writeheader()
        writer.writerows(all_rows)
    with open(os.path.join(out, "runs.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["workload", "cores", "tool", "run", "seconds",
                                               "wall_seconds", "cpu_seconds", "peak_rss_kib"])
        writer.writeheader()
        writer.writerows(all_runs)
    plot = os.path.join(out, "workload2.png")
    if any(specs[n]["kind"] == "small" for n in specs):
        write_plot(plot, all_rows, stamps, specs)
    threads_plot = os.path.join(out, "threads.png")
    if specs:
        write_threads_plot(threads_plot, all_rows, specs, cores_list)
    print()
    print("results: %s, %s" % (os.path.join(out, "results.csv"), os.path.join(out, "runs.csv")))
    if memory_csv:
        print("memory:  %s" % memory_csv)
    for path in (plot, threads_plot):
        if os.path.exists(path):
            print("plot:    %s" % path)
    print("took %.0f s" % (time.time() - started))


if __name__ == "__main__":
    main()
