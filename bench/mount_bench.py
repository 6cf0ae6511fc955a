#!/usr/bin/python3
"""Measures ypf mount on the benchmark's archives, in one run:

- cat of every file through the mount, the kernel's caches dropped and the archive
  freshly mounted, against ypf extract into a tmpfs followed by cat of every file
  (the 64 KiB snappy texts, w5, and the mixed tree, w4);
- find MOUNT -type f | wc -l on 1 million empty entries, with the mount's resident
  memory after it against the peak of ypf list on the same archive;
- the first byte of a 1 GiB raw entry, and one byte in its middle, in milliseconds;
- a 64 KiB snappy entry read whole through the mount, on its first read, against
  ypf cat of that entry less the start of a ypf process (ypf --version).

It needs root (to mount and to drop the caches) and /dev/fuse. The workloads are
run_bench.py's (bench/workloads.py), generated under the same --cache and kept there.

  /usr/bin/python3 bench/mount_bench.py [--build build] [--cache DIR] [--quick]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import runs as bench_runs  # noqa: E402
import table_memory  # noqa: E402
import workloads  # noqa: E402


def drop_caches():
    """Writes back and drops the page cache, dentries and inodes, so that reads
    come from the disk and lookups from the mount; False where it cannot."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def mounted(point):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == point for line in f)


class Mount:
    """ypf mount -f ARCHIVES POINT for the length of a with-block."""

    def __init__(self, ypf, archives, point, extra=()):
        self.point = point
        self.process = subprocess.Popen([ypf, "mount", "-f"] + list(extra) + archives + [point],
                                        stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 600
        while not mounted(point):
            if self.process.poll() is not None or time.monotonic() > deadline:
                sys.exit("mount_bench: ypf mount failed: %s" %
                         self.process.stderr.read().decode(errors="replace"))
            time.sleep(0.01)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["fusermount3", "-u", "-z", self.point], check=False)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def memory_kib(self, field):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0


def timed_shell(command, cwd=None):
    started = time.monotonic()
    done = subprocess.run(["/bin/sh", "-c", command], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=3600)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        sys.exit("mount_bench: %r failed: %s" % (command, done.stderr.decode(errors="replace")))
    return seconds, done.stdout.decode()


CAT_ALL = "find %s -type f -print0 | xargs -0 -r cat > /dev/null"


def cat_every_file(tools, cache, scratch, name, spec, runs):
    stamp = workloads.prepare(name, spec, cache, tools)
    archive = os.path.join(cache, name, "archive.ypf")
    point = os.path.join(scratch, "mnt")
    os.makedirs(point, exist_ok=True)
    out = os.path.join("/dev/shm", "mount-bench-out")
    mount_times, extract_times = [], []
    for _ in range(runs):
        drop_caches()
        with Mount(tools["ypf"], [archive], point):
            mount_times.append(timed_shell(CAT_ALL % point)[0])
        shutil.rmtree(out, ignore_errors=True)
        drop_caches()
        seconds, _ = timed_shell("%s extract -q -C %s %s && %s" %
                                 (tools["ypf"], out, archive, CAT_ALL % out))
        extract_times.append(seconds)
        shutil.rmtree(out, ignore_errors=True)
    m, e = statistics.median(mount_times), statistics.median(extract_times)
    print("%-4s %6d files %9s: cat through the mount %7.3f s; extract to tmpfs + cat %7.3f s;"
          " ratio %.2f" % (name, stamp["entries"], workloads.size_text(stamp["bytes"]), m, e, m / e))


def find_on_empty_entries(tools, cache, scratch, count):
    archive, _ = table_memory.empty_entries_archive(cache, count, tools)
    out = os.path.join(scratch, "list-out")
    os.makedirs(out, exist_ok=True)
    listed = bench_runs.measure([tools["ypf"], "list", archive], out, tools, [],
                               discard_stdout=True)
    point = os.path.join(scratch, "mnt")
    os.makedirs(point, exist_ok=True)
    drop_caches()
    started = time.monotonic()
    with Mount(tools["ypf"], [archive], point) as m:
        ready = time.monotonic() - started
        seconds, text = timed_shell("find %s -type f | wc -l" % point)
        if int(text.strip()) != count:
            sys.exit("mount_bench: find saw %s files of %d" % (text.strip(), count))
        again, _ = timed_shell("find %s -type f | wc -l" % point)
        rss = m.memory_kib("VmRSS")
        hwm = m.memory_kib("VmHWM")
    print("%d empty entries: mounted in %.2f s; find -type f | wc -l %.2f s (again %.2f s);"
          " mount at rest %.1f MiB (peak %.1f MiB), ypf list's peak %.1f MiB, ratio %.2f" %
          (count, ready, seconds, again, rss / 1024, hwm / 1024, listed["rss_kib"] / 1024,
           rss / listed["rss_kib"]))


