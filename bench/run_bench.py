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
`tar -cf` and `tar -cf - | lz4 -1` on the trees of the small, 64 KiB text,
mixed and 1 GiB workloads instead, each output synced, and writes create.csv.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import runs
from create import run_create_benchmark
from floors import floor_section
from reports import (QUICK_GOALS_LINE, memory_report, print_goals, print_table, summarize,
                     write_plot, write_results, write_threads_plot)
from runs import run_workload
from table_memory import TABLE_MEMORY_COUNTS, TABLE_MEMORY_QUICK_COUNTS, table_memory
from workloads import FULL, FULL_RUNS, OPT_IN, QUICK, prepare

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build",
                        help="build directory holding tarnvole, tools/ and bench/ (default: build)")
    # Below TMPDIR, as every other program's scratch files are.
    default_cache = os.path.join(tempfile.gettempdir(), "tarnvole-bench")
    parser.add_argument("--cache", default=default_cache,
                        help="where workloads are generated and kept, and extracted into "
                             "(default: %s, below TMPDIR)" % default_cache)
    parser.add_argument("--out", help="where the CSV files and the plot go (default: CACHE/results)")
    parser.add_argument("--runs", type=int,
                        help="runs of each tool on every workload (default: 15 to 5 by "
                             "workload, 3 with --quick)")
    parser.add_argument("--quick", action="store_true",
                        help="small workloads, a few seconds in all: shows that it works")
    parser.add_argument("--workloads",
                        help="comma-separated names to run (default: all but the opt-in w8, "
                             "one 2 GiB snappy entry, and w9, one 4 GiB raw entry, which "
                             "need about 8 and 16 GiB of free disk under --cache)")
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
                             "the small, 64 KiB text, mixed and 1 GiB workloads; writes create.csv")
    parser.add_argument("--baseline", metavar="BUILD",
                        help="a second build directory (an older commit's) whose tarnvole and "
                             "ypf run beside this build's, taking turns with them, as "
                             "before:TOOL; each tool's row gives its ratio to its twin")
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
    if args.baseline:
        baseline = os.path.abspath(args.baseline)
        tools["before"] = dict(tools, tarnvole=os.path.join(baseline, "tarnvole"),
                               ypf=os.path.join(baseline, "ypf", "ypf"))
        for tool in ("tarnvole", "ypf"):
            if not os.access(tools["before"][tool], os.X_OK):
                sys.exit("run_bench: no %s at %s (--baseline)" % (tool, tools["before"][tool]))
    for program, package in (("tar", "tar"), ("lz4", "lz4"), ("rm", "coreutils"),
                             ("taskset", "util-linux")):
        if shutil.which(program) is None:
            sys.exit("run_bench: %s is not installed (Debian package %s)" % (program, package))
    runs.HAVE_BSDTAR = shutil.which("bsdtar") is not None
    if not runs.HAVE_BSDTAR:
        print("bsdtar -xf: skipped (not installed; Debian package libarchive-tools)")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        sys.exit("run_bench: matplotlib is missing (Debian package python3-matplotlib; "
                 "run with /usr/bin/python3)")

    specs = QUICK if args.quick else FULL
    if args.workloads:
        wanted = args.workloads.split(",")
        # The opt-in workloads only by name, and not with --quick.
        named = specs if args.quick else dict(specs, **OPT_IN)
        unknown = [w for w in wanted if w not in named]
        if unknown:
            sys.exit("run_bench: unknown workload %s (have: %s)" % (", ".join(unknown),
                                                                 ", ".join(named)))
        specs = {name: named[name] for name in wanted}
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
    write_results(out, all_rows, all_runs)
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