def first_byte_of_raw(tools, cache, scratch, quick):
    size = 20 * workloads.MIB if quick else workloads.GIB
    spec = dict(kind="onebig", size=size)
    name = "w3" if not quick else "w3-quick"
    workloads.prepare(name, spec, cache, tools)
    raw = os.path.join(cache, name, "archive-raw.ypf")
    if not os.path.exists(raw):
        workloads.run_checked([tools["make_archive"], raw, "--from",
                               os.path.join(cache, name, "tree")])
    point = os.path.join(scratch, "mnt")
    os.makedirs(point, exist_ok=True)
    results = []
    for offset in (0, size // 2 + 12345):
        drop_caches()
        with Mount(tools["ypf"], [raw], point):
            started = time.monotonic()
            with open(os.path.join(point, "big.txt"), "rb") as f:
                f.seek(offset)
                got = f.read(1)
            results.append((time.monotonic() - started) * 1000)
            if len(got) != 1:
                sys.exit("mount_bench: no byte at %d" % offset)
    print("raw entry of %s: first byte %.2f ms, a byte in the middle %.2f ms (caches dropped)" %
          (workloads.size_text(size), results[0], results[1]))


def snappy_64k(tools, cache, scratch, spec, runs):
    workloads.prepare("w5", spec, cache, tools)
    archive = os.path.join(cache, "w5", "archive.ypf")
    listing = subprocess.run([tools["ypf"], "list", archive], stdout=subprocess.PIPE,
                             check=True).stdout.decode().splitlines()
    members = [line[29:] for line in listing if line[22:28] == "snappy"][:runs]
    out = os.path.join(scratch, "cat-out")
    os.makedirs(out, exist_ok=True)
    point = os.path.join(scratch, "mnt")
    os.makedirs(point, exist_ok=True)
    through, cat, start = [], [], []
    with Mount(tools["ypf"], [archive], point):
        for member in members:
            # Each member once: its first read unpacks it. The archive's pages are
            # cached for both, as for ypf cat run after it.
            subprocess.run([tools["ypf"], "cat", archive, member], stdout=subprocess.DEVNULL,
                           check=True)
            started = time.monotonic()
            with open(os.path.join(point, member), "rb") as f:
                data = f.read()
            through.append((time.monotonic() - started) * 1000)
            if len(data) == 0:
                sys.exit("mount_bench: %s read empty" % member)
            c = bench_runs.measure([tools["ypf"], "cat", archive, member], out, tools, [],
                                  discard_stdout=True)
            v = bench_runs.measure([tools["ypf"], "--version"], out, tools, [],
                                  discard_stdout=True)
            cat.append(c["wall"] * 1000)
            start.append(v["wall"] * 1000)
    t, c, s = statistics.median(through), statistics.median(cat), statistics.median(start)
    print("64 KiB snappy entry (median of %d): through the mount %.3f ms; ypf cat %.3f ms, of"
          " which a ypf process's start %.3f ms: %.3f ms; ratio %.2f" %
          (len(members), t, c, s, c - s, t / max(c - s, 1e-6)))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--cache", default="/tmp/tarnvole-bench")
    parser.add_argument("--quick", action="store_true", help="small archives, to show it works")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tools = dict(make_archive=os.path.join(build, "tools", "make_archive"),
                 bench_timed_run=os.path.join(build, "bench", "bench_timed_run"),
                 ypf=os.path.join(build, "ypf", "ypf"))
    for tool, path in tools.items():
        if not os.access(path, os.X_OK):
            sys.exit("mount_bench: no %s at %s; build first" % (tool, path))
    if not os.path.exists("/dev/fuse") or shutil.which("fusermount3") is None:
        print("mount_bench: skipped: needs /dev/fuse and fusermount3 (Debian package fuse3)")
        return
    specs = workloads.QUICK if args.quick else workloads.FULL
    runs = 1 if args.quick else 3
    os.makedirs(args.cache, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="mount-bench-", dir=args.cache)
    try:
        # Where the system refuses a mount (no right to mount, say) there is
        # nothing to measure; the tests say the same.
        probe = os.path.join(scratch, "probe")
        os.makedirs(probe)
        tried = subprocess.run([tools["ypf"], "mount", os.path.join(build, "example.ypf"), probe],
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        if tried.returncode != 0 or not mounted(probe):
            print("mount_bench: skipped: the system refused the mount: %s" %
                  tried.stderr.decode(errors="replace").strip())
            return
        subprocess.run(["fusermount3", "-u", probe], check=False)
        if not drop_caches():
            print("(the caches cannot be dropped here: the cold figures are warm)")
        cat_every_file(tools, args.cache, scratch, "w5", specs["w5"], runs)
        cat_every_file(tools, args.cache, scratch, "w4", specs["w4"], runs)
        find_on_empty_entries(tools, args.cache, scratch, 20000 if args.quick else 1000000)
        first_byte_of_raw(tools, args.cache, scratch, args.quick)
        snappy_64k(tools, args.cache, scratch, specs["w5"], 9 if not args.quick else 3)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
